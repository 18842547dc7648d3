// Columns in through the buffer protocol, arrays out as memoryviews of native storage.
#include "kestrov/buffers.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace kestrov {

namespace {

// The element type of a buffer in native byte order: its struct character, or 0.
char native_type(const Py_buffer& view) {
  const char* f = view.format ? view.format : "B";
  if (*f == '@' || *f == '=') ++f;
  else if (*f == '<' || *f == '>' || *f == '!') {
    bool little = *f == '<';
    if (little != (std::endian::native == std::endian::little)) return 0;
    ++f;
  }
  return f[0] && !f[1] ? f[0] : 0;
}

template <class T>
T load(const char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// The value at `at` of an integer type as a signed 64-bit value (clamped above, which only
// matters for codes past every limit anyway).
void load_integer(char type, const char* at, long long& out) {
  switch (type) {
    case 'b': out = load<signed char>(at); break;
    case 'B': out = load<unsigned char>(at); break;
    case 'h': out = load<short>(at); break;
    case 'H': out = load<unsigned short>(at); break;
    case 'i': out = load<int>(at); break;
    case 'I': out = load<unsigned int>(at); break;
    case 'l': out = load<long>(at); break;
    case 'q': out = load<long long>(at); break;
    case 'n': out = load<Py_ssize_t>(at); break;
    case 'L': case 'Q': case 'N': {
      unsigned long long v = type == 'L' ? load<unsigned long>(at) : type == 'Q' ? load<unsigned long long>(at) : load<size_t>(at);
      out = v > 0x7fffffffffffffffULL ? 0x7fffffffffffffffLL : static_cast<long long>(v);
      break;
    }
    default: out = 0;
  }
}

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

std::string shape_text(const Py_buffer& v) {
  std::string s = "(";
  for (int k = 0; k < v.ndim; ++k) s += std::to_string(v.shape[k]) + (v.ndim == 1 ? "," : k + 1 < v.ndim ? ", " : "");
  return s + ")";
}

bool get_view(PyObject* obj, const char* name, View& view) {
  if (PyObject_GetBuffer(obj, &view.buffer, PyBUF_RECORDS_RO) < 0) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "%s must be an array (an object with the buffer protocol, such as a NumPy array), not %s", name,
                 type_name(obj).c_str());
    return false;
  }
  view.held = true;
  return true;
}

// Byte offset of element (row, column) of a 1-D (columns == 0) or 2-D view.
Py_ssize_t offset(const Py_buffer& v, Py_ssize_t row, Py_ssize_t column) {
  return row * v.strides[0] + (v.ndim == 2 ? column * v.strides[1] : 0);
}

bool check_shape(const Py_buffer& v, const char* name, int columns) {
  bool ok = columns ? v.ndim == 2 && v.shape[1] == columns : v.ndim == 1;
  if (ok) return true;
  std::string want = columns ? "(n, " + std::to_string(columns) + ")" : "(n,)";
  PyErr_Format(PyExc_ValueError, "%s must have shape %s, not %s", name, want.c_str(), shape_text(v).c_str());
  return false;
}

}  // namespace

View::~View() {
  if (held) PyBuffer_Release(&buffer);
}

