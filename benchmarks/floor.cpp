// What the hardware allows: one iteration as a minimal single-thread loop over the same
// resolved offsets and lists, beside kestrov's own iteration, on the synthetic screens.
//
//   cmake -S . -B build/bench -DKESTROV_BENCHMARKS=ON && cmake --build build/bench
//   build/bench/floor 20 4 3      # genes, guides per gene, samples
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "cavi/driver.hpp"
#include "cavi/family_pass.hpp"
#include "cavi/lookup.hpp"
#include "cavi/terms.hpp"

#pragma GCC diagnostic ignored "-Wrestrict"  // a false positive of GCC 12 on string concatenation

using namespace cavi;

// Builds a repeatable model from a fixed seed and times the engine's iteration against a bare
// single-thread loop over the same lookup. The arguments made here go through make_cavi, and
// build_lookup must run before Passes or floor_iteration, since both read model->lookup. The two
// iterations take turns on one model and store into the same arrays, so each starts from the
// values the other left. The smallest of five timings of each is printed with their ratio.
static Arguments synthetic(int genes, int per_gene, int samples) {
  Arguments a;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> noise(0, 1);
  auto gene = [](int g) { return "G" + std::to_string(g); };
  auto guide = [&](int g, int k) { return gene(g) + "g" + std::to_string(k); };
  for (int g = 0; g < genes; ++g) {
    Strings guides;
    for (int k = 0; k < per_gene; ++k) {
      a.guide_to_gene_map.push(guide(g, k), gene(g));
      // The index is the number of guides pushed so far, which equals g * per_gene + k: with 4
      // guides per gene, guide 1 of gene 2 gets 9.
      a.hash_x.push(guide(g, k), a.hash_x.size());
      guides.push_back(guide(g, k));
    }
    a.gene_to_guide_map.push(gene(g), guides);
    for (int l = 0; l < samples; ++l) a.hash_y.push(gene(g) + "_S" + std::to_string(l), {uint64_t(g), uint64_t(l)});
  }
  // Both counters run across the whole nest: triple moves on once per gene triple, row once per
  // guide combination. Because g < h < f, a set of three genes occurs once. The defaults give 1140
  // triples, 1140 * 64 = 72960 rows and, with 3 samples, 218880 observations.
  uint64_t row = 0, triple = 0;
  for (int g = 0; g < genes; ++g)
    for (int h = g + 1; h < genes; ++h)
      for (int f = h + 1; f < genes; ++f, ++triple) {
        for (int l = 0; l < samples; ++l)
          a.hash_s.push(gene(g) + "_" + gene(h) + "_" + gene(f) + "_S" + std::to_string(l), {triple, uint64_t(l)});
        for (int i = 0; i < per_gene; ++i)
          for (int j = 0; j < per_gene; ++j)
            for (int k = 0; k < per_gene; ++k, ++row) {
              std::string key = guide(g, i) + "_" + guide(h, j) + "_" + guide(f, k);
              a.hash_r.push(key, row);
              for (int l = 0; l < samples; ++l) a.hash_td.push(key + "_S" + std::to_string(l), {row, uint64_t(l)});
            }
      }
  uint64_t n = row * samples, nx = uint64_t(genes) * per_gene;
  // A spread of 0 still draws from rng but yields exactly the mean, so tau, alpha and beta start
  // at 1. The order of the fill calls decides which draws an array gets; reordering them changes
  // the data.
  auto fill = [&](Reals& v, uint64_t size, double mean, double spread) {
    v.resize(size);
    for (double& d : v) d = mean + spread * noise(rng);
  };
  fill(a.all_x, nx, 1, 0.1), fill(a.all_xx, nx, 1, 0.1), a.all_x_nrow = nx;
  fill(a.all_y, genes * samples, -0.5, 0.5), fill(a.all_yy, genes * samples, 1, 0.1);
  a.all_y_nrow = genes, a.all_y_ncol = samples;
  fill(a.all_r, row, 0, 0.1), fill(a.all_rr, row, 1, 0.1), a.all_r_nrow = row;
  fill(a.all_s, triple * samples, 0, 0.1), fill(a.all_ss, triple * samples, 1, 0.1);
  a.all_s_nrow = triple, a.all_s_ncol = samples;
  fill(a.all_tau, n, 1, 0), fill(a.all_alpha, n, 1, 0), fill(a.all_beta, n, 1, 0), fill(a.all_D, n, -1, 1);
  a.all_tau_nrow = row, a.all_tau_ncol = samples;
  // One starting entry lets start_CAVI compare two values after its first iteration. The benchmark
  // calls the passes directly, so no stop rule runs here.
  a.MAE = {1e9};
  a.prio_tau_x = a.prio_tau_xx = a.prio_tau_y = a.prio_tau_yy = 1;
  a.prio_tau_r = a.prio_tau_rr = a.prio_tau_s = a.prio_tau_ss = 10;
  return a;
}

