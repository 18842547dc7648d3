// fit_variational's arguments bound, read and checked by the option table.
#include <cmath>
#include <cstring>
#include <string>

#include "kestrov/buffers.hpp"
#include "kestrov/variational_options.hpp"
#include "runtime/panic.hpp"

namespace kestrov {

namespace {

// Turns the arguments of a Python call into engine options in two steps. bind_arguments sorts the
// objects into column and option slots without converting them; read_options then converts the
// scalar options into vb::Options and checks their ranges. Both return false with a Python
// exception set. The slots hold borrowed pointers, so args and kwargs must outlive them. Columns
// and array options are not read here and stay in their slots as objects.
const std::span<const OptionDeclaration, kOptionCount> kOptions = variational_options();

// A parameter's index (columns first), or -1.
int parameter_of(PyObject* key) {
  // The comparison below needs a string; other keys give -1 and are reported later by
  // bind_arguments.
  if (!PyUnicode_Check(key)) return -1;
  for (int c = 0; c < kColumns; ++c)
    if (PyUnicode_CompareWithASCIIString(key, kColumnNames[c]) == 0) return c;
  for (int o = 0; o < kOptionCount; ++o)
    if (PyUnicode_CompareWithASCIIString(key, kOptions[o].name) == 0) return kColumns + o;
  return -1;
}

// PyErr_Format has no conversion for doubles, so messages box the value and print its repr with
// %R.
Ref real_object(double value) { return Ref(PyFloat_FromDouble(value)); }

bool read_real(PyObject* obj, const char* name, double& out) {
  double value = PyFloat_AsDouble(obj);
  // -1.0 is also a legal value, so only a pending exception tells failure apart. On failure out
  // keeps its old value.
  if (value == -1.0 && PyErr_Occurred()) {
    prefix_error(name);
    return false;
  }
  out = value;
  return true;
}

bool read_count(PyObject* obj, const char* name, uint64_t& out) {
  // Integers too large for long long fail here with an exception, which caps a count at 2^63 - 1.
  long long value = PyLong_AsLongLong(obj);
  if (value == -1 && PyErr_Occurred()) {
    prefix_error(name);
    return false;
  }
  // A genuine -1 passes the test above, as no exception is pending, and is refused here with the
  // other negatives.
  if (value < 0) {
    PyErr_Format(PyExc_ValueError, "%s must be 0 or more, not %lld", name, value);
    return false;
  }
  out = static_cast<uint64_t>(value);
  return true;
}

// True, False, 0, 1 or a NumPy bool; not any object with a truth value (a string "False" is true).
bool read_flag(PyObject* obj, const char* name, bool& out) {
  // NumPy's bool is recognised by its type name, which differs between NumPy versions, so NumPy
  // need not be included or imported.
  const char* type = Py_TYPE(obj)->tp_name;
  if (PyBool_Check(obj) || std::strcmp(type, "numpy.bool") == 0 || std::strcmp(type, "numpy.bool_") == 0) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth;
    return true;
  }
  if (PyLong_Check(obj)) {
    int overflow = 0;
    // An integer beyond long sets overflow and returns -1 without an exception, so it falls
    // through to the same ValueError as 2 does.
    long value = PyLong_AsLongAndOverflow(obj, &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow == 0 && (value == 0 || value == 1)) {
      out = value == 1;
      return true;
    }
    PyErr_Format(PyExc_ValueError, "%s must be True or False, not %R", name, obj);
    return false;
  }
  PyErr_Format(PyExc_TypeError, "%s must be True or False, not %s", name, Py_TYPE(obj)->tp_name);
  return false;
}

// Stores the position of the matching word, so the order of words carries meaning: the third word
// gives 2. An unknown string is a ValueError, another type a TypeError.
bool read_choice(PyObject* obj, const OptionDeclaration& option, uint64_t& out) {
  if (PyUnicode_Check(obj)) {
    for (const char* const* w = option.words; *w; ++w) {
      if (PyUnicode_CompareWithASCIIString(obj, *w) == 0) {
        out = static_cast<uint64_t>(w - option.words);
        return true;
      }
    }
  }
  PyErr_Format(PyUnicode_Check(obj) ? PyExc_ValueError : PyExc_TypeError, "%s must be %s, not %R", option.name,
               listed_words(option.words).c_str(), obj);
  return false;
}

// The values read, by position in the table, for the range checks.
struct Read {
  // Filled for real options alone; for the other kinds it stays 0.
  double real = 0;
  // Holds a count, or the position of a chosen word when a choice was given.
  uint64_t count = 0;
  bool given = false;  // read, or defaulted (not an unset None)
};

// A NaN fails each comparison and is therefore outside every range, even one with infinite ends.
bool inside(double value, double low, double high, bool low_open, bool high_open) {
  return (low_open ? value > low : value >= low) && (high_open ? value < high : value <= high);
}

// A listed rule tests the count and the other rules test the real value. A count under another
// rule would be judged by a real that is still 0, so counts need the listed rule or none.
bool check_rule(const OptionDeclaration& option, const Read& read) {
  const char* name = option.name;
  if (option.rule == Rule::listed) {
    if (read.count >= option.low && read.count <= option.high) return true;
    std::string allowed;
    // Spells the allowed values out: low 1 and high 3 give "1, 2 or 3".
    for (uint64_t n = static_cast<uint64_t>(option.low); n <= option.high; ++n)
      allowed += (allowed.empty() ? "" : n == option.high ? " or " : ", ") + std::to_string(n);
    PyErr_Format(PyExc_ValueError, "%s must be %s, not %llu", name, allowed.c_str(),
                 static_cast<unsigned long long>(read.count));
    return false;
  }
  double value = read.real;
  if (option.rule == Rule::none || inside(value, option.low, option.high, option.low_open, option.high_open))
    return true;
  Ref shown = real_object(value);
  if (!shown) return false;
  switch (option.rule) {
    case Rule::finite:
      PyErr_Format(PyExc_ValueError, "%s must be finite, not %R", name, shown.get());
      break;
    case Rule::number:
      PyErr_Format(PyExc_ValueError, "%s must be a number, not %R", name, shown.get());
      break;
    case Rule::positive:
      // Positive, finite and normal: a subnormal precision or rate has no finite reciprocal.
      if (value > 0 && std::isfinite(value)) {
        Ref least = real_object(option.low);
        if (!least) return false;
        PyErr_Format(PyExc_ValueError, "%s must be at least %R (the smallest normal float), not %R", name, least.get(),
                     shown.get());
      } else {
        PyErr_Format(PyExc_ValueError, "%s must be positive and finite, not %R", name, shown.get());
      }
      break;
    case Rule::interval:
      PyErr_Format(PyExc_ValueError, "%s must lie in %c%s, %s%c, not %R", name, option.low_open ? '(' : '[',
                   plain(option.low).c_str(), plain(option.high).c_str(), option.high_open ? ')' : ']', shown.get());
      break;
    case Rule::within:
      PyErr_Format(PyExc_ValueError, "%s must lie within %s and %s, not %R%s%s%s", name, plain(option.low).c_str(),
                   plain(option.high).c_str(), shown.get(), option.hint ? " (" : "", option.hint ? option.hint : "",
                   option.hint ? ")" : "");
      break;
    default:
      PyErr_Format(PyExc_ValueError, "%s is out of range, not %R", name, shown.get());
  }
  return false;
}

// A learned value's start must lie where the engine keeps it: a clipped value would be moved at
// once (and a clipped step raises the ELBO only from within the range), a searched one left.
bool check_learned(const OptionDeclaration& option, const Read& read, const vb::Options& options) {
  // The flag named by learned_by is looked up in the table and read through its member pointer, so
  // it must already hold the caller's choice. That is why read_options checks ranges in a second
  // pass.
  if (option.learned == Learned::no || !(options.*(kOptions[option_index(option.learned_by)].flag))) return true;
  double value = read.real;
  // Both ends are allowed; a NaN fails the test and is refused.
  if (value >= option.learned_low && value <= option.learned_high) return true;
  Ref shown = real_object(value), low = real_object(option.learned_low), high = real_object(option.learned_high);
  if (!shown || !low || !high) return false;
  if (option.learned == Learned::clipped)
    PyErr_Format(PyExc_ValueError, "%s must lie in [%R, %R] when learned, not %R", option.name, low.get(), high.get(),
                 shown.get());
  else
    PyErr_Format(PyExc_ValueError, "%s must lie within %s and %s where it is learned (%s=True), not %R", option.name,
                 plain(option.learned_low).c_str(), plain(option.learned_high).c_str(), option.learned_by, shown.get());
  return false;
}

}  // namespace

