// Observations (docs/model.md, "Observations"): the records' rest and <r><s>, and the pass over every
// observation that sums its expected squared error (R2) for the noise and the ELBO.
#include "vb/observations.hpp"

namespace vb {

using runtime::parallel_for;

void Engine::refresh_rs() {
  parallel_for(D_.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) D_.obs[o].rs = rs_of(D_.obs[o]);
  });
}

void Engine::set_rest() {
  if (!terms_.lone_terms) terms_.ds.assign(D_.U, 0.0);
  parallel_for(D_.n, [&](size_t a, size_t b) {
    for (size_t o = a; o < b; ++o) {
      Obs& R = D_.obs[o];
      R.rest = rest_of(R, main_of(R));
    }
  });
}

// Every observation's R2 (SquaredError), summed as its noise model needs (noise.cpp).
template <bool kUpdate, bool kOutliers>
ObservationSums Engine::observation_pass() {
  const SquaredError residual(*this);
  if (O_.contaminated) return contaminated_pass<kUpdate, kOutliers>(residual);
  if (O_.per_sample) return sample_noise_pass<kUpdate>(residual);
  return observation_noise_pass<kUpdate>(residual);
}
template ObservationSums Engine::observation_pass<false>();
template ObservationSums Engine::observation_pass<true>();
template ObservationSums Engine::observation_pass<false, true>();

ObservationSums Engine::observe() { return observation_pass<false>(); }

}  // namespace vb
