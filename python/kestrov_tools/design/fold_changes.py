"""Log fold changes of read counts against their reference: filtered, centred, weighted, with what was dropped."""
from dataclasses import dataclass, field

LN2 = 0.6931471805599453
NOISE_CONSTRUCTS = 200000  # two parameters per sample: an even stride of this many constructs pins them


@dataclass
class FoldChanges:
    """Log fold changes, one row per construct and library (replicates never averaged), and how they were made."""

    # guide1..guideK (categorical, NaN = empty slot), [construct], sample, replicate, library, lfc, weight;
    # indexed by row: the construct's row in the count table (from 0), the same in every library
    table: "object"
    dropped: "object"  # one row per construct and reference left out: guides, construct, reference, reads, reason
    # one row per library: reads, constructs kept and dropped, centre (subtracted), centred_on, and correlation:
    # the mean Pearson r of its lfc with each other replicate of its sample, over constructs kept in both
    qc: "object"
    noise: "object"  # one row per sample: scale, dispersion, source of the variance model behind the weights
    reference_reads: "object"  # one column per reference, one row per construct of the count table
    options: dict = field(default_factory=dict)
    groups: dict = field(default_factory=dict)  # sample -> its group, from the sample sheet's group column
    annotation: "object" = field(default=None, repr=False, compare=False)  # the guide annotation as read here

    @property
    def message(self):
        """What was dropped and why, in one line."""
        qc, limit = self.qc, "fewer than %g reads in the reference" % self.options["min_reference"]
        by_reference = self.dropped.groupby("reference", sort=False).size()
        dropped = ("dropped %s: %s" % ("; ".join("%s construct%s against %s" % (format(n, ","), "s" * (n != 1), r)
                                                  for r, n in by_reference.items()), limit)
                   if len(by_reference) else "nothing dropped (none with %s)" % limit)
        return "%s observations from %d librar%s of %s constructs; %s" % (
            format(len(self.table), ","), len(qc), "y" if len(qc) == 1 else "ies",
            format(int(qc.kept.iloc[0] + qc.dropped.iloc[0]), ","), dropped)

    def summary(self):
        """The line on what was dropped, then the per-library QC and the noise behind the weights."""
        qc = self.qc.drop(columns="reference").to_string(index=False, float_format=lambda v: "%.3f" % v)
        noise = self.noise.to_string(index=False, float_format=lambda v: "%.4g" % v)
        return "%s\n\nPer library:\n%s\n\nNoise of log CPM across replicates (weights):\n%s" % (
            self.message, qc, noise)

    def __str__(self):
        return self.message

    def __repr__(self):
        return "<FoldChanges: %s>" % self.message


