// Special functions of the variational updates and bound, safe at the extremes.
#pragma once
#include <cmath>

namespace vb {

// 1 / (1 + e^-z) without overflow for large |z|.
inline double logistic(double z) {
  if (z >= 0) return 1.0 / (1.0 + std::exp(-z));
  double e = std::exp(z);
  return e / (1.0 + e);
}

inline double logit(double p) { return std::log(p) - std::log1p(-p); }

// x log(x / y), zero at x = 0 (the limit).
inline double x_log_ratio(double x, double y) { return x > 0 ? x * std::log(x / y) : 0.0; }

// The digamma function for x > 0: the recurrence up to x >= 10, then the asymptotic series.
inline double digamma(double x) {
  double shift = 0.0;
  while (x < 10.0) {
    shift -= 1.0 / x;
    x += 1.0;
  }
  double f = 1.0 / (x * x);
  double series = f * (1.0 / 12 - f * (1.0 / 120 - f * (1.0 / 252 - f * (1.0 / 240 - f * (1.0 / 132 - f * (691.0 / 32760 - f / 12))))));
  return shift + std::log(x) - 0.5 / x - series;
}

// KL( N(m, v) || N(mu, 1/p) ).
inline double kl_normal(double m, double v, double mu, double p) {
  double e = m - mu;
  return (p * (v + e * e) - 1.0 - std::log(p * v)) / 2;
}

}  // namespace vb
