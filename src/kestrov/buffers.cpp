// Columns in through the buffer protocol, arrays out as memoryviews of native storage.
#include "kestrov/buffers.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace kestrov {

// Brings numeric columns in from Python and hands native vectors back without copying them. On the
// way in, get_view acquires the exporter's buffer, and the readers check element type and shape
// before touching an element, then test each value. A View holds the buffer until it is destroyed,
// which matters for read_reals, as it may return a pointer straight into the caller's memory. On
// the way out, wrap moves a vector into a small Python object and returns a memoryview that keeps
// it alive. Failures return false or null with a Python exception set.
void prefix_error(const char* name) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref held_type(type), held_value(value), held_traceback(traceback);
  Ref text(value ? PyObject_Str(value) : nullptr);
  if (!text) return;  // str() failed: its error is set
  PyErr_Format(type, "%s: %U", name, text.get());
}

namespace {

// The element type of a buffer in native byte order: its struct character, or 0.
char native_type(const Py_buffer& view) {
  // The buffer protocol defines a null format as unsigned bytes.
  const char* f = view.format ? view.format : "B";
  if (*f == '@' || *f == '=') ++f;
  else if (*f == '<' || *f == '>' || *f == '!') {
    // On a little-endian machine "<d" gives 'd', while ">d" and "!d" give 0, since '!' also means
    // big-endian.
    bool little = *f == '<';
    if (little != (std::endian::native == std::endian::little)) return 0;
    ++f;
  }
  // Exactly one character may remain: a repeat count such as "3d", a record format or an empty
  // string gives 0.
  return f[0] && !f[1] ? f[0] : 0;
}

// Copies the bytes because a strided or packed buffer may place an element at an address not
// aligned for T, where a direct read would be undefined.
template <class T>
T load(const char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// An integer code as its sign and magnitude, so that every value of every integer type is
// reported as it is (no clamping of unsigned 64-bit codes).
struct Code {
  bool negative;
  unsigned long long magnitude;
};

template <class T>
Code code_of(const char* at) {
  T v = load<T>(at);
  if constexpr (std::is_signed_v<T>) {
    // Negating after the cast to unsigned avoids signed overflow: -128 becomes 2^64 - 128, and 0
    // minus that wraps to 128. The smallest long long gives 2^63 in the same way.
    if (v < 0) return {true, 0ULL - static_cast<unsigned long long>(static_cast<long long>(v))};
  }
  return {false, static_cast<unsigned long long>(v)};
}

// The type must already be one of the integer characters, as anything unlisted is read as a
// size_t. Both callers filter it first.
Code load_code(char type, const char* at) {
  switch (type) {
    case 'b': return code_of<signed char>(at);
    case 'B': return code_of<unsigned char>(at);
    case 'h': return code_of<short>(at);
    case 'H': return code_of<unsigned short>(at);
    case 'i': return code_of<int>(at);
    case 'I': return code_of<unsigned int>(at);
    case 'l': return code_of<long>(at);
    case 'L': return code_of<unsigned long>(at);
    case 'q': return code_of<long long>(at);
    case 'Q': return code_of<unsigned long long>(at);
    case 'n': return code_of<Py_ssize_t>(at);
    default: return code_of<size_t>(at);  // 'N'
  }
}

// Bytes per element of a native struct character, 0 for any other.
Py_ssize_t size_of(char type) {
  switch (type) {
    case 'b': case 'B': return 1;
    case 'h': case 'H': return sizeof(short);
    case 'i': case 'I': return sizeof(int);
    case 'l': case 'L': return sizeof(long);
    case 'q': case 'Q': return sizeof(long long);
    case 'n': case 'N': return sizeof(size_t);
    case 'f': return sizeof(float);
    case 'd': return sizeof(double);
    default: return 0;
  }
}

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// Written as Python prints a tuple: (3,) for one dimension, (2, 3) for two, () for none.
std::string shape_text(const Py_buffer& v) {
  std::string s = "(";
  for (int k = 0; k < v.ndim; ++k) s += std::to_string(v.shape[k]) + (v.ndim == 1 ? "," : k + 1 < v.ndim ? ", " : "");
  return s + ")";
}

// Accepts views of any rank and leaves the shape to the caller, who must check it before using
// offset.
bool get_view(PyObject* obj, const char* name, View& view) {
  if (!PyObject_CheckBuffer(obj)) {
    PyErr_Format(PyExc_TypeError,
                 "%s must be an array (an object with the buffer protocol, such as a NumPy array), not %s", name,
                 type_name(obj).c_str());
    return false;
  }
  // This request allows strided and read-only memory, so slices and frozen arrays are accepted
  // without a copy by the exporter.
  if (PyObject_GetBuffer(obj, &view.buffer, PyBUF_RECORDS_RO) < 0) {
    prefix_error(name);  // the exporter's own reason, e.g. a dtype it cannot export
    return false;
  }
  // Set only after success, so that the destructor never releases a buffer that was not acquired.
  view.held = true;
  const Py_buffer& v = view.buffer;
  if (v.ndim > 2) return true;  // refused by the shape check
  // No strides means C-contiguous.
  for (int k = v.ndim - 1; k >= 0; --k) {
    // Runs from the last dimension because each outer stride is built from the inner one: doubles
    // of shape (5, 3) give strides[1] = 8 and then strides[0] = 24.
    view.strides[k] = v.strides ? v.strides[k] : k + 1 < v.ndim ? view.strides[k + 1] * v.shape[k + 1] : v.itemsize;
  }
  return true;
}

// Byte offset of element (row, column) of a 1-D (columns == 0) or 2-D view.
Py_ssize_t offset(const View& view, Py_ssize_t row, Py_ssize_t column) {
  // Strides may be negative, as in a reversed slice; buf then points at the first logical element,
  // so the same sum holds.
  return row * view.strides[0] + (view.buffer.ndim == 2 ? column * view.strides[1] : 0);
}

// The element type, checked against the exporter's item size (a format that lies about its
// size would make every read go astray).
char element_type(const Py_buffer& v) {
  char type = native_type(v);
  // For example, "=l" means a 4-byte integer, but 'l' is measured as a native long; where that is
  // 8 bytes, the mismatch gives 0.
  return type && size_of(type) == v.itemsize ? type : 0;
}

// columns = 0 asks for one dimension, any other value for exactly that many columns. The number of
// rows is free and may be 0.
bool check_shape(const Py_buffer& v, const char* name, int columns) {
  bool ok = columns ? v.ndim == 2 && v.shape[1] == columns : v.ndim == 1;
  if (ok) return true;
  std::string want = columns ? "(n, " + std::to_string(columns) + ")" : "(n,)";
  PyErr_Format(PyExc_ValueError, "%s must have shape %s, not %s", name, want.c_str(), shape_text(v).c_str());
  return false;
}

}  // namespace

// Releasing a buffer touches Python objects, so a View must be destroyed while the GIL is held.
View::~View() {
  if (held) PyBuffer_Release(&buffer);
}

// Copies a column (columns = 0) or a table of codes into out, row after row. rows and out are
// already set when a bad value is met, so they mean something only after a true return.
bool read_codes(PyObject* obj, const char* name, int columns, runtime::BigVector<uint32_t>& out, Py_ssize_t& rows,
                const char* what) {
  View view;
  if (!get_view(obj, name, view)) return false;
  const Py_buffer& v = view.buffer;
  char type = element_type(v);
  // The test for 0 must come first: strchr would find a zero character at the string's terminator
  // and accept it.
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
      Code code = load_code(type, base + offset(view, r, c));
      // 4294967294 is the largest code accepted. 4294967295 is kept out because read_slots uses
      // that bit pattern for an empty slot.
      if (code.negative || code.magnitude > 0xfffffffeULL) {
        std::string at = columns ? std::to_string(r) + ", " + std::to_string(c) : std::to_string(r);
        if (code.negative)
          PyErr_Format(PyExc_ValueError, "%s[%s] is -%llu: %s", name, at.c_str(), code.magnitude, what);
        else
          PyErr_Format(PyExc_ValueError, "%s[%s] is %llu, past every supported code", name, at.c_str(), code.magnitude);
        return false;
      }
      out[static_cast<size_t>(r * width + c)] = static_cast<uint32_t>(code.magnitude);
    }
  }
  return true;
}

