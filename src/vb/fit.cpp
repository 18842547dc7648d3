// Schedule (docs/model.md, "Schedule"): one iteration, the rescaling moves, x, e, y, the intercept, r, s,
// tau, then the ELBO and the mean absolute error, then q, p_e and p_r where they are learned; stop on the
// ELBO gain per observation (a relative gain fails where the ELBO crosses 0).
#include "vb/fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "runtime/panic.hpp"

namespace vb {

Schedule::Schedule(Engine& engine, const Design& design, const Options& options, const Hooks& hooks, FitResult& out)
    : e_(engine), D_(design), O_(options), hooks_(hooks), out_(out) {}

double Schedule::iterate(bool full) {
  e_.rescale_genes();
  step("rescale genes");
  if (D_.pooled()) {
    e_.rescale_gene_samples();
    step("rescale gene samples");
  }
  if (full) {
    e_.rescale_gene_sets();
    step("rescale gene sets");
  }
  if (O_.intercept) {
    e_.shift_intercept();
    step("shift intercept");
  }
  for (size_t c = 0; c < D_.x_colours.size(); ++c) {
    e_.update_x(c);
    step("x");
  }
  for (size_t c = 0; full && O_.guide_effects && c < D_.x_colours.size(); ++c) {
    e_.update_e(c);
    step("e");
  }
  for (size_t c = 0; c < D_.y_colours.size(); ++c) {
    e_.update_y(c);
    step("y");
  }
  if (O_.intercept) {
    e_.update_intercept(full && D_.K);  // and set_rest's work
    step("intercept");
  }
  if (full) {
    if (D_.K && !O_.intercept) e_.set_rest();
    for (size_t c = 0; c < D_.key_colours.size(); ++c) {
      e_.update_r(c);
      step("r");
    }
    if (e_.shared()) {
      for (size_t c = 0; c < e_.layout().block_colours.size(); ++c) {
        e_.update_blocks(c);
        step("s");
      }
      if (O_.learn_rho || O_.learn_p_s) {
        e_.learn_shared(O_.learn_rho, O_.learn_p_s);
        step("shared priors");
      }
    } else {
      for (size_t c = 0; c < D_.cell_colours.size(); ++c) {
        e_.update_s(c);
        step("s");
      }
      if (O_.learn_rho) {
        e_.learn_rho();
        step("rho");
      }
      if (O_.learn_p_s) {
        e_.learn_p_s();
        step("p_s");
      }
    }
  }
  if (full && O_.contaminated) {
    pass_ = e_.update_outliers();
    step("outliers");
    if (O_.learn_pi) {
      e_.learn_pi(pass_);
      step("pi");
    }
    if (O_.learn_k) {
      e_.learn_k(pass_);
      step("k");
    }
    e_.contaminated_tau(pass_);  // no mean factor has moved since the outliers' pass
  } else {
    pass_ = e_.update_tau();
  }
  step("tau", true);
  if (O_.learn_b0) {
    e_.learn_b0(pass_);
    step("b0", true);
  }
  double elbo = e_.elbo(pass_);
  if (D_.pooled() && O_.learn_q) {
    elbo = e_.learn_q(elbo, pass_);
    step("q", true);
  }
  if (full && O_.guide_effects) {
    elbo = e_.learn_p_e(elbo, pass_);
    step("p_e", true);
  }
  if (full && O_.learn_p_r) {
    elbo = e_.learn_p_r(elbo, pass_);
    step("p_r", true);
  }
  return elbo;
}

void Schedule::step(const char* name, bool after_tau) {
  if (hooks_.check) hooks_.check(hooks_.context);
  if (!O_.trace) return;
  // Before the tau update a mean factor may have moved since the last pass: a fresh one, whose sums
  // the steps after read in place of the last one's (the same, where nothing they read has moved).
  if (!after_tau) pass_ = e_.observe();
  out_.trace.push_back(e_.elbo(pass_));
  out_.trace_steps.push_back(name);
}

namespace {

void term_codes(const Design& D, FitResult& out) {
  out.term_count.resize(D.n);
  out.term_key_at.resize(D.n);
  out.term_cell_at.resize(D.n);
  runtime::parallel_for(D.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      out.term_count[o] = D.obs[o].terms;
      out.term_key_at[o] = D.obs[o].key_at;
      out.term_cell_at[o] = D.obs[o].cell_at;
    }
  });
}