bool read_codes(PyObject* obj, const char* name, int columns, runtime::BigVector<uint32_t>& out, Py_ssize_t& rows,
                const char* what) {
  View view;
  if (!get_view(obj, name, view)) return false;
  const Py_buffer& v = view.buffer;
  char type = native_type(v);
  if (!type || !std::strchr("bBhHiIlLqQnN", type)) {
    PyErr_Format(PyExc_TypeError, "%s must hold integer codes, not '%s'; convert with numpy.asarray(%s, dtype=numpy.int64)",
                 name, v.format ? v.format : "B", name);
    return false;
  }
  if (!check_shape(v, name, columns)) return false;
  rows = v.shape[0];
  const Py_ssize_t width = columns ? columns : 1;
  out.resize(static_cast<size_t>(rows * width));
  const char* base = static_cast<const char*>(v.buf);
  for (Py_ssize_t r = 0; r < rows; ++r) {
    for (Py_ssize_t c = 0; c < width; ++c) {
      long long code;
      load_integer(type, base + offset(v, r, c), code);
      if (code < 0 || code > 0xfffffffeLL) {
        std::string at = columns ? std::to_string(r) + ", " + std::to_string(c) : std::to_string(r);
        if (code < 0)
          PyErr_Format(PyExc_ValueError, "%s[%s] is %lld: %s", name, at.c_str(), code, what);
        else
          PyErr_Format(PyExc_ValueError, "%s[%s] is %lld, past every supported code", name, at.c_str(), code);
        return false;
      }
      out[static_cast<size_t>(r * width + c)] = static_cast<uint32_t>(code);
    }
  }
  return true;
}

bool read_slots(PyObject* obj, const char* name, runtime::BigVector<uint32_t>& out, Py_ssize_t& rows, int& width) {
  View view;
  if (!get_view(obj, name, view)) return false;
  const Py_buffer& v = view.buffer;
  char type = native_type(v);
  if (!type || !std::strchr("bBhHiIlLqQnN", type)) {
    PyErr_Format(PyExc_TypeError, "%s must hold integer codes, not '%s'; convert with numpy.asarray(%s, dtype=numpy.int64)",
                 name, v.format ? v.format : "B", name);
    return false;
  }
  if (v.ndim != 2 || v.shape[1] < 1 || v.shape[1] > 4) {
    PyErr_Format(PyExc_ValueError, "%s must have shape (n, k) with k from 1 to 4, not %s", name, shape_text(v).c_str());
    return false;
  }
  rows = v.shape[0];
  width = static_cast<int>(v.shape[1]);
  out.resize(static_cast<size_t>(rows * width));
  const char* base = static_cast<const char*>(v.buf);
  for (Py_ssize_t r = 0; r < rows; ++r) {
    for (Py_ssize_t c = 0; c < width; ++c) {
      long long code;
      load_integer(type, base + offset(v, r, c), code);
      if (code < -1 || code > 0xfffffffeLL) {
        if (code < -1)
          PyErr_Format(PyExc_ValueError, "%s[%zd, %zd] is %lld: codes must be 0 or more, or -1 for an empty slot", name,
                       r, c, code);
        else
          PyErr_Format(PyExc_ValueError, "%s[%zd, %zd] is %lld, past every supported code", name, r, c, code);
        return false;
      }
      out[static_cast<size_t>(r * width + c)] = code < 0 ? 0xffffffffu : static_cast<uint32_t>(code);
    }
  }
  return true;
}

bool read_reals(PyObject* obj, const char* name, View& view, std::vector<double>& copy, const double*& data,
                Py_ssize_t& size) {
  if (!get_view(obj, name, view)) return false;
  const Py_buffer& v = view.buffer;
  char type = native_type(v);
  if (type != 'd' && type != 'f') {
    PyErr_Format(PyExc_TypeError, "%s must hold floats, not '%s'; convert with numpy.asarray(%s, dtype=numpy.float64)",
                 name, v.format ? v.format : "B", name);
    return false;
  }
  if (!check_shape(v, name, 0)) return false;
  size = v.shape[0];
  if (type == 'd' && (size <= 1 || v.strides[0] == sizeof(double))) {
    data = static_cast<const double*>(v.buf);  // the caller's values, read in place
  } else {
    copy.resize(static_cast<size_t>(size));
    const char* base = static_cast<const char*>(v.buf);
    for (Py_ssize_t k = 0; k < size; ++k)
      copy[k] = type == 'd' ? load<double>(base + k * v.strides[0]) : load<float>(base + k * v.strides[0]);
    data = copy.data();
  }
  for (Py_ssize_t k = 0; k < size; ++k) {
    if (!std::isfinite(data[k])) {
      Ref text(PyFloat_FromDouble(data[k]));
      PyErr_Format(PyExc_ValueError, "%s[%zd] is %R; every value must be finite", name, k, text.get());
      return false;
    }
  }
  return true;
}

