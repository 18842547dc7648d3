"""Simulated libraries as they are screened: triples with pairs and singles through controls, pair
libraries with gene-control constructs, replicates; the truth on the scale a fit reports."""
import itertools

import numpy as np


def draw(rows, genes, n_genes, n_samples, replicates, noise, outliers, pair_rate, triple_rate, rng,
         size=lambda rng: rng.normal(0.0, 1.0)):
    """Values of constructs `rows` (guide codes, -1 empty; the last gene is the control) in every
    sample and replicate, with interactions of gene pairs and triples that add up in a construct:
    a subset interacts (at its order's rate) in every sample, with an effect size(rng) in each."""
    rows = np.asarray(rows, dtype=np.int64)
    x = rng.uniform(0.5, 1.5, len(genes))
    x[genes == n_genes] = 0.0
    y = rng.normal(-1.0, 0.5, (n_genes, n_samples))
    on, effect = {}, {}

    def interaction(subset, l):
        if subset not in on:
            on[subset] = rng.random() < (pair_rate if len(subset) == 2 else triple_rate)
            for k in range(n_samples):
                effect[(subset, k)] = size(rng) if on[subset] else 0.0
        return effect[(subset, l)]

    obs_rows = np.repeat(np.arange(len(rows)), n_samples * replicates)
    samples = np.tile(np.repeat(np.arange(n_samples), replicates), len(rows))
    guides = rows[obs_rows]
    main = np.zeros(len(samples))
    inter = np.zeros(len(samples))
    for o, (row, l) in enumerate(zip(guides.tolist(), samples.tolist())):
        targeting = [i for i in row if i >= 0 and genes[i] < n_genes]
        main[o] = sum(x[i] * y[genes[i], l] for i in targeting)
        gs = sorted({int(genes[i]) for i in targeting})
        for k in (2, 3):
            for subset in itertools.combinations(gs, k):
                inter[o] += interaction(subset, l)
    outlier = rng.random(len(samples)) < outliers
    values = main + inter + rng.normal(0.0, noise, len(samples)) + np.where(outlier, rng.standard_t(2, len(samples)), 0.0)
    truth = dict(main=main, interaction=inter, effect=effect, y=y)
    return (guides, samples, values, genes), {"controls": np.array([n_genes])}, truth


def triple_library(seed=0, n_genes=16, guides_per_gene=3, n_controls=4, n_samples=2, noise=0.25, outliers=0.03,
                   pair_rate=0.12, triple_rate=0.04, design=0.5):
    """Every gene triple's guide triples at `design`, every gene pair's guide pairs with two controls,
    every guide with two controls."""
    rng = np.random.default_rng(seed)
    genes = np.append(np.repeat(np.arange(n_genes), guides_per_gene), np.full(n_controls, n_genes))
    guides_of = [list(range(g * guides_per_gene, (g + 1) * guides_per_gene)) for g in range(n_genes)]
    controls = np.arange(n_genes * guides_per_gene, len(genes))
    rows = []
    for a, b, c in itertools.combinations(range(n_genes), 3):
        for t in itertools.product(guides_of[a], guides_of[b], guides_of[c]):
            if rng.random() < design:
                rows.append(list(rng.permutation(t)))
    for a, b in itertools.combinations(range(n_genes), 2):
        for t in itertools.product(guides_of[a], guides_of[b]):
            rows.append(list(rng.permutation(list(t) + [rng.choice(controls)])))
    for i in range(n_genes * guides_per_gene):
        rows.append(list(rng.permutation([i] + list(rng.choice(controls, 2)))))
    return draw(rows, genes, n_genes, n_samples, 1, noise, outliers, pair_rate, triple_rate, rng)


def pair_library(seed=0, n_genes=30, guides_per_gene=3, n_controls=4, n_samples=2, replicates=3, noise=0.25,
                 outliers=0.0, pair_rate=0.12, design=0.5):
    """Dual-guide constructs: every gene pair's guide pairs at `design`, every guide with two controls
    (one in each position), each in `replicates` replicates."""
    rng = np.random.default_rng(seed)
    genes = np.append(np.repeat(np.arange(n_genes), guides_per_gene), np.full(n_controls, n_genes))
    controls = np.arange(n_genes * guides_per_gene, len(genes))
    rows = [[i, j] for i, j in itertools.combinations(range(n_genes * guides_per_gene), 2)
            if genes[i] != genes[j] and rng.random() < design]
    for i in range(n_genes * guides_per_gene):
        rows += [[i, rng.choice(controls)], [rng.choice(controls), i]]
    return draw(rows, genes, n_genes, n_samples, replicates, noise, outliers, pair_rate, 0.0, rng)


def paralog_library(seed=0, n_pairs=300, guides_per_gene=3, n_controls=4, replicates=3, noise=0.5, pair_rate=0.13,
                    control_pairs=0):
    """Every gene in exactly one gene pair: its guide pairs, and each guide with two controls; one
    sample, `replicates` replicates, Gaussian noise, interactions of size 0.3 to 0.9.
    control_pairs: constructs of two controls, cycling through the ordered pairs of control guides."""
    rng = np.random.default_rng(seed)
    n_genes = 2 * n_pairs
    genes = np.append(np.repeat(np.arange(n_genes), guides_per_gene), np.full(n_controls, n_genes))
    controls = np.arange(n_genes * guides_per_gene, len(genes))
    rows = []
    for p in range(n_pairs):
        a, b = (np.arange(guides_per_gene) + 2 * p * guides_per_gene,
                np.arange(guides_per_gene) + (2 * p + 1) * guides_per_gene)
        rows += [[i, j] for i in a for j in b]
        rows += [[i, c] for i in np.concatenate([a, b]) for c in rng.choice(controls, 2, replace=False)]
    ordered = [[c, d] for c in controls for d in controls if c != d]
    rows += [ordered[k % len(ordered)] for k in range(control_pairs)]
    return draw(rows, genes, n_genes, 1, replicates, noise, 0.0, pair_rate, 0.0, rng,
                size=lambda rng: rng.choice([-1.0, 1.0]) * rng.uniform(0.3, 0.9))


def cells_with_truth(got, truth):
    """The fit's interaction cells with their order, effect, lfsr and true effect."""
    import pandas as pd
    from scipy.stats import norm

    w, mu, sig = (np.asarray(got[k]) for k in ("s_w", "s_mu", "s_sig"))
    genes = np.asarray(got["cell_genes"])
    keys = [(tuple(int(g) for g in row if g >= 0), int(l)) for row, l in zip(genes, got["cell_sample"])]
    return pd.DataFrame({"order": np.asarray(got["cell_order"]), "fit": w * mu * np.asarray(got["cell_r"]),
                         "lfsr": (1 - w) + w * norm.cdf(-np.abs(mu) / np.sqrt(sig)),
                         "truth": [truth["effect"].get(k, 0.0) for k in keys],
                         "genes": [k[0] for k in keys], "sample": [k[1] for k in keys]})
