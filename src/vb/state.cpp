// The fit's factors as one vector of unconstrained coordinates, for extrapolating whole iterations.
#include <algorithm>
#include <cmath>

#include "vb/engine.hpp"
#include "vb/special.hpp"

namespace vb {

namespace {

// Variances and precisions in logs, probabilities as logits, so that any extrapolated point is a
// valid factor. A probability that rounds to 0 or 1 stays within reach of the logistic.
enum class Map { identity, log, logit };

inline double forward(double value, Map map) {
  switch (map) {
    case Map::log: return std::log(value);
    case Map::logit: return std::fmin(std::fmax(logit(value), -50.0), 50.0);
    default: return value;
  }
}

inline double inverse(double value, Map map) {
  switch (map) {
    case Map::log: return std::exp(value);
    case Map::logit: return logistic(value);
    default: return value;
  }
}

}  // namespace

// Every factor the iterations change (fixed hyperparameters stay as given, bit for bit), except
// per-observation precisions (n of them; the next tau update makes them again from the means), in
// families of coordinates that move alike (visit's third argument: the family's number).
template <class Visit>
void Engine::visit_state(Visit&& visit) {
  uint8_t family = 0;
  auto each = [&](auto& values, Map map) {
    for (double& value : values) visit(value, map, family);
    ++family;
  };
  each(f_.efficacy.x_0, Map::identity);  // the efficacies' parameters: their moments are made from them
  each(f_.efficacy.u_v, Map::log);
  if (D_.pooled()) {
    each(f_.efficacy.xbar_m, Map::identity);
    each(f_.efficacy.xbar_v, Map::log);
    each(f_.efficacy.x_s, Map::log);
    if (O_.learn_q) visit(f_.efficacy.q, Map::log, family++);
  }
  if (O_.guide_effects) {
    each(f_.guide.e_m, Map::identity);
    each(f_.guide.e_v, Map::log);
    visit(f_.guide.p_e, Map::log, family++);
  }
  each(f_.genes.y_m, Map::identity);
  each(f_.genes.y_v, Map::log);
  each(f_.interactions.r_m, Map::identity);
  each(f_.interactions.r_v, Map::log);
  if (O_.learn_p_r) visit(f_.interactions.p_r, Map::log, family++);
  if (shared()) {  // a block's q is made from its cells' data (A, b): any A > 0 and b give one
    each(f_.shared.s_A, Map::log);
    each(f_.shared.s_b, Map::identity);
    each(f_.shared.a_scale, Map::log);
  } else {
    each(f_.interactions.s_w, Map::logit);
    each(f_.interactions.s_mu, Map::identity);
    each(f_.interactions.s_sig, Map::log);
  }
  if (O_.intercept) {
    each(f_.genes.b_m, Map::identity);
    each(f_.genes.b_v, Map::log);
  }
  if (O_.per_sample) each(f_.noise.beta, Map::log);
  // The outlier share and scale creep together, as a mixture's weight and spread do in EM.
  if (O_.contaminated && O_.learn_pi) for (double& pi : f_.noise.pi) visit(pi, Map::logit, family);
  if (O_.contaminated && O_.learn_k) visit(f_.noise.k, Map::log, family);
  ++family;
  for (int k = 2; k <= kSlots; ++k)
    if (terms_.cells_of_order[k] > 0 && O_.learn_rho && !shared()) visit(f_.interactions.rho[k], Map::logit, family);
  for (size_t i = 0; i < f_.shared.priors.size(); ++i) {
    if (!O_.learn_rho || !shared_.prior_used[i]) continue;
    if (shared_.layout.group_has_a[i / (kSlots + 1)]) visit(f_.shared.priors[i].rho_a, Map::logit, family);
    visit(f_.shared.priors[i].rho_d, Map::logit, family);
  }
  ++family;
  for (int k = 2; k <= kSlots; ++k)
    if (terms_.cells_of_order[k] > 0 && O_.learn_p_s && !shared()) visit(f_.interactions.p_s[k], Map::log, family);
  for (size_t i = 0; i < f_.shared.priors.size(); ++i) {
    if (!O_.learn_p_s || !shared_.prior_used[i]) continue;
    if (shared_.layout.group_has_a[i / (kSlots + 1)]) visit(f_.shared.priors[i].p_a, Map::log, family);
    visit(f_.shared.priors[i].p_d, Map::log, family);
  }
  ++family;
  if (O_.learn_b0) visit(f_.noise.b0, Map::log, family);
}

std::vector<uint8_t> Engine::state_families() {
  std::vector<uint8_t> families;
  visit_state([&](double&, Map, uint8_t family) { families.push_back(family); });
  return families;
}

std::vector<double> Engine::state() {
  std::vector<double> t;
  visit_state([&](double& value, Map map, uint8_t) { t.push_back(forward(value, map)); });
  return t;
}

void Engine::set_state(const std::vector<double>& t) {
  size_t k = 0;
  visit_state([&](double& value, Map map, uint8_t) { value = inverse(t[k++], map); });
  if (O_.guide_effects) f_.guide.p_e = std::clamp(f_.guide.p_e, kPeRange.low, kPeRange.high);
  if (O_.learn_p_r) f_.interactions.p_r = std::clamp(f_.interactions.p_r, kPrRange.low, kPrRange.high);
  if (D_.pooled()) f_.efficacy.q = std::clamp(f_.efficacy.q, kQRange.low, kQRange.high);
  refresh_efficacy();
  if (O_.contaminated) {  // within the ranges their updates keep them in
    for (double& pi : f_.noise.pi) pi = std::clamp(pi, kPiRange.low, kPiRange.high);
    f_.noise.k = std::clamp(f_.noise.k, kKRange.low, kKRange.high);
  }
  if (O_.per_sample) sample_precisions_to_records();
  if (shared()) {  // the blocks as the s pass would make them from their data with these priors
    for (SharedPrior& P : f_.shared.priors) {
      P.rho_a = std::clamp(P.rho_a, kRhoBound, 1 - kRhoBound), P.rho_d = std::clamp(P.rho_d, kRhoBound, 1 - kRhoBound);
      P.p_a = std::min(P.p_a, terms_.p_s_cap), P.p_d = std::min(P.p_d, terms_.p_s_cap);
    }
    f_.shared.formed = f_.shared.priors;
    runtime::parallel_for(shared_.layout.blocks(), [&](size_t a, size_t b) {
      for (size_t j = a; j < b; ++j) set_block(static_cast<uint32_t>(j), false);
    });
  }
  refresh_s();
  refresh_rs();
}

std::vector<double> Engine::observation_precisions() const {
  if (O_.per_sample) return {};
  std::vector<double> tau(D_.n);
  runtime::parallel_for(D_.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) tau[o] = D_.obs[o].tau;
  });
  return tau;
}

void Engine::restore(const Factors& factors, const std::vector<double>& tau) {
  f_ = factors;
  if (O_.per_sample) {
    sample_precisions_to_records();
  } else {
    Obs* obs = D_.obs.data();
    runtime::parallel_for(D_.n, [&](size_t a, size_t b) {
      for (size_t o = a; o < b; ++o) obs[o].tau = tau[o];
    });
  }
  refresh_s();
  refresh_rs();
}

size_t Engine::count_call_changes(std::vector<uint8_t>& calls) const {
  if (calls.size() != D_.U) calls.assign(D_.U, 2);
  size_t changed = 0;
  for (uint32_t u = 0; u < D_.U; ++u) {
    uint8_t now = f_.interactions.s_w[u] > 0.5;
    changed += now != calls[u];
    calls[u] = now;
  }
  return changed;
}

}  // namespace vb
