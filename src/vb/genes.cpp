// Gene effects and intercept (docs/model.md, "Gene effects and intercept"): y per gene and sample, b per
// sample, the intercept's shift along the ridge it shares with y, and their KL.
#include <cmath>

#include "vb/normal_kl.hpp"
#include "vb/observations.hpp"

namespace vb {

using runtime::segment_sums;

// y_c over the observations with slots P in cell c, X = sum_{p in P} x_p:
//   <X^2> = <X>^2 + sum over distinct guides g in P of k_g^2 v_g
//   precision = p_y + sum T <X^2>
//   mean = (p_y mu_y + sum T <X> (d - <b> - sum_{q not in P} <x_q><y_q> - sum <r><s>)) / precision
void Engine::update_y(size_t colour) {
  const Obs* obs = D_.obs.data();
  const double *x_m = f_.efficacy.x_m.data(), *x_v = f_.efficacy.x_v.data(), *y_m = f_.genes.y_m.data();
  segment_sums<Acc<2>>(
      genes_.plans[colour], D_.by_cell, partial_,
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
          sum.v[1] += R.tau * X * (R.d - intercept(R) - rest - R.rs - guide_part(R));
        }
        return sum;
      },
      [&](uint32_t c, const Acc<2>& sum) {
        double precision = O_.p_y + sum.v[0];
        f_.genes.y_m[c] = (O_.p_y * O_.mu_y + sum.v[1]) / precision;
        f_.genes.y_v[c] = 1.0 / precision;
      });
}

// b_l over the observations of sample l (a y cell whose coefficient is 1 everywhere):
//   precision = p_b + sum T;  mean = sum T (d - main - sum <r><s>) / precision
// With and_rest, the records' rest too (as set_rest), from the same sweep.
void Engine::update_intercept(bool and_rest) {
  Obs* obs = D_.obs.data();
  if (and_rest && !terms_.lone_terms) terms_.ds.assign(D_.U, 0.0);
  if (offsets()) return update_offsets(and_rest);
  std::vector<Acc<2>> sums = sample_sums<2>([&](size_t o, Acc<2>& sum) {
    Obs& R = obs[o];
    double main = main_of(R);
    sum.v[0] += R.tau;
    sum.v[1] += R.tau * (R.d - main - R.rs);
    if (and_rest) R.rest = rest_of(R, main);
  });
  for (uint32_t l = 0; l < D_.L; ++l) {
    double precision = O_.p_b + sums[l].v[0];
    f_.genes.b_m[l] = sums[l].v[1] / precision;
    f_.genes.b_v[l] = 1.0 / precision;
  }
}

// b_l and its orders' offsets o_lk at once, from T_k = sum T and E_k = sum T (d - main - sum <r><s>)
// over the sample's observations of k targeted genes (K: the orders with an offset):
//   o_lk = (E_k - T_k <b_l>) / (p_b + T_k)
//   <b_l> (p_b + sum_k T_k - sum_K T_k^2 / (p_b + T_k)) = sum_k E_k - sum_K T_k E_k / (p_b + T_k)
// the point where b's and each o's own update both hold (the means do not read the variances), so
// the ELBO is at its maximum over them all; variances 1 / (p_b + sum_k T_k) and 1 / (p_b + T_k).
void Engine::update_offsets(bool and_rest) {
  constexpr size_t K1 = kSlots + 1;
  Obs* obs = D_.obs.data();
  std::vector<Acc<2 * K1>> sums = sample_sums<2 * K1>([&](size_t o, Acc<2 * K1>& sum) {
    Obs& R = obs[o];
    double main = main_of(R);
    sum.v[R.order] += R.tau;
    sum.v[K1 + R.order] += R.tau * (R.d - main - R.rs);
    if (and_rest) R.rest = rest_of(R, main);
  });
  const double p = O_.p_b;
  for (uint32_t l = 0; l < D_.L; ++l) {
    const double* T = sums[l].v;
    const double* E = sums[l].v + K1;
    double* o_m = f_.genes.o_m.data() + size_t{l} * K1;
    double* o_v = f_.genes.o_v.data() + size_t{l} * K1;
    double all = 0, curve = p, gain = 0;
    for (size_t k = 0; k < K1; ++k) {
      all += T[k];
      curve += T[k];
      gain += E[k];
      if (o_v[k] > 0) curve -= T[k] * T[k] / (p + T[k]), gain -= T[k] * E[k] / (p + T[k]);
    }
    double b = gain / curve;
    f_.genes.b_m[l] = b;
    f_.genes.b_v[l] = 1.0 / (p + all);
    for (size_t k = 0; k < K1; ++k) {
      if (!(o_v[k] > 0)) continue;
      o_m[k] = (E[k] - T[k] * b) / (p + T[k]);
      o_v[k] = 1.0 / (p + T[k]);
    }
  }
}

// Per sample, sum T (e h + sum over distinct guides k^2 v_x <y> kappa) and sum T (h^2 + sum over distinct
// guides k^2 v_x kappa^2), h = start(R) - sum_p <x_p> kappa_p, e = d - F: the data's part of a ridge
// move's gain and curve (shift_intercept, shift_offsets).
template <class Start>
std::vector<Acc<2>> Engine::ridge_sums(const std::vector<double>& kappa, Start&& start) const {
  const Obs* obs = D_.obs.data();
  const double *x_m = f_.efficacy.x_m.data(), *x_v = f_.efficacy.x_v.data(), *y_m = f_.genes.y_m.data();
  return sample_sums<2>([&](size_t o, Acc<2>& sum) {
    const Obs& R = obs[o];
    const uint32_t* s = R.guide;
    uint32_t l = R.sample;
    double h = start(R), var_gain = 0, var_curve = 0, main = 0;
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
    double err = R.d - intercept(R) - main - R.rs - guide_part(R);
    sum.v[0] += R.tau * (err * h + var_gain);
    sum.v[1] += R.tau * (h * h + var_curve);
  });
}

