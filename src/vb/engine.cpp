// The coordinate updates of x, y, r, s and tau, the hyperparameters, and the ELBO.
#include "vb/engine.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vb/special.hpp"

namespace vb {

using runtime::parallel_for;
using runtime::range_sum;
using runtime::segment_sums;
using runtime::SegmentPlan;

namespace {

std::vector<runtime::SegmentPlan> plans_of(const Lists& lists, const std::vector<std::vector<uint32_t>>& colours) {
  std::vector<runtime::SegmentPlan> plans;
  for (const auto& colour : colours) plans.emplace_back(lists, colour);
  return plans;
}

std::vector<uint32_t> all_keys(size_t n) {
  std::vector<uint32_t> keys(n);
  for (size_t k = 0; k < n; ++k) keys[k] = static_cast<uint32_t>(k);
  return keys;
}

}  // namespace

Engine::Engine(Design& design, const Options& options)
    : D_(design), O_(options),
      x_plans_(plans_of(design.by_guide, design.x_colours)),
      y_plans_(plans_of(design.by_cell, design.y_colours)),
      r_plan_(design.by_triple, all_keys(design.T)),
      s_plan_(design.by_icell, all_keys(design.U)) {
  const Options& O = O_;
  f_.x_m = O.x_start.empty() ? std::vector<double>(D_.I, O.mu_x) : O.x_start;
  f_.x_v.assign(D_.I, 1e-4 / O.p_x);
  f_.y_m = O.y_start.empty() ? std::vector<double>(size_t{D_.G} * D_.L, O.mu_y) : O.y_start;
  f_.y_v.assign(size_t{D_.G} * D_.L, 1e-4 / O.p_y);
  f_.r_m.assign(D_.T, O.mu_r);
  f_.r_v.assign(D_.T, 1.0 / O.p_r);
  f_.s_w.assign(D_.U, O.rho);
  f_.s_mu.assign(D_.U, 0.0);
  f_.s_sig.assign(D_.U, 1.0 / O.p_s);
  f_.rho = O.rho;
  f_.p_s = O.p_s;
  f_.b0 = O.b0;
  Obs* obs = D_.obs.data();
  size_t n = D_.n;
  {
    double mean = range_sum<Acc<1>>(n, [&](size_t a, size_t b) {
                    Acc<1> s;
                    for (size_t o = a; o < b; ++o) s.v[0] += obs[o].d;
                    return s;
                  }).v[0] / static_cast<double>(n);
    double var = range_sum<Acc<1>>(n, [&](size_t a, size_t b) {
                   Acc<1> s;
                   for (size_t o = a; o < b; ++o) s.v[0] += (obs[o].d - mean) * (obs[o].d - mean);
                   return s;
                 }).v[0] / static_cast<double>(n);
    double spread = var > 0 && std::isfinite(var) ? var : 1.0;
    if (!(f_.b0 > 0)) f_.b0 = O.a0 * spread;
    b0_floor_ = O.a0 * spread * 1e-12;
    p_s_cap_ = 1e12 / spread;
  }
  // q(tau) starts at Gamma(alpha, alpha b0 / a0): <tau> = a0 / b0, the prior mean.
  if (O.per_sample) {
    sample_plan_ = SegmentPlan(D_.by_sample, all_keys(D_.L));
    sample_r2_.resize(D_.L);
    sample_abs_.resize(D_.L);
    for (uint32_t l = 0; l < D_.L; ++l) {
      f_.alpha.push_back(O.a0 + static_cast<double>(D_.by_sample.size(l)) / 2);
      f_.beta.push_back(f_.alpha[l] * f_.b0 / O.a0);
    }
    parallel_for(n, [&](size_t a, size_t b) {
      for (size_t o = a; o < b; ++o) obs[o].tau = f_.alpha[obs[o].sample] / f_.beta[obs[o].sample];
    });
  } else {
    double alpha = O.a0 + 0.5, tau = alpha / (alpha * f_.b0 / O.a0);
    parallel_for(n, [&](size_t a, size_t b) {
      for (size_t o = a; o < b; ++o) obs[o].tau = tau;
    });
  }
  refresh_s();
  refresh_rs();
}

void Engine::release_work() {
  x_plans_.clear();
  y_plans_.clear();
  r_plan_ = s_plan_ = sample_plan_ = SegmentPlan();
  partial_ = std::vector<Acc<2>>();
}

inline double Engine::main_of(const Obs& R) const {
  double m = 0;
  for (int p = 0; p < 3; ++p) m += f_.x_m[R.guide[p]] * f_.y_m[D_.cell(R.guide[p], R.sample)];
  return m;
}

void Engine::refresh_s() {
  es_.resize(D_.U);
  es2_.resize(D_.U);
  er2_.resize(D_.T);
  parallel_for(D_.U, [&](size_t a, size_t b) {
    for (size_t u = a; u < b; ++u) {
      es_[u] = f_.s_w[u] * f_.s_mu[u];
      es2_[u] = f_.s_w[u] * (f_.s_mu[u] * f_.s_mu[u] + f_.s_sig[u]);
    }
  });
  parallel_for(D_.T, [&](size_t a, size_t b) {
    for (size_t t = a; t < b; ++t) er2_[t] = f_.r_m[t] * f_.r_m[t] + f_.r_v[t];
  });
}

void Engine::refresh_rs() {
  parallel_for(D_.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) D_.obs[o].rs = rs_of(o);
  });
}

