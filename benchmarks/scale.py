"""A fit of a synthetic screen of about 10^7 observations: time and native memory per observation.

    python benchmarks/scale.py [genes guides_per_gene samples]     (default 26 4 60: 9,984,000)

Native memory is the growth of the process's peak resident size during the call, over the
resident size with the Python inputs built.
"""
import itertools
import os
import resource
import sys
import time

import kestrov
import numpy as np


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def screen(genes, per_gene, samples):
    gene_names = ["G%d" % g for g in range(genes)]
    guides_of = {g: ["%sg%d" % (g, k) for k in range(per_gene)] for g in gene_names}
    samples_ = ["S%d" % s for s in range(samples)]
    hash_td, hash_r, hash_s = {}, {}, {}
    row = 0
    for t, (a, b, c) in enumerate(itertools.combinations(gene_names, 3)):
        for l, s in enumerate(samples_):
            hash_s["%s_%s_%s_%s" % (a, b, c, s)] = (t, l)
        for i, j, k in itertools.product(guides_of[a], guides_of[b], guides_of[c]):
            key = "%s_%s_%s" % (i, j, k)
            hash_r[key] = row
            for l, s in enumerate(samples_):
                hash_td[key + "_" + s] = (row, l)
            row += 1
    n, triples, guides = row * samples, len(hash_s) // samples, [g for gs in guides_of.values() for g in gs]
    rng = np.random.default_rng(0)
    return dict(
        verbose=False, debug=False, force=True, MAX_ITERATIONS=0, MAE_THRESHOLD=-1.0, ncgenes=[], ncguides=[],
        sample_names=samples_, MAE=[1e9], unique_guides=guides, unique_genes=gene_names,
        guide_to_gene_map={g: gene for gene, gs in guides_of.items() for g in gs}, gene_to_guide_map=guides_of,
        prio_mu_x=1.0, prio_tau_x=1.0, prio_mu_xx=1.0, prio_tau_xx=1.0, prio_mu_y=0.0, prio_tau_y=1.0,
        prio_mu_yy=1.0, prio_tau_yy=1.0, prio_mu_r=0.0, prio_tau_r=10.0, prio_mu_rr=1.0, prio_tau_rr=10.0,
        prio_mu_s=0.0, prio_tau_s=10.0, prio_mu_ss=1.0, prio_tau_ss=10.0,
        hash_x={g: i for i, g in enumerate(guides)}, all_x=np.ones(len(guides)), all_xx=np.ones(len(guides)),
        all_x_nrow=len(guides),
        hash_y={"%s_%s" % (g, s): (gi, si) for gi, g in enumerate(gene_names) for si, s in enumerate(samples_)},
        all_y=np.zeros(genes * samples), all_yy=np.ones(genes * samples), all_y_nrow=genes, all_y_ncol=samples,
        hash_r=hash_r, all_r=np.zeros(row), all_rr=np.ones(row), all_r_nrow=row,
        hash_s=hash_s, all_s=np.zeros(triples * samples), all_ss=np.ones(triples * samples), all_s_nrow=triples,
        all_s_ncol=samples, hash_td=hash_td, all_tau=np.ones(n), all_tau_nrow=row, all_tau_ncol=samples,
        all_alpha=np.ones(n), all_beta=np.ones(n), all_D=rng.normal(-1, 1, n),
    )


if __name__ == "__main__":
    spec = [int(v) for v in sys.argv[1:4]] or [26, 4, 60]
    start = time.perf_counter()
    args = screen(*spec)
    n = len(args["hash_td"])
    built = time.perf_counter() - start
    before = resident()
    start = time.perf_counter()
    result = kestrov.start_inference(**args)
    took = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print("%d observations (inputs built in %.0f s, %.0f bytes each in Python)" % (n, built, before / n))
    print("fit of one iteration: %.1f s; peak native memory %.0f MB, %.0f bytes per observation; MAE %s" %
          (took, (peak - before) / 2**20, (peak - before) / n, result[0][-1]))
