// The result handed back to Python: twelve new lists of floats.
#include "runtime/panic.hpp"
#include "kestrov/exact_boundary.hpp"

namespace kestrov {

namespace {
// Copies the twelve vectors of a result into fresh Python lists, printing the pending Python
// exception and panicking if an allocation fails, so a caller gets a complete list or a Panic,
// never null.
[[noreturn]] void api_failure() {
  PyErr_Print();
  runtime::panic("Python API call failed");
}
}  // namespace

PyObject* build_result(cavi::Result& result) {
  Ref list(PyList_New(12));
  if (!list) api_failure();
  for (Py_ssize_t i = 0; i < 12; ++i) {
    const cavi::Reals& values = result.items[i];
    Ref item(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!item) api_failure();
    for (size_t j = 0; j < values.size(); ++j) {
      PyObject* number = PyFloat_FromDouble(values[j]);
      if (!number) api_failure();
      PyList_SET_ITEM(item.get(), static_cast<Py_ssize_t>(j), number);
    }
    // The list takes over the reference, so item gives it up.
    PyList_SET_ITEM(list.get(), i, item.release());
  }
  return list.release();
}

}  // namespace kestrov
