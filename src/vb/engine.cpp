// The coordinate updates of x, y, the intercept, r, s and tau, the hyperparameters, and the ELBO.
#include "vb/engine.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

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

// f(std::integral_constant<uint32_t, slots>): loops over a record's slots of a count known at
// compile time unroll as the three slots of a triple did (one predictable branch per record).
template <class F>
inline auto with_slots(uint32_t slots, F&& f) {
  switch (slots) {
    case 0: return f(std::integral_constant<uint32_t, 0>{});
    case 1: return f(std::integral_constant<uint32_t, 1>{});
    case 2: return f(std::integral_constant<uint32_t, 2>{});
    case 3: return f(std::integral_constant<uint32_t, 3>{});
    default: return f(std::integral_constant<uint32_t, kSlots>{});
  }
}

}  // namespace

Engine::Engine(Design& design, const Options& options)
    : D_(design), O_(options),
      x_plans_(plans_of(design.by_x, design.x_cell_colours)),
      y_plans_(plans_of(design.by_cell, design.y_colours)),
      r_plans_(plans_of(design.by_key, design.key_colours)),
      s_plans_(options.groups.empty() ? plans_of(design.by_icell, design.cell_colours) : std::vector<SegmentPlan>{}) {
  const Options& O = O_;
  f_.x_m = O.x_start.empty() ? std::vector<double>(D_.I, O.mu_x) : O.x_start;
  f_.x_v.assign(D_.I, 1e-4 / O.p_x);
  if (D_.pooled()) {
    f_.q = O.q;
    f_.xbar_m = f_.x_m;
    f_.xbar_v = f_.x_v;
    f_.u_v.assign(D_.X, 1e-4 / O.q);
    f_.x_s.assign(D_.X, 1.0);
    f_.x_m.resize(D_.X);
    f_.x_v.resize(D_.X);
    for (uint32_t i = D_.I; i-- > 0;) {
      for (uint32_t l = 0; l < D_.L; ++l) {
        f_.x_m[D_.xcell(i, l)] = f_.xbar_m[i];
        f_.x_v[D_.xcell(i, l)] = f_.xbar_v[i] + f_.u_v[D_.xcell(i, l)];
      }
    }
    x_sums_.resize(D_.X);
  }
  f_.y_m = O.y_start.empty() ? std::vector<double>(size_t{D_.G} * D_.L, O.mu_y) : O.y_start;
  f_.y_v.assign(size_t{D_.G} * D_.L, 1e-4 / O.p_y);
  f_.r_m.assign(D_.K, O.mu_r);
  f_.p_r = O.p_r;
  f_.r_v.assign(D_.K, 1.0 / O.p_r);
  if (O.learn_p_r) r_sums_.resize(D_.K);
  f_.s_w.assign(D_.U, O.rho);
  f_.s_mu.assign(D_.U, 0.0);
  f_.s_sig.assign(D_.U, 1.0 / O.p_s);
  f_.b_m.assign(D_.L, 0.0);
  f_.b_v.assign(D_.L, O.intercept ? 1e-4 : 0.0);
  f_.rho.fill(O.rho);
  f_.p_s.fill(O.p_s);
  f_.b0 = O.b0;
  for (uint8_t k : D_.cell_order) cells_of_order_[k] += 1;
  for (uint32_t c = 0; c < D_.C; ++c) lone_terms_ &= D_.construct_keys.size(c) <= 1;
  Obs* obs = D_.obs.data();
  size_t n = D_.n;
  if (D_.weight) {
    sum_log_w_ = range_sum<Acc<1>>(n, [&](size_t a, size_t b) {
                   Acc<1> s;
                   for (size_t o = a; o < b; ++o) s.v[0] += std::log(D_.weight[o]);
                   return s;
                 }).v[0];
  }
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
  sample_count_.assign(D_.L, 0.0);
  for (size_t o = 0; o < n; ++o) sample_count_[obs[o].sample] += 1;
  if (O.intercept) {
    sample_slots_.assign(D_.L, 0.0);
    std::vector<double> with(D_.L, 0.0);
    for (size_t o = 0; o < n; ++o) {
      sample_slots_[obs[o].sample] += obs[o].slots;
      with[obs[o].sample] += obs[o].slots > 0;
    }
    for (uint32_t l = 0; l < D_.L; ++l) sample_slots_[l] = with[l] > 0 ? sample_slots_[l] / with[l] : 0.0;
  }
  // q(tau) starts at Gamma(alpha, alpha b0 / a0): <tau> = a0 / b0, the prior mean.
  if (O.per_sample) {
    sample_r2_.resize(D_.L);
    sample_abs_.resize(D_.L);
    for (uint32_t l = 0; l < D_.L; ++l) {
      f_.alpha.push_back(O.a0 + sample_count_[l] / 2);
      f_.beta.push_back(f_.alpha[l] * f_.b0 / O.a0);
    }
    parallel_for(n, [&](size_t a, size_t b) {
      for (size_t o = a; o < b; ++o) obs[o].tau = weight(o) * (f_.alpha[obs[o].sample] / f_.beta[obs[o].sample]);
    });
    // No outliers until update_outliers (h = 1, the records' w <tau> as above), q(lambda) the prior.
    if (O.contaminated) {
      f_.outlier.assign(n, 0.0);
      f_.outlier_lambda.assign(n, O.k);
      f_.pi.assign(D_.L, O.pi);
      f_.k = O.k;
      sample_outlier_r2_.assign(D_.L, 0.0);
      sample_r_.assign(D_.L, 0.0);
      sample_entropy_.assign(D_.L, 0.0);
    }
  } else {
    double alpha = O.a0 + 0.5, tau = alpha / (alpha * f_.b0 / O.a0);
    parallel_for(n, [&](size_t a, size_t b) {
      for (size_t o = a; o < b; ++o) obs[o].tau = weight(o) * tau;
    });
  }
  if (!O.groups.empty()) {
    layout_ = shared_layout(D_, O.groups);
    s_plans_ = plans_of(D_.by_icell, layout_.cell_colours);
    const double rho = std::clamp(O.rho, kRhoBound, 1 - kRhoBound);
    f_.shared.assign(size_t{layout_.groups} * (kSlots + 1), SharedPrior{rho, O.p_s, rho, O.p_s});
    f_.formed = f_.shared;
    prior_used_.assign(f_.shared.size(), 0);
    for (uint32_t b = 0; b < layout_.blocks(); ++b)
      prior_used_[size_t{layout_.block_group[b]} * (kSlots + 1) + layout_.block_order[b]] = 1;
    f_.s_A.assign(D_.U, 0.0);
    f_.s_b.assign(D_.U, 0.0);
    for (auto* v : {&f_.d_w, &f_.d_m, &f_.d_v}) v->resize(D_.U);
    for (auto* v : {&f_.a_w, &f_.a_m, &f_.a_v, &f_.a_h}) v->resize(layout_.blocks());
    f_.a_scale.assign(layout_.blocks(), 1.0);
    es_.resize(D_.U);
    es2_.resize(D_.U);
    for (uint32_t b = 0; b < layout_.blocks(); ++b) set_block(b, false);  // the prior's
  }
  refresh_s();
  refresh_rs();
}

