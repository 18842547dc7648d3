// The nine family passes and the error measure of one iteration.
#include "cavi/family_pass.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "runtime/console.hpp"
#include "runtime/panic.hpp"

namespace cavi {

using runtime::append_real;
using runtime::format_real;
using runtime::panic;
using runtime::print;

// Updates the fitted arrays of the model one pass at a time, giving a key the value (prior +
// numerator sum) / (prior + denominator sum) over its list of records. x and y go key by key, the
// other families sum their lists over the pool first and store afterwards, and tau and the error
// run straight over the records. Sums are cut into fixed blocks and combined in block order, so
// the number of threads does not alter them. The lookup must be built before construction and stay
// unchanged, because the plans point into its lists. The partial sums are shared scratch space, so
// one object runs one pass at a time.
Passes::Passes(CAVI& model, const Hooks& hooks)
    : m_(model), lookup_(*model.lookup), hooks_(hooks), pool_(Pool::get()), v_(model),
      x_plan_(plan_of(lookup_.x)), y_plan_(plan_of(lookup_.y)), r_plan_(plan_of(lookup_.r)),
      s_plan_(plan_of(lookup_.s)) {}

void Passes::iterate() {
  for (void (Passes::*pass)() : {&Passes::x, &Passes::xx, &Passes::y, &Passes::yy, &Passes::r_and_rr,
                                 &Passes::s_and_ss, &Passes::tau, &Passes::mae}) {
    (this->*pass)();
    // If the hook throws, the passes already run stay stored in the model, but the history gains
    // its entry just from the last pass, mae.
    hooks_();
  }
}

template <class Terms>
Sums Passes::block_sums(const uint32_t* items, size_t count) const {
  constexpr uint32_t mask = mask_of(Terms::reads);
  const Record* records = lookup_.records.data();
  const Values v = v_;  // local copies let the compiler keep pointers and sums in registers
  double n = 0.0, m = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const Record& R = records[items[i]];
    // A record is rejected when one of its fault bits belongs to an array these terms read. Faults
    // in other arrays are let through and matter when a pass that reads them comes along.
    if (R.faults & mask) [[unlikely]]
      fail_read(m_, items[i], Terms::reads);
    n += Terms::numerator(v, R);
    m += Terms::denominator(v, R);
  }
  return {n, m};
}

template <class Terms>
Sums Passes::list_sums(std::span<const uint32_t> list) {
  // Rounds up: kBlock entries make one block, kBlock + 1 make two. A single block returns directly
  // without touching partial_.
  size_t blocks = (list.size() + kBlock - 1) / kBlock;
  if (blocks == 1) return block_sums<Terms>(list.data(), list.size());
  partial_.resize(blocks);
  auto one_block = [&](size_t b) {
    size_t begin = b * kBlock;
    partial_[b] = block_sums<Terms>(list.data() + begin, std::min(kBlock, list.size() - begin));
  };
  // Both branches fill the same blocks and end in the same combine, so the threshold affects speed
  // and not the result.
  if (blocks < kParallelBlocks) {
    for (size_t b = 0; b < blocks; ++b) one_block(b);
  } else {
    pool_.run(blocks, one_block);
  }
  return combine(partial_.data(), blocks);
}

// x and y: later keys read the values stored for earlier ones, so keys go one by one.
template <class Terms>
void Passes::sequential_pass(const Family& family, const Target& target) {
  if (m_.verbose) print(target.progress);
  for (size_t k = 0; k < family.keys(); ++k) {
    // Asked before each key, so a long pass can be ended midway; keys handled before that keep
    // their new values.
    hooks_();
    store(family, k, list_sums<Terms>(family.list(k)), target);
  }
}

Passes::Plan Passes::plan_of(const Family& family) {
  Plan plan;
  // Blocks per list, not per key: keys sharing a list share its sums.
  size_t in_task = 0;
  for (size_t l = 0; l < family.lists.count(); ++l) {
    auto list = family.lists.list(l);
    for (size_t begin = 0; begin < list.size(); begin += kBlock) {
      uint32_t size = static_cast<uint32_t>(std::min(kBlock, list.size() - begin));
      plan.block_items.push_back(list.data() + begin);
      plan.block_size.push_back(size);
      in_task += size;
      // A task closes after the block that brings it to kTaskRecords, so blocks are never split
      // between tasks. If blocks held 100 entries, a task would end after the 82nd, at 8200. One
      // task can span several lists, and a long list several tasks.
      if (in_task >= kTaskRecords) {
        plan.task_block.push_back(plan.block_items.size());
        in_task = 0;
      }
    }
    // Also recorded for an empty list, which then has the same first block as its successor. This
    // keeps list_block indexable by list number.
    plan.list_block.push_back(plan.block_items.size());
  }
  if (in_task) plan.task_block.push_back(plan.block_items.size());
  return plan;
}