// x_i over the observations holding guide i (k slots, all in y cell c):
//   precision = p_x + sum <tau> k^2 <y_c^2>
//   mean = (p_x mu_x + sum <tau> k (<y_c>(d - <r><s>) - sum_{q: i_q != i} <x_q><y_c y_q>)) / precision
void Engine::update_x(size_t colour) {
  const Obs* obs = D_.obs.data();
  const double *x_m = f_.x_m.data(), *y_m = f_.y_m.data(), *y_v = f_.y_v.data();
  segment_sums<Acc<2>>(
      x_plans_[colour], D_.by_guide, partial_,
      [&](uint32_t i, const uint32_t* items, size_t count) {
        Acc<2> sum;  // precision, numerator
        for (size_t e = 0; e < count; ++e) {
          const Obs& R = obs[items[e]];
          const uint32_t* s = R.guide;
          uint32_t l = R.sample, c = D_.cell(i, l);
          double y = y_m[c], vy = y_v[c];
          double k = 0, other = 0;
          for (int q = 0; q < 3; ++q) {
            if (s[q] == i) {
              k += 1;
            } else {
              uint32_t cq = D_.cell(s[q], l);
              other += x_m[s[q]] * (y * y_m[cq] + (cq == c ? vy : 0.0));
            }
          }
          sum.v[0] += R.tau * k * k * (y * y + vy);
          sum.v[1] += R.tau * k * (y * (R.d - R.rs) - other);
        }
        return sum;
      },
      [&](uint32_t i, const Acc<2>& sum) {
        double precision = O_.p_x + sum.v[0];
        f_.x_m[i] = (O_.p_x * O_.mu_x + sum.v[1]) / precision;
        f_.x_v[i] = 1.0 / precision;
      });
}

// y_c over the observations with slots P in cell c, X = sum_{p in P} x_p:
//   <X^2> = <X>^2 + sum over distinct guides g in P of k_g^2 v_g
//   precision = p_y + sum <tau> <X^2>
//   mean = (p_y mu_y + sum <tau> <X> (d - sum_{q not in P} <x_q><y_q> - <r><s>)) / precision
void Engine::update_y(size_t colour) {
  const Obs* obs = D_.obs.data();
  const double *x_m = f_.x_m.data(), *x_v = f_.x_v.data(), *y_m = f_.y_m.data();
  segment_sums<Acc<2>>(
      y_plans_[colour], D_.by_cell, partial_,
      [&](uint32_t c, const uint32_t* items, size_t count) {
        Acc<2> sum;
        for (size_t e = 0; e < count; ++e) {
          const Obs& R = obs[items[e]];
          const uint32_t* s = R.guide;
          uint32_t l = R.sample;
          bool in[3];
          double X = 0, rest = 0, var = 0;
          for (int p = 0; p < 3; ++p) {
            uint32_t cp = D_.cell(s[p], l);
            in[p] = cp == c;
            if (in[p]) X += x_m[s[p]];
            else rest += x_m[s[p]] * y_m[cp];
          }
          for (int p = 0; p < 3; ++p) {
            if (!in[p] || (p > 0 && in[0] && s[0] == s[p]) || (p > 1 && in[1] && s[1] == s[p])) continue;
            double k = 1;
            for (int q = p + 1; q < 3; ++q) k += in[q] && s[q] == s[p];
            var += k * k * x_v[s[p]];
          }
          sum.v[0] += R.tau * (X * X + var);
          sum.v[1] += R.tau * X * (R.d - rest - R.rs);
        }
        return sum;
      },
      [&](uint32_t c, const Acc<2>& sum) {
        double precision = O_.p_y + sum.v[0];
        f_.y_m[c] = (O_.p_y * O_.mu_y + sum.v[1]) / precision;
        f_.y_v[c] = 1.0 / precision;
      });
}