void Engine::release_work() {
  x_plans_.clear();
  x_sums_ = std::vector<Acc<2>>();
  y_plans_.clear();
  r_plans_.clear();
  s_plans_.clear();
  partial_ = std::vector<Acc<2>>();
  r_sums_ = std::vector<Acc<2>>();
  ds_ = std::vector<double>();
}

inline double Engine::main_of(const Obs& R) const {
  return with_slots(R.slots, [&](auto slots) {
    double m = 0;
    for (uint32_t p = 0; p < slots; ++p)
      m += f_.x_m[D_.xcell(R.guide[p], R.sample)] * f_.y_m[D_.cell(R.guide[p], R.sample)];
    return m;
  });
}

inline double Engine::rs_of(const Obs& R) const {
  const uint32_t *keys = D_.keys_of(R), *cells = D_.cells_of(R);
  double rs = 0;
  for (size_t j = 0, terms = D_.terms(R); j < terms; ++j) rs += f_.r_m[keys[j]] * es_[cells[j]];
  return rs;
}

void Engine::refresh_s() {
  es_.resize(D_.U);
  es2_.resize(D_.U);
  er2_.resize(D_.K);
  parallel_for(D_.U, [&](size_t a, size_t b) {
    for (size_t u = a; u < b; ++u) {
      es_[u] = f_.s_w[u] * f_.s_mu[u];
      es2_[u] = f_.s_w[u] * (f_.s_mu[u] * f_.s_mu[u] + f_.s_sig[u]);
    }
  });
  parallel_for(D_.K, [&](size_t a, size_t b) {
    for (size_t t = a; t < b; ++t) er2_[t] = f_.r_m[t] * f_.r_m[t] + f_.r_v[t];
  });
}

void Engine::refresh_rs() {
  parallel_for(D_.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) D_.obs[o].rs = rs_of(D_.obs[o]);
  });
}

