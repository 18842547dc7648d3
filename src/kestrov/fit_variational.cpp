// fit_variational: columns in, the variational fit run without the GIL, a dict of arrays out.
#include <algorithm>
#include <array>
#include <cmath>

#include "kestrov/buffers.hpp"
#include "kestrov/frame.hpp"
#include "kestrov/variational_options.hpp"
#include "vb/fit.hpp"

namespace kestrov {

namespace {

// Values whose squares (or whose spread's square) leave the double range cannot be fitted.
bool check_magnitudes(const double* values, size_t n) {
  // Keeps the index rather than the value, so that the error can name the entry; the strict
  // comparison keeps the first of equals, so {2, -5, 5} gives top = 1. n must be at least 1,
  // because values[top] is read in any case; fit_variational rejects zero rows before it calls
  // this.
  size_t top = 0;
  for (size_t o = 1; o < n; ++o) top = std::fabs(values[o]) > std::fabs(values[top]) ? o : top;
  double largest = std::fabs(values[top]);
  // Only the largest magnitude is tested, so a tiny entry beside an ordinary one passes: {1e-200,
  // 3} is accepted, {1e-200, 0} is not. All zeros pass through the last condition. At the bounds
  // the squares are 1e300 and 1e-300, both still normal doubles.
  if (largest <= 1e150 && (largest >= 1e-150 || largest == 0)) return true;
  // The temporary Ref lives until the end of the full expression, so the float object outlasts the
  // formatting of %R.
  PyErr_Format(PyExc_ValueError, "values[%zu] is %R, the largest in magnitude; values must lie within 1e-150 and 1e150 "
               "in magnitude (or be 0); rescale them", top, Ref(PyFloat_FromDouble(values[top])).get());
  return false;
}

// Shared by WithoutGil and the two hooks. state is the thread state saved at the latest release of
// the GIL, and whoever takes the GIL back must use it and store the new one on release. callback
// is null when none was given, and then progress is not installed.
struct CallContext {
  PyThreadState* state = nullptr;
  PyObject* callback = nullptr;
};

// The GIL is released while the core computes; the hooks take it back for a moment.
class WithoutGil {
 public:
  // The saved state goes into the context rather than into this object, because the hooks replace
  // it while the guard is alive.
  explicit WithoutGil(CallContext& context) : context_(context) { context_.state = PyEval_SaveThread(); }
  // Runs during unwinding too, so when a hook throws out of the fit the GIL is held again before
  // any Python object outside the block is touched.
  ~WithoutGil() { PyEval_RestoreThread(context_.state); }

 private:
  CallContext& context_;
};

// Lets Python run its pending signal handlers, such as the one for Ctrl-C, in the middle of a fit.
// It must run on the thread that released the GIL, since the saved state belongs to that thread.
void check(void* context) {
  auto* c = static_cast<CallContext*>(context);
  PyEval_RestoreThread(c->state);
  bool interrupted = PyErr_CheckSignals() != 0;
  // The GIL is released again before the throw, because the destructor of WithoutGil takes it back
  // while unwinding; throwing with it held would acquire it twice. The Python exception stays
  // pending in the thread state meanwhile.
  c->state = PyEval_SaveThread();
  if (interrupted) throw PythonErrorSet{};
}

// Calls the user's callback with an int and two floats. Its return value is dropped whatever it
// is; only an exception raised in it ends the fit, by the same release-then-throw order as in
// check.
void progress(void* context, uint64_t iteration, double elbo, double mae) {
  auto* c = static_cast<CallContext*>(context);
  PyEval_RestoreThread(c->state);
  PyObject* result = PyObject_CallFunction(c->callback, "Kdd", static_cast<unsigned long long>(iteration), elbo, mae);
  // Dropped while the GIL is still held, since freeing the object may run Python code. After this
  // the pointer is only compared with null, never followed.
  Py_XDECREF(result);
  c->state = PyEval_SaveThread();
  if (!result) throw PythonErrorSet{};
}

// Takes over the caller's reference to value. The dict adds a reference of its own, so this one is
// dropped on success and failure alike. A null value means that its constructor failed with an
// error set, which lets callers nest constructors in the call and chain calls with &&.
bool set(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  int status = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return status == 0;
}

// One code (0 or more) per sample, renumbered densely in order of value; each group small enough
// for its blocks' 2^(L+1) patterns.
bool read_groups(PyObject* groups, uint32_t n_samples, std::vector<uint32_t>& out) {
  runtime::BigVector<uint32_t> codes;
  Py_ssize_t count;
  if (!read_codes(groups, "groups", 0, codes, count, "codes must be 0 or more")) return false;
  if (count != static_cast<Py_ssize_t>(n_samples)) {
    PyErr_Format(PyExc_ValueError, "groups has %zd entries but there are %u samples (one group code per sample)", count,
                 n_samples);
    return false;
  }
  // The sorted distinct codes serve as the renumbering table, a code's position being its new
  // number: groups {7, 3, 7, 10} give the table {3, 7, 10} and the output {1, 0, 1, 2}.
  std::vector<uint32_t> sorted(codes.begin(), codes.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  out.resize(n_samples);
  std::vector<uint32_t> size(sorted.size(), 0);
  for (uint32_t l = 0; l < n_samples; ++l) {
    out[l] = static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), codes[l]) - sorted.begin());
    // Counts before testing, so the failure comes at the first sample beyond the limit. The
    // message shows codes[l], the number the caller used, not the dense one.
    if (++size[out[l]] > vb::kMaxBlockCells) {
      PyErr_Format(PyExc_ValueError,
                   "groups: group %u holds more than %u samples; a group may hold at most %u (name smaller groups)",
                   codes[l], vb::kMaxBlockCells, vb::kMaxBlockCells);
      return false;
    }
  }
  return true;
}

