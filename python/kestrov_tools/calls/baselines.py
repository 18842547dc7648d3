"""Simple pair scores on the fold changes a fit reads: "double minus both singles", its z-test, Benjamini-Hochberg calls."""
import numbers

from kestrov_tools.numeric import two_sided_p


def pair_scores(table, guides, controls=None, level=0.05, guide_columns=None, sample_column="sample",
                value_column="lfc", guide_column="guide", gene_column="gene"):
    """The naive pair score and its z-test per gene pair and sample, from a table of log fold changes.

    table and guides as kestrov_tools.fit reads them (guide1..guideK, sample, lfc; a weight column is
    read but not used: these are the unweighted scores papers compute). A single of gene a: an
    observation whose targeting guides are all a's (a with controls); a double of (a, b): one whose
    targeting guides are a's and b's, both present. Per pair and sample:

        naive = mean(double) - mean(single a) - mean(single b)
        se^2  = var(double) / n_double + var(single a) / n_a + var(single b) / n_b

    var: each group's sample variance; a group of one observation takes the sample's pooled
    within-group variance instead. z = naive / se, p two-sided normal; call: Benjamini-Hochberg at
    `level` over the pairs of each sample with a p-value. A pair missing a single, or without any
    variance to go by, gets NaN from there on and no call.

    Returns a DataFrame: gene1, gene2 (in the order of the fit's pairs table), sample, n_double,
    n_single1, n_single2, double, single1, single2, naive, se, z, p, q (BH-adjusted p), call.
    """
    import numpy as np
    import pandas as pd
    from kestrov_tools.design.coded_screen import engine_columns

    if not isinstance(level, numbers.Real) or isinstance(level, bool) or not 0 < level < 1:
        raise ValueError("level must lie between 0 and 1, not %r" % (level,))
    columns = engine_columns(table, guides, controls, guide_columns, sample_column, value_column,
                             guide_column=guide_column, gene_column=gene_column)
    n_genes, n_samples = len(columns.gene_names), len(columns.sample_names)
    slots = np.sort(columns.targeted_genes(), axis=1)
    top = slots[:, -1]  # -1 where no slot targets a gene
    # the smallest targeted gene: the first slot past the -1s
    low = np.take_along_axis(slots, np.argmax(slots >= 0, axis=1)[:, None], axis=1)[:, 0]
    inner = (slots >= 0) & (slots != low[:, None]) & (slots != top[:, None])
    single = (top >= 0) & (low == top)
    double = (top >= 0) & (low != top) & ~inner.any(axis=1)
    values, samples = columns.values, columns.samples

    group_singles = np.where(single, top * n_samples + samples, -1)
    n_s, mean_s, ss_s = _moments(group_singles, values, n_genes * n_samples)
    pair_key = (low * n_genes + top) * n_samples + samples
    group_pairs, keys = pd.factorize(pair_key[double])
    n_d, mean_d, ss_d = _moments(group_pairs, values[double], len(keys))

    # Pooled within-group variance per sample, for groups of one observation.
    keys = np.asarray(keys, dtype=np.int64)
    pair_sample = keys % n_samples
    single_sample = np.tile(np.arange(n_samples), n_genes)
    ss = np.bincount(single_sample, ss_s, n_samples) + np.bincount(pair_sample, ss_d, n_samples)
    dof = np.bincount(single_sample, np.maximum(n_s - 1, 0), n_samples) + \
        np.bincount(pair_sample, np.maximum(n_d - 1, 0), n_samples)
    with np.errstate(invalid="ignore", divide="ignore"):
        pooled = np.where(dof > 0, ss / np.maximum(dof, 1), np.nan)
        var_s = np.where(n_s > 1, ss_s / np.maximum(n_s - 1, 1), pooled[single_sample])
        var_d = np.where(n_d > 1, ss_d / np.maximum(n_d - 1, 1), pooled[pair_sample])
        gene1, gene2 = keys // n_samples // n_genes, keys // n_samples % n_genes
        s1, s2 = gene1 * n_samples + pair_sample, gene2 * n_samples + pair_sample
        present = (n_s[s1] > 0) & (n_s[s2] > 0)
        naive = np.where(present, mean_d - mean_s[s1] - mean_s[s2], np.nan)
        se = np.sqrt(var_d / n_d + var_s[s1] / n_s[s1] + var_s[s2] / n_s[s2])
        se = np.where(present & (se > 0), se, np.nan)
        z = naive / se
    p = two_sided_p(z)
    q = np.full(len(p), np.nan)
    for sample in range(n_samples):  # per sample, as a scientist calls each line
        at = np.flatnonzero(pair_sample == sample)
        q[at] = bh_adjusted(p[at])
    names = np.asarray(columns.gene_names, dtype=str)
    pair_names = np.sort(np.stack([names[gene1], names[gene2]], axis=1), axis=1)
    scores = pd.DataFrame({
        "gene1": pair_names[:, 0].astype(object), "gene2": pair_names[:, 1].astype(object),
        "sample": np.asarray(columns.sample_names, dtype=object)[pair_sample],
        "n_double": n_d, "n_single1": n_s[s1], "n_single2": n_s[s2],
        "double": mean_d, "single1": mean_s[s1], "single2": mean_s[s2], "naive": naive, "se": se, "z": z, "p": p,
        "q": q, "call": q <= level})
    swapped = pair_names[:, 0] != names[gene1]  # keep the singles beside the gene they belong to
    for column in ("n_single", "single"):
        first, second = scores[column + "1"].to_numpy().copy(), scores[column + "2"].to_numpy().copy()
        scores[column + "1"] = np.where(swapped, second, first)
        scores[column + "2"] = np.where(swapped, first, second)
    return scores.sort_values(["sample", "gene1", "gene2"], kind="stable", ignore_index=True)


def _moments(group, values, size):
    """Count, mean and sum of squared deviations from the mean per group code (-1: no group), two passes."""
    import numpy as np
    at = group >= 0
    group, values = group[at], values[at]
    n = np.bincount(group, minlength=size).astype(np.int64)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(n > 0, np.bincount(group, values, size) / np.maximum(n, 1), np.nan)
    ss = np.bincount(group, (values - mean[group]) ** 2, size)
    return n, mean, ss


def bh_adjusted(p):
    """Benjamini-Hochberg adjusted p-values over the finite entries of p (NaN elsewhere): a pair is
    called at level alpha exactly where its adjusted value is at most alpha."""
    import numpy as np
    p = np.asarray(p, dtype=float)
    adjusted = np.full(len(p), np.nan)
    finite = np.flatnonzero(np.isfinite(p))
    if len(finite) == 0:
        return adjusted
    order = finite[np.argsort(p[finite], kind="stable")]
    m = len(order)
    scaled = p[order] * m / np.arange(1, m + 1)
    adjusted[order] = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 1.0)
    return adjusted
