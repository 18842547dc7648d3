// Efficacy (docs/model.md, "Efficacy"): x per guide, or per guide and sample pooled around xbar; each
// guide's joint factor, its KL, and q by the evidence.
#include <algorithm>
#include <cmath>

#include "vb/evidence_search.hpp"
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
          sum.v[1] += R.tau * k * (y * (R.d - intercept(R) - R.rs) - other);
        }
        return sum;
      },
      [&](uint32_t x, const Acc<2>& sum) {
        if (D_.pooled()) {
          efficacy_.sums[x] = sum;
          return;
        }
        double precision = O_.p_x + sum.v[0];
        f_.efficacy.x_m[x] = (O_.p_x * O_.mu_x + sum.v[1]) / precision;
        f_.efficacy.x_v[x] = 1.0 / precision;
      });
  if (!D_.pooled()) return;
  const std::vector<uint32_t>& guides = D_.x_colours[colour];
  parallel_for(guides.size(), [&](size_t a, size_t b) {
    for (size_t k = a; k < b; ++k) set_guide(guides[k], f_.efficacy.q);
  });
}

// With the rest held, the data part of x cell (i, l) is exp(N x - P x^2 / 2) (N, P: efficacy_.sums), so the
// ELBO's best q(xbar_i, x_i.) is the exact posterior of that Gaussian model, with s_l = q / (P_l + q):
//   Lambda = p_x + sum_l s_l P_l,  <xbar_i> = (p_x mu_x + sum_l s_l N_l) / Lambda,  var xbar_i = 1 / Lambda,
//   x_il | xbar_i ~ N((N_l + q xbar_i) / (P_l + q), 1 / (P_l + q)),
// so <x_il> = (N_l + q <xbar_i>) / (P_l + q) and var x_il = 1 / (P_l + q) + s_l^2 / Lambda. Factors
// over xbar and u = x - xbar separately would give xbar the variance 1 / (p_x + sum P) and u one
// that ignores it: EM on q then has an attractor at q = infinity wherever a line's efficacy is
// measured less well than it varies.
void Engine::set_guide(uint32_t i, double q) {
  double precision = O_.p_x, numerator = O_.p_x * O_.mu_x;
  for (uint32_t l = 0; l < D_.L; ++l) {
    uint32_t x = D_.xcell(i, l);
    if (!D_.x_used[x]) continue;
    double P = efficacy_.sums[x].v[0], N = efficacy_.sums[x].v[1], s = q / (P + q);
    precision += s * P;
    numerator += s * N;
  }
  double xbar = numerator / precision;
  f_.efficacy.xbar_m[i] = xbar;
  f_.efficacy.xbar_v[i] = 1.0 / precision;
  for (uint32_t l = 0; l < D_.L; ++l) {
    uint32_t x = D_.xcell(i, l);
    if (!D_.x_used[x]) continue;
    double P = efficacy_.sums[x].v[0], N = efficacy_.sums[x].v[1], s = q / (P + q);
    f_.efficacy.x_m[x] = (N + q * xbar) / (P + q);
    f_.efficacy.x_s[x] = s;
    f_.efficacy.u_v[x] = 1.0 / (P + q);
    f_.efficacy.x_v[x] = s * s * f_.efficacy.xbar_v[i] + f_.efficacy.u_v[x];
  }
}

// KL(q(xbar_i, x_i.) || p) per guide: that of xbar, and per used x cell
//   E[(x - xbar)^2] = (<x> - <xbar>)^2 + (s - 1)^2 var xbar + var(x | xbar)
// against N(0, 1/q), less the entropy of x given xbar. With one x per guide, that of N(mu_x, 1/p_x).
double Engine::x_kl() const {
  if (!D_.pooled()) return normal_kl(f_.efficacy.x_m, f_.efficacy.x_v, O_.mu_x, O_.p_x);
  const double q = f_.efficacy.q;
  return range_sum<Acc<1>>(D_.I, [&](size_t a, size_t b) {
           Acc<1> sum;
           for (size_t i = a; i < b; ++i) {
             double mb = f_.efficacy.xbar_m[i], vb = f_.efficacy.xbar_v[i];
             sum.v[0] += kl_normal(mb, vb, O_.mu_x, O_.p_x);
             for (uint32_t l = 0; l < D_.L; ++l) {
               uint32_t x = D_.xcell(static_cast<uint32_t>(i), l);
               if (!D_.x_used[x]) continue;
               double lean = (f_.efficacy.x_s[x] - 1) * (f_.efficacy.x_s[x] - 1) * vb, v = f_.efficacy.u_v[x];
               sum.v[0] += kl_normal(f_.efficacy.x_m[x] - mb, v + lean, 0.0, q) + std::log1p(lean / v) / 2;
             }
           }
           return sum;
         }).v[0];
}

// The log evidence of every guide's efficacy_.sums with its xbar and x cells integrated out, at q = e^log_q
// (without what does not depend on q), or where slope is given its slope in log q alone (no logarithm):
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

// q at the evidence's maximum within [1e-12, 1e12]. Jointly with every guide's factor this maximises
// the ELBO given the rest, but each guide's N, P come from its last pass, made before the guides that
// share its observations moved; so the step is kept only where the ELBO rises.
double Engine::learn_q(double elbo, ObservationSums& pass) {
  const double q = evidence_step(f_.efficacy.q, efficacy_.searched, kLeastQ, kMostQ,
                                 [&](double at, double* slope) { return q_evidence(at, slope); });
  if (std::isnan(q)) return elbo;
  const std::vector<double> x_m = f_.efficacy.x_m, x_v = f_.efficacy.x_v, x_s = f_.efficacy.x_s, u_v = f_.efficacy.u_v, xbar_m = f_.efficacy.xbar_m,
                            xbar_v = f_.efficacy.xbar_v;
  const double kept_q = f_.efficacy.q;
  f_.efficacy.q = q;
  parallel_for(D_.I, [&](size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) set_guide(static_cast<uint32_t>(i), q);
  });
  pass = observe();
  double now = this->elbo(pass);
  if (now >= elbo) return now;
  f_.efficacy.x_m = x_m, f_.efficacy.x_v = x_v, f_.efficacy.x_s = x_s, f_.efficacy.u_v = u_v, f_.efficacy.xbar_m = xbar_m, f_.efficacy.xbar_v = xbar_v, f_.efficacy.q = kept_q;
  pass = observe();
  return this->elbo(pass);
}

std::vector<double> Engine::q_profile() const {
  std::vector<double> profile;
  for (int k = -24; k <= 24; ++k) profile.push_back(q_evidence(k * 0.5 * std::log(10.0), nullptr));
  double top = *std::max_element(profile.begin(), profile.end());
  for (double& value : profile) value -= top;
  return profile;
}

}  // namespace vb
