// The option table described: fit_variational's docstring and the declarations Python reads.
#include <new>
#include <string>
#include <utility>

#include "kestrov/fit_variational_doc.hpp"
#include "kestrov/variational_options.hpp"

namespace kestrov {

namespace {

// Turns the option table into what a user can read, in two forms that cannot drift apart because
// both walk kOptions. fit_variational_doc joins signature, prose and one help line per option into
// a docstring, while describe_options gives the same declarations as a tuple of dicts.
// describe_bounds reports ranges from the table together with constants of the engine. The
// functions that build Python objects return a new reference, or null with an exception set, and
// put consumes those references.
const std::span<const OptionDeclaration, kOptionCount> kOptions = variational_options();

// Python's repr of a default, as the signature shows it.
std::string default_text(const OptionDeclaration& option) {
  if (option.none_default) return "None";
  switch (option.kind) {
    case Kind::real: {
      // Format 'r' gives the shortest digits that read back as the same double, and the flag adds
      // ".0" to whole numbers, so 10 is shown as 10.0. The buffer comes from Python's allocator
      // and has to go back through PyMem_Free.
      char* text = PyOS_double_to_string(option.fallback, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (!text) throw std::bad_alloc();
      std::string out = text;
      PyMem_Free(text);
      return out;
    }
    case Kind::count:
      // Fallbacks are stored as doubles; without the cast 500 would print as 500.000000.
      return std::to_string(static_cast<uint64_t>(option.fallback));
    case Kind::flag:
      return option.fallback != 0 ? "True" : "False";
    case Kind::choice:
      // For a choice the fallback is a position in words, so 0 shows the first word in quotes.
      return std::string("'") + option.words[static_cast<size_t>(option.fallback)] + "'";
    default:
      return "None";
  }
}

// The range as the help line states it, or empty.
std::string range_text(const OptionDeclaration& option) {
  std::string text;
  // The open flags pick the brackets: an open low end with a closed high end reads "in (low,
  // high]". Rules without a case here leave the text empty, and the caller then omits the range.
  switch (option.rule) {
    case Rule::finite: text = "finite"; break;
    case Rule::positive: text = "positive"; break;
    case Rule::interval:
      text = std::string("in ") + (option.low_open ? "(" : "[") + plain(option.low) + ", " + plain(option.high) +
             (option.high_open ? ")" : "]");
      break;
    case Rule::within: text = "within " + plain(option.low) + " and " + plain(option.high); break;
    case Rule::listed: text = plain(option.low) + " to " + plain(option.high); break;
    default: break;
  }
  if (option.learned != Learned::no) {
    text += (text.empty() ? "" : "; ") + std::string(option.learned == Learned::clipped ? "clipped to [" : "searched in [") +
            plain(option.learned_low) + ", " + plain(option.learned_high) + "] when learned";
  }
  // This replaces whatever was built above, since the range of a choice is its list of words.
  if (option.kind == Kind::choice) text = listed_words(option.words);
  return text;
}

// The prose with each {option.field} (low, high, learned_low, learned_high) and {max_group_samples}
// written out.
std::string filled(const char* prose) {
  std::string text = prose, out;
  for (size_t at = 0; at < text.size();) {
    // If no brace opens or closes from here on, the rest of the prose is copied as it stands and
    // the scan ends.
    size_t open = text.find('{', at), close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos) return out + text.substr(at);
    // The value starts as the placeholder itself, so an unknown option or field stays visible in
    // the text. For "a {q.low} b" the braces are at 2 and 8, the key is "q.low", the option is q
    // and the field is low; scanning resumes at 9, so inserted text is not scanned again.
    std::string key = text.substr(open + 1, close - open - 1), value = "{" + key + "}";
    size_t dot = key.find('.');
    int o = dot == std::string::npos ? -1 : option_index(key.substr(0, dot).c_str());
    if (key == "max_group_samples") value = std::to_string(vb::kMaxBlockCells);
    if (o >= 0) {
      const OptionDeclaration& option = kOptions[o];
      std::string field = key.substr(dot + 1);
      const std::pair<const char*, double> bounds[] = {{"low", option.low}, {"high", option.high},
                                                        {"learned_low", option.learned_low},
                                                        {"learned_high", option.learned_high}};
      for (auto [name, bound] : bounds)
        if (field == name) value = plain(bound);
    }
    out += text.substr(at, open - at) + value;
    at = close + 1;
  }
  return out;
}

}  // namespace

const char* fit_variational_doc() {
  // Built on the first call and kept for the life of the process, so the returned pointer stays
  // valid. If building throws, nothing is stored and the next call starts again.
  static const std::string doc = [] {
    std::string signature = "fit_variational(", help;
    for (const char* column : kColumnNames) signature += std::string(column) + ", ";
    // Columns come before the star and options after it, matching bind_arguments, which refuses
    // more positional arguments than there are columns.
    signature += "*";
    for (const OptionDeclaration& option : kOptions) {
      std::string assigned = std::string(option.name) + "=" + default_text(option);
      signature += ", " + assigned;
      std::string range = range_text(option);
      help += "  " + assigned + ": " + option.help + (range.empty() ? "" : "; " + range) + "\n";
    }
    // Placeholders are filled in the opening prose alone; braces in an option's help would appear
    // literally.
    return signature + ")\n--\n\n" + filled(kFitVariationalAbout) + "Options (name=default: what it is; its range):\n" +
           help + "\n" + kFitVariationalReturns;
  }();
  return doc.c_str();
}

namespace {

// Stores value under key and gives up the caller's reference on success and failure alike, because
// the dict takes its own. A null value means its constructor failed with an exception set, so
// calls can be nested and chained with &&.
bool put(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  int status = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return status == 0;
}

// Returns an owned None, because put and the other callers give a reference away.
PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* default_object(const OptionDeclaration& option) {
  if (option.none_default) return none();
  switch (option.kind) {
    case Kind::real: return PyFloat_FromDouble(option.fallback);
    case Kind::count: return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(option.fallback));
    case Kind::flag: return PyBool_FromLong(option.fallback != 0);
    case Kind::choice: return PyUnicode_FromString(option.words[static_cast<size_t>(option.fallback)]);
    default: return none();
  }
}

// Bounds are doubles in the table; a count's are turned into Python ints to match the type of its
// default.
PyObject* bound_object(const OptionDeclaration& option, double bound) {
  if (option.kind == Kind::count) return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(bound));
  return PyFloat_FromDouble(bound);
}