PyObject* OptionObjects::option(const char* name) const {
  int at = option_index(name);
  // An unknown name is a mistake in the calling C++ code, not in the user's call, hence a panic.
  // For a known option the result is borrowed, and null if it was not given.
  if (at < 0) runtime::panic(std::string("no option is named ") + name);
  return options[at];
}

// Fills the slots first and looks for the exact complaint afterwards, so a correct call makes one
// pass over its keywords. Checks run in order: too many arguments in all, a missing column, too
// many positional ones, a column given twice, and last a bad keyword.
bool bind_arguments(PyObject* args, PyObject* kwargs, OptionObjects& out) {
  constexpr int total = kColumns + kOptionCount;
  // kwargs is null when the call has no keywords.
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args), nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  if (nargs + nkw > total) {
    PyErr_Format(PyExc_TypeError, "fit_variational() takes at most %d %sarguments (%zd given)", total,
                 nargs == 0 ? "keyword " : "", nargs + nkw);
    return false;
  }
  // Positional arguments beyond the columns are not stored; they are refused below.
  for (Py_ssize_t c = 0; c < nargs && c < kColumns; ++c) out.columns[c] = PyTuple_GET_ITEM(args, c);
  Py_ssize_t bound = 0;  // keywords that name a parameter not already given by position
  PyObject *key, *value;
  for (Py_ssize_t at = 0; kwargs && PyDict_Next(kwargs, &at, &key, &value);) {
    int p = parameter_of(key);
    // Unknown keywords and columns already given by position are skipped without being counted,
    // which makes bound fall short of nkw.
    if (p < 0 || p < nargs) continue;
    (p < kColumns ? out.columns[p] : out.options[p - kColumns]) = value;
    ++bound;
  }
  for (int c = 0; c < kColumns; ++c) {
    if (!out.columns[c]) {
      PyErr_Format(PyExc_TypeError, "fit_variational() missing required argument '%s' (pos %d)", kColumnNames[c], c + 1);
      return false;
    }
  }
  if (nargs > kColumns) {
    PyErr_Format(PyExc_TypeError, "fit_variational() takes at most %d positional arguments (%zd given)", kColumns, nargs);
    return false;
  }
  // Dict keys are unique, so equal numbers mean each keyword found its own free slot. With two
  // positional arguments and two keywords, one repeating the second column, bound is 1 and nkw is
  // 2, and the search below names the culprit.
  if (bound == nkw) return true;
  for (int c = 0; c < nargs; ++c) {
    if (PyDict_GetItemString(kwargs, kColumnNames[c])) {
      PyErr_Format(PyExc_TypeError, "argument for fit_variational() given by name ('%s') and position (%d)",
                   kColumnNames[c], c + 1);
      return false;
    }
  }
  for (Py_ssize_t at = 0; PyDict_Next(kwargs, &at, &key, &value);) {
    // Tested before the name lookup because the %U in the next message requires a string.
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      return false;
    }
    if (parameter_of(key) < 0) {
      PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for fit_variational()", key);
      return false;
    }
  }
  return true;
}

