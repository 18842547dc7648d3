"""Genes seen only together: (gene, sample) cells whose observations coincide, which no fit can tell apart."""

# A 64-bit mix of the row number, summed per cell in three 21-bit pieces: a float bincount then
# stays exact (2^21 x 2^32 rows < 2^53), and the three sums with the count tell two row sets apart
# but with odds near 2^-63, in one pass and without sorting or comparing cells pairwise.
_SEED = 0x9E3779B97F4A7C15
_PIECE = 21


def _mix(rows, seed):
    """splitmix64 of rows + seed."""
    import numpy as np
    with np.errstate(over="ignore"):
        z = rows.astype(np.uint64) + np.uint64(seed)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def aliased_cells(columns):
    """(n_genes * n_samples,) int64: the group of each gene's cell in a sample whose observations are
    exactly those of another targeting gene's cell (the genes are only ever seen together there), -1
    for a cell that is not; groups numbered from 0 in order of their first cell."""
    import numpy as np
    import pandas as pd
    n_genes, n_samples = len(columns.gene_names), len(columns.sample_names)
    slot_gene = np.sort(columns.targeted_genes(), axis=1)
    once = slot_gene >= 0
    once[:, 1:] &= slot_gene[:, 1:] != slot_gene[:, :-1]  # a gene twice in a construct: one observation
    rows = np.nonzero(once)[0]
    cells = slot_gene[once] * n_samples + columns.samples[rows]
    size = n_genes * n_samples
    signature = [np.bincount(cells, minlength=size).astype(np.float64)]
    mixed = _mix(rows, _SEED)
    for piece in range(3):
        part = (mixed >> np.uint64(piece * _PIECE)) & np.uint64((1 << _PIECE) - 1)
        signature.append(np.bincount(cells, part.astype(np.float64), minlength=size))
    seen = signature[0] > 0
    keys = pd.DataFrame({k: v[seen] for k, v in enumerate(signature)})
    group = np.full(size, -1, dtype=np.int64)
    shared = keys.duplicated(keep=False).to_numpy()
    if shared.any():
        codes = keys[shared].groupby(list(keys.columns), sort=False).ngroup().to_numpy()
        group[np.flatnonzero(seen)[shared]] = codes
    return group


def split_evenly(effect, variance, prior_variance, group):
    """Effects and sds of aliased cells: the group's summed effect (what the data hold) split equally
    over its k members, each with the sd of one member given the sum under the prior, the members
    independent N(0, prior_variance) a priori: Var = Var(sum) / k^2 + prior_variance (k - 1) / k.
    The arrays are flat, one entry per cell; cells of group -1 are left as they are."""
    import numpy as np
    effect, sd = effect.astype(np.float64, copy=True), np.sqrt(variance)
    at = group >= 0
    if not at.any():
        return effect, sd
    g = group[at]
    k = np.bincount(g).astype(np.float64)
    total = np.bincount(g, effect[at])
    var = np.bincount(g, variance[at]) / k ** 2 + np.bincount(g, prior_variance[at]) / k * (k - 1) / k
    effect[at] = (total / k)[g]
    sd[at] = np.sqrt(var)[g]
    return effect, sd


def groups_text(group, gene_names, sample_names):
    """'G1 = G2 (S1, S2); G3 = G4 (S1)': each set of genes seen only together, with the samples where."""
    import numpy as np
    n_samples = len(sample_names)
    members = {}
    at = np.flatnonzero(group >= 0)
    order = at[np.argsort(group[at], kind="stable")]
    for cells in np.split(order, np.flatnonzero(np.diff(group[order])) + 1):
        genes = tuple(sorted(str(gene_names[c // n_samples]) for c in cells))
        members.setdefault(genes, []).append(str(sample_names[cells[0] % n_samples]))
    return "; ".join("%s (%s)" % (" = ".join(genes), ", ".join(samples)) for genes, samples in sorted(members.items()))


def unidentified_genes(group, observed, gene_names):
    """Genes every observed cell of which is aliased: no sample tells them apart from another gene.
    group, observed: flat per cell (gene-major), as aliased_cells gives and the cells' observation counts > 0."""
    import numpy as np
    shape = (len(gene_names), -1)
    aliased, observed = (group >= 0).reshape(shape), np.asarray(observed).reshape(shape)
    return sorted(str(gene_names[g]) for g in np.flatnonzero(aliased.any(axis=1) & (aliased | ~observed).all(axis=1)))