// Differs from read_codes in taking the width from the array, from 1 to 4, and in letting -1 mark
// an empty slot.
bool read_slots(PyObject* obj, const char* name, runtime::BigVector<uint32_t>& out, Py_ssize_t& rows, int& width) {
  View view;
  if (!get_view(obj, name, view)) return false;
  const Py_buffer& v = view.buffer;
  char type = element_type(v);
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
      Code code = load_code(type, base + offset(view, r, c));
      // -1 arrives as negative with magnitude 1 and is stored as 0xffffffff. -2 is refused, and so
      // is a literal 4294967295, which could not be told from an empty slot afterwards.
      bool empty = code.negative && code.magnitude == 1;
      if ((code.negative && !empty) || code.magnitude > 0xfffffffeULL) {
        if (code.negative)
          PyErr_Format(PyExc_ValueError, "%s[%zd, %zd] is -%llu: codes must be 0 or more, or -1 for an empty slot",
                       name, r, c, code.magnitude);
        else
          PyErr_Format(PyExc_ValueError, "%s[%zd, %zd] is %llu, past every supported code", name, r, c, code.magnitude);
        return false;
      }
      out[static_cast<size_t>(r * width + c)] = empty ? 0xffffffffu : static_cast<uint32_t>(code.magnitude);
    }
  }
  return true;
}

