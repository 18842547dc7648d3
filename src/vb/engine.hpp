// The variational fit of a screen: options, factors, and one coordinate update per method.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/segments.hpp"
#include "vb/bounds.hpp"
#include "vb/design.hpp"
#include "vb/factors.hpp"
#include "vb/options.hpp"
#include "vb/shared_block.hpp"

namespace vb {

using runtime::Acc;


// Both kinds with the records' rest kept up to date as each term changes, or left as it is where
// no observation has more than one term (its rest then leaves the term out).
template <class Pass>
inline void with_terms(bool lone, Pass&& pass) {
  if (lone) pass(std::false_type{});
  else pass(std::true_type{});
}

// Called on the calling thread between steps; may throw to end the fit.
struct Hooks {
  void (*check)(void* context) = nullptr;
  void (*progress)(void* context, uint64_t iteration, double elbo, double mae) = nullptr;
  void* context = nullptr;
};

// What one pass over the observations summed (R2 = <(d - f)^2>): the noise's updates and its ELBO
// terms read these until a mean factor moves.
struct ObservationSums {
  double abs_error = 0;  // sum |d - F|
  // Per-observation precisions: sum log beta, sum <tau> R2, sum <tau>.
  double log_beta = 0, tau_r2 = 0, tau = 0;
  // Per sample: sum w R2 (contaminated: sum (1 - r) w R2); contaminated, per sample: sum r <lambda> w R2,
  // sum r, sum r log r + (1 - r) log(1 - r); over the screen: sum r log B, sum r <lambda> (q(lambda | 1) =
  // Gamma(A, B)).
  std::vector<double> r2, outlier_r2, r, entropy;
  double outlier_log_b = 0, outlier_lambda = 0;
};

class Engine {
 public:
  // Keeps <tau> and <r><s> of every observation in design's records.
  Engine(Design& design, const Options& options);

  // Each maximises the ELBO over its factors (the updates of docs/model.md, a section per family).
  void rescale_genes();
  void rescale_gene_samples();
  void rescale_gene_sets();
  // With x per guide and sample, each guide's x cells and xbar at once (see update_x).
  void update_x(size_t colour);
  // q by the evidence with every guide's efficacies integrated out; given the ELBO now, returns the
  // ELBO after (the step is kept only where it rises) and leaves the sums of its last pass in pass.
  double learn_q(double elbo, ObservationSums& pass);
  // The evidence that learn_q maximises at log10 q = -12, -11.5, .., 12, less its largest value: how
  // sharply the data decide q (flat where each line's efficacy is barely measured).
  std::vector<double> q_profile() const;
  // What each guide does beyond its gene, colour by colour as x; p_e as p_r.
  void update_e(size_t colour);
  double learn_p_e(double elbo, ObservationSums& pass);
  void update_y(size_t colour);
  void shift_intercept();
  // With and_rest, set_rest's work in the same sweep.
  void update_intercept(bool and_rest = false);
  // The records' rest for the r and s passes (until update_tau).
  void set_rest();
  void update_r(size_t colour);
  // p_r by the evidence with every r integrated out; given the ELBO now, returns the ELBO after (kept
  // only where it rises) and leaves the sums of its last pass in pass.
  double learn_p_r(double elbo, ObservationSums& pass);
  void update_s(size_t colour);
  void learn_rho();
  void learn_p_s();
  // Shared interactions in place of update_s, learn_rho and learn_p_s: each block of a colour at once,
  // then rho_a and rho_d (rho) and p_a and p_d (p) by their closed forms.
  void update_blocks(size_t colour);
  void learn_shared(bool rho, bool p);
  bool shared() const { return shared_.layout.groups > 0; }
  const SharedLayout& layout() const { return shared_.layout; }
  // Contaminated noise, after the mean factors and in this order: each observation's outlier
  // probability and precision scale (its pass's sums returned), pi, k, and the precisions by
  // contaminated_tau, all from those sums (R2 depends on the mean factors alone).
  ObservationSums update_outliers();
  void learn_pi(const ObservationSums& pass);
  void learn_k(const ObservationSums& pass);
  void contaminated_tau(const ObservationSums& pass);
  // The precisions from a pass over the observations, whose sums it returns.
  ObservationSums update_tau();
  // From the sums of update_tau's pass.
  void learn_b0(const ObservationSums& pass);

