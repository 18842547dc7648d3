// The one-dimensional search of hyperparameters learned by their evidence (q, p_r).
#pragma once
#include <algorithm>
#include <cmath>
#include <limits>

namespace vb {

// A step of less than this in log q or log p_r is not taken: near the evidence's maximum it would move
// the ELBO by far less than the stopping rule reads, and each step costs a pass over the observations.
constexpr double kLeastLogStep = 1e-3;

// The log value in [lo, hi] at which evidence(l, &slope) is largest. From no start: the best point of
// a grid a half apart, then bisection on the slope between its neighbours. From a start (the value in
// use): steps doubling from it along the slope until the slope turns, then bisection; the slope needs
// no logarithm, so this costs a fraction of the grid. Either is exact to rounding and gives the same
// bits wherever the evidence sums alike. At a bound the slope still points out: the evidence is flat
// or monotone there, and the bound is its answer.
template <class Evidence>
double best_log(Evidence&& evidence, double lo, double hi, const double* start = nullptr) {
  const double grid = 0.5;
  double slope = 0, a, b;
  if (start) {
    double at = std::clamp(*start, lo, hi);
    evidence(at, &slope);
    if (slope == 0) return at;
    const double direction = slope > 0 ? 1.0 : -1.0;
    a = b = at;
    for (double step = grid;; step *= 2) {
      double next = std::clamp(a + direction * step, lo, hi);
      if (next == a) return a;  // at the bound, the slope still pointing out
      evidence(next, &slope);
      b = next;
      if (slope * direction <= 0) break;
      a = next;
    }
    if (a > b) std::swap(a, b);
  } else {
    const int points = static_cast<int>(std::ceil((hi - lo) / grid));
    double best = lo, best_value = -std::numeric_limits<double>::infinity();
    for (int k = 0; k <= points; ++k) {
      double l = std::min(lo + k * grid, hi), value = evidence(l, nullptr);
      if (value > best_value) best = l, best_value = value;
    }
    evidence(best, &slope);
    a = b = best;
    if (slope > 0) b = std::min(best + grid, hi);
    if (slope < 0) a = std::max(best - grid, lo);
  }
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

// The step to take for a hyperparameter in [least, most] now at `current`: the evidence's best (the
// whole range on the first search, flagged in `searched`; from `current` after), or NaN where it
// would move by less than kLeastLogStep in log.
template <class Evidence>
double evidence_step(double current, bool& searched, double least, double most, Evidence&& evidence) {
  const double lo = std::log(least), hi = std::log(most), now = std::log(current);
  const double l = best_log(evidence, lo, hi, searched ? &now : nullptr);
  searched = true;
  const double next = exp_within(l, lo, hi, least, most);
  return std::isfinite(next) && std::fabs(std::log(next) - now) >= kLeastLogStep ? next : std::nan("");
}

}  // namespace vb
