// Construction of the model record with its shape checks, and the read-out of the result.
#include "cavi/model.hpp"

#include <string_view>

#include "cavi/lookup.hpp"
#include "runtime/panic.hpp"

namespace cavi {

using runtime::panic;

// Turns the converted arguments into one heap-allocated record and later hands its numbers back.
// make_cavi passes each flat vector through build, which joins it to its extents and panics unless
// the counts agree, then carries the other fields over. take_result moves the error history and
// arrays out again, so it has to come last. The destructor is defined here, where lookup.hpp is
// included, because the header only forward-declares Lookup and unique_ptr needs the full type to
// delete it.
CAVI::~CAVI() = default;

namespace {

constexpr std::string_view kShapePanic =
    "building the model record returned an error where success was required: ";

void shape_error(std::string_view text) { panic(std::string(kShapePanic) + std::string(text)); }

Array build(Reals&& data, uint64_t rows, uint64_t cols, bool two_dimensional) {
  // The product is taken in 128 bits so that two 64-bit extents cannot wrap around.
  unsigned __int128 count = static_cast<unsigned __int128>(rows) * cols;
  // Only non-zero extents count towards overflow, as an empty shape holds nothing.
  unsigned __int128 nonzero = static_cast<unsigned __int128>(rows ? rows : 1) * (cols ? cols : 1);
  // rows = 0 with cols = 2^63 still stops here, since the zero is counted as 1, although the real
  // count is 0.
  if (nonzero > static_cast<unsigned __int128>(INT64_MAX)) shape_error("ShapeError/Overflow: arithmetic overflow");
  // For a 2 by 3 shape, 5 values stop here as out of bounds, while 7 stop at the next test as
  // incompatible.
  if (count > data.size()) shape_error("ShapeError/OutOfBounds: out of bounds indexing");
  if (count != data.size()) shape_error("ShapeError/IncompatibleShape: incompatible shapes");
  return Array{std::move(data), rows, cols, two_dimensional};
}

Array vector_of(Reals&& data, uint64_t n) { return build(std::move(data), n, 1, false); }
Array matrix_of(Reals&& data, uint64_t rows, uint64_t cols) { return build(std::move(data), rows, cols, true); }

}  // namespace

std::unique_ptr<CAVI> make_cavi(Arguments&& a) {
  auto m = std::make_unique<CAVI>();
  // Statement order decides which mismatch is reported. all_xx is measured against the extent of
  // all_x, and all_alpha, all_beta and all_D against those of all_tau.
  m->all_x = vector_of(std::move(a.all_x), a.all_x_nrow);
  m->all_xx = vector_of(std::move(a.all_xx), a.all_x_nrow);
  m->all_y = matrix_of(std::move(a.all_y), a.all_y_nrow, a.all_y_ncol);
  m->all_yy = matrix_of(std::move(a.all_yy), a.all_y_nrow, a.all_y_ncol);
  m->all_r = vector_of(std::move(a.all_r), a.all_r_nrow);
  m->all_rr = vector_of(std::move(a.all_rr), a.all_r_nrow);
  m->all_s = matrix_of(std::move(a.all_s), a.all_s_nrow, a.all_s_ncol);
  m->all_ss = matrix_of(std::move(a.all_ss), a.all_s_nrow, a.all_s_ncol);
  m->all_tau = matrix_of(std::move(a.all_tau), a.all_tau_nrow, a.all_tau_ncol);
  m->all_alpha = matrix_of(std::move(a.all_alpha), a.all_tau_nrow, a.all_tau_ncol);
  m->all_beta = matrix_of(std::move(a.all_beta), a.all_tau_nrow, a.all_tau_ncol);
  m->all_D = matrix_of(std::move(a.all_D), a.all_tau_nrow, a.all_tau_ncol);

  m->verbose = a.verbose;
  m->debug = a.debug;
  m->force = a.force;
  m->MAX_ITERATIONS = a.MAX_ITERATIONS;
  m->MAE_THRESHOLD = a.MAE_THRESHOLD;
  m->MAE = std::move(a.MAE);
  m->ncgenes = std::move(a.ncgenes);
  m->ncguides = std::move(a.ncguides);
  m->sample_names = std::move(a.sample_names);
  m->unique_guides = std::move(a.unique_guides);
  m->unique_genes = std::move(a.unique_genes);
  m->guide_to_gene_map = std::move(a.guide_to_gene_map);
  m->gene_to_guide_map = std::move(a.gene_to_guide_map);
  m->prio_mu_x = a.prio_mu_x, m->prio_tau_x = a.prio_tau_x;
  m->prio_mu_xx = a.prio_mu_xx, m->prio_tau_xx = a.prio_tau_xx;
  m->prio_mu_y = a.prio_mu_y, m->prio_tau_y = a.prio_tau_y;
  m->prio_mu_yy = a.prio_mu_yy, m->prio_tau_yy = a.prio_tau_yy;
  m->prio_mu_r = a.prio_mu_r, m->prio_tau_r = a.prio_tau_r;
  m->prio_mu_rr = a.prio_mu_rr, m->prio_tau_rr = a.prio_tau_rr;
  m->prio_mu_s = a.prio_mu_s, m->prio_tau_s = a.prio_tau_s;
  m->prio_mu_ss = a.prio_mu_ss, m->prio_tau_ss = a.prio_tau_ss;
  m->hash_x = std::move(a.hash_x);
  m->hash_y = std::move(a.hash_y);
  m->hash_r = std::move(a.hash_r);
  m->hash_s = std::move(a.hash_s);
  m->hash_td = std::move(a.hash_td);
  // lookup is still null at this point and has to be filled before fail_read can use the record.
  return m;
}

Result take_result(CAVI& m) {
  Result r;
  // The order fixes the result slots: all_tau at i = 8 lands in items[9]. all_D stays in the
  // record.
  Array* arrays[11] = {&m.all_x, &m.all_xx, &m.all_y, &m.all_yy, &m.all_r, &m.all_rr,
                       &m.all_s, &m.all_ss, &m.all_tau, &m.all_alpha, &m.all_beta};
  r.items[0] = std::move(m.MAE);
  // Only the vectors move. rows and cols keep their values, so offset would still accept positions
  // whose data is gone.
  for (int i = 0; i < 11; ++i) r.items[i + 1] = std::move(arrays[i]->data);
  return r;
}

}  // namespace cavi
