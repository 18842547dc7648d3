// The table of fit_variational's options, and the few helpers that read it.
#include "kestrov/variational_options.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

namespace kestrov {

namespace {

// Keeps what is known of each option in one constant table: its name, how its object is read, its
// default, its bounds and the vb::Options member or setter its value goes to. Readers walk the
// table through variational_options() or find a row with option_index(), and a row's place is also
// its slot in OptionObjects::options. Two text helpers serve messages and help: plain() picks the
// shorter of two spellings made by shortest(), and listed_words() joins a choice's words. Nothing
// here changes after compilation, so no call has to come before another.
constexpr double kInf = std::numeric_limits<double>::infinity();
// For a double, min() is the smallest positive normal number, about 2.2e-308, not the most
// negative value. As a lower bound it keeps out negatives, zero and the subnormals, where a
// reciprocal can overflow: 1/5e-324 is infinite, while 1/2.2e-308 is still finite.
constexpr double kLeastNormal = std::numeric_limits<double>::min();

// A word's index is the number its row's setter receives, so the order carries meaning: 0 clears
// per_sample and contaminated, 1 sets per_sample alone, 2 sets both. Moving a word means changing
// the setter and the fallback too. The null ends the list, since no length is stored.
constexpr const char* kNoiseWords[] = {"observation", "sample", "contaminated", nullptr};
// Index 0 turns terms.every_order on, index 1 turns it off.
constexpr const char* kInteractionWords[] = {"orders", "set", nullptr};
// Here 'sample' is index 0, not 1 as among the noise words: its setter turns x_per_sample on for
// 0.
constexpr const char* kEfficacyWords[] = {"sample", "guide", nullptr};

// The bounds of each rule where they do not depend on the option.
#define KESTROV_FINITE .rule = Rule::finite, .low = -kInf, .high = kInf, .low_open = true, .high_open = true
// low_open is left at false, so the smallest normal number is itself accepted, while high_open
// shuts out infinity. Designated initialisers must follow the order of the struct's members, so a
// row has to place this after .fallback, .none_default and .words and before .learned and .real.
#define KESTROV_POSITIVE .rule = Rule::positive, .low = kLeastNormal, .high = kInf, .high_open = true

// Declared here, at the boundary, because here is where the values are read and checked: the core
// takes a plain vb::Options and trusts it. The learned ranges are the engine's own (vb/bounds.hpp).
constexpr OptionDeclaration kOptions[] = {
    // The options kestrov_tools.fit passes through, in the order it lists them; then those it sets
    // from the screen or its own arguments.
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
     KESTROV_POSITIVE, .learned = Learned::searched, .learned_by = "learn_p_r", .learned_low = vb::kPrRange.low,
     .learned_high = vb::kPrRange.high, .real = &vb::Options::p_r},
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
    {.name = "warmup", .kind = Kind::count, .help = "warm-up iterations at most (x, y, b and tau alone)",
     .fallback = 50, .count = &vb::Options::warmup},
    {.name = "tol", .kind = Kind::real, .help = "stop when an iteration's ELBO gain per observation falls below this",
     .fallback = 1e-6, .rule = Rule::number, .low = -kInf, .high = kInf, .real = &vb::Options::tol},
    {.name = "interactions", .kind = Kind::choice, .help = "a term per subset of two or more genes, or one per gene set",
     .fallback = 0, .words = kInteractionWords,
     .set = +[](vb::Options& o, uint64_t word) { o.terms.every_order = word == 0; }},
    {.name = "max_order", .kind = Kind::count, .help = "no term of more genes than this", .fallback = vb::kSlots,
     .rule = Rule::listed, .low = 2, .high = vb::kSlots,
     .set = +[](vb::Options& o, uint64_t order) { o.terms.max_order = static_cast<int>(order); }},
    {.name = "intercept", .kind = Kind::flag, .help = "an offset b per sample, b ~ N(0, 1/p_b)", .fallback = 1,
     .flag = &vb::Options::intercept},
    {.name = "p_b", .kind = Kind::real, .help = "prior precision of b", .fallback = 1e-6, KESTROV_POSITIVE,
     .real = &vb::Options::p_b},
    {.name = "order_offsets", .kind = Kind::flag, .help = "with the intercept, an offset per sample for constructs of "
     "two (three, four) targeted genes, prior as b's, where that sample's control-only constructs and singles "
     "identify it", .fallback = 0, .flag = &vb::Options::order_offsets},
    {.name = "efficacy", .kind = Kind::choice, .help = "an efficacy per guide and sample, pooled around the guide's; "
     "or one per guide", .fallback = 0, .words = kEfficacyWords,
     .set = +[](vb::Options& o, uint64_t word) { o.x_per_sample = word == 0; }},
    {.name = "q", .kind = Kind::real, .help = "precision of x around xbar (the start with learn_q)", .fallback = 10.0,
     .rule = Rule::within, .low = vb::kQRange.low, .high = vb::kQRange.high, .hint = "one efficacy per guide is efficacy='guide'",
     .real = &vb::Options::q},
    {.name = "learn_q", .kind = Kind::flag, .help = "learn q by the evidence", .fallback = 1,
     .flag = &vb::Options::learn_q},
    {.name = "nonnegative_efficacy", .kind = Kind::flag, .help = "every efficacy held at or above zero (its prior "
     "and factors truncated there)", .fallback = 0, .flag = &vb::Options::x_orthant},
    {.name = "pi", .kind = Kind::real, .help = "probability of an outlier, per sample (the start with learn_pi)",
     .fallback = 0.01, .rule = Rule::interval, .low = 0.0, .high = 1.0, .low_open = true, .high_open = true,
     .learned = Learned::clipped, .learned_by = "learn_pi", .learned_low = vb::kPiRange.low,
     .learned_high = vb::kPiRange.high,
     .real = &vb::Options::pi},
    {.name = "k", .kind = Kind::real, .help = "mean of an outlier's precision scale (the start with learn_k)",
     .fallback = 0.1, .rule = Rule::interval, .low = 0.0, .high = 1.0, .low_open = true, .high_open = true,
     .learned = Learned::clipped, .learned_by = "learn_k", .learned_low = vb::kKRange.low,
     .learned_high = vb::kKRange.high,
     .real = &vb::Options::k},
    {.name = "learn_pi", .kind = Kind::flag, .help = "learn pi", .fallback = 1, .flag = &vb::Options::learn_pi},
    {.name = "learn_k", .kind = Kind::flag, .help = "learn k", .fallback = 1, .flag = &vb::Options::learn_k},
    {.name = "accelerate", .kind = Kind::flag, .help = "extrapolate whole iterations (SQUAREM) where the ELBO rises",
     .fallback = 1, .flag = &vb::Options::accelerate},
    {.name = "learn_p_r", .kind = Kind::flag, .help = "learn p_r by the evidence", .fallback = 0,
     .flag = &vb::Options::learn_p_r},
    {.name = "guide_effects", .kind = Kind::flag, .help = "what a guide does beyond its gene: e per guide and sample "
     "(per guide with one efficacy per guide), e ~ N(0, 1/p_e), p_e learned", .fallback = 0,
     .flag = &vb::Options::guide_effects},
    {.name = "p_e", .kind = Kind::real, .help = "prior precision of e over the values' spread (the start; learned)",
     .fallback = 1e4, KESTROV_POSITIVE, .learned = Learned::searched, .learned_by = "guide_effects",
     .learned_low = vb::kPeRange.low, .learned_high = vb::kPeRange.high, .real = &vb::Options::p_e},
    // Those set from the screen or by the caller's own arguments.
    {.name = "x", .kind = Kind::reals, .help = "starting means of x, one per guide", .none_default = true},
    {.name = "y", .kind = Kind::reals, .help = "starting means of y, genes x samples", .none_default = true},
    {.name = "max_iterations", .kind = Kind::count, .help = "iterations at most, the warm-up's included",
     .fallback = 500, .count = &vb::Options::max_iterations},
    {.name = "callback", .kind = Kind::callable, .help = "callback(iteration, elbo, mae) after each iteration",
     .none_default = true},
    {.name = "trace", .kind = Kind::flag, .help = "record the ELBO after every step", .fallback = 0,
     .flag = &vb::Options::trace},
    {.name = "scale", .kind = Kind::real, .help = "the unit values are fitted in; None: their standard deviation",
     .none_default = true, KESTROV_POSITIVE, .real = &vb::Options::scale},
    {.name = "controls", .kind = Kind::codes, .help = "gene codes of the controls", .none_default = true},
    {.name = "weights", .kind = Kind::reals, .help = "(n,) positive weight of each observation", .none_default = true},
    {.name = "groups", .kind = Kind::codes, .help = "a group code per sample: a group's samples share their interactions",
     .none_default = true},
};
// The header's constant sizes both the span and OptionObjects::options, so a row added or removed
// without changing kOptionCount stops the build here.
static_assert(std::size(kOptions) == kOptionCount);

#undef KESTROV_FINITE
#undef KESTROV_POSITIVE

// The shortest text of value in printf's format `style` that reads back as value, its exponent
// without sign or leading zeros: 1e8, 1e-5.
std::string shortest(double value, char style) {
  // The longest text, from %.17e, is 25 characters: sign, digit, point, 17 digits, e, sign and
  // three exponent digits.
  char text[40];
  // The precision counts digits after the point for %e but significant digits for %g, where 0 is
  // taken as 1. Seventeen significant digits identify every finite double, so the last round is
  // sure to match. For 0.25, %g tries 0.2 twice and then stops at 0.25. A nan equals nothing and
  // simply runs through all rounds.
  for (int digits = 0; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, style == 'e' ? "%.*e" : "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  std::string out;
  for (const char* c = text; *c; ++c) {
    out += *c;
    if (*c != 'e') continue;
    // From here c walks the exponent: a minus is kept, a plus dropped, then leading zeros are
    // skipped as long as another character follows, so that a zero exponent keeps one digit. Thus
    // 1e+08 becomes 1e8, 1e-05 becomes 1e-5 and 1e+00 becomes 1e0.
    if (*++c == '-') out += *c++;
    else if (*c == '+') ++c;
    while (*c == '0' && c[1]) ++c;
    return out + c;
  }
  // Reached when the text has no exponent, as with 0.25 or inf in the %g style.
  return out;
}

}  // namespace

// The extern declaration in the header gives this array external linkage; a const array at
// namespace scope would otherwise be private to this file.
const char* const kColumnNames[kColumns] = {"guides", "samples", "values", "genes"};

// The view is over static storage, so it and the rows' pointers stay valid for the life of the
// process.
std::span<const OptionDeclaration, kOptionCount> variational_options() { return std::span(kOptions); }

// Compares whole names, case included, one row after another: "p_x" gives 1. The name must not be
// null, since strcmp reads it.
int option_index(const char* name) {
  for (int o = 0; o < kOptionCount; ++o)
    if (std::strcmp(kOptions[o].name, name) == 0) return o;
  return -1;
}

std::string plain(double value) {
  std::string fixed = shortest(value, 'g'), scientific = shortest(value, 'e');
  return scientific.size() < fixed.size() ? scientific : fixed;
}

std::string listed_words(const char* const* words) {
  std::string text;
  for (const char* const* w = words; *w; ++w) {
    // Looks one entry ahead to choose the separator: a word with a successor gets a comma before
    // it, the last one gets "or". Reading w[1] stays in bounds because *w is not yet the
    // terminator. A single word gets no separator, and an empty list gives an empty string.
    if (w != words) text += w[1] ? ", " : " or ";
    text += std::string("'") + *w + "'";
  }
  return text;
}

}  // namespace kestrov
