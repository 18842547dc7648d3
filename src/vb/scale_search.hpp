// The one-dimensional search of the rescaling moves.
#pragma once
#include <algorithm>
#include <cmath>

namespace vb {

// The log c that minimises f(l) = a e^2l - b e^l + k l + c e^-2l - d e^-l (a, c >= 0), and
// whether it lowers f below f(0). Damped Newton with halving.
struct Scale {
  double log_c;
  bool better;
};

inline Scale best_scale(double a, double b, double k, double c, double d) {
  auto f = [&](double l) { return a * std::exp(2 * l) - b * std::exp(l) + k * l + c * std::exp(-2 * l) - d * std::exp(-l); };
  double l = 0.0, fl = f(0.0);
  const double f0 = fl;
  for (int it = 0; it < 100; ++it) {
    double e = std::exp(l), e2 = std::exp(2 * l), ei = std::exp(-l), ei2 = std::exp(-2 * l);
    double grad = 2 * a * e2 - b * e + k - 2 * c * ei2 + d * ei;
    double curv = 4 * a * e2 - b * e + 4 * c * ei2 - d * ei;
    double step = curv > 0 ? -grad / curv : -std::copysign(1.0, grad);
    step = std::clamp(step, -1.0, 1.0);
    // Near the optimum f is flat to rounding, so a short Newton step is taken on the gradient's
    // word; farther out a step must lower f.
    bool newton = curv > 0 && std::fabs(step) < 1e-3;
    int halvings = 0;
    while (!newton && halvings < 60 && !(f(l + step) < fl)) {
      step /= 2;
      ++halvings;
    }
    if (halvings == 60) break;
    l += step;
    fl = f(l);
    if (std::fabs(step) < 1e-14) break;
  }
  return {l, fl < f0};
}


}  // namespace vb
