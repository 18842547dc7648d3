// The one-dimensional search of the rescaling moves.
#pragma once
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace vb {

// The log c that minimises f(l) = a e^2l - b e^l + k l + c e^-2l - d e^-l (a, c >= 0), and
// whether it lowers f below f(0). Damped Newton with halving.
struct Scale {
  double log_c;
  bool better;
};

// Damped Newton on l from 0: derivatives(l) gives f's gradient and curvature there. Near the optimum f
// is flat to rounding, so a short Newton step is taken on the gradient's word; farther out a step must
// lower f. A step out of f's domain (f infinite) ends the search.
template <class F, class Derivatives>
inline Scale newton_scale(F&& f, Derivatives&& derivatives, double f0) {
  double l = 0.0, fl = f0;
  for (int it = 0; it < 100; ++it) {
    auto [grad, curv] = derivatives(l);
    double step = curv > 0 ? -grad / curv : -std::copysign(1.0, grad);
    step = std::clamp(step, -1.0, 1.0);
    bool newton = curv > 0 && std::fabs(step) < 1e-3;
    int halvings = 0;
    while (!newton && halvings < 60 && !(f(l + step) < fl)) {
      step /= 2;
      ++halvings;
    }
    if (halvings == 60) break;
    if (!(f(l + step) < std::numeric_limits<double>::infinity())) break;
    l += step;
    fl = f(l);
    if (std::fabs(step) < 1e-14) break;
  }
  return {l, fl < f0};
}

inline Scale best_scale(double a, double b, double k, double c, double d) {
  auto f = [&](double l) { return a * std::exp(2 * l) - b * std::exp(l) + k * l + c * std::exp(-2 * l) - d * std::exp(-l); };
  return newton_scale(f, [&](double l) {
    double e = std::exp(l), e2 = std::exp(2 * l), ei = std::exp(-l), ei2 = std::exp(-2 * l);
    return std::pair{2 * a * e2 - b * e + k - 2 * c * ei2 + d * ei, 4 * a * e2 - b * e + 4 * c * ei2 - d * ei};
  }, f(0.0));
}

// The search of the move of x cells given xbar (see rescale_gene_samples), less f(0):
//   f(l) = a (e^l - 1)^2 + b (e^l - 1) + k l + c (e^-2l - 1) - d (e^-l - 1),
// in expm1: where q is large, a is huge and f's change near 0 would be lost to rounding otherwise.
inline Scale best_shift_scale(double a, double b, double k, double c, double d) {
  auto f = [&](double l) {
    double g = std::expm1(l);
    return a * g * g + b * g + k * l + c * std::expm1(-2 * l) - d * std::expm1(-l);
  };
  return newton_scale(f, [&](double l) {
    double e = std::exp(l), g = std::expm1(l), ei = std::exp(-l), ei2 = std::exp(-2 * l);
    return std::pair{2 * a * g * e + b * e + k - 2 * c * ei2 + d * ei,
                     2 * a * (2 * e * e - e) + b * e + 4 * c * ei2 - d * ei};
  }, 0.0);
}

}  // namespace vb
