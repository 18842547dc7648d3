// Guide effects (docs/model.md, "Guide effects"): what a guide does beyond its gene, e per x cell (guide
// and sample, or guide), e ~ N(0, 1/p_e), added to every construct that holds the guide; p_e by the
// evidence with every e integrated out.
#include <cmath>

#include "vb/evidence_search.hpp"
#include "vb/normal_kl.hpp"
#include "vb/observations.hpp"

namespace vb {

using runtime::parallel_for;
using runtime::range_sum;
using runtime::segment_sums;

// e cell (i, l) over the observations holding guide i k times in sample l, T = w <tau>:
//   P = sum T k^2,  N = sum T k (d - <b> - sum <r><s> - sum_q <x_q><y_q> - sum_{q: i_q != i} <e_q>),
//   precision = p_e + P,  mean = N / precision.
void Engine::update_e(size_t colour) {
  const Obs* obs = D_.obs.data();
  const double* e_m = f_.guide.e_m.data();
  segment_sums<Acc<2>>(
      efficacy_.plans[colour], D_.by_x, partial_,
      [&](uint32_t x, const uint32_t* items, size_t count) {
        Acc<2> sum;
        const uint32_t i = x / D_.XL;
        for (size_t k_ = 0; k_ < count; ++k_) {
          const Obs& R = obs[items[k_]];
          double k = 0, others = 0;
          with_slots(R.slots, [&](auto slots) {
            for (uint32_t q = 0; q < slots; ++q) {
              if (R.guide[q] == i) k += 1;
              else others += e_m[D_.xcell(R.guide[q], R.sample)];
            }
          });
          sum.v[0] += R.tau * k * k;
          sum.v[1] += R.tau * k * (R.d - intercept(R) - R.rs - gene_part(R) - others);
        }
        return sum;
      },
      [&](uint32_t x, const Acc<2>& sum) {
        guide_.sums[x] = sum;
        double precision = f_.guide.p_e + sum.v[0];
        f_.guide.e_m[x] = sum.v[1] / precision;
        f_.guide.e_v[x] = 1.0 / precision;
      });
}

double Engine::e_kl() const {
  return O_.guide_effects ? normal_kl(f_.guide.e_m, f_.guide.e_v, 0.0, f_.guide.p_e) : 0.0;
}

// With the rest held, cell x's data part is exp(N e - P e^2 / 2), so with e integrated out
//   log Z_x = log(p / (p + P)) / 2 + N^2 / (2 (p + P)),
//   d log Z_x / d log p = P / (2 (p + P)) - p m^2 / 2,  m = N / (p + P).
// Cells without observations add nothing.
double Engine::e_evidence(double log_p, double* slope) const {
  const double p = std::exp(log_p);
  Acc<1> sums = range_sum<Acc<1>>(D_.X, [&](size_t a, size_t b) {
    Acc<1> sum;
    for (size_t x = a; x < b; ++x) {
      double P = guide_.sums[x].v[0], N = guide_.sums[x].v[1], m = N / (p + P);
      sum.v[0] += slope ? (P / (p + P) - p * m * m) / 2 : (std::log(p / (p + P)) + N * m) / 2;
    }
    return sum;
  });
  if (slope) *slope = sums.v[0];
  return slope ? 0.0 : sums.v[0];
}

// p_e at the evidence's maximum within its range, every e set for it; e cells of different colours
// share observations and their sums are from their last pass, so kept only where the ELBO rises.
double Engine::learn_p_e(double elbo, ObservationSums& pass) {
  const double p = evidence_step(f_.guide.p_e, guide_.searched, kPeRange.low, kPeRange.high,
                                 [&](double at, double* slope) { return e_evidence(at, slope); });
  if (std::isnan(p)) return elbo;
  const GuideFactors kept = f_.guide;
  return kept_if_rises(
      elbo, pass,
      [&] {
        f_.guide.p_e = p;
        parallel_for(D_.X, [&](size_t a, size_t b) {
          for (size_t x = a; x < b; ++x) {
            double precision = p + guide_.sums[x].v[0];
            f_.guide.e_m[x] = guide_.sums[x].v[1] / precision;
            f_.guide.e_v[x] = 1.0 / precision;
          }
        });
      },
      [&] { f_.guide = kept; });
}

}  // namespace vb
