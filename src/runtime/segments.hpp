// Deterministic parallel sums over index ranges and over the lists of many keys at once.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/pool.hpp"
#include "runtime/sums.hpp"

namespace runtime {

constexpr size_t kTaskItems = 16384;  // list entries per pool task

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
  std::vector<uint32_t> items;
  size_t keys() const { return offset.size() - 1; }
  size_t size(size_t k) const { return offset[k + 1] - offset[k]; }
};

// The blocks of the lists of some keys, grouped into pool tasks of about kTaskItems entries.
// Fixed by the list lengths alone, so the sums are the same bits on any number of threads.
struct SegmentPlan {
  std::vector<uint32_t> keys;
  std::vector<size_t> key_block{0};  // blocks of keys[j]: key_block[j] .. key_block[j+1]
  std::vector<uint64_t> block_begin;
  std::vector<uint32_t> block_size;
  std::vector<uint32_t> block_key;  // index j into keys
  std::vector<size_t> task_block{0};

  SegmentPlan() = default;
  SegmentPlan(const Lists& lists, std::vector<uint32_t> plan_keys) : keys(std::move(plan_keys)) {
    size_t in_task = 0;
    for (size_t j = 0; j < keys.size(); ++j) {
      uint64_t begin = lists.offset[keys[j]], end = lists.offset[keys[j] + 1];
      for (uint64_t b = begin; b < end; b += kBlock) {
        block_begin.push_back(b);
        block_size.push_back(static_cast<uint32_t>(std::min<uint64_t>(kBlock, end - b)));
        block_key.push_back(static_cast<uint32_t>(j));
        in_task += block_size.back();
        if (in_task >= kTaskItems) {
          task_block.push_back(block_begin.size());
          in_task = 0;
        }
      }
      key_block.push_back(block_begin.size());
    }
    if (task_block.back() != block_begin.size()) task_block.push_back(block_begin.size());
  }
};

// For every key of the plan: store(key, sum of kernel(key, items, count) over its blocks).
// Keys with no items get the zero sum. Stores run in parallel: keys must not share targets.
template <class A, class Kernel, class Store>
void segment_sums(const SegmentPlan& plan, const Lists& lists, std::vector<A>& partial, Kernel&& kernel,
                  Store&& store) {
  size_t blocks = plan.block_begin.size();
  partial.resize(blocks);
  size_t tasks = plan.task_block.size() - 1;
  auto task = [&](size_t t) {
    for (size_t b = plan.task_block[t]; b < plan.task_block[t + 1]; ++b)
      partial[b] = kernel(plan.keys[plan.block_key[b]], lists.items.data() + plan.block_begin[b], plan.block_size[b]);
  };
  if (tasks <= 1) {
    for (size_t t = 0; t < tasks; ++t) task(t);
  } else {
    Pool::get().run(tasks, task);
  }
  parallel_for(plan.keys.size(), [&](size_t j0, size_t j1) {
    for (size_t j = j0; j < j1; ++j)
      store(plan.keys[j], combine(partial.data() + plan.key_block[j], plan.key_block[j + 1] - plan.key_block[j]));
  });
}

}  // namespace runtime
