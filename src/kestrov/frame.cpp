// The panic exception and the report of a failed call.
#include "kestrov/frame.hpp"

#include <string>

#include "runtime/console.hpp"

namespace kestrov {

namespace {

constexpr const char* kPanicTypeName = "kestrov.InferenceFailure";

// The panic exception: derives from BaseException, so `except Exception` lets it pass.
PyObject* panic_type() {
  static PyObject* type = PyErr_NewException(kPanicTypeName, PyExc_BaseException, nullptr);
  return type;
}

}  // namespace

void report(const runtime::Panic& failure) {
  static bool hinted = false;
  const auto& where = failure.where();
  std::string line = "kestrov: thread '" + failure.thread() + "' failed: \"" + failure.message() + "\", " +
                     where.file_name() + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column()) + "\n";
  if (!hinted) {
    line += "kestrov: for a backtrace, run python under gdb with 'catch throw' and repeat the call\n";
    hinted = true;
  }
  runtime::print_error(line);
}

void raise_panic(const char* message) {
  PyObject* type = panic_type();
  if (!type) return;  // creating the type failed; its error is set
  PyErr_SetString(type, message);
}

}  // namespace kestrov
