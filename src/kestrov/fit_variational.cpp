// fit_variational: columns in, the variational fit run without the GIL, a dict of arrays out.
#include <array>
#include <cmath>
#include <string>

#include "kestrov/buffers.hpp"
#include "kestrov/frame.hpp"
#include "vb/fit.hpp"

namespace kestrov {

namespace {

bool check_finite(const char* name, double value) {
  if (std::isfinite(value)) return true;
  PyErr_Format(PyExc_ValueError, "%s must be finite, not %R", name, Ref(PyFloat_FromDouble(value)).get());
  return false;
}

bool check_positive(const char* name, double value) {
  if (value > 0 && std::isfinite(value)) return true;
  PyErr_Format(PyExc_ValueError, "%s must be positive and finite, not %R", name, Ref(PyFloat_FromDouble(value)).get());
  return false;
}

// Optional starting means: None, or `count` finite floats.
bool read_start(PyObject* obj, const char* name, size_t count, const char* of, std::vector<double>& out) {
  if (obj == Py_None) return true;
  View view;
  const double* data;
  Py_ssize_t size;
  std::vector<double> copy;
  // A (genes, samples) array is read as its rows one after another.
  Ref flat;
  if (PyObject_CheckBuffer(obj)) {
    Ref mv(PyMemoryView_FromObject(obj));
    if (!mv) return false;
    if (PyMemoryView_GET_BUFFER(mv.get())->ndim == 2) {
      flat = PyObject_CallMethod(mv.get(), "cast", "s", "B");  // contiguity checked by cast
      if (!flat) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s is not C-contiguous; pass numpy.ascontiguousarray(%s)", name, name);
        return false;
      }
      flat = PyObject_CallMethod(flat.get(), "cast", "s", PyMemoryView_GET_BUFFER(mv.get())->format);
      if (!flat) return false;
      obj = flat.get();
    }
  }
  if (!read_reals(obj, name, view, copy, data, size)) return false;
  if (static_cast<size_t>(size) != count) {
    PyErr_Format(PyExc_ValueError, "%s has %zd entries, not %zu (%s)", name, size, count, of);
    return false;
  }
  out.assign(data, data + size);
  return true;
}

struct CallContext {
  PyThreadState* state = nullptr;
  PyObject* callback = nullptr;
};

// The GIL is released while the core computes; the hooks take it back for a moment.
class WithoutGil {
 public:
  explicit WithoutGil(CallContext& context) : context_(context) { context_.state = PyEval_SaveThread(); }
  ~WithoutGil() { PyEval_RestoreThread(context_.state); }

 private:
  CallContext& context_;
};

void check(void* context) {
  auto* c = static_cast<CallContext*>(context);
  PyEval_RestoreThread(c->state);
  bool interrupted = PyErr_CheckSignals() != 0;
  c->state = PyEval_SaveThread();
  if (interrupted) throw PythonErrorSet{};
}

void progress(void* context, uint64_t iteration, double elbo, double mae) {
  auto* c = static_cast<CallContext*>(context);
  PyEval_RestoreThread(c->state);
  PyObject* result = PyObject_CallFunction(c->callback, "Kdd", static_cast<unsigned long long>(iteration), elbo, mae);
  Py_XDECREF(result);
  c->state = PyEval_SaveThread();
  if (!result) throw PythonErrorSet{};
}

bool set(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  int status = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return status == 0;
}

PyObject* build_result(vb::FitResult& r) {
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
    PyTuple_SET_ITEM(steps.get(), static_cast<Py_ssize_t>(k), name);
  }
  // Codes padded with -1 to four columns.
  auto padded = [](const std::vector<uint32_t>& codes) {
    std::vector<int32_t> out(codes.size());
    for (size_t k = 0; k < codes.size(); ++k) out[k] = codes[k] == vb::kNone ? -1 : static_cast<int32_t>(codes[k]);
    return out;
  };
  auto per_order = [](const std::array<double, vb::kSlots + 1>& v) { return std::vector<double>(v.begin() + 2, v.end()); };
  Ref colours(PyDict_New());
  if (!colours) return nullptr;
  if (!set(colours.get(), "x", PyLong_FromSize_t(D.x_colours.size())) ||
      !set(colours.get(), "y", PyLong_FromSize_t(D.y_colours.size())) ||
      !set(colours.get(), "r", PyLong_FromSize_t(D.key_colours.size())) ||
      !set(colours.get(), "s", PyLong_FromSize_t(D.cell_colours.size())))
    return nullptr;
  std::vector<uint32_t> cell_order(D.cell_order.begin(), D.cell_order.end());
  bool ok = set(d, "x_m", new_array(std::move(f.x_m))) && set(d, "x_v", new_array(std::move(f.x_v))) &&
            set(d, "y_m", new_array(std::move(f.y_m), D.L)) && set(d, "y_v", new_array(std::move(f.y_v), D.L)) &&
            set(d, "intercept_m", new_array(std::move(f.b_m))) && set(d, "intercept_v", new_array(std::move(f.b_v))) &&
            set(d, "r_m", new_array(std::move(f.r_m))) && set(d, "r_v", new_array(std::move(f.r_v))) &&
            set(d, "s_w", new_array(std::move(f.s_w))) && set(d, "s_mu", new_array(std::move(f.s_mu))) &&
            set(d, "s_sig", new_array(std::move(f.s_sig))) && set(d, "alpha", new_array(std::move(f.alpha))) &&
            set(d, "beta", new_array(std::move(f.beta))) && set(d, "fitted", new_array(std::move(r.fitted))) &&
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
            set(d, "rho", new_array(per_order(f.rho))) && set(d, "p_s", new_array(per_order(f.p_s))) &&
            set(d, "b0", PyFloat_FromDouble(f.b0)) && set(d, "elbo", new_array(std::move(r.elbo))) &&
            set(d, "mae", new_array(std::move(r.mae))) &&
            set(d, "n_iterations", PyLong_FromUnsignedLongLong(r.iterations)) &&
            set(d, "warmup_iterations", PyLong_FromUnsignedLongLong(r.warmup_iterations)) &&
            set(d, "converged", PyBool_FromLong(r.converged)) && set(d, "colours", colours.release()) &&
            set(d, "trace_elbo", new_array(std::move(r.trace))) && set(d, "trace_steps", steps.release());
  return ok ? out.release() : nullptr;
}

}  // namespace