  // A pass over the observations that changes nothing: the sums the ELBO needs.
  ObservationSums observe();
  // The ELBO, from the sums of a pass made since the mean factors last moved (after update_tau and
  // learn_b0, update_tau's).
  double elbo(const ObservationSums& pass) const;
  // A hyperparameter's step (apply), kept only where the ELBO ends at least at `elbo`, else undone:
  // the ELBO after, the sums of its last pass in pass.
  template <class Apply, class Undo>
  double kept_if_rises(double elbo, ObservationSums& pass, Apply&& apply, Undo&& undo) {
    apply();
    pass = observe();
    double now = this->elbo(pass);
    if (now >= elbo) return now;
    undo();
    pass = observe();
    return this->elbo(pass);
  }
  double mae(const ObservationSums& pass) const { return pass.abs_error / static_cast<double>(D_.n); }

  // Per observation: the main effect sum_p <x_p><y_p>, the interaction (the sum of its terms'
  // <r><s>) and the fitted value (with the intercept); and beta of every precision into
  // factors() (per observation, alpha is a0 + 1/2).
  void observation_results(runtime::BigVector<double>& main, runtime::BigVector<double>& interaction,
                           runtime::BigVector<double>& fitted);
  // Per interaction cell: the mean of <r> over the keys that reach it (needs the lists).
  std::vector<double> cell_mean_r() const;
  Factors& factors() { return f_; }

  // The factors as unconstrained coordinates (means, log variances, logits), and back: set_state
  // also refreshes what the records derive from them. Per-observation precisions are apart: they
  // are n values, and the tau update remakes them from the means.
  std::vector<double> state();
  // Per coordinate of state(): its family (coordinates that move alike), numbered from 0.
  std::vector<uint8_t> state_families();
  void set_state(const std::vector<double>& t);
  std::vector<double> observation_precisions() const;
  // Back to factors and per-observation precisions kept earlier, bit for bit.
  void restore(const Factors& factors, const std::vector<double>& tau);
  // How many interaction cells changed their call (w > 1/2) since `calls`, which it updates.
  size_t count_call_changes(std::vector<uint8_t>& calls) const;
  // Frees what only the iterations need.
  void release_work();

 private:
  // Construction, in this order.
  double value_spread() const;
  void start_efficacy();
  void start_guide_effects();
  void start_genes();
  void start_offsets();
  void start_interactions(double spread);
  void start_noise(double spread);
  void start_shared();

  template <class Visit>
  void visit_state(Visit&& visit);
  void sample_precisions_to_records();
  double main_of(const Obs& R) const;
  double rs_of(const Obs& R) const;
  double rest_of(const Obs& R, double main) const;
  double weight(size_t o) const { return D_.weight ? D_.weight[o] : 1.0; }
  // b of the observation's sample, and its order's offset where one is fitted.
  double intercept(const Obs& R) const {
    if (!O_.intercept) return 0.0;
    return offsets() ? f_.genes.b_m[R.sample] + f_.genes.o_m[size_t{R.sample} * (kSlots + 1) + R.order] : f_.genes.b_m[R.sample];
  }
  double intercept_variance(const Obs& R) const {
    return offsets() ? f_.genes.b_v[R.sample] + f_.genes.o_v[size_t{R.sample} * (kSlots + 1) + R.order] : f_.genes.b_v[R.sample];
  }
  bool offsets() const { return !f_.genes.o_m.empty(); }
  template <int N, class Kernel>
  std::vector<Acc<N>> sample_sums(Kernel&& kernel) const;
  template <bool kUpdate, bool kOutliers = false>
  ObservationSums observation_pass();
  struct SquaredError;  // of one observation, for the pass
  void refresh_s();
  void refresh_rs();

