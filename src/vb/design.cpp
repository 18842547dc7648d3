// Codes by hashing sorted code tuples, the terms of every construct, observation lists by
// counting, greedy colourings of what shares an observation.
#include "vb/design.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>

#include "runtime/pool.hpp"
#include "vb/codes.hpp"

namespace vb {

namespace {

using runtime::Pool;

// Up to kSlots codes, sorted and packed (see Key128).
Key128 pack(const uint32_t* codes, int count) {
  uint32_t s[kSlots] = {kMaxCode, kMaxCode, kMaxCode, kMaxCode};
  for (int p = 0; p < count; ++p) {  // insertion sort of at most four
    int at = p;
    for (; at > 0 && s[at - 1] > codes[p]; --at) s[at] = s[at - 1];
    s[at] = codes[p];
  }
  return {uint64_t{s[0]} | uint64_t{s[1]} << 21 | uint64_t{s[2]} << 42, s[3]};
}

// The codes of a packed key, kNone for padding; returns how many.
int unpack(const Key128& k, uint32_t* out) {
  uint32_t c[kSlots] = {uint32_t(k.lo & kMaxCode), uint32_t(k.lo >> 21 & kMaxCode), uint32_t(k.lo >> 42 & kMaxCode),
                        uint32_t(k.hi)};
  int count = 0;
  for (int p = 0; p < kSlots; ++p) {
    out[p] = c[p] == kMaxCode ? kNone : c[p];
    count += c[p] != kMaxCode;
  }
  return count;
}

// Indices of packed keys of at most `width` codes below B - 1 (padding is digit B - 1), and of
// full set | sample << 32 keys.
struct SlotIndex {
  uint64_t B = 1;
  int width = 0;
  uint64_t operator()(const Key128& k) const {
    uint64_t c[kSlots] = {k.lo & kMaxCode, k.lo >> 21 & kMaxCode, k.lo >> 42 & kMaxCode, k.hi};
    uint64_t at = 0;
    for (int p = 0; p < width; ++p) at = at * B + (c[p] == kMaxCode ? B - 1 : c[p]);
    return at;
  }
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
auto first_appearance(size_t n, runtime::BigVector<uint32_t>& codes, MakeTable&& make_table, KeyOf&& key_of) {
  using Table = decltype(make_table());
  using Key = decltype(key_of(size_t{0}));
  codes.resize(n);
  size_t chunks = chunks_of(n);
  std::vector<Table> tables;
  for (size_t c = 0; c < chunks; ++c) tables.push_back(make_table());
  std::vector<std::vector<Key>> local_keys(chunks);
  Pool::get().run(chunks, [&](size_t c) {
    Table& table = tables[c];
    table.reserve((chunk_begin(c + 1, chunks, n) - chunk_begin(c, chunks, n)) / 8);  // fewer rehashes
    Key last = empty_key(Key{});
    uint32_t last_code = 0;
    for (size_t o = chunk_begin(c, chunks, n); o < chunk_begin(c + 1, chunks, n); ++o) {
      Key key = key_of(o);
      if (!(key == last)) {  // screens list a construct's samples together: skip the table then
        last = key;
        last_code = table.code(key);
        if (last_code == local_keys[c].size()) local_keys[c].push_back(key);
      }
      codes[o] = last_code;
    }
  });
  // The first chunk's codes are already the final ones; the others are renumbered.
  Table global = std::move(tables[0]);
  std::vector<Key> keys = std::move(local_keys[0]);
  std::vector<std::vector<uint32_t>> to_global(chunks);
  for (size_t c = 1; c < chunks; ++c) {
    tables[c] = Table();
    for (const Key& key : local_keys[c]) {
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

// Emits each distinct value of v[0 .. count) once, in order.
template <class Emit>
void distinct(const uint32_t* v, uint32_t count, Emit&& emit) {
  for (uint32_t p = 0; p < count; ++p) {
    bool first = true;
    for (uint32_t q = 0; q < p; ++q) first &= v[q] != v[p];
    if (first) emit(v[p]);
  }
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

// Greedy colours of items that share a clique: members(q, emit) emits the distinct items of
// clique q. Neighbours are found through the cliques (distinct constructs or top cells, far
// fewer than observations), so no edge is ever stored.
template <class Members>
std::vector<std::vector<uint32_t>> clique_colours(size_t items, size_t cliques, Members&& members) {
  Lists cliques_of = lists_of(items, cliques, [&](size_t q, auto emit) { members(q, emit); });
  return greedy_colours(items, [&](size_t k, auto visit) {
    for (uint64_t e = cliques_of.offset[k]; e < cliques_of.offset[k + 1]; ++e) members(cliques_of.items[e], visit);
  });
}

// Subsets of m sorted genes that get a term, as bit masks, in ascending order.
template <class Visit>
void term_masks(int m, const TermRule& rule, Visit&& visit) {
  for (uint32_t mask = 1; mask < (1u << m); ++mask) {
    int order = std::popcount(mask);
    if (order < 2 || order > rule.max_order) continue;
    if (!rule.every_order && mask != (1u << m) - 1) continue;
    visit(mask);
  }
}

}  // namespace

Design build_design(Columns&& columns, const TermRule& rule, bool x_per_sample) {
  Design D;
  D.n = columns.n;
  D.I = static_cast<uint32_t>(columns.genes.size());
  D.G = columns.n_genes;
  D.L = columns.n_samples;
  D.XL = x_per_sample && D.L > 1 ? D.L : 1;
  D.X = D.I * D.XL;
  D.gene = std::move(columns.genes);
  D.control = columns.control;
  D.control.resize(D.G, 0);
  D.weight = columns.weights;
  const size_t n = D.n;
  const uint32_t width = columns.width;
  D.obs.resize(n);
  runtime::parallel_for(n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      Obs R{{kNone, kNone, kNone, kNone}, columns.samples[o], 0, 0, 0, 0, 0, columns.values[o] / columns.unit, 0.0, {0.0}};
      for (uint32_t p = 0; p < width; ++p) {
        uint32_t g = columns.guides[width * o + p];
        if (g != kNone && !D.control[D.gene[g]]) R.guide[R.slots++] = g;
      }
      for (uint32_t p = 0; p < R.slots; ++p) {
        bool first = true;
        for (uint32_t q = 0; q < p; ++q) first &= D.gene[R.guide[q]] != D.gene[R.guide[p]];
        R.order += first;
      }
      D.obs[o] = R;
    }
  });
  columns.guides = runtime::BigVector<uint32_t>();  // not `= {}`, which keeps the memory
  columns.samples = runtime::BigVector<uint32_t>();

  // Constructs in order of first appearance; few guides index their tuples directly.
  Obs* obs = D.obs.data();
  runtime::BigVector<uint32_t> codes, construct_of;
  std::vector<uint32_t> construct_guides;  // sorted targeting guides of each construct (kSlots each, kNone padded)
  {
    auto key_of = [&](size_t o) { return pack(obs[o].guide, static_cast<int>(obs[o].slots)); };
    uint64_t B = uint64_t{D.I} + 1, range = 1;
    for (uint32_t p = 0; p < width && range <= 4 * n; ++p) range *= B;
    std::vector<Key128> constructs =
        range <= 4 * n ? first_appearance(n, codes, [&] { return DenseCodes(SlotIndex{B, int(width)}, range); }, key_of)
                       : first_appearance(n, codes, [] { return FirstAppearance<Key128>(); }, key_of);
    D.C = static_cast<uint32_t>(constructs.size());
    construct_of.swap(codes);
    construct_guides.resize(size_t{D.C} * kSlots);
    for (uint32_t c = 0; c < D.C; ++c) unpack(constructs[c], construct_guides.data() + size_t{c} * kSlots);
  }

  // Terms of every construct: keys and gene sets in order of first appearance over the
  // observations and their terms. A full set is a construct's whole gene set (any size).
  std::vector<uint32_t> construct_full_set(D.C), full_set_genes;
  Lists full_set_terms;
  {
    FirstAppearance<Key128> key_table, set_table, full_set_table;
    std::vector<uint64_t> key_offset{0};
    std::vector<uint32_t> key_items, set_items;
    for (uint32_t c = 0; c < D.C; ++c) {
      const uint32_t* g = construct_guides.data() + size_t{c} * kSlots;
      int count = 0;
      while (count < kSlots && g[count] != kNone) ++count;
      uint32_t genes[kSlots];
      int m = 0;
      for (int p = 0; p < count; ++p) {
        uint32_t gg = D.gene[g[p]];
        if (std::find(genes, genes + m, gg) == genes + m) genes[m++] = gg;
      }
      for (int p = 1; p < m; ++p)
        for (int q = p; q > 0 && genes[q - 1] > genes[q]; --q) std::swap(genes[q - 1], genes[q]);
      uint32_t full_set = full_set_table.code(pack(genes, m));
      construct_full_set[c] = full_set;
      if (full_set == full_set_terms.keys()) {
        for (int p = 0; p < kSlots; ++p) full_set_genes.push_back(p < m ? genes[p] : kNone);
        term_masks(m, rule, [&](uint32_t mask) {
          uint32_t subset[kSlots];
          int k = 0;
          for (int p = 0; p < m; ++p)
            if (mask >> p & 1) subset[k++] = genes[p];
          uint32_t set = set_table.code(pack(subset, k));
          if (set == D.S) {
            ++D.S;
            for (int p = 0; p < kSlots; ++p) D.set_genes.push_back(p < k ? subset[p] : kNone);
            D.set_order.push_back(static_cast<uint8_t>(k));
          }
          set_items.push_back(set);
        });
        full_set_terms.offset.push_back(set_items.size());
      }
      const uint32_t* sets = set_items.data() + full_set_terms.offset[full_set];
      size_t j = 0;
      term_masks(m, rule, [&](uint32_t mask) {
        uint32_t subset[kSlots];
        int k = 0;
        for (int p = 0; p < count; ++p) {
          int at = static_cast<int>(std::find(genes, genes + m, D.gene[g[p]]) - genes);
          if (mask >> at & 1) subset[k++] = g[p];
        }
        uint32_t key = key_table.code(pack(subset, k));
        if (key == D.K) {
          ++D.K;
          uint32_t sorted[kSlots];
          unpack(pack(subset, k), sorted);
          D.key_guides.insert(D.key_guides.end(), sorted, sorted + kSlots);
          D.key_set.push_back(sets[j]);
        }
        key_items.push_back(key);
        ++j;
      });
      key_offset.push_back(key_items.size());
    }
    D.construct_keys.offset = std::move(key_offset);
    D.construct_keys.items.assign(key_items.begin(), key_items.end());
    full_set_terms.items.assign(set_items.begin(), set_items.end());
  }

  // Top cells (full set, sample) in order of first appearance, and the interaction cells of each.
  std::vector<uint32_t> top_full_set, top_sample;
  {
    auto key_of = [&](size_t o) { return uint64_t{construct_full_set[construct_of[o]]} | uint64_t{obs[o].sample} << 32; };
    uint64_t full_sets = full_set_terms.keys(), L = D.L;
    std::vector<uint64_t> tops =
        full_sets * L <= n ? first_appearance(n, codes, [&] { return DenseCodes(CellIndex{L}, full_sets * L); }, key_of)
                        : first_appearance(n, codes, [] { return FirstAppearance<uint64_t>(); }, key_of);
    D.V = static_cast<uint32_t>(tops.size());
    FirstAppearance<uint64_t> cell_table;
    std::vector<uint32_t> items;
    D.top_cells.offset.assign(1, 0);
    for (uint64_t k : tops) {
      uint32_t full_set = static_cast<uint32_t>(k), l = static_cast<uint32_t>(k >> 32);
      top_full_set.push_back(full_set);
      top_sample.push_back(l);
      for (uint64_t e = full_set_terms.offset[full_set]; e < full_set_terms.offset[full_set + 1]; ++e) {
        uint32_t set = full_set_terms.items[e];
        uint32_t cell = cell_table.code(uint64_t{set} | uint64_t{l} << 32);
        if (cell == D.U) {
          ++D.U;
          D.cell_set.push_back(set);
          D.cell_sample.push_back(l);
          D.cell_order.push_back(D.set_order[set]);
        }
        items.push_back(cell);
      }
      D.top_cells.offset.push_back(items.size());
    }
    D.top_cells.items.assign(items.begin(), items.end());
  }
  // Offsets in 32 bits keep the records at 56 bytes.
  if (D.construct_keys.items.size() > UINT32_MAX || D.top_cells.items.size() > UINT32_MAX)
    throw std::length_error("too many interaction terms for one fit (2^32 per family); use fewer orders (max_order)");
  runtime::parallel_for(n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      uint32_t c = construct_of[o], v = codes[o];
      obs[o].key_at = static_cast<uint32_t>(D.construct_keys.offset[c]);
      obs[o].cell_at = static_cast<uint32_t>(D.top_cells.offset[v]);
      obs[o].terms = static_cast<uint8_t>(D.construct_keys.size(c));
    }
  });
  codes = runtime::BigVector<uint32_t>();
  construct_of = runtime::BigVector<uint32_t>();

