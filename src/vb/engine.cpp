// Construction of the engine, the ELBO as the sum of each family's terms, and the fit's results.
#include "vb/engine.hpp"

#include <algorithm>
#include <cmath>

#include "vb/observations.hpp"

namespace vb {

using runtime::parallel_for;
using runtime::range_sum;
using runtime::SegmentPlan;

namespace {

// Plans keep the order of the colours, so that plans[colour] and the colour's own list share an
// index, as update_x assumes.
std::vector<runtime::SegmentPlan> plans_of(const Lists& lists, const std::vector<std::vector<uint32_t>>& colours) {
  std::vector<runtime::SegmentPlan> plans;
  for (const auto& colour : colours) plans.emplace_back(lists, colour);
  return plans;
}

}  // namespace

// The order matters: value_spread needs only the data, and the interaction and noise starts both
// scale by its result. start_shared follows start_interactions, which leaves s_plans unset when
// there are groups. The two refreshes come last, once every family has its starting factors.
Engine::Engine(Design& design, const Options& options) : D_(design), O_(options) {
  start_efficacy();
  start_guide_effects();
  start_genes();
  const double spread = value_spread();
  start_interactions(spread);
  start_noise(spread);
  if (!O_.groups.empty()) start_shared();
  refresh_s();
  refresh_rs();
}

// The variance of the values (1 where it is 0 or not finite): the scale of the priors that a fit
// would otherwise learn to 0 or infinity.
double Engine::value_spread() const {
  const Obs* obs = D_.obs.data();
  size_t n = D_.n;
  // Two passes, the second on deviations from the mean, keep digits that the mean of squares less
  // the squared mean would lose when the values sit far from 0. The divisor is n: values 1, 2, 3
  // give 2/3.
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
  // A NaN fails the first test and an infinity the second, so the priors scaled by this result get
  // a positive finite number.
  return var > 0 && std::isfinite(var) ? var : 1.0;
}

void Engine::start_efficacy() {
  const Options& O = O_;
  efficacy_.plans = plans_of(D_.by_x, D_.x_cell_colours);
  EfficacyFactors& F = f_.efficacy;
  // A given x_start is taken as it is and must hold one entry per guide, since guide_moments
  // indexes it by guide.
  std::vector<double> start = O.x_start.empty() ? std::vector<double>(D_.I, O.mu_x) : O.x_start;
  F.j.assign(D_.I, 0.0);
  if (!D_.pooled()) {
    F.x_0 = std::move(start);
    // The factor starts with a hundredth of the prior's standard deviation, so nearly at its
    // starting point.
    F.u_v.assign(D_.I, 1e-4 / O.p_x);
    F.x_m.assign(D_.I, 0.0);
    F.x_v.assign(D_.I, 0.0);
  } else {
    F.q = O.q;
    F.xbar_m = std::move(start);
    F.xbar_v.assign(D_.I, 1e-4 / O.p_x);
    F.t_m.assign(D_.I, 0.0);
    F.t_v.assign(D_.I, 0.0);
    // Intercept 0 and slope 1 make each cell x | xbar ~ N(xbar, u_v), so every sample starts at
    // its guide's mean. Where no truncation binds, guide_moments then gives x_m = xbar_m, x_d =
    // u_v and x_k = 0.
    F.x_0.assign(D_.X, 0.0);
    F.x_s.assign(D_.X, 1.0);
    F.u_v.assign(D_.X, 1e-4 / O.q);
    for (auto* v : {&F.x_m, &F.x_v, &F.x_d, &F.x_k}) v->assign(D_.X, 0.0);
    // Only the pooled model stores its sums: set_guide and q_evidence read them again at other
    // values of q, while the other model uses them up inside update_x.
    efficacy_.sums.resize(D_.X);
  }
  // Turns the parameters above into moments; the zeros assigned to x_m, x_v and the like are only
  // storage until this runs.
  refresh_efficacy();
}

void Engine::start_guide_effects() {
  if (!O_.guide_effects) return;
  f_.guide.p_e = O_.p_e;
  f_.guide.e_m.assign(D_.X, 0.0);
  f_.guide.e_v.assign(D_.X, 1.0 / O_.p_e);
  guide_.sums.resize(D_.X);
}

void Engine::start_genes() {
  const Options& O = O_;
  genes_.plans = plans_of(D_.by_cell, D_.y_colours);
  // Widening G first keeps the product G * L out of 32-bit arithmetic.
  f_.genes.y_m = O.y_start.empty() ? std::vector<double>(size_t{D_.G} * D_.L, O.mu_y) : O.y_start;
  f_.genes.y_v.assign(size_t{D_.G} * D_.L, 1e-4 / O.p_y);
  f_.genes.b_m.assign(D_.L, 0.0);
  // Without an intercept b stays a point at 0, with no variance to add.
  f_.genes.b_v.assign(D_.L, O.intercept ? 1e-4 : 0.0);
  const Obs* obs = D_.obs.data();
  size_t n = D_.n;
  if (O.intercept) {
    genes_.sample_slots.assign(D_.L, 0.0);
    std::vector<double> with(D_.L, 0.0);
    for (size_t o = 0; o < n; ++o) {
      genes_.sample_slots[obs[o].sample] += obs[o].slots;
      with[obs[o].sample] += obs[o].slots > 0;
    }
    // Mean slots per observation among those that have any: observations of 0, 1 and 2 slots give
    // 3 / 2 = 1.5. A sample with none gets 0 rather than 0 / 0.
    for (uint32_t l = 0; l < D_.L; ++l) genes_.sample_slots[l] = with[l] > 0 ? genes_.sample_slots[l] / with[l] : 0.0;
    if (O.order_offsets) start_offsets();
  }
}

// An offset for sample l's constructs of k >= 2 targeted genes only where control-only constructs pin
// b_l and singles pin the gene effects there: against the singles' sum it is then identified.
void Engine::start_offsets() {
  constexpr size_t K1 = kSlots + 1;
  // One row of kSlots + 1 orders per sample, flagged where an observation of that order exists.
  std::vector<uint8_t> seen(size_t{D_.L} * K1, 0);
  for (size_t o = 0; o < D_.n; ++o) seen[size_t{D_.obs[o].sample} * K1 + D_.obs[o].order] = 1;
  // Variance 0 marks a pair without an offset. A sample with orders 0, 1 and 3 gets one at 3 only;
  // a sample with orders 0 and 2 gets none.
  std::vector<double> o_v(seen.size(), 0.0);
  bool any = false;
  for (size_t l = 0; l < D_.L; ++l)
    for (size_t k = 2; k < K1; ++k)
      if (seen[l * K1] && seen[l * K1 + 1] && seen[l * K1 + k]) o_v[l * K1 + k] = 1e-4, any = true;
  // o_m and o_v stay empty when no sample qualifies.
  if (!any) return;
  f_.genes.o_m.assign(o_v.size(), 0.0);
  f_.genes.o_v = std::move(o_v);
}

void Engine::start_interactions(double spread) {
  const Options& O = O_;
  terms_.r_plans = plans_of(D_.by_key, D_.key_colours);
  if (O.groups.empty()) terms_.s_plans = plans_of(D_.by_icell, D_.cell_colours);
  f_.interactions.r_m.assign(D_.K, O.mu_r);
  f_.interactions.p_r = O.p_r;
  f_.interactions.r_v.assign(D_.K, 1.0 / O.p_r);
  if (O.learn_p_r) terms_.r_sums.resize(D_.K);
  f_.interactions.s_w.assign(D_.U, O.rho);
  f_.interactions.s_mu.assign(D_.U, 0.0);
  f_.interactions.s_sig.assign(D_.U, 1.0 / O.p_s);
  f_.interactions.rho.fill(O.rho);
  f_.interactions.p_s.fill(O.p_s);
  for (uint8_t k : D_.cell_order) terms_.cells_of_order[k] += 1;
  // Ends true only if no construct has more than one key; a single construct with two clears it.
  for (uint32_t c = 0; c < D_.C; ++c) terms_.lone_terms &= D_.construct_keys.size(c) <= 1;
  // A precision scales as one over the variance of the values, so the cap falls as the spread
  // grows.
  terms_.p_s_cap = kPsCap / spread;
}

void Engine::start_noise(double spread) {
  const Options& O = O_;
  Obs* obs = D_.obs.data();
  size_t n = D_.n;
  f_.noise.b0 = O.b0;
  if (D_.weight) {
    noise_.sum_log_w = range_sum<Acc<1>>(n, [&](size_t a, size_t b) {
                         Acc<1> s;
                         for (size_t o = a; o < b; ++o) s.v[0] += std::log(D_.weight[o]);
                         return s;
                       }).v[0];
  }
  // The negated test also catches NaN. The prior mean of tau becomes a0 / b0 = 1 / spread: a0 = 2
  // and spread 4 give b0 = 8 and <tau> = 0.25. This must precede the starts of beta and tau below,
  // which read b0.
  if (!(f_.noise.b0 > 0)) f_.noise.b0 = O.a0 * spread;
  noise_.b0_floor = O.a0 * spread * 1e-12;
  noise_.sample_count.assign(D_.L, 0.0);
  for (size_t o = 0; o < n; ++o) noise_.sample_count[obs[o].sample] += 1;
  // q(tau) starts at Gamma(alpha, alpha b0 / a0): <tau> = a0 / b0, the prior mean.
  if (O.per_sample) {
    for (uint32_t l = 0; l < D_.L; ++l) {
      // Half a count per observation is added to the shape: a0 = 2, b0 = 8 and 10 observations
      // give alpha = 7 and beta = 28, whose ratio is still 0.25.
      f_.noise.alpha.push_back(O.a0 + noise_.sample_count[l] / 2);
      f_.noise.beta.push_back(f_.noise.alpha[l] * f_.noise.b0 / O.a0);
    }
    parallel_for(n, [&](size_t a, size_t b) {
      for (size_t o = a; o < b; ++o) obs[o].tau = weight(o) * (f_.noise.alpha[obs[o].sample] / f_.noise.beta[obs[o].sample]);
    });
    // No outliers until update_outliers (h = 1, the records' w <tau> as above), q(lambda) the prior.
    if (O.contaminated) {
      f_.noise.outlier.assign(n, 0.0);
      f_.noise.outlier_lambda.assign(n, O.k);
      f_.noise.pi.assign(D_.L, O.pi);
      f_.noise.k = O.k;
    }
  } else {
    // Here each observation has its own tau, so its shape gains just one half.
    double alpha = O.a0 + 0.5, tau = alpha / (alpha * f_.noise.b0 / O.a0);
    parallel_for(n, [&](size_t a, size_t b) {
      for (size_t o = a; o < b; ++o) obs[o].tau = weight(o) * tau;
    });
  }
}

// Every block at its prior's q (no data yet).
void Engine::start_shared() {
  const Options& O = O_;
  shared_.layout = shared_layout(D_, O.groups);
  // With groups the cells are updated in the layout's colours instead of the design's.
  terms_.s_plans = plans_of(D_.by_icell, shared_.layout.cell_colours);
  const double rho = std::clamp(O.rho, kRhoBound, 1 - kRhoBound);
  f_.shared.priors.assign(size_t{shared_.layout.groups} * (kSlots + 1), SharedPrior{rho, O.p_s, rho, O.p_s});
  f_.shared.formed = f_.shared.priors;
  // Flags the (group, order) pairs that at least one block draws on; the other priors in the table
  // belong to no block.
  shared_.prior_used.assign(f_.shared.priors.size(), 0);
  for (uint32_t b = 0; b < shared_.layout.blocks(); ++b)
    shared_.prior_used[size_t{shared_.layout.block_group[b]} * (kSlots + 1) + shared_.layout.block_order[b]] = 1;
  f_.shared.s_A.assign(D_.U, 0.0);
  f_.shared.s_b.assign(D_.U, 0.0);
  for (auto* v : {&f_.shared.d_w, &f_.shared.d_m, &f_.shared.d_v}) v->resize(D_.U);
  for (auto* v : {&f_.shared.a_w, &f_.shared.a_m, &f_.shared.a_v, &f_.shared.a_h}) v->resize(shared_.layout.blocks());
  f_.shared.a_scale.assign(shared_.layout.blocks(), 1.0);
  terms_.es.resize(D_.U);
  terms_.es2.resize(D_.U);
  for (uint32_t b = 0; b < shared_.layout.blocks(); ++b) set_block(b, false);  // the prior's
}

void Engine::release_work() {
  efficacy_.plans.clear();
  // Assigning an empty vector gives the memory back, which clear() would not. Once these sums are
  // gone, update_x, learn_q and q_profile can no longer run.
  efficacy_.sums = std::vector<Acc<2>>();
  guide_.sums = std::vector<Acc<2>>();
  genes_.plans.clear();
  terms_.r_plans.clear();
  terms_.s_plans.clear();
  partial_ = std::vector<Acc<2>>();
  terms_.r_sums = std::vector<Acc<2>>();
  terms_.ds = std::vector<double>();
}

// ELBO (docs/model.md, "ELBO"): the noise's terms less each family's KL from its prior, summed in
// this order (another order changes the last bits).
double Engine::elbo(const ObservationSums& pass) const {
  return tau_terms(pass) - (x_kl() + e_kl() + y_kl() + r_kl() + b_kl() + s_kl());
}

void Engine::observation_results(runtime::BigVector<double>& main, runtime::BigVector<double>& interaction,
                                 runtime::BigVector<double>& fitted) {
  size_t n = D_.n;
  main.resize(n);
  interaction.resize(n);
  fitted.resize(n);
  if (!O_.per_sample) f_.noise.beta.resize(n);
  const double alpha = O_.a0 + 0.5;
  parallel_for(n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      const Obs& R = D_.obs[o];
      main[o] = main_of(R);
      interaction[o] = rs_of(R);
      fitted[o] = intercept(R) + main[o] + interaction[o];
      // The records hold only w <tau>, so the weight is divided out before solving <tau> = alpha /
      // beta: alpha = 2.5, w = 2 and a stored 1 give beta = 2.5 / 0.5 = 5.
      if (!O_.per_sample) f_.noise.beta[o] = alpha / (R.tau / weight(o));
    }
  });
}

// Averages r over the distinct keys of each cell, however many observations repeat a key: 0.2 met
// three times and 0.4 once give 0.3. A cell with no keys gets 0.
std::vector<double> Engine::cell_mean_r() const {
  std::vector<double> mean(D_.U, 0.0);
  // Holds the last cell that counted each key, so nothing needs resetting between cells; kNone
  // must not be a cell's index.
  std::vector<uint32_t> seen(D_.K, kNone);
  for (uint32_t u = 0; u < D_.U; ++u) {
    double sum = 0, count = 0;
    for (uint64_t e = D_.by_icell.offset[u]; e < D_.by_icell.offset[u + 1]; ++e) {
      const Obs& R = D_.obs[D_.by_icell.items[e]];
      const uint32_t *keys = D_.keys_of(R), *cells = D_.cells_of(R);
      for (size_t j = 0, terms = D_.terms(R); j < terms; ++j) {
        // A construct's terms may lie in several cells, so those outside u are passed over.
        if (cells[j] != u || seen[keys[j]] == u) continue;
        seen[keys[j]] = u;
        sum += f_.interactions.r_m[keys[j]];
        count += 1;
      }
    }
    mean[u] = count > 0 ? sum / count : 0.0;
  }
  return mean;
}

}  // namespace vb
