// The standard normal's log distribution function, inverse Mills ratio and truncated moments, safe
// far in either tail.
#pragma once
#include <cmath>

namespace vb {

constexpr double kLogRoot2Pi = 0.91893853320467274178;  // log sqrt(2 pi)

// Below this z, Phi(z) = phi(z) / (-z) (1 - f U), f = 1/z^2, by the asymptotic series
// U = sum_m (-1)^m (2m+1)!! f^m (ten terms: within 1e-16 from here down); above it the tail's
// cancellations (z + lambda, 1 - lambda (lambda + z)) cost under 1e-12.
constexpr double kDeepTail = -20.0;

// U and V = (1 - U) / f = sum_m (-1)^m (2m+3)!! f^m.
inline void tail_series(double z, double& U, double& V) {
  const double f = 1.0 / (z * z);
  U = 0, V = 0;
  double term_u = 1, term_v = 3;  // (2m+1)!! and (2m+3)!! times (-f)^m
  for (int m = 0; m < 10; ++m) {
    U += term_u, V += term_v;
    term_u *= -f * (2 * m + 3), term_v *= -f * (2 * m + 5);
  }
}

// log Phi(z).
inline double log_normal_cdf(double z) {
  if (z < kDeepTail) {
    double U, V;
    tail_series(z, U, V);
    return -z * z / 2 - kLogRoot2Pi - std::log(-z) + std::log1p(-U / (z * z));
  }
  if (z > 0) return std::log1p(-0.5 * std::erfc(z / std::sqrt(2.0)));
  return std::log(0.5 * std::erfc(-z / std::sqrt(2.0)));
}

// Of N(m, s^2) truncated to [0, infinity), z = m / s: lambda = phi(z) / Phi(z) (the inverse Mills
// ratio at -z), and the mean s * shift and variance s^2 * shrink.
struct Truncated {
  double lambda, shift, shrink;
};

inline Truncated truncated(double z) {
  if (z < kDeepTail) {
    double U, V, f = 1.0 / (z * z);
    tail_series(z, U, V);
    double S = 1 - f * U;
    return {-z / S, -U / (z * S), f * (V - 2 * U + f * U * U) / (S * S)};
  }
  double lambda = std::exp(-z * z / 2 - kLogRoot2Pi - log_normal_cdf(z));
  return {lambda, z + lambda, std::fmax(1.0 - lambda * (lambda + z), 0.0)};
}

}  // namespace vb