// Per group the priors of orders 2..4 (nan where the group has no cell of that order); per cell its
// block's shared effect and its own deviation.
bool shared_results(PyObject* d, vb::FitResult& r) {
  // Expects at least one group, which build_result checks. The group codes are copied because S is
  // const, while the deviations are moved out of r.
  const vb::SharedLayout& S = r.shared;
  vb::Factors& f = r.factors;
  // Output rows hold orders 2 to kSlots in columns 0 to kSlots - 2, whereas the priors are indexed
  // by the order itself with kSlots + 1 entries per group. With kSlots = 4, group 2 and order 3
  // read entry 2 * 5 + 3 = 13 and write entry 2 * 3 + 1 = 7.
  const size_t orders = vb::kSlots - 1;
  std::vector<double> priors[4];
  for (auto& p : priors) p.assign(size_t{S.groups} * orders, std::nan(""));
  const size_t cells = r.design.U;
  std::vector<double> a_w(cells), a_m(cells), a_v(cells);
  // Several blocks may share a group and an order; they write the same prior again, since it
  // depends on those two alone.
  for (uint32_t b = 0; b < S.blocks(); ++b) {
    uint32_t g = S.block_group[b], k = S.block_order[b];
    const vb::SharedPrior& P = f.shared.priors[size_t{g} * (vb::kSlots + 1) + k];
    size_t at = size_t{g} * orders + (k - 2);
    // A group without a shared effect reports 0 here, which keeps it distinct from the nan of an
    // order it has no block for.
    priors[0][at] = S.group_has_a[g] ? P.rho_a : 0.0;
    priors[1][at] = P.p_a, priors[2][at] = P.rho_d, priors[3][at] = P.p_d;
    // The cells of block b are the items from offset[b] up to but not including offset[b + 1].
    // Each gets a copy of its block's values, and a cell in no block keeps 0.
    for (uint64_t e = S.block_cells.offset[b]; e < S.block_cells.offset[b + 1]; ++e) {
      uint32_t u = S.block_cells.items[e];
      a_w[u] = f.shared.a_w[b], a_m[u] = f.shared.a_m[b], a_v[u] = f.shared.a_v[b];
    }
  }
  return set(d, "groups", new_array(std::vector<uint32_t>(S.group))) &&
         set(d, "rho_a", new_array(std::move(priors[0]), orders)) && set(d, "p_a", new_array(std::move(priors[1]), orders)) &&
         set(d, "rho_d", new_array(std::move(priors[2]), orders)) && set(d, "p_d", new_array(std::move(priors[3]), orders)) &&
         set(d, "shared_w", new_array(std::move(a_w))) && set(d, "shared_m", new_array(std::move(a_m))) &&
         set(d, "shared_v", new_array(std::move(a_v))) && set(d, "deviation_w", new_array(std::move(f.shared.d_w))) &&
         set(d, "deviation_m", new_array(std::move(f.shared.d_m))) && set(d, "deviation_v", new_array(std::move(f.shared.d_v)));
}

