// Deterministic parallel sums over index ranges and over the lists of many keys at once.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "runtime/big_vector.hpp"
#include "runtime/pool.hpp"
#include "runtime/sums.hpp"

namespace runtime {

constexpr size_t kTaskItems = 4096;  // list entries per pool task

// N running sums that add element-wise, for one blocked sum of several quantities.
template <int N>
struct Acc {
  double v[N] = {};
  Acc operator+(const Acc& o) const {
    Acc r;
    for (int i = 0; i < N; ++i) r.v[i] = v[i] + o.v[i];
    return r;
  }
};

// Runs body(begin, end) over [0, n) in pool tasks of kTaskItems.
template <class Body>
void parallel_for(size_t n, Body&& body) {
  size_t tasks = (n + kTaskItems - 1) / kTaskItems;
  auto task = [&](size_t t) { body(t * kTaskItems, std::min(n, (t + 1) * kTaskItems)); };
  if (tasks <= 1) {
    if (n) body(size_t{0}, n);
  } else {
    Pool::get().run(tasks, task);
  }
}

// Sum over [0, n) of kernel(begin, end), which sums one block in order from zero.
template <class A, class Kernel>
A range_sum(size_t n, Kernel&& kernel) {
  constexpr size_t per_task = kTaskItems / kBlock;
  size_t blocks = (n + kBlock - 1) / kBlock, tasks = (blocks + per_task - 1) / per_task;
  std::vector<A> partial(blocks);
  auto task = [&](size_t t) {
    for (size_t b = t * per_task; b < std::min(blocks, (t + 1) * per_task); ++b)
      partial[b] = kernel(b * kBlock, std::min(n, (b + 1) * kBlock));
  };
  if (tasks <= 1) {
    if (tasks) task(0);
  } else {
    Pool::get().run(tasks, task);
  }
  return combine(partial.data(), blocks);
}

// Lists in compressed rows: the items of key k are items[offset[k] .. offset[k+1]).
struct Lists {
  std::vector<uint64_t> offset{0};
  BigVector<uint32_t> items;
  size_t keys() const { return offset.size() - 1; }
  size_t size(size_t k) const { return offset[k + 1] - offset[k]; }
};

// The lists of some keys as pool tasks of about kTaskItems entries: runs of whole short lists
// (one block each), and the blocks of each long one. Fixed by the list lengths alone, so the sums
// are the same bits on any number of threads; nothing is kept per short list.
struct SegmentPlan {
  struct Task {
    uint32_t first, last;  // short lists: keys[first .. last); a long one's blocks: first == last == its index
    uint64_t block_begin, block_end;  // the long list's blocks [block_begin, block_end)
  };
  std::vector<uint32_t> keys;
  std::vector<Task> tasks;
  std::vector<uint32_t> long_keys;          // indices into keys of lists of more than one block
  std::vector<uint64_t> long_block{0};      // blocks of long_keys[j]: long_block[j] .. long_block[j+1]

