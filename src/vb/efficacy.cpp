// Efficacy (docs/model.md, "Efficacy"): x per guide, or per guide and sample pooled around xbar, held
// at or above zero; each guide's joint factor, its KL, and q by the evidence.
#include <algorithm>
#include <cmath>

#include "vb/efficacy_block.hpp"
#include "vb/evidence_search.hpp"
#include "vb/normal_tail.hpp"
#include "vb/normal_kl.hpp"
#include "vb/observations.hpp"
#include "vb/special.hpp"

namespace vb {

using runtime::parallel_for;
using runtime::range_sum;
using runtime::segment_sums;

namespace {

constexpr double kLeastQ = kQRange.low, kMostQ = kQRange.high;

}  // namespace

// x cell (i, l) over the observations holding guide i in its sample(s) (k slots, all in y cell c),
// T = w <tau>, with the data's P = sum T k^2 <y_c^2> and N = sum T k (<y_c>(d - <b> - sum <r><s>)
// - sum_{q: i_q != i} <x_q><y_c y_q>):
//   one x per guide: precision = p_x + P, mean = (p_x mu_x + N) / precision;
//   pooled: guide i's joint factor over xbar_i and its x cells at its optimum (see set_guide).
void Engine::update_x(size_t colour) {
  const Obs* obs = D_.obs.data();
  const double *x_m = f_.efficacy.x_m.data(), *y_m = f_.genes.y_m.data(), *y_v = f_.genes.y_v.data();
  segment_sums<Acc<2>>(
      efficacy_.plans[colour], D_.by_x, partial_,
      [&](uint32_t x, const uint32_t* items, size_t count) {
        Acc<2> sum;  // precision, numerator
        const uint32_t i = x / D_.XL;
        for (size_t e = 0; e < count; ++e) {
          const Obs& R = obs[items[e]];
          const uint32_t* s = R.guide;
          uint32_t l = R.sample, c = D_.cell(i, l);
          double y = y_m[c], vy = y_v[c];
          double k = 0, other = 0;
          with_slots(R.slots, [&](auto slots) {
            for (uint32_t q = 0; q < slots; ++q) {
              if (s[q] == i) {
                k += 1;
              } else {
                uint32_t cq = D_.cell(s[q], l);
                other += x_m[D_.xcell(s[q], l)] * (y * y_m[cq] + (cq == c ? vy : 0.0));
              }
            }
          });
          sum.v[0] += R.tau * k * k * (y * y + vy);
          sum.v[1] += R.tau * k * (y * (R.d - intercept(R) - R.rs - guide_part(R)) - other);
        }
        return sum;
      },
      [&](uint32_t x, const Acc<2>& sum) {
        if (D_.pooled()) {
          efficacy_.sums[x] = sum;
          return;
        }
        double precision = O_.p_x + sum.v[0];
        f_.efficacy.x_0[x] = (O_.p_x * O_.mu_x + sum.v[1]) / precision;
        f_.efficacy.u_v[x] = 1.0 / precision;
        guide_moments(x);
      });
  if (!D_.pooled()) return;
  const std::vector<uint32_t>& guides = D_.x_colours[colour];
  parallel_for(guides.size(), [&](size_t a, size_t b) {
    for (size_t k = a; k < b; ++k) set_guide(guides[k], f_.efficacy.q);
  });
}

// With the rest held, the data part of x cell (i, l) is exp(N x - P x^2 / 2) (N, P: efficacy_.sums), so the
// ELBO's best q(xbar_i, x_i.) is the exact posterior of that model: integrating each x_il over [0, inf),
//   q(xbar) = N(xbar; a, 1/Lambda) prod_l Phi(z_l(xbar)),  Lambda = p_x + sum_l s_l P_l,
//   a = (p_x mu_x + sum_l s_l N_l) / Lambda,  s_l = q / (P_l + q),
//   x_il | xbar ~ N(N_l / (P_l + q) + s_l xbar, 1 / (P_l + q)) on [0, inf)
// (a cell without observations: P = N = 0). Factors over xbar and u = x - xbar separately would give
// xbar the variance 1 / (p_x + sum P) and u one that ignores it: EM on q then has an attractor at q =
// infinity wherever a line's efficacy is measured less well than it varies.
void Engine::set_guide(uint32_t i, double q) {
  double precision = O_.p_x, numerator = O_.p_x * O_.mu_x;
  for (uint32_t l = 0; l < D_.L; ++l) {
    uint32_t x = D_.xcell(i, l);
    double P = D_.x_used[x] ? efficacy_.sums[x].v[0] : 0.0, N = D_.x_used[x] ? efficacy_.sums[x].v[1] : 0.0;
    double s = q / (P + q);
    precision += s * P;
    numerator += s * N;
    f_.efficacy.x_0[x] = N / (P + q);
    f_.efficacy.x_s[x] = s;
    f_.efficacy.u_v[x] = 1.0 / (P + q);
  }
  f_.efficacy.xbar_m[i] = numerator / precision;
  f_.efficacy.xbar_v[i] = 1.0 / precision;
  guide_moments(i);
}

// The moments of guide i's factor from its parameters: Gaussian where no truncation binds (none, or
// every cell's standardised edge past kUnbound over xbar's Gaussian part to kUnbound sd: Phi is 1
// within 1e-17 there and the Gaussian's mass beyond is below that), else by the block's integral.
void Engine::guide_moments(uint32_t i) {
  EfficacyFactors& F = f_.efficacy;
  constexpr double kUnbound = 8.5;
  if (!D_.pooled() && (!O_.x_orthant || F.x_0[i] > kUnbound * std::sqrt(F.u_v[i]))) {
    F.x_m[i] = F.x_0[i];
    F.x_v[i] = F.u_v[i];
    F.j[i] = 0;
    return;
  }
  if (D_.pooled()) {
    const double a = F.xbar_m[i], sd = std::sqrt(F.xbar_v[i]);
    bool bound = false;
    for (uint32_t l = 0; O_.x_orthant && l < D_.L && !bound; ++l) {
      uint32_t x = D_.xcell(i, l);
      bound = !(F.x_0[x] + F.x_s[x] * (a - kUnbound * sd) > kUnbound * std::sqrt(F.u_v[x]));
    }
    if (!bound) {
      F.t_m[i] = a, F.t_v[i] = F.xbar_v[i], F.j[i] = -0.5;
      for (uint32_t l = 0; l < D_.L; ++l) {
        uint32_t x = D_.xcell(i, l);
        double lean = F.x_s[x] - 1, off = F.x_0[x] + lean * a;  // E[x - xbar | xbar = a]
        F.x_m[x] = F.x_0[x] + F.x_s[x] * a;
        F.x_v[x] = F.x_s[x] * F.x_s[x] * F.xbar_v[i] + F.u_v[x];
        F.x_d[x] = off * off + lean * lean * F.xbar_v[i] + F.u_v[x];
        F.x_k[x] = off * a + lean * F.xbar_v[i];
      }
      return;
    }
  }
  if (!D_.pooled()) {
    double s = std::sqrt(F.u_v[i]), z = F.x_0[i] / s;
    Truncated x = truncated(z);
    F.x_m[i] = s * x.shift;
    F.x_v[i] = F.u_v[i] * x.shrink;
    F.j[i] = z * x.lambda / 2 - log_normal_cdf(z);
    return;
  }
  // Each thread's, kept between guides: no allocation per guide.
  thread_local std::vector<EfficacyCell> cells;
  thread_local std::vector<EfficacyMoments> moments;
  cells.resize(D_.L), moments.resize(D_.L);
  EfficacyCell* c = cells.data();
  EfficacyMoments* m = moments.data();
  for (uint32_t l = 0; l < D_.L; ++l) {
    uint32_t x = D_.xcell(i, l);
    c[l] = {F.x_0[x], F.x_s[x], F.u_v[x]};
  }
  XbarMoments b = integrate_block(F.xbar_m[i], 1.0 / F.xbar_v[i], c, D_.L, m);
  F.t_m[i] = b.mean, F.t_v[i] = b.var, F.j[i] = b.invariant;
  for (uint32_t l = 0; l < D_.L; ++l) {
    uint32_t x = D_.xcell(i, l);
    F.x_m[x] = m[l].m, F.x_v[x] = m[l].v, F.x_d[x] = m[l].d, F.x_k[x] = m[l].k;
  }
}

void Engine::refresh_efficacy() {
  parallel_for(D_.I, [&](size_t a, size_t b) {
    for (size_t i = a; i < b; ++i) guide_moments(static_cast<uint32_t>(i));
  });
}

// log P(every x of a guide >= 0) under the prior: the orthant's mass, the prior's normaliser.
double Engine::orthant_log_mass() const {
  if (!O_.x_orthant) return 0.0;
  if (!D_.pooled()) return log_normal_cdf(O_.mu_x * std::sqrt(O_.p_x));
  std::vector<EfficacyCell> cells(D_.L, EfficacyCell{0.0, 1.0, 1.0 / f_.efficacy.q});
  return integrate_block(O_.mu_x, O_.p_x, cells.data(), cells.size(), nullptr).log_c;
}

// KL of each guide's factor to its prior (the Gaussian hierarchy on the orthant x >= 0, of mass Z_0):
//   pooled: log(Lambda / p_x) / 2 + p_x E[(xbar - mu_x)^2] / 2 + j
//           + sum_l ( q E[(x_l - xbar)^2] - 1 - log(q u_v) ) / 2 + log Z_0
//   one x per guide: (p_x E[(x - mu_x)^2] - 1 - log(p_x u_v)) / 2 + j + log Z_0
// with j = -Lambda E[(xbar - a)^2] / 2 - log C + sum_l E[z lambda(z)] / 2 (pooled) or z lambda(z) / 2 -
// log Phi(z) (z = x_0 / sqrt(u_v)): each term is a moment or a part the rescaling moves keep.
double Engine::x_kl() const {
  const EfficacyFactors& F = f_.efficacy;
  const double log_z0 = orthant_log_mass(), q = F.q, p = O_.p_x, mu = O_.mu_x;
  return range_sum<Acc<1>>(D_.I, [&](size_t a, size_t b) {
           Acc<1> sum;
           for (size_t i = a; i < b; ++i) {
             if (!D_.pooled()) {
               double e = F.x_m[i] - mu;
               sum.v[0] += (p * (F.x_v[i] + e * e) - 1 - std::log(p * F.u_v[i])) / 2 + F.j[i] + log_z0;
               continue;
             }
             double e = F.t_m[i] - mu;
             double kl = -std::log(p * F.xbar_v[i]) / 2 + p * (F.t_v[i] + e * e) / 2 + F.j[i] + log_z0;
             for (uint32_t l = 0; l < D_.L; ++l) {
               uint32_t x = D_.xcell(static_cast<uint32_t>(i), l);
               kl += (q * F.x_d[x] - 1 - std::log(q * F.u_v[x])) / 2;
             }
             sum.v[0] += kl;
           }
           return sum;
         }).v[0];
}

// The log evidence of every guide's efficacy_.sums with its xbar and x cells integrated out over the whole
// line (the model without the orthant; closed form), at q = e^log_q (without what does not depend on q),
// or where slope is given its slope in log q alone (no logarithm):
//   log Z_i = sum_l [ log(q / (P_l + q)) + N_l^2 / (P_l + q) ] / 2 + (h^2 / Lambda - log Lambda) / 2,
//   h = p_x mu_x + sum_l s_l N_l;
//   d log Z_i / d log q = sum_l [ P_l / (P_l + q) - q ((N_l - m P_l)^2 + P_l^2 / Lambda) / (P_l + q)^2 ] / 2,
// m = h / Lambda.
double Engine::q_evidence(double log_q, double* slope) const {
  const double q = std::exp(log_q);
  Acc<1> sums = range_sum<Acc<1>>(D_.I, [&](size_t a, size_t b) {
    Acc<1> sum;
    for (size_t i = a; i < b; ++i) {
      double precision = O_.p_x, numerator = O_.p_x * O_.mu_x, own = 0;
      bool any = false;
      for (uint32_t l = 0; l < D_.L; ++l) {
        uint32_t x = D_.xcell(static_cast<uint32_t>(i), l);
        if (!D_.x_used[x]) continue;
        double P = efficacy_.sums[x].v[0], N = efficacy_.sums[x].v[1], s = q / (P + q);
        precision += s * P;
        numerator += s * N;
        if (!slope) own += std::log(s) + N * N / (P + q);
        any = true;
      }
      if (!any) continue;
      double m = numerator / precision;
      if (!slope) {
        sum.v[0] += (own + numerator * m - std::log(precision)) / 2;
        continue;
      }
      for (uint32_t l = 0; l < D_.L; ++l) {
        uint32_t x = D_.xcell(static_cast<uint32_t>(i), l);
        if (!D_.x_used[x]) continue;
        double P = efficacy_.sums[x].v[0], N = efficacy_.sums[x].v[1], e = N - m * P, Pq = P + q;
        sum.v[0] += (P / Pq - q * (e * e + P * P / precision) / (Pq * Pq)) / 2;
      }
    }
    return sum;
  });
  if (slope) *slope = sums.v[0];
  return slope ? 0.0 : sums.v[0];
}

// q proposed at q_evidence's maximum within [1e-12, 1e12]: where no guide's orthant binds, that jointly
// with every guide's factor maximises the ELBO given the rest; the orthant's share (log C_i - log Z_0)
// would cost an integral per guide at every point of the search. Each guide's N, P also come from its
// last pass, made before the guides that share its observations moved; so the step is kept only where
// the ELBO, which counts the orthant exactly, rises.
double Engine::learn_q(double elbo, ObservationSums& pass) {
  const double q = evidence_step(f_.efficacy.q, efficacy_.searched, kLeastQ, kMostQ,
                                 [&](double at, double* slope) { return q_evidence(at, slope); });
  if (std::isnan(q)) return elbo;
  const EfficacyFactors kept = f_.efficacy;
  return kept_if_rises(
      elbo, pass,
      [&] {
        f_.efficacy.q = q;
        parallel_for(D_.I, [&](size_t i0, size_t i1) {
          for (size_t i = i0; i < i1; ++i) set_guide(static_cast<uint32_t>(i), q);
        });
      },
      [&] { f_.efficacy = kept; });
}

std::vector<double> Engine::q_profile() const {
  std::vector<double> profile;
  for (int k = -24; k <= 24; ++k) profile.push_back(q_evidence(k * 0.5 * std::log(10.0), nullptr));
  double top = *std::max_element(profile.begin(), profile.end());
  for (double& value : profile) value -= top;
  return profile;
}

}  // namespace vb
