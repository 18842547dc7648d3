// The variational fit of a screen: options, factors, and one coordinate update per method.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/segments.hpp"
#include "vb/design.hpp"
#include "vb/shared_block.hpp"

namespace vb {

using runtime::Acc;

constexpr double kRhoBound = 1e-12;  // rho, rho_a, rho_d within [kRhoBound, 1 - kRhoBound]

// Both kinds with the records' rest kept up to date as each term changes, or left as it is where
// no observation has more than one term (its rest then leaves the term out).
template <class Pass>
inline void with_terms(bool lone, Pass&& pass) {
  if (lone) pass(std::false_type{});
  else pass(std::true_type{});
}

struct Options {
  double mu_x = 1.0, p_x = 1.0, mu_y = 0.0, p_y = 0.1, mu_r = 1.0, p_r = 10.0, a0 = 1.0;
  double rho = 0.5, p_s = 1.0, b0 = -1.0;  // b0 <= 0: a0 times the variance of the values
  double scale = 0;  // the unit the values are fitted in; 0: their standard deviation
  bool learn_rho = true, learn_p_s = true, learn_b0 = true;
  bool per_sample = false;            // one precision per sample instead of per observation
  // With per_sample: each observation an outlier with probability pi (per sample), its precision
  // then lambda times the sample's, lambda ~ Gamma(nu / 2, nu / (2 k)) per observation (mean k, one
  // k per screen): t-distributed outliers, whose largest errors pull the fit by a bounded amount.
  bool contaminated = false;
  double pi = 0.01, k = 0.1, nu = 2.0;
  bool learn_pi = true, learn_k = true;
  // Efficacy per guide and sample, x[i,l] ~ N(xbar_i, 1/q), xbar_i ~ N(mu_x, 1/p_x); else one x per guide.
  bool x_per_sample = true;
  double q = 10.0;
  bool learn_q = true;
  bool learn_p_r = false;  // p_r by the evidence with every r integrated out (else fixed as given)
  // Per sample its group's code (dense from 0): s[S,l] = a[S,g] + delta[S,l] within each group g, both
  // spike and slab with rho_a, p_a, rho_d, p_d per group and order (from rho and p_s, learned where
  // they are). Empty: every cell its own spike and slab.
  std::vector<uint32_t> groups;
  bool intercept = true;              // an offset per sample, prior N(0, 1/p_b)
  double p_b = 1e-6;
  TermRule terms;
  std::vector<double> x_start, y_start;  // starting means (x per guide: xbar and its x cells); empty: the prior means
  uint64_t max_iterations = 500, warmup = 50;
  double tol = 1e-6;   // on the ELBO gain of an iteration per observation
  bool accelerate = true;  // extrapolate whole iterations where the ELBO rises (else plain steps)
  bool trace = false;  // the ELBO after every step
};

// Called on the calling thread between steps; may throw to end the fit.
struct Hooks {
  void (*check)(void* context) = nullptr;
  void (*progress)(void* context, uint64_t iteration, double elbo, double mae) = nullptr;
  void* context = nullptr;
};

// q of every factor: N(m, v) for x (per x cell), y, r and the intercept b; w N(mu, sig) + (1 - w)
// delta_0 for s; Gamma(alpha, beta) for tau (per sample here; per observation, <tau> sits in the
// records). rho and p_s per order (index: genes in the cell's set).
// With x per guide and sample, x[i,l] ~ N(xbar_i, 1/q): one joint Gaussian per guide over xbar_i and its
// x cells, held as q(xbar_i) = N(xbar_m, xbar_v) and q(x_il | xbar_i) = N(x_m + x_s (xbar_i - xbar_m),
// u_v): x_m, x_v are x's mean and variance (x_v = x_s^2 xbar_v + u_v), x_s its regression on xbar.
// Contaminated noise: q(z_o) = Bernoulli(outlier[o]) and an outlier's q(lambda_o) = Gamma(nu / 2 + 1/2,
// B_o), kept as its mean outlier_lambda[o] (16 bytes per observation, only in that model), pi per
// sample, k.
struct Factors {
  std::vector<double> x_m, x_v, xbar_m, xbar_v, u_v, x_s, y_m, y_v, r_m, r_v, s_w, s_mu, s_sig, b_m, b_v;
  double q = 0, p_r = 0;
  runtime::BigVector<double> alpha, beta;
  runtime::BigVector<double> outlier, outlier_lambda;
  std::vector<double> pi;
  double k = 0;
  std::array<double, kSlots + 1> rho{}, p_s{};
  double b0 = 0;
  // Shared interactions: each block's q is made from its cells' data precision s_A and score s_b with
  // the priors `formed` (those of the s pass that made it); per cell the deviation's P(delta != 0),
  // mean and variance given that; per block a's, and sum over patterns of q (log q - H). s_w, s_mu,
  // s_sig are then s = a + delta's. Priors per group and order: [g (kSlots + 1) + k].
  // a_scale: the block's terms are a_scale times those of the q made from s_A, s_b (the gene-set move
  // scales them; a block made afresh has 1).
  std::vector<double> s_A, s_b, d_w, d_m, d_v, a_w, a_m, a_v, a_h, a_scale;
  std::vector<SharedPrior> shared, formed;
};

class Engine {
 public:
  // Keeps <tau> and <r><s> of every observation in design's records.
  Engine(Design& design, const Options& options);

