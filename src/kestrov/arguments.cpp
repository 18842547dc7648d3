// Binding of the 54 arguments to parameters and their conversion into native values.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "kestrov/exact_boundary.hpp"

namespace kestrov {

namespace {

using cavi::Arguments;
using cavi::OrderedMap;
using cavi::Pair;
using cavi::Reals;
using cavi::Strings;

// A sequence whose length we only take on its word reserves at most this much up front.
constexpr Py_ssize_t kTrustedReserve = Py_ssize_t{1} << 24;

// Returns false on every path so that a converter can end with it directly. An exception is set
// either way: the TypeError built here, or the one left by the failed attribute lookup.
bool cannot_convert(PyObject* obj, const char* target) {
  Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (!qualname) return false;
  PyErr_Format(PyExc_TypeError, "'%S' object cannot be converted to '%s'", qualname.get(), target);
  return false;
}

// Takes True and False alone, with no truth testing: an int 1 or a NumPy bool is a TypeError. As
// bool has just two instances, comparing the pointer with Py_True gives the value.
bool convert(PyObject* obj, bool& out) {
  if (!PyBool_Check(obj)) return cannot_convert(obj, "PyBool");
  out = obj == Py_True;
  return true;
}

// PyNumber_Index accepts ints and objects with __index__, and refuses floats, so 3.0 is an error
// rather than a silent 3.
bool convert(PyObject* obj, uint32_t& out) {
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  static_assert(sizeof(long) == 8, "a count is read as a signed 64-bit integer");
  long value = PyLong_AsLong(index.get());
  // -1 is both the error mark and a possible value, so the error indicator has to settle it. A
  // real -1 passes this test and is refused by the range check below.
  if (value == -1 && PyErr_Occurred()) return false;
  // 4294967295 is the largest value let through; 4294967296 raises. An int beyond 64 bits has
  // already failed above with Python's own OverflowError.
  if (value < 0 || value > 0xFFFFFFFFl) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

bool convert(PyObject* obj, uint64_t& out) {
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // 2^64 - 1 has the same bits as the error mark and is accepted when no exception is set.
  // Negative ints fail with an OverflowError from the conversion call.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

// Besides floats this takes ints and objects with __float__ or __index__. NaN and infinities pass
// unchanged.
bool convert(PyObject* obj, double& out) {
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

// The view points into the UTF-8 form cached inside the str object, so it is valid only while obj
// is alive. A str with lone surrogates has no UTF-8 form and fails with the exception already set.
bool utf8_of(PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) return cannot_convert(obj, "PyString");
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) return false;
  out = {data, static_cast<size_t>(size)};
  return true;
}

bool convert(PyObject* obj, std::string& out) {
  std::string_view text;
  if (!utf8_of(obj, text)) return false;
  out.assign(text);
  return true;
}

bool convert_item(PyObject* item, Reals& out) {
  double value;
  // An exact float is read without a call or an error check; subclasses and other numbers take the
  // general conversion.
  if (PyFloat_CheckExact(item)) {
    value = PyFloat_AS_DOUBLE(item);
  } else if (!convert(item, value)) {
    return false;
  }
  out.push_back(value);
  return true;
}

// The slot is added before the conversion, so a failed item leaves an empty string at the end of
// out. convert_sequence gives up at that point.
bool convert_item(PyObject* item, Strings& out) { return convert(item, out.emplace_back()); }

// A one-dimensional C-contiguous buffer of native doubles from a type whose iteration
// yields exactly its elements as floats: copied at once, with the same values.
bool copy_double_buffer(PyObject* obj, Reals& out) {
  // Comparing type names avoids a build dependency on NumPy. A subclass with another name is not
  // matched and is iterated instead, which respects an __iter__ of its own.
  const char* type = Py_TYPE(obj)->tp_name;
  if (!PyMemoryView_Check(obj) && std::strcmp(type, "numpy.ndarray") != 0 && std::strcmp(type, "array.array") != 0)
    return false;
  Py_buffer view;
  // Without PyBUF_STRIDES an exporter has to refuse memory that is not C-contiguous, such as
  // a[::2]. That refusal is cleared, because false here means only that the caller should iterate.
  if (PyObject_GetBuffer(obj, &view, PyBUF_ND | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  // float32, integer and byte-swapped arrays carry another format and fall back to item-by-item
  // conversion.
  bool ok = view.ndim == 1 && view.itemsize == 8 && view.format && std::strcmp(view.format, "d") == 0;
  if (ok) {
    const double* data = static_cast<const double*>(view.buf);
    out.assign(data, data + view.len / 8);
  }
  PyBuffer_Release(&view);
  return ok;
}

// Tries the block copy for doubles first, then direct indexing for exact lists and tuples, then
// the iterator protocol. Sets and generators are refused at the start, as they are not sequences.
// On failure out may hold the items converted so far.
template <class Vector>
bool convert_sequence(PyObject* obj, Vector& out) {
  if (!PySequence_Check(obj)) return cannot_convert(obj, "Sequence");
  if constexpr (std::is_same_v<Vector, Reals>) {
    if (copy_double_buffer(obj, out)) return true;
  }
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    // Index like the list iterator does: the size is read again at every step, since
    // converting an item may run code that changes the list.
    out.reserve(static_cast<size_t>(Py_SIZE(obj)));
    for (Py_ssize_t i = 0; i < Py_SIZE(obj); ++i) {
      // The list lends its item only while it stays in the list, so a reference of our own keeps
      // it alive if converting it runs code that removes it.
      Ref item(Py_NewRef(PyList_CheckExact(obj) ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i)));
      if (!convert_item(item.get(), out)) return false;
    }
    return true;
  }
  // The length is merely a hint for reserving. If __len__ raises, the error is dropped and
  // iteration goes on; a claimed length of 10^12 reserves 16777216 elements and the vector grows
  // from there as needed.
  Py_ssize_t size = PySequence_Size(obj);
  if (size < 0)
    PyErr_Clear();
  else
    out.reserve(static_cast<size_t>(std::min(size, kTrustedReserve)));
  Ref iterator(PyObject_GetIter(obj));
  if (!iterator) return false;
  while (Ref item{PyIter_Next(iterator.get())}) {
    if (!convert_item(item.get(), out)) return false;
  }
  // PyIter_Next returns null both at the end and on an error, and only the error indicator tells
  // the two apart.
  return !PyErr_Occurred();
}

bool convert(PyObject* obj, Reals& out) { return convert_sequence(obj, out); }
bool convert(PyObject* obj, Strings& out) { return convert_sequence(obj, out); }

bool convert(PyObject* obj, Pair& out) {
  if (!PyTuple_Check(obj)) return cannot_convert(obj, "PyTuple");
  if (PyTuple_GET_SIZE(obj) != 2) {
    PyErr_Format(PyExc_ValueError, "Expected tuple of length 2, but got tuple of length %zd.", PyTuple_GET_SIZE(obj));
    return false;
  }
  return convert(PyTuple_GET_ITEM(obj, 0), out.first) && convert(PyTuple_GET_ITEM(obj, 1), out.second);
}

// Entries are pushed in the dict's insertion order. That order matters for hash_td, where
// fail_read finds a key by its record number.
template <class V>
bool convert(PyObject* obj, OrderedMap<V>& out) {
  if (!PyDict_Check(obj)) return cannot_convert(obj, "PyDict");
  out.reserve(static_cast<size_t>(PyDict_Size(obj)));
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(obj, &position, &key, &value)) {
    // Held while converting: a value's conversion may run code that changes the dict.
    Ref held_key(Py_NewRef(key)), held_value(Py_NewRef(value));
    std::string_view text;
    V native{};
    if (!utf8_of(key, text) || !convert(value, native)) return false;
    out.push(text, std::move(native));
  }
  return true;
}

// The member pointer is a template argument, not a run-time one, so that converters for fields of
// different types share one signature and fit in one table.
template <auto Field>
bool convert_field(PyObject* obj, Arguments& args) {
  return convert(obj, args.*Field);
}

struct Parameter {
  const char* name;
  bool (*convert)(PyObject*, Arguments&);
};

// Using one token for both the string and the member keeps the Python keyword and the field from
// drifting apart.
#define PARAMETER(name) {#name, &convert_field<&Arguments::name>}
// The order is the positional order of the Python call and also the order of conversion, so moving
// an entry changes what existing calls mean and which bad argument is reported first.
constexpr Parameter kParameters[] = {
    PARAMETER(verbose),       PARAMETER(debug),        PARAMETER(force),         PARAMETER(MAX_ITERATIONS),
    PARAMETER(MAE_THRESHOLD), PARAMETER(ncgenes),      PARAMETER(ncguides),      PARAMETER(sample_names),
    PARAMETER(MAE),           PARAMETER(unique_guides), PARAMETER(unique_genes), PARAMETER(guide_to_gene_map),
    PARAMETER(gene_to_guide_map), PARAMETER(prio_mu_x), PARAMETER(prio_tau_x),   PARAMETER(prio_mu_xx),
    PARAMETER(prio_tau_xx),   PARAMETER(prio_mu_y),    PARAMETER(prio_tau_y),    PARAMETER(prio_mu_yy),
    PARAMETER(prio_tau_yy),   PARAMETER(prio_mu_r),    PARAMETER(prio_tau_r),    PARAMETER(prio_mu_rr),
    PARAMETER(prio_tau_rr),   PARAMETER(prio_mu_s),    PARAMETER(prio_tau_s),    PARAMETER(prio_mu_ss),
    PARAMETER(prio_tau_ss),   PARAMETER(hash_x),       PARAMETER(all_x),         PARAMETER(all_xx),
    PARAMETER(all_x_nrow),    PARAMETER(hash_y),       PARAMETER(all_y),         PARAMETER(all_yy),
    PARAMETER(all_y_nrow),    PARAMETER(all_y_ncol),   PARAMETER(hash_r),        PARAMETER(all_r),
    PARAMETER(all_rr),        PARAMETER(all_r_nrow),   PARAMETER(hash_s),        PARAMETER(all_s),
    PARAMETER(all_ss),        PARAMETER(all_s_nrow),   PARAMETER(all_s_ncol),    PARAMETER(hash_td),
    PARAMETER(all_tau),       PARAMETER(all_tau_nrow), PARAMETER(all_tau_ncol),  PARAMETER(all_alpha),
    PARAMETER(all_beta),      PARAMETER(all_D),
};
#undef PARAMETER
constexpr Py_ssize_t kCount = sizeof kParameters / sizeof kParameters[0];
static_assert(kCount == 54);

// Sorts the call's values into table order, following the vectorcall layout: args holds the nargs
// positional values, then one value per name in kwnames. The pointers in bound are borrowed from
// the caller, and after a true return none of them is null.
bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* bound[kCount]) {
  if (nargs > kCount) {
    PyErr_Format(PyExc_TypeError, "start_inference() takes %zd positional arguments but %zd were given", kCount, nargs);
    return false;
  }
  std::fill(bound, bound + kCount, nullptr);
  std::copy(args, args + nargs, bound);
  Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
    Py_ssize_t size;
    const char* name = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (!name) return false;
    std::string_view wanted(name, static_cast<size_t>(size));
    auto match = std::find_if(std::begin(kParameters), std::end(kParameters),
                              [&](const Parameter& p) { return wanted == p.name; });
    if (match == std::end(kParameters)) {
      PyErr_Format(PyExc_TypeError, "start_inference() got an unexpected keyword argument '%U'", keyword);
      return false;
    }
    Py_ssize_t p = match - std::begin(kParameters);
    // Slots below nargs were filled by position, so naming one of them again is a conflict.
    if (p < nargs) {
      PyErr_Format(PyExc_TypeError, "start_inference() got multiple values for argument '%s'", match->name);
      return false;
    }
    // With nargs = 2, the first keyword's value is args[2] and the second's is args[3].
    bound[p] = args[nargs + i];
  }
  if (nargs == kCount) return true;
  std::vector<const char*> missing;
  for (Py_ssize_t p = 0; p < kCount; ++p)
    if (!bound[p]) missing.push_back(kParameters[p].name);
  if (missing.empty()) return true;
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    // Two names read 'a' and 'b'; three read 'a', 'b', and 'c'.
    if (i) list += missing.size() == 2 ? " and " : i + 1 == missing.size() ? ", and " : ", ";
    list += '\'';
    list += missing[i];
    list += '\'';
  }
  PyErr_Format(PyExc_TypeError, "start_inference() missing %zu required positional argument%s: %s", missing.size(),
               missing.size() == 1 ? "" : "s", list.c_str());
  return false;
}

