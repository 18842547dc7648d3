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
