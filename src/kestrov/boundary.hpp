// Shared pieces of the Python boundary: owned references and the failure that means
// "a Python exception is already set".
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "cavi/model.hpp"

namespace kestrov {

// An owned (new) reference, released on every path.
class Ref {
 public:
  explicit Ref(PyObject* p = nullptr) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref& operator=(PyObject* p) {
    Py_XDECREF(p_);
    p_ = p;
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_;
};

// Thrown through the core when a Python exception is set and should reach the caller as is.
struct PythonErrorSet {};

// Binds the call's arguments to the 54 parameters and converts them in parameter order.
// On failure returns false with the Python exception set.
bool convert_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, cavi::Arguments& out);

// kestrov.start_inference(54 arguments): the exact engine.
PyObject* start_inference(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// kestrov.fit_variational(guides, samples, values, genes, **options): the variational fit.
PyObject* fit_variational(PyObject* self, PyObject* args, PyObject* kwargs);

// The list of twelve lists of floats.
PyObject* build_result(cavi::Result& result);

}  // namespace kestrov
