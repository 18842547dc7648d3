// Vectors for arrays of one entry or more per observation: left uninitialised (the threads that
// fill them touch them first), and backed by huge pages where the system grants them, which
// spares the page faults of filling them and the TLB misses of visiting them out of order.
#pragma once
#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace runtime {

template <class T>
struct BigAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t{2} << 20;

  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    size_t bytes = count * sizeof(T);
    void* p = nullptr;
    if (bytes >= 2 * kHuge) {
      if (posix_memalign(&p, kHuge, bytes) != 0) throw std::bad_alloc();
      madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without it, ordinary pages serve
    } else {
      p = std::malloc(bytes ? bytes : 1);
      if (!p) throw std::bad_alloc();
    }
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }

  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const BigAllocator<U>&) const noexcept { return true; }
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

}  // namespace runtime
