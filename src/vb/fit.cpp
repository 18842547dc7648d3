// One iteration: the rescaling moves, x, y, the intercept, r, s, tau, then the ELBO and the mean
// absolute error; stop on the ELBO gain per observation (a relative gain fails where the ELBO crosses 0).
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
  if (D_.pooled() && O_.learn_q) {
    e_.scale_u();
    step("scale u");
    e_.learn_q();
    step("q");
  }
  for (size_t c = 0; c < D_.y_colours.size(); ++c) {
    e_.update_y(c);
    step("y");
  }
  if (O_.intercept) {
    e_.update_intercept();
    step("intercept");
  }
  if (full) {
    if (D_.K) e_.set_rest();
    for (size_t c = 0; c < D_.key_colours.size(); ++c) {
      e_.update_r(c);
      step("r");
    }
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
  e_.update_tau();
  step("tau", true);
  if (O_.learn_b0) {
    e_.learn_b0();
    step("b0", true);
  }
  return e_.elbo(true);
}

void Schedule::step(const char* name, bool after_tau) {
  if (hooks_.check) hooks_.check(hooks_.context);
  if (!O_.trace) return;
  out_.trace.push_back(e_.elbo(after_tau));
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
  for (auto* v : {&f.y_m, &f.s_mu}) for (double& z : *v) z *= unit;
  for (auto* v : {&f.y_v, &f.s_sig}) for (double& z : *v) z *= u2;
  for (double& z : f.beta) z *= u2;
  for (double& z : f.b_m) z *= unit;
  for (double& z : f.b_v) z *= u2;
  for (auto* v : {&out.fitted, &out.main, &out.interaction}) for (double& z : *v) z *= unit;
  for (double& z : out.elbo) z -= shift;
  for (double& z : out.trace) z -= shift;
  for (double& z : out.mae) z *= unit;
  f.b0 *= u2;
  for (double& p : f.p_s) p /= u2;
}

// x cells without observations take their predictive, N(mb, vb + 1/q); with one x per guide, xbar
// is x and q infinite.
void pooled_results(const Design& D, Factors& f) {
  if (!D.pooled()) {
    f.xbar_m = f.x_m;
    f.xbar_v = f.x_v;
    f.q = std::numeric_limits<double>::infinity();
    return;
  }
  for (uint32_t i = 0; i < D.I; ++i)
    for (uint32_t l = 0; l < D.L; ++l)
      if (!D.x_used[D.xcell(i, l)]) f.x_m[D.xcell(i, l)] = f.xbar_m[i], f.x_v[D.xcell(i, l)] = f.xbar_v[i] + 1.0 / f.q;
  f.u_v = std::vector<double>();
}

}  // namespace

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

  double elbo = -std::numeric_limits<double>::infinity();
  bool full = options.warmup == 0;
  while (out.iterations < options.max_iterations) {
    double now = schedule.iterate(full);
    // A NaN gain would pass for convergence below.
    if (!std::isfinite(now)) {
      throw runtime::Diverged("the fit diverged: the ELBO is " + std::string(std::isnan(now) ? "nan" : "infinite") +
                              " after iteration " + std::to_string(out.iterations + 1) +
                              "; check the starting means and the priors against the scale of the values");
    }
    double gain = (now - elbo) / static_cast<double>(D.n);
    elbo = now;
    ++out.iterations;
    out.elbo.push_back(now);
    out.mae.push_back(engine.mae());
    if (hooks.progress) hooks.progress(hooks.context, out.iterations, now - elbo_shift, engine.mae() * unit);
    if (!full) {
      ++out.warmup_iterations;
      if (!(gain >= options.tol) || out.warmup_iterations >= options.warmup) full = true;
    } else if (!(gain >= options.tol)) {
      out.converged = true;
      break;
    }
  }

  // What only the iterations need goes before the per-observation results are made, and the
  // records once they are: the peak stays that of the iterations.
  engine.release_work();
  out.cell_r = engine.cell_mean_r();
  for (Lists* lists : {&out.design.by_x, &out.design.by_cell, &out.design.by_key, &out.design.by_icell})
    *lists = Lists();
  engine.observation_results(out.main, out.interaction, out.fitted);
  term_codes(out.design, out);
  out.design.obs = decltype(out.design.obs)();
  out.factors = std::move(engine.factors());
  pooled_results(D, out.factors);
  if (!options.per_sample) out.factors.alpha.assign(D.n, options.a0 + 0.5);
  to_callers_unit(out, unit);
  return out;
}

}  // namespace vb
