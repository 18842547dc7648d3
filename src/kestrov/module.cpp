// The module: its initialisation, the start_inference entry point, and the one frame in
// which every failure is turned into a Python exception.
#include <string>

#include "runtime/console.hpp"
#include "cavi/driver.hpp"
#include "runtime/panic.hpp"
#include "kestrov/boundary.hpp"

namespace kestrov {

namespace {

constexpr const char* kPanicTypeName = "kestrov.InferenceFailure";
constexpr const char* kGenericPanic = "inference failed in native code";

// The panic exception: derives from BaseException, so `except Exception` lets it pass.
PyObject* panic_type() {
  static PyObject* type = PyErr_NewException(kPanicTypeName, PyExc_BaseException, nullptr);
  return type;
}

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
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    raise_panic(failure.what());
  } catch (...) {
    raise_panic(kGenericPanic);
  }
  return nullptr;
}

void check_signals(void*) {
  if (PyErr_CheckSignals() != 0) throw PythonErrorSet{};
}

PyObject* start_inference(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return frame([&]() -> PyObject* {
    cavi::Arguments arguments;
    if (!convert_arguments(args, nargs, kwnames, arguments)) return nullptr;
    cavi::Result result = cavi::start_inference(std::move(arguments), cavi::Hooks{&check_signals, nullptr});
    return build_result(result);
  });
}

PyMethodDef start_inference_def = {"start_inference", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(start_inference)),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kestrov", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

std::string describe_pending_error() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref held_type(type), held_value(value), held_traceback(traceback);
  Ref text(value ? PyObject_Str(value) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  PyErr_Clear();
  return utf8 ? utf8 : "unknown error";
}

PyObject* init_module() {
  Ref module(PyModule_Create2(&module_def, 1013));
  if (!module) return nullptr;
  // No module reference: the function's __module__ is None.
  Ref function(PyCFunction_NewEx(&start_inference_def, nullptr, nullptr));
  if (!function) return nullptr;
  Ref name(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return nullptr;
  Ref all(PyObject_GetAttrString(module.get(), "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module.get(), "__all__", all.get()) < 0) return nullptr;
  }
  if (PyList_Append(all.get(), name.get()) < 0)
    runtime::panic("could not append __name__ to __all__: " + describe_pending_error());
  if (PyObject_SetAttr(module.get(), name.get(), function.get()) < 0) return nullptr;
  return module.release();
}

}  // namespace

}  // namespace kestrov

PyMODINIT_FUNC PyInit_kestrov(void) { return kestrov::frame(kestrov::init_module); }