PyObject* fit_variational(PyObject*, PyObject* args, PyObject* kwargs) {
  return frame([&]() -> PyObject* {
    static const char* keywords[] = {"guides", "samples", "values", "genes", "mu_x", "p_x", "mu_y", "p_y", "mu_r",
                                     "p_r", "a0", "rho", "p_s", "b0", "learn_rho", "learn_p_s", "learn_b0", "noise",
                                     "x", "y", "max_iterations", "warmup", "tol", "callback", "trace", "controls",
                                     "weights", "intercept", "p_b", "interactions", "max_order", nullptr};
    PyObject *guides, *samples, *values, *genes, *b0 = Py_None, *x = Py_None, *y = Py_None, *callback = Py_None;
    PyObject *controls = Py_None, *weights = Py_None;
    vb::Options O;
    int learn_rho = 1, learn_p_s = 1, learn_b0 = 1, trace = 0, intercept = 1;
    const char *noise = "observation", *interactions = "orders";
    Py_ssize_t max_iterations = static_cast<Py_ssize_t>(O.max_iterations), warmup = static_cast<Py_ssize_t>(O.warmup);
    Py_ssize_t max_order = vb::kSlots;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$dddddddddOpppsOOnndOpOOpdsn:fit_variational",
                                     const_cast<char**>(keywords), &guides, &samples, &values, &genes, &O.mu_x, &O.p_x,
                                     &O.mu_y, &O.p_y, &O.mu_r, &O.p_r, &O.a0, &O.rho, &O.p_s, &b0, &learn_rho,
                                     &learn_p_s, &learn_b0, &noise, &x, &y, &max_iterations, &warmup, &O.tol,
                                     &callback, &trace, &controls, &weights, &intercept, &O.p_b, &interactions,
                                     &max_order))
      return nullptr;

    vb::Columns C;
    Py_ssize_t n, n_samples, n_genes_rows;
    int width = 0;
    if (!read_slots(guides, "guides", C.guides, n, width)) return nullptr;
    C.width = static_cast<uint32_t>(width);
    if (!read_codes(samples, "samples", 0, C.samples, n_samples, "codes must be 0 or more")) return nullptr;
    if (!read_codes(genes, "genes", 0, C.genes, n_genes_rows, "every guide needs a gene")) return nullptr;
    View values_view;
    std::vector<double> values_copy;
    Py_ssize_t n_values;
    if (!read_reals(values, "values", values_view, values_copy, C.values, n_values)) return nullptr;
    if (n == 0) {
      PyErr_SetString(PyExc_ValueError, "no observations: guides has 0 rows");
      return nullptr;
    }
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
    for (size_t k = 0; k < C.guides.size(); ++k) {
      if (C.guides[k] != vb::kNone && C.guides[k] >= C.genes.size()) {
        PyErr_Format(PyExc_ValueError, "guides[%zu, %zu] is %u, but genes names only %zu guides", k / C.width,
                     k % C.width, C.guides[k], C.genes.size());
        return nullptr;
      }
    }
    for (size_t o = 0; o < C.n; ++o) {
      bool empty = true;
      for (uint32_t p = 0; p < C.width; ++p) empty &= C.guides[o * C.width + p] == vb::kNone;
      if (empty) {
        PyErr_Format(PyExc_ValueError, "guides[%zu] is all -1: every construct needs a guide", o);
        return nullptr;
      }
    }
    for (uint32_t g : C.genes) C.n_genes = std::max(C.n_genes, g + 1);
    for (uint32_t l : C.samples) C.n_samples = std::max(C.n_samples, l + 1);
    if (C.n_genes > vb::kMaxCode) {
      PyErr_Format(PyExc_ValueError, "at most %u genes are supported, not %u", vb::kMaxCode, C.n_genes);
      return nullptr;
    }
    if (uint64_t{C.n_genes} * C.n_samples > 0xffffffffu) {  // y cells are numbered in 32 bits
      PyErr_Format(PyExc_ValueError, "genes times samples (%u x %u) must stay below 2^32; number the samples 0, 1, ...",
                   C.n_genes, C.n_samples);
      return nullptr;
    }

    if (controls != Py_None) {
      runtime::BigVector<uint32_t> codes;
      Py_ssize_t count;
      if (!read_codes(controls, "controls", 0, codes, count, "codes must be 0 or more")) return nullptr;
      C.control.assign(C.n_genes, 0);
      for (Py_ssize_t k = 0; k < count; ++k) {
        if (codes[k] >= C.n_genes) {
          PyErr_Format(PyExc_ValueError, "controls[%zd] is %u, but genes names only %u genes", k, codes[k], C.n_genes);
          return nullptr;
        }
        C.control[codes[k]] = 1;
      }
    }
    View weights_view;
    std::vector<double> weights_copy;
    if (weights != Py_None) {
      Py_ssize_t count;
      if (!read_reals(weights, "weights", weights_view, weights_copy, C.weights, count)) return nullptr;
      if (count != n) {
        PyErr_Format(PyExc_ValueError, "weights has %zd entries but guides has %zd rows", count, n);
        return nullptr;
      }
      for (Py_ssize_t k = 0; k < count; ++k) {
        if (!(C.weights[k] > 0)) {
          PyErr_Format(PyExc_ValueError, "weights[%zd] is %R; every weight must be positive", k,
                       Ref(PyFloat_FromDouble(C.weights[k])).get());
          return nullptr;
        }
      }
    }
    std::string interactions_name = interactions;
    if (interactions_name != "orders" && interactions_name != "set") {
      PyErr_Format(PyExc_ValueError, "interactions must be 'orders' or 'set', not '%s'", interactions);
      return nullptr;
    }
    if (max_order < 2 || max_order > vb::kSlots) {
      PyErr_Format(PyExc_ValueError, "max_order must be 2, 3 or 4, not %zd", max_order);
      return nullptr;
    }
    O.terms.every_order = interactions_name == "orders";
    O.terms.max_order = static_cast<int>(max_order);
    O.intercept = intercept;
    if (!check_positive("p_b", O.p_b)) return nullptr;
    if (!check_finite("mu_x", O.mu_x) || !check_finite("mu_y", O.mu_y) || !check_finite("mu_r", O.mu_r) ||
        !check_positive("p_x", O.p_x) || !check_positive("p_y", O.p_y) || !check_positive("p_r", O.p_r) ||
        !check_positive("a0", O.a0) || !check_positive("p_s", O.p_s))
      return nullptr;
    if (!(O.rho > 0 && O.rho <= 1)) {
      PyErr_Format(PyExc_ValueError, "rho must lie in (0, 1], not %R", Ref(PyFloat_FromDouble(O.rho)).get());
      return nullptr;
    }
    if (b0 != Py_None) {
      O.b0 = PyFloat_AsDouble(b0);
      if (O.b0 == -1.0 && PyErr_Occurred()) return nullptr;
      if (!check_positive("b0", O.b0)) return nullptr;
    }
    std::string noise_name = noise;
    if (noise_name != "observation" && noise_name != "sample") {
      PyErr_Format(PyExc_ValueError, "noise must be 'observation' or 'sample', not '%s'", noise);
      return nullptr;
    }
    if (max_iterations < 0 || warmup < 0) {
      PyErr_Format(PyExc_ValueError, "%s must be 0 or more, not %zd", max_iterations < 0 ? "max_iterations" : "warmup",
                   max_iterations < 0 ? max_iterations : warmup);
      return nullptr;
    }
    if (std::isnan(O.tol)) {
      PyErr_SetString(PyExc_ValueError, "tol must be a number, not nan");
      return nullptr;
    }
    if (callback != Py_None && !PyCallable_Check(callback)) {
      PyErr_Format(PyExc_TypeError, "callback must be callable or None, not %s", Py_TYPE(callback)->tp_name);
      return nullptr;
    }
    if (!read_start(x, "x", C.genes.size(), "one per guide", O.x_start)) return nullptr;
    if (!read_start(y, "y", size_t{C.n_genes} * C.n_samples, "genes times samples", O.y_start)) return nullptr;
    O.per_sample = noise_name == "sample";
    O.learn_rho = learn_rho;
    O.learn_p_s = learn_p_s;
    O.learn_b0 = learn_b0;
    O.trace = trace;
    O.max_iterations = static_cast<uint64_t>(max_iterations);
    O.warmup = static_cast<uint64_t>(warmup);

    CallContext context;
    context.callback = callback == Py_None ? nullptr : callback;
    vb::Hooks hooks{&check, context.callback ? &progress : nullptr, &context};
    vb::FitResult result;
    {
      WithoutGil released(context);
      result = vb::fit(std::move(C), O, hooks);
    }
    return build_result(result);
  });
}

}  // namespace kestrov
