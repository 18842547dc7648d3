// The table of fit_variational's options, and the binding, reading and checking made from it.
#include "kestrov/variational_options.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "kestrov/buffers.hpp"
#include "kestrov/fit_variational_doc.hpp"
#include "runtime/panic.hpp"

namespace kestrov {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLeastNormal = std::numeric_limits<double>::min();

constexpr const char* kNoiseWords[] = {"observation", "sample", "contaminated", nullptr};
constexpr const char* kInteractionWords[] = {"orders", "set", nullptr};
constexpr const char* kEfficacyWords[] = {"sample", "guide", nullptr};

// The bounds of each rule where they do not depend on the option.
#define KESTROV_FINITE .rule = Rule::finite, .low = -kInf, .high = kInf, .low_open = true, .high_open = true
#define KESTROV_POSITIVE .rule = Rule::positive, .low = kLeastNormal, .high = kInf, .high_open = true

// Declared here, at the boundary, because here is where the values are read and checked: the core
// takes a plain vb::Options and trusts it. The ranges of learned values are the engine's clips.
constexpr OptionDeclaration kOptions[] = {
    {.name = "mu_x", .kind = Kind::real, .help = "prior mean of a guide's efficacy xbar (of x with one x per guide)",
     .fallback = 1.0, KESTROV_FINITE, .real = &vb::Options::mu_x},
    {.name = "p_x", .kind = Kind::real, .help = "prior precision of xbar", .fallback = 1.0, KESTROV_POSITIVE,
     .real = &vb::Options::p_x},
    {.name = "mu_y", .kind = Kind::real, .help = "prior mean of a gene's effect y", .fallback = 0.0, KESTROV_FINITE,
     .real = &vb::Options::mu_y},
    {.name = "p_y", .kind = Kind::real, .help = "prior precision of y", .fallback = 0.1, KESTROV_POSITIVE,
     .real = &vb::Options::p_y},
    {.name = "mu_r", .kind = Kind::real, .help = "prior mean of a key's r", .fallback = 1.0, KESTROV_FINITE,
     .real = &vb::Options::mu_r},
    {.name = "p_r", .kind = Kind::real, .help = "prior precision of r (the start with learn_p_r)", .fallback = 10.0,
     KESTROV_POSITIVE, .learned = Learned::searched, .learned_by = "learn_p_r", .learned_low = 1.0,
     .learned_high = 1e8, .real = &vb::Options::p_r},
    {.name = "a0", .kind = Kind::real, .help = "shape of the noise precision's prior Gamma(a0, b0)", .fallback = 1.0,
     KESTROV_POSITIVE, .real = &vb::Options::a0},
    {.name = "rho", .kind = Kind::real, .help = "prior probability of an interaction, per order (the start with learn_rho)",
     .fallback = 0.5, .rule = Rule::interval, .low = 0.0, .high = 1.0, .low_open = true, .real = &vb::Options::rho},
    {.name = "p_s", .kind = Kind::real, .help = "precision of an interaction's slab, per order (the start with learn_p_s)",
     .fallback = 1.0, KESTROV_POSITIVE, .real = &vb::Options::p_s},
    {.name = "b0", .kind = Kind::real, .help = "rate of the noise precision's prior (the start with learn_b0); None: a0 "
     "times the variance of values", .none_default = true, KESTROV_POSITIVE, .real = &vb::Options::b0},
    {.name = "learn_rho", .kind = Kind::flag, .help = "learn rho", .fallback = 1, .flag = &vb::Options::learn_rho},
    {.name = "learn_p_s", .kind = Kind::flag, .help = "learn p_s", .fallback = 1, .flag = &vb::Options::learn_p_s},
    {.name = "learn_b0", .kind = Kind::flag, .help = "learn b0", .fallback = 1, .flag = &vb::Options::learn_b0},
    {.name = "noise", .kind = Kind::choice, .help = "a noise precision per observation, per sample, or per sample with "
     "outliers", .fallback = 0, .words = kNoiseWords,
     .set = +[](vb::Options& o, uint64_t word) { o.per_sample = word != 0, o.contaminated = word == 2; }},
    {.name = "x", .kind = Kind::reals, .help = "starting means of x, one per guide", .none_default = true},
    {.name = "y", .kind = Kind::reals, .help = "starting means of y, genes x samples", .none_default = true},
    {.name = "max_iterations", .kind = Kind::count, .help = "iterations at most, the warm-up's included",
     .fallback = 500, .count = &vb::Options::max_iterations},
    {.name = "warmup", .kind = Kind::count, .help = "warm-up iterations at most (x, y, b and tau alone)",
     .fallback = 50, .count = &vb::Options::warmup},
    {.name = "tol", .kind = Kind::real, .help = "stop when an iteration's ELBO gain per observation falls below this",
     .fallback = 1e-6, .rule = Rule::number, .low = -kInf, .high = kInf, .real = &vb::Options::tol},
    {.name = "callback", .kind = Kind::callable, .help = "callback(iteration, elbo, mae) after each iteration",
     .none_default = true},
    {.name = "trace", .kind = Kind::flag, .help = "record the ELBO after every step", .fallback = 0,
     .flag = &vb::Options::trace},
    {.name = "scale", .kind = Kind::real, .help = "the unit values are fitted in; None: their standard deviation",
     .none_default = true, KESTROV_POSITIVE, .real = &vb::Options::scale},
    {.name = "controls", .kind = Kind::codes, .help = "gene codes of the controls", .none_default = true},
    {.name = "weights", .kind = Kind::reals, .help = "(n,) positive weight of each observation", .none_default = true},
    {.name = "intercept", .kind = Kind::flag, .help = "an offset b per sample, b ~ N(0, 1/p_b)", .fallback = 1,
     .flag = &vb::Options::intercept},
    {.name = "p_b", .kind = Kind::real, .help = "prior precision of b", .fallback = 1e-6, KESTROV_POSITIVE,
     .real = &vb::Options::p_b},
    {.name = "interactions", .kind = Kind::choice, .help = "a term per subset of two or more genes, or one per gene set",
     .fallback = 0, .words = kInteractionWords,
     .set = +[](vb::Options& o, uint64_t word) { o.terms.every_order = word == 0; }},
    {.name = "max_order", .kind = Kind::count, .help = "no term of more genes than this", .fallback = vb::kSlots,
     .rule = Rule::listed, .low = 2, .high = vb::kSlots,
     .set = +[](vb::Options& o, uint64_t order) { o.terms.max_order = static_cast<int>(order); }},
    {.name = "accelerate", .kind = Kind::flag, .help = "extrapolate whole iterations (SQUAREM) where the ELBO rises",
     .fallback = 1, .flag = &vb::Options::accelerate},
    {.name = "pi", .kind = Kind::real, .help = "probability of an outlier, per sample (the start with learn_pi)",
     .fallback = 0.01, .rule = Rule::interval, .low = 0.0, .high = 1.0, .low_open = true, .high_open = true,
     .learned = Learned::clipped, .learned_by = "learn_pi", .learned_low = 1e-5, .learned_high = 0.5,
     .real = &vb::Options::pi},
    {.name = "k", .kind = Kind::real, .help = "mean of an outlier's precision scale (the start with learn_k)",
     .fallback = 0.1, .rule = Rule::interval, .low = 0.0, .high = 1.0, .low_open = true, .high_open = true,
     .learned = Learned::clipped, .learned_by = "learn_k", .learned_low = 1e-4, .learned_high = 0.25,
     .real = &vb::Options::k},
    {.name = "learn_pi", .kind = Kind::flag, .help = "learn pi", .fallback = 1, .flag = &vb::Options::learn_pi},
    {.name = "learn_k", .kind = Kind::flag, .help = "learn k", .fallback = 1, .flag = &vb::Options::learn_k},
    {.name = "efficacy", .kind = Kind::choice, .help = "an efficacy per guide and sample, pooled around the guide's; "
     "or one per guide", .fallback = 0, .words = kEfficacyWords,
     .set = +[](vb::Options& o, uint64_t word) { o.x_per_sample = word == 0; }},
    {.name = "q", .kind = Kind::real, .help = "precision of x around xbar (the start with learn_q)", .fallback = 10.0,
     .rule = Rule::within, .low = 1e-12, .high = 1e12, .hint = "one efficacy per guide is efficacy='guide'",
     .real = &vb::Options::q},
    {.name = "learn_q", .kind = Kind::flag, .help = "learn q by the evidence", .fallback = 1,
     .flag = &vb::Options::learn_q},
    {.name = "learn_p_r", .kind = Kind::flag, .help = "learn p_r by the evidence", .fallback = 0,
     .flag = &vb::Options::learn_p_r},
    {.name = "groups", .kind = Kind::codes, .help = "a group code per sample: a group's samples share their interactions",
     .none_default = true},
};
static_assert(std::size(kOptions) == kOptionCount);

#undef KESTROV_FINITE
#undef KESTROV_POSITIVE

int index_of(const char* name) {
  for (int o = 0; o < kOptionCount; ++o)
    if (std::strcmp(kOptions[o].name, name) == 0) return o;
  return -1;
}

// A parameter's index (columns first), or -1.
int parameter_of(PyObject* key) {
  if (!PyUnicode_Check(key)) return -1;
  for (int c = 0; c < kColumns; ++c)
    if (PyUnicode_CompareWithASCIIString(key, kColumnNames[c]) == 0) return c;
  for (int o = 0; o < kOptionCount; ++o)
    if (PyUnicode_CompareWithASCIIString(key, kOptions[o].name) == 0) return kColumns + o;
  return -1;
}

// The shortest text of value in printf's format `style` that reads back as value, its exponent
// without sign or leading zeros: 1e8, 1e-5.
std::string shortest(double value, char style) {
  char text[40];
  for (int digits = 0; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, style == 'e' ? "%.*e" : "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  std::string out;
  for (const char* c = text; *c; ++c) {
    out += *c;
    if (*c != 'e') continue;
    if (*++c == '-') out += *c++;
    else if (*c == '+') ++c;
    while (*c == '0' && c[1]) ++c;
    return out + c;
  }
  return out;
}

// A bound as the messages and help write it: 1e-12, 1e8, 1e-4, 0.25, 1.
std::string plain(double value) {
  std::string fixed = shortest(value, 'g'), scientific = shortest(value, 'e');
  return scientific.size() < fixed.size() ? scientific : fixed;
}

Ref real_object(double value) { return Ref(PyFloat_FromDouble(value)); }

bool read_real(PyObject* obj, const char* name, double& out) {
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) {
    prefix_error(name);
    return false;
  }
  out = value;
  return true;
}

bool read_count(PyObject* obj, const char* name, uint64_t& out) {
  long long value = PyLong_AsLongLong(obj);
  if (value == -1 && PyErr_Occurred()) {
    prefix_error(name);
    return false;
  }
  if (value < 0) {
    PyErr_Format(PyExc_ValueError, "%s must be 0 or more, not %lld", name, value);
    return false;
  }
  out = static_cast<uint64_t>(value);
  return true;
}

// True, False, 0, 1 or a NumPy bool; not any object with a truth value (a string "False" is true).
bool read_flag(PyObject* obj, const char* name, bool& out) {
  const char* type = Py_TYPE(obj)->tp_name;
  if (PyBool_Check(obj) || std::strcmp(type, "numpy.bool") == 0 || std::strcmp(type, "numpy.bool_") == 0) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth;
    return true;
  }
  if (PyLong_Check(obj)) {
    int overflow = 0;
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

// "'a', 'b' or 'c'"
std::string listed_words(const char* const* words) {
  std::string text;
  for (const char* const* w = words; *w; ++w) {
    if (w != words) text += w[1] ? ", " : " or ";
    text += std::string("'") + *w + "'";
  }
  return text;
}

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
  double real = 0;
  uint64_t count = 0;
  bool given = false;  // read, or defaulted (not an unset None)
};

bool inside(double value, double low, double high, bool low_open, bool high_open) {
  return (low_open ? value > low : value >= low) && (high_open ? value < high : value <= high);
}

bool check_rule(const OptionDeclaration& option, const Read& read) {
  const char* name = option.name;
  if (option.rule == Rule::listed) {
    if (read.count >= option.low && read.count <= option.high) return true;
    std::string allowed;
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
  if (option.learned == Learned::no || !(options.*(kOptions[index_of(option.learned_by)].flag))) return true;
  double value = read.real;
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

// Python's repr of a default, as the signature shows it.
std::string default_text(const OptionDeclaration& option) {
  if (option.none_default) return "None";
  switch (option.kind) {
    case Kind::real: {
      char* text = PyOS_double_to_string(option.fallback, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (!text) return "?";
      std::string out = text;
      PyMem_Free(text);
      return out;
    }
    case Kind::count:
      return std::to_string(static_cast<uint64_t>(option.fallback));
    case Kind::flag:
      return option.fallback != 0 ? "True" : "False";
    case Kind::choice:
      return std::string("'") + option.words[static_cast<size_t>(option.fallback)] + "'";
    default:
      return "None";
  }
}

// The range as the help line states it, or empty.
std::string range_text(const OptionDeclaration& option) {
  std::string text;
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
  if (option.kind == Kind::choice) text = listed_words(option.words);
  return text;
}

// The prose with each {option.field} (low, high, learned_low, learned_high) and {max_group_samples}
// written out.
std::string filled(const char* prose) {
  std::string text = prose, out;
  for (size_t at = 0; at < text.size();) {
    size_t open = text.find('{', at), close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos) return out + text.substr(at);
    std::string key = text.substr(open + 1, close - open - 1), value = "{" + key + "}";
    size_t dot = key.find('.');
    int o = dot == std::string::npos ? -1 : index_of(key.substr(0, dot).c_str());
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

const char* const kColumnNames[kColumns] = {"guides", "samples", "values", "genes"};

std::span<const OptionDeclaration, kOptionCount> variational_options() { return std::span(kOptions); }

PyObject* OptionObjects::option(const char* name) const {
  int at = index_of(name);
  if (at < 0) runtime::panic(std::string("no option is named ") + name);
  return options[at];
}

bool bind_arguments(PyObject* args, PyObject* kwargs, OptionObjects& out) {
  constexpr int total = kColumns + kOptionCount;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args), nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  if (nargs + nkw > total) {
    PyErr_Format(PyExc_TypeError, "fit_variational() takes at most %d %sarguments (%zd given)", total,
                 nargs == 0 ? "keyword " : "", nargs + nkw);
    return false;
  }
  for (Py_ssize_t c = 0; c < nargs && c < kColumns; ++c) out.columns[c] = PyTuple_GET_ITEM(args, c);
  Py_ssize_t bound = 0;  // keywords that name a parameter not already given by position
  PyObject *key, *value;
  for (Py_ssize_t at = 0; kwargs && PyDict_Next(kwargs, &at, &key, &value);) {
    int p = parameter_of(key);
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
  if (bound == nkw) return true;
  for (int c = 0; c < nargs; ++c) {
    if (PyDict_GetItemString(kwargs, kColumnNames[c])) {
      PyErr_Format(PyExc_TypeError, "argument for fit_variational() given by name ('%s') and position (%d)",
                   kColumnNames[c], c + 1);
      return false;
    }
  }
  for (Py_ssize_t at = 0; PyDict_Next(kwargs, &at, &key, &value);) {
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

bool read_options(const OptionObjects& given, vb::Options& options) {
  // An option not given keeps the core's default (the declared fallback states it, and a test
  // holds the two equal); its range is checked all the same, as a learned start depends on others.
  Read read[kOptionCount];
  for (int o = 0; o < kOptionCount; ++o) {
    const OptionDeclaration& option = kOptions[o];
    PyObject* obj = given.options[o];
    if (obj == Py_None && option.none_default) obj = nullptr;
    Read& r = read[o];
    r.given = obj || !option.none_default;
    switch (option.kind) {
      case Kind::real:
        if (obj && !read_real(obj, option.name, options.*option.real)) return false;
        r.real = options.*option.real;
        break;
      case Kind::count:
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
    if (!read[o].given) continue;
    bool clipped = option.learned == Learned::clipped;
    if ((clipped && !check_learned(option, read[o], options)) || !check_rule(option, read[o]) ||
        (!clipped && !check_learned(option, read[o], options)))
      return false;
  }
  return true;
}

const char* fit_variational_doc() {
  static const std::string doc = [] {
    std::string signature = "fit_variational(", help;
    for (const char* column : kColumnNames) signature += std::string(column) + ", ";
    signature += "*";
    for (const OptionDeclaration& option : kOptions) {
      std::string assigned = std::string(option.name) + "=" + default_text(option);
      signature += ", " + assigned;
      std::string range = range_text(option);
      help += "  " + assigned + ": " + option.help + (range.empty() ? "" : "; " + range) + "\n";
    }
    return signature + ")\n--\n\n" + filled(kFitVariationalAbout) + "Options (name=default: what it is; its range):\n" +
           help + "\n" + kFitVariationalReturns;
  }();
  return doc.c_str();
}

namespace {

bool put(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  int status = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return status == 0;
}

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

PyObject* bound_object(const OptionDeclaration& option, double bound) {
  if (option.kind == Kind::count) return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(bound));
  return PyFloat_FromDouble(bound);
}

PyObject* choices_object(const char* const* words) {
  if (!words) return none();
  Py_ssize_t n = 0;
  while (words[n]) ++n;
  Ref tuple(PyTuple_New(n));
  if (!tuple) return nullptr;
  for (Py_ssize_t w = 0; w < n; ++w) {
    PyObject* word = PyUnicode_FromString(words[w]);
    if (!word) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), w, word);
  }
  return tuple.release();
}

PyObject* describe(const OptionDeclaration& option) {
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
  return ok ? d.release() : nullptr;
}

PyObject* pair(double low, double high) { return Py_BuildValue("(dd)", low, high); }

}  // namespace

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
  const OptionDeclaration &pi = kOptions[index_of("pi")], &k = kOptions[index_of("k")],
                          &q = kOptions[index_of("q")], &p_r = kOptions[index_of("p_r")];
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* out = d.get();
  bool ok = put(out, "nu", PyFloat_FromDouble(vb::Options{}.nu)) &&
            put(out, "pi", pair(pi.learned_low, pi.learned_high)) && put(out, "k", pair(k.learned_low, k.learned_high)) &&
            put(out, "q", pair(q.low, q.high)) && put(out, "p_r", pair(p_r.learned_low, p_r.learned_high)) &&
            put(out, "rho", pair(vb::kRhoBound, 1 - vb::kRhoBound)) &&
            put(out, "max_group_samples", PyLong_FromUnsignedLong(vb::kMaxBlockCells)) &&
            put(out, "max_order", PyLong_FromLong(vb::kSlots));
  return ok ? d.release() : nullptr;
}

}  // namespace kestrov