// x cell (i, l) over the observations holding guide i in its sample(s) (k slots, all in y cell c),
// T = w <tau>, with the data's P = sum T k^2 <y_c^2> and N = sum T k (<y_c>(d - <b> - sum <r><s>)
// - sum_{q: i_q != i} <x_q><y_c y_q>):
//   one x per guide: precision = p_x + P, mean = (p_x mu_x + N) / precision;
//   pooled: guide i's joint factor over xbar_i and its x cells at its optimum (see set_guide).
void Engine::update_x(size_t colour) {
  const Obs* obs = D_.obs.data();
  const double *x_m = f_.x_m.data(), *y_m = f_.y_m.data(), *y_v = f_.y_v.data();
  segment_sums<Acc<2>>(
      x_plans_[colour], D_.by_x, partial_,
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
          sum.v[1] += R.tau * k * (y * (R.d - intercept(l) - R.rs) - other);
        }
        return sum;
      },
      [&](uint32_t x, const Acc<2>& sum) {
        if (D_.pooled()) {
          x_sums_[x] = sum;
          return;
        }
        double precision = O_.p_x + sum.v[0];
        f_.x_m[x] = (O_.p_x * O_.mu_x + sum.v[1]) / precision;
        f_.x_v[x] = 1.0 / precision;
      });
  if (!D_.pooled()) return;
  const std::vector<uint32_t>& guides = D_.x_colours[colour];
  parallel_for(guides.size(), [&](size_t a, size_t b) {
    for (size_t k = a; k < b; ++k) set_guide(guides[k], f_.q);
  });
}

// y_c over the observations with slots P in cell c, X = sum_{p in P} x_p:
//   <X^2> = <X>^2 + sum over distinct guides g in P of k_g^2 v_g
//   precision = p_y + sum T <X^2>
//   mean = (p_y mu_y + sum T <X> (d - <b> - sum_{q not in P} <x_q><y_q> - sum <r><s>)) / precision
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
          double X = 0, rest = 0, var = 0;
          with_slots(R.slots, [&](auto slots) {
            bool in[kSlots];
            for (uint32_t p = 0; p < slots; ++p) {
              uint32_t cp = D_.cell(s[p], l);
              in[p] = cp == c;
              if (in[p]) X += x_m[D_.xcell(s[p], l)];
              else rest += x_m[D_.xcell(s[p], l)] * y_m[cp];
            }
            for (uint32_t p = 0; p < slots; ++p) {
              if (!in[p]) continue;
              bool first = true;
              for (uint32_t q = 0; q < p; ++q) first &= s[q] != s[p];
              if (!first) continue;
              double k = 1;
              for (uint32_t q = p + 1; q < slots; ++q) k += s[q] == s[p];
              var += k * k * x_v[D_.xcell(s[p], l)];
            }
          });
          sum.v[0] += R.tau * (X * X + var);
          sum.v[1] += R.tau * X * (R.d - intercept(l) - rest - R.rs);
        }
        return sum;
      },
      [&](uint32_t c, const Acc<2>& sum) {
        double precision = O_.p_y + sum.v[0];
        f_.y_m[c] = (O_.p_y * O_.mu_y + sum.v[1]) / precision;
        f_.y_v[c] = 1.0 / precision;
      });
}

// Sums of N quantities per sample over every observation: kernel(o, acc) adds observation o's
// into acc. Fixed blocks of observations, each with a row of sums per sample, combined in a fixed
// tree: the same bits on any number of threads, and one sweep of the records however many samples
// interleave (a sample's list would visit every record's cache line once per sample). Blocks of at
// least 4 observations per sample keep the rows within 4 bytes per observation.
template <int N, class Kernel>
std::vector<Acc<N>> Engine::sample_sums(Kernel&& kernel) const {
  const size_t n = D_.n, L = D_.L, kBlock = runtime::kBlock;
  const size_t block = std::max(kBlock, (4 * L + kBlock - 1) / kBlock * kBlock), blocks = (n + block - 1) / block;
  std::vector<Acc<N>> partial(blocks * L);  // sample-major: partial[l * blocks + b]
  auto task = [&](size_t b) {
    for (size_t o = b * block; o < std::min(n, (b + 1) * block); ++o) kernel(o, partial[D_.obs[o].sample * blocks + b]);
  };
  if (blocks > 1) runtime::Pool::get().run(blocks, task);
  else if (blocks == 1) task(0);
  std::vector<Acc<N>> sums(L);
  for (size_t l = 0; l < L; ++l) sums[l] = runtime::combine(partial.data() + l * blocks, blocks);
  return sums;
}

