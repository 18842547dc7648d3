// Codes by hashing sorted code triples, observation lists by counting, greedy colourings.
#include "vb/design.hpp"

#include <algorithm>

#include "vb/codes.hpp"

namespace vb {

namespace {

uint64_t pack(uint32_t a, uint32_t b, uint32_t c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return uint64_t{a} | uint64_t{b} << 21 | uint64_t{c} << 42;
}

// Counting sort: for every observation o, of_obs(o, emit) emits its keys (each once).
template <class OfObs>
Lists lists_of(size_t keys, size_t n, OfObs&& of_obs) {
  Lists lists;
  lists.offset.assign(keys + 1, 0);
  for (size_t o = 0; o < n; ++o) of_obs(o, [&](uint32_t k) { ++lists.offset[k + 1]; });
  for (size_t k = 0; k < keys; ++k) lists.offset[k + 1] += lists.offset[k];
  lists.items.resize(lists.offset[keys]);
  std::vector<uint64_t> next(lists.offset.begin(), lists.offset.end() - 1);
  for (size_t o = 0; o < n; ++o) of_obs(o, [&](uint32_t k) { lists.items[next[k]++] = static_cast<uint32_t>(o); });
  return lists;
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
  D.guides = std::move(columns.guides);
  D.samples = std::move(columns.samples);
  D.gene = std::move(columns.genes);
  D.d = columns.values;
  const size_t n = D.n;
  const uint32_t* g = D.guides.data();

  // Guide triples, gene sets and interaction cells, coded in order of first appearance.
  FirstAppearance triples, sets, icells;
  D.t.resize(n);
  D.u.resize(n);
  std::vector<uint32_t> set_of_obs(n);
  for (size_t o = 0; o < n; ++o) {
    const uint32_t* s = g + 3 * o;
    D.t[o] = triples.code(pack(s[0], s[1], s[2]));
    if (D.t[o] == D.triple_guides.size() / 3) {
      uint64_t k = pack(s[0], s[1], s[2]);
      D.triple_guides.insert(D.triple_guides.end(), {uint32_t(k & kMaxCode), uint32_t(k >> 21 & kMaxCode), uint32_t(k >> 42)});
    }
    uint64_t genes = pack(D.gene[s[0]], D.gene[s[1]], D.gene[s[2]]);
    uint32_t set = sets.code(genes);
    if (D.t[o] == D.triple_set.size()) D.triple_set.push_back(set);
    D.u[o] = icells.code(uint64_t{set} | uint64_t{D.samples[o]} << 32);
    if (D.u[o] == D.cell_set.size()) {
      D.cell_set.push_back(set);
      D.cell_sample.push_back(D.samples[o]);
      D.cell_genes.insert(D.cell_genes.end(), {uint32_t(genes & kMaxCode), uint32_t(genes >> 21 & kMaxCode), uint32_t(genes >> 42)});
    }
  }
  D.T = static_cast<uint32_t>(triples.size());
  D.S = static_cast<uint32_t>(sets.size());
  D.U = static_cast<uint32_t>(icells.size());

  D.by_guide = lists_of(D.I, n, [&](size_t o, auto emit) { distinct3(g[3 * o], g[3 * o + 1], g[3 * o + 2], emit); });
  D.by_cell = lists_of(size_t{D.G} * D.L, n, [&](size_t o, auto emit) {
    uint32_t l = D.samples[o];
    distinct3(D.cell(g[3 * o], l), D.cell(g[3 * o + 1], l), D.cell(g[3 * o + 2], l), emit);
  });
  D.by_triple = lists_of(D.T, n, [&](size_t o, auto emit) { emit(D.t[o]); });
  D.by_icell = lists_of(D.U, n, [&](size_t o, auto emit) { emit(D.u[o]); });
  if (sample_lists) D.by_sample = lists_of(D.L, n, [&](size_t o, auto emit) { emit(D.samples[o]); });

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