  auto lists = lists_of<4>({D.X, size_t{D.G} * D.L, D.K, D.U}, n, [&](size_t o, auto emit) {
    const Obs& R = obs[o];
    uint32_t l = R.sample, cells[kSlots];
    distinct(R.guide, R.slots, [&](uint32_t i) { emit(0, D.xcell(i, l)); });
    for (uint32_t p = 0; p < R.slots; ++p) cells[p] = D.cell(R.guide[p], l);
    distinct(cells, R.slots, [&](uint32_t c) { emit(1, c); });
    const uint32_t *keys = D.keys_of(R), *icells = D.cells_of(R);
    for (size_t j = 0, terms = D.terms(R); j < terms; ++j) {
      emit(2, keys[j]);
      emit(3, icells[j]);
    }
  });
  D.by_x = std::move(lists[0]);
  D.by_cell = std::move(lists[1]);
  D.by_key = std::move(lists[2]);
  D.by_icell = std::move(lists[3]);

  // A guide no observation holds sits at its prior and moves nothing: left out of its gene's moves,
  // a guide annotation beyond the screen changes no fit.
  D.guides_of_gene = lists_of(D.G, D.I, [&](size_t i, auto emit) {
    for (uint32_t l = 0; l < D.XL; ++l)
      if (D.by_x.size(D.xcell(static_cast<uint32_t>(i), l)) > 0) return emit(D.gene[i]);
  });
  D.keys_of_set = lists_of(D.S, D.K, [&](size_t k, auto emit) { emit(D.key_set[k]); });
  D.cells_of_set = lists_of(D.S, D.U, [&](size_t u, auto emit) { emit(D.cell_set[u]); });