// xx, yy, r, rr, s, ss: no term reads what the pass stores, and none depends on the key, so
// every list is summed once, all at once over the pool; the stores then follow in key order,
// as do a failing key's predecessors.
template <class Terms>
void Passes::keywise_pass(const Family& family, const Plan& plan, std::initializer_list<Target> targets) {
  if (m_.verbose) print(targets.begin()->progress);
  size_t blocks = plan.block_items.size(), tasks = plan.task_block.size() - 1;
  partial_.resize(blocks);
  // One slot per task, so tasks note a failure without locking. SIZE_MAX means that none was
  // recorded.
  std::vector<size_t> failed_block(tasks, SIZE_MAX);
  std::exception_ptr error;
  size_t failed_list = SIZE_MAX;
  try {
    pool_.run(tasks, [&](size_t task) {
      for (size_t b = plan.task_block[task]; b < plan.task_block[task + 1]; ++b) {
        try {
          partial_[b] = block_sums<Terms>(plan.block_items[b], plan.block_size[b]);
        } catch (...) {
          failed_block[task] = b;
          throw;
        }
      }
    });
  } catch (...) {
    error = std::current_exception();
    // Tasks cover ascending blocks, so the first filled slot holds the earliest recorded failure
    // in list order. If no slot is filled, the exception did not come from summing a block and is
    // passed on unchanged.
    auto first = std::find_if(failed_block.begin(), failed_block.end(), [](size_t b) { return b != SIZE_MAX; });
    if (first == failed_block.end()) throw;
    // Finds the list that owns the block. With list_block {0, 2, 2, 5} and block 2, upper_bound
    // lands on index 3 and the result is list 2, skipping the empty list 1.
    failed_list = std::upper_bound(plan.list_block.begin(), plan.list_block.end(), *first) - plan.list_block.begin() - 1;
  }
  bool first_target = true;
  for (const Target& target : targets) {
    // The first target's line was printed before the summing; a later one announces itself just
    // before its own stores.
    if (!first_target && m_.verbose) print(target.progress);
    first_target = false;
    hooks_();
    for (size_t k = 0; k < family.keys(); ++k) {
      size_t list = family.list_of[k];
      // The error surfaces at the first key that uses the failed list, after the keys before it
      // have been stored. Several keys may share a list, hence the lookup through list_of.
      if (list == failed_list) std::rethrow_exception(error);
      size_t begin = plan.list_block[list];
      store(family, k, combine(partial_.data() + begin, plan.list_block[list + 1] - begin), target);
    }
  }
}

namespace {
// "Old xgi 0.5.\n" and its kind.
void print_value(const char* when, const char* label, double value) {
  std::string line = when;
  line += label;
  line += ' ';
  append_real(line, value);
  line += ".\n";
  print(line);
}
}  // namespace

void Passes::store(const Family& family, size_t key, const Sums& sums, const Target& target) {
  uint32_t at = family.target[key];
  if (m_.debug) {
    // Checked before the old value is printed, because that print already reads the array at this
    // position.
    if (at == kOutside) fail_store(family, key, target);
    print_value("Old ", target.label, target.array.data[at]);
  }
  if (at == kOutside) fail_store(family, key, target);
  // Prior and data are weighted by precision: a prior precision of 10 with mean 0 and sums of 5
  // and 10 give 5 / 20 = 0.25. Empty sums give back the prior mean.
  double a = target.prior_tau * target.prior_mu;
  a = a + sums.n;
  double b = target.prior_tau + sums.m;
  target.array.data[at] = a / b;
  if (m_.debug) print_value("New ", target.label, target.array.data[at]);
}

void Passes::fail_store(const Family& family, size_t key, const Target& target) const {
  // The family is recognised by its address, so callers must pass one of the lookup's own objects
  // and not a copy; anything other than x, y or r is named from hash_s.
  std::string_view name = &family == &lookup_.x   ? m_.hash_x.key(key)
                          : &family == &lookup_.y ? m_.hash_y.key(key)
                          : &family == &lookup_.r ? m_.hash_r.key(key)
                                                  : m_.hash_s.key(key);
  panic("missing value: the position of key \"" + std::string(name) + "\" lies outside " + target.name);
}

