// A screen's columns and everything derived from them once: codes, observation lists, colours.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/big_vector.hpp"
#include "runtime/segments.hpp"

namespace vb {

using runtime::Lists;

constexpr uint32_t kMaxCode = (1u << 21) - 1;  // guides and genes: three codes pack into 64 bits

// A screen as the caller gives it, every code already checked to be in range.
struct Columns {
  runtime::BigVector<uint32_t> guides;  // the three guides of observation o at 3o, 3o+1, 3o+2
  runtime::BigVector<uint32_t> samples;
  const double* values = nullptr;  // the caller's, not copied
  double unit = 1;                  // values are fitted as values / unit
  size_t n = 0;
  runtime::BigVector<uint32_t> genes;  // gene of each guide
  uint32_t n_genes = 0, n_samples = 0;
};

// What the x and y updates read of an observation, in one place: 40 bytes, so a visit costs
// one or two cache lines instead of one per array. tau and rs change with the fit.
struct Obs {
  uint32_t guide[3];
  uint32_t sample;
  double d;
  double tau;  // <tau>
  double rs;   // <r><s>
};

struct Design {
  size_t n = 0;
  uint32_t I = 0, G = 0, L = 0;  // guides, genes, samples; y cell of (gene g, sample l) is g L + l
  uint32_t T = 0, S = 0, U = 0;  // guide triples, gene sets, interaction cells
  runtime::BigVector<Obs> obs;
  runtime::BigVector<uint32_t> gene;
  runtime::BigVector<uint32_t> t, u;                    // per observation
  std::vector<uint32_t> triple_guides, triple_set;     // sorted guides (3 per triple), gene set
  std::vector<uint32_t> cell_genes, cell_sample, cell_set;  // of interaction cells
  Lists by_guide, by_cell, by_triple, by_icell, by_sample;  // observations, ascending
  Lists guides_of_gene, triples_of_set, icells_of_set;
  std::vector<std::vector<uint32_t>> x_colours, y_colours;

  uint32_t cell(uint32_t guide, uint32_t sample) const { return gene[guide] * L + sample; }
};

// sample_lists: also list the observations of every sample (for one precision per sample).
Design build_design(Columns&& columns, bool sample_lists);

}  // namespace vb
