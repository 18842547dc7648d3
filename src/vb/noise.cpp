// Noise (docs/model.md, "Noise"): the precisions per observation or per sample, the contaminated
// model's outliers (z, lambda), pi, k and b0, and their terms of the ELBO.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "vb/observations.hpp"
#include "vb/special.hpp"

namespace vb {

using runtime::parallel_for;
using runtime::range_sum;

// The outlier probability of every observation; R2 depends on the mean factors alone, so the sums
// of its pass serve pi, k and tau until a mean factor moves.
ObservationSums Engine::update_outliers() { return observation_pass<false, true>(); }

// pi_l = mean r over sample l, clipped to [1e-5, 0.5]: the ELBO's terms in pi_l, sum r log pi +
// (n_l - sum r) log(1 - pi), are concave, so the clipped maximiser still raises it.
void Engine::learn_pi(const ObservationSums& pass) {
  for (uint32_t l = 0; l < D_.L; ++l)
    if (noise_.sample_count[l] > 0) f_.noise.pi[l] = std::clamp(pass.r[l] / noise_.sample_count[l], kPiRange.low, kPiRange.high);
}

// k = a / b = sum r <lambda> / sum r, clipped to [1e-4, 0.25]: the ELBO's terms in b, sum r (a log b
// - b <lambda>), are concave in b, so the clipped value still raises it. With no outlier mass (0 / 0)
// they do not depend on k.
void Engine::learn_k(const ObservationSums& pass) {
  double mass = 0;
  for (uint32_t l = 0; l < D_.L; ++l) mass += pass.r[l];
  double k = pass.outlier_lambda / mass;
  if (!std::isnan(k)) f_.noise.k = std::clamp(k, kKRange.low, kKRange.high);
}

// beta_l = b0 + sum over the sample of h w R2 / 2, h = 1 - r + r <lambda>, from a pass's sums; the
// records take w h <tau_l> and <r><s>.
void Engine::contaminated_tau(const ObservationSums& pass) {
  Obs* obs = D_.obs.data();
  for (uint32_t l = 0; l < D_.L; ++l)
    f_.noise.beta[l] = f_.noise.b0 + (pass.r2[l] + pass.outlier_r2[l]) / 2;
  const double *r = f_.noise.outlier.data(), *lambda = f_.noise.outlier_lambda.data();
  parallel_for(D_.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      double h = 1 - r[o] + r[o] * lambda[o];
      obs[o].tau = weight(o) * h * (f_.noise.alpha[obs[o].sample] / f_.noise.beta[obs[o].sample]);
      obs[o].rs = rs_of(obs[o]);
    }
  });
}

ObservationSums Engine::update_tau() { return observation_pass<true>(); }

// b0 = (number of precisions) a0 / sum <tau>, at least its floor (concave in b0, as p_s).
void Engine::learn_b0(const ObservationSums& pass) {
  double sum = 0;
  if (O_.per_sample) {
    for (uint32_t l = 0; l < D_.L; ++l) sum += f_.noise.alpha[l] / f_.noise.beta[l];
  } else {
    sum = pass.tau;
  }
  f_.noise.b0 = std::max(static_cast<double>(O_.per_sample ? D_.L : D_.n) * O_.a0 / sum, noise_.b0_floor);
}

// w h <tau_l> into every record, h = 1 - r + r <lambda> with contaminated noise, else 1.
void Engine::sample_precisions_to_records() {
  Obs* obs = D_.obs.data();
  const double* r = O_.contaminated ? f_.noise.outlier.data() : nullptr;
  const double* lambda = O_.contaminated ? f_.noise.outlier_lambda.data() : nullptr;
  runtime::parallel_for(D_.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      double h = r ? 1 - r[o] + r[o] * lambda[o] : 1.0;
      obs[o].tau = weight(o) * h * (f_.noise.alpha[obs[o].sample] / f_.noise.beta[obs[o].sample]);
    }
  });
}

