"""Fits a small simulated triple-guide screen and prints the error history."""
import random

import kestrov


def simulate(genes=6, guides_per_gene=3, samples=2, seed=1):
    rng = random.Random(seed)
    gene_names = ["G%d" % i for i in range(genes)]
    guide_to_gene = {"G%dg%d" % (g, k): "G%d" % g for g in range(genes) for k in range(guides_per_gene)}
    gene_to_guides = {gene: [g for g, owner in guide_to_gene.items() if owner == gene] for gene in gene_names}
    guides = list(guide_to_gene)
    sample_names = ["S%d" % i for i in range(samples)]
    efficacy = {g: rng.uniform(0.5, 1.0) for g in guides}
    effect = {(gene, s): rng.gauss(-1, 0.5) for gene in gene_names for s in sample_names}
    triples = [t for t in __import__("itertools").combinations(guides, 3)]
    hash_td, all_D, hash_r, hash_s = {}, [], {}, {}
    for row, (i, j, k) in enumerate(triples):
        hash_r["_".join((i, j, k))] = row
        for col, s in enumerate(sample_names):
            hash_td["_".join((i, j, k, s))] = (row, col)
            all_D.append(sum(efficacy[g] * effect[(guide_to_gene[g], s)] for g in (i, j, k)) + rng.gauss(0, 0.1))
            gene_key = "_".join(sorted({guide_to_gene[g] for g in (i, j, k)}, key=gene_names.index))
            skey = "_".join(guide_to_gene[g] for g in (i, j, k)) + "_" + s
            hash_s.setdefault(skey, (len(hash_s), 0))
    n_obs, n_s = len(all_D), len(hash_s)
    return dict(
        verbose=True, debug=False, force=False, MAX_ITERATIONS=20, MAE_THRESHOLD=1e-6,
        ncgenes=[], ncguides=[], sample_names=sample_names, MAE=[float("inf")],
        unique_guides=guides, unique_genes=gene_names,
        guide_to_gene_map=guide_to_gene, gene_to_guide_map=gene_to_guides,
        prio_mu_x=1.0, prio_tau_x=1.0, prio_mu_xx=1.0, prio_tau_xx=1.0,
        prio_mu_y=0.0, prio_tau_y=1.0, prio_mu_yy=1.0, prio_tau_yy=1.0,
        prio_mu_r=0.0, prio_tau_r=1.0, prio_mu_rr=1.0, prio_tau_rr=1.0,
        prio_mu_s=0.0, prio_tau_s=1.0, prio_mu_ss=1.0, prio_tau_ss=1.0,
        hash_x={g: i for i, g in enumerate(guides)}, all_x=[1.0] * len(guides), all_xx=[1.0] * len(guides),
        all_x_nrow=len(guides),
        hash_y={"%s_%s" % (g, s): (gi, si) for gi, g in enumerate(gene_names) for si, s in enumerate(sample_names)},
        all_y=[0.0] * (genes * samples), all_yy=[1.0] * (genes * samples), all_y_nrow=genes, all_y_ncol=samples,
        hash_r=hash_r, all_r=[0.0] * len(hash_r), all_rr=[1.0] * len(hash_r), all_r_nrow=len(hash_r),
        hash_s=hash_s, all_s=[0.0] * n_s, all_ss=[1.0] * n_s, all_s_nrow=n_s, all_s_ncol=1,
        hash_td=hash_td, all_tau=[1.0] * n_obs, all_tau_nrow=len(triples), all_tau_ncol=samples,
        all_alpha=[1.0] * n_obs, all_beta=[1.0] * n_obs, all_D=all_D,
    )


if __name__ == "__main__":
    args = simulate()
    print("Fitting %d observations of %d guides." % (len(args["hash_td"]), len(args["hash_x"])))
    result = kestrov.start_inference(**args)
    print("Mean absolute error per iteration:", ", ".join("%.4g" % v for v in result[0][1:]))
