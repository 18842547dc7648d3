// The module: its initialisation and the table of its functions.
#include <string>

#include "kestrov/boundary.hpp"
#include "kestrov/frame.hpp"
#include "kestrov/variational_options.hpp"
#include "runtime/panic.hpp"

namespace kestrov {

namespace {

// Builds the Python module when it is imported. PyInit_kestrov runs init_module inside frame, so a
// C++ exception during import becomes a Python one and null is returned. The function definitions
// are static and not const: a Python function object keeps a pointer to its definition, and one
// docstring is filled in during initialisation. init_module publishes the exact engine first, with
// its name in __all__, and then the variational functions.
PyMethodDef start_inference_def = {"start_inference", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(start_inference)),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

// The flags must agree with the real C signature, which the double cast hides from the compiler.
// This pair means a tuple and a dict, and the dict is null when no keyword is passed.
PyMethodDef fit_variational_def = {"fit_variational", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_variational)),
                                   METH_VARARGS | METH_KEYWORDS, nullptr};  // its docstring is made at init

PyMethodDef variational_options_def = {
    "variational_options", describe_options, METH_NOARGS,
    "variational_options()\n--\n\nfit_variational's options: a tuple of one dict per option, in order, with its name,\n"
    "kind (real, count, flag, choice, reals, codes or callable), default, choices, low and high (None where\n"
    "unbounded), low_open and high_open, learned ('clipped' or 'searched': the range learned_low..\n"
    "learned_high applies where the flag learned_by is True) and help."};

PyMethodDef variational_bounds_def = {
    "variational_bounds", describe_bounds, METH_NOARGS,
    "variational_bounds()\n--\n\nThe variational engine's constants: nu (an outlier's precision scale is Gamma(nu / 2,\n"
    "nu / (2 k))), the learned ranges of pi, k and p_r, q's range, rho's (also rho_a's and rho_d's),\n"
    "max_group_samples (the samples a group may hold) and max_order."};

constexpr const char* kModuleDoc =
    "Bayesian models of combinatorial (triple-guide) CRISPR knockout screens.\n\n"
    "fit_variational(guides, samples, values, genes, ...): the mean-field variational fit, for new\n"
    "analyses; kestrov_tools.fit takes a screen table to its named result tables.\n"
    "start_inference(...): the exact engine of the original update rules, kept bit for bit to\n"
    "reproduce earlier analyses.\n\n"
    "__version__ is the package's version.";

// The method table is null because init_module attaches each function itself, which lets it choose
// their __module__ and the content of __all__.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kestrov", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Takes the pending Python error away and returns its text. Normalising may replace all three
// pointers, so they are put into holders only afterwards. PyErr_Clear drops a second error that
// str() or the UTF-8 conversion may have raised. The characters belong to the text object, so they
// are copied into the result before it is released.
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
    // A new module has no __all__, so an AttributeError is the expected case and leads to an empty
    // list; another error ends the import.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module.get(), "__all__", all.get()) < 0) return nullptr;
  }
  if (PyList_Append(all.get(), name.get()) < 0)
    runtime::panic("could not append __name__ to __all__: " + describe_pending_error());
  if (PyObject_SetAttr(module.get(), name.get(), function.get()) < 0) return nullptr;
  // The second estimator, beside the exact one (`__all__` keeps naming the exact one alone).
  fit_variational_def.ml_doc = fit_variational_doc();
  // The docstring must be in place before the function is published, and its characters must
  // outlive it; they sit in a static string.
  for (PyMethodDef* def : {&fit_variational_def, &variational_options_def, &variational_bounds_def}) {
    Ref variational(PyCFunction_NewEx(def, nullptr, nullptr));
    if (!variational || PyObject_SetAttrString(module.get(), def->ml_name, variational.get()) < 0) return nullptr;
  }
  return module.release();
}

}  // namespace

}  // namespace kestrov

// The import system looks this symbol up by the module's name, so the part after PyInit_ has to
// match the name in module_def.
PyMODINIT_FUNC PyInit_kestrov(void) { return kestrov::frame(kestrov::init_module); }