  SegmentPlan() = default;
  SegmentPlan(const Lists& lists, std::vector<uint32_t> plan_keys) : keys(std::move(plan_keys)) {
    constexpr uint64_t per_task = kTaskItems / kBlock;
    size_t in_task = 0, run = 0;
    for (size_t j = 0; j <= keys.size(); ++j) {
      uint64_t size = j < keys.size() ? lists.size(keys[j]) : 0;
      bool close = j == keys.size() || size > kBlock || in_task + size > kTaskItems;
      if (close && j > run) {
        tasks.push_back({static_cast<uint32_t>(run), static_cast<uint32_t>(j), 0, 0});
        in_task = 0;
      }
      if (j == keys.size()) break;
      if (size > kBlock) {
        uint64_t blocks = (size + kBlock - 1) / kBlock, first = long_block.back();
        long_keys.push_back(static_cast<uint32_t>(j));
        long_block.push_back(first + blocks);
        for (uint64_t b = 0; b < blocks; b += per_task)
          tasks.push_back({static_cast<uint32_t>(j), static_cast<uint32_t>(j), first + b, first + std::min(blocks, b + per_task)});
        run = j + 1;
      } else {
        if (close) run = j;
        in_task += size;
      }
    }
  }
};

// For every key of the plan: store(key, sum of kernel(key, items, count) over its blocks).
// Keys with no items get the zero sum. Stores happen as soon as a key is summed (a long list's
// once every block is, in the task of its last block if one task holds them all, else after
// every task), so keys must not share targets, nor read what another key of the plan stores.
// With `after`: store returns a change, and after(key, items, count, change) then visits the key's
// items again, while they are still in cache where the key's blocks lie in one task, else in a
// parallel sweep of its blocks once every store is done.
struct NoAfter {};

template <class A, class Kernel, class Store, class After = NoAfter>
void segment_sums(const SegmentPlan& plan, const Lists& lists, std::vector<A>& partial, Kernel&& kernel,
                  Store&& store, After&& after = {}) {
  constexpr bool kAfter = !std::is_same_v<std::decay_t<After>, NoAfter>;
  constexpr uint64_t per_task = kTaskItems / kBlock;
  partial.resize(plan.long_block.back());
  auto one_task = [&](size_t j) { return plan.long_block[j + 1] - plan.long_block[j] <= per_task; };
  auto finish = [&](uint32_t key, const uint32_t* items, size_t count, const A& sum) {
    if constexpr (kAfter) after(key, items, count, store(key, sum));
    else store(key, sum);
  };
  auto blocks = [&](const SegmentPlan::Task& T, auto&& visit) {
    size_t j = std::lower_bound(plan.long_keys.begin(), plan.long_keys.end(), T.first) - plan.long_keys.begin();
    uint32_t key = plan.keys[T.first];
    uint64_t first_block = plan.long_block[j], begin = lists.offset[key], end = lists.offset[key + 1];
    for (uint64_t b = T.block_begin; b < T.block_end; ++b) {
      uint64_t at = begin + (b - first_block) * kBlock;
      visit(b, lists.items.data() + at, std::min<uint64_t>(kBlock, end - at));
    }
    return j;
  };
  auto run = [&](auto&& task) {
    if (plan.tasks.size() <= 1) {
      for (size_t t = 0; t < plan.tasks.size(); ++t) task(t);
    } else {
      Pool::get().run(plan.tasks.size(), task);
    }
  };
  auto sum_of = [&](size_t j) {
    return combine(partial.data() + plan.long_block[j], plan.long_block[j + 1] - plan.long_block[j]);
  };
  run([&](size_t t) {
    const SegmentPlan::Task& T = plan.tasks[t];
    if (T.first < T.last) {
      for (uint32_t j = T.first; j < T.last; ++j) {
        uint32_t key = plan.keys[j];
        const uint32_t* items = lists.items.data() + lists.offset[key];
        size_t count = lists.size(key);
        finish(key, items, count, kernel(key, items, count));
      }
      return;
    }
    uint32_t key = plan.keys[T.first];
    size_t j = blocks(T, [&](uint64_t b, const uint32_t* items, size_t count) { partial[b] = kernel(key, items, count); });
    if (one_task(j)) finish(key, lists.items.data() + lists.offset[key], lists.size(key), sum_of(j));
  });
  if constexpr (kAfter) {
    using Change = decltype(store(uint32_t{}, A{}));
    std::vector<Change> changes(plan.long_keys.size());
    bool spread = false;
    for (size_t j = 0; j < plan.long_keys.size(); ++j) {
      if (one_task(j)) continue;
      changes[j] = store(plan.keys[plan.long_keys[j]], sum_of(j));
      spread = true;
    }
    if (!spread) return;
    run([&](size_t t) {
      const SegmentPlan::Task& T = plan.tasks[t];
      if (T.first < T.last) return;
      uint32_t key = plan.keys[T.first];
      size_t j = std::lower_bound(plan.long_keys.begin(), plan.long_keys.end(), T.first) - plan.long_keys.begin();
      if (one_task(j)) return;
      blocks(T, [&](uint64_t, const uint32_t* items, size_t count) { after(key, items, count, changes[j]); });
    });
  } else {
    for (size_t j = 0; j < plan.long_keys.size(); ++j)
      if (!one_task(j)) store(plan.keys[plan.long_keys[j]], sum_of(j));
  }
}

}  // namespace runtime
