// Observations (docs/model.md, "Observations"): what every family's updates read of the records, a
// record's slots, main effect, terms, rest and expected squared error, and sums per sample.
#pragma once
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "runtime/segments.hpp"
#include "vb/engine.hpp"

namespace vb {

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

inline double Engine::gene_part(const Obs& R) const {
  return with_slots(R.slots, [&](auto slots) {
    double m = 0;
    for (uint32_t p = 0; p < slots; ++p)
      m += f_.efficacy.x_m[D_.xcell(R.guide[p], R.sample)] * f_.genes.y_m[D_.cell(R.guide[p], R.sample)];
    return m;
  });
}

inline double Engine::guide_part(const Obs& R) const {
  if (!O_.guide_effects) return 0.0;
  return with_slots(R.slots, [&](auto slots) {
    double e = 0;
    for (uint32_t p = 0; p < slots; ++p) e += f_.guide.e_m[D_.xcell(R.guide[p], R.sample)];
    return e;
  });
}

// The main effect: the genes' and the guides' own.
inline double Engine::main_of(const Obs& R) const { return gene_part(R) + guide_part(R); }

inline double Engine::rs_of(const Obs& R) const {
  const uint32_t *keys = D_.keys_of(R), *cells = D_.cells_of(R);
  double rs = 0;
  for (size_t j = 0, terms = D_.terms(R); j < terms; ++j) rs += f_.interactions.r_m[keys[j]] * terms_.es[cells[j]];
  return rs;
}

// rest = d - main - rs; with a term per observation at most, d - main (see update_r).
inline double Engine::rest_of(const Obs& R, double main) const { return R.d - main - (terms_.lone_terms ? 0.0 : R.rs); }

// R2 = <(d - f)^2> = (d - <f>)^2 + Var f of observation o, with Var f summed from its non-negative parts
// (the terms and the intercept are independent of each other and of x and y); also |d - <f>| and the
// record's <r><s>.
struct Engine::SquaredError {
  const Engine& engine;
  const Obs* obs;
  const double *x_m, *x_v, *y_m, *y_v;
  explicit SquaredError(const Engine& of)
      : engine(of), obs(of.D_.obs.data()), x_m(of.f_.efficacy.x_m.data()), x_v(of.f_.efficacy.x_v.data()),
        y_m(of.f_.genes.y_m.data()), y_v(of.f_.genes.y_v.data()) {}

  double operator()(size_t o, double& abs_error, double& rs) const {
    const Obs& R = obs[o];
    const uint32_t* s = R.guide;
    uint32_t l = R.sample;
    double F = 0, var = 0;
    with_slots(R.slots, [&](auto slots) {
      uint32_t c[kSlots];
      for (uint32_t p = 0; p < slots; ++p) c[p] = engine.D_.cell(s[p], l);
      for (uint32_t p = 0; p < slots; ++p) {
        F += x_m[engine.D_.xcell(s[p], l)] * y_m[c[p]];
        bool first_cell = true, first_guide = true;
        for (uint32_t q = 0; q < p; ++q) {
          first_cell &= c[q] != c[p];
          first_guide &= s[q] != s[p];
        }
        if (first_cell) {
          double X = 0;
          for (uint32_t q = p; q < slots; ++q) X += c[q] == c[p] ? x_m[engine.D_.xcell(s[q], l)] : 0.0;
          var += y_v[c[p]] * X * X;
        }
        if (first_guide) {
          double k = 0;
          for (uint32_t q = p; q < slots; ++q) k += s[q] == s[p];
          var += k * k * x_v[engine.D_.xcell(s[p], l)] * (y_m[c[p]] * y_m[c[p]] + y_v[c[p]]);
          if (engine.O_.guide_effects) var += k * k * engine.f_.guide.e_v[engine.D_.xcell(s[p], l)];
        }
      }
    });
    const uint32_t *keys = engine.D_.keys_of(R), *cells = engine.D_.cells_of(R);
    rs = 0;
    for (size_t j = 0, terms = engine.D_.terms(R); j < terms; ++j) {
      double term = engine.f_.interactions.r_m[keys[j]] * engine.terms_.es[cells[j]];
      rs += term;
      // E r^2 E s^2 - (E r E s)^2 rounds below 0 where both are near certain; a variance is not.
      var += std::fmax(engine.terms_.er2[keys[j]] * engine.terms_.es2[cells[j]] - term * term, 0.0);
    }
    F += rs + engine.guide_part(R);
    if (engine.O_.intercept) {
      F += engine.intercept(R);
      var += engine.intercept_variance(R);
    }
    double e = R.d - F;
    abs_error = std::fabs(e);
    return e * e + var;
  }
};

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

}  // namespace vb
