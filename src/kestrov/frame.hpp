// The one frame in which every failure of a call is turned into a Python exception.
#pragma once
#include <new>

#include "kestrov/boundary.hpp"
#include "runtime/panic.hpp"

namespace kestrov {

// Writes the one-line report of a panic to standard error.
void report(const runtime::Panic& failure);
// Sets the panic exception, kestrov.InferenceFailure, with this message.
void raise_panic(const char* message);
constexpr const char* kGenericPanic = "inference failed in native code";

// Runs body (which returns a new reference, or null with a Python exception set) and
// turns every C++ failure into a Python exception. The only place failures cross over.
template <class Body>
PyObject* frame(Body&& body) noexcept {
  try {
    return body();
  } catch (const PythonErrorSet&) {
  } catch (const runtime::Panic& failure) {
    report(failure);
    raise_panic(failure.message().c_str());
  } catch (const runtime::Diverged& failure) {
    PyErr_SetString(PyExc_FloatingPointError, failure.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    raise_panic(failure.what());
  } catch (...) {
    raise_panic(kGenericPanic);
  }
  return nullptr;
}

}  // namespace kestrov