// Where every construct holds as many targeting guides, b_l and the sample's gene effects lie
// along a flat ridge. Move b_l by delta and every y cell (g, l) by -delta kappa_gl, kappa_gl =
// 1 / (m_l xbar_g) (m_l: targeting guides per observation, xbar_g: mean x of g's guides), which
// leaves the predictions nearly unchanged. The ELBO is quadratic in delta, so the move takes its
// maximiser: with h = 1 - sum_p <x_p> kappa_p and e = d - F, per observation
//   gain  = sum T (e h + sum over distinct guides k^2 v_x <y> kappa) - p_b <b> + p_y sum kappa (<y> - mu_y)
//   curve = sum T (h^2 + sum over distinct guides k^2 v_x kappa^2) + p_b + p_y sum kappa^2
void Engine::shift_intercept() {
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
        sum += f_.efficacy.x_m[x];
        count += 1;
      }
      double xbar = count > 0 ? sum / count : 0.0;
      for (size_t k = l; k < (D_.pooled() ? l + 1 : L); ++k)
        if (std::fabs(xbar) > 1e-3 && genes_.sample_slots[k] > 0) kappa[g * L + k] = 1.0 / (genes_.sample_slots[k] * xbar);
    }
  }
  std::vector<Acc<2>> sums = ridge_sums(kappa, [](const Obs&) { return 1.0; });
  for (size_t l = 0; l < L; ++l) {
    double gain = sums[l].v[0] - O_.p_b * f_.genes.b_m[l], curve = sums[l].v[1] + O_.p_b;
    for (size_t g = 0; g < D_.G; ++g) {
      double kg = kappa[g * L + l];
      gain += O_.p_y * kg * (f_.genes.y_m[g * L + l] - O_.mu_y);
      curve += O_.p_y * kg * kg;
    }
    double delta = gain / curve;
    if (!(std::isfinite(delta) && delta != 0)) continue;
    f_.genes.b_m[l] += delta;
    for (size_t g = 0; g < D_.G; ++g) f_.genes.y_m[g * L + l] -= delta * kappa[g * L + l];
  }
  if (offsets()) {
    for (size_t c = 0; c < kappa.size(); ++c) kappa[c] *= genes_.sample_slots[c % L];
    shift_offsets(kappa);
  }
}

// With order offsets, a second ridge: the singles' level against the other orders', which the
// control-only constructs do not see. Move every y cell (g, l) by -delta kappa_gl (kappa_gl =
// 1 / xbar_g) and each fitted o_lk by k delta: a construct of k genes keeps its prediction (nearly),
// a single moves by -delta, a control-only construct not at all. As shift_intercept's, with
// h = c - sum_p <x_p> kappa_p (c = k where o_lk is fitted, else 0):
//   gain  = sum T (e h + sum over distinct guides k^2 v_x <y> kappa) - p_b sum_k k <o_lk> + p_y sum kappa (<y> - mu_y)
//   curve = sum T (h^2 + sum over distinct guides k^2 v_x kappa^2) + p_b sum_k k^2 + p_y sum kappa^2
// Without it, coordinate ascent creeps along this ridge and the singles' leftover reaches b.
void Engine::shift_offsets(const std::vector<double>& kappa) {
  constexpr size_t K1 = kSlots + 1;
  const size_t L = D_.L;
  const double *o_m = f_.genes.o_m.data(), *o_v = f_.genes.o_v.data();
  std::vector<Acc<2>> sums = ridge_sums(kappa, [&](const Obs& R) {
    return o_v[size_t{R.sample} * K1 + R.order] > 0 ? static_cast<double>(R.order) : 0.0;
  });
  for (size_t l = 0; l < L; ++l) {
    double gain = sums[l].v[0], curve = sums[l].v[1];
    for (size_t k = 2; k < K1; ++k) {
      if (!(o_v[l * K1 + k] > 0)) continue;
      gain -= O_.p_b * static_cast<double>(k) * o_m[l * K1 + k];
      curve += O_.p_b * static_cast<double>(k * k);
    }
    for (size_t g = 0; g < D_.G; ++g) {
      double kg = kappa[g * L + l];
      gain += O_.p_y * kg * (f_.genes.y_m[g * L + l] - O_.mu_y);
      curve += O_.p_y * kg * kg;
    }
    double delta = gain / curve;
    if (!(std::isfinite(delta) && delta != 0)) continue;
    for (size_t k = 2; k < K1; ++k)
      if (o_v[l * K1 + k] > 0) f_.genes.o_m[l * K1 + k] += static_cast<double>(k) * delta;
    for (size_t g = 0; g < D_.G; ++g) f_.genes.y_m[g * L + l] -= delta * kappa[g * L + l];
  }
}

double Engine::y_kl() const { return normal_kl(f_.genes.y_m, f_.genes.y_v, O_.mu_y, O_.p_y); }

double Engine::b_kl() const {
  if (!O_.intercept) return 0.0;
  double kl = normal_kl(f_.genes.b_m, f_.genes.b_v, 0.0, O_.p_b);
  for (size_t k = 0; k < f_.genes.o_v.size(); ++k)
    if (f_.genes.o_v[k] > 0) kl += kl_normal(f_.genes.o_m[k], f_.genes.o_v[k], 0.0, O_.p_b);
  return kl;
}

}  // namespace vb