// The pass's sums by noise model; with kUpdate, the precisions too (beta = b0 + w R2 / 2 per
// observation; per sample, summed over the sample's observations), and the records take the new
// w <tau> and <r><s>.
//
// Contaminated: q(z, lambda) = q(z) q(lambda | z): q(lambda | 0) is the prior Gamma(a, b) (a = nu / 2,
// b = a / k; nothing else depends on lambda then), q(lambda | 1) = Gamma(A, B), A = a + 1/2, kept as
// its mean <lambda> = A / B. With kOutliers, q(lambda | 1) and then r at their maximisers:
//   B = b + w <tau> R2 / 2 (whatever r)
//   logit r = logit pi + <log lambda> / 2 - (<lambda> - 1) w <tau> R2 / 2 - KL(q(lambda | 1) || p(lambda))
//           = logit pi + lgamma(A) - lgamma(a) + a log b - A log B + w <tau> R2 / 2
// (the log odds of a t error against a normal one).
template <bool kUpdate, bool kOutliers>
ObservationSums Engine::contaminated_pass(const SquaredError& residual) {
  Obs* obs = D_.obs.data();
  ObservationSums pass;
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
template ObservationSums Engine::contaminated_pass<false, false>(const SquaredError&);
template ObservationSums Engine::contaminated_pass<true, false>(const SquaredError&);
template ObservationSums Engine::contaminated_pass<false, true>(const SquaredError&);

template <bool kUpdate>
ObservationSums Engine::sample_noise_pass(const SquaredError& residual) {
  Obs* obs = D_.obs.data();
  ObservationSums pass;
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
template ObservationSums Engine::sample_noise_pass<false>(const SquaredError&);
template ObservationSums Engine::sample_noise_pass<true>(const SquaredError&);

template <bool kUpdate>
ObservationSums Engine::observation_noise_pass(const SquaredError& residual) {
  Obs* obs = D_.obs.data();
  ObservationSums pass;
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
template ObservationSums Engine::observation_noise_pass<false>(const SquaredError&);
template ObservationSums Engine::observation_noise_pass<true>(const SquaredError&);

// E log p(d | f, tau) - KL(q(tau) || p(tau)), from the sums of a pass over the observations:
//   sum (log w + <log tau> - log(2 pi) - w <tau> R2) / 2
//   KL(Gamma(a, b) || Gamma(a0, b0)) = (a - a0) digamma(a) - lgamma(a) + lgamma(a0) + a0 (log b - log b0) + a (b0 - b) / b
double Engine::tau_terms(const ObservationSums& pass) const {
  const double a0 = O_.a0, b0 = f_.noise.b0, half_log_2pi = std::log(2 * std::numbers::pi) / 2;
  // Contaminated: + r <log lambda> / 2 per observation, h w <tau> R2 in place of w <tau> R2,
  // - KL(Bernoulli(r) || Bernoulli(pi_l)) = -(r log r + (1 - r) log(1 - r)) + r log pi + (1 - r) log(1 - pi),
  // and - r KL(Gamma(A, B) || Gamma(a, b)) = - r ((A - a) digamma(A) - lgamma(A) + lgamma(a) + a log B
  // - a log b + b <lambda> - A), <log lambda> = digamma(A) - log B.
  if (O_.contaminated) {
    const double a_l = O_.nu / 2, A_l = a_l + 0.5, b_l = a_l / f_.noise.k, digamma_A = digamma(A_l);
    double mass = 0;
    for (uint32_t l = 0; l < D_.L; ++l) mass += pass.r[l];
    double total = noise_.sum_log_w / 2 + (digamma_A * mass - pass.outlier_log_b) / 2 -
                   (mass * ((A_l - a_l) * digamma_A - std::lgamma(A_l) + std::lgamma(a_l) - a_l * std::log(b_l) - A_l) +
                    a_l * pass.outlier_log_b + b_l * pass.outlier_lambda);
    for (uint32_t l = 0; l < D_.L; ++l) {
      double a = f_.noise.alpha[l], b = f_.noise.beta[l], n_l = noise_.sample_count[l], r = pass.r[l], pi = f_.noise.pi[l];
      double h_r2 = pass.r2[l] + pass.outlier_r2[l];
      double like = n_l * ((digamma(a) - std::log(b)) / 2 - half_log_2pi) - a / b * h_r2 / 2;
      double kl = (a - a0) * digamma(a) - std::lgamma(a) + std::lgamma(a0) + a0 * (std::log(b) - std::log(b0)) + a * (b0 - b) / b;
      double kl_z = pass.entropy[l] - r * std::log(pi) - (n_l - r) * std::log1p(-pi);
      total += like - kl - kl_z;
    }
    return total;
  }
  if (O_.per_sample) {
    double total = noise_.sum_log_w / 2;
    for (uint32_t l = 0; l < D_.L; ++l) {
      double a = f_.noise.alpha[l], b = f_.noise.beta[l], n_l = noise_.sample_count[l];
      double like = n_l * ((digamma(a) - std::log(b)) / 2 - half_log_2pi) - a / b * pass.r2[l] / 2;
      double kl = (a - a0) * digamma(a) - std::lgamma(a) + std::lgamma(a0) + a0 * (std::log(b) - std::log(b0)) + a * (b0 - b) / b;
      total += like - kl;
    }
    return total;
  }
  // alpha is the same for every observation, so each sum over them is a few products.
  double n = static_cast<double>(D_.n), a = O_.a0 + 0.5;
  double like = n * (digamma(a) / 2 - half_log_2pi) + noise_.sum_log_w / 2 - pass.log_beta / 2 - pass.tau_r2 / 2;
  double kl = n * ((a - a0) * digamma(a) - std::lgamma(a) + std::lgamma(a0) - a0 * std::log(b0) - a) + a0 * pass.log_beta +
              b0 * pass.tau;
  return like - kl;
}

}  // namespace vb
