// What the hardware allows the variational fit: one full iteration as plain single-thread loops
// over the same lists, beside the engine's own iteration, on the synthetic screens.
//
//   cmake -S . -B build/bench -DKESTROV_BENCHMARKS=ON && cmake --build build/bench
//   build/bench/vb_floor 20 4 3      # genes, guides per gene, samples; prefix taskset -c 0 for one thread
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "runtime/pool.hpp"
#include "vb/fit.hpp"
#include "vb/scale_search.hpp"
#include "vb/special.hpp"

using namespace vb;
using Clock = std::chrono::steady_clock;

// Times the engine's full variational iteration against Floor, which makes the same updates in
// plain loops on one thread. synthetic produces columns, build_design turns them into lists, and
// the engine and Floor are both built on that one design. Floor has its own parameter arrays, but
// it reads and writes tau and rs in the design's observations. The two take turns for ten rounds,
// and the smallest time of each enters the printed ratio.
static double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every gene triple, every combination of its genes' guides, every sample; values from the model.
static Columns synthetic(uint32_t genes, uint32_t per_gene, uint32_t samples, std::vector<double>& values) {
  Columns c;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal(0, 1);
  // Guides are numbered gene by gene: with 4 per gene, guide 9 belongs to gene 9 / 4 = 2. The
  // index arithmetic in the innermost loop is the inverse, 2 * 4 + 1 = 9.
  for (uint32_t i = 0; i < genes * per_gene; ++i) c.genes.push_back(i / per_gene);
  std::vector<double> x(genes * per_gene), y(genes * samples);
  for (double& v : x) v = 0.8 + 0.1 * normal(rng);
  for (double& v : y) v = -0.5 + 0.5 * normal(rng);
  for (uint32_t g = 0; g < genes; ++g)
    for (uint32_t h = g + 1; h < genes; ++h)
      for (uint32_t f = h + 1; f < genes; ++f)
        for (uint32_t i = 0; i < per_gene; ++i)
          for (uint32_t j = 0; j < per_gene; ++j)
            for (uint32_t k = 0; k < per_gene; ++k)
              for (uint32_t l = 0; l < samples; ++l) {
                uint32_t a = g * per_gene + i, b = h * per_gene + j, d = f * per_gene + k;
                // The three guides of an observation lie side by side in one flat array, so those
                // of observation o start at 3 * o.
                c.guides.insert(c.guides.end(), {a, b, d});
                c.samples.push_back(l);
                // The signal is a sum of three x * y products and has no interaction part; noise
                // of standard deviation 0.2 is added.
                values.push_back(x[a] * y[g * samples + l] + x[b] * y[h * samples + l] + x[d] * y[f * samples + l] +
                                 0.2 * normal(rng));
              }
  c.n = values.size();
  // The columns point into the caller's vector, which must stay alive and must not grow while they
  // are in use. The pointer is taken after the last push_back because growth can move the storage.
  c.values = values.data();
  c.n_genes = genes;
  c.n_samples = samples;
  return c;
}

// The key and the cell of an observation's one term (the design is built with one term per
// observation, the model of this floor).
static uint32_t key_of(const Design& D, const Obs& R) { return D.keys_of(R)[0]; }
static uint32_t cell_of(const Design& D, const Obs& R) { return D.cells_of(R)[0]; }

// The same updates as plain loops: keys one by one, each list summed in order, no pool.
struct Floor {
  Design& D;
  const Options& O;
  // Suffix _m is a mean and _v a variance: x per guide, y per gene and sample, r per key. For s, a
  // cell is nonzero with probability w and then has mean mu and variance sig. es and es2 are the
  // resulting expectations of s and s squared, er2 that of r squared; iterate fills these three
  // before reading them.
  std::vector<double> x_m, x_v, y_m, y_v, r_m, r_v, w, mu, sig, es, es2, er2;
  // rho is the prior probability that a cell of s is nonzero, p_s the prior precision of s when it
  // is, and b0 the prior part of beta. iterate re-estimates these three, while alpha stays fixed.
  double rho, p_s, b0, alpha;

