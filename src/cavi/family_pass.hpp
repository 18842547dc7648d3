// The passes of one iteration: blocked, deterministic sums of term functions over lists.
#pragma once
#include <cstddef>
#include <vector>

#include "cavi/driver.hpp"
#include "cavi/lookup.hpp"
#include "runtime/pool.hpp"
#include "runtime/sums.hpp"
#include "cavi/terms.hpp"

namespace cavi {

using runtime::combine;
using runtime::kBlock;
using runtime::Pool;
constexpr size_t kTaskRecords = 8192;  // list entries per pool task when keys are spread over the pool
constexpr size_t kParallelBlocks = 4;  // lists of fewer blocks are summed on the calling thread

struct Sums {
  double n = 0.0, m = 0.0;  // numerator and denominator
  Sums operator+(const Sums& o) const { return {n + o.n, m + o.m}; }
};

// Where a pass stores a key's new value, with the family's prior.
struct Target {
  Array& array;
  double prior_mu, prior_tau;
  const char* name;      // of the array, for failures
  const char* label;     // of the debug lines
  const char* progress;  // verbose line printed before the pass
};

class Passes {
 public:
  Passes(CAVI& model, const Hooks& hooks);
  // One iteration: every pass in order, the hooks between them.
  void iterate();
  void x();
  void xx();
  void y();
  void yy();
  void r_and_rr();
  void s_and_ss();
  void tau();
  void mae();

 private:
  // The blocks of every list of a family, and pool tasks of whole blocks.
  struct Plan {
    std::vector<size_t> list_block{0};  // first block of list l; one past the last at the end
    std::vector<const uint32_t*> block_items;
    std::vector<uint32_t> block_size;
    std::vector<size_t> task_block{0};  // first block of task i; one past the last at the end
  };
  static Plan plan_of(const Family& family);
  template <class Terms>
  Sums block_sums(const uint32_t* items, size_t count) const;
  template <class Terms>
  Sums list_sums(std::span<const uint32_t> list);
  template <class Terms>
  void sequential_pass(const Family& family, const Target& target);
  template <class Terms>
  void keywise_pass(const Family& family, const Plan& plan, std::initializer_list<Target> targets);
  void store(const Family& family, size_t key, const Sums& sums, const Target& target);
  void tau_key(size_t key);
  [[noreturn]] void fail_store(const Family& family, size_t key, const Target& target) const;

  CAVI& m_;
  const Lookup& lookup_;
  const Hooks& hooks_;
  Pool& pool_;
  Values v_;
  std::vector<Sums> partial_;
  std::vector<double> abs_partial_;
  const Plan x_plan_, y_plan_, r_plan_, s_plan_;
};

}  // namespace cavi