def lfc(counts, samples=None, guides=None, controls=None, pseudocount=0.5, min_reference=30, center="controls",
        weights="replicates", guide_column="guide", gene_column="gene", control_column="control", **read_options):
    """Log2 fold changes of every library against its reference, one row per construct and library.

    counts: a Counts from read_counts, or the count table itself (then `samples` and read_options
    go to read_counts). guides: the guide annotation (guide, gene, optional control column);
    controls: control genes beside those it flags. Both only serve the centring.

    For construct i in library j of N_j reads, compared with reference R:
        cpm_ij = 1e6 (c_ij + pseudocount) / N_j
        lfc_ij = log2 cpm_ij - log2 cpm_iR - centre_j
    pseudocount (0.5 reads): keeps a construct lost from a library finite, at a count of half a
        read, which shrinks log ratios of low counts far less than a pseudocount of 1 CPM would.
    min_reference (30 reads): a construct with fewer reads in R is dropped for every library
        compared with R; below it the reference alone adds a sampling sd of more than 0.26 to the
        log2 ratio and a dropout in the plasmid reads as a huge effect.
    center: "controls" (default): centre_j = the median of the constructs whose every guide is a
        control, or the median of all constructs where there are none; "median": always the median
        of all; None: no centring.
    weights: one per observation, 1 / Var(lfc_ij) scaled to mean 1 over all observations, by the
        delta method on counts drawn around their mean with variance scale * mu + dispersion * mu^2:
            Var(lfc_ij) = ( scale_s / (m_ij + pseudocount) + dispersion_s + 1 / (c_iR + pseudocount) ) / ln(2)^2
        m_ij: the construct's mean share of reads over the replicates of sample s, at library j's
        depth (its count where s has one replicate): weighting each replicate by its own count
        would favour the replicates that happen to read high and lift depleted constructs. The
        reference term is Poisson (one library, no replicate to say more). "replicates"
        (default): scale_s and dispersion_s of each sample fitted to the spread of log CPM across its
        replicates (least squares of the mean replicate variance on the mean 1 / (c + pseudocount),
        in 20 bins of it, over at most 200,000 constructs); a sample without replicates takes the fit
        over all samples; where no sample has replicates, scale 1 and the dispersion at which the
        control-only constructs' squared values (their truth is 0) sit at their median (Poisson (1, 0)
        with fewer than 40 of them). "poisson": (1, 0). A pair
        (scale, dispersion): those. None: every weight 1.
    Returns a FoldChanges: table, dropped (what was left out and why), qc (per library), noise.
    """
    import numpy as np
    import pandas as pd
    from kestrov_tools.reading.annotation import control_list, read_annotation
    from kestrov_tools.reading.counts import Counts, read_counts

    pseudocount, min_reference = _positive("pseudocount", pseudocount), _positive("min_reference", min_reference, 0)
    if center not in ("controls", "median", None):
        raise ValueError("center must be 'controls', 'median' or None, not %r" % (center,))
    fixed = _weights_option(weights)
    control_list(controls)  # its type, before any file is read
    if not isinstance(counts, Counts):
        if samples is None:
            raise ValueError("lfc of a count table needs its sample sheet: samples=")
        counts = read_counts(counts, samples, **read_options)
    elif samples is not None or read_options:
        raise ValueError("samples and read options go to read_counts; counts is already read")

    is_control = np.zeros(len(counts.guide_names), dtype=bool)
    annotation = None
    if guides is not None:
        annotation = read_annotation(guides, controls, guide_column, gene_column, control_column)
        known = annotation.genes.index.get_indexer(counts.guide_names) >= 0
        if not known.all():
            bad_rows = np.unique(counts.guide_rows[np.isin(counts.guides, np.flatnonzero(~known)).any(axis=1)])
            mask = np.zeros(len(counts.guide_source.frame), dtype=bool)
            mask[bad_rows] = True
            raise ValueError("%s: guide %r has no annotation (not in %s)" % (
                counts.guide_source.where(mask), counts.guide_names[~known][0],
                annotation.source.label("the guide annotation")))
        is_control = annotation.control_guides(counts.guide_names)
    elif controls is not None:
        raise ValueError("controls are genes: give the guide annotation too (guides=)")
    control_only = np.where(counts.guides >= 0, is_control[np.maximum(counts.guides, 0)], True).all(axis=1)

    sheet = counts.sheet
    column = {name: k for k, name in enumerate(counts.libraries)}
    totals = counts.counts.sum(axis=0).astype(float)
    log_cpm = {}

    def log2_cpm(name):
        if name not in log_cpm:
            k = column[name]
            log_cpm[name] = np.log2((counts.counts[:, k] + pseudocount) * (1e6 / totals[k]))
        return log_cpm[name]

    keep = {r: counts.counts[:, column[r]] >= min_reference for r in dict.fromkeys(sheet.reference)}
    for reference, kept in keep.items():
        if not kept.any():
            raise ValueError("%s, column %s: no construct has %g reads or more in this reference (min_reference)" % (
                counts.source.label("the count table"), reference, min_reference))
    n_lib = len(sheet)
    values = np.empty((len(counts.counts), n_lib))
    centres, centred_on = np.zeros(n_lib), []
    for j, (library, reference) in enumerate(zip(sheet.library, sheet.reference)):
        values[:, j] = log2_cpm(library) - log2_cpm(reference)
        kept = keep[reference]
        on = kept & control_only if center == "controls" else np.zeros_like(kept)
        if center is None:
            centred_on.append("none")
        elif on.any():
            centres[j] = np.median(values[on, j])
            centred_on.append("%d control constructs" % on.sum())
        else:
            centres[j] = np.median(values[kept, j])
            centred_on.append("all constructs")
        values[:, j] -= centres[j]

    noise = _noise(counts, sheet, keep, column, pseudocount, fixed, (values, control_only))
    variance = None
    if fixed is not None or weights == "replicates":
        scale = noise.set_index("sample").loc[sheet["sample"], ["scale", "dispersion"]].to_numpy()
        reference = counts.counts[:, [column[r] for r in sheet.reference]] + pseudocount
        variance = (scale[:, 0] / (_expected_reads(counts, sheet, column, totals) + pseudocount) + scale[:, 1]
                    + 1.0 / reference) / LN2 ** 2

    kept = np.column_stack([keep[r] for r in sheet.reference])
    table = _long_table(counts, sheet, kept, values, variance)
    dropped = _dropped(counts, keep, column, min_reference)
    qc = _qc(sheet, counts, column, kept, values, centres, centred_on)
    options = dict(pseudocount=pseudocount, min_reference=min_reference, center=center, weights=weights)
    reads = pd.DataFrame({r: counts.counts[:, column[r]] for r in keep})
    groups = dict(zip(sheet["sample"], sheet["group"])) if "group" in sheet.columns else {}
    return FoldChanges(table, dropped, qc, noise, reads, options, groups, annotation)


