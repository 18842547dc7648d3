// Codes by hashing sorted code triples, observation lists by counting, greedy colourings.
#include "vb/design.hpp"

#include <algorithm>
#include <array>

#include "runtime/pool.hpp"
#include "vb/codes.hpp"

namespace vb {

namespace {

using runtime::Pool;

uint64_t pack(uint32_t a, uint32_t b, uint32_t c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return uint64_t{a} | uint64_t{b} << 21 | uint64_t{c} << 42;
}

void unpack(uint64_t k, std::vector<uint32_t>& out) {
  out.insert(out.end(), {uint32_t(k & kMaxCode), uint32_t(k >> 21 & kMaxCode), uint32_t(k >> 42)});
}

// Indices of packed triples of codes below I, and of set | sample << 32 keys.
struct TripleIndex {
  uint64_t I = 0;
  uint64_t operator()(uint64_t k) const { return ((k & kMaxCode) * I + (k >> 21 & kMaxCode)) * I + (k >> 42); }
};
struct CellIndex {
  uint64_t L = 0;
  uint64_t operator()(uint64_t k) const { return (k & 0xffffffffu) * L + (k >> 32); }
};

// Contiguous ranges of [0, n), one per thread when n is large.
size_t chunks_of(size_t n) { return std::max<size_t>(1, std::min<size_t>(Pool::get().threads(), n / 65536)); }
size_t chunk_begin(size_t c, size_t chunks, size_t n) { return n / chunks * c + std::min(c, n % chunks); }

// codes[o] = the code of key_of(o), codes numbered by first appearance; returns the keys in
// code order. Chunks are coded on their own in parallel, then merged in order, which gives
// the codes a single pass would. make_table(): a FirstAppearance, or DenseCodes for small key ranges.
template <class MakeTable, class KeyOf>
std::vector<uint64_t> first_appearance(size_t n, runtime::BigVector<uint32_t>& codes, MakeTable&& make_table,
                                       KeyOf&& key_of) {
  using Table = decltype(make_table());
  codes.resize(n);
  size_t chunks = chunks_of(n);
  std::vector<Table> tables;
  for (size_t c = 0; c < chunks; ++c) tables.push_back(make_table());
  std::vector<std::vector<uint64_t>> local_keys(chunks);
  Pool::get().run(chunks, [&](size_t c) {
    Table& table = tables[c];
    table.reserve((chunk_begin(c + 1, chunks, n) - chunk_begin(c, chunks, n)) / 8);  // fewer rehashes
    uint64_t last = ~uint64_t{0};
    uint32_t last_code = 0;
    for (size_t o = chunk_begin(c, chunks, n); o < chunk_begin(c + 1, chunks, n); ++o) {
      uint64_t key = key_of(o);
      if (key != last) {  // screens list a triple's samples together: skip the table then
        last = key;
        last_code = table.code(key);
        if (last_code == local_keys[c].size()) local_keys[c].push_back(key);
      }
      codes[o] = last_code;
    }
  });
  // The first chunk's codes are already the final ones; the others are renumbered.
  Table global = std::move(tables[0]);
  std::vector<uint64_t> keys = std::move(local_keys[0]);
  std::vector<std::vector<uint32_t>> to_global(chunks);
  for (size_t c = 1; c < chunks; ++c) {
    tables[c] = Table();
    for (uint64_t key : local_keys[c]) {
      uint32_t code = global.code(key);
      if (code == keys.size()) keys.push_back(key);
      to_global[c].push_back(code);
    }
  }
  if (chunks > 1) {
    Pool::get().run(chunks - 1, [&](size_t c) {
      ++c;
      for (size_t o = chunk_begin(c, chunks, n); o < chunk_begin(c + 1, chunks, n); ++o) codes[o] = to_global[c][codes[o]];
    });
  }
  return keys;
}

// Counting sort of F families of lists at once: for every observation o, of_obs(o, emit)
// calls emit(family, key) (each key of a family once). One pass counts, one places; each
// thread takes its own range of observations, so every list stays in ascending order.
template <size_t F, class OfObs>
std::array<Lists, F> lists_of(std::array<size_t, F> keys, size_t n, OfObs&& of_obs) {
  size_t chunks = chunks_of(n), total_keys = 0;
  std::array<size_t, F> first{};  // where family f's counters start
  for (size_t f = 0; f < F; ++f) first[f] = total_keys, total_keys += keys[f];
  std::vector<uint64_t> at(chunks * total_keys, 0);  // per chunk: counts, then next positions
  Pool::get().run(chunks, [&](size_t c) {
    uint64_t* count = at.data() + c * total_keys;
    for (size_t o = chunk_begin(c, chunks, n); o < chunk_begin(c + 1, chunks, n); ++o)
      of_obs(o, [&](size_t f, uint32_t k) { ++count[first[f] + k]; });
  });
  std::array<Lists, F> lists;
  for (size_t f = 0; f < F; ++f) {
    Lists& L = lists[f];
    L.offset.assign(keys[f] + 1, 0);
    uint64_t total = 0;
    for (size_t k = 0; k < keys[f]; ++k) {
      L.offset[k] = total;
      for (size_t c = 0; c < chunks; ++c) {
        uint64_t& slot = at[c * total_keys + first[f] + k];
        uint64_t count = slot;
        slot = total;
        total += count;
      }
    }
    L.offset[keys[f]] = total;
    L.items.resize(total);
  }
  Pool::get().run(chunks, [&](size_t c) {
    uint64_t* next = at.data() + c * total_keys;
    for (size_t o = chunk_begin(c, chunks, n); o < chunk_begin(c + 1, chunks, n); ++o)
      of_obs(o, [&](size_t f, uint32_t k) { lists[f].items[next[first[f] + k]++] = static_cast<uint32_t>(o); });
  });
  return lists;
}

// One family.
template <class OfObs>
Lists lists_of(size_t keys, size_t n, OfObs&& of_obs) {
  auto [lists] = lists_of<1>({keys}, n, [&](size_t o, auto emit) { of_obs(o, [&](uint32_t k) { emit(0, k); }); });
  return std::move(lists);
}

// Emits each distinct value of three once, in slot order.
template <class Emit>
void distinct3(uint32_t a, uint32_t b, uint32_t c, Emit&& emit) {
  emit(a);
  if (b != a) emit(b);
  if (c != a && c != b) emit(c);
}

// Smallest colour that no neighbour coloured before has, key by key in ascending order;
// neighbours(k, visit) visits k's neighbours (possibly k itself and repeats).
template <class Neighbours>
std::vector<std::vector<uint32_t>> greedy_colours(size_t keys, Neighbours&& neighbours) {
  std::vector<uint32_t> colour(keys, UINT32_MAX), seen_by;
  std::vector<std::vector<uint32_t>> colours;
  for (size_t k = 0; k < keys; ++k) {
    uint32_t stamp = static_cast<uint32_t>(k);
    neighbours(k, [&](uint32_t j) {
      if (j != k && colour[j] != UINT32_MAX) seen_by[colour[j]] = stamp;
    });
    uint32_t c = 0;
    while (c < colours.size() && seen_by[c] == stamp) ++c;
    if (c == colours.size()) {
      colours.emplace_back();
      seen_by.push_back(UINT32_MAX);
    }
    colour[k] = c;
    colours[c].push_back(static_cast<uint32_t>(k));
  }
  return colours;
}

}  // namespace

Design build_design(Columns&& columns, bool sample_lists) {
  Design D;
  D.n = columns.n;
  D.I = static_cast<uint32_t>(columns.genes.size());
  D.G = columns.n_genes;
  D.L = columns.n_samples;
  D.gene = std::move(columns.genes);
  const size_t n = D.n;
  D.obs.resize(n);
  runtime::parallel_for(n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      const uint32_t* g = columns.guides.data() + 3 * o;
      D.obs[o] = {{g[0], g[1], g[2]}, columns.samples[o], columns.values[o] / columns.unit, 0.0, 0.0};
    }
  });
  columns.guides = runtime::BigVector<uint32_t>();  // not `= {}`, which keeps the memory
  columns.samples = runtime::BigVector<uint32_t>();

  // Guide triples in order of first appearance; gene sets in that of their first triple,
  // which is theirs among the observations too; interaction cells likewise.
  const Obs* obs = D.obs.data();
  // Few guides (up to the cube root of 4n: 158 for 10^6 observations) index their triples directly.
  auto triple_key = [&](size_t o) { return pack(obs[o].guide[0], obs[o].guide[1], obs[o].guide[2]); };
  uint64_t I = D.I;
  TripleIndex triple_index{I};
  auto hashed = [] { return FirstAppearance(); };
  std::vector<uint64_t> triples =
      I * I * I <= 4 * n ? first_appearance(n, D.t, [&] { return DenseCodes(triple_index, I * I * I); }, triple_key)
                         : first_appearance(n, D.t, hashed, triple_key);
  D.T = static_cast<uint32_t>(triples.size());
  FirstAppearance sets;
  std::vector<uint64_t> set_keys;
  for (uint64_t k : triples) {
    unpack(k, D.triple_guides);
    const uint32_t* g = D.triple_guides.data() + D.triple_guides.size() - 3;
    uint64_t genes = pack(D.gene[g[0]], D.gene[g[1]], D.gene[g[2]]);
    D.triple_set.push_back(sets.code(genes));
    if (D.triple_set.back() == set_keys.size()) set_keys.push_back(genes);
  }
  D.S = static_cast<uint32_t>(set_keys.size());
  auto icell_key = [&](size_t o) { return uint64_t{D.triple_set[D.t[o]]} | uint64_t{obs[o].sample} << 32; };
  uint64_t cells = uint64_t{D.S} * D.L, L = D.L;
  CellIndex icell_index{L};
  std::vector<uint64_t> icells = cells <= n ? first_appearance(n, D.u, [&] { return DenseCodes(icell_index, cells); }, icell_key)
                                            : first_appearance(n, D.u, hashed, icell_key);
  D.U = static_cast<uint32_t>(icells.size());
  for (uint64_t k : icells) {
    D.cell_set.push_back(static_cast<uint32_t>(k));
    D.cell_sample.push_back(static_cast<uint32_t>(k >> 32));
    unpack(set_keys[static_cast<uint32_t>(k)], D.cell_genes);
  }

  auto lists = lists_of<5>({D.I, size_t{D.G} * D.L, D.T, D.U, sample_lists ? D.L : 0}, n, [&](size_t o, auto emit) {
    const Obs& R = obs[o];
    distinct3(R.guide[0], R.guide[1], R.guide[2], [&](uint32_t i) { emit(0, i); });
    uint32_t l = R.sample;
    distinct3(D.cell(R.guide[0], l), D.cell(R.guide[1], l), D.cell(R.guide[2], l), [&](uint32_t c) { emit(1, c); });
    emit(2, D.t[o]);
    emit(3, D.u[o]);
    if (sample_lists) emit(4, l);
  });
  D.by_guide = std::move(lists[0]);
  D.by_cell = std::move(lists[1]);
  D.by_triple = std::move(lists[2]);
  D.by_icell = std::move(lists[3]);
  D.by_sample = std::move(lists[4]);

  D.guides_of_gene = lists_of(D.G, D.I, [&](size_t i, auto emit) { emit(D.gene[i]); });
  D.triples_of_set = lists_of(D.S, D.T, [&](size_t t, auto emit) { emit(D.triple_set[t]); });
  D.icells_of_set = lists_of(D.S, D.U, [&](size_t u, auto emit) { emit(D.cell_set[u]); });

  // Neighbours through the distinct triples and interaction cells, far fewer than observations.
  const uint32_t* tg = D.triple_guides.data();
  Lists triples_of_guide = lists_of(D.I, D.T, [&](size_t t, auto emit) { distinct3(tg[3 * t], tg[3 * t + 1], tg[3 * t + 2], emit); });
  D.x_colours = greedy_colours(D.I, [&](size_t i, auto visit) {
    for (uint64_t e = triples_of_guide.offset[i]; e < triples_of_guide.offset[i + 1]; ++e)
      for (int p = 0; p < 3; ++p) visit(tg[3 * triples_of_guide.items[e] + p]);
  });
  const uint32_t* cg = D.cell_genes.data();
  Lists icells_of_cell = lists_of(size_t{D.G} * D.L, D.U, [&](size_t u, auto emit) {
    uint32_t l = D.cell_sample[u];
    distinct3(cg[3 * u] * D.L + l, cg[3 * u + 1] * D.L + l, cg[3 * u + 2] * D.L + l, emit);
  });
  D.y_colours = greedy_colours(size_t{D.G} * D.L, [&](size_t c, auto visit) {
    for (uint64_t e = icells_of_cell.offset[c]; e < icells_of_cell.offset[c + 1]; ++e) {
      uint32_t u = icells_of_cell.items[e], l = D.cell_sample[u];
      for (int p = 0; p < 3; ++p) visit(cg[3 * u + p] * D.L + l);
    }
  });
  return D;
}

}  // namespace vb
