// One iteration: the rescaling moves, x, y, r, s, tau, then the ELBO and the mean absolute
// error; stop on the ELBO gain per observation (a relative gain fails where the ELBO crosses 0).
#include "vb/fit.hpp"

#include <cmath>
#include <limits>

namespace vb {

namespace {

class Schedule {
 public:
  Schedule(Engine& engine, const Options& options, const Hooks& hooks, FitResult& out)
      : e_(engine), O_(options), hooks_(hooks), out_(out) {}

  // Returns the ELBO after the iteration.
  double iterate(bool full, size_t x_colours, size_t y_colours) {
    e_.rescale_genes();
    step("rescale genes");
    if (full) {
      e_.rescale_gene_sets();
      step("rescale gene sets");
    }
    for (size_t c = 0; c < x_colours; ++c) {
      e_.update_x(c);
      step("x");
    }
    for (size_t c = 0; c < y_colours; ++c) {
      e_.update_y(c);
      step("y");
    }
    if (full) {
      e_.update_r();
      step("r");
      e_.update_s();
      step("s");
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

 private:
  void step(const char* name, bool after_tau = false) {
    if (hooks_.check) hooks_.check(hooks_.context);
    if (!O_.trace) return;
    out_.trace.push_back(e_.elbo(after_tau));
    out_.trace_steps.push_back(name);
  }

  Engine& e_;
  const Options& O_;
  const Hooks& hooks_;
  FitResult& out_;
};

}  // namespace

FitResult fit(Columns&& columns, const Options& options, const Hooks& hooks) {
  FitResult out;
  out.design = build_design(std::move(columns), options.per_sample);
  const Design& D = out.design;
  if (hooks.check) hooks.check(hooks.context);
  Engine engine(D, options);
  Schedule schedule(engine, options, hooks, out);

  double elbo = -std::numeric_limits<double>::infinity();
  bool full = options.warmup == 0;
  while (out.iterations < options.max_iterations) {
    double now = schedule.iterate(full, D.x_colours.size(), D.y_colours.size());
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

  engine.release_work();
  out.main = engine.main();
  out.fitted.resize(D.n);
  out.interaction.resize(D.n);
  runtime::parallel_for(D.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      out.interaction[o] = engine.interaction(o);
      out.fitted[o] = out.main[o] + out.interaction[o];
    }
  });
  out.factors = std::move(engine.factors());
  return out;
}

}  // namespace vb