  Floor(Design& design, const Options& options)
      : D(design), O(options), x_m(D.I, 1.0), x_v(D.I, 1e-4), y_m(D.G * D.L, 0.0), y_v(D.G * D.L, 1e-3),
        r_m(D.K, 1.0), r_v(D.K, 0.1), w(D.U, 0.5), mu(D.U, 0.0), sig(D.U, 1.0), es(D.U), es2(D.U), er2(D.K),
        rho(0.5), p_s(1.0), b0(1.0), alpha(1.5) {}

  // Expected x * y part of an observation from the current means, without the r * s part. It is
  // recomputed on each call, so it reflects the x and y updates made just before.
  double main_of(const Obs& R) const {
    double m = 0;
    for (int p = 0; p < 3; ++p) m += x_m[R.guide[p]] * y_m[D.cell(R.guide[p], R.sample)];
    return m;
  }

  // The rescaling moves of genes and gene sets, as the engine makes them.
  void rescale() {
    for (uint32_t g = 0; g < D.G; ++g) {
      // Multiplying a gene's x by c and dividing its y by c leaves the products x * y unchanged,
      // so the fit to the data stays put and just the prior and entropy terms move. A and C
      // collect expected squares, B and Dy means.
      double A = 0, B = 0, C = 0, Dy = 0;
      for (uint64_t e = D.guides_of_gene.offset[g]; e < D.guides_of_gene.offset[g + 1]; ++e) {
        uint32_t i = D.guides_of_gene.items[e];
        A += x_v[i] + x_m[i] * x_m[i], B += x_m[i];
      }
      for (uint32_t c = g * D.L; c < (g + 1) * D.L; ++c) C += y_v[c] + y_m[c] * y_m[c], Dy += y_m[c];
      // These are the coefficients of the cost as a function of c: A with c squared, B with c, C
      // and Dy with the same powers of 1 / c. The middle argument goes with log c: 3 samples and 4
      // guides give 3 - 4 = -1.
      Scale s = best_scale(O.p_x * A / 2, O.p_x * O.mu_x * B, double(D.L) - double(D.guides_of_gene.size(g)),
                           O.p_y * C / 2, O.p_y * O.mu_y * Dy);
      if (!s.better) continue;
      double c = std::exp(s.log_c);
      // Means scale by c and variances by c squared. With c = 2, an x of 1 becomes 2 and a y of
      // -0.5 becomes -0.25; their product remains -0.5.
      for (uint64_t e = D.guides_of_gene.offset[g]; e < D.guides_of_gene.offset[g + 1]; ++e)
        x_m[D.guides_of_gene.items[e]] *= c, x_v[D.guides_of_gene.items[e]] *= c * c;
      for (uint32_t k = g * D.L; k < (g + 1) * D.L; ++k) y_m[k] /= c, y_v[k] /= c * c;
    }
    for (uint32_t S = 0; S < D.S; ++S) {
      double A = 0, B = 0, C = 0, W = 0;
      for (uint64_t e = D.keys_of_set.offset[S]; e < D.keys_of_set.offset[S + 1]; ++e) {
        uint32_t t = D.keys_of_set.items[e];
        A += r_v[t] + r_m[t] * r_m[t], B += r_m[t];
      }
      for (uint64_t e = D.cells_of_set.offset[S]; e < D.cells_of_set.offset[S + 1]; ++e) {
        uint32_t u = D.cells_of_set.items[e];
        C += w[u] * (mu[u] * mu[u] + sig[u]), W += w[u];
      }
      // The same move for r against s. Cells count by their weight, so W replaces the number of
      // cells, and the last argument is 0 because the prior mean of s is 0. The weights w
      // themselves do not change.
      Scale s = best_scale(O.p_r * A / 2, O.p_r * O.mu_r * B, W - double(D.keys_of_set.size(S)), p_s * C / 2, 0.0);
      if (!s.better) continue;
      double c = std::exp(s.log_c);
      for (uint64_t e = D.keys_of_set.offset[S]; e < D.keys_of_set.offset[S + 1]; ++e)
        r_m[D.keys_of_set.items[e]] *= c, r_v[D.keys_of_set.items[e]] *= c * c;
      for (uint64_t e = D.cells_of_set.offset[S]; e < D.cells_of_set.offset[S + 1]; ++e)
        mu[D.cells_of_set.items[e]] /= c, sig[D.cells_of_set.items[e]] /= c * c;
    }
  }