void Passes::x() {
  sequential_pass<XTerms>(lookup_.x, {m_.all_x, m_.prio_mu_x, m_.prio_tau_x, "all_x", "xgi", "Updating x values\n"});
}
void Passes::xx() {
  // Uses the terms of x but sums them again, since the x pass has changed values that they read.
  // The results go to all_xx, which these terms do not read, so the keys can be summed in
  // parallel.
  keywise_pass<XTerms>(lookup_.x, x_plan_,
                       {{m_.all_xx, m_.prio_mu_xx, m_.prio_tau_xx, "all_xx", "xxgi", "Updating xx values\n"}});
}
void Passes::y() {
  sequential_pass<YTerms>(lookup_.y, {m_.all_y, m_.prio_mu_y, m_.prio_tau_y, "all_y", "ygl", "Updating y values\n"});
}
void Passes::yy() {
  keywise_pass<YTerms>(lookup_.y, y_plan_,
                       {{m_.all_yy, m_.prio_mu_yy, m_.prio_tau_yy, "all_yy", "yygl", "Updating yy values\n"}});
}
// r and rr (and s and ss) read nothing either of them stores: one set of sums serves both.
void Passes::r_and_rr() {
  keywise_pass<RTerms>(lookup_.r, r_plan_,
                       {{m_.all_r, m_.prio_mu_r, m_.prio_tau_r, "all_r", "r", "Updating r values\n"},
                        {m_.all_rr, m_.prio_mu_rr, m_.prio_tau_rr, "all_rr", "rr", "Updating rr values\n"}});
}
void Passes::s_and_ss() {
  keywise_pass<STerms>(lookup_.s, s_plan_,
                       {{m_.all_s, m_.prio_mu_s, m_.prio_tau_s, "all_s", "s", "Updating s values\n"},
                        {m_.all_ss, m_.prio_mu_ss, m_.prio_tau_ss, "all_ss", "ss", "Updating ss values\n"}});
}

void Passes::tau_key(size_t key) {
  constexpr uint32_t alpha_mask = mask_of(TauTerms::alpha_reads), beta_mask = mask_of(TauTerms::beta_reads);
  const Record& R = lookup_.records[key];
  if (R.faults & alpha_mask) [[unlikely]]
    fail_read(m_, key, TauTerms::alpha_reads);
  uint32_t at = R.at[kT];
  v_.alpha[at] = TauTerms::alpha(v_, R);
  // beta's inputs are checked after alpha is stored, so a failure here leaves a new alpha beside
  // the old beta and tau.
  if (R.faults & beta_mask) [[unlikely]]
    fail_read(m_, key, TauTerms::beta_reads);
  v_.beta[at] = TauTerms::beta(v_, R);
  double tau = v_.alpha[at] / v_.beta[at];
  if (m_.debug) print_value("Old ", "tau", v_.tau[at]);
  v_.tau[at] = tau;
  if (m_.debug) print_value("New ", "tau", v_.tau[at]);
}

// Each tau key reads and writes only its own element, so keys run in parallel unless two
// of them share an element (then the later one reads what the earlier one stored).
void Passes::tau() {
  if (m_.verbose) print("Updating tau values\n");
  size_t n = lookup_.records.size();
  // Debug mode also goes one by one, so that its old and new lines come out in key order.
  if (m_.debug || !lookup_.tau_positions_unique) {
    for (size_t k = 0; k < n; ++k) tau_key(k);
    return;
  }
  // Rounds up to whole tasks: 10000 records make two, covering 0 to 8191 and 8192 to 9999.
  pool_.run((n + kTaskRecords - 1) / kTaskRecords, [&](size_t task) {
    for (size_t k = task * kTaskRecords; k < std::min(n, (task + 1) * kTaskRecords); ++k) tau_key(k);
  });
}

void Passes::mae() {
  if (m_.verbose) print("Updating MAE value\n");
  size_t n = lookup_.records.size();
  size_t blocks = (n + kBlock - 1) / kBlock;
  // Tasks take whole blocks, so a block's sum is made by one thread. The division needs kBlock to
  // be no larger than kTaskRecords.
  constexpr size_t blocks_per_task = kTaskRecords / kBlock;
  abs_partial_.resize(blocks);
  const Record* records = lookup_.records.data();
  constexpr uint32_t mask = mask_of(ErrorTerm::reads);
  pool_.run((blocks + blocks_per_task - 1) / blocks_per_task, [&](size_t task) {
    const Values v = v_;
    for (size_t b = task * blocks_per_task; b < std::min(blocks, (task + 1) * blocks_per_task); ++b) {
      double sum = 0.0;
      for (size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
        if (records[i].faults & mask) [[unlikely]]
          fail_read(m_, static_cast<uint32_t>(i), ErrorTerm::reads);
        sum += std::fabs(ErrorTerm::error(v, records[i]));
      }
      // Each block has its own slot, so tasks write without locking, and combine later reads the
      // slots in block order.
      abs_partial_[b] = sum;
    }
  });
  // The mean absolute error goes to the end of the history, where the stop rules of start_CAVI
  // compare it with the entry before.
  m_.MAE.push_back(combine(abs_partial_.data(), blocks) / static_cast<double>(n));
  if (m_.debug) print("New MAE " + format_real(m_.MAE.back()) + ".\n");
}

}  // namespace cavi
