// Raising a Panic, remembering which thread it started on.
#include "runtime/panic.hpp"

#include <pthread.h>

namespace runtime {

namespace {
thread_local bool unnamed_thread = false;

std::string current_thread_name() {
  char name[64] = {0};
  if (unnamed_thread || pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !name[0])
    return "<unnamed>";
  return name;
}
}  // namespace

void mark_unnamed_thread() { unnamed_thread = true; }

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), where, current_thread_name());
}

}  // namespace runtime