// per_sample_x: x as (guides, samples), even where one sample made it one x per guide.
PyObject* build_result(vb::FitResult& r, bool per_sample_x, bool contaminated) {
  // Consumes r: most arrays are moved into the dict, so this can run only once per result, and
  // anything still needed must be read before its move. Each early return frees the partial dict
  // through the Ref and leaves the Python error pending.
  Ref out(PyDict_New());
  if (!out) return nullptr;
  PyObject* d = out.get();
  vb::Factors& f = r.factors;
  vb::Design& D = r.design;
  Ref steps(PyTuple_New(static_cast<Py_ssize_t>(r.trace_steps.size())));
  if (!steps) return nullptr;
  for (size_t k = 0; k < r.trace_steps.size(); ++k) {
    PyObject* name = PyUnicode_FromString(r.trace_steps[k]);
    if (!name) return nullptr;
    // The tuple takes over the reference to name, so there is no decref here. On an early return
    // the slots not yet filled are null, which tuple deallocation accepts.
    PyTuple_SET_ITEM(steps.get(), static_cast<Py_ssize_t>(k), name);
  }
  // Codes padded with -1 to four columns.
  auto padded = [](const std::vector<uint32_t>& codes) {
    std::vector<int32_t> out(codes.size());
    for (size_t k = 0; k < codes.size(); ++k) out[k] = codes[k] == vb::kNone ? -1 : static_cast<int32_t>(codes[k]);
    return out;
  };
  // Drops entries 0 and 1 of an array indexed by order, so that the first value returned belongs
  // to order 2.
  auto per_order = [](const std::array<double, vb::kSlots + 1>& v) { return std::vector<double>(v.begin() + 2, v.end()); };
  Ref colours(PyDict_New());
  if (!colours) return nullptr;
  if (!set(colours.get(), "x", PyLong_FromSize_t(D.x_colours.size())) ||
      !set(colours.get(), "y", PyLong_FromSize_t(D.y_colours.size())) ||
      !set(colours.get(), "r", PyLong_FromSize_t(D.key_colours.size())) ||
      !set(colours.get(), "s", PyLong_FromSize_t(D.cell_colours.size())))
    return nullptr;
  std::vector<uint32_t> cell_order(D.cell_order.begin(), D.cell_order.end());
  // Per sample and order 2 .. kSlots: mean and variance 0 where no offset was fitted (as the intercept's).
  std::vector<double> offset_m(size_t{D.L} * (vb::kSlots - 1), 0.0), offset_v = offset_m;
  // With no offsets at all o_v is empty, the inner loop never runs and the zeros stay.
  for (size_t l = 0; l < D.L; ++l)
    for (size_t k = 2; k <= vb::kSlots && !f.genes.o_v.empty(); ++k) {
      size_t at = l * (vb::kSlots + 1) + k;
      // A positive variance marks a fitted offset. The source has kSlots + 1 entries per sample
      // and the result kSlots - 1, hence the two different index formulas.
      if (f.genes.o_v[at] > 0) offset_m[l * (vb::kSlots - 1) + k - 2] = f.genes.o_m[at], offset_v[l * (vb::kSlots - 1) + k - 2] = f.genes.o_v[at];
    }
  // The && chain runs from left to right and stops at the first failure, so later arrays are then
  // neither moved nor built. colours and steps are released only when their turn comes; until then
  // their Refs still own them and free them if the chain stops early.
  bool ok = set(d, "x_m", per_sample_x ? new_array(std::move(f.efficacy.x_m), D.L) : new_array(std::move(f.efficacy.x_m))) &&
            set(d, "x_v", per_sample_x ? new_array(std::move(f.efficacy.x_v), D.L) : new_array(std::move(f.efficacy.x_v))) &&
            set(d, "xbar_m", new_array(std::move(f.efficacy.xbar_m))) && set(d, "xbar_v", new_array(std::move(f.efficacy.xbar_v))) &&
            set(d, "q", PyFloat_FromDouble(f.efficacy.q)) &&
            set(d, "y_m", new_array(std::move(f.genes.y_m), D.L)) && set(d, "y_v", new_array(std::move(f.genes.y_v), D.L)) &&
            set(d, "intercept_m", new_array(std::move(f.genes.b_m))) && set(d, "intercept_v", new_array(std::move(f.genes.b_v))) &&
            set(d, "order_offset_m", new_array(std::move(offset_m), vb::kSlots - 1)) &&
            set(d, "order_offset_v", new_array(std::move(offset_v), vb::kSlots - 1)) &&
            set(d, "r_m", new_array(std::move(f.interactions.r_m))) && set(d, "r_v", new_array(std::move(f.interactions.r_v))) &&
            set(d, "s_w", new_array(std::move(f.interactions.s_w))) && set(d, "s_mu", new_array(std::move(f.interactions.s_mu))) &&
            set(d, "s_sig", new_array(std::move(f.interactions.s_sig))) && set(d, "alpha", new_array(std::move(f.noise.alpha))) &&
            set(d, "beta", new_array(std::move(f.noise.beta))) && set(d, "fitted", new_array(std::move(r.fitted))) &&
            set(d, "main", new_array(std::move(r.main))) && set(d, "interaction", new_array(std::move(r.interaction))) &&
            set(d, "term_count", new_array(std::move(r.term_count))) &&
            set(d, "term_key_at", new_array(std::move(r.term_key_at))) &&
            set(d, "term_cell_at", new_array(std::move(r.term_cell_at))) &&
            set(d, "term_keys", new_array(std::move(D.construct_keys.items))) &&
            set(d, "term_cells", new_array(std::move(D.top_cells.items))) &&
            set(d, "key_guides", new_array(padded(D.key_guides), vb::kSlots)) &&
            set(d, "cell_genes", new_array(padded(D.cell_genes_padded()), vb::kSlots)) &&
            set(d, "cell_order", new_array(std::move(cell_order))) &&
            set(d, "cell_sample", new_array(std::move(D.cell_sample))) &&
            set(d, "cell_r", new_array(std::move(r.cell_r))) &&
            set(d, "q_evidence", new_array(std::move(r.q_evidence))) &&
            set(d, "rho", new_array(per_order(f.interactions.rho))) && set(d, "p_s", new_array(per_order(f.interactions.p_s))) &&
            set(d, "b0", PyFloat_FromDouble(f.noise.b0)) && set(d, "p_r", PyFloat_FromDouble(f.interactions.p_r)) &&
            set(d, "scale", PyFloat_FromDouble(r.unit)) &&
            set(d, "elbo", new_array(std::move(r.elbo))) &&
            set(d, "mae", new_array(std::move(r.mae))) &&
            set(d, "n_iterations", PyLong_FromUnsignedLongLong(r.iterations)) &&
            set(d, "warmup_iterations", PyLong_FromUnsignedLongLong(r.warmup_iterations)) &&
            set(d, "converged", PyBool_FromLong(r.converged)) && set(d, "colours", colours.release()) &&
            set(d, "trace_elbo", new_array(std::move(r.trace))) && set(d, "trace_steps", steps.release());
  // The moves above leave r.shared and the shared factors untouched, so they can still be read
  // here. Without groups these keys are absent from the dict, not None.
  if (ok && r.shared.groups > 0) ok = shared_results(d, r);
  if (ok && !f.guide.e_m.empty())  // with guide effects only, as the outliers' results with contaminated noise
    ok = set(d, "e_m", per_sample_x ? new_array(std::move(f.guide.e_m), D.L) : new_array(std::move(f.guide.e_m))) &&
         set(d, "e_v", per_sample_x ? new_array(std::move(f.guide.e_v), D.L) : new_array(std::move(f.guide.e_v))) &&
         set(d, "p_e", PyFloat_FromDouble(f.guide.p_e));
  // These keys too exist only when the option was on, so a reader of the dict must test for them.
  if (ok && contaminated)
    ok = set(d, "outlier", new_array(std::move(f.noise.outlier))) &&
         set(d, "outlier_precision", new_array(std::move(f.noise.outlier_lambda))) && set(d, "pi", new_array(std::move(f.noise.pi))) &&
         set(d, "k", PyFloat_FromDouble(f.noise.k));
  // On failure the Ref destroys the half-filled dict.
  return ok ? out.release() : nullptr;
}

}  // namespace