  // Two factors of one family may share a colour when no observation holds both: the cliques
  // are the constructs (guides, keys) and the top cells (y cells, interaction cells).
  const uint32_t* cg = construct_guides.data();
  D.x_colours = clique_colours(D.I, D.C, [&](size_t c, auto emit) {
    uint32_t count = 0;
    while (count < kSlots && cg[kSlots * c + count] != kNone) ++count;
    distinct(cg + kSlots * c, count, emit);
  });
  if (D.pooled()) {
    D.x_used.resize(D.X);
    for (uint32_t x = 0; x < D.X; ++x) D.x_used[x] = D.by_x.size(x) > 0;
    for (const auto& guides : D.x_colours) {
      D.x_cell_colours.emplace_back();
      for (uint32_t i : guides)
        for (uint32_t l = 0; l < D.L; ++l)
          if (D.x_used[D.xcell(i, l)]) D.x_cell_colours.back().push_back(D.xcell(i, l));
    }
  } else {
    D.x_cell_colours = D.x_colours;
  }
  D.y_colours = clique_colours(size_t{D.G} * D.L, D.V, [&](size_t v, auto emit) {
    const uint32_t* genes = full_set_genes.data() + size_t{top_full_set[v]} * kSlots;
    for (int p = 0; p < kSlots && genes[p] != kNone; ++p) emit(genes[p] * D.L + top_sample[v]);
  });
  D.key_colours = clique_colours(D.K, D.C, [&](size_t c, auto emit) {
    for (uint64_t e = D.construct_keys.offset[c]; e < D.construct_keys.offset[c + 1]; ++e) emit(D.construct_keys.items[e]);
  });
  D.cell_colours = clique_colours(D.U, D.V, [&](size_t v, auto emit) {
    for (uint64_t e = D.top_cells.offset[v]; e < D.top_cells.offset[v + 1]; ++e) emit(D.top_cells.items[e]);
  });
  return D;
}

SharedLayout shared_layout(const Design& D, const std::vector<uint32_t>& group) {
  SharedLayout S;
  S.group = group;
  for (uint32_t g : group) S.groups = std::max(S.groups, g + 1);
  std::vector<uint32_t> size(S.groups, 0);
  for (uint32_t g : group) size[g] += 1;
  for (uint32_t g = 0; g < S.groups; ++g) S.group_has_a.push_back(size[g] >= 2);
  // Blocks in order of (set, group); a set's cells are ascending, so each block's are too.
  std::vector<uint32_t> block_of_set_start(D.S + 1, 0);
  std::vector<uint32_t> items;
  for (uint32_t set = 0; set < D.S; ++set) {
    block_of_set_start[set] = static_cast<uint32_t>(S.block_group.size());
    const uint64_t begin = D.cells_of_set.offset[set], end = D.cells_of_set.offset[set + 1];
    for (uint32_t g = 0; g < S.groups; ++g) {
      size_t before = items.size();
      for (uint64_t e = begin; e < end; ++e) {
        uint32_t u = D.cells_of_set.items[e];
        if (group[D.cell_sample[u]] == g) items.push_back(u);
      }
      if (items.size() == before) continue;
      S.block_cells.offset.push_back(items.size());
      S.block_group.push_back(g);
      S.block_order.push_back(D.set_order[set]);
    }
  }
  block_of_set_start[D.S] = static_cast<uint32_t>(S.block_group.size());
  S.set_blocks = block_of_set_start;
  S.block_cells.items.resize(items.size());
  std::copy(items.begin(), items.end(), S.block_cells.items.begin());
  auto set_colours = clique_colours(D.S, D.C, [&](size_t c, auto emit) {
    for (uint64_t e = D.construct_keys.offset[c]; e < D.construct_keys.offset[c + 1]; ++e)
      emit(D.key_set[D.construct_keys.items[e]]);
  });
  for (const auto& sets : set_colours) {
    S.block_colours.emplace_back();
    S.cell_colours.emplace_back();
    for (uint32_t set : sets)
      for (uint32_t b = block_of_set_start[set]; b < block_of_set_start[set + 1]; ++b) {
        S.block_colours.back().push_back(b);
        for (uint64_t e = S.block_cells.offset[b]; e < S.block_cells.offset[b + 1]; ++e)
          S.cell_colours.back().push_back(S.block_cells.items[e]);
      }
  }
  return S;
}

}  // namespace vb