namespace {

// A view of floats: float64 or float32 in native order.
bool float_view(PyObject* obj, const char* name, View& view, char& type) {
  if (!get_view(obj, name, view)) return false;
  const Py_buffer& v = view.buffer;
  type = element_type(v);
  if (type != 'd' && type != 'f') {
    PyErr_Format(PyExc_TypeError, "%s must hold floats, not '%s'; convert with numpy.asarray(%s, dtype=numpy.float64)",
                 name, v.format ? v.format : "B", name);
    return false;
  }
  return true;
}

// Widening a float to double is exact, so float32 input loses nothing.
double load_real(char type, const char* at) { return type == 'd' ? load<double>(at) : load<float>(at); }

// Stops at the first NaN or infinity and turns its flat index back into a position: k = 7 with 3
// columns is reported as [2, 1].
bool check_finite_entries(const char* name, const double* data, size_t size, Py_ssize_t columns) {
  for (size_t k = 0; k < size; ++k) {
    if (std::isfinite(data[k])) continue;
    std::string at = columns ? std::to_string(k / columns) + ", " + std::to_string(k % columns) : std::to_string(k);
    Ref text(PyFloat_FromDouble(data[k]));
    PyErr_Format(PyExc_ValueError, "%s[%s] is %R; every value must be finite", name, at.c_str(), text.get());
    return false;
  }
  return true;
}

}  // namespace

// Leaves data pointing either into the caller's buffer or into copy. View and copy are therefore
// owned by the calling code, and both must outlive the use of data.
bool read_reals(PyObject* obj, const char* name, View& view, std::vector<double>& copy, const double*& data,
                Py_ssize_t& size) {
  char type;
  if (!float_view(obj, name, view, type)) return false;
  const Py_buffer& v = view.buffer;
  if (!check_shape(v, name, 0)) return false;
  size = v.shape[0];
  bool aligned = reinterpret_cast<uintptr_t>(v.buf) % alignof(double) == 0;
  // Reading in place needs doubles that are aligned and adjacent. With at most one element the
  // stride is never applied, so its value does not matter. float32, reversed and stepped arrays
  // are copied.
  if (type == 'd' && aligned && (size <= 1 || view.strides[0] == sizeof(double))) {
    data = static_cast<const double*>(v.buf);  // the caller's values, read in place
  } else {
    copy.resize(static_cast<size_t>(size));
    const char* base = static_cast<const char*>(v.buf);
    for (Py_ssize_t k = 0; k < size; ++k) copy[k] = load_real(type, base + k * view.strides[0]);
    data = copy.data();
  }
  return check_finite_entries(name, data, static_cast<size_t>(size), 0);
}

bool read_reals_of_shape(PyObject* obj, const char* name, Py_ssize_t rows, Py_ssize_t columns, const char* what,
                         std::vector<double>& out) {
  View view;
  char type;
  if (!float_view(obj, name, view, type)) return false;
  const Py_buffer& v = view.buffer;
  // The rank is tested first, since shape[1] exists only for two dimensions. Unlike check_shape,
  // this fixes the number of rows too.
  bool ok = v.ndim == (columns ? 2 : 1) && v.shape[0] == rows && (!columns || v.shape[1] == columns);
  if (!ok) {
    if (columns)
      PyErr_Format(PyExc_ValueError, "%s must have shape (%zd, %zd) (%s), not %s", name, rows, columns, what,
                   shape_text(v).c_str());
    else
      PyErr_Format(PyExc_ValueError, "%s must have shape (%zd,) (%s), not %s", name, rows, what, shape_text(v).c_str());
    return false;
  }
  const Py_ssize_t width = columns ? columns : 1;
  out.resize(static_cast<size_t>(rows * width));
  const char* base = static_cast<const char*>(v.buf);
  for (Py_ssize_t r = 0; r < rows; ++r)
    for (Py_ssize_t c = 0; c < width; ++c) out[static_cast<size_t>(r * width + c)] = load_real(type, base + offset(view, r, c));
  return check_finite_entries(name, out.data(), out.size(), columns);
}

