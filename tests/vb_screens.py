"""Small screens as columns for the variational fit: the awkward designs a real screen can have."""
import numpy as np

KINDS = ["plain", "guide twice", "two guides of one gene", "one gene thrice", "unused codes"]


def columns(kind="plain", seed=0, n_genes=5, guides_per_gene=2, n_samples=2, n_triples=40, noise=0.3):
    """(guides, samples, values, genes) of a screen drawn from the model."""
    rng = np.random.default_rng(seed)
    n_guides = n_genes * guides_per_gene
    genes = np.repeat(np.arange(n_genes), guides_per_gene)
    triples = []
    while len(triples) < n_triples:
        t = rng.choice(n_guides, 3, replace=False)
        if len(set(genes[t])) == 3:
            triples.append(t)
    triples = np.array(triples)
    if kind == "guide twice":
        triples[::4, 1] = triples[::4, 0]
    elif kind == "two guides of one gene":
        triples[::3, 1] = triples[::3, 0] ^ 1  # the other guide of the first guide's gene
    elif kind == "one gene thrice":
        triples[::5] = [0, 1, 0]
    guides = np.repeat(triples, n_samples, axis=0)
    samples = np.tile(np.arange(n_samples), len(triples))
    if kind == "unused codes":
        genes = np.append(genes, n_genes + 1)  # a guide nobody uses, of a gene with no other guide
        samples = samples * 2  # every other sample code unused
    x = rng.uniform(0.5, 1.5, len(genes))
    y = rng.normal(-1, 0.5, (genes.max() + 1, samples.max() + 1))
    main = (x[guides] * y[genes[guides], samples[:, None]]).sum(axis=1)
    inter = np.where(rng.random(len(samples)) < 0.3, rng.normal(0, 1, len(samples)), 0.0)
    values = main + inter + rng.normal(0, noise, len(samples))
    return guides.astype(np.int64), samples.astype(np.int64), values, genes.astype(np.int64)


LIBRARY_KINDS = ["pairs", "triple library", "quads with empty slots", "control-only rows", "controls in every slot",
                 "two guides of one gene", "guide twice", "replicates", "uneven weights"]


def library(kind="triple library", seed=0, n_genes=5, guides_per_gene=2, n_samples=2, n_constructs=30, noise=0.3):
    """(guides, samples, values, genes) and the options (controls, weights) of a small screen of
    constructs of one to four guides, drawn from the model with pair and triple interactions. The
    last gene is a control with two guides."""
    rng = np.random.default_rng(seed)
    genes = np.append(np.repeat(np.arange(n_genes), guides_per_gene), [n_genes, n_genes])
    targeting, controls = np.arange(n_genes * guides_per_gene), np.array([len(genes) - 2, len(genes) - 1])
    width = {"pairs": 2, "quads with empty slots": 4}.get(kind, 3)
    rows = []
    while len(rows) < n_constructs:
        n_targeting = rng.integers(1, width + 1)
        row = list(rng.choice(targeting, n_targeting, replace=False)) + list(rng.choice(controls, width - n_targeting))
        if len(set(genes[row[:n_targeting]])) < n_targeting:
            continue
        rows.append(row)
    rows = np.array(rows)
    if kind == "quads with empty slots":
        rows[::3, 3] = -1
        rows[1::4, 0] = -1
    elif kind == "control-only rows":
        rows[::5] = rng.choice(controls, (len(rows[::5]), width))
    elif kind == "controls in every slot":
        for p in range(width):
            rows[p::width + 1, p] = controls[p % 2]
    elif kind == "two guides of one gene":
        rows[::3, 1] = rows[::3, 0] ^ 1  # the other guide of the first guide's gene
    elif kind == "guide twice":
        rows[::4, 1] = rows[::4, 0]
    guides = np.repeat(rows, n_samples, axis=0)
    samples = np.tile(np.arange(n_samples), len(rows))
    if kind == "replicates":
        again = rng.choice(len(samples), len(samples) // 2)
        guides, samples = np.concatenate([guides, guides[again]]), np.concatenate([samples, samples[again]])
    x = rng.uniform(0.5, 1.5, len(genes))
    y = rng.normal(-1, 0.5, (n_genes + 1, n_samples))
    y[n_genes] = 0
    slot = np.where(guides >= 0, guides, 0)
    main = np.where(guides >= 0, x[slot] * y[genes[slot], samples[:, None]], 0.0).sum(axis=1)
    pair_effect = rng.normal(0, 1, (n_genes + 1, n_genes + 1)) * (rng.random((n_genes + 1, n_genes + 1)) < 0.3)
    inter = np.zeros(len(samples))
    for o, row in enumerate(guides):
        g = sorted({genes[i] for i in row if i >= 0 and genes[i] < n_genes})
        for a in range(len(g)):
            for b in range(a + 1, len(g)):
                inter[o] += pair_effect[g[a], g[b]]
    values = 0.4 + main + inter + rng.normal(0, noise, len(samples))
    options = {"controls": np.array([n_genes])}
    if kind == "uneven weights":
        options["weights"] = rng.uniform(0.2, 3.0, len(samples))
    return (guides.astype(np.int64), samples.astype(np.int64), values, genes.astype(np.int64)), options
