// The KL of normal factors from one normal prior, summed in a fixed order (the same bits on any threads).
#pragma once
#include <vector>

#include "runtime/segments.hpp"
#include "vb/special.hpp"

namespace vb {

// sum_k KL(N(m_k, v_k) || N(mu, 1/p)).
inline double normal_kl(const std::vector<double>& m, const std::vector<double>& v, double mu, double p) {
  return runtime::range_sum<runtime::Acc<1>>(m.size(), [&](size_t a, size_t b) {
           runtime::Acc<1> s;
           for (size_t k = a; k < b; ++k) s.v[0] += kl_normal(m[k], v[k], mu, p);
           return s;
         }).v[0];
}

}  // namespace vb
