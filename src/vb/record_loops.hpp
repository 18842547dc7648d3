// What several families' updates read of the records: a record's slots, main effect, terms and rest,
// and sums per sample over every observation.
#pragma once
#include <algorithm>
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

inline double Engine::main_of(const Obs& R) const {
  return with_slots(R.slots, [&](auto slots) {
    double m = 0;
    for (uint32_t p = 0; p < slots; ++p)
      m += f_.efficacy.x_m[D_.xcell(R.guide[p], R.sample)] * f_.genes.y_m[D_.cell(R.guide[p], R.sample)];
    return m;
  });
}

inline double Engine::rs_of(const Obs& R) const {
  const uint32_t *keys = D_.keys_of(R), *cells = D_.cells_of(R);
  double rs = 0;
  for (size_t j = 0, terms = D_.terms(R); j < terms; ++j) rs += f_.interactions.r_m[keys[j]] * terms_.es[cells[j]];
  return rs;
}

// rest = d - main - rs; with a term per observation at most, d - main (see update_r).
inline double Engine::rest_of(const Obs& R, double main) const { return R.d - main - (terms_.lone_terms ? 0.0 : R.rs); }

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