struct Largest {
  double v = 0;
  Largest operator+(const Largest& o) const { return {std::max(v, o.v)}; }
};

// The standard deviation of the values (their magnitude where all are equal, 1 where all are
// 0), formed from values over their largest magnitude so that no square overflows.
double unit_of(const double* d, size_t n) {
  double top = runtime::range_sum<Largest>(n, [&](size_t a, size_t b) {
                 Largest m;
                 for (size_t o = a; o < b; ++o) m.v = std::max(m.v, std::fabs(d[o]));
                 return m;
               }).v;
  if (!(top > 0)) return 1.0;
  auto sum = [&](auto term) {
    return runtime::range_sum<Acc<1>>(n, [&](size_t a, size_t b) {
             Acc<1> s;
             for (size_t o = a; o < b; ++o) s.v[0] += term(d[o] / top);
             return s;
           }).v[0];
  };
  double mean = sum([](double z) { return z; }) / static_cast<double>(n);
  double var = sum([&](double z) { return (z - mean) * (z - mean); }) / static_cast<double>(n);
  return var > 0 ? top * std::sqrt(var) : top;
}

// Back to the caller's unit: y, b and s (and every prediction) times unit, precisions over unit^2,
// the ELBO less n log unit (the density of values is that of values / unit over unit^n).
void to_callers_unit(FitResult& out, double unit) {
  if (unit == 1.0) return;
  Factors& f = out.factors;
  double u2 = unit * unit, shift = static_cast<double>(out.design.n) * std::log(unit);
  for (auto* v : {&f.genes.y_m, &f.interactions.s_mu}) for (double& z : *v) z *= unit;
  for (auto* v : {&f.genes.y_v, &f.interactions.s_sig}) for (double& z : *v) z *= u2;
  for (double& z : f.noise.beta) z *= u2;
  for (double& z : f.genes.b_m) z *= unit;
  for (double& z : f.guide.e_m) z *= unit;
  for (double& z : f.guide.e_v) z *= u2;
  f.guide.p_e /= u2;
  for (double& z : f.genes.b_v) z *= u2;
  for (double& z : f.genes.o_m) z *= unit;
  for (double& z : f.genes.o_v) z *= u2;
  for (auto* v : {&out.fitted, &out.main, &out.interaction}) for (double& z : *v) z *= unit;
  for (double& z : out.elbo) z -= shift;
  for (double& z : out.trace) z -= shift;
  for (double& z : out.mae) z *= unit;
  f.noise.b0 *= u2;
  for (double& p : f.interactions.p_s) p /= u2;
  for (auto* v : {&f.shared.a_m, &f.shared.d_m}) for (double& z : *v) z *= unit;
  for (auto* v : {&f.shared.a_v, &f.shared.d_v}) for (double& z : *v) z *= u2;
  for (SharedPrior& p : f.shared.priors) p.p_a /= u2, p.p_d /= u2;
}

// xbar reported by its mean and variance (x cells without observations already hold their
// predictive); with one x per guide, xbar is x and q infinite.
void pooled_results(const Design& D, EfficacyFactors& f) {
  if (!D.pooled()) {
    f.xbar_m = f.x_m;
    f.xbar_v = f.x_v;
    f.q = std::numeric_limits<double>::infinity();
  } else {
    f.xbar_m = std::move(f.t_m);
    f.xbar_v = std::move(f.t_v);
  }
  for (auto* v : {&f.x_0, &f.x_s, &f.u_v, &f.x_d, &f.x_k, &f.t_m, &f.t_v, &f.j}) *v = std::vector<double>();
}

// With groups, rho and p_s of each order are the deltas' of the first group with cells of that order
// (what reads one prior per order sees the deviations' spike and slab, today's per-sample cells).
void shared_results(FitResult& out) {
  const SharedLayout& S = out.shared;
  if (S.groups == 0) return;
  Factors& f = out.factors;
  std::array<uint32_t, kSlots + 1> first;
  first.fill(kNone);
  for (uint32_t b = 0; b < S.blocks(); ++b) first[S.block_order[b]] = std::min(first[S.block_order[b]], S.block_group[b]);
  for (int k = 2; k <= kSlots; ++k) {
    if (first[k] == kNone) continue;
    const SharedPrior& P = f.shared.priors[size_t{first[k]} * (kSlots + 1) + k];
    f.interactions.rho[k] = P.rho_d, f.interactions.p_s[k] = P.p_d;
  }
}

}  // namespace