// Reads the options into place, then checks them in a second pass once all flags are known. Values
// are written as they are read, so after a false return options may be partly changed and should
// not be used.
bool read_options(const OptionObjects& given, vb::Options& options) {
  // An option not given keeps the core's default (the declared fallback states it, and a test
  // holds the two equal); its range is checked all the same, as a learned start depends on others.
  Read read[kOptionCount];
  for (int o = 0; o < kOptionCount; ++o) {
    const OptionDeclaration& option = kOptions[o];
    PyObject* obj = given.options[o];
    // None means "not given" only where it is the declared default; elsewhere it goes on to the
    // reader, which judges it like any other object.
    if (obj == Py_None && option.none_default) obj = nullptr;
    Read& r = read[o];
    r.given = obj || !option.none_default;
    switch (option.kind) {
      case Kind::real:
        if (obj && !read_real(obj, option.name, options.*option.real)) return false;
        // Reads back from options, so a default goes through the same checks as a given value.
        r.real = options.*option.real;
        break;
      case Kind::count:
        // A count without a member pointer has no field to read back, so its declared fallback
        // stands in, and a given value is stored through set.
        r.count = option.count ? options.*option.count : static_cast<uint64_t>(option.fallback);
        if (!obj) break;
        if (!read_count(obj, option.name, r.count)) return false;
        if (option.count) options.*option.count = r.count;
        else option.set(options, r.count);
        break;
      case Kind::flag:
        if (obj && !read_flag(obj, option.name, options.*option.flag)) return false;
        break;
      case Kind::choice:
        if (!obj) break;
        if (!read_choice(obj, option, r.count)) return false;
        option.set(options, r.count);
        break;
      case Kind::callable:
        // Only callability is checked; the object stays in its slot.
        if (obj && !PyCallable_Check(obj)) {
          PyErr_Format(PyExc_TypeError, "%s must be callable or None, not %s", option.name, Py_TYPE(obj)->tp_name);
          return false;
        }
        break;
      case Kind::reals:
      case Kind::codes:
        break;
    }
  }
  // A clipped value's own range is checked within the clip's; a searched one's before the search's.
  for (int o = 0; o < kOptionCount; ++o) {
    const OptionDeclaration& option = kOptions[o];
    // Options left at None have no value to check.
    if (!read[o].given) continue;
    bool clipped = option.learned == Learned::clipped;
    // The order decides which message appears. With a positive rule and a clip range of [1, 9], a
    // learned start of -2 is told about [1, 9]; with learning off, check_learned passes and the
    // positive rule reports it.
    if ((clipped && !check_learned(option, read[o], options)) || !check_rule(option, read[o]) ||
        (!clipped && !check_learned(option, read[o], options)))
      return false;
  }
  return true;
}

}  // namespace kestrov