// b_l over the observations of sample l (a y cell whose coefficient is 1 everywhere):
//   precision = p_b + sum T;  mean = sum T (d - main - sum <r><s>) / precision
// With and_rest, the records' rest too (as set_rest), from the same sweep.
void Engine::update_intercept(bool and_rest) {
  Obs* obs = D_.obs.data();
  if (and_rest && !lone_terms_) ds_.assign(D_.U, 0.0);
  std::vector<Acc<2>> sums = sample_sums<2>([&](size_t o, Acc<2>& sum) {
    Obs& R = obs[o];
    double main = main_of(R);
    sum.v[0] += R.tau;
    sum.v[1] += R.tau * (R.d - main - R.rs);
    if (and_rest) R.rest = rest_of(R, main);
  });
  for (uint32_t l = 0; l < D_.L; ++l) {
    double precision = O_.p_b + sums[l].v[0];
    f_.b_m[l] = sums[l].v[1] / precision;
    f_.b_v[l] = 1.0 / precision;
  }
}

// Where every construct holds as many targeting guides, b_l and the sample's gene effects lie
// along a flat ridge. Move b_l by delta and every y cell (g, l) by -delta kappa_gl, kappa_gl =
// 1 / (m_l xbar_g) (m_l: targeting guides per observation, xbar_g: mean x of g's guides), which
// leaves the predictions nearly unchanged. The ELBO is quadratic in delta, so the move takes its
// maximiser: with h = 1 - sum_p <x_p> kappa_p and e = d - F, per observation
//   gain  = sum T (e h + sum over distinct guides k^2 v_x <y> kappa) - p_b <b> + p_y sum kappa (<y> - mu_y)
//   curve = sum T (h^2 + sum over distinct guides k^2 v_x kappa^2) + p_b + p_y sum kappa^2
void Engine::shift_intercept() {
  const Obs* obs = D_.obs.data();
  const size_t L = D_.L;
  std::vector<double> kappa(size_t{D_.G} * L, 0.0);  // indexed like the y cells
  for (uint32_t g = 0; g < D_.G; ++g) {
    const Lists& guides = D_.guides_of_gene;
    if (guides.size(g) == 0) continue;
    // The mean x of g's guides in sample l (its guides with observations there, with x per sample).
    for (uint32_t l = 0; l < L; ++l) {
      if (l > 0 && !D_.pooled()) break;  // one x per guide: sample 0's mean serves every sample
      double sum = 0, count = 0;
      for (uint64_t e = guides.offset[g]; e < guides.offset[g + 1]; ++e) {
        uint32_t x = D_.xcell(guides.items[e], l);
        if (D_.pooled() && !D_.x_used[x]) continue;
        sum += f_.x_m[x];
        count += 1;
      }
      double xbar = count > 0 ? sum / count : 0.0;
      for (size_t k = l; k < (D_.pooled() ? l + 1 : L); ++k)
        if (std::fabs(xbar) > 1e-3 && sample_slots_[k] > 0) kappa[g * L + k] = 1.0 / (sample_slots_[k] * xbar);
    }
  }
  const double *x_m = f_.x_m.data(), *x_v = f_.x_v.data(), *y_m = f_.y_m.data();
  std::vector<Acc<2>> sums = sample_sums<2>([&](size_t o, Acc<2>& sum) {
    const Obs& R = obs[o];
    const uint32_t* s = R.guide;
    uint32_t l = R.sample;
    double h = 1, var_gain = 0, var_curve = 0, main = 0;
    with_slots(R.slots, [&](auto slots) {
      for (uint32_t p = 0; p < slots; ++p) {
        uint32_t c = D_.cell(s[p], l);
        double kp = kappa[c], x = x_m[D_.xcell(s[p], l)];
        h -= x * kp;
        main += x * y_m[c];
        bool first = true;
        for (uint32_t q = 0; q < p; ++q) first &= s[q] != s[p];
        if (!first) continue;
        double k = 1;
        for (uint32_t q = p + 1; q < slots; ++q) k += s[q] == s[p];
        double kv = k * k * x_v[D_.xcell(s[p], l)];
        var_gain += kv * y_m[c] * kp;
        var_curve += kv * kp * kp;
      }
    });
    double err = R.d - f_.b_m[l] - main - R.rs;
    sum.v[0] += R.tau * (err * h + var_gain);
    sum.v[1] += R.tau * (h * h + var_curve);
  });
  for (size_t l = 0; l < L; ++l) {
    double gain = sums[l].v[0] - O_.p_b * f_.b_m[l], curve = sums[l].v[1] + O_.p_b;
    for (size_t g = 0; g < D_.G; ++g) {
      double kg = kappa[g * L + l];
      gain += O_.p_y * kg * (f_.y_m[g * L + l] - O_.mu_y);
      curve += O_.p_y * kg * kg;
    }
    double delta = gain / curve;
    if (!(std::isfinite(delta) && delta != 0)) continue;
    f_.b_m[l] += delta;
    for (size_t g = 0; g < D_.G; ++g) f_.y_m[g * L + l] -= delta * kappa[g * L + l];
  }
}

