// Shared blocks (docs/model.md, "Shared blocks"): the joint factor of a gene set's shared effect and
// deviations, every inclusion pattern exactly.
#include "vb/shared_block.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vb/special.hpp"

namespace vb {

namespace {

inline double softplus(double z) { return std::max(z, 0.0) + std::log1p(std::exp(-std::fabs(z))); }

const double kLog2PiE = std::log(2 * std::numbers::pi) + 1;

}  // namespace

// Given the rest, cell l adds b_l s_l - A_l s_l^2 / 2, s_l = a + delta_l. With h_l = p_d + A_l:
// - a out: the deltas are independent spike and slabs, delta_l ~ N(b_l / h_l, 1 / h_l) with odds
//   rho_d / (1 - rho_d) exp(c_l), c_l = log(p_d / h_l) / 2 + b_l^2 / (2 h_l);
// - a in, deltas D in: integrating each delta_l in D out leaves a the data A_l p_d / h_l, b_l p_d / h_l
//   (the others A_l, b_l), so a | z ~ N(B / P, 1 / P), P = p_a + sum of those A, B their b's, and
//   log weight log rho_a + log(p_a / P) / 2 + B^2 / (2 P) + sum over D of (log rho_d + c_l) + the rest's
//   log(1 - rho_d); then delta_l | a ~ N((b_l - A_l a) / h_l, 1 / h_l).
// log |Lambda_z| = log P + sum over D of log h_l (the Schur complement of the deltas' diagonal).
void form_block(const double* A, const double* b, uint32_t L, const SharedPrior& prior, bool has_a, BlockCell* out,
                BlockShared& shared) {
  double h[kMaxBlockCells], log_h[kMaxBlockCells], c[kMaxBlockCells], pi[kMaxBlockCells], pi_entropy[kMaxBlockCells];
  const double log_rho_d = std::log(prior.rho_d), log_not_d = std::log1p(-prior.rho_d), log_p_d = std::log(prior.p_d);
  double log_off = has_a ? std::log1p(-prior.rho_a) : 0.0;  // a out, the deltas summed over
  for (uint32_t l = 0; l < L; ++l) {
    h[l] = prior.p_d + A[l];
    log_h[l] = std::log(h[l]);
    c[l] = (log_p_d - log_h[l]) / 2 + b[l] * b[l] / (2 * h[l]);
    // pi = logistic(odds); log pi = -softplus(-odds), log(1 - pi) = -softplus(odds): one exp, one log1p
    double odds = log_rho_d - log_not_d + c[l], e = std::exp(-std::fabs(odds)), tail = std::log1p(e);
    pi[l] = odds >= 0 ? 1 / (1 + e) : e / (1 + e);
    double log_pi = -(std::max(-odds, 0.0) + tail), log_not_pi = -(std::max(odds, 0.0) + tail);
    pi_entropy[l] = pi[l] * log_pi + (1 - pi[l]) * log_not_pi;
    log_off += log_not_d - log_not_pi;
  }
  const uint32_t patterns = has_a ? 1u << L : 0;
  double log_w[1u << kMaxBlockCells], weight[1u << kMaxBlockCells], P[1u << kMaxBlockCells], log_P[1u << kMaxBlockCells], m[1u << kMaxBlockCells];
  double top = log_off;
  const double log_rho_a = has_a ? std::log(prior.rho_a) : 0.0, log_p_a = has_a ? std::log(prior.p_a) : 0.0;
  for (uint32_t z = 0; z < patterns; ++z) {
    double precision = prior.p_a, score = 0, lw = log_rho_a;
    for (uint32_t l = 0; l < L; ++l) {
      if (z >> l & 1) {
        double keep = prior.p_d / h[l];
        precision += A[l] * keep;
        score += b[l] * keep;
        lw += log_rho_d + c[l];
      } else {
        precision += A[l];
        score += b[l];
        lw += log_not_d;
      }
    }
    P[z] = precision;
    log_P[z] = std::log(precision);
    m[z] = score / precision;
    log_w[z] = lw + (log_p_a - log_P[z]) / 2 + score * m[z] / 2;
    top = std::max(top, log_w[z]);
  }
  // q(z) = e^(log_w - top) / total: one exp per pattern
  double total = std::exp(log_off - top);
  for (uint32_t z = 0; z < patterns; ++z) total += (weight[z] = std::exp(log_w[z] - top));
  const double log_norm = top + std::log(total);

  // a out: each delta on its own.
  const double q0 = std::exp(log_off - log_norm);
  double neg_entropy = 0;
  if (q0 > 0) {
    double inner = log_off - log_norm;
    for (uint32_t l = 0; l < L; ++l) inner += pi_entropy[l] + pi[l] * (log_h[l] - kLog2PiE) / 2;
    neg_entropy += q0 * inner;
  }
  double d_w[kMaxBlockCells], d1[kMaxBlockCells], d2[kMaxBlockCells], ad[kMaxBlockCells];
  for (uint32_t l = 0; l < L; ++l) {
    double mean = b[l] / h[l];
    d_w[l] = q0 * pi[l];
    d1[l] = d_w[l] * mean;
    d2[l] = d_w[l] * (mean * mean + 1 / h[l]);
    ad[l] = 0;
  }
  // a in: pattern by pattern.
  double a_w = 0, a1 = 0, a2 = 0;
  for (uint32_t z = 0; z < patterns; ++z) {
    double q = weight[z] / total;
    if (!(q > 0)) continue;
    double v = 1 / P[z], terms = 1;
    a_w += q;
    a1 += q * m[z];
    a2 += q * (m[z] * m[z] + v);
    double log_det = log_P[z];
    for (uint32_t l = 0; l < L; ++l) {
      if (!(z >> l & 1)) continue;
      double g = A[l] / h[l], e = (b[l] - A[l] * m[z]) / h[l];
      d_w[l] += q;
      d1[l] += q * e;
      d2[l] += q * (e * e + 1 / h[l] + g * g * v);
      ad[l] += q * (m[z] * e - g * v);
      log_det += log_h[l];
      terms += 1;
    }
    neg_entropy += q * (log_w[z] - log_norm + (log_det - terms * kLog2PiE) / 2);
  }
  shared.a_w = a_w;
  shared.a_m = a_w > 0 ? a1 / a_w : 0.0;
  shared.a_v = a_w > 0 ? std::max(a2 / a_w - shared.a_m * shared.a_m, 0.0) : 1 / prior.p_a;
  shared.a2 = a2;
  shared.neg_entropy = neg_entropy;
  for (uint32_t l = 0; l < L; ++l) {
    BlockCell& o = out[l];
    o.d_w = d_w[l];
    o.d_m = d_w[l] > 0 ? d1[l] / d_w[l] : 0.0;
    o.d_v = d_w[l] > 0 ? std::max(d2[l] / d_w[l] - o.d_m * o.d_m, 0.0) : 1 / prior.p_d;
    o.d2 = d2[l];
    // s = a + delta is 0 only where both are out.
    double w = a_w + q0 * pi[l], s1 = a1 + d1[l], s2 = a2 + 2 * ad[l] + d2[l];
    o.s_w = std::min(w, 1.0);
    o.s_mu = w > 0 ? s1 / w : 0.0;
    o.s_sig = w > 0 ? std::max(s2 / w - o.s_mu * o.s_mu, 0.0) : 1 / prior.p_d;
  }
}

SpikeSlabLogs::SpikeSlabLogs(double rho, double precision)
    : log_rho(std::log(rho)), log_not(std::log1p(-rho)),
      half_log_p((std::log(precision) - std::log(2 * std::numbers::pi)) / 2), p(precision) {}

}  // namespace vb
