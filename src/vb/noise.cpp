// Noise (docs/model.md, "Noise"): the precisions per observation or per sample, the contaminated
// model's outliers (z, lambda), pi, k and b0, and their terms of the ELBO.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "vb/record_loops.hpp"
#include "vb/special.hpp"

namespace vb {

using runtime::parallel_for;

// The outlier probability of every observation; R2 depends on the mean factors alone, so the sums
// of its pass serve pi, k and tau until a mean factor moves.
ObservationSums Engine::update_outliers() { return observation_pass<false, true>(); }

// pi_l = mean r over sample l, clipped to [1e-5, 0.5]: the ELBO's terms in pi_l, sum r log pi +
// (n_l - sum r) log(1 - pi), are concave, so the clipped maximiser still raises it.
void Engine::learn_pi(const ObservationSums& pass) {
  for (uint32_t l = 0; l < D_.L; ++l)
    if (noise_.sample_count[l] > 0) f_.noise.pi[l] = std::clamp(pass.r[l] / noise_.sample_count[l], 1e-5, 0.5);
}

// k = a / b = sum r <lambda> / sum r, clipped to [1e-4, 0.25]: the ELBO's terms in b, sum r (a log b
// - b <lambda>), are concave in b, so the clipped value still raises it. With no outlier mass (0 / 0)
// they do not depend on k.
void Engine::learn_k(const ObservationSums& pass) {
  double mass = 0;
  for (uint32_t l = 0; l < D_.L; ++l) mass += pass.r[l];
  double k = pass.outlier_lambda / mass;
  if (!std::isnan(k)) f_.noise.k = std::clamp(k, 1e-4, 0.25);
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
