// The module: its initialisation and the table of its two functions.
#include <string>

#include "kestrov/boundary.hpp"
#include "kestrov/fit_variational_doc.hpp"
#include "kestrov/frame.hpp"
#include "runtime/panic.hpp"

namespace kestrov {

namespace {

PyMethodDef start_inference_def = {"start_inference", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(start_inference)),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

PyMethodDef fit_variational_def = {"fit_variational", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_variational)),
                                   METH_VARARGS | METH_KEYWORDS, kFitVariationalDoc};

constexpr const char* kModuleDoc =
    "Bayesian models of combinatorial (triple-guide) CRISPR knockout screens.\n\n"
    "fit_variational(guides, samples, values, genes, ...): the mean-field variational fit, for new\n"
    "analyses; kestrov_tools.fit takes a screen table to its named result tables.\n"
    "start_inference(...): the exact engine of the original update rules, kept bit for bit to\n"
    "reproduce earlier analyses.\n\n"
    "__version__ is the package's version.";

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kestrov", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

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
  if (PyModule_AddStringConstant(module.get(), "__version__", KESTROV_VERSION) < 0) return nullptr;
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
  // The second estimator, beside the exact one (`__all__` keeps naming the exact one alone).
  Ref variational(PyCFunction_NewEx(&fit_variational_def, nullptr, nullptr));
  if (!variational || PyObject_SetAttrString(module.get(), "fit_variational", variational.get()) < 0) return nullptr;
  return module.release();
}

}  // namespace

}  // namespace kestrov

PyMODINIT_FUNC PyInit_kestrov(void) { return kestrov::frame(kestrov::init_module); }
