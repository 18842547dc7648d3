// The exact engine's side of the boundary: its arguments in, its result out. Only the exact side
// includes this, so the variational binding does not depend on the exact engine's model.
#pragma once
#include "cavi/model.hpp"
#include "kestrov/boundary.hpp"

namespace kestrov {

// Binds the call's arguments to the 54 parameters and converts them in parameter order.
// On failure returns false with the Python exception set.
bool convert_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, cavi::Arguments& out);

// The list of twelve lists of floats.
PyObject* build_result(cavi::Result& result);

}  // namespace kestrov
