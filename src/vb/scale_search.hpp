// The one-dimensional search of the rescaling moves.
#pragma once
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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

// The same search for the move of x cells through their u alone (see rescale_gene_samples):
// f(l) = a e^2l - b e^l + l + c e^-2l - d e^-l - sum log(e^2l vu_i + (e^2l - 1) vb_i) / 2, taken
// less f(0) in expm1 and log1p: where q is large, a and b are huge and nearly cancel, and the
// difference itself would be lost to rounding.
inline Scale best_sample_scale(double a, double b, const std::vector<double>& vu, const std::vector<double>& vb,
                               double c, double d) {
  const double inf = std::numeric_limits<double>::infinity();
  auto f = [&](double l) {
    double grow = std::expm1(2 * l);
    double value = a * grow - b * std::expm1(l) + l + c * std::expm1(-2 * l) - d * std::expm1(-l);
    for (size_t k = 0; k < vu.size(); ++k) {
      double w = grow * (1 + vb[k] / vu[k]);
      if (!(w > -1)) return inf;
      value -= std::log1p(w) / 2;
    }
    return value;
  };
  double l = 0.0, fl = 0.0;
  for (int it = 0; it < 100; ++it) {
    double e = std::exp(l), e2 = std::exp(2 * l), ei = std::exp(-l), ei2 = std::exp(-2 * l);
    double grad = 2 * a * e2 - b * e + 1 - 2 * c * ei2 + d * ei;
    double curv = 4 * a * e2 - b * e + 4 * c * ei2 - d * ei;
    for (size_t k = 0; k < vu.size(); ++k) {
      double s = e2 * (vu[k] + vb[k]), w = e2 * vu[k] + std::expm1(2 * l) * vb[k];
      grad -= s / w;
      curv += 2 * s * vb[k] / (w * w);
    }
    double step = curv > 0 ? -grad / curv : -std::copysign(1.0, grad);
    step = std::clamp(step, -1.0, 1.0);
    bool newton = curv > 0 && std::fabs(step) < 1e-3;
    int halvings = 0;
    while (!newton && halvings < 60 && !(f(l + step) < fl)) {
      step /= 2;
      ++halvings;
    }
    if (halvings == 60) break;
    // A Newton step near the optimum could still leave the domain where vb dominates.
    if (!(f(l + step) < inf)) break;
    l += step;
    fl = f(l);
    if (std::fabs(step) < 1e-14) break;
  }
  return {l, fl < 0};
}

}  // namespace vb
