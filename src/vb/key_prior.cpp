// Interactions (docs/model.md, "Interactions"): the prior precision p_r of the keys' factors r, learned by
// its evidence with every r integrated out.
#include <cmath>

#include "vb/engine.hpp"
#include "vb/evidence_search.hpp"

namespace vb {

using runtime::parallel_for;
using runtime::range_sum;

namespace {

constexpr double kLeastP = kPrRange.low, kMostP = kPrRange.high;

}  // namespace

// With the rest held, key t's data part is exp(N r - D r^2 / 2) (terms_.r_sums: D = sum T <s^2>, N = sum T <s>
// E), so with r_t integrated out (r_evidence gives the sum over keys, or where slope is given its slope
// alone)
//   log Z_t = log(p / (p + D)) / 2 + (p mu_r + N)^2 / (2 (p + D)) - p mu_r^2 / 2,
//   d log Z_t / d log p = D / (2 (p + D)) - p (m - mu_r)^2 / 2,  m = (p mu_r + N) / (p + D).
// The closed-form step p = K / sum <(r - mu_r)^2> crawls: the keys of null cells carry no information
// on r and hold p where it is.
double Engine::r_evidence(double log_p, double* slope) const {
  const double p = std::exp(log_p), mu = O_.mu_r;
  Acc<1> sums = range_sum<Acc<1>>(D_.K, [&](size_t a, size_t b) {
    Acc<1> sum;
    for (size_t t = a; t < b; ++t) {
      double D = terms_.r_sums[t].v[0], N = terms_.r_sums[t].v[1], h = p * mu + N, m = h / (p + D);
      sum.v[0] += slope ? (D / (p + D) - p * (m - mu) * (m - mu)) / 2
                        : (std::log(p / (p + D)) + h * m - p * mu * mu) / 2;
    }
    return sum;
  });
  if (slope) *slope = sums.v[0];
  return slope ? 0.0 : sums.v[0];
}

// p_r at the evidence's maximum within [1, 1e8], every key's factor set for it. Keys of one colour share
// no observation, but keys of different colours do and their sums are from their last pass: kept only
// where the ELBO rises.
double Engine::learn_p_r(double elbo, ObservationSums& pass) {
  if (D_.K == 0) return elbo;
  const double p = evidence_step(f_.interactions.p_r, terms_.p_r_searched, kLeastP, kMostP,
                                 [&](double at, double* slope) { return r_evidence(at, slope); });
  if (std::isnan(p)) return elbo;
  const std::vector<double> r_m = f_.interactions.r_m, r_v = f_.interactions.r_v;
  const double kept = f_.interactions.p_r;
  return kept_if_rises(
      elbo, pass,
      [&] {
        f_.interactions.p_r = p;
        parallel_for(D_.K, [&](size_t a, size_t b) {
          for (size_t t = a; t < b; ++t) {
            double precision = p + terms_.r_sums[t].v[0];
            f_.interactions.r_m[t] = (p * O_.mu_r + terms_.r_sums[t].v[1]) / precision;
            f_.interactions.r_v[t] = 1.0 / precision;
          }
        });
        refresh_s();
        refresh_rs();
      },
      [&] {
        f_.interactions.r_m = r_m, f_.interactions.r_v = r_v, f_.interactions.p_r = kept;
        refresh_s();
        refresh_rs();
      });
}

}  // namespace vb
