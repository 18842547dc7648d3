// The process-wide worker pool: runs numbered tasks on all CPUs the process may use.
#pragma once
#include <cstddef>
#include <type_traits>

namespace runtime {

class Pool {
 public:
  // The pool of this process, created at first use and again in a forked child.
  static Pool& get();

  // Threads that run tasks: the workers plus the calling thread.
  virtual unsigned threads() const = 0;

  // Runs task(i) for every i in [0, n) and returns when all are done; the calling thread
  // takes part. If tasks fail, the failure of the lowest-numbered failing task is rethrown
  // here (tasks numbered above a known failure are skipped), so the reported failure does
  // not depend on the number of threads or on timing.
  template <class Task>
  void run(size_t n, Task&& task) {
    using T = std::remove_reference_t<Task>;
    run_erased(n, [](void* ctx, size_t i) { (*static_cast<T*>(ctx))(i); }, &task);
  }

 protected:
  virtual void run_erased(size_t n, void (*call)(void*, size_t), void* ctx) = 0;
  virtual ~Pool() = default;
};

}  // namespace runtime
