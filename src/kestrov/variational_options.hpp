// The options of fit_variational, each declared once (variational_options.cpp): the binding and
// checks (option_reading.cpp), the docstring and the declarations Python reads
// (option_description.cpp) are all made from that table.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "kestrov/boundary.hpp"
#include "vb/engine.hpp"

namespace kestrov {

// How an option's object is read. The arrays and codes are read with the columns (their shapes
// depend on them), so the table only names them.
enum class Kind : uint8_t { real, count, flag, choice, reals, codes, callable };

// How a value outside [low, high] is reported (the bounds decide, the rule only words it).
enum class Rule : uint8_t {
  none,
  finite,    // "must be finite"
  number,    // "must be a number": anything but nan
  positive,  // "must be positive and finite", or "at least" the smallest normal float
  interval,  // "must lie in (0, 1]"
  within,    // "must lie within 1e-12 and 1e12"
  listed,    // a count: "must be 2, 3 or 4"
};

// What bounds a learned value: the engine clips it to the range, or searches its evidence there.
enum class Learned : uint8_t { no, clipped, searched };

struct OptionDeclaration {
  const char* name;
  Kind kind;
  const char* help;
  double fallback = 0;  // the core's default of a real, count, flag (0 or 1) or choice (its word's index)
  bool none_default = false;  // None (the default) leaves it unset
  const char* const* words = nullptr;  // a choice's words, null-terminated
  Rule rule = Rule::none;
  double low = 0, high = 0;
  bool low_open = false, high_open = false;
  const char* hint = nullptr;  // appended to the range error in parentheses
  Learned learned = Learned::no;
  const char* learned_by = nullptr;  // the flag that makes it learned
  double learned_low = 0, learned_high = 0;
  // Where it goes: one of these (none for those read with the columns, and the callback).
  double vb::Options::*real = nullptr;
  uint64_t vb::Options::*count = nullptr;
  bool vb::Options::*flag = nullptr;
  void (*set)(vb::Options&, uint64_t) = nullptr;  // a choice's index, or a count
};

// The four columns, positional or by keyword, then the options, by keyword alone.
constexpr int kColumns = 4, kOptionCount = 42;
extern const char* const kColumnNames[kColumns];
std::span<const OptionDeclaration, kOptionCount> variational_options();
int option_index(const char* name);  // -1 where no option has the name

// A bound as messages and help write it: 1e-12, 1e8, 1e-4, 0.25, 1.
std::string plain(double value);
// A choice's words as messages and help list them: 'a', 'b' or 'c'.
std::string listed_words(const char* const* words);

// The call's objects by position in the table (borrowed; null where not given), columns first.
struct OptionObjects {
  PyObject* columns[kColumns] = {};
  PyObject* options[kOptionCount] = {};
  PyObject* option(const char* name) const;  // a name not in the table is a panic
};

// Binds args and kwargs as a def with these keywords would, with CPython's messages for each
// binding error. Written here because PyArg_ParseTupleAndKeywords takes its targets as varargs,
// fixed at compile time, not from a table. On failure returns false with the Python exception set.
bool bind_arguments(PyObject* args, PyObject* kwargs, OptionObjects& out);

// Reads every given real, count, flag and choice into options (one not given keeps the core's
// default) and checks the callback's kind; then checks every range. On failure returns false with
// the Python exception set, naming the option.
bool read_options(const OptionObjects& given, vb::Options& options);

// "fit_variational(guides, ..., *, mu_x=1.0, ...)\n--\n\n" + prose + one help line per option.
const char* fit_variational_doc();

// kestrov.variational_options(): a tuple of one dict per option.
PyObject* describe_options(PyObject* self, PyObject* unused);

// kestrov.variational_bounds(): the engine's constants that callers reproduce.
PyObject* describe_bounds(PyObject* self, PyObject* unused);

}  // namespace kestrov
