// What a variational fit is asked for: priors, starting values, which hyperparameters it learns, the schedule.
#pragma once
#include <cstdint>
#include <vector>

#include "vb/design.hpp"

namespace vb {

struct Options {
  double mu_x = 1.0, p_x = 1.0, mu_y = 0.0, p_y = 0.1, mu_r = 1.0, p_r = 10.0, a0 = 1.0;
  double rho = 0.5, p_s = 1.0, b0 = -1.0;  // b0 <= 0: a0 times the variance of the values
  double scale = 0;  // the unit the values are fitted in; 0: their standard deviation
  bool learn_rho = true, learn_p_s = true, learn_b0 = true;
  bool per_sample = false;            // one precision per sample instead of per observation
  // With per_sample: each observation an outlier with probability pi (per sample), its precision
  // then lambda times the sample's, lambda ~ Gamma(nu / 2, nu / (2 k)) per observation (mean k, one
  // k per screen): t-distributed outliers, whose largest errors pull the fit by a bounded amount.
  bool contaminated = false;
  double pi = 0.01, k = 0.1, nu = 2.0;
  bool learn_pi = true, learn_k = true;
  // Efficacy per guide and sample, x[i,l] ~ N(xbar_i, 1/q), xbar_i ~ N(mu_x, 1/p_x); else one x per guide.
  bool x_per_sample = true;
  bool x_orthant = false;  // every efficacy held at or above zero
  double q = 10.0;
  bool learn_q = true;
  // What a guide does beyond its gene: e per x cell, e ~ N(0, 1/p_e), p_e learned by its evidence.
  bool guide_effects = false;
  double p_e = 1e4;
  bool learn_p_r = false;  // p_r by the evidence with every r integrated out (else fixed as given)
  // Per sample its group's code (dense from 0): s[S,l] = a[S,g] + delta[S,l] within each group g, both
  // spike and slab with rho_a, p_a, rho_d, p_d per group and order (from rho and p_s, learned where
  // they are). Empty: every cell its own spike and slab.
  std::vector<uint32_t> groups;
  bool intercept = true;              // an offset per sample, prior N(0, 1/p_b)
  double p_b = 1e-6;
  // With the intercept: an offset per sample for constructs of each number (2 to 4) of targeted genes,
  // prior N(0, 1/p_b), where the sample has control-only constructs, singles and constructs of that order.
  // Off by default: with efficacy learned per guide it settles below what the doubles show (docs/model.md).
  bool order_offsets = false;
  TermRule terms;
  std::vector<double> x_start, y_start;  // starting means (x per guide: xbar and its x cells); empty: the prior means
  uint64_t max_iterations = 500, warmup = 50;
  double tol = 1e-6;   // on the ELBO gain of an iteration per observation
  bool accelerate = true;  // extrapolate whole iterations where the ELBO rises (else plain steps)
  bool trace = false;  // the ELBO after every step
};

}  // namespace vb