// The loop of iterations: plain coordinate ascent, and once the calls have settled, SQUAREM-style
// extrapolation of whole iterations (from t0, t1, t2: r = t1 - t0, v = t2 - 2 t1 + t0, alpha =
// |r| / |v| in [1, cap] over each family of factors, t' = t0 + 2 alpha r + alpha^2 v, then one plain
// sweep from t'), kept only
// where the ELBO ends at least as high as at t2; else back to t2, bit for bit. Convergence is
// judged on plain sweeps only. Waiting for the calls to settle keeps the fit in the optimum plain
// coordinate ascent reaches: extrapolating earlier can jump to another spike-and-slab optimum.
class Iterations {
 public:
  Iterations(Engine& engine, Schedule& schedule, const Design& D, const Options& options, const Hooks& hooks,
             FitResult& out, double elbo_shift, double unit)
      : e_(engine), schedule_(schedule), D_(D), O_(options), hooks_(hooks), out_(out), shift_(elbo_shift),
        unit_(unit), full_(options.warmup == 0) {}

  void until_converged() {
    while (out_.iterations < O_.max_iterations && !out_.converged) {
      if (full_ && O_.accelerate && settled_ >= kSettled) {
        extrapolate();
      } else {
        plain();
      }
    }
  }

 private:
  // Extrapolate after kSettled full sweeps in a row that changed at most one call in 1000: on a
  // large screen some cell always hovers at w = 1/2 (measured on the main job: stricter waits
  // cost sweeps and gave the same calls).
  static constexpr int kSettled = 2;
  size_t settled_changes() const { return D_.U / 1000; }
  // The warm-up only places x, y and tau for the first interaction updates: past a gain of 100 tol
  // it crawls along directions the full model moves anyway (measured: the same calls).
  static constexpr double kWarmupTolerance = 100;

  // One plain sweep; true where it converged.
  bool plain() {
    double now = schedule_.iterate(full_);
    if (!std::isfinite(now)) diverged(now);
    double gain = (now - elbo_) / static_cast<double>(D_.n);
    record(now, schedule_.mae());
    if (!full_) {
      ++out_.warmup_iterations;
      if (!(gain >= kWarmupTolerance * O_.tol) || out_.warmup_iterations >= O_.warmup) full_ = true;
      return false;
    }
    settled_ = e_.count_call_changes(calls_) <= settled_changes() ? settled_ + 1 : 0;
    if (!(gain >= O_.tol)) out_.converged = true;
    return out_.converged;
  }

  void extrapolate() {
    auto stop = [&] { return plain() || out_.iterations >= O_.max_iterations || settled_ == 0; };
    std::vector<double> t0 = e_.state();
    if (stop()) return;
    std::vector<double> t1 = e_.state();
    if (stop()) return;
    std::vector<double> t2 = e_.state();
    // A step length per family: one for the whole vector is set by the families that move most and
    // leaves slow creeping ones (the outlier share and scale) at a plain step.
    if (families_.empty()) families_ = e_.state_families();
    size_t n_families = families_.empty() ? 0 : *std::max_element(families_.begin(), families_.end()) + 1u;
    std::vector<double> r2(n_families, 0.0), v2(n_families, 0.0), alpha(n_families, 1.0);
    for (size_t k = 0; k < t0.size(); ++k) {
      double r = t1[k] - t0[k], v = t2[k] - 2 * t1[k] + t0[k];
      if (std::isfinite(r) && std::isfinite(v)) r2[families_[k]] += r * r, v2[families_[k]] += v * v;
    }
    bool any = false, capped = false;
    for (size_t f = 0; f < n_families; ++f) {
      alpha[f] = v2[f] > 0 ? std::sqrt(r2[f] / v2[f]) : 1.0;
      if (!(alpha[f] > 1)) alpha[f] = 1.0;
      any = any || alpha[f] > 1;
      if (alpha[f] >= cap_) alpha[f] = cap_, capped = true;
    }
    if (!any) return;  // t' would be t2
    if (capped) cap_ *= 4;
    for (size_t k = 0; k < t0.size(); ++k) {
      double a = alpha[families_[k]], r = t1[k] - t0[k], v = t2[k] - 2 * t1[k] + t0[k];
      double t = t0[k] + 2 * a * r + a * a * v;
      t0[k] = std::isfinite(t) ? t : t2[k];
    }
    Factors kept = e_.factors();
    std::vector<double> kept_tau = e_.observation_precisions();
    double kept_elbo = elbo_, kept_mae = schedule_.mae();
    size_t traced = out_.trace.size();
    e_.set_state(t0);
    double now = schedule_.iterate(full_);
    // The steps of this sweep began below t2: the trace keeps its end alone, so that it stays the
    // ELBO of the fit's path.
    out_.trace.resize(traced);
    out_.trace_steps.resize(traced);
    if (std::isfinite(now) && now >= kept_elbo) {
      if (O_.trace) {
        out_.trace.push_back(now);
        out_.trace_steps.push_back("extrapolate");
      }
      record(now, schedule_.mae());
      settled_ = e_.count_call_changes(calls_) <= settled_changes() ? settled_ + 1 : 0;
    } else {
      e_.restore(kept, kept_tau);
      cap_ = std::max(1.0, cap_ / 4);
      record(kept_elbo, kept_mae);
    }
  }

