// One guide's efficacy block with its efficacies held at or above zero (docs/model.md, "Efficacy"):
// the one-dimensional integral over xbar and the moments it gives.
#pragma once
#include <cstddef>

namespace vb {

// x | xbar ~ N(mu0 + beta xbar, var) truncated to [0, infinity).
struct EfficacyCell {
  double mu0, beta, var;
};

// Of q(xbar) = N(xbar; a, 1/Lambda) prod_l Phi(z_l(xbar)) / C, z_l = (mu0_l + beta_l xbar) / sqrt(var_l).
// `invariant` = -Lambda E[(xbar - a)^2] / 2 - log C + sum_l E[z_l lambda(z_l)] / 2: the part of the
// block's KL that the rescaling moves leave as it is.
struct XbarMoments {
  double mean = 0, var = 0, log_c = 0, invariant = 0;
};

// Per cell: E x, var x, E (x - xbar)^2 and E (x - xbar) xbar.
struct EfficacyMoments {
  double m = 0, v = 0, d = 0, k = 0;
};

// log C; with `cell_out` (n of them) the moments too. q(xbar) is log-concave, so its mode is found by
// safeguarded Newton; the integral is Gauss-Legendre over where log q is within 40 of its top, split at
// the mode and around every cell whose truncation edge is sharp on that range.
XbarMoments integrate_block(double a, double Lambda, const EfficacyCell* cells, size_t n, EfficacyMoments* cell_out);

}  // namespace vb
