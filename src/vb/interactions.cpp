// Interactions (docs/model.md, "Interactions"): r per key and s per cell (spike and slab), rho and p_s,
// and their KL (p_r is key_prior.cpp's; shared blocks are shared.cpp's).
#include <algorithm>
#include <cmath>

#include "vb/normal_kl.hpp"
#include "vb/observations.hpp"
#include "vb/special.hpp"

namespace vb {

using runtime::parallel_for;
using runtime::range_sum;
using runtime::segment_sums;

// <s>, <s^2> per cell and <r^2> per key, as the passes read them, from the factors.
void Engine::refresh_s() {
  terms_.es.resize(D_.U);
  terms_.es2.resize(D_.U);
  terms_.er2.resize(D_.K);
  parallel_for(D_.U, [&](size_t a, size_t b) {
    for (size_t u = a; u < b; ++u) {
      terms_.es[u] = f_.interactions.s_w[u] * f_.interactions.s_mu[u];
      terms_.es2[u] = f_.interactions.s_w[u] * (f_.interactions.s_mu[u] * f_.interactions.s_mu[u] + f_.interactions.s_sig[u]);
    }
  });
  parallel_for(D_.K, [&](size_t a, size_t b) {
    for (size_t t = a; t < b; ++t) terms_.er2[t] = f_.interactions.r_m[t] * f_.interactions.r_m[t] + f_.interactions.r_v[t];
  });
}

// Which of an observation's terms has this key (or cell): it is in one at most.
inline uint32_t term_of(const uint32_t* codes, uint32_t code) {
  uint32_t j = 0;
  while (codes[j] != code) ++j;
  return j;
}

// r_t over the observations of key t, with cell u the term's, E = d - <b> - main - the other terms:
//   precision = p_r + sum T <s_u^2>;  mean = (p_r mu_r + sum T <s_u> E) / precision
// E is the record's rest (every term out) with this term's <r_t><s_u> back: the work per
// observation is the same whatever its number of terms. Once r_t is set, its records take the
// change of their term (no two keys of a colour share an observation).
void Engine::update_r(size_t colour) {
  Obs* obs = D_.obs.data();
  with_terms(terms_.lone_terms, [&](auto keep) {
    auto kernel = [&](uint32_t t, const uint32_t* items, size_t count) {
      Acc<2> sum;
      const double r = f_.interactions.r_m[t];
      for (size_t e = 0; e < count; ++e) {
        const Obs& R = obs[items[e]];
        uint32_t u = D_.cells_of(R)[term_of(D_.keys_of(R), t)];
        double s = terms_.es[u];
        double E = R.rest - intercept(R) + (keep ? r * s : 0.0);
        sum.v[0] += R.tau * terms_.es2[u];
        sum.v[1] += R.tau * s * E;
      }
      return sum;
    };
    auto store = [&](uint32_t t, const Acc<2>& sum) {
      if (O_.learn_p_r) terms_.r_sums[t] = sum;
      double precision = f_.interactions.p_r + sum.v[0], before = f_.interactions.r_m[t];
      f_.interactions.r_m[t] = (f_.interactions.p_r * O_.mu_r + sum.v[1]) / precision;
      f_.interactions.r_v[t] = 1.0 / precision;
      terms_.er2[t] = f_.interactions.r_m[t] * f_.interactions.r_m[t] + f_.interactions.r_v[t];
      return f_.interactions.r_m[t] - before;
    };
    auto after = [&](uint32_t t, const uint32_t* items, size_t count, double change) {
      if (change == 0) return;
      for (size_t e = 0; e < count; ++e) {
        Obs& R = obs[items[e]];
        R.rest -= change * terms_.es[D_.cells_of(R)[term_of(D_.keys_of(R), t)]];
      }
    };
    if constexpr (keep) segment_sums<Acc<2>>(terms_.r_plans[colour], D_.by_key, partial_, kernel, store, after);
    else segment_sums<Acc<2>>(terms_.r_plans[colour], D_.by_key, partial_, kernel, store);
  });
}

// s_u over the observations of cell u (spike and slab of its order k), key t the term's:
//   sig = 1 / (p_s,k + sum T <r^2>);  mu = sig sum T <r> E
//   logit w = logit rho_k + log(p_s,k sig) / 2 + mu^2 / (2 sig)
// E is the record's rest (formed with <s> as they were then, kept by the r pass) with this term
// back and every other term's change of <s> since (terms_.ds). The records are only read: a colour's
// cells share the records' cache lines (a construct's samples lie side by side, each in its own
// cell), and writes to them from several threads cost more than the loop over the terms.
template <bool kKeep>
Acc<2> Engine::s_sums(uint32_t u, const uint32_t* items, size_t count) const {
  const Obs* obs = D_.obs.data();
  Acc<2> sum;
  for (size_t e = 0; e < count; ++e) {
    const Obs& R = obs[items[e]];
    const uint32_t *keys = D_.keys_of(R), *cells = D_.cells_of(R);
    uint32_t t = keys[0];
    double E = R.rest - intercept(R);
    if (kKeep) {
      double changes = 0;
      for (size_t j = 0, terms = D_.terms(R); j < terms; ++j) {
        if (cells[j] == u) t = keys[j];
        else changes += f_.interactions.r_m[keys[j]] * terms_.ds[cells[j]];
      }
      E += f_.interactions.r_m[t] * terms_.es[u] - changes;
    }
    sum.v[0] += R.tau * terms_.er2[t];
    sum.v[1] += R.tau * f_.interactions.r_m[t] * E;
  }
  return sum;
}
template Acc<2> Engine::s_sums<false>(uint32_t, const uint32_t*, size_t) const;
template Acc<2> Engine::s_sums<true>(uint32_t, const uint32_t*, size_t) const;

void Engine::update_s(size_t colour) {
  std::array<double, kSlots + 1> logit_rho{};
  for (int k = 2; k <= kSlots; ++k) logit_rho[k] = logit(f_.interactions.rho[k]);
  with_terms(terms_.lone_terms, [&](auto keep) {
    segment_sums<Acc<2>>(
        terms_.s_plans[colour], D_.by_icell, partial_,
        [&](uint32_t u, const uint32_t* items, size_t count) { return s_sums<decltype(keep)::value>(u, items, count); },
        [&](uint32_t u, const Acc<2>& sum) {
          int k = D_.cell_order[u];
          double p_s = f_.interactions.p_s[k];
          double sig = 1.0 / (p_s + sum.v[0]);
          double mu = sig * sum.v[1];
          f_.interactions.s_sig[u] = sig;
          f_.interactions.s_mu[u] = mu;
          f_.interactions.s_w[u] = logistic(logit_rho[k] + std::log(p_s * sig) / 2 + mu * mu / (2 * sig));
          double before = terms_.es[u];
          terms_.es[u] = f_.interactions.s_w[u] * mu;
          terms_.es2[u] = f_.interactions.s_w[u] * (mu * mu + sig);
          if (keep) terms_.ds[u] = terms_.es[u] - before;
        });
  });
}

// rho_k = mean of w over the cells of order k, within [1e-12, 1 - 1e-12]: where every w of an order
// is within rounding of 1, their mean rounds to 1 while some 1 - w does not, and the bound's
// (1 - w) log((1 - w) / (1 - rho)) is infinite (the ELBO is concave in rho, so the bounded mean is
// still its best within the bounds).
void Engine::learn_rho() {
  Acc<kSlots + 1> sums = range_sum<Acc<kSlots + 1>>(D_.U, [&](size_t a, size_t b) {
    Acc<kSlots + 1> s;
    for (size_t u = a; u < b; ++u) s.v[D_.cell_order[u]] += f_.interactions.s_w[u];
    return s;
  });
  for (int k = 2; k <= kSlots; ++k)
    if (terms_.cells_of_order[k] > 0) f_.interactions.rho[k] = std::clamp(sums.v[k] / terms_.cells_of_order[k], kRhoBound, 1 - kRhoBound);
}

// p_s,k = sum w / sum w (mu^2 + sig) over the cells of order k, at most its cap (the ELBO is
// concave in p_s, so the capped value is still its best).
void Engine::learn_p_s() {
  using Sums = Acc<2 * (kSlots + 1)>;
  Sums sums = range_sum<Sums>(D_.U, [&](size_t a, size_t b) {
    Sums s;
    for (size_t u = a; u < b; ++u) {
      int k = D_.cell_order[u];
      s.v[2 * k] += f_.interactions.s_w[u];
      s.v[2 * k + 1] += terms_.es2[u];
    }
    return s;
  });
  for (int k = 2; k <= kSlots; ++k)
    if (sums.v[2 * k] > 0) f_.interactions.p_s[k] = std::min(sums.v[2 * k] / sums.v[2 * k + 1], terms_.p_s_cap);
}

double Engine::r_kl() const {
  return normal_kl(f_.interactions.r_m, f_.interactions.r_v, O_.mu_r, f_.interactions.p_r);
}

// Per cell, the spike and slab of its order:
//   w KL(N(mu, sig) || N(0, 1/p_s)) + w log(w / rho) + (1 - w) log((1 - w) / (1 - rho))
double Engine::s_kl() const {
  return shared() ? shared_kl() : range_sum<Acc<1>>(D_.U, [&](size_t a, size_t b) {
               Acc<1> sum;
               for (size_t u = a; u < b; ++u) {
                 int k = D_.cell_order[u];
                 double w = f_.interactions.s_w[u], rho = f_.interactions.rho[k];
                 double slab = w > 0 ? w * kl_normal(f_.interactions.s_mu[u], f_.interactions.s_sig[u], 0.0, f_.interactions.p_s[k]) : 0.0;
                 sum.v[0] += slab + x_log_ratio(w, rho) + x_log_ratio(1 - w, 1 - rho);
               }
               return sum;
             }).v[0];
}

}  // namespace vb