// rest = d - main - rs; with a term per observation at most, d - main (see update_r).
inline double Engine::rest_of(const Obs& R, double main) const { return R.d - main - (lone_terms_ ? 0.0 : R.rs); }

void Engine::set_rest() {
  if (!lone_terms_) ds_.assign(D_.U, 0.0);
  parallel_for(D_.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      Obs& R = D_.obs[o];
      R.rest = rest_of(R, main_of(R));
    }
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
  with_terms(lone_terms_, [&](auto keep) {
    auto kernel = [&](uint32_t t, const uint32_t* items, size_t count) {
      Acc<2> sum;
      const double r = f_.r_m[t];
      for (size_t e = 0; e < count; ++e) {
        const Obs& R = obs[items[e]];
        uint32_t u = D_.cells_of(R)[term_of(D_.keys_of(R), t)];
        double s = es_[u];
        double E = R.rest - intercept(R.sample) + (keep ? r * s : 0.0);
        sum.v[0] += R.tau * es2_[u];
        sum.v[1] += R.tau * s * E;
      }
      return sum;
    };
    auto store = [&](uint32_t t, const Acc<2>& sum) {
      if (O_.learn_p_r) r_sums_[t] = sum;
      double precision = f_.p_r + sum.v[0], before = f_.r_m[t];
      f_.r_m[t] = (f_.p_r * O_.mu_r + sum.v[1]) / precision;
      f_.r_v[t] = 1.0 / precision;
      er2_[t] = f_.r_m[t] * f_.r_m[t] + f_.r_v[t];
      return f_.r_m[t] - before;
    };
    auto after = [&](uint32_t t, const uint32_t* items, size_t count, double change) {
      if (change == 0) return;
      for (size_t e = 0; e < count; ++e) {
        Obs& R = obs[items[e]];
        R.rest -= change * es_[D_.cells_of(R)[term_of(D_.keys_of(R), t)]];
      }
    };
    if constexpr (keep) segment_sums<Acc<2>>(r_plans_[colour], D_.by_key, partial_, kernel, store, after);
    else segment_sums<Acc<2>>(r_plans_[colour], D_.by_key, partial_, kernel, store);
  });
}

// s_u over the observations of cell u (spike and slab of its order k), key t the term's:
//   sig = 1 / (p_s,k + sum T <r^2>);  mu = sig sum T <r> E
//   logit w = logit rho_k + log(p_s,k sig) / 2 + mu^2 / (2 sig)
// E is the record's rest (formed with <s> as they were then, kept by the r pass) with this term
// back and every other term's change of <s> since (ds_). The records are only read: a colour's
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
    double E = R.rest - intercept(R.sample);
    if (kKeep) {
      double changes = 0;
      for (size_t j = 0, terms = D_.terms(R); j < terms; ++j) {
        if (cells[j] == u) t = keys[j];
        else changes += f_.r_m[keys[j]] * ds_[cells[j]];
      }
      E += f_.r_m[t] * es_[u] - changes;
    }
    sum.v[0] += R.tau * er2_[t];
    sum.v[1] += R.tau * f_.r_m[t] * E;
  }
  return sum;
}
template Acc<2> Engine::s_sums<false>(uint32_t, const uint32_t*, size_t) const;
template Acc<2> Engine::s_sums<true>(uint32_t, const uint32_t*, size_t) const;

