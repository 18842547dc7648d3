// The ranges the engine keeps its learned values within, named once: the engine clips to them, the
// binding checks starting values against them, and the helper package reads them from the binding.
#pragma once

namespace vb {

struct Range {
  double low, high;
};

constexpr double kRhoBound = 1e-12;     // rho, rho_a, rho_d within [kRhoBound, 1 - kRhoBound]
constexpr Range kPiRange{1e-5, 0.5};    // each sample's outlier share
constexpr Range kKRange{1e-4, 0.25};    // the outliers' mean precision relative to the rest's
constexpr Range kQRange{1e-12, 1e12};   // past 1e12 the spread of x around xbar drowns in rounding
constexpr Range kPrRange{1.0, 1e8};
constexpr Range kPeRange{1e-2, 1e12};   // p_e over the values' unit^-2: 1e12 is no guide effect     // past 1e8 every r is 1 to rounding; below 1 a key's r may take any sign
constexpr double kPsCap = 1e12;         // p_s (p_a, p_d) at most kPsCap over the variance of the values

}  // namespace vb
