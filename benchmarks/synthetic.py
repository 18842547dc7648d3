"""Synthetic triple screens at benchmark scale: every gene triple, every guide combination."""
import itertools

import numpy as np

SIZES = {  # name: (genes, guides per gene, samples) -> observations
    "2e4": (10, 4, 3),   # 23,040
    "2e5": (20, 4, 3),   # 218,880
    "1e6": (26, 4, 6),   # 998,400
}


def screen(genes, guides_per_gene, samples, seed=0, model_data=True):
    """The 54 arguments; model_data False draws the observations as plain noise (much faster)."""
    rng = np.random.default_rng(seed)
    gene_names = ["G%d" % g for g in range(genes)]
    guides_of = {gene: ["%sg%d" % (gene, k) for k in range(guides_per_gene)] for gene in gene_names}
    guide_to_gene = {g: gene for gene, gs in guides_of.items() for g in gs}
    guides = list(guide_to_gene)
    sample_names = ["S%d" % s for s in range(samples)]
    hash_td, hash_r, hash_s = {}, {}, {}
    row = 0
    for t, (a, b, c) in enumerate(itertools.combinations(gene_names, 3)):
        for l, sample in enumerate(sample_names):
            hash_s["%s_%s_%s_%s" % (a, b, c, sample)] = (t, l)
        for i, j, k in itertools.product(guides_of[a], guides_of[b], guides_of[c]):
            triple = "%s_%s_%s" % (i, j, k)
            hash_r[triple] = row
            for l, sample in enumerate(sample_names):
                hash_td["%s_%s" % (triple, sample)] = (row, l)
            row += 1
    n_triples = len(hash_s) // samples
    n = row * samples
    d = rng.normal(0, 0.2, (row, samples))
    if model_data:
        x_of = dict(zip(guides, rng.uniform(0.6, 1.0, len(guides))))
        effect = rng.normal(-0.5, 0.5, (genes, samples))
        gene_index = {g: i for i, g in enumerate(gene_names)}
        for key, (r_, l) in hash_td.items():
            i, j, k, _ = key.split("_")
            d[r_, l] += sum(x_of[g] * effect[gene_index[guide_to_gene[g]], l] for g in (i, j, k))
    ones = lambda m: np.ones(m).tolist()  # noqa: E731
    zeros = lambda m: np.zeros(m).tolist()  # noqa: E731
    return dict(
        verbose=False, debug=False, force=True, MAX_ITERATIONS=0, MAE_THRESHOLD=-1.0,
        ncgenes=[], ncguides=[], sample_names=sample_names, MAE=[1e9], unique_guides=guides, unique_genes=gene_names,
        guide_to_gene_map=guide_to_gene, gene_to_guide_map=guides_of,
        prio_mu_x=1.0, prio_tau_x=1.0, prio_mu_xx=1.0, prio_tau_xx=1.0, prio_mu_y=0.0, prio_tau_y=1.0,
        prio_mu_yy=1.0, prio_tau_yy=1.0, prio_mu_r=0.0, prio_tau_r=10.0, prio_mu_rr=1.0, prio_tau_rr=10.0,
        prio_mu_s=0.0, prio_tau_s=10.0, prio_mu_ss=1.0, prio_tau_ss=10.0,
        hash_x={g: i for i, g in enumerate(guides)}, all_x=ones(len(guides)), all_xx=ones(len(guides)),
        all_x_nrow=len(guides),
        hash_y={"%s_%s" % (g, s): (gi, si) for gi, g in enumerate(gene_names) for si, s in enumerate(sample_names)},
        all_y=zeros(genes * samples), all_yy=ones(genes * samples), all_y_nrow=genes, all_y_ncol=samples,
        hash_r=hash_r, all_r=zeros(row), all_rr=ones(row), all_r_nrow=row,
        hash_s=hash_s, all_s=zeros(n_triples * samples), all_ss=ones(n_triples * samples), all_s_nrow=n_triples,
        all_s_ncol=samples,
        hash_td=hash_td, all_tau=ones(n), all_tau_nrow=row, all_tau_ncol=samples,
        all_alpha=ones(n), all_beta=ones(n), all_D=d.ravel().tolist(),
    )


