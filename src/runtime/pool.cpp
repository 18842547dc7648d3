// Fork-join worker pool with spinning hand-over; a worker's failure travels to the caller.
#include "runtime/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <climits>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/panic.hpp"

namespace runtime {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits until value differs from old: spins briefly (passes follow each other within
// microseconds), then sleeps in the kernel.
template <class T>
T await_change(const std::atomic<T>& value, T old) {
  for (int i = 0; i < 20000; ++i) {
    T now = value.load(std::memory_order_acquire);
    if (now != old) return now;
    cpu_relax();
  }
  value.wait(old, std::memory_order_acquire);
  return value.load(std::memory_order_acquire);
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

class ThreadPool final : public Pool {
 public:
  explicit ThreadPool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) std::thread([this] { worker(); }).detach();
    worker_count_ = threads - 1;
  }
  unsigned threads() const override { return worker_count_ + 1; }

 protected:
  void run_erased(size_t n, void (*call)(void*, size_t), void* ctx) override {
    if (n == 0) return;
    if (n == 1 || worker_count_ == 0) {
      for (size_t i = 0; i < n; ++i) call(ctx, i);  // in order: the first failure is the lowest
      return;
    }
    std::lock_guard<std::mutex> one_job_at_a_time(run_mutex_);
    call_ = call;
    ctx_ = ctx;
    count_ = n;
    next_.store(0, std::memory_order_relaxed);
    failed_.store(SIZE_MAX, std::memory_order_relaxed);
    error_ = nullptr;
    pending_.store(worker_count_, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    work();
    for (unsigned left = pending_.load(std::memory_order_acquire); left != 0;
         left = pending_.load(std::memory_order_acquire))
      await_change(pending_, left);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void work() {
    for (;;) {
      size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count_) return;
      if (i > failed_.load(std::memory_order_relaxed)) continue;
      try {
        call_(ctx_, i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex_);
        if (i < failed_.load(std::memory_order_relaxed)) {
          failed_.store(i, std::memory_order_relaxed);
          error_ = std::current_exception();
        }
      }
    }
  }

  void worker() {
    mark_unnamed_thread();
    // The generation the pool was created with, not the current one: a worker that starts
    // late must still take part in (and acknowledge) a job published before it ran.
    uint64_t seen = 0;
    for (;;) {
      seen = await_change(generation_, seen);
      work();
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
    }
  }

  unsigned worker_count_ = 0;
  std::mutex run_mutex_, error_mutex_;
  // The current job; written by the caller before generation_ is raised.
  void (*call_)(void*, size_t) = nullptr;
  void* ctx_ = nullptr;
  size_t count_ = 0;
  std::exception_ptr error_;
  std::atomic<size_t> next_{0}, failed_{SIZE_MAX};
  std::atomic<unsigned> pending_{0};
  std::atomic<uint64_t> generation_{0};
};

// Never destroyed: its threads live as long as the process. A forked child has none of
// them, so it forgets the parent's pool (leaking its memory) and builds its own.
std::atomic<ThreadPool*> instance{nullptr};
std::mutex creating;  // calls without the GIL may ask for the pool at once
std::once_flag atfork_registered;

}  // namespace

Pool& Pool::get() {
  std::call_once(atfork_registered, [] { pthread_atfork(nullptr, nullptr, [] { instance.store(nullptr); }); });
  ThreadPool* pool = instance.load(std::memory_order_acquire);
  if (pool) return *pool;
  std::lock_guard<std::mutex> lock(creating);
  pool = instance.load(std::memory_order_acquire);
  if (!pool) {
    pool = new ThreadPool(available_cpus());
    instance.store(pool, std::memory_order_release);
  }
  return *pool;
}

}  // namespace runtime