  double iterate() {
    rescale();
    Obs* obs = D.obs.data();
    // The expectations are rebuilt after rescale because it changes mu, sig, r_m and r_v. The
    // product of r_m and es survives the rescaling, so an rs stored by the tau step needs no
    // refresh.
    for (size_t u = 0; u < D.U; ++u) es[u] = w[u] * mu[u], es2[u] = w[u] * (mu[u] * mu[u] + sig[u]);
    for (size_t t = 0; t < D.K; ++t) er2[t] = r_m[t] * r_m[t] + r_v[t];
    for (const auto& colour : D.x_colours)
      for (uint32_t i : colour) {
        double prec = 0, num = 0;
        for (uint64_t e = D.by_x.offset[i]; e < D.by_x.offset[i + 1]; ++e) {
          const Obs& R = obs[D.by_x.items[e]];
          const uint32_t* s = R.guide;
          uint32_t l = R.sample, c = D.cell(i, l);
          double yc = y_m[c], vy = y_v[c], k = 0, other = 0;
          // k counts the positions held by guide i, and other gathers the remaining products
          // already multiplied by y. Where another guide shares the cell, the product holds y
          // squared, whose expectation is yc * yc + vy. In the synthetic design k is 1 and no
          // cells are shared.
          for (int q = 0; q < 3; ++q) {
            if (s[q] == i) k += 1;
            else {
              uint32_t cq = D.cell(s[q], l);
              other += x_m[s[q]] * (yc * y_m[cq] + (cq == c ? vy : 0.0));
            }
          }
          // The weight of x is tau times the expected square of k * y. With tau = 1, k = 1, yc = 2
          // and vy = 0.1, prec grows by 4.1; with d - rs = 3 and other = 1, num grows by 2 * 3 - 1
          // = 5.
          prec += R.tau * k * k * (yc * yc + vy);
          num += R.tau * k * (yc * (R.d - R.rs) - other);
        }
        // Prior and data are weighted by precision. A guide without observations falls back to
        // mean mu_x and variance 1 / p_x. The mean is stored at once, so later guides read it.
        x_m[i] = (O.p_x * O.mu_x + num) / (O.p_x + prec);
        x_v[i] = 1 / (O.p_x + prec);
      }
    for (const auto& colour : D.y_colours)
      for (uint32_t c : colour) {
        double prec = 0, num = 0;
        for (uint64_t e = D.by_cell.offset[c]; e < D.by_cell.offset[c + 1]; ++e) {
          const Obs& R = obs[D.by_cell.items[e]];
          const uint32_t* s = R.guide;
          uint32_t l = R.sample;
          double X = 0, rest = 0, var = 0;
          for (int p = 0; p < 3; ++p) {
            uint32_t cp = D.cell(s[p], l);
            if (cp == c) X += x_m[s[p]], var += x_v[s[p]];  // distinct guides in the synthetic design
            else rest += x_m[s[p]] * y_m[cp];
          }
          // X * X + var is the expected square of the summed x, since variances of independent
          // guides add. rest holds the products of the other cells, so the residual below leaves
          // out the y being updated.
          prec += R.tau * (X * X + var);
          num += R.tau * X * (R.d - rest - R.rs);
        }
        y_m[c] = (O.p_y * O.mu_y + num) / (O.p_y + prec);
        y_v[c] = 1 / (O.p_y + prec);
      }
    for (size_t t = 0; t < D.K; ++t) {
      double prec = 0, num = 0;
      for (uint64_t e = D.by_key.offset[t]; e < D.by_key.offset[t + 1]; ++e) {
        uint32_t o = D.by_key.items[e];
        // With one term per observation, an observation belongs to one key, so no key reads
        // another's r and no colours are needed. The residual leaves out r * s altogether.
        prec += obs[o].tau * es2[cell_of(D, obs[o])];
        num += obs[o].tau * es[cell_of(D, obs[o])] * (obs[o].d - main_of(obs[o]));
      }
      r_m[t] = (O.p_r * O.mu_r + num) / (O.p_r + prec);
      r_v[t] = 1 / (O.p_r + prec);
      // The s update below reads er2, so it has to follow the new r at once.
      er2[t] = r_m[t] * r_m[t] + r_v[t];
    }
    // All cells use the rho and p_s of the previous round; both are re-estimated after the loop.
    double logit_rho = logit(rho), sum_w = 0, sum_w2 = 0;
    for (size_t u = 0; u < D.U; ++u) {
      double a = 0, b = 0;
      for (uint64_t e = D.by_icell.offset[u]; e < D.by_icell.offset[u + 1]; ++e) {
        uint32_t o = D.by_icell.items[e];
        a += obs[o].tau * er2[key_of(D, obs[o])];
        b += obs[o].tau * r_m[key_of(D, obs[o])] * (obs[o].d - main_of(obs[o]));
      }
      sig[u] = 1 / (p_s + a);
      mu[u] = sig[u] * b;
      // The log odds are the prior's plus the evidence for a nonzero s. With rho = 0.5, p_s = 1, a
      // = 3 and b = 4, sig is 0.25 and mu is 1, so the sum is 0 - 0.69 + 2 = 1.31 and w about
      // 0.79. Without observations sig is 1 / p_s and mu is 0, which leaves w = rho.
      w[u] = logistic(logit_rho + std::log(p_s * sig[u]) / 2 + mu[u] * mu[u] / (2 * sig[u]));
      es[u] = w[u] * mu[u], es2[u] = w[u] * (mu[u] * mu[u] + sig[u]);
      sum_w += w[u], sum_w2 += es2[u];
    }
    // rho becomes the mean weight, and p_s the inverse of the weighted mean square of s.
    rho = sum_w / D.U, p_s = sum_w / sum_w2;
    double sum_log_beta = 0, sum_tau_r2 = 0, sum_tau = 0, abs_error = 0;
    for (size_t o = 0; o < D.n; ++o) {  // tau, with the ELBO's and the error's sums
      Obs& R = obs[o];
      const uint32_t* s = R.guide;
      uint32_t l = R.sample;
      double rs = r_m[key_of(D, obs[o])] * es[cell_of(D, obs[o])];
      // The variance of r * s is the product of the expected squares minus the square of the
      // product of means.
      double F = main_of(R) + rs, var = er2[key_of(D, obs[o])] * es2[cell_of(D, obs[o])] - rs * rs;
      for (int p = 0; p < 3; ++p) {
        uint32_t c = D.cell(s[p], l);
        // Variance of one x * y product. For x = 1 with variance 0.1 and y = 2 with variance 0.2
        // it adds 0.2 * 1 + 0.1 * 4.2 = 0.62, which equals 1.1 * 4.2 - 4.
        var += y_v[c] * x_m[s[p]] * x_m[s[p]] + x_v[s[p]] * (y_m[c] * y_m[c] + y_v[c]);
      }
      double r2 = (R.d - F) * (R.d - F) + var, beta = b0 + r2 / 2;
      // tau and rs are kept in the observation because the x, y, r and s updates of the next
      // iteration weight by tau, and x and y subtract rs.
      R.tau = alpha / beta;
      R.rs = rs;
      sum_log_beta += std::log(beta);
      sum_tau_r2 += R.tau * r2;
      sum_tau += R.tau;
      abs_error += std::fabs(R.d - F);
    }
    // Set after the loop, so all betas above used the same b0. A mean tau of 2 gives a0 / 2.
    b0 = D.n * O.a0 / sum_tau;
    double kl = 0;
    for (size_t i = 0; i < D.I; ++i) kl += kl_normal(x_m[i], x_v[i], O.mu_x, O.p_x);
    for (size_t c = 0; c < y_m.size(); ++c) kl += kl_normal(y_m[c], y_v[c], O.mu_y, O.p_y);
    for (size_t t = 0; t < D.K; ++t) kl += kl_normal(r_m[t], r_v[t], O.mu_r, O.p_r);
    for (size_t u = 0; u < D.U; ++u)
      kl += w[u] * kl_normal(mu[u], sig[u], 0, p_s) + x_log_ratio(w[u], rho) + x_log_ratio(1 - w[u], 1 - rho);
    return -sum_log_beta / 2 - sum_tau_r2 / 2 + b0 * sum_tau - kl + abs_error;  // kept, so nothing is optimised away
  }
};