// ---- output ----

namespace {

// Gives the different vector types one base with a virtual destructor, so that owned_dealloc can
// delete the storage without knowing its element type.
struct Storage {
  virtual ~Storage() = default;
};
template <class Vector>
struct VectorStorage final : Storage {
  explicit VectorStorage(Vector&& v) : values(std::move(v)) {}
  Vector values;
};

// PyObject_New allocates this without running a constructor, so wrap has to assign the fields
// itself. shape and strides are kept inside the object because exported buffers point at them.
struct OwnedArray {
  PyObject_HEAD
  Storage* storage;
  void* data;
  Py_ssize_t itemsize, ndim, shape[2], strides[2];
  const char* format;
};

void owned_dealloc(PyObject* self) {
  // The type is read before the memory is freed. An instance of a heap type holds a reference to
  // its type, which is given back last.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<OwnedArray*>(self)->storage;
  type->tp_free(self);
  Py_DECREF(type);
}

int owned_getbuffer(PyObject* self, Py_buffer* view, int) {
  auto* a = reinterpret_cast<OwnedArray*>(self);
  view->buf = a->data;
  // Each exported buffer owns a reference to the object, so the storage outlives every view of it.
  // Nothing is allocated per export, hence no release slot is needed.
  Py_INCREF(self);
  view->obj = self;
  view->len = a->itemsize * a->shape[0] * (a->ndim == 2 ? a->shape[1] : 1);
  // Exported as writable: writes from Python go straight into the native storage.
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
// Made only here, around storage: Python may not create one empty.
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION  // before 3.10: tp_new is cleared after the type is made
#define Py_TPFLAGS_DISALLOW_INSTANTIATION 0
#endif
PyType_Spec owned_array_slots_and_size = {"kestrov._OwnedArray", sizeof(OwnedArray), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          owned_slots};

template <class Vector>
PyObject* wrap(Vector&& values, const char* format, Py_ssize_t columns) {
  using T = typename Vector::value_type;
  // Counted before the vector is moved away. The size should be a multiple of columns: 12 values
  // with 3 columns make 4 rows. columns = 0 means one dimension.
  Py_ssize_t rows = static_cast<Py_ssize_t>(values.size()) / (columns ? columns : 1);
  static PyObject* type = PyType_FromSpec(&owned_array_slots_and_size);
  if (!type) return nullptr;
#if PY_VERSION_HEX < 0x030A0000
  reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
#endif
  auto* a = PyObject_New(OwnedArray, reinterpret_cast<PyTypeObject*>(type));
  if (!a) return nullptr;
  // Nulled before owner takes over, so that if allocating the storage throws, the deallocator
  // deletes a null pointer and not garbage.
  a->storage = nullptr;
  Ref owner(reinterpret_cast<PyObject*>(a));
  auto* storage = new VectorStorage<Vector>(std::move(values));
  a->storage = storage;
  // Taken from the vector in its final place. The vector is not resized afterwards, so the pointer
  // stays valid for the object's whole life.
  a->data = storage->values.data();
  a->itemsize = sizeof(T);
  a->ndim = columns ? 2 : 1;
  a->shape[0] = rows;
  a->shape[1] = columns;
  a->strides[0] = static_cast<Py_ssize_t>(sizeof(T)) * (columns ? columns : 1);
  a->strides[1] = sizeof(T);
  a->format = format;
  // The memoryview takes its own reference through owned_getbuffer. The local one is dropped on
  // return, so from then on the views alone keep the array alive, and if creating the view fails
  // the storage is freed.
  return PyMemoryView_FromObject(owner.get());
}

}  // namespace

// In each overload the format character has to match the vector's element type, because readers of
// the memoryview interpret the bytes by it.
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
