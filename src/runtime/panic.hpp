// The core's one failure type: a message, the source place and the thread it started on.
#pragma once
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

namespace runtime {

class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location where, std::string thread)
      : message_(std::move(message)), where_(where), thread_(std::move(thread)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& where() const { return where_; }
  const std::string& thread() const { return thread_; }

 private:
  std::string message_;
  std::source_location where_;
  std::string thread_;
};

// A computation that left the finite numbers: reaches Python as FloatingPointError.
class Diverged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Pool workers call this once; their panics then name no thread.
void mark_unnamed_thread();

}  // namespace runtime