  // Each maximises the ELBO over its factors (MODEL.md's updates).
  void rescale_genes();
  void rescale_gene_samples();
  void rescale_gene_sets();
  // With x per guide and sample, each guide's x cells and xbar at once (see update_x).
  void update_x(size_t colour);
  // q by the evidence with every guide's efficacies integrated out; given the ELBO now, returns the
  // ELBO after (the step is kept only where it rises).
  double learn_q(double elbo);
  // The evidence that learn_q maximises at log10 q = -12, -11.5, .., 12, less its largest value: how
  // sharply the data decide q (flat where each line's efficacy is barely measured).
  std::vector<double> q_profile() const;
  void update_y(size_t colour);
  void shift_intercept();
  // With and_rest, set_rest's work in the same sweep.
  void update_intercept(bool and_rest = false);
  // The records' rest for the r and s passes (until update_tau).
  void set_rest();
  void update_r(size_t colour);
  // p_r by the evidence with every r integrated out; given the ELBO now, returns the ELBO after (kept
  // only where it rises).
  double learn_p_r(double elbo);
  void update_s(size_t colour);
  void learn_rho();
  void learn_p_s();
  // Shared interactions in place of update_s, learn_rho and learn_p_s: each block of a colour at once,
  // then rho_a and rho_d (rho) and p_a and p_d (p) by their closed forms.
  void update_blocks(size_t colour);
  void learn_shared(bool rho, bool p);
  bool shared() const { return layout_.groups > 0; }
  const SharedLayout& layout() const { return layout_; }
  // Contaminated noise, after the mean factors and in this order: each observation's outlier
  // probability and precision scale, pi, k; then update_tau uses the sums the first of them made.
  void update_outliers();
  void learn_pi();
  void learn_k();
  void update_tau();
  void learn_b0();

  // The ELBO; after update_tau and learn_b0 this reuses the observation sums of update_tau.
  double elbo(bool reuse_tau_sums = false);
  double mae() const { return abs_error_ / static_cast<double>(D_.n); }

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
  template <class Visit>
  void visit_state(Visit&& visit);
  void sample_precisions_to_records();
  double main_of(const Obs& R) const;
  double rs_of(const Obs& R) const;
  double rest_of(const Obs& R, double main) const;
  double weight(size_t o) const { return D_.weight ? D_.weight[o] : 1.0; }
  double intercept(uint32_t l) const { return O_.intercept ? f_.b_m[l] : 0.0; }
  template <int N, class Kernel>
  std::vector<Acc<N>> sample_sums(Kernel&& kernel) const;
  void refresh_s();
  void refresh_rs();
  template <bool kKeep>
  Acc<2> s_sums(uint32_t u, const uint32_t* items, size_t count) const;
  void set_block(uint32_t block, bool keep);
  double active_terms(uint32_t block) const;  // the expected number of its terms not 0
  void rescale_shared_sets();
  void key_sums(size_t set, double& A, double& B) const;
  void scale_keys(size_t set, double c);
  double shared_kl() const;
  template <bool kUpdate, bool kOutliers = false>
  void observation_pass();
  void contaminated_tau();
  double parameter_kl() const;
  double x_kl() const;
  double tau_terms() const;

  Design& D_;
  const Options& O_;
  Factors f_;
  std::vector<double> es_, es2_, er2_;  // <s>, <s^2> per cell, <r^2> per key
  bool lone_terms_ = true;              // no observation has more than one term
  std::vector<double> ds_;              // per cell: the change of <s> since the records' rest was formed
  std::vector<runtime::SegmentPlan> x_plans_, y_plans_, r_plans_, s_plans_;
  SharedLayout layout_;
  std::vector<uint8_t> prior_used_;  // per group and order: has blocks
  std::vector<Acc<2>> x_sums_;  // per x cell: the data's precision and numerator (pooled x)
  void set_guide(uint32_t i, double q);  // guide i's block at its optimum for q, from x_sums_
  double q_evidence(double log_q, double* slope) const;
  std::vector<Acc<2>> r_sums_;  // per key: sum T <s^2> and sum T <s> E of its last pass (learn_p_r)
  double r_evidence(double log_p, double* slope) const;
  bool q_searched_ = false, p_r_searched_ = false;  // the whole range searched once
  std::array<double, kSlots + 1> cells_of_order_{};
  std::vector<double> sample_slots_;  // mean targeting slots of a sample's observations that have any
  std::vector<double> sample_count_;  // observations of each sample
  double sum_log_w_ = 0;
  std::vector<Acc<2>> partial_;
  std::vector<double> sample_r2_, sample_abs_;
  // Contaminated noise, per sample: sum (1 - r) w R2 (in sample_r2_), sum r <lambda> w R2, sum r, sum
  // r log r + (1 - r) log(1 - r); over the screen: sum r log B, sum r <lambda> (q(lambda | 1) =
  // Gamma(A, B)). Fresh from update_outliers until update_tau uses them.
  std::vector<double> sample_outlier_r2_, sample_r_, sample_entropy_;
  double outlier_log_b_ = 0, outlier_lambda_ = 0;
  bool outlier_sums_fresh_ = false;
  // From the last observation pass: sum log beta, sum <tau> R2, sum <tau>, sum |d - F|.
  double sum_log_beta_ = 0, sum_tau_r2_ = 0, sum_tau_ = 0, abs_error_ = 0;
  // Bounds on the learned b0 and p_s relative to the values' variance: on data a fit explains
  // exactly (all values 0, say) both would otherwise run to 0 and infinity.
  double b0_floor_ = 0, p_s_cap_ = 0;
};

}  // namespace vb
