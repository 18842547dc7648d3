"""Synthetic triple screens drawn from the model, with the truth they were drawn from."""
import itertools

import numpy as np
import pandas as pd


def simulate(n_genes=8, guides_per_gene=3, n_samples=2, triples=None, noise=0.1, interaction_rate=0.1, seed=0):
    """A screen table, its guide annotation and the truth.

    Every observation of guides (i, j, k) in sample l is x_i y_gl + x_j y_hl + x_k y_fl + r_ijk s_ghfl
    plus Gaussian noise: x (guide efficacy) uniform in [0.5, 1], y (gene effect) normal around -1,
    and an interaction r s on a fraction interaction_rate of the gene triples.
    triples: how many guide triples to draw (default: every combination of three guides of three
    different genes). Returns (table, guides, truth), truth holding DataFrames x, y, interaction.
    """
    rng = np.random.default_rng(seed)
    genes = ["G%d" % g for g in range(1, n_genes + 1)]
    guide_gene = {"%sg%d" % (gene, k): gene for gene in genes for k in range(1, guides_per_gene + 1)}
    guides = list(guide_gene)
    samples = ["S%d" % s for s in range(1, n_samples + 1)]
    x = dict(zip(guides, rng.uniform(0.5, 1.0, len(guides))))
    y = {(g, s): v for (g, s), v in zip(itertools.product(genes, samples), rng.normal(-1.0, 0.5, len(genes) * len(samples)))}
    candidates = [t for t in itertools.combinations(guides, 3) if len({guide_gene[g] for g in t}) == 3]
    if triples is not None and triples < len(candidates):
        candidates = [candidates[i] for i in sorted(rng.choice(len(candidates), triples, replace=False))]
    interaction = {}
    for t in itertools.combinations(genes, 3):
        if rng.random() < interaction_rate:
            for s in samples:
                interaction[t + (s,)] = rng.normal(0, 1.0)
    rows = []
    for triple in candidates:
        gene_set = tuple(guide_gene[g] for g in triple)
        for s in samples:
            value = sum(x[g] * y[(guide_gene[g], s)] for g in triple) + interaction.get(gene_set + (s,), 0.0)
            rows.append((*triple, s, value + rng.normal(0, noise)))
    table = pd.DataFrame(rows, columns=["guide1", "guide2", "guide3", "sample", "lfc"])
    annotation = pd.DataFrame({"guide": guides, "gene": [guide_gene[g] for g in guides]})
    truth = dict(
        x=pd.DataFrame({"guide": guides, "gene": [guide_gene[g] for g in guides], "x": [x[g] for g in guides]}),
        y=pd.DataFrame([(g, s, v) for (g, s), v in y.items()], columns=["gene", "sample", "y"]),
        interaction=pd.DataFrame([(*k[:3], k[3], v) for k, v in interaction.items()],
                                 columns=["gene1", "gene2", "gene3", "sample", "effect"]),
    )
    return table, annotation, truth
