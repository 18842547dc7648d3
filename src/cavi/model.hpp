// The model record of one call: inputs, parameter arrays, error history, and its construction.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cavi/maps.hpp"

namespace cavi {

using Strings = std::vector<std::string>;
using Reals = std::vector<double>;
using Pair = std::pair<uint64_t, uint64_t>;

// The 54 converted arguments of start_inference, in parameter order.
struct Arguments {
  bool verbose = false, debug = false, force = false;
  uint32_t MAX_ITERATIONS = 0;
  double MAE_THRESHOLD = 0;
  Strings ncgenes, ncguides, sample_names;
  Reals MAE;
  Strings unique_guides, unique_genes;
  OrderedMap<std::string> guide_to_gene_map;
  OrderedMap<Strings> gene_to_guide_map;
  double prio_mu_x = 0, prio_tau_x = 0, prio_mu_xx = 0, prio_tau_xx = 0;
  double prio_mu_y = 0, prio_tau_y = 0, prio_mu_yy = 0, prio_tau_yy = 0;
  double prio_mu_r = 0, prio_tau_r = 0, prio_mu_rr = 0, prio_tau_rr = 0;
  double prio_mu_s = 0, prio_tau_s = 0, prio_mu_ss = 0, prio_tau_ss = 0;
  OrderedMap<uint64_t> hash_x;
  Reals all_x, all_xx;
  uint64_t all_x_nrow = 0;
  OrderedMap<Pair> hash_y;
  Reals all_y, all_yy;
  uint64_t all_y_nrow = 0, all_y_ncol = 0;
  OrderedMap<uint64_t> hash_r;
  Reals all_r, all_rr;
  uint64_t all_r_nrow = 0;
  OrderedMap<Pair> hash_s;
  Reals all_s, all_ss;
  uint64_t all_s_nrow = 0, all_s_ncol = 0;
  OrderedMap<Pair> hash_td;
  Reals all_tau;
  uint64_t all_tau_nrow = 0, all_tau_ncol = 0;
  Reals all_alpha, all_beta, all_D;
};

// A one- or two-dimensional array of doubles, row after row, owning the caller's vector.
struct Array {
  Reals data;
  uint64_t rows = 0, cols = 1;
  bool two_dimensional = false;

  // Flat offset of a position, or kOutside when it lies outside the array.
  uint64_t offset(uint64_t position) const { return position < rows ? position : kOutside; }
  uint64_t offset(Pair p) const { return p.first < rows && p.second < cols ? p.first * cols + p.second : kOutside; }
  static constexpr uint64_t kOutside = ~uint64_t{0};
};

struct Lookup;  // lookup.hpp

// The record of one inference run. Fields keep the names of the parameters they come from.
struct CAVI {
  bool verbose, debug, force;
  uint32_t MAX_ITERATIONS;
  double MAE_THRESHOLD;
  Strings ncgenes, ncguides, sample_names, unique_guides, unique_genes;
  Reals MAE;
  OrderedMap<std::string> guide_to_gene_map;
  OrderedMap<Strings> gene_to_guide_map;
  double prio_mu_x, prio_tau_x, prio_mu_xx, prio_tau_xx;
  double prio_mu_y, prio_tau_y, prio_mu_yy, prio_tau_yy;
  double prio_mu_r, prio_tau_r, prio_mu_rr, prio_tau_rr;
  double prio_mu_s, prio_tau_s, prio_mu_ss, prio_tau_ss;
  OrderedMap<uint64_t> hash_x, hash_r;
  OrderedMap<Pair> hash_y, hash_s, hash_td;
  Array all_x, all_xx, all_y, all_yy, all_r, all_rr, all_s, all_ss;
  Array all_tau, all_alpha, all_beta, all_D;
  std::unique_ptr<Lookup> lookup;

  ~CAVI();
};

// Builds the record, checking every array against its shape in the fixed order;
// a mismatch is a Panic naming the first array's shape error.
std::unique_ptr<CAVI> make_cavi(Arguments&& args);

// The error history and eleven fitted arrays, in the order they are returned.
struct Result {
  Reals items[12];
};
Result take_result(CAVI& model);

}  // namespace cavi