// A TypeError (exactly) raised while converting a parameter is given the parameter's name.
void name_the_argument(const char* name) {
  // An OverflowError or ValueError keeps its own text and does not mention the parameter.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The match above also accepts subclasses of TypeError, so the type is compared again and a
  // subclass is put back untouched.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  // PyErr_Fetch handed over ownership of all three, and these holders release them on each way
  // out. The old traceback is not carried into the new exception.
  Ref held_type(type), held_value(value), held_traceback(traceback);
  Ref text(value ? PyObject_Str(value) : nullptr);
  // If the message itself cannot be rendered, the parameter is still named, followed by empty
  // text.
  if (!text) {
    PyErr_Clear();
    text = PyUnicode_FromString("");
    if (!text) return;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
}

}  // namespace

// Binding is finished before any value is converted, so a missing or unknown argument is reported
// ahead of a badly typed one. Conversion stops at the first failure and leaves out partly filled,
// to be discarded by the caller.
bool convert_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Arguments& out) {
  PyObject* bound[kCount];
  if (!bind(args, nargs, kwnames, bound)) return false;
  for (Py_ssize_t p = 0; p < kCount; ++p) {
    if (!kParameters[p].convert(bound[p], out)) {
      name_the_argument(kParameters[p].name);
      return false;
    }
  }
  return true;
}

}  // namespace kestrov
