// One guide's efficacy block held at or above zero: Gauss-Legendre over xbar (docs/model.md, "Efficacy").
#include "vb/efficacy_block.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "vb/normal_tail.hpp"

namespace vb {

namespace {

// Gauss-Legendre on [-1, 1], 16 nodes.
constexpr int kNodes = 16;
constexpr std::array<double, kNodes> kAt = {
    -0.9894009349916499, -0.9445750230732326, -0.8656312023878318, -0.755404408355003, -0.6178762444026438,
    -0.45801677765722737, -0.2816035507792589, -0.09501250983763744, 0.09501250983763744, 0.2816035507792589,
    0.45801677765722737, 0.6178762444026438, 0.755404408355003, 0.8656312023878318, 0.9445750230732326,
    0.9894009349916499};
constexpr std::array<double, kNodes> kWeight = {
    0.027152459411754176, 0.062253523938647456, 0.0951585116824926, 0.12462897125553407, 0.1495959888165767,
    0.16915651939500265, 0.18260341504492364, 0.18945061045506864, 0.18945061045506864, 0.18260341504492364,
    0.16915651939500265, 0.1495959888165767, 0.12462897125553407, 0.0951585116824926, 0.062253523938647456,
    0.027152459411754176};

// Where log q is this far below its top, the rest of the integral is below e^-40 of it.
constexpr double kDrop = 40.0;
// A truncation edge narrower than this share of the range gets segments of its own, 8 of its
// widths either side (Phi is within 1e-15 of 0 or 1 beyond).
constexpr double kSharp = 1.0 / 4;
constexpr double kEdgeWidths = 8.0;

struct LogDensity {
  double a, Lambda;
  const EfficacyCell* cells;
  size_t n;

  double value(double t) const {
    double g = -Lambda * (t - a) * (t - a) / 2;
    for (size_t l = 0; l < n; ++l) g += log_normal_cdf(z(l, t));
    return g;
  }
  double z(size_t l, double t) const { return (cells[l].mu0 + cells[l].beta * t) / std::sqrt(cells[l].var); }
  // g' and g''.
  void slopes(double t, double& first, double& second) const {
    first = -Lambda * (t - a), second = -Lambda;
    for (size_t l = 0; l < n; ++l) {
      double r = cells[l].beta / std::sqrt(cells[l].var);
      Truncated x = truncated(z(l, t));
      first += r * x.lambda;
      second -= r * r * (1.0 - x.shrink);
    }
  }
};

// g' is decreasing, >= 0 at a and <= 0 at a + sum r lambda(z(a)) / Lambda (lambda falls as t grows).
double mode_of(const LogDensity& g) {
  double lo = g.a, hi = g.a;
  for (size_t l = 0; l < g.n; ++l)
    hi += g.cells[l].beta / std::sqrt(g.cells[l].var) * truncated(g.z(l, g.a)).lambda / g.Lambda;
  double t = lo;
  for (int it = 0; it < 200 && hi > lo; ++it) {
    double first, second;
    g.slopes(t, first, second);
    if (first == 0) return t;
    (first > 0 ? lo : hi) = t;
    double next = t - first / second;
    if (!(next > lo && next < hi)) next = lo + (hi - lo) / 2;
    if (std::fabs(next - t) <= 1e-15 * (std::fabs(t) + 1 / std::sqrt(g.Lambda))) return next;
    t = next;
  }
  return t;
}

// The point past which g is kDrop below its top, going from the mode by `step` doubling, then halving
// the last bracket 8 times: within 1/256 of the bracket, so that a side holds at most about 9 sd of a
// Gaussian (two 16-node rules then integrate it to rounding; one would lose 1e-9 past 12 sd).
double reach(const LogDensity& g, double mode, double top, double step) {
  for (int it = 0; it < 2000 && g.value(mode + step) > top - kDrop; ++it) step *= 2;
  double inside = step / 2, outside = step;
  for (int it = 0; it < 8; ++it) {
    double mid = (inside + outside) / 2;
    (g.value(mode + mid) > top - kDrop ? inside : outside) = mid;
  }
  return mode + outside;
}

}  // namespace

XbarMoments integrate_block(double a, double Lambda, const EfficacyCell* cells, size_t n, EfficacyMoments* cell_out) {
  const LogDensity g{a, Lambda, cells, n};
  const double mode = mode_of(g), top = g.value(mode);
  double first, second;
  g.slopes(mode, first, second);
  const double sd = 1.0 / std::sqrt(-second);
  const double lo = reach(g, mode, top, -sd), hi = reach(g, mode, top, sd);
  // Each thread's scratch, kept between blocks: no allocation per guide.
  thread_local std::vector<double> cuts, at, weight, mean, var, dev;
  cuts.assign({lo, (lo + mode) / 2, mode, (mode + hi) / 2, hi});
  for (size_t l = 0; l < n; ++l) {
    double width = std::sqrt(cells[l].var) / cells[l].beta, edge = -cells[l].mu0 / cells[l].beta;
    if (!(width < kSharp * (hi - lo))) continue;
    const double far = kEdgeWidths * width, near = far / 2;
    for (double cut : {edge - far, edge - near, edge, edge + near, edge + far})
      if (cut > lo && cut < hi) cuts.push_back(cut);
  }
  std::sort(cuts.begin(), cuts.end());
  at.clear();
  weight.clear();
  double total = 0;
  for (size_t s = 0; s + 1 < cuts.size(); ++s) {
    double half = (cuts[s + 1] - cuts[s]) / 2, mid = (cuts[s + 1] + cuts[s]) / 2;
    if (!(half > 0)) continue;
    for (int k = 0; k < kNodes; ++k) {
      double t = mid + half * kAt[k], w = half * kWeight[k] * std::exp(g.value(t) - top);
      at.push_back(t);
      weight.push_back(w);
      total += w;
    }
  }
  XbarMoments out;
  out.log_c = std::log(Lambda) / 2 - kLogRoot2Pi + top + std::log(total);
  if (!cell_out) return out;
  for (double& w : weight) w /= total;
  for (size_t k = 0; k < at.size(); ++k) out.mean += weight[k] * at[k];
  double spread = 0, zl = 0;
  for (size_t k = 0; k < at.size(); ++k) {
    double e = at[k] - out.mean, f = at[k] - a;
    out.var += weight[k] * e * e;
    spread += weight[k] * f * f;
  }
  mean.resize(at.size()), var.resize(at.size()), dev.resize(at.size());
  for (size_t l = 0; l < n; ++l) {
    const EfficacyCell& c = cells[l];
    const double s = std::sqrt(c.var);
    double m = 0;
    for (size_t j = 0; j < at.size(); ++j) {
      double t = at[j], z = g.z(l, t);
      Truncated x = truncated(z);
      mean[j] = s * x.shift;
      var[j] = c.var * x.shrink;
      // E[x | xbar] - xbar from mu0 and beta - 1, so that it keeps its digits where x hugs xbar.
      dev[j] = c.mu0 + (c.beta - 1) * t + s * x.lambda;
      m += weight[j] * mean[j];
      zl += weight[j] * z * x.lambda;
    }
    EfficacyMoments& out_l = cell_out[l];
    out_l = {m, 0, 0, 0};
    for (size_t j = 0; j < at.size(); ++j) {
      double e = mean[j] - m;
      out_l.v += weight[j] * (var[j] + e * e);
      out_l.d += weight[j] * (var[j] + dev[j] * dev[j]);
      out_l.k += weight[j] * dev[j] * at[j];
    }
  }
  out.invariant = -Lambda * spread / 2 - out.log_c + zl / 2;
  return out;
}

}  // namespace vb