// ---- output ----

namespace {

struct Storage {
  virtual ~Storage() = default;
};
template <class Vector>
struct VectorStorage final : Storage {
  explicit VectorStorage(Vector&& v) : values(std::move(v)) {}
  Vector values;
};

struct OwnedArray {
  PyObject_HEAD
  Storage* storage;
  void* data;
  Py_ssize_t itemsize, ndim, shape[2], strides[2];
  const char* format;
};

void owned_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<OwnedArray*>(self)->storage;
  type->tp_free(self);
  Py_DECREF(type);
}

int owned_getbuffer(PyObject* self, Py_buffer* view, int) {
  auto* a = reinterpret_cast<OwnedArray*>(self);
  view->buf = a->data;
  Py_INCREF(self);
  view->obj = self;
  view->len = a->itemsize * a->shape[0] * (a->ndim == 2 ? a->shape[1] : 1);
  view->readonly = 0;
  view->itemsize = a->itemsize;
  view->format = const_cast<char*>(a->format);
  view->ndim = static_cast<int>(a->ndim);
  view->shape = a->shape;
  view->strides = a->strides;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

PyType_Slot owned_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(owned_dealloc)},
                             {Py_bf_getbuffer, reinterpret_cast<void*>(owned_getbuffer)},
                             {0, nullptr}};
PyType_Spec owned_spec = {"kestrov._OwnedArray", sizeof(OwnedArray), 0, Py_TPFLAGS_DEFAULT, owned_slots};

template <class Vector>
PyObject* wrap(Vector&& values, const char* format, Py_ssize_t columns) {
  using T = typename Vector::value_type;
  Py_ssize_t rows = static_cast<Py_ssize_t>(values.size()) / (columns ? columns : 1);
  static PyObject* type = PyType_FromSpec(&owned_spec);
  if (!type) return nullptr;
  auto* a = PyObject_New(OwnedArray, reinterpret_cast<PyTypeObject*>(type));
  if (!a) return nullptr;
  a->storage = nullptr;
  Ref owner(reinterpret_cast<PyObject*>(a));
  auto* storage = new VectorStorage<Vector>(std::move(values));
  a->storage = storage;
  a->data = storage->values.data();
  a->itemsize = sizeof(T);
  a->ndim = columns ? 2 : 1;
  a->shape[0] = rows;
  a->shape[1] = columns;
  a->strides[0] = static_cast<Py_ssize_t>(sizeof(T)) * (columns ? columns : 1);
  a->strides[1] = sizeof(T);
  a->format = format;
  return PyMemoryView_FromObject(owner.get());
}

}  // namespace

PyObject* new_array(std::vector<double>&& values, Py_ssize_t columns) { return wrap(std::move(values), "d", columns); }
PyObject* new_array(std::vector<uint32_t>&& values, Py_ssize_t columns) { return wrap(std::move(values), "I", columns); }
PyObject* new_array(runtime::BigVector<double>&& values, Py_ssize_t columns) { return wrap(std::move(values), "d", columns); }
PyObject* new_array(runtime::BigVector<uint32_t>&& values, Py_ssize_t columns) {
  return wrap(std::move(values), "I", columns);
}

PyObject* new_array(std::vector<int32_t>&& values, Py_ssize_t columns) { return wrap(std::move(values), "i", columns); }
PyObject* new_array(std::vector<uint8_t>&& values, Py_ssize_t columns) { return wrap(std::move(values), "B", columns); }
PyObject* new_array(runtime::BigVector<uint8_t>&& values, Py_ssize_t columns) {
  return wrap(std::move(values), "B", columns);
}

}  // namespace kestrov
