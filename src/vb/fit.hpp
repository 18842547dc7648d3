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
  std::vector<double> fitted, main, interaction;  // per observation
  std::vector<double> elbo, mae;                   // per iteration
  uint64_t iterations = 0, warmup_iterations = 0;
  bool converged = false;
  std::vector<double> trace;               // with Options::trace: the ELBO after every step
  std::vector<const char*> trace_steps;    // and the step it followed
};

FitResult fit(Columns&& columns, const Options& options, const Hooks& hooks);

}  // namespace vb
