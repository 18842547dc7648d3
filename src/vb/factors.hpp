// The variational factors by family (docs/model.md has a section per family): what an iteration moves.
#pragma once
#include <array>
#include <vector>

#include "runtime/big_vector.hpp"
#include "vb/design.hpp"
#include "vb/shared_block.hpp"

namespace vb {

// Efficacies are held at or above zero. With x per guide and sample, x[i,l] ~ N(xbar_i, 1/q) and one
// block per guide over xbar_i and all L of its x cells: q(xbar) = N(xbar; xbar_m, xbar_v) prod_l
// Phi(z_l(xbar)) / C (xbar_m, xbar_v: its Gaussian part) and x_il | xbar ~ N(x_0 + x_s xbar, u_v) on
// [0, infinity). Their moments: per x cell x_m, x_v, x_d = E (x - xbar)^2, x_k = E (x - xbar) xbar;
// per guide t_m, t_v (xbar's mean and variance) and j (the part of its KL the rescaling moves keep).
// One x per guide: x ~ N(x_0, u_v) on [0, infinity), with moments x_m, x_v, j.
struct EfficacyFactors {
  std::vector<double> x_0, x_s, u_v, xbar_m, xbar_v;
  std::vector<double> x_m, x_v, x_d, x_k, t_m, t_v, j;
  double q = 0;
};

// N(m, v) for e, what a guide does beyond its gene (per x cell), e ~ N(0, 1/p_e).
struct GuideFactors {
  std::vector<double> e_m, e_v;
  double p_e = 0;
};

// N(m, v) for y (per gene and sample) and the intercept b (per sample). Where control-only constructs
// identify them, N(m, v) for the offset o of constructs of k targeted genes in sample l, at
// [l (kSlots + 1) + k] (v = 0 and m = 0 where none is fitted: orders 0 and 1, and orders no control
// identifies); empty where no sample has one.
struct GeneFactors {
  std::vector<double> y_m, y_v, b_m, b_v, o_m, o_v;
};

// N(m, v) for r (per key); w N(mu, sig) + (1 - w) delta_0 for s (per cell). rho and p_s per order
// (index: genes in the cell's set).
struct InteractionFactors {
  std::vector<double> r_m, r_v, s_w, s_mu, s_sig;
  double p_r = 0;
  std::array<double, kSlots + 1> rho{}, p_s{};
};

// Shared interactions: each block's q is made from its cells' data precision s_A and score s_b with
// the priors `formed` (those of the s pass that made it); per cell the deviation's P(delta != 0),
// mean and variance given that; per block a's, and sum over patterns of q (log q - H). The cells'
// s_w, s_mu, s_sig are then s = a + delta's. Priors per group and order: [g (kSlots + 1) + k].
// a_scale: the block's terms are a_scale times those of the q made from s_A, s_b (the gene-set move
// scales them; a block made afresh has 1).
struct SharedFactors {
  std::vector<double> s_A, s_b, d_w, d_m, d_v, a_w, a_m, a_v, a_h, a_scale;
  std::vector<SharedPrior> priors, formed;
};

// Gamma(alpha, beta) for tau (per sample here; per observation, <tau> sits in the records), b0.
// Contaminated noise: q(z_o) = Bernoulli(outlier[o]) and an outlier's q(lambda_o) = Gamma(nu / 2 + 1/2,
// B_o), kept as its mean outlier_lambda[o] (16 bytes per observation, only in that model), pi per
// sample, k.
struct NoiseFactors {
  runtime::BigVector<double> alpha, beta;
  runtime::BigVector<double> outlier, outlier_lambda;
  std::vector<double> pi;
  double k = 0;
  double b0 = 0;
};

// q of every factor; a copy is the whole fit's, for going back bit for bit.
struct Factors {
  EfficacyFactors efficacy;
  GuideFactors guide;
  GeneFactors genes;
  InteractionFactors interactions;
  SharedFactors shared;
  NoiseFactors noise;
};

}  // namespace vb
