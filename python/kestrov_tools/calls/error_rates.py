"""Error rates of sign calls: lfsr kept in log space where it underflows, s-values, and the ranked gene summary."""
import math
import numbers

from kestrov_tools.numeric import LN10, log_normal_tail, log_sigmoid

HIT_BY = ("svalue", "lfsr")
# No call is a hit whose own error rate is above this, whatever its s-value: a hit a biologist would read as
# a coin toss is an error to them, however strong the calls ranked above it.
MOST_OWN_RATE = 0.2
# The default band of gene effects (log fold change of an average guide) that counts as no effect: a gene
# is a hit where its effect is, with small posterior probability, inside the band or of the other sign.
GENE_BAND = 0.1


def check_call(threshold, hit_by):
    if hit_by not in HIT_BY:
        raise ValueError("hit_by must be 'svalue' or 'lfsr', not %r" % (hit_by,))
    if not (isinstance(threshold, (int, float)) and 0 < threshold < 1):
        raise ValueError("threshold (the %s below which a call is a hit) must lie in (0, 1), not %r" % (hit_by, threshold))


def log10_spike_and_slab_lfsr(w, mu, var, logit_w=None):
    """log10 of the local false sign rate (1 - w) + w Phi(-|mu| / sd) of a spike-and-slab posterior.

    logit_w, when given, is used where w is near 1: there 1 - w as a difference of doubles loses
    its digits, and rounds to 0 from about 1e-16 on.
    """
    import numpy as np
    w = np.asarray(w, dtype=float)
    with np.errstate(divide="ignore"):
        log_spike, log_slab = np.log1p(-w), np.log(w)
    if logit_w is not None:
        near_one = w > 0.5
        log_spike = np.where(near_one, log_sigmoid(-np.asarray(logit_w, dtype=float)), log_spike)
        log_slab = np.where(near_one, log_sigmoid(logit_w), log_slab)
    z = np.abs(np.asarray(mu, dtype=float)) / np.sqrt(np.asarray(var, dtype=float))
    return np.logaddexp(log_spike, log_slab + log_normal_tail(z)) / LN10


def check_band(band):
    if not (isinstance(band, numbers.Real) and not isinstance(band, bool) and 0 <= band < math.inf):
        raise ValueError("gene_band (the |effect| below which a gene counts as doing nothing) must be a finite "
                         "number of 0 or more, not %r" % (band,))


def log10_normal_lfssr(effect, sd, band):
    """log10 of the local false sign-or-small rate Phi((band - |effect|) / sd) of a normal posterior: the
    probability that the effect lies within band of zero or on the other side of it."""
    import numpy as np
    effect, sd = np.abs(np.asarray(effect, dtype=float)), np.asarray(sd, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):  # an sd of 0: all mass at the effect
        z = np.where(sd > 0, (effect - band) / sd, np.where(effect > band, np.inf, -np.inf))
    return log_normal_tail(z) / LN10


def log10_normal_lfsr(effect, sd):
    """log10 of the local false sign rate Phi(-|effect| / sd) of a normal posterior."""
    import numpy as np
    return log_normal_tail(np.abs(np.asarray(effect, dtype=float)) / np.asarray(sd, dtype=float)) / LN10


def log10_svalues(log10_lfsr, families=None, units=None):
    """log10 of the s-value of each call: the mean lfsr of every call at least as strong (lower lfsr),
    i.e. the expected share of wrong signs among all calls made down to it; summed in log space so
    that the strongest calls keep their magnitude. families (one label per call): each family's calls
    ranked among themselves, so that each keeps its own share (interaction orders: pooled, the clear
    pair calls would lend their unused share of errors to the harder triples).

    units (one label per call): calls that rest on one piece of evidence (a gene set's cells under a
    shared effect) count once: the share is the lfsr summed down to a call (at most the expected number
    of units with a wrong call) over the units among them, at its least from there on (so that it never
    falls as calls are added). A unit of many strong calls then lends no share of errors to weak ones."""
    import numpy as np
    log10_lfsr = np.asarray(log10_lfsr, dtype=float)
    out = np.empty_like(log10_lfsr)
    labels = np.zeros(len(log10_lfsr), np.int64) if families is None else np.unique(np.asarray(families),
                                                                                     return_inverse=True)[1]
    for family in np.unique(labels):
        at = np.flatnonzero(labels == family)
        order = at[np.argsort(log10_lfsr[at], kind="stable")]
        running = np.logaddexp.accumulate(log10_lfsr[order] * LN10)
        if units is None:
            out[order] = (running - np.log(np.arange(1, len(order) + 1))) / LN10
            continue
        unit = np.asarray(units)[order]
        first = np.zeros(len(order), bool)
        first[np.unique(unit, return_index=True)[1]] = True
        share = (running - np.log(np.cumsum(first))) / LN10
        out[order] = np.minimum.accumulate(share[::-1])[::-1]
    return out