// One iteration, naively: every pass over its lists, sums in order, stores in place.
template <class Terms>
static void floor_pass(const Family& f, const std::vector<Record>& recs, const Values& v, double* target, int reps) {
  // A repetition recomputes all sums and stores into the same target, so reps = 2 costs as much as
  // two arrays with equal terms.
  for (int rep = 0; rep < reps; ++rep)
    for (size_t k = 0; k < f.keys(); ++k) {
      double sn = 0, sm = 0;
      for (uint32_t t : f.list(k)) {
        sn += Terms::numerator(v, recs[t]);
        sm += Terms::denominator(v, recs[t]);
      }
      // The ones take the place of the prior in Passes::store, with the same additions and
      // division. Sums of 3 and 1 give 4 / 2 = 2.
      target[f.target[k]] = (1 + sn) / (1 + sm);
    }
}

static double floor_iteration(CAVI& m) {
  const Lookup& L = *m.lookup;
  // v points into the model's arrays, so the stores below change the state that the next engine
  // iteration reads.
  Values v(m);
  auto start = std::chrono::steady_clock::now();
  floor_pass<XTerms>(L.x, L.records, v, v.x, 1);
  floor_pass<XTerms>(L.x, L.records, v, v.xx, 1);
  floor_pass<YTerms>(L.y, L.records, v, v.y, 1);
  floor_pass<YTerms>(L.y, L.records, v, v.yy, 1);
  floor_pass<RTerms>(L.r, L.records, v, v.r, 2);  // r and rr
  floor_pass<STerms>(L.s, L.records, v, v.s, 2);  // s and ss
  double sum = 0;
  for (const Record& R : L.records) {
    uint32_t at = R.at[kT];
    v.alpha[at] = TauTerms::alpha(v, R);
    v.beta[at] = TauTerms::beta(v, R);
    v.tau[at] = v.alpha[at] / v.beta[at];
  }
  for (const Record& R : L.records) sum += std::fabs(ErrorTerm::error(v, R));
  // Adds one entry to the history, as Passes::mae does.
  m.MAE.push_back(sum / L.records.size());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int main(int argc, char** argv) {
  int genes = argc > 1 ? atoi(argv[1]) : 20, per_gene = argc > 2 ? atoi(argv[2]) : 4, samples = argc > 3 ? atoi(argv[3]) : 3;
  auto model = make_cavi(synthetic(genes, per_gene, samples));
  size_t n = model->hash_td.size();
  auto t0 = std::chrono::steady_clock::now();
  build_lookup(*model);
  double lookup = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Hooks hooks;
  Passes passes(*model, hooks);
  auto iterate = [&] { passes.iterate(); };
  // Lets the scratch buffers of Passes reach their size and the caches fill before anything is
  // timed.
  iterate();  // warm up
  double best = 1e9, floor = 1e9;
  // Taking the minimum drops rounds slowed by other work on the machine, and alternating the two
  // loops exposes both to similar conditions.
  for (int i = 0; i < 5; ++i) {
    auto s = std::chrono::steady_clock::now();
    iterate();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
    floor = std::min(floor, floor_iteration(*model));
  }
  std::printf("%zu observations, %u threads: lookup %.1f ms, iteration %.2f ms, floor (1 thread) %.2f ms, ratio %.2f\n",
              n, Pool::get().threads(), lookup * 1e3, best * 1e3, floor * 1e3, best / floor);
  // The presence of a fourth argument is enough; its value is not read.
  if (argc > 4) {  // time each pass
    auto time = [&](const char* name, auto pass) {
      double t = 1e9;
      for (int i = 0; i < 5; ++i) {
        auto s = std::chrono::steady_clock::now();
        pass();
        t = std::min(t, std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
      }
      std::printf("  %-8s %.2f ms\n", name, t * 1e3);
    };
    time("x", [&] { passes.x(); });
    time("xx", [&] { passes.xx(); });
    time("y", [&] { passes.y(); });
    time("yy", [&] { passes.yy(); });
    time("r+rr", [&] { passes.r_and_rr(); });
    time("s+ss", [&] { passes.s_and_ss(); });
    time("tau", [&] { passes.tau(); });
    time("mae", [&] { passes.mae(); });
  }
}