// r_t over the observations of triple t:
//   precision = p_r + sum <tau> <s_u^2>;  mean = (p_r mu_r + sum <tau> <s_u> (d - main)) / precision
void Engine::update_r() {
  const Obs* obs = D_.obs.data();
  segment_sums<Acc<2>>(
      r_plan_, D_.by_triple, partial_,
      [&](uint32_t, const uint32_t* items, size_t count) {
        Acc<2> sum;
        for (size_t e = 0; e < count; ++e) {
          const Obs& R = obs[items[e]];
          uint32_t u = D_.u[items[e]];
          sum.v[0] += R.tau * es2_[u];
          sum.v[1] += R.tau * es_[u] * (R.d - main_of(R));
        }
        return sum;
      },
      [&](uint32_t t, const Acc<2>& sum) {
        double precision = O_.p_r + sum.v[0];
        f_.r_m[t] = (O_.p_r * O_.mu_r + sum.v[1]) / precision;
        f_.r_v[t] = 1.0 / precision;
        er2_[t] = f_.r_m[t] * f_.r_m[t] + f_.r_v[t];
      });
}

// s_u over the observations of cell u (spike and slab):
//   sig = 1 / (p_s + sum <tau> <r^2>);  mu = sig sum <tau> <r> (d - main)
//   logit w = logit rho + log(p_s sig) / 2 + mu^2 / (2 sig)
void Engine::update_s() {
  const Obs* obs = D_.obs.data();
  double logit_rho = logit(f_.rho);
  segment_sums<Acc<2>>(
      s_plan_, D_.by_icell, partial_,
      [&](uint32_t, const uint32_t* items, size_t count) {
        Acc<2> sum;
        for (size_t e = 0; e < count; ++e) {
          const Obs& R = obs[items[e]];
          uint32_t t = D_.t[items[e]];
          sum.v[0] += R.tau * er2_[t];
          sum.v[1] += R.tau * f_.r_m[t] * (R.d - main_of(R));
        }
        return sum;
      },
      [&](uint32_t u, const Acc<2>& sum) {
        double sig = 1.0 / (f_.p_s + sum.v[0]);
        double mu = sig * sum.v[1];
        f_.s_sig[u] = sig;
        f_.s_mu[u] = mu;
        f_.s_w[u] = logistic(logit_rho + std::log(f_.p_s * sig) / 2 + mu * mu / (2 * sig));
        es_[u] = f_.s_w[u] * mu;
        es2_[u] = f_.s_w[u] * (mu * mu + sig);
      });
}

// rho = mean of w.
void Engine::learn_rho() {
  if (D_.U == 0) return;
  const double* w = f_.s_w.data();
  double sum = range_sum<Acc<1>>(D_.U, [&](size_t a, size_t b) {
                 Acc<1> s;
                 for (size_t u = a; u < b; ++u) s.v[0] += w[u];
                 return s;
               }).v[0];
  f_.rho = sum / D_.U;
}

// p_s = sum w / sum w (mu^2 + sig), at most its cap (the ELBO is concave in p_s, so the capped
// value is still its best).
void Engine::learn_p_s() {
  Acc<2> sums = range_sum<Acc<2>>(D_.U, [&](size_t a, size_t b) {
    Acc<2> s;
    for (size_t u = a; u < b; ++u) {
      s.v[0] += f_.s_w[u];
      s.v[1] += es2_[u];
    }
    return s;
  });
  if (sums.v[0] > 0) f_.p_s = std::min(sums.v[0] / sums.v[1], p_s_cap_);
}

