// The one-dimensional search of hyperparameters learned by their evidence (q, p_r).
#pragma once
#include <algorithm>
#include <cmath>
#include <limits>

namespace vb {

// The log value in [lo, hi] at which evidence(l, &slope) is largest: the best point of a grid a half
// apart, then bisection on the slope between its neighbours (exact to rounding, and the same bits
// wherever the evidence sums alike). At a bound the slope still points out: the evidence is flat or
// monotone there, and the bound is its answer.
template <class Evidence>
double best_log(Evidence&& evidence, double lo, double hi) {
  const double grid = 0.5;
  const int points = static_cast<int>(std::ceil((hi - lo) / grid));
  double best = lo, best_value = -std::numeric_limits<double>::infinity();
  for (int k = 0; k <= points; ++k) {
    double l = std::min(lo + k * grid, hi), value = evidence(l, nullptr);
    if (value > best_value) best = l, best_value = value;
  }
  double slope = 0;
  evidence(best, &slope);
  double a = best, b = best;
  if (slope > 0) b = std::min(best + grid, hi);
  if (slope < 0) a = std::max(best - grid, lo);
  for (int it = 0; it < 60 && a < b; ++it) {
    double mid = (a + b) / 2;
    evidence(mid, &slope);
    (slope > 0 ? a : b) = mid;
  }
  return (a + b) / 2;
}

// e^l, exactly the bound where l is one.
inline double exp_within(double l, double lo, double hi, double least, double most) {
  return l >= hi ? most : l <= lo ? least : std::clamp(std::exp(l), least, most);
}

}  // namespace vb