void Engine::update_s(size_t colour) {
  std::array<double, kSlots + 1> logit_rho{};
  for (int k = 2; k <= kSlots; ++k) logit_rho[k] = logit(f_.rho[k]);
  with_terms(lone_terms_, [&](auto keep) {
    segment_sums<Acc<2>>(
        s_plans_[colour], D_.by_icell, partial_,
        [&](uint32_t u, const uint32_t* items, size_t count) { return s_sums<decltype(keep)::value>(u, items, count); },
        [&](uint32_t u, const Acc<2>& sum) {
          int k = D_.cell_order[u];
          double p_s = f_.p_s[k];
          double sig = 1.0 / (p_s + sum.v[0]);
          double mu = sig * sum.v[1];
          f_.s_sig[u] = sig;
          f_.s_mu[u] = mu;
          f_.s_w[u] = logistic(logit_rho[k] + std::log(p_s * sig) / 2 + mu * mu / (2 * sig));
          double before = es_[u];
          es_[u] = f_.s_w[u] * mu;
          es2_[u] = f_.s_w[u] * (mu * mu + sig);
          if (keep) ds_[u] = es_[u] - before;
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
    for (size_t u = a; u < b; ++u) s.v[D_.cell_order[u]] += f_.s_w[u];
    return s;
  });
  for (int k = 2; k <= kSlots; ++k)
    if (cells_of_order_[k] > 0) f_.rho[k] = std::clamp(sums.v[k] / cells_of_order_[k], kRhoBound, 1 - kRhoBound);
}

// p_s,k = sum w / sum w (mu^2 + sig) over the cells of order k, at most its cap (the ELBO is
// concave in p_s, so the capped value is still its best).
void Engine::learn_p_s() {
  using Sums = Acc<2 * (kSlots + 1)>;
  Sums sums = range_sum<Sums>(D_.U, [&](size_t a, size_t b) {
    Sums s;
    for (size_t u = a; u < b; ++u) {
      int k = D_.cell_order[u];
      s.v[2 * k] += f_.s_w[u];
      s.v[2 * k + 1] += es2_[u];
    }
    return s;
  });
  for (int k = 2; k <= kSlots; ++k)
    if (sums.v[2 * k] > 0) f_.p_s[k] = std::min(sums.v[2 * k] / sums.v[2 * k + 1], p_s_cap_);
}

// R2 = <(d - f)^2> = (d - <f>)^2 + Var f, with Var f summed from its non-negative parts (the
// terms and the intercept are independent of each other and of x and y). With kUpdate, tau too:
//   beta = b0 + w R2 / 2 (per observation; per sample, summed over the sample's observations),
// and the records take the new w <tau> and <r><s>.
template <bool kUpdate, bool kOutliers>
void Engine::observation_pass() {
  Obs* obs = D_.obs.data();
  const double *x_m = f_.x_m.data(), *x_v = f_.x_v.data(), *y_m = f_.y_m.data(), *y_v = f_.y_v.data();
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
      double term = f_.r_m[keys[j]] * es_[cells[j]];
      rs += term;
      var += er2_[keys[j]] * es2_[cells[j]] - term * term;
    }
    F += rs;
    if (O_.intercept) {
      F += f_.b_m[l];
      var += f_.b_v[l];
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
      logit_pi[l] = logit(f_.pi[l]);
      tau[l] = f_.alpha[l] / f_.beta[l];
    }
    const double a = O_.nu / 2, A = a + 0.5, b = a / f_.k;
    const double t_odds = std::lgamma(A) - std::lgamma(a) + a * std::log(b);
    double *r = f_.outlier.data(), *lambda = f_.outlier_lambda.data();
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
    abs_error_ = outlier_log_b_ = outlier_lambda_ = 0;
    for (uint32_t l = 0; l < D_.L; ++l) {
      sample_r2_[l] = sums[l].v[0];
      sample_outlier_r2_[l] = sums[l].v[1];
      sample_r_[l] = sums[l].v[2];
      sample_entropy_[l] = sums[l].v[3];
      abs_error_ += sums[l].v[4];
      outlier_log_b_ += sums[l].v[5];
      outlier_lambda_ += sums[l].v[6];
    }
    if (kUpdate) contaminated_tau();
    return;
  }
  if (O_.per_sample) {
    std::vector<Acc<2>> sums = sample_sums<2>([&](size_t o, Acc<2>& sum) {
      double abs_error, rs;
      sum.v[0] += weight(o) * residual(o, abs_error, rs);
      sum.v[1] += abs_error;
    });
    for (uint32_t l = 0; l < D_.L; ++l) {
      sample_r2_[l] = sums[l].v[0];
      sample_abs_[l] = sums[l].v[1];
      if (kUpdate) f_.beta[l] = f_.b0 + sums[l].v[0] / 2;
    }
    abs_error_ = 0;
    for (uint32_t l = 0; l < D_.L; ++l) abs_error_ += sample_abs_[l];
    if (kUpdate) {
      parallel_for(D_.n, [&](size_t a, size_t b) {
        for (size_t o = a; o < b; ++o) {
          obs[o].tau = weight(o) * (f_.alpha[obs[o].sample] / f_.beta[obs[o].sample]);
          obs[o].rs = rs_of(obs[o]);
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
      double w = weight(o), tau, log_beta;
      if (kUpdate) {
        double beta = f_.b0 + w * r2 / 2;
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
  sum_log_beta_ = sums.v[0];
  sum_tau_r2_ = sums.v[1];
  sum_tau_ = sums.v[2];
  abs_error_ = sums.v[3];
}

// beta_l = b0 + sum over the sample of h w R2 / 2, h = 1 - r + r <lambda>, from the sums of the
// last pass; the records take w h <tau_l> and <r><s>.
void Engine::contaminated_tau() {
  Obs* obs = D_.obs.data();
  for (uint32_t l = 0; l < D_.L; ++l)
    f_.beta[l] = f_.b0 + (sample_r2_[l] + sample_outlier_r2_[l]) / 2;
  const double *r = f_.outlier.data(), *lambda = f_.outlier_lambda.data();
  parallel_for(D_.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      double h = 1 - r[o] + r[o] * lambda[o];
      obs[o].tau = weight(o) * h * (f_.alpha[obs[o].sample] / f_.beta[obs[o].sample]);
      obs[o].rs = rs_of(obs[o]);
    }
  });
}

// The outlier probability of every observation (R2 depends on the mean factors alone, so the
// sums it leaves serve pi, k and tau until a mean factor moves).
void Engine::update_outliers() {
  observation_pass<false, true>();
  outlier_sums_fresh_ = true;
}

// pi_l = mean r over sample l, clipped to [1e-5, 0.5]: the ELBO's terms in pi_l, sum r log pi +
// (n_l - sum r) log(1 - pi), are concave, so the clipped maximiser still raises it.
void Engine::learn_pi() {
  for (uint32_t l = 0; l < D_.L; ++l)
    if (sample_count_[l] > 0) f_.pi[l] = std::clamp(sample_r_[l] / sample_count_[l], 1e-5, 0.5);
}

// k = a / b = sum r <lambda> / sum r, clipped to [1e-4, 0.25]: the ELBO's terms in b, sum r (a log b
// - b <lambda>), are concave in b, so the clipped value still raises it. With no outlier mass (0 / 0)
// they do not depend on k.
void Engine::learn_k() {
  double mass = 0;
  for (uint32_t l = 0; l < D_.L; ++l) mass += sample_r_[l];
  double k = outlier_lambda_ / mass;
  if (!std::isnan(k)) f_.k = std::clamp(k, 1e-4, 0.25);
}

void Engine::update_tau() {
  if (O_.contaminated && outlier_sums_fresh_) {
    outlier_sums_fresh_ = false;
    contaminated_tau();
    return;
  }
  observation_pass<true>();
}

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
//   sum (log w + <log tau> - log(2 pi) - w <tau> R2) / 2
//   KL(Gamma(a, b) || Gamma(a0, b0)) = (a - a0) digamma(a) - lgamma(a) + lgamma(a0) + a0 (log b - log b0) + a (b0 - b) / b
double Engine::tau_terms() const {
  const double a0 = O_.a0, b0 = f_.b0, half_log_2pi = std::log(2 * std::numbers::pi) / 2;
  // Contaminated: + r <log lambda> / 2 per observation, h w <tau> R2 in place of w <tau> R2,
  // - KL(Bernoulli(r) || Bernoulli(pi_l)) = -(r log r + (1 - r) log(1 - r)) + r log pi + (1 - r) log(1 - pi),
  // and - r KL(Gamma(A, B) || Gamma(a, b)) = - r ((A - a) digamma(A) - lgamma(A) + lgamma(a) + a log B
  // - a log b + b <lambda> - A), <log lambda> = digamma(A) - log B.
  if (O_.contaminated) {
    const double a_l = O_.nu / 2, A_l = a_l + 0.5, b_l = a_l / f_.k, digamma_A = digamma(A_l);
    double mass = 0;
    for (uint32_t l = 0; l < D_.L; ++l) mass += sample_r_[l];
    double total = sum_log_w_ / 2 + (digamma_A * mass - outlier_log_b_) / 2 -
                   (mass * ((A_l - a_l) * digamma_A - std::lgamma(A_l) + std::lgamma(a_l) - a_l * std::log(b_l) - A_l) +
                    a_l * outlier_log_b_ + b_l * outlier_lambda_);
    for (uint32_t l = 0; l < D_.L; ++l) {
      double a = f_.alpha[l], b = f_.beta[l], n_l = sample_count_[l], r = sample_r_[l], pi = f_.pi[l];
      double h_r2 = sample_r2_[l] + sample_outlier_r2_[l];
      double like = n_l * ((digamma(a) - std::log(b)) / 2 - half_log_2pi) - a / b * h_r2 / 2;
      double kl = (a - a0) * digamma(a) - std::lgamma(a) + std::lgamma(a0) + a0 * (std::log(b) - std::log(b0)) + a * (b0 - b) / b;
      double kl_z = sample_entropy_[l] - r * std::log(pi) - (n_l - r) * std::log1p(-pi);
      total += like - kl - kl_z;
    }
    return total;
  }
  if (O_.per_sample) {
    double total = sum_log_w_ / 2;
    for (uint32_t l = 0; l < D_.L; ++l) {
      double a = f_.alpha[l], b = f_.beta[l], n_l = sample_count_[l];
      double like = n_l * ((digamma(a) - std::log(b)) / 2 - half_log_2pi) - a / b * sample_r2_[l] / 2;
      double kl = (a - a0) * digamma(a) - std::lgamma(a) + std::lgamma(a0) + a0 * (std::log(b) - std::log(b0)) + a * (b0 - b) / b;
      total += like - kl;
    }
    return total;
  }
  // alpha is the same for every observation, so each sum over them is a few products.
  double n = static_cast<double>(D_.n), a = O_.a0 + 0.5;
  double like = n * (digamma(a) / 2 - half_log_2pi) + sum_log_w_ / 2 - sum_log_beta_ / 2 - sum_tau_r2_ / 2;
  double kl = n * ((a - a0) * digamma(a) - std::lgamma(a) + std::lgamma(a0) - a0 * std::log(b0) - a) + a0 * sum_log_beta_ +
              b0 * sum_tau_;
  return like - kl;
}

// KL of q from the prior over x, y, r, b (normal) and s (spike and slab of the cell's order):
//   w KL(N(mu, sig) || N(0, 1/p_s)) + w log(w / rho) + (1 - w) log((1 - w) / (1 - rho))
double Engine::parameter_kl() const {
  auto normal = [&](const std::vector<double>& m, const std::vector<double>& v, double mu, double p) {
    return range_sum<Acc<1>>(m.size(), [&](size_t a, size_t b) {
             Acc<1> s;
             for (size_t k = a; k < b; ++k) s.v[0] += kl_normal(m[k], v[k], mu, p);
             return s;
           }).v[0];
  };
  double s = shared() ? shared_kl() : range_sum<Acc<1>>(D_.U, [&](size_t a, size_t b) {
               Acc<1> sum;
               for (size_t u = a; u < b; ++u) {
                 int k = D_.cell_order[u];
                 double w = f_.s_w[u], rho = f_.rho[k];
                 double slab = w > 0 ? w * kl_normal(f_.s_mu[u], f_.s_sig[u], 0.0, f_.p_s[k]) : 0.0;
                 sum.v[0] += slab + x_log_ratio(w, rho) + x_log_ratio(1 - w, 1 - rho);
               }
               return sum;
             }).v[0];
  double b = O_.intercept ? normal(f_.b_m, f_.b_v, 0.0, O_.p_b) : 0.0;
  double x = D_.pooled() ? x_kl() : normal(f_.x_m, f_.x_v, O_.mu_x, O_.p_x);
  return x + normal(f_.y_m, f_.y_v, O_.mu_y, O_.p_y) +
         normal(f_.r_m, f_.r_v, O_.mu_r, f_.p_r) + b + s;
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
      const Obs& R = D_.obs[o];
      main[o] = main_of(R);
      interaction[o] = rs_of(R);
      fitted[o] = intercept(R.sample) + main[o] + interaction[o];
      if (!O_.per_sample) f_.beta[o] = alpha / (R.tau / weight(o));
    }
  });
}

std::vector<double> Engine::cell_mean_r() const {
  std::vector<double> mean(D_.U, 0.0);
  std::vector<uint32_t> seen(D_.K, kNone);
  for (uint32_t u = 0; u < D_.U; ++u) {
    double sum = 0, count = 0;
    for (uint64_t e = D_.by_icell.offset[u]; e < D_.by_icell.offset[u + 1]; ++e) {
      const Obs& R = D_.obs[D_.by_icell.items[e]];
      const uint32_t *keys = D_.keys_of(R), *cells = D_.cells_of(R);
      for (size_t j = 0, terms = D_.terms(R); j < terms; ++j) {
        if (cells[j] != u || seen[keys[j]] == u) continue;
        seen[keys[j]] = u;
        sum += f_.r_m[keys[j]];
        count += 1;
      }
    }
    mean[u] = count > 0 ? sum / count : 0.0;
  }
  return mean;
}

double Engine::elbo(bool reuse_tau_sums) {
  if (!reuse_tau_sums) observation_pass<false>();
  return tau_terms() - parameter_kl();
}

}  // namespace vb
