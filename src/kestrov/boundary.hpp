// Shared pieces of the Python boundary: owned references and the failure that means
// "a Python exception is already set".
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

// kestrov.start_inference(54 arguments): the exact engine.
PyObject* start_inference(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// kestrov.fit_variational(guides, samples, values, genes, **options): the variational fit.
PyObject* fit_variational(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kestrov
