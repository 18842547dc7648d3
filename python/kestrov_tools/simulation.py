"""Synthetic triple screens drawn from the model, with the truth on the scale a fit reports."""
import itertools


def simulate(n_genes=12, guides_per_gene=3, n_samples=3, noise=0.2, interaction_rate=0.2, outliers=0.0,
             inefficient=0.0, design=1.0, same_gene=0.0, seed=0):
    """A screen table, its guide annotation and the truth it was drawn from.

    Observation of guides (i, j, k) in sample l: x_i y_gl + x_j y_hl + x_k y_fl + s_ghfl + noise, with
    x the guide efficacy relative to its gene (mean 1 over the gene's guides), y the gene effect
    (normal around -1, sd 0.5) and s the interaction of the gene triple in the sample: on a fraction
    interaction_rate of the gene triples, normal with sd 1 in every sample; 0 elsewhere.

    noise: sd of the Gaussian noise. outliers: fraction of observations given an extra error drawn
    from Student's t with 2 degrees of freedom. inefficient: fraction of guides that work at a
    tenth of the efficacy of their gene's others. design: fraction of the guide triples (three
    guides of three genes) that are screened. same_gene: triples with two guides of one gene, as a
    fraction of the others, added to the design.

    Returns (table, guides, truth): table with columns guide1, guide2, guide3, sample, lfc; guides
    with guide, gene; truth a dict of DataFrames: x (guide, gene, x), y (gene, sample, y),
    interaction (gene1, gene2, gene3, sample, effect; every screened cell, 0 where none) and
    observations (main, interaction, outlier per table row).
    """
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    genes = ["G%d" % g for g in range(1, n_genes + 1)]
    guide_gene = {"%sg%d" % (gene, k): gene for gene in genes for k in range(1, guides_per_gene + 1)}
    guides = list(guide_gene)
    samples = ["S%d" % s for s in range(1, n_samples + 1)]

    x = rng.uniform(0.5, 1.0, len(guides))
    x[rng.random(len(guides)) < inefficient] *= 0.1
    x = x.reshape(n_genes, guides_per_gene)
    x = (x / x.mean(axis=1, keepdims=True)).reshape(-1)
    gene_index = {g: k for k, g in enumerate(genes)}
    guide_index = {g: k for k, g in enumerate(guides)}
    y = rng.normal(-1.0, 0.5, (n_genes, n_samples))

    triples = [t for t in itertools.combinations(guides, 3) if len({guide_gene[g] for g in t}) == 3]
    keep = rng.random(len(triples)) < design
    triples = [t for t, k in zip(triples, keep) if k]
    if same_gene > 0:
        pairs = [t for t in itertools.combinations(guides, 3) if len({guide_gene[g] for g in t}) == 2]
        chosen = rng.random(len(pairs)) < same_gene * len(triples) / max(len(pairs), 1)
        triples += [t for t, c in zip(pairs, chosen) if c]

    sets = sorted({tuple(sorted(guide_gene[g] for g in t)) for t in triples})
    interacting = {s: rng.random() < interaction_rate for s in sets}
    effect = {(s, l): (rng.normal(0.0, 1.0) if interacting[s] else 0.0) for s in sets for l in range(n_samples)}

    t_guides = np.array([[guide_index[g] for g in t] for t in triples], dtype=np.int64).reshape(-1, 3)
    n_obs = len(triples) * n_samples
    rows = np.repeat(np.arange(len(triples)), n_samples)
    sample = np.tile(np.arange(n_samples), len(triples))
    g_obs = t_guides[rows]
    gene_of = np.array([gene_index[guide_gene[g]] for g in guides])
    main = (x[g_obs] * y[gene_of[g_obs], sample[:, None]]).sum(axis=1)
    set_of = [tuple(sorted(guide_gene[g] for g in t)) for t in triples]
    inter = np.array([effect[(set_of[t], l)] for t, l in zip(rows, sample)]) if n_obs else np.zeros(0)
    outlier = rng.random(n_obs) < outliers
    lfc = main + inter + rng.normal(0.0, noise, n_obs) + np.where(outlier, rng.standard_t(2, n_obs), 0.0)

    table = pd.DataFrame({"guide1": [guides[i] for i in g_obs[:, 0]], "guide2": [guides[i] for i in g_obs[:, 1]],
                          "guide3": [guides[i] for i in g_obs[:, 2]], "sample": [samples[l] for l in sample],
                          "lfc": lfc})
    annotation = pd.DataFrame({"guide": guides, "gene": [guide_gene[g] for g in guides]})
    truth = dict(
        x=pd.DataFrame({"guide": guides, "gene": annotation.gene, "x": x}),
        y=pd.DataFrame([(g, samples[l], y[k, l]) for k, g in enumerate(genes) for l in range(n_samples)],
                       columns=["gene", "sample", "y"]),
        interaction=pd.DataFrame([(*s, samples[l], v) for (s, l), v in effect.items()],
                                 columns=["gene1", "gene2", "gene3", "sample", "effect"]),
        observations=pd.DataFrame({"main": main, "interaction": inter, "outlier": outlier}),
    )
    return table, annotation, truth
