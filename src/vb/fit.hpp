// The schedule of a variational fit: warm start on x, y and tau, then every factor.
#pragma once
#include <cstdint>
#include <vector>

#include "vb/design.hpp"
#include "vb/engine.hpp"

namespace vb {

struct FitResult {
  Design design;
  Factors factors;
  runtime::BigVector<double> fitted, main, interaction;  // per observation
  std::vector<double> cell_r;                            // per interaction cell: mean <r> of its keys
  std::vector<double> q_evidence;  // pooled x: the evidence at log10 q = -12, -11.5, .., 12, less its best
  // The terms of observation o: term_count[o] keys from design.construct_keys.items[term_key_at[o]]
  // and as many cells from design.top_cells.items[term_cell_at[o]] (9 bytes per observation, where
  // a code per term would take 8 per term).
  runtime::BigVector<uint8_t> term_count;
  runtime::BigVector<uint32_t> term_key_at, term_cell_at;
  std::vector<double> elbo, mae;                   // per iteration
  uint64_t iterations = 0, warmup_iterations = 0;
  bool converged = false;
  double unit = 1;                         // the values were fitted as values / unit
  std::vector<double> trace;               // with Options::trace: the ELBO after every step
  std::vector<const char*> trace_steps;    // and the step it followed
  SharedLayout shared;                     // with groups: the blocks of shared interactions
};

// One iteration after another: the rescaling moves, (the intercept's shift,) x, (q,) y, (the intercept,)
// (r, s, rho, p_s, the outliers, pi, k,) tau, b0.
class Schedule {
 public:
  Schedule(Engine& engine, const Design& design, const Options& options, const Hooks& hooks, FitResult& out);
  // One iteration, on every factor when full, else on x, y, the intercept and tau; returns the ELBO after it.
  double iterate(bool full);
  // The mean absolute error of the fit as the last pass over the observations found it.
  double mae() const { return e_.mae(pass_); }

 private:
  void step(const char* name, bool after_tau = false);
  Engine& e_;
  const Design& D_;
  const Options& O_;
  const Hooks& hooks_;
  FitResult& out_;
  ObservationSums pass_;  // the last pass over the observations
};

FitResult fit(Columns&& columns, const Options& options, const Hooks& hooks);

}  // namespace vb