  // Guide effects (guide_effects.cpp): sum over the record's slots of <x><y>, and of <e>.
  double gene_part(const Obs& R) const;
  double guide_part(const Obs& R) const;
  double e_evidence(double log_p, double* slope) const;
  double e_kl() const;
  // Efficacy (efficacy.cpp).
  void set_guide(uint32_t i, double q);  // guide i's block at its optimum for q, from the x sums
  void guide_moments(uint32_t i);        // guide i's moments from its factor's parameters
  void refresh_efficacy();               // every guide's
  double orthant_log_mass() const;
  double q_evidence(double log_q, double* slope) const;
  double x_kl() const;
  // Gene effects and intercept (genes.cpp).
  double y_kl() const;
  double b_kl() const;
  void update_offsets(bool and_rest);  // update_intercept's, where order offsets are fitted
  void shift_offsets(const std::vector<double>& kappa);  // shift_intercept's second move, likewise
  template <class Start>
  std::vector<Acc<2>> ridge_sums(const std::vector<double>& kappa, Start&& start) const;
  // Interactions (interactions.cpp, key_prior.cpp).
  template <bool kKeep>
  Acc<2> s_sums(uint32_t u, const uint32_t* items, size_t count) const;
  double r_evidence(double log_p, double* slope) const;
  double r_kl() const;
  double s_kl() const;
  // Shared blocks (shared.cpp).
  void set_block(uint32_t block, bool keep);
  double active_terms(uint32_t block) const;  // the expected number of its terms not 0
  void rescale_shared_sets();
  double shared_kl() const;
  // Rescaling moves (rescale.cpp).
  void key_sums(size_t set, double& A, double& B) const;
  void scale_keys(size_t set, double c);
  // Noise (noise.cpp): the observation pass by noise model, and its ELBO terms.
  template <bool kUpdate, bool kOutliers>
  ObservationSums contaminated_pass(const SquaredError& residual);
  template <bool kUpdate>
  ObservationSums sample_noise_pass(const SquaredError& residual);
  template <bool kUpdate>
  ObservationSums observation_noise_pass(const SquaredError& residual);
  double tau_terms(const ObservationSums& pass) const;

  Design& D_;
  const Options& O_;
  Factors f_;
  std::vector<Acc<2>> partial_;  // every segment pass's partial sums

  struct EfficacyWork {
    std::vector<runtime::SegmentPlan> plans;
    std::vector<Acc<2>> sums;  // per x cell: the data's precision and numerator (pooled x)
    bool searched = false;     // q's whole range searched once
  } efficacy_;
  struct GuideWork {
    std::vector<Acc<2>> sums;  // per x cell: sum T k^2 and the score of its last pass (learn_p_e)
    bool searched = false;
  } guide_;
  struct GeneWork {
    std::vector<runtime::SegmentPlan> plans;
    std::vector<double> sample_slots;  // mean targeting slots of a sample's observations that have any
  } genes_;
  struct InteractionWork {
    std::vector<runtime::SegmentPlan> r_plans, s_plans;
    std::vector<double> es, es2, er2;  // <s>, <s^2> per cell, <r^2> per key
    bool lone_terms = true;            // no observation has more than one term
    std::vector<double> ds;            // per cell: the change of <s> since the records' rest was formed
    std::vector<Acc<2>> r_sums;  // per key: sum T <s^2> and sum T <s> E of its last pass (learn_p_r)
    bool p_r_searched = false;   // p_r's whole range searched once
    std::array<double, kSlots + 1> cells_of_order{};
    // The bound on the learned p_s (and the blocks' p_a, p_d) relative to the values' variance: on
    // data a fit explains exactly (all values 0, say) it would otherwise run to infinity.
    double p_s_cap = 0;
  } terms_;
  struct SharedWork {
    SharedLayout layout;
    std::vector<uint8_t> prior_used;  // per group and order: has blocks
  } shared_;
  struct NoiseWork {
    std::vector<double> sample_count;  // observations of each sample
    double sum_log_w = 0;
    double b0_floor = 0;  // as p_s_cap, for b0 (which would otherwise run to 0)
  } noise_;
};

}  // namespace vb
