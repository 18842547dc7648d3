// Arrays across the boundary: columns read through the buffer protocol, results as memoryviews.
#pragma once
#include <cstdint>
#include <vector>

#include "kestrov/boundary.hpp"
#include "runtime/big_vector.hpp"

namespace kestrov {

// A buffer held for the length of a call.
struct View {
  Py_buffer buffer{};
  Py_ssize_t strides[2]{};  // the exporter's, or C-contiguous ones where it gives none
  bool held = false;
  View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View();
};

// Integer codes of any integer type and strides, 1-D (columns == 0) or (n, columns), copied.
// A negative code fails as "NAME[i] is -1: " + negative. On failure a Python error is set.
bool read_codes(PyObject* obj, const char* name, int columns, runtime::BigVector<uint32_t>& out, Py_ssize_t& rows,
                const char* negative);

// 1-D finite floats: read in place when C-contiguous float64 (view stays held), else copied.
bool read_reals(PyObject* obj, const char* name, View& view, std::vector<double>& copy, const double*& data,
                Py_ssize_t& size);

// Floats of exactly shape (rows,) (columns == 0) or (rows, columns), any strides, copied; `what`
// explains the shape in the error.
bool read_reals_of_shape(PyObject* obj, const char* name, Py_ssize_t rows, Py_ssize_t columns, const char* what,
                         std::vector<double>& out);

// Replaces the pending error by one of the same type whose message starts with "NAME: ".
void prefix_error(const char* name);

// A memoryview of a new array that owns values: 1-D, or (size / columns, columns).
PyObject* new_array(std::vector<double>&& values, Py_ssize_t columns = 0);
PyObject* new_array(std::vector<uint32_t>&& values, Py_ssize_t columns = 0);
PyObject* new_array(runtime::BigVector<uint32_t>&& values, Py_ssize_t columns = 0);
PyObject* new_array(runtime::BigVector<double>&& values, Py_ssize_t columns = 0);

}  // namespace kestrov
