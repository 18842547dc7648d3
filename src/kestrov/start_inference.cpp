// start_inference: the 54 arguments converted, the exact engine run, twelve lists back.
#include "cavi/driver.hpp"
#include "kestrov/exact_boundary.hpp"
#include "kestrov/frame.hpp"

namespace kestrov {

namespace {

void check_signals(void*) {
  if (PyErr_CheckSignals() != 0) throw PythonErrorSet{};
}

}  // namespace

PyObject* start_inference(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return frame([&]() -> PyObject* {
    cavi::Arguments arguments;
    if (!convert_arguments(args, nargs, kwnames, arguments)) return nullptr;
    cavi::Result result = cavi::start_inference(std::move(arguments), cavi::Hooks{&check_signals, nullptr});
    return build_result(result);
  });
}

}  // namespace kestrov