// The words end with a null pointer. A table without words gives None, not an empty tuple.
PyObject* choices_object(const char* const* words) {
  if (!words) return none();
  Py_ssize_t n = 0;
  while (words[n]) ++n;
  Ref tuple(PyTuple_New(n));
  if (!tuple) return nullptr;
  for (Py_ssize_t w = 0; w < n; ++w) {
    PyObject* word = PyUnicode_FromString(words[w]);
    if (!word) return nullptr;
    // SET_ITEM takes over the reference to word. On an early return the holder frees the tuple
    // with the slots filled so far.
    PyTuple_SET_ITEM(tuple.get(), w, word);
  }
  return tuple.release();
}

PyObject* describe(const OptionDeclaration& option) {
  // Indexed by the enumerator's value, so the order here must follow the declaration of Kind, and
  // likewise kLearned that of Learned. The null entry of kLearned belongs to Learned::no, for
  // which the chain below stores None without reading it.
  constexpr const char* kKinds[] = {"real", "count", "flag", "choice", "reals", "codes", "callable"};
  constexpr const char* kLearned[] = {nullptr, "clipped", "searched"};
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* out = d.get();
  bool ranged = option.rule != Rule::none, counted = option.kind == Kind::count, learned = option.learned != Learned::no;
  // A count is 0 or more even without a rule.
  bool ok = put(out, "name", PyUnicode_FromString(option.name)) &&
            put(out, "kind", PyUnicode_FromString(kKinds[static_cast<int>(option.kind)])) &&
            put(out, "default", default_object(option)) && put(out, "choices", choices_object(option.words)) &&
            put(out, "low", ranged ? bound_object(option, option.low) : counted ? PyLong_FromLong(0) : none()) &&
            put(out, "high", ranged ? bound_object(option, option.high) : none()) &&
            put(out, "low_open", PyBool_FromLong(ranged && option.low_open)) &&
            put(out, "high_open", PyBool_FromLong(ranged && option.high_open)) &&
            put(out, "learned", learned ? PyUnicode_FromString(kLearned[static_cast<int>(option.learned)]) : none()) &&
            put(out, "learned_by", learned ? PyUnicode_FromString(option.learned_by) : none()) &&
            put(out, "learned_low", learned ? PyFloat_FromDouble(option.learned_low) : none()) &&
            put(out, "learned_high", learned ? PyFloat_FromDouble(option.learned_high) : none()) &&
            put(out, "help", PyUnicode_FromString(option.help));
  // The && chain stops at the first failure with its exception still set, and the holder then
  // frees the partly filled dict.
  return ok ? d.release() : nullptr;
}

PyObject* pair(double low, double high) { return Py_BuildValue("(dd)", low, high); }

}  // namespace

// Builds fresh dicts on each call, so a caller may change the result without affecting later
// calls.
PyObject* describe_options(PyObject*, PyObject*) {
  Ref tuple(PyTuple_New(kOptionCount));
  if (!tuple) return nullptr;
  for (int o = 0; o < kOptionCount; ++o) {
    PyObject* d = describe(kOptions[o]);
    if (!d) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), o, d);
  }
  return tuple.release();
}

PyObject* describe_bounds(PyObject*, PyObject*) {
  // These names must stay in the table: the index is used directly, and an unknown name gives a
  // negative one.
  const OptionDeclaration &pi = kOptions[option_index("pi")], &k = kOptions[option_index("k")],
                          &q = kOptions[option_index("q")], &p_r = kOptions[option_index("p_r")];
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* out = d.get();
  // nu is read from a default-constructed Options. For q the accepted range is reported, for pi, k
  // and p_r the range used while learning. The rho pair is symmetric about one half: a bound b
  // gives (b, 1 - b).
  bool ok = put(out, "nu", PyFloat_FromDouble(vb::Options{}.nu)) &&
            put(out, "pi", pair(pi.learned_low, pi.learned_high)) && put(out, "k", pair(k.learned_low, k.learned_high)) &&
            put(out, "q", pair(q.low, q.high)) && put(out, "p_r", pair(p_r.learned_low, p_r.learned_high)) &&
            put(out, "rho", pair(vb::kRhoBound, 1 - vb::kRhoBound)) && put(out, "p_s_cap", PyFloat_FromDouble(vb::kPsCap)) &&
            put(out, "max_group_samples", PyLong_FromUnsignedLong(vb::kMaxBlockCells)) &&
            put(out, "max_order", PyLong_FromLong(vb::kSlots));
  return ok ? d.release() : nullptr;
}

}  // namespace kestrov
