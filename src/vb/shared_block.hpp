// One gene set's interactions across a group's samples, s_l = a + delta_l: the exact joint factor.
#pragma once
#include <cstdint>

namespace vb {

// More cells than this in one block cost 2^L patterns each: groups must be smaller.
constexpr uint32_t kMaxBlockCells = 10;

struct SharedPrior {
  double rho_a, p_a, rho_d, p_d;
};

// What the rest of the fit reads of a cell: s's spike and slab as one (s_w = P(s != 0), s_mu and s_sig
// the mean and variance given s != 0), and the deviation's own.
struct BlockCell {
  double s_w, s_mu, s_sig, d_w, d_m, d_v;
  double d2;  // E[delta^2]
};

struct BlockShared {
  double a_w, a_m, a_v;
  double a2;           // E[a^2]
  double neg_entropy;  // sum over patterns z of q(z) (log q(z) - H(q(theta | z)))
};

// q over the 2^(L+1) inclusion patterns of a and the deltas, and the Gaussian of the active terms in
// each, given each cell's data precision A_l and score b_l (the cell contributes b s - A s^2 / 2 to the
// expected log likelihood). Without a (has_a false) every delta is its own spike and slab.
void form_block(const double* A, const double* b, uint32_t cells, const SharedPrior& prior, bool has_a,
                BlockCell* out, BlockShared& shared);

// E_q[log p] of one spike-and-slab term under the prior (rho, p), from that prior's logs:
//   w log rho + (1 - w) log(1 - rho) + w log(p / 2 pi) / 2 - p E[theta^2] / 2
// A block's KL is its neg_entropy less the sum of these over its terms.
struct SpikeSlabLogs {
  double log_rho, log_not, half_log_p, p;
  SpikeSlabLogs() = default;
  SpikeSlabLogs(double rho, double precision);
  double operator()(double w, double second) const {
    return (w > 0 ? w * log_rho : 0.0) + (w < 1 ? (1 - w) * log_not : 0.0) + w * half_log_p - p * second / 2;
  }
};

}  // namespace vb