// R2 = <(d - f)^2> = (d - <f>)^2 + Var f, with Var f summed from its non-negative parts
// (the page's d^2 - 2 d F + F2 cancels badly when the fit is close). With kUpdate, tau too:
//   beta = b0 + R2 / 2 (per observation; per sample, summed over the sample's observations),
// and the records take the new <tau> and <r><s>.
template <bool kUpdate>
void Engine::observation_pass() {
  Obs* obs = D_.obs.data();
  const double *x_m = f_.x_m.data(), *x_v = f_.x_v.data(), *y_m = f_.y_m.data(), *y_v = f_.y_v.data();
  auto residual = [&](size_t o, double& abs_error, double& rs) {
    const Obs& R = obs[o];
    const uint32_t* s = R.guide;
    uint32_t l = R.sample, t = D_.t[o], u = D_.u[o];
    uint32_t c[3] = {D_.cell(s[0], l), D_.cell(s[1], l), D_.cell(s[2], l)};
    double F = 0, var = 0;
    for (int p = 0; p < 3; ++p) {
      F += x_m[s[p]] * y_m[c[p]];
      bool first_cell = (p < 1 || c[0] != c[p]) && (p < 2 || c[1] != c[p]);
      bool first_guide = (p < 1 || s[0] != s[p]) && (p < 2 || s[1] != s[p]);
      if (first_cell) {
        double X = 0;
        for (int q = p; q < 3; ++q) X += c[q] == c[p] ? x_m[s[q]] : 0.0;
        var += y_v[c[p]] * X * X;
      }
      if (first_guide) {
        double k = 0;
        for (int q = p; q < 3; ++q) k += s[q] == s[p];
        var += k * k * x_v[s[p]] * (y_m[c[p]] * y_m[c[p]] + y_v[c[p]]);
      }
    }
    rs = f_.r_m[t] * es_[u];
    F += rs;
    var += er2_[t] * es2_[u] - rs * rs;
    double e = R.d - F;
    abs_error = std::fabs(e);
    return e * e + var;
  };
  if (O_.per_sample) {
    std::vector<Acc<2>> partial;
    segment_sums<Acc<2>>(
        sample_plan_, D_.by_sample, partial,
        [&](uint32_t, const uint32_t* items, size_t count) {
          Acc<2> sum;
          for (size_t e = 0; e < count; ++e) {
            double abs_error, rs;
            sum.v[0] += residual(items[e], abs_error, rs);
            sum.v[1] += abs_error;
          }
          return sum;
        },
        [&](uint32_t l, const Acc<2>& sum) {
          sample_r2_[l] = sum.v[0];
          sample_abs_[l] = sum.v[1];
          if (kUpdate) f_.beta[l] = f_.b0 + sum.v[0] / 2;
        });
    abs_error_ = 0;
    for (uint32_t l = 0; l < D_.L; ++l) abs_error_ += sample_abs_[l];
    if (kUpdate) {
      parallel_for(D_.n, [&](size_t a, size_t b) {
        for (size_t o = a; o < b; ++o) {
          obs[o].tau = f_.alpha[obs[o].sample] / f_.beta[obs[o].sample];
          obs[o].rs = rs_of(o);
        }
      });
    }
    return;
  }
  const double alpha = O_.a0 + 0.5;
  Acc<4> sums = range_sum<Acc<4>>(D_.n, [&](size_t a, size_t b) {
    Acc<4> s;
    for (size_t o = a; o < b; ++o) {
      double abs_error, rs, r2 = residual(o, abs_error, rs);
      double log_beta;
      if (kUpdate) {
        double beta = f_.b0 + r2 / 2;
        obs[o].tau = alpha / beta;
        obs[o].rs = rs;
        log_beta = std::log(beta);
      } else {
        log_beta = std::log(alpha / obs[o].tau);
      }
      s.v[0] += log_beta;
      s.v[1] += obs[o].tau * r2;
      s.v[2] += obs[o].tau;
      s.v[3] += abs_error;
    }
    return s;
  });
  sum_log_beta_ = sums.v[0];
  sum_tau_r2_ = sums.v[1];
  sum_tau_ = sums.v[2];
  abs_error_ = sums.v[3];
}

void Engine::update_tau() { observation_pass<true>(); }

