// Shared blocks (docs/model.md, "Shared blocks"): interactions shared within groups of samples, the block
// pass, its priors, and its part of the ELBO.
#include <algorithm>
#include <cmath>

#include "vb/engine.hpp"
#include "vb/scale_search.hpp"

namespace vb {

namespace {
inline double second_moment(double w, double m, double v) { return w * (m * m + v); }
}  // namespace

// Block b from its cells' s_A, s_b and the priors of the pass that made it; the records' <s> and
// <s^2> follow, and with keep, terms_.ds their change (as update_s).
void Engine::set_block(uint32_t block, bool keep) {
  const Lists& B = shared_.layout.block_cells;
  const uint32_t* cells = B.items.data() + B.offset[block];
  const uint32_t L = static_cast<uint32_t>(B.size(block)), g = shared_.layout.block_group[block];
  double A[kMaxBlockCells], b[kMaxBlockCells];
  BlockCell out[kMaxBlockCells];
  BlockShared a;
  for (uint32_t l = 0; l < L; ++l) A[l] = f_.shared.s_A[cells[l]], b[l] = f_.shared.s_b[cells[l]];
  vb::form_block(A, b, L, f_.shared.formed[size_t{g} * (kSlots + 1) + shared_.layout.block_order[block]], shared_.layout.group_has_a[g],
                 out, a);
  // theta = c theta': every mean times c, variance times c^2, and -H less log c per active term.
  const double c = f_.shared.a_scale[block], c2 = c * c;
  f_.shared.a_w[block] = a.a_w;
  f_.shared.a_m[block] = a.a_m * c;
  f_.shared.a_v[block] = a.a_v * c2;
  for (uint32_t l = 0; l < L; ++l) {
    uint32_t u = cells[l];
    f_.interactions.s_w[u] = out[l].s_w;
    f_.interactions.s_mu[u] = out[l].s_mu * c;
    f_.interactions.s_sig[u] = out[l].s_sig * c2;
    f_.shared.d_w[u] = out[l].d_w;
    f_.shared.d_m[u] = out[l].d_m * c;
    f_.shared.d_v[u] = out[l].d_v * c2;
    double before = terms_.es[u];
    terms_.es[u] = f_.interactions.s_w[u] * f_.interactions.s_mu[u];
    terms_.es2[u] = second_moment(f_.interactions.s_w[u], f_.interactions.s_mu[u], f_.interactions.s_sig[u]);
    if (keep) terms_.ds[u] = terms_.es[u] - before;
  }
  f_.shared.a_h[block] = a.neg_entropy - std::log(c) * active_terms(block);
}

double Engine::active_terms(uint32_t block) const {
  const Lists& B = shared_.layout.block_cells;
  double active = shared_.layout.group_has_a[shared_.layout.block_group[block]] ? f_.shared.a_w[block] : 0.0;
  for (uint64_t e = B.offset[block]; e < B.offset[block + 1]; ++e) active += f_.shared.d_w[B.items[e]];
  return active;
}

// Each cell's A = sum T <r^2> and b = sum T <r> E, as update_s forms them, then each block at its
// exact optimum given them (blocks of one colour share no observation, so none reads another's).
void Engine::update_blocks(size_t colour) {
  if (colour == 0) f_.shared.formed = f_.shared.priors;
  with_terms(terms_.lone_terms, [&](auto keep) {
    constexpr bool kKeep = decltype(keep)::value;
    runtime::segment_sums<Acc<2>>(
        terms_.s_plans[colour], D_.by_icell, partial_,
        [&](uint32_t u, const uint32_t* items, size_t count) { return s_sums<kKeep>(u, items, count); },
        [&](uint32_t u, const Acc<2>& sum) {
          f_.shared.s_A[u] = std::max(sum.v[0], 1e-300);  // kept in logs by the extrapolation
          f_.shared.s_b[u] = sum.v[1];
        });
    const std::vector<uint32_t>& blocks = shared_.layout.block_colours[colour];
    runtime::parallel_for(blocks.size(), [&](size_t a, size_t b) {
      for (size_t j = a; j < b; ++j) {
        f_.shared.a_scale[blocks[j]] = 1.0;
        set_block(blocks[j], kKeep);
      }
    });
  });
}

// For gene set S: r of its keys times c against its blocks' terms over c (every <r><s> and <r^2><s^2>
// unchanged), the move of the per-sample cells with the blocks' terms: C = sum p E[theta^2] over a and
// the deltas, and the expected number of active terms in place of sum w.
void Engine::rescale_shared_sets() {
  const Options& O = O_;
  runtime::parallel_for(D_.S, [&](size_t s0, size_t s1) {
    for (size_t S = s0; S < s1; ++S) {
      const Lists& B = shared_.layout.block_cells;
      double A = 0, Bm = 0, C = 0, W = 0;
      key_sums(S, A, Bm);
      for (uint32_t b = shared_.layout.set_blocks[S]; b < shared_.layout.set_blocks[S + 1]; ++b) {
        uint32_t g = shared_.layout.block_group[b];
        const SharedPrior& P = f_.shared.priors[size_t{g} * (kSlots + 1) + shared_.layout.block_order[b]];
        if (shared_.layout.group_has_a[g]) C += P.p_a * second_moment(f_.shared.a_w[b], f_.shared.a_m[b], f_.shared.a_v[b]);
        for (uint64_t e = B.offset[b]; e < B.offset[b + 1]; ++e) {
          uint32_t u = B.items[e];
          C += P.p_d * second_moment(f_.shared.d_w[u], f_.shared.d_m[u], f_.shared.d_v[u]);
        }
        W += active_terms(b);
      }
      Scale s = best_scale(f_.interactions.p_r * A / 2, f_.interactions.p_r * O.mu_r * Bm, W - static_cast<double>(D_.keys_of_set.size(S)),
                           C / 2, 0.0);
      if (!s.better) continue;
      double c = std::exp(s.log_c);
      scale_keys(S, c);
      // Each block's terms over c, from its moments (no pattern is formed again).
      const double ratio = 1 / c, log_ratio = -s.log_c;
      for (uint32_t b = shared_.layout.set_blocks[S]; b < shared_.layout.set_blocks[S + 1]; ++b) {
        f_.shared.a_scale[b] *= ratio;
        f_.shared.a_m[b] *= ratio;
        f_.shared.a_v[b] *= ratio * ratio;
        for (uint64_t e = B.offset[b]; e < B.offset[b + 1]; ++e) {
          uint32_t u = B.items[e];
          f_.interactions.s_mu[u] *= ratio, f_.interactions.s_sig[u] *= ratio * ratio;
          f_.shared.d_m[u] *= ratio, f_.shared.d_v[u] *= ratio * ratio;
        }
        f_.shared.a_h[b] -= log_ratio * active_terms(b);
      }
    }
  });
  refresh_s();
}

// Per group and order: rho_a = mean P(a != 0) over its blocks, p_a = sum P(a != 0) / sum E[a^2],
// and the same of the deltas over its cells; each the ELBO's maximiser given q (rho within the
// bounds learn_rho keeps, p at most the cap learn_p_s keeps).
void Engine::learn_shared(bool rho, bool p) {
  const size_t priors = f_.shared.priors.size();
  std::vector<double> a_w(priors), a_2(priors), blocks(priors), d_w(priors), d_2(priors), cells(priors);
  const Lists& B = shared_.layout.block_cells;
  for (uint32_t b = 0; b < shared_.layout.blocks(); ++b) {
    uint32_t g = shared_.layout.block_group[b];
    size_t i = size_t{g} * (kSlots + 1) + shared_.layout.block_order[b];
    if (shared_.layout.group_has_a[g]) {
      a_w[i] += f_.shared.a_w[b];
      a_2[i] += second_moment(f_.shared.a_w[b], f_.shared.a_m[b], f_.shared.a_v[b]);
      blocks[i] += 1;
    }
    for (uint64_t e = B.offset[b]; e < B.offset[b + 1]; ++e) {
      uint32_t u = B.items[e];
      d_w[i] += f_.shared.d_w[u];
      d_2[i] += second_moment(f_.shared.d_w[u], f_.shared.d_m[u], f_.shared.d_v[u]);
      cells[i] += 1;
    }
  }
  for (size_t i = 0; i < priors; ++i) {
    SharedPrior& P = f_.shared.priors[i];
    if (rho && blocks[i] > 0) P.rho_a = std::clamp(a_w[i] / blocks[i], kRhoBound, 1 - kRhoBound);
    if (rho && cells[i] > 0) P.rho_d = std::clamp(d_w[i] / cells[i], kRhoBound, 1 - kRhoBound);
    if (p && a_w[i] > 0) P.p_a = std::min(a_w[i] / a_2[i], terms_.p_s_cap);
    if (p && d_w[i] > 0) P.p_d = std::min(d_w[i] / d_2[i], terms_.p_s_cap);
  }
}

// Per block: sum over patterns of q (log q - H) less E_q[log p] under the priors now.
double Engine::shared_kl() const {
  const Lists& B = shared_.layout.block_cells;
  std::vector<SpikeSlabLogs> a(f_.shared.priors.size()), d(f_.shared.priors.size());
  for (size_t i = 0; i < f_.shared.priors.size(); ++i)
    a[i] = SpikeSlabLogs(f_.shared.priors[i].rho_a, f_.shared.priors[i].p_a), d[i] = SpikeSlabLogs(f_.shared.priors[i].rho_d, f_.shared.priors[i].p_d);
  return runtime::range_sum<Acc<1>>(shared_.layout.blocks(), [&](size_t first, size_t last) {
           Acc<1> sum;
           for (size_t b = first; b < last; ++b) {
             uint32_t g = shared_.layout.block_group[b];
             size_t i = size_t{g} * (kSlots + 1) + shared_.layout.block_order[b];
             double kl = f_.shared.a_h[b];
             if (shared_.layout.group_has_a[g]) kl -= a[i](f_.shared.a_w[b], second_moment(f_.shared.a_w[b], f_.shared.a_m[b], f_.shared.a_v[b]));
             for (uint64_t e = B.offset[b]; e < B.offset[b + 1]; ++e) {
               uint32_t u = B.items[e];
               kl -= d[i](f_.shared.d_w[u], second_moment(f_.shared.d_w[u], f_.shared.d_m[u], f_.shared.d_v[u]));
             }
             sum.v[0] += kl;
           }
           return sum;
         }).v[0];
}

}  // namespace vb