def svalues(lfsr):
    """The s-values of calls with these lfsr (see log10_svalues)."""
    import numpy as np
    with np.errstate(divide="ignore"):
        return 10.0 ** log10_svalues(np.log10(np.asarray(lfsr, dtype=float)))


def magnitude(log10_value):
    """A probability as text to 3 digits, down to magnitudes no double holds (1e-604, not 0)."""
    if log10_value >= -300:
        return "%.3g" % 10.0 ** log10_value
    exponent = math.floor(log10_value)
    mantissa = float("%.2g" % 10.0 ** (log10_value - exponent))
    if mantissa >= 10:  # 9.96 rounds up to 10: carry into the exponent
        mantissa, exponent = mantissa / 10, exponent + 1
    return "%.2ge%d" % (mantissa, exponent)


def with_error_rates(table, log10_lfsr, threshold, hit_by, families=None, units=None):
    """table with lfsr (accurate to its magnitude; 0 only below the smallest double), log10_lfsr, svalue
    (within each of `families`, each of `units` counted once: see log10_svalues) and hit set from
    log10_lfsr (never where the lfsr is above MOST_OWN_RATE), and rows sorted from the strongest call: by lfsr,
    then |effect|."""
    import numpy as np
    table = table.drop(columns=[c for c in ("lfsr", "log10_lfsr", "svalue", "hit") if c in table.columns])
    log10_lfsr = np.minimum(np.asarray(log10_lfsr, dtype=float), 0.0)
    lfsr = 10.0 ** log10_lfsr
    svalue = 10.0 ** log10_svalues(log10_lfsr, families, units)
    table = table.assign(lfsr=lfsr, log10_lfsr=log10_lfsr, svalue=svalue,
                         hit=((svalue if hit_by == "svalue" else lfsr) < threshold) & (lfsr <= MOST_OWN_RATE))
    order = np.lexsort((-np.abs(table.effect.to_numpy()), log10_lfsr))
    return table.iloc[order].reset_index(drop=True)


def gene_summary(genes, threshold=0.05, hit_by="svalue", unidentified=(), band=GENE_BAND):
    """One row per gene, from the strongest: gene, effect (mean over the samples of the gene's effect),
    sd (of that mean, the samples' posteriors taken as independent), lfsr and log10_lfsr (of its sign),
    lfssr and log10_lfssr (of its sign or of an |effect| within band: the null a gene call rejects),
    svalue (from the lfssr), hit, rank (1 = strongest), direction ('negative' or 'positive', the sign of the
    effect), samples. unidentified: genes the data cannot tell from another (seen only together): lfsr and
    lfssr 0.5, never a hit.

    Gene effects have no point mass at zero: by their sign alone every gene with a small sd is called, and a
    running mean led by near-certain genes stays small down to genes that do nothing. Against the band, such
    a gene's own rate is near 1 and lifts the s-value of every call ranked with it."""
    import numpy as np
    grouped = genes.assign(variance=np.square(genes.sd)).groupby("gene", sort=False)
    samples = grouped.size()
    table = grouped.agg(effect=("effect", "mean"), variance=("variance", "sum"))
    table = table.assign(sd=np.sqrt(table.pop("variance")) / samples).reset_index()
    log10_lfsr = log10_normal_lfsr(table.effect, table.sd)
    log10_lfssr = log10_normal_lfssr(table.effect, table.sd, band)
    alone = table.gene.isin(list(unidentified)).to_numpy()
    if alone.any():
        log10_lfsr = np.where(alone, math.log10(0.5), log10_lfsr)
        log10_lfssr = np.where(alone, math.log10(0.5), log10_lfssr)
    table = table.assign(_alone=alone, _log10_lfsr=np.minimum(log10_lfsr, 0.0))
    table = with_error_rates(table, log10_lfssr, threshold, hit_by)
    table["hit"] &= ~table.pop("_alone")
    sign = table.pop("_log10_lfsr")
    table = table.rename(columns={"lfsr": "lfssr", "log10_lfsr": "log10_lfssr"})
    table.insert(table.columns.get_loc("lfssr"), "lfsr", 10.0 ** sign)
    table.insert(table.columns.get_loc("lfssr"), "log10_lfsr", sign)
    table["rank"] = np.arange(1, len(table) + 1)
    table["direction"] = np.where(table.effect < 0, "negative", "positive")
    table["samples"] = samples.reindex(table.gene).to_numpy()
    return table