  void record(double now, double mae) {
    elbo_ = now;
    ++out_.iterations;
    out_.elbo.push_back(now);
    out_.mae.push_back(mae);
    if (hooks_.progress) hooks_.progress(hooks_.context, out_.iterations, now - shift_, mae * unit_);
  }

  [[noreturn]] void diverged(double now) const {
    // A NaN gain would pass for convergence.
    throw runtime::Diverged("the fit diverged: the ELBO is " + std::string(std::isnan(now) ? "nan" : "infinite") +
                            " after iteration " + std::to_string(out_.iterations + 1) +
                            "; check the starting means and the priors against the scale of the values");
  }

  Engine& e_;
  Schedule& schedule_;
  const Design& D_;
  const Options& O_;
  const Hooks& hooks_;
  FitResult& out_;
  double shift_, unit_;
  bool full_;
  double elbo_ = -std::numeric_limits<double>::infinity();
  std::vector<uint8_t> calls_;
  std::vector<uint8_t> families_;
  int settled_ = 0;
  double cap_ = 4;
};

FitResult fit(Columns&& columns, const Options& caller_options, const Hooks& hooks) {
  FitResult out;
  // Fitting values / unit makes the default priors of y, b and s scale-free: values times c give
  // effects times c and the same calls. Starting means and b0 come in the caller's unit.
  double unit = caller_options.scale > 0 ? caller_options.scale : unit_of(columns.values, columns.n);
  Options options = caller_options;
  for (double& y : options.y_start) y /= unit;
  if (options.b0 > 0) options.b0 /= unit * unit;
  columns.unit = unit;
  out.unit = unit;
  const double elbo_shift = static_cast<double>(columns.n) * std::log(unit);
  out.design = build_design(std::move(columns), options.terms, options.x_per_sample);
  Design& D = out.design;
  if (hooks.check) hooks.check(hooks.context);
  Engine engine(D, options);
  Schedule schedule(engine, D, options, hooks, out);

  Iterations run(engine, schedule, D, options, hooks, out, elbo_shift, unit);
  run.until_converged();

  // What only the iterations need goes before the per-observation results are made, and the
  // records once they are: the peak stays that of the iterations.
  if (D.pooled()) out.q_evidence = engine.q_profile();
  engine.release_work();
  out.cell_r = engine.cell_mean_r();
  for (Lists* lists : {&out.design.by_x, &out.design.by_cell, &out.design.by_key, &out.design.by_icell})
    *lists = Lists();
  engine.observation_results(out.main, out.interaction, out.fitted);
  term_codes(out.design, out);
  out.design.obs = decltype(out.design.obs)();
  out.factors = std::move(engine.factors());
  pooled_results(D, out.factors.efficacy);
  out.shared = engine.layout();
  if (!options.per_sample) out.factors.noise.alpha.assign(D.n, options.a0 + 0.5);
  to_callers_unit(out, unit);
  shared_results(out);
  return out;
}

}  // namespace vb