def columns(genes, guides_per_gene, samples, seed=0):
    """The same screen as columns for kestrov.fit_variational, observations in the order of
    screen()'s all_D: every gene triple, every combination of its guides, every sample. Values
    follow the model: guide efficacies, gene effects, interactions on a fifth of the gene triples,
    noise of sd 0.2. Returns (guides (n, 3) int32, samples int32, values, genes of the guides)."""
    rng = np.random.default_rng(seed)
    sets = np.array(list(itertools.combinations(range(genes), 3)), dtype=np.int32)
    combos = np.array(list(itertools.product(range(guides_per_gene), repeat=3)), dtype=np.int32)
    triples = (sets[:, None, :] * guides_per_gene + combos[None, :, :]).reshape(-1, 3)
    gene_of = np.repeat(np.arange(genes, dtype=np.int32), guides_per_gene)
    x = rng.uniform(0.6, 1.0, genes * guides_per_gene)
    y = rng.normal(-0.5, 0.5, (genes, samples))
    interaction = np.where(rng.random((len(sets), samples)) < 0.2, rng.normal(0, 1, (len(sets), samples)), 0.0)
    set_of_triple = np.repeat(np.arange(len(sets)), len(combos))
    guides = np.repeat(triples, samples, axis=0)
    sample = np.tile(np.arange(samples, dtype=np.int32), len(triples))
    values = np.empty(len(sample))
    step = 1 << 22  # in pieces, so the temporaries stay small at 10^8 observations
    for a in range(0, len(values), step):
        g, l = guides[a:a + step], sample[a:a + step]
        main = (x[g] * y[gene_of[g], l[:, None]]).sum(axis=1)
        values[a:a + step] = main + interaction[set_of_triple[np.arange(a, a + len(l)) // samples], l] \
            + rng.normal(0, 0.2, len(l))
    return guides, sample, values, gene_of


def pair_columns(genes, guides_per_gene, samples, seed=0):
    """A dual-guide screen as columns: every gene pair, every combination of its guides, every sample;
    interactions on a fifth of the gene pairs, noise of sd 0.2. Returns (guides (n, 2) int32,
    samples int32, values, genes of the guides)."""
    rng = np.random.default_rng(seed)
    sets = np.array(list(itertools.combinations(range(genes), 2)), dtype=np.int32)
    combos = np.array(list(itertools.product(range(guides_per_gene), repeat=2)), dtype=np.int32)
    pairs = (sets[:, None, :] * guides_per_gene + combos[None, :, :]).reshape(-1, 2)
    gene_of = np.repeat(np.arange(genes, dtype=np.int32), guides_per_gene)
    x = rng.uniform(0.6, 1.0, genes * guides_per_gene)
    y = rng.normal(-0.5, 0.5, (genes, samples))
    interaction = np.where(rng.random((len(sets), samples)) < 0.2, rng.normal(0, 1, (len(sets), samples)), 0.0)
    set_of_pair = np.repeat(np.arange(len(sets)), len(combos))
    guides = np.repeat(pairs, samples, axis=0)
    sample = np.tile(np.arange(samples, dtype=np.int32), len(pairs))
    values = np.empty(len(sample))
    step = 1 << 22
    for a in range(0, len(values), step):
        g, l = guides[a:a + step], sample[a:a + step]
        main = (x[g] * y[gene_of[g], l[:, None]]).sum(axis=1)
        values[a:a + step] = main + interaction[set_of_pair[np.arange(a, a + len(l)) // samples], l] \
            + rng.normal(0, 0.2, len(l))
    return guides, sample, values, gene_of