def _expected_reads(counts, sheet, column, totals):
    """(constructs, libraries): the mean share of reads over the sample's replicates, at each library's depth."""
    import numpy as np
    expected = np.empty((len(counts.counts), len(sheet)))
    for _, group in sheet.groupby("sample", sort=False).groups.items():
        at = [column[l] for l in sheet.library[group]]
        share = (counts.counts[:, at] / totals[at]).mean(axis=1)
        for j, k in zip(group, at):
            expected[:, j] = share * totals[k]
    return expected


def _positive(name, value, floor=None):
    import math
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TypeError("%s must be a number, not %r" % (name, value)) from None
    if not math.isfinite(number) or (number < floor if floor is not None else number <= 0):
        raise ValueError("%s must be %s, not %r" % (name, "a finite number >= %g" % floor if floor is not None
                                                     else "a finite positive number", value))
    return number


def _weights_option(weights):
    """(scale, dispersion) for a fixed variance model; None for "replicates" or no weights."""
    import math
    if weights is None or (isinstance(weights, str) and weights == "replicates"):
        return None
    if isinstance(weights, str) and weights == "poisson":
        return (1.0, 0.0)
    if isinstance(weights, (tuple, list)) and len(weights) == 2:
        try:
            pair = (float(weights[0]), float(weights[1]))
        except (TypeError, ValueError):
            pair = None
        if pair is not None and all(math.isfinite(v) and v >= 0 for v in pair) and pair[0] > 0:
            return pair
    raise ValueError("weights must be 'replicates', 'poisson', a pair (scale > 0, dispersion >= 0) or None, "
                     "not %r" % (weights,))


