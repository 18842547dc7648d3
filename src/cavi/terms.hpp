// The per-observation term functions of every family, with the order of their keyed reads.
#pragma once
#include <cstdint>
#include <span>

#include "cavi/lookup.hpp"

namespace cavi {

// Raw views of the twelve arrays: workers only read them, the calling thread stores
// between parallel phases, so no lock is needed per read.
struct Values {
  double *x, *xx, *y, *yy, *r, *rr, *s, *ss, *tau, *alpha, *beta, *D;
  explicit Values(CAVI& m)
      : x(m.all_x.data.data()), xx(m.all_xx.data.data()), y(m.all_y.data.data()), yy(m.all_yy.data.data()),
        r(m.all_r.data.data()), rr(m.all_rr.data.data()), s(m.all_s.data.data()), ss(m.all_ss.data.data()),
        tau(m.all_tau.data.data()), alpha(m.all_alpha.data.data()), beta(m.all_beta.data.data()),
        D(m.all_D.data.data()) {}
};

// One keyed read: the record field giving the offset, and the array read there.
struct Read {
  Field field;
  const char* array;
};

constexpr uint32_t mask_of(std::span<const Read> reads) {
  uint32_t mask = 0;
  for (const Read& r : reads) mask |= 1u << r.field;
  return mask;
}

// Fails at the first of reads (in order) whose offset is a sentinel, naming the tag, the
// tau key and the array. Called only when the record has such a fault.
[[noreturn]] void fail_read(const CAVI& model, uint32_t record, std::span<const Read> reads);

// Each family: numerator and denominator of one observation, and all their keyed reads in
// the order they are made (numerator first; the denominator's reads are among them).
struct XTerms {
  static constexpr Read reads[] = {{kT, "all_tau"}, {kGl, "all_y"}, {kT, "all_D"}, {kHj, "all_x"}, {kHl, "all_y"},
                                   {kFk, "all_x"},  {kFl, "all_y"}, {kR, "all_r"}, {kS, "all_s"}};
  static double numerator(const Values& v, const Record& R) {
    const uint32_t* a = R.at;
    double w = v.tau[a[kT]] * v.y[a[kGl]];
    double e = v.D[a[kT]] - v.x[a[kHj]] * v.y[a[kHl]];
    e = e - v.x[a[kFk]] * v.y[a[kFl]];
    e = e - v.r[a[kR]] * v.s[a[kS]];
    return e * w;
  }
  static double denominator(const Values& v, const Record& R) { return v.tau[R.at[kT]] * v.yy[R.at[kGl]]; }
};

struct YTerms {
  static constexpr Read reads[] = {{kT, "all_tau"}, {kGi, "all_x"}, {kT, "all_D"}, {kHj, "all_x"}, {kHl, "all_y"},
                                   {kFk, "all_x"},  {kFl, "all_y"}, {kR, "all_r"}, {kS, "all_s"}};
  static double numerator(const Values& v, const Record& R) {
    const uint32_t* a = R.at;
    double w = v.tau[a[kT]] * v.x[a[kGi]];
    double e = v.D[a[kT]] - v.x[a[kHj]] * v.y[a[kHl]];
    e = e - v.x[a[kFk]] * v.y[a[kFl]];
    e = e - v.r[a[kR]] * v.s[a[kS]];
    return e * w;
  }
  static double denominator(const Values& v, const Record& R) { return v.tau[R.at[kT]] * v.xx[R.at[kGi]]; }
};

struct RTerms {
  static constexpr Read reads[] = {{kT, "all_tau"}, {kS, "all_s"},  {kT, "all_D"},  {kHj, "all_x"}, {kHl, "all_y"},
                                   {kFk, "all_x"},  {kFl, "all_y"}, {kGi, "all_x"}, {kGl, "all_y"}};
  static double numerator(const Values& v, const Record& R) {
    const uint32_t* a = R.at;
    double w = v.tau[a[kT]] * v.s[a[kS]];
    double e = v.D[a[kT]] - v.x[a[kHj]] * v.y[a[kHl]];
    e = e - v.x[a[kFk]] * v.y[a[kFl]];
    e = e - v.x[a[kGi]] * v.y[a[kGl]];
    return e * w;
  }
  static double denominator(const Values& v, const Record& R) { return v.tau[R.at[kT]] * v.ss[R.at[kS]]; }
};

struct STerms {
  static constexpr Read reads[] = {{kT, "all_tau"}, {kR, "all_r"},  {kT, "all_D"},  {kHj, "all_x"}, {kHl, "all_y"},
                                   {kFk, "all_x"},  {kFl, "all_y"}, {kGi, "all_x"}, {kGl, "all_y"}};
  static double numerator(const Values& v, const Record& R) {
    const uint32_t* a = R.at;
    double w = v.tau[a[kT]] * v.r[a[kR]];
    double e = v.D[a[kT]] - v.x[a[kHj]] * v.y[a[kHl]];
    e = e - v.x[a[kFk]] * v.y[a[kFl]];
    e = e - v.x[a[kGi]] * v.y[a[kGl]];
    return e * w;
  }
  static double denominator(const Values& v, const Record& R) { return v.tau[R.at[kT]] * v.rr[R.at[kR]]; }
};

// The signed error of one observation, for the error measure.
struct ErrorTerm {
  static constexpr Read reads[] = {{kT, "all_D"},  {kGi, "all_x"}, {kGl, "all_y"}, {kHj, "all_x"}, {kHl, "all_y"},
                                   {kFk, "all_x"}, {kFl, "all_y"}, {kR, "all_r"},  {kS, "all_s"}};
  static double error(const Values& v, const Record& R) {
    const uint32_t* a = R.at;
    double e = v.D[a[kT]] - v.x[a[kGi]] * v.y[a[kGl]];
    e = e - v.x[a[kHj]] * v.y[a[kHl]];
    e = e - v.x[a[kFk]] * v.y[a[kFl]];
    e = e - v.r[a[kR]] * v.s[a[kS]];
    return e;
  }
};

// The tau family's accumulators: alpha reads its own value, beta forty keyed reads.
struct TauTerms {
  static constexpr Read alpha_reads[] = {{kT, "all_alpha"}};
  static constexpr Read beta_reads[] = {{kT, "all_beta"}, {kT, "all_D"}, {kGi, "all_x"}, {kGl, "all_y"},
                                        {kHj, "all_x"},   {kHl, "all_y"}, {kFk, "all_x"}, {kFl, "all_y"},
                                        {kR, "all_r"},    {kS, "all_s"}};
  static double alpha(const Values& v, const Record& R) { return v.alpha[R.at[kT]] + 0.5; }
  static double beta(const Values& v, const Record& R) {
    const uint32_t* a = R.at;
    const double d = v.D[a[kT]];
    const double xgi = v.x[a[kGi]], ygl = v.y[a[kGl]], xhj = v.x[a[kHj]], yhl = v.y[a[kHl]];
    const double xfk = v.x[a[kFk]], yfl = v.y[a[kFl]], r = v.r[a[kR]], s = v.s[a[kS]];
    double acc = v.beta[a[kT]] + (d * 0.5) * (d * 0.5);
    acc = acc - (d * xgi) * ygl;
    acc = acc - (d * xhj) * yhl;
    acc = acc - (d * xfk) * yfl;
    acc = acc - (d * r) * s;
    acc = acc + v.xx[a[kGi]] * v.yy[a[kGl]];
    acc = acc + ((xgi * ygl) * xhj) * yhl;
    acc = acc + ((xgi * ygl) * xfk) * yfl;
    acc = acc + (((2 * xgi) * ygl) * r) * s;
    acc = acc + (v.xx[a[kHj]] * 0.5) * v.yy[a[kHl]];
    acc = acc + ((xhj * yhl) * xfk) * yfl;
    acc = acc + ((xhj * yhl) * r) * s;
    acc = acc + (v.rr[a[kR]] * 0.5) * v.ss[a[kS]];
    return acc;
  }
};

}  // namespace cavi
