// One iteration: the rescaling moves, x, y, the intercept, r, s, tau, then the ELBO and the mean
// absolute error; stop on the ELBO gain per observation (a relative gain fails where the ELBO crosses 0).
#include "vb/fit.hpp"

#include <cmath>
#include <limits>

namespace vb {

Schedule::Schedule(Engine& engine, const Design& design, const Options& options, const Hooks& hooks, FitResult& out)
    : e_(engine), D_(design), O_(options), hooks_(hooks), out_(out) {}

double Schedule::iterate(bool full) {
  e_.rescale_genes();
  step("rescale genes");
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

}  // namespace

FitResult fit(Columns&& columns, const Options& options, const Hooks& hooks) {
  FitResult out;
  out.design = build_design(std::move(columns), options.terms, options.per_sample);
  Design& D = out.design;
  if (hooks.check) hooks.check(hooks.context);
  Engine engine(D, options);
  Schedule schedule(engine, D, options, hooks, out);

  double elbo = -std::numeric_limits<double>::infinity();
  bool full = options.warmup == 0;
  while (out.iterations < options.max_iterations) {
    double now = schedule.iterate(full);
    double gain = (now - elbo) / static_cast<double>(D.n);
    elbo = now;
    ++out.iterations;
    out.elbo.push_back(now);
    out.mae.push_back(engine.mae());
    if (hooks.progress) hooks.progress(hooks.context, out.iterations, now, engine.mae());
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
  for (Lists* lists : {&out.design.by_guide, &out.design.by_cell, &out.design.by_key, &out.design.by_icell,
                       &out.design.by_sample})
    *lists = Lists();
  engine.observation_results(out.main, out.interaction, out.fitted);
  term_codes(out.design, out);
  out.design.obs = decltype(out.design.obs)();
  out.factors = std::move(engine.factors());
  if (!options.per_sample) out.factors.alpha.assign(D.n, options.a0 + 0.5);
  return out;
}

}  // namespace vb