// b0 = (number of precisions) a0 / sum <tau>, at least its floor (concave in b0, as p_s).
void Engine::learn_b0() {
  double sum = 0;
  if (O_.per_sample) {
    for (uint32_t l = 0; l < D_.L; ++l) sum += f_.alpha[l] / f_.beta[l];
  } else {
    sum = sum_tau_;
  }
  f_.b0 = std::max(static_cast<double>(O_.per_sample ? D_.L : D_.n) * O_.a0 / sum, b0_floor_);
}

// E log p(d | f, tau) - KL(q(tau) || p(tau)), from the sums of the last observation pass:
//   sum (<log tau>/2 - log(2 pi)/2 - <tau> R2 / 2)
//   KL(Gamma(a, b) || Gamma(a0, b0)) = (a - a0) digamma(a) - lgamma(a) + lgamma(a0) + a0 (log b - log b0) + a (b0 - b) / b
double Engine::tau_terms() const {
  const double a0 = O_.a0, b0 = f_.b0, half_log_2pi = std::log(2 * std::numbers::pi) / 2;
  if (O_.per_sample) {
    double total = 0;
    for (uint32_t l = 0; l < D_.L; ++l) {
      double a = f_.alpha[l], b = f_.beta[l], n_l = static_cast<double>(D_.by_sample.size(l));
      double like = n_l * ((digamma(a) - std::log(b)) / 2 - half_log_2pi) - a / b * sample_r2_[l] / 2;
      double kl = (a - a0) * digamma(a) - std::lgamma(a) + std::lgamma(a0) + a0 * (std::log(b) - std::log(b0)) + a * (b0 - b) / b;
      total += like - kl;
    }
    return total;
  }
  // alpha is the same for every observation, so each sum over them is a few products.
  double n = static_cast<double>(D_.n), a = O_.a0 + 0.5;
  double like = n * (digamma(a) / 2 - half_log_2pi) - sum_log_beta_ / 2 - sum_tau_r2_ / 2;
  double kl = n * ((a - a0) * digamma(a) - std::lgamma(a) + std::lgamma(a0) - a0 * std::log(b0) - a) + a0 * sum_log_beta_ +
              b0 * sum_tau_;
  return like - kl;
}

// KL of q from the prior over x, y, r (normal) and s (spike and slab):
//   w KL(N(mu, sig) || N(0, 1/p_s)) + w log(w / rho) + (1 - w) log((1 - w) / (1 - rho))
double Engine::parameter_kl() const {
  auto normal = [&](const std::vector<double>& m, const std::vector<double>& v, double mu, double p) {
    return range_sum<Acc<1>>(m.size(), [&](size_t a, size_t b) {
             Acc<1> s;
             for (size_t k = a; k < b; ++k) s.v[0] += kl_normal(m[k], v[k], mu, p);
             return s;
           }).v[0];
  };
  double rho = f_.rho, p_s = f_.p_s;
  double s = range_sum<Acc<1>>(D_.U, [&](size_t a, size_t b) {
               Acc<1> sum;
               for (size_t u = a; u < b; ++u) {
                 double w = f_.s_w[u];
                 double slab = w > 0 ? w * kl_normal(f_.s_mu[u], f_.s_sig[u], 0.0, p_s) : 0.0;
                 sum.v[0] += slab + x_log_ratio(w, rho) + x_log_ratio(1 - w, 1 - rho);
               }
               return sum;
             }).v[0];
  return normal(f_.x_m, f_.x_v, O_.mu_x, O_.p_x) + normal(f_.y_m, f_.y_v, O_.mu_y, O_.p_y) +
         normal(f_.r_m, f_.r_v, O_.mu_r, O_.p_r) + s;
}

void Engine::observation_results(runtime::BigVector<double>& main, runtime::BigVector<double>& interaction,
                                 runtime::BigVector<double>& fitted) {
  size_t n = D_.n;
  main.resize(n);
  interaction.resize(n);
  fitted.resize(n);
  if (!O_.per_sample) f_.beta.resize(n);
  const double alpha = O_.a0 + 0.5;
  parallel_for(n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      main[o] = main_of(D_.obs[o]);
      interaction[o] = rs_of(o);
      fitted[o] = main[o] + interaction[o];
      if (!O_.per_sample) f_.beta[o] = alpha / D_.obs[o].tau;
    }
  });
}

double Engine::elbo(bool reuse_tau_sums) {
  if (!reuse_tau_sums) observation_pass<false>();
  return tau_terms() - parameter_kl();
}

}  // namespace vb