int main(int argc, char** argv) {
  uint32_t genes = argc > 1 ? atoi(argv[1]) : 20, per_gene = argc > 2 ? atoi(argv[2]) : 4,
           samples = argc > 3 ? atoi(argv[3]) : 3;
  std::vector<double> values;
  Options options;  // the model of the floor: one term per observation, no intercept, one x per guide
  options.intercept = false;
  options.terms.every_order = false;
  options.x_per_sample = false;
  Design design;
  double lists = 1e9;
  Clock::time_point start;
  for (int k = 0; k < 3; ++k) {  // the best of three: this machine's timings vary by tens of per cent
    // synthetic appends, so values must be emptied first. The columns are made anew each round
    // because build_design receives them by move, and the clock starts after they are ready.
    values.clear();
    Columns columns = synthetic(genes, per_gene, samples, values);
    start = Clock::now();
    design = build_design(std::move(columns), options.terms, options.x_per_sample);
    lists = std::min(lists, seconds_since(start));
  }
  size_t n = design.n;
  Engine engine(design, options);
  FitResult out;
  Hooks hooks;
  Schedule schedule(engine, design, options, hooks, out);
  double best = 1e9, floor = 1e9, sink = 0;
  Floor plain(design, options);
  schedule.iterate(true);  // warm caches
  for (int k = 0; k < 10; ++k) {
    start = Clock::now();
    // Adding the returned value to sink, which is printed at the end, keeps the compiler from
    // dropping the work.
    sink += schedule.iterate(true);
    best = std::min(best, seconds_since(start));
    start = Clock::now();
    sink += plain.iterate();
    floor = std::min(floor, seconds_since(start));
  }
  // sink * 0 prints 0 while the accumulated results are finite and nan otherwise.
  std::printf("%zu observations, %u threads: lists %.1f ms, iteration %.2f ms, floor (1 thread) %.2f ms, "
              "ratio %.2f (%g)\n",
              n, runtime::Pool::get().threads(), lists * 1e3, best * 1e3, floor * 1e3, best / floor, sink * 0);
  if (argc > 4) {  // time each step
    auto time = [&](const char* name, auto step) {
      double t = 1e9;
      for (int k = 0; k < 5; ++k) {
        start = Clock::now();
        step();
        t = std::min(t, seconds_since(start));
      }
      std::printf("  %-18s %.2f ms\n", name, t * 1e3);
    };
    time("rescale genes", [&] { engine.rescale_genes(); });
    time("rescale gene sets", [&] { engine.rescale_gene_sets(); });
    time("x, every colour", [&] { for (size_t c = 0; c < design.x_colours.size(); ++c) engine.update_x(c); });
    time("y, every colour", [&] { for (size_t c = 0; c < design.y_colours.size(); ++c) engine.update_y(c); });
    // set_rest is called before the colours here and for s, so its cost is part of both timings.
    time("r", [&] {
      engine.set_rest();
      for (size_t c = 0; c < design.key_colours.size(); ++c) engine.update_r(c);
    });
    time("s", [&] {
      engine.set_rest();
      for (size_t c = 0; c < design.cell_colours.size(); ++c) engine.update_s(c);
    });
    // tau fills pass and elbo consumes it, so tau has to be timed first.
    ObservationSums pass;
    time("tau", [&] { pass = engine.update_tau(); });
    time("elbo", [&] { engine.elbo(pass); });
  }
}
