// Rescaling moves (docs/model.md, "Rescaling moves"): x of a gene's guides times c against its y cells over c (per gene, and per gene
// and sample with x per sample; and r of a gene set's keys against its s cells). Predictions do
// not change; only the prior terms move.
#include <algorithm>
#include <cmath>

#include "vb/engine.hpp"
#include "vb/scale_search.hpp"

namespace vb {

// For gene g: A = sum E[xbar^2], B = sum E[xbar] over its guides (x with one x per guide); C, D the
// same for <y> over its cells:
//   -f(c) = -(p_x c^2 A/2 - p_x mu_x c B - n_g log c + p_y C/(2 c^2) - p_y mu_y D/c + n_c log c)
// With x per guide and sample, xbar takes x's place and all L x cells of each guide move with it:
// their terms add q c^2 E/2 - n_x log c, E = sum E[(x - xbar)^2]. The orthant x >= 0 and every
// truncation's standardised edge are unmoved by c > 0, so the rest of the KL stays (j).
void Engine::rescale_genes() {
  const Options& O = O_;
  const bool pooled = D_.pooled();
  EfficacyFactors& F = f_.efficacy;
  std::vector<double>& m = pooled ? F.t_m : F.x_m;
  std::vector<double>& v = pooled ? F.t_v : F.x_v;
  runtime::parallel_for(D_.G, [&](size_t g0, size_t g1) {
    for (size_t g = g0; g < g1; ++g) {
      const Lists& guides = D_.guides_of_gene;
      size_t n_g = guides.size(g);
      if (n_g == 0 || D_.L == 0) continue;
      double A = 0, B = 0, C = 0, D = 0, E = 0, n_x = 0;
      for (uint64_t e = guides.offset[g]; e < guides.offset[g + 1]; ++e) {
        uint32_t i = guides.items[e];
        A += v[i] + m[i] * m[i];
        B += m[i];
        for (uint32_t l = 0; pooled && l < D_.L; ++l) {
          E += F.x_d[D_.xcell(i, l)];
          n_x += 1;
        }
      }
      size_t first = g * D_.L;
      for (size_t c = first; c < first + D_.L; ++c) {
        C += f_.genes.y_v[c] + f_.genes.y_m[c] * f_.genes.y_m[c];
        D += f_.genes.y_m[c];
      }
      Scale s = best_scale(O.p_x * A / 2 + (pooled ? F.q * E / 2 : 0.0), O.p_x * O.mu_x * B,
                           static_cast<double>(D_.L) - static_cast<double>(n_g) - n_x, O.p_y * C / 2,
                           O.p_y * O.mu_y * D);
      if (!s.better) continue;
      double c = std::exp(s.log_c), c2 = c * c;
      for (uint64_t e = guides.offset[g]; e < guides.offset[g + 1]; ++e) {
        uint32_t i = guides.items[e];
        m[i] *= c;
        v[i] *= c2;
        if (!pooled) {
          F.x_0[i] *= c;
          F.u_v[i] *= c2;
          continue;
        }
        F.xbar_m[i] *= c;
        F.xbar_v[i] *= c2;
        for (uint32_t l = 0; l < D_.L; ++l) {
          uint32_t x = D_.xcell(i, l);
          F.x_0[x] *= c;
          F.u_v[x] *= c2;
          F.x_m[x] *= c;
          F.x_v[x] *= c2;
          F.x_d[x] *= c2;
          F.x_k[x] *= c2;
        }
      }
      for (size_t k = first; k < first + D_.L; ++k) {
        f_.genes.y_m[k] /= c;
        f_.genes.y_v[k] /= c2;
      }
    }
  });
}

// For gene g in sample l, its guides' x cells there against its y cell (g, l): x to c x given xbar
// (x_0, x_s times c, u_v times c^2; xbar is every sample's, and q(xbar) is unmoved: each truncation's
// standardised edge stays). With A = sum E[x^2], D1 = sum E[x (x - xbar)] over the n cells with
// observations, and C, D of the y cell, the terms that move are, less their value at c = 1,
//   f(c) = q A (c - 1)^2 / 2 + q D1 (c - 1) - n log c + p_y C (c^-2 - 1)/2 - p_y mu_y D (c^-1 - 1) + log c.
// After it, with T2 = E[xbar^2]: E[(x - xbar)^2] = c^2 d + 2 c (c - 1) k + (c - 1)^2 T2 and
// E[(x - xbar) xbar] = c k + (c - 1) T2 (d, k: the cell's before).
void Engine::rescale_gene_samples() {
  const Options& O = O_;
  EfficacyFactors& F = f_.efficacy;
  runtime::parallel_for(D_.G, [&](size_t g0, size_t g1) {
    for (size_t g = g0; g < g1; ++g) {
      const Lists& guides = D_.guides_of_gene;
      for (uint32_t l = 0; l < D_.L; ++l) {
        double A = 0, D1 = 0, n = 0;
        for (uint64_t e = guides.offset[g]; e < guides.offset[g + 1]; ++e) {
          uint32_t i = guides.items[e], x = D_.xcell(i, l);
          if (!D_.x_used[x]) continue;
          A += F.x_v[x] + F.x_m[x] * F.x_m[x];
          D1 += F.x_d[x] + F.x_k[x];
          n += 1;
        }
        if (n == 0) continue;
        size_t y = g * D_.L + l;
        Scale s = best_shift_scale(F.q * A / 2, F.q * D1, 1 - n, O.p_y * (f_.genes.y_v[y] + f_.genes.y_m[y] * f_.genes.y_m[y]) / 2,
                                   O.p_y * O.mu_y * f_.genes.y_m[y]);
        if (!s.better) continue;
        double c = std::exp(s.log_c), c2 = c * c;
        for (uint64_t e = guides.offset[g]; e < guides.offset[g + 1]; ++e) {
          uint32_t i = guides.items[e], x = D_.xcell(i, l);
          if (!D_.x_used[x]) continue;
          double t2 = F.t_v[i] + F.t_m[i] * F.t_m[i], d = F.x_d[x], k = F.x_k[x];
          F.x_0[x] *= c;
          F.x_s[x] *= c;
          F.u_v[x] *= c2;
          F.x_m[x] *= c;
          F.x_v[x] *= c2;
          F.x_d[x] = c2 * d + 2 * c * (c - 1) * k + (c - 1) * (c - 1) * t2;
          F.x_k[x] = c * k + (c - 1) * t2;
        }
        f_.genes.y_m[y] /= c;
        f_.genes.y_v[y] /= c2;
      }
    }
  });
}

// Over the keys of gene set S: A = sum <r^2>, B = sum <r> (the gene-set move's terms in r).
void Engine::key_sums(size_t S, double& A, double& B) const {
  const Lists& keys = D_.keys_of_set;
  for (uint64_t e = keys.offset[S]; e < keys.offset[S + 1]; ++e) {
    uint32_t t = keys.items[e];
    A += f_.interactions.r_v[t] + f_.interactions.r_m[t] * f_.interactions.r_m[t];
    B += f_.interactions.r_m[t];
  }
}

void Engine::scale_keys(size_t S, double c) {
  const Lists& keys = D_.keys_of_set;
  for (uint64_t e = keys.offset[S]; e < keys.offset[S + 1]; ++e) {
    uint32_t t = keys.items[e];
    f_.interactions.r_m[t] *= c;
    f_.interactions.r_v[t] *= c * c;
  }
}

// For gene set S (of any order k): r of its keys against its s cells, with the slab's terms:
//   C = sum w (mu^2 + sig), D = 0, sum w in place of n_c, and p_s,k.
void Engine::rescale_gene_sets() {
  if (shared()) return rescale_shared_sets();
  const Options& O = O_;
  runtime::parallel_for(D_.S, [&](size_t s0, size_t s1) {
    for (size_t S = s0; S < s1; ++S) {
      const Lists &keys = D_.keys_of_set, &cells = D_.cells_of_set;
      double A = 0, B = 0, C = 0, W = 0;
      key_sums(S, A, B);
      for (uint64_t e = cells.offset[S]; e < cells.offset[S + 1]; ++e) {
        uint32_t u = cells.items[e];
        C += f_.interactions.s_w[u] * (f_.interactions.s_mu[u] * f_.interactions.s_mu[u] + f_.interactions.s_sig[u]);
        W += f_.interactions.s_w[u];
      }
      Scale s = best_scale(f_.interactions.p_r * A / 2, f_.interactions.p_r * O.mu_r * B, W - static_cast<double>(keys.size(S)),
                           f_.interactions.p_s[D_.set_order[S]] * C / 2, 0.0);
      if (!s.better) continue;
      double c = std::exp(s.log_c);
      scale_keys(S, c);
      for (uint64_t e = cells.offset[S]; e < cells.offset[S + 1]; ++e) {
        uint32_t u = cells.items[e];
        f_.interactions.s_mu[u] /= c;
        f_.interactions.s_sig[u] /= c * c;
      }
    }
  });
  refresh_s();
  // <r><s> of each observation is unchanged but for rounding, so the records keep theirs.
}

}  // namespace vb
