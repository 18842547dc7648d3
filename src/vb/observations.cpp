// Observations (docs/model.md, "Observations"): the records' rest and <r><s>, and the pass over every
// observation that sums its expected squared error (R2) for the noise and the ELBO.
#include <cmath>

#include "vb/record_loops.hpp"
#include "vb/special.hpp"

namespace vb {

using runtime::parallel_for;
using runtime::range_sum;

void Engine::refresh_rs() {
  parallel_for(D_.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) D_.obs[o].rs = rs_of(D_.obs[o]);
  });
}

void Engine::set_rest() {
  if (!terms_.lone_terms) terms_.ds.assign(D_.U, 0.0);
  parallel_for(D_.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      Obs& R = D_.obs[o];
      R.rest = rest_of(R, main_of(R));
    }
  });
}

// R2 = <(d - f)^2> = (d - <f>)^2 + Var f, with Var f summed from its non-negative parts (the
// terms and the intercept are independent of each other and of x and y). With kUpdate, tau too:
//   beta = b0 + w R2 / 2 (per observation; per sample, summed over the sample's observations),
// and the records take the new w <tau> and <r><s>.
template <bool kUpdate, bool kOutliers>
ObservationSums Engine::observation_pass() {
  Obs* obs = D_.obs.data();
  const double *x_m = f_.efficacy.x_m.data(), *x_v = f_.efficacy.x_v.data(), *y_m = f_.genes.y_m.data(), *y_v = f_.genes.y_v.data();
  ObservationSums pass;
  auto residual = [&](size_t o, double& abs_error, double& rs) {
    const Obs& R = obs[o];
    const uint32_t* s = R.guide;
    uint32_t l = R.sample;
    double F = 0, var = 0;
    with_slots(R.slots, [&](auto slots) {
      uint32_t c[kSlots];
      for (uint32_t p = 0; p < slots; ++p) c[p] = D_.cell(s[p], l);
      for (uint32_t p = 0; p < slots; ++p) {
        F += x_m[D_.xcell(s[p], l)] * y_m[c[p]];
        bool first_cell = true, first_guide = true;
        for (uint32_t q = 0; q < p; ++q) {
          first_cell &= c[q] != c[p];
          first_guide &= s[q] != s[p];
        }
        if (first_cell) {
          double X = 0;
          for (uint32_t q = p; q < slots; ++q) X += c[q] == c[p] ? x_m[D_.xcell(s[q], l)] : 0.0;
          var += y_v[c[p]] * X * X;
        }
        if (first_guide) {
          double k = 0;
          for (uint32_t q = p; q < slots; ++q) k += s[q] == s[p];
          var += k * k * x_v[D_.xcell(s[p], l)] * (y_m[c[p]] * y_m[c[p]] + y_v[c[p]]);
        }
      }
    });
    const uint32_t *keys = D_.keys_of(R), *cells = D_.cells_of(R);
    rs = 0;
    for (size_t j = 0, terms = D_.terms(R); j < terms; ++j) {
      double term = f_.interactions.r_m[keys[j]] * terms_.es[cells[j]];
      rs += term;
      var += terms_.er2[keys[j]] * terms_.es2[cells[j]] - term * term;
    }
    F += rs;
    if (O_.intercept) {
      F += f_.genes.b_m[l];
      var += f_.genes.b_v[l];
    }
    double e = R.d - F;
    abs_error = std::fabs(e);
    return e * e + var;
  };
  if (O_.contaminated) {
    // q(z, lambda) = q(z) q(lambda | z): q(lambda | 0) is the prior Gamma(a, b) (a = nu / 2, b = a / k;
    // nothing else depends on lambda then), q(lambda | 1) = Gamma(A, B), A = a + 1/2, kept as its
    // mean <lambda> = A / B. With kOutliers, q(lambda | 1) and then r at their maximisers:
    //   B = b + w <tau> R2 / 2 (whatever r)
    //   logit r = logit pi + <log lambda> / 2 - (<lambda> - 1) w <tau> R2 / 2 - KL(q(lambda | 1) || p(lambda))
    //           = logit pi + lgamma(A) - lgamma(a) + a log b - A log B + w <tau> R2 / 2
    // (the log odds of a t error against a normal one).
    std::vector<double> logit_pi(D_.L), tau(D_.L);
    for (uint32_t l = 0; l < D_.L; ++l) {
      logit_pi[l] = logit(f_.noise.pi[l]);
      tau[l] = f_.noise.alpha[l] / f_.noise.beta[l];
    }
    const double a = O_.nu / 2, A = a + 0.5, b = a / f_.noise.k;
    const double t_odds = std::lgamma(A) - std::lgamma(a) + a * std::log(b);
    double *r = f_.noise.outlier.data(), *lambda = f_.noise.outlier_lambda.data();
    std::vector<Acc<7>> sums = sample_sums<7>([&](size_t o, Acc<7>& sum) {
      double abs_error, rs, wr2 = weight(o) * residual(o, abs_error, rs);
      uint32_t l = obs[o].sample;
      double log_B;
      if (kOutliers) {
        double half = tau[l] * wr2 / 2, B = b + half;
        log_B = std::log(B);
        lambda[o] = A / B;
        r[o] = logistic(logit_pi[l] + t_odds - A * log_B + half);
      } else {
        log_B = std::log(A / lambda[o]);
      }
      sum.v[0] += (1 - r[o]) * wr2;
      sum.v[1] += r[o] * lambda[o] * wr2;
      sum.v[2] += r[o];
      sum.v[3] += x_log_ratio(r[o], 1.0) + x_log_ratio(1 - r[o], 1.0);
      sum.v[4] += abs_error;
      sum.v[5] += r[o] * log_B;
      sum.v[6] += r[o] * lambda[o];
    });
    for (auto* v : {&pass.r2, &pass.outlier_r2, &pass.r, &pass.entropy}) v->resize(D_.L);
    for (uint32_t l = 0; l < D_.L; ++l) {
      pass.r2[l] = sums[l].v[0];
      pass.outlier_r2[l] = sums[l].v[1];
      pass.r[l] = sums[l].v[2];
      pass.entropy[l] = sums[l].v[3];
      pass.abs_error += sums[l].v[4];
      pass.outlier_log_b += sums[l].v[5];
      pass.outlier_lambda += sums[l].v[6];
    }
    if (kUpdate) contaminated_tau(pass);
    return pass;
  }
  if (O_.per_sample) {
    std::vector<Acc<2>> sums = sample_sums<2>([&](size_t o, Acc<2>& sum) {
      double abs_error, rs;
      sum.v[0] += weight(o) * residual(o, abs_error, rs);
      sum.v[1] += abs_error;
    });
    pass.r2.resize(D_.L);
    for (uint32_t l = 0; l < D_.L; ++l) {
      pass.r2[l] = sums[l].v[0];
      if (kUpdate) f_.noise.beta[l] = f_.noise.b0 + sums[l].v[0] / 2;
    }
    for (uint32_t l = 0; l < D_.L; ++l) pass.abs_error += sums[l].v[1];
    if (kUpdate) {
      parallel_for(D_.n, [&](size_t a, size_t b) {
        for (size_t o = a; o < b; ++o) {
          obs[o].tau = weight(o) * (f_.noise.alpha[obs[o].sample] / f_.noise.beta[obs[o].sample]);
          obs[o].rs = rs_of(obs[o]);
        }
      });
    }
    return pass;
  }
  const double alpha = O_.a0 + 0.5;
  Acc<4> sums = range_sum<Acc<4>>(D_.n, [&](size_t a, size_t b) {
    Acc<4> s;
    for (size_t o = a; o < b; ++o) {
      double abs_error, rs, r2 = residual(o, abs_error, rs);
      double w = weight(o), tau, log_beta;
      if (kUpdate) {
        double beta = f_.noise.b0 + w * r2 / 2;
        tau = alpha / beta;
        obs[o].tau = w * tau;
        obs[o].rs = rs;
        log_beta = std::log(beta);
      } else {
        tau = obs[o].tau / w;
        log_beta = std::log(alpha / tau);
      }
      s.v[0] += log_beta;
      s.v[1] += obs[o].tau * r2;
      s.v[2] += tau;
      s.v[3] += abs_error;
    }
    return s;
  });
  pass.log_beta = sums.v[0];
  pass.tau_r2 = sums.v[1];
  pass.tau = sums.v[2];
  pass.abs_error = sums.v[3];
  return pass;
}
template ObservationSums Engine::observation_pass<false>();
template ObservationSums Engine::observation_pass<true>();
template ObservationSums Engine::observation_pass<false, true>();

ObservationSums Engine::observe() { return observation_pass<false>(); }

}  // namespace vb
