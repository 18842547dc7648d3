// Blocked deterministic sums: the same bits whatever the number of threads.
//
// A sum over a list is formed in blocks of kBlock entries, each summed in order from +0.0,
// and the block sums are combined in a fixed binary tree.
#pragma once
#include <cstddef>

namespace runtime {

constexpr size_t kBlock = 1024;

// Left half (the smaller one) plus right half, down to single blocks; +0.0 for none.
template <class T>
T combine(const T* partial, size_t count) {
  if (count == 0) return T{};
  if (count == 1) return partial[0];
  size_t half = count / 2;
  return combine(partial, half) + combine(partial + half, count - half);
}

}  // namespace runtime