// Checks run from cheap to dependent: the columns and their lengths, then the codes and the counts
// derived from them, then the options, then the inputs whose shape needs those counts.
// PythonErrorSet thrown by a hook is not caught in this function; it passes out of the lambda into
// frame.
PyObject* fit_variational(PyObject*, PyObject* args, PyObject* kwargs) {
  return frame([&]() -> PyObject* {
    OptionObjects given;
    if (!bind_arguments(args, kwargs, given)) return nullptr;
    PyObject *guides = given.columns[0], *samples = given.columns[1], *values = given.columns[2],
             *genes = given.columns[3];
    vb::Columns C;
    Py_ssize_t n, n_samples, n_genes_rows;
    int width = 0;
    if (!read_slots(guides, "guides", C.guides, n, width)) return nullptr;
    C.width = static_cast<uint32_t>(width);
    if (!read_codes(samples, "samples", 0, C.samples, n_samples, "codes must be 0 or more")) return nullptr;
    if (!read_codes(genes, "genes", 0, C.genes, n_genes_rows, "every guide needs a gene")) return nullptr;
    // C.values may point into this view or into values_copy, so both must live until the fit has
    // returned. They are declared outside the block that releases the GIL, so the view is also
    // destroyed with the GIL held.
    View values_view;
    std::vector<double> values_copy;
    Py_ssize_t n_values;
    if (!read_reals(values, "values", values_view, values_copy, C.values, n_values)) return nullptr;
    // Must precede check_magnitudes, which reads the first value unconditionally.
    if (n == 0) {
      PyErr_SetString(PyExc_ValueError, "no observations: guides has 0 rows");
      return nullptr;
    }
    // genes is left out of the comparison because it has one entry per guide, not per observation.
    // If both other lengths differ, samples is the one reported.
    if (n_samples != n || n_values != n) {
      PyErr_Format(PyExc_ValueError, "%s has %zd entries but guides has %zd rows", n_samples != n ? "samples" : "values",
                   n_samples != n ? n_samples : n_values, n);
      return nullptr;
    }
    if (n > Py_ssize_t{0xffffffff}) {
      PyErr_SetString(PyExc_ValueError, "at most 4294967295 observations are supported");
      return nullptr;
    }
    if (C.genes.size() > vb::kMaxCode) {
      PyErr_Format(PyExc_ValueError, "at most %u guides are supported, not %zu", vb::kMaxCode, C.genes.size());
      return nullptr;
    }
    C.n = static_cast<size_t>(n);
    if (!check_magnitudes(C.values, C.n)) return nullptr;
    // Runs over the flat row-major array; the message turns the index back into row and column, so
    // with width 3, k = 7 is guides[2, 1]. Empty slots are exempt from the bound.
    for (size_t k = 0; k < C.guides.size(); ++k) {
      if (C.guides[k] != vb::kNone && C.guides[k] >= C.genes.size()) {
        PyErr_Format(PyExc_ValueError, "guides[%zu, %zu] is %u, but genes names only %zu guides", k / C.width,
                     k % C.width, C.guides[k], C.genes.size());
        return nullptr;
      }
    }
    for (size_t o = 0; o < C.n; ++o) {
      bool empty = true;
      // Empty slots may stand anywhere in a row; only a row with nothing but empty slots is
      // refused.
      for (uint32_t p = 0; p < C.width; ++p) empty &= C.guides[o * C.width + p] == vb::kNone;
      if (empty) {
        PyErr_Format(PyExc_ValueError, "guides[%zu] is all -1: every construct needs a guide", o);
        return nullptr;
      }
    }
    // The count is the largest code plus one, so unused codes below it count as genes too: codes
    // {0, 5} make 6 genes.
    for (uint32_t g : C.genes) C.n_genes = std::max(C.n_genes, g + 1);
    size_t sparsest = 0;
    // Remembers the first observation with the largest sample code, for the message below: samples
    // {0, 3, 3} give 4 samples and sparsest = 1.
    for (size_t o = 0; o < C.samples.size(); ++o) {
      if (C.samples[o] >= C.n_samples) C.n_samples = C.samples[o] + 1, sparsest = o;
    }
    if (C.n_genes > vb::kMaxCode) {
      PyErr_Format(PyExc_ValueError, "at most %u genes are supported, not %u", vb::kMaxCode, C.n_genes);
      return nullptr;
    }
    // Every y cell is stored, so sample codes far sparser than the observations could reach
    // would allocate for nothing (and y cells are numbered in 32 bits).
    uint64_t cells = uint64_t{C.n_genes} * C.n_samples;
    // The allowance is 16 cells per observation and guide plus 2^20, so small inputs have ample
    // room. With 1000 observations and 100 guides it is 17600 + 1048576 = 1066176: 100 genes by
    // 10000 samples pass, by 11000 they fail.
    if (cells > 0xffffffffu || cells > 16 * (uint64_t{C.n} + C.genes.size()) + (uint64_t{1} << 20)) {
      PyErr_Format(PyExc_ValueError,
                   "genes times samples (%u x %u) is far more than %zd observations can reach (samples[%zu] is %u); "
                   "number the samples 0, 1, ...",
                   C.n_genes, C.n_samples, n, sparsest, C.samples[sparsest]);
      return nullptr;
    }

    vb::Options O;
    if (!read_options(given, O)) return nullptr;
    // The options shaped by the columns are read here, against them.
    auto unless_none = [&](const char* name) {
      // None counts as not given, so the code below only has to test for null.
      PyObject* obj = given.option(name);
      return obj == Py_None ? nullptr : obj;
    };
    PyObject *controls = unless_none("controls"), *weights = unless_none("weights"), *x = unless_none("x"),
             *y = unless_none("y"), *groups = unless_none("groups"), *callback = unless_none("callback");
    if (controls) {
      runtime::BigVector<uint32_t> codes;
      Py_ssize_t count;
      if (!read_codes(controls, "controls", 0, codes, count, "codes must be 0 or more")) return nullptr;
      // The list of gene codes becomes one flag per gene, so duplicates do no harm. An empty list
      // still yields a full set of zero flags, unlike an absent option, which leaves C.control as
      // it was.
      C.control.assign(C.n_genes, 0);
      for (Py_ssize_t k = 0; k < count; ++k) {
        if (codes[k] >= C.n_genes) {
          PyErr_Format(PyExc_ValueError, "controls[%zd] is %u, but genes names only %u genes", k, codes[k], C.n_genes);
          return nullptr;
        }
        C.control[codes[k]] = 1;
      }
    }
    // As with the values, C.weights may point into either of these two, so they stay outside the
    // if block and live through the fit.
    View weights_view;
    std::vector<double> weights_copy;
    if (weights) {
      Py_ssize_t count;
      if (!read_reals(weights, "weights", weights_view, weights_copy, C.weights, count)) return nullptr;
      if (count != n) {
        PyErr_Format(PyExc_ValueError, "weights has %zd entries but guides has %zd rows", count, n);
        return nullptr;
      }
      for (Py_ssize_t k = 0; k < count; ++k) {
        // Written as a negated comparison so that a nan would fail it as well.
        if (!(C.weights[k] > 0)) {
          PyErr_Format(PyExc_ValueError, "weights[%zd] is %R; every weight must be positive", k,
                       Ref(PyFloat_FromDouble(C.weights[k])).get());
          return nullptr;
        }
      }
    }
    // x cells are stored for every guide and sample, and numbered in 32 bits, like the y cells.
    uint64_t x_cells = uint64_t{C.genes.size()} * C.n_samples;
    // With a single sample there are only as many x cells as guides, so the test is skipped. It is
    // needed besides the y test because it counts guides, and many guides may share one gene.
    if (O.x_per_sample && C.n_samples > 1 &&
        (x_cells > 0xffffffffu || x_cells > 16 * (uint64_t{C.n} + C.genes.size()) + (uint64_t{1} << 20))) {
      PyErr_Format(PyExc_ValueError,
                   "efficacy='sample' keeps an efficacy per guide and sample, and guides times samples (%zu x %u) is "
                   "far more than %zd observations can reach; use efficacy='guide'",
                   C.genes.size(), C.n_samples, n);
      return nullptr;
    }
    // The expected shapes come from the counts checked above, so a wrong length is refused here
    // instead of reaching the fit.
    if (x && !read_reals_of_shape(x, "x", static_cast<Py_ssize_t>(C.genes.size()), 0, "one per guide", O.x_start))
      return nullptr;
    if (y && !read_reals_of_shape(y, "y", C.n_genes, C.n_samples, "genes, samples", O.y_start)) return nullptr;
    if (groups && !read_groups(groups, C.n_samples, O.groups)) return nullptr;

    // The hooks carry the address of this object, so it must outlive both the fit and the guard.
    CallContext context;
    context.callback = callback;
    // check is installed in every call, so a fit without a callback can still be interrupted.
    vb::Hooks hooks{&check, context.callback ? &progress : nullptr, &context};
    vb::FitResult result;
    {
      // Nothing in this block may use the Python API except through the hooks. result is declared
      // outside so that it survives the block.
      WithoutGil released(context);
      result = vb::fit(std::move(C), O, hooks);
    }
    // The GIL is held again by now, as creating the dict and its arrays requires.
    return build_result(result, O.x_per_sample, O.contaminated);
  });
}

}  // namespace kestrov