def _noise(counts, sheet, keep, column, pseudocount, fixed, controls):
    """Per sample: the variance model's scale and dispersion, and where they come from."""
    import numpy as np
    import pandas as pd
    samples = list(dict.fromkeys(sheet["sample"]))
    if fixed is not None:
        return pd.DataFrame({"sample": samples, "scale": fixed[0], "dispersion": fixed[1], "source": "given"})
    fitted, spreads = {}, []
    for sample in samples:
        libraries = sheet[sheet["sample"] == sample]
        if len(libraries) < 2:
            continue
        kept = np.flatnonzero(np.logical_and.reduce([keep[r] for r in libraries.reference]))
        kept = kept[::max(1, len(kept) // NOISE_CONSTRUCTS)]
        at = [column[l] for l in libraries.library]
        c = counts.counts[kept][:, at] + pseudocount
        log_cpm = np.log(c / counts.counts[:, at].sum(axis=0))
        spread = (log_cpm.var(axis=1, ddof=1), (1.0 / c).mean(axis=1))
        spreads.append(spread)
        fitted[sample] = _fit_variance(*spread)
    if spreads:
        pooled, source = _fit_variance(*(np.concatenate(v) for v in zip(*spreads))), "all samples"
    else:
        pooled, source = _control_spread(counts, sheet, keep, column, pseudocount, *controls)
    rows = [(s,) + fitted[s] + ("replicates",) if s in fitted else (s,) + pooled + (source,) for s in samples]
    return pd.DataFrame(rows, columns=["sample", "scale", "dispersion", "source"])


CHI2_1_MEDIAN = 0.45493642311957283
# Least control-only constructs that say how far a library's values spread beyond its counts' own noise.
LEAST_CONTROL_CONSTRUCTS = 40


def _control_spread(counts, sheet, keep, column, pseudocount, values, control_only):
    """(scale, dispersion) and its source where no sample has replicates: fitted to the squared values of
    the control-only constructs, whose true fold change is 0, less the reference's Poisson share. Poisson
    alone would give a construct of ten times the reads ten times the weight, though growth noise does not
    shrink with depth: with one replicate and two constructs a cell, the deepest then make confident calls
    of noise. Poisson (1, 0) where too few control-only constructs say more."""
    import numpy as np
    spread, inverse = [], []
    for j, (library, reference) in enumerate(zip(sheet.library, sheet.reference)):
        on = np.flatnonzero(keep[reference] & control_only)
        if not len(on):
            continue
        c = counts.counts[on, column[library]] + pseudocount
        spread.append((values[on, j] * LN2) ** 2 - 1.0 / (counts.counts[on, column[reference]] + pseudocount))
        inverse.append(1.0 / c)
    n = sum(len(v) for v in spread)
    if n < LEAST_CONTROL_CONSTRUCTS:
        return (1.0, 0.0), "poisson"
    # Poisson reads and a dispersion: one value, where the depths of control constructs span too little to
    # part a scale from a dispersion (tried: a scale of 50 and no dispersion, weights as Poisson's again).
    # The dispersion at which the median squared deviation over its variance is chi-square's median with 1
    # degree of freedom: a jackpot or dropout among the controls cannot move it far.
    spread, inverse = np.concatenate(spread), np.concatenate(inverse)
    low, high = 0.0, max(float(np.max(spread)), 1e-12)
    if np.median(spread / inverse) <= CHI2_1_MEDIAN:
        return (1.0, 0.0), "control constructs"
    for _ in range(100):
        mid = (low + high) / 2
        low, high = (mid, high) if np.median(spread / (inverse + mid)) > CHI2_1_MEDIAN else (low, mid)
    return (1.0, (low + high) / 2), "control constructs"


def _fit_variance(spread, inverse_count, bins=20):
    """(scale, dispersion) of E spread = scale * inverse_count + dispersion, least squares over bins."""
    # By hand: a negative-binomial GLM per sample (statsmodels) would cost more than reading the
    # table, for the same two moments, and would not see the spread beyond the counts' own.
    import numpy as np
    if len(spread) < bins:
        return (1.0, 0.0)
    # bins of equal counts by quantile edges: no full sort of a million values
    edges = np.quantile(inverse_count, np.linspace(0, 1, bins + 1)[1:-1])
    at = np.searchsorted(edges, inverse_count, side="right")
    size = np.bincount(at, minlength=bins)
    filled = size > 0
    p = np.bincount(at, inverse_count, bins)[filled] / size[filled]
    s = np.bincount(at, spread, bins)[filled] / size[filled]
    # Least squares with scale >= 1 (reads are at least Poisson) and dispersion >= 0: the best of the free
    # fit, where it keeps both, and of each bound's. Where the free fit's dispersion came out negative, the
    # spread was once set to scale alone, which makes a construct's weight grow with its reads without
    # bound: on a spread that barely moves with depth, a noisy intercept did that.
    free = np.linalg.lstsq(np.column_stack([p, np.ones_like(p)]), s, rcond=None)[0]
    candidates = [(1.0, max(float(np.mean(s - p)), 0.0)), (max(float(p @ s / (p @ p)), 1.0), 0.0), (1.0, 0.0)]
    if free[0] >= 1 and free[1] >= 0:
        candidates.insert(0, (float(free[0]), float(free[1])))
    scale, dispersion = min(candidates, key=lambda c: float(np.sum((s - c[0] * p - c[1]) ** 2)))
    return (float(scale), float(dispersion))


def _long_table(counts, sheet, kept, values, variance):
    import numpy as np
    import pandas as pd
    mask = np.ascontiguousarray(kept.T)  # (libraries, constructs): selecting with it is library-major

    def per_library(column):
        return np.broadcast_to(column, mask.shape)[mask]

    guide_type = pd.CategoricalDtype(pd.Index(counts.guide_names))
    small = counts.guides.astype(np.int32 if len(counts.guide_names) < 2 ** 31 else np.int64)
    data = {"guide%d" % (p + 1): pd.Categorical.from_codes(per_library(small[:, p]), dtype=guide_type, validate=False)
            for p in range(counts.guides.shape[1])}
    if counts.constructs is not None:
        data["construct"] = per_library(counts.constructs)
    libs = per_library(np.arange(mask.shape[0], dtype=np.int32)[:, None])
    for name in ("sample", "replicate", "library"):
        codes, levels = pd.factorize(sheet[name])
        data[name] = pd.Categorical.from_codes(codes.astype(np.int32)[libs], categories=levels)
    data["lfc"] = values.T[mask]
    if variance is None:
        data["weight"] = np.ones(int(mask.sum()))
    else:
        weight = 1.0 / variance.T[mask]
        data["weight"] = weight / weight.mean()
    index = pd.Index(per_library(np.arange(mask.shape[1])), name="row")
    return pd.DataFrame(data, index=index, copy=False)


def _dropped(counts, keep, column, min_reference):
    import numpy as np
    import pandas as pd
    parts = []
    for reference, kept in keep.items():
        rows = np.flatnonzero(~kept)
        part = {"guide%d" % (p + 1): np.where(counts.guides[rows, p] >= 0,
                                               counts.guide_names[np.maximum(counts.guides[rows, p], 0)], "")
                for p in range(counts.guides.shape[1])}
        if counts.constructs is not None:
            part["construct"] = counts.constructs[rows]
        reads = counts.counts[rows, column[reference]]
        part.update(reference=reference, reads=reads,
                    reason=["fewer than %g reads in the reference" % min_reference] * len(rows))
        parts.append(pd.DataFrame(part))
    return pd.concat(parts, ignore_index=True)


def _qc(sheet, counts, column, kept, values, centres, centred_on):
    import numpy as np
    import pandas as pd
    correlation = np.full(len(sheet), np.nan)
    for sample, group in sheet.groupby("sample", sort=False).groups.items():
        group = list(group)
        for j in group:
            others = [np.corrcoef(values[both, j], values[both, k])[0, 1] for k in group if k != j
                      for both in [kept[:, j] & kept[:, k]] if both.sum() > 2]
            correlation[j] = np.mean(others) if others else np.nan
    return pd.DataFrame({
        "library": sheet.library, "sample": sheet["sample"], "replicate": sheet.replicate, "reference": sheet.reference,
        "reads": counts.counts[:, [column[l] for l in sheet.library]].sum(axis=0), "kept": kept.sum(axis=0),
        "dropped": (~kept).sum(axis=0), "centre": centres, "centred_on": centred_on, "correlation": correlation})
