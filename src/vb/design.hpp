// A screen's columns and everything derived from them once: codes, terms, observation lists, colours.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/big_vector.hpp"
#include "runtime/segments.hpp"

namespace vb {

using runtime::Lists;

constexpr uint32_t kMaxCode = (1u << 21) - 1;  // guides and genes: three codes pack into 64 bits
constexpr uint32_t kNone = UINT32_MAX;         // an empty slot, or no such code
constexpr int kSlots = 4;                      // guides per construct at most

// A screen as the caller gives it, every code already checked to be in range.
struct Columns {
  runtime::BigVector<uint32_t> guides;  // `width` slots per observation; kNone for an empty one
  uint32_t width = 3;
  runtime::BigVector<uint32_t> samples;
  const double* values = nullptr;   // the caller's, not copied
  double unit = 1;                  // values are fitted as values / unit
  const double* weights = nullptr;  // the caller's (positive, finite), or none: every weight 1
  size_t n = 0;
  runtime::BigVector<uint32_t> genes;  // gene of each guide
  std::vector<uint8_t> control;        // per gene: 1 for a control (empty: no controls)
  uint32_t n_genes = 0, n_samples = 0;
};

// Which gene subsets of a construct get an interaction term.
struct TermRule {
  bool every_order = true;  // every subset of two or more of its genes; else only the whole set
  int max_order = kSlots;   // no term for a subset of more genes
};

// What the updates read of an observation, in one place: the targeting guides (controls and empty
// slots left out) first, kNone after them; its terms' keys and cells start at key_at in
// construct_keys.items (the construct's: its targeting guides as a multiset) and at cell_at in
// top_cells.items (the top cell's: the construct's gene set and the sample). tau and rs change
// with the fit; the r and s passes read d - main - rs from rest in place of rs (d - main where
// no observation has two terms), which the r pass keeps as each r changes (the tau pass makes rs
// again).
struct Obs {
  uint32_t guide[kSlots];
  uint32_t sample;
  uint8_t slots, terms;  // targeting guides, interaction terms
  uint8_t order;         // distinct targeted genes (0: a control-only construct)
  uint32_t key_at, cell_at;
  double d;
  double tau;  // w <tau>: the weight times the expected precision
  union {
    double rs;    // sum over the terms of <r><s>
    double rest;  // d - main - rs, or d - main
  };
};

struct Design {
  size_t n = 0;
  uint32_t I = 0, G = 0, L = 0;  // guides, genes, samples; y cell of (gene g, sample l) is g L + l
  uint32_t K = 0, S = 0, U = 0;  // interaction keys (guide subsets), gene sets, interaction cells
  uint32_t C = 0, V = 0;         // constructs, top cells
  // x cells: one per guide (XL = 1), or one per guide and sample (XL = L): x cell of (i, l) is i XL + l.
  uint32_t XL = 1, X = 0;
  runtime::BigVector<Obs> obs;
  runtime::BigVector<uint32_t> gene;
  const double* weight = nullptr;     // per observation (the caller's); none: every weight 1
  std::vector<uint8_t> control;       // per gene
  std::vector<uint32_t> key_guides, key_set;     // sorted guides of each key (kSlots each, kNone padded), gene set
  std::vector<uint32_t> set_genes;               // sorted genes of each set (kSlots each, kNone padded)
  std::vector<uint8_t> set_order, cell_order;    // genes in a set, in a cell's set
  std::vector<uint32_t> cell_set, cell_sample;
  // Term j of an observation: key construct_keys[construct][j], cell top_cells[top][j].
  Lists construct_keys, top_cells;
  Lists by_x, by_cell, by_key, by_icell;  // observations, ascending
  Lists guides_of_gene, keys_of_set, cells_of_set;
  // Guides by colour, and the x cells of each colour's guides (x cells of different samples never
  // share an observation, so a guide colour is an x cell colour). Per sample, which x cells have
  // observations (the pooled efficacy's cells; empty with one x per guide).
  std::vector<std::vector<uint32_t>> x_colours, x_cell_colours, y_colours, key_colours, cell_colours;
  std::vector<uint8_t> x_used;

  std::vector<uint32_t> cell_genes_padded() const {
    std::vector<uint32_t> genes;
    for (uint32_t set : cell_set) genes.insert(genes.end(), set_genes.begin() + size_t{set} * kSlots, set_genes.begin() + (size_t{set} + 1) * kSlots);
    return genes;
  }
  uint32_t cell(uint32_t guide, uint32_t sample) const { return gene[guide] * L + sample; }
  uint32_t xcell(uint32_t guide, uint32_t sample) const { return guide * XL + (XL == 1 ? 0 : sample); }
  bool pooled() const { return XL > 1; }
  size_t terms(const Obs& R) const { return R.terms; }
  const uint32_t* keys_of(const Obs& R) const { return construct_keys.items.data() + R.key_at; }
  const uint32_t* cells_of(const Obs& R) const { return top_cells.items.data() + R.cell_at; }
};

// Interactions shared within groups of samples: block b holds the cells of one gene set in one group's
// samples (ascending); blocks of a colour share no observation (their sets share no construct).
struct SharedLayout {
  std::vector<uint32_t> group;         // per sample
  uint32_t groups = 0;                 // 0: every cell its own spike and slab
  std::vector<uint8_t> group_has_a;    // a shared effect only where a group has two samples or more
  Lists block_cells;
  std::vector<uint32_t> block_group;
  std::vector<uint8_t> block_order;
  std::vector<std::vector<uint32_t>> block_colours, cell_colours;
  std::vector<uint32_t> set_blocks;    // blocks of set S: set_blocks[S] .. set_blocks[S + 1]
  size_t blocks() const { return block_group.size(); }
};

// group: per sample its group's code (dense from 0).
SharedLayout shared_layout(const Design& D, const std::vector<uint32_t>& group);

// x_per_sample: an x cell per guide and sample (with more than one sample), else per guide.
Design build_design(Columns&& columns, const TermRule& rule, bool x_per_sample);

}  // namespace vb
