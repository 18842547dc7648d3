"""Fitting a screen: the variational estimator by default, the exact one on request."""
import time

from kestrov_tools.error_rates import check_call
from kestrov_tools.screen import GUIDES

ENGINE_OPTIONS = ("mu_x", "p_x", "mu_y", "p_y", "mu_r", "p_r", "a0", "rho", "p_s", "b0", "learn_rho", "learn_p_s",
                  "learn_b0", "noise", "warmup", "tol", "interactions", "max_order", "intercept", "p_b", "efficacy", "q",
                  "learn_q", "pi", "k", "learn_pi", "learn_k", "accelerate", "learn_p_r")


def fit(table, guides, method="variational", samples=None, controls=None, counts_options=None, max_iterations=500,
        threshold=None, hit_by="svalue", progress=None, guide_columns=None, sample_column="sample", value_column="lfc",
        weight_column="weight", guide_column="guide", gene_column="gene", shared=None, groups=None, **options):
    """Fits a screen and returns its named result tables.

    table: log fold changes, one row per construct, sample and replicate (replicates are kept as
    separate observations): a DataFrame, a CSV, TSV or Parquet file, or a kestrov_tools.lfc result,
    with guide columns guide1..guideK (K from 1 to 4; an empty cell is an empty slot), sample, lfc
    and optionally weight (names configurable). Or, with `samples` (a sample sheet), a count table:
    kestrov_tools.lfc(table, samples, guides=guides, controls=controls, **counts_options) makes the
    fold changes first, and the result keeps its qc and dropped tables. guides: guide -> gene (a
    DataFrame or file with columns guide, gene and optionally control, or a dict). controls: control
    genes (non-targeting, safe-targeting, or known to do nothing) beside those the annotation flags.

    method="variational" (default): kestrov.fit_variational; returns a VariationalFit with the
    tables genes, gene_summary, guides, interactions (with pairs and triples views) and observations.
    Calls (hit) are made where hit_by ("svalue", the default, or "lfsr") is below threshold (default
    0.05): by s-value the threshold bounds the expected share of wrong calls among all calls, by lfsr
    each call's own. options are its priors and schedule (mu_x, p_x, ..., warmup, tol; see
    help(kestrov.fit_variational)).
    noise="auto" (default) fits the contaminated model once: one precision per sample, with a learned
    share of outliers (per sample) of a lower precision, which the data set anywhere from none (one
    precision per sample) to a robust fit; result.noise is then "contaminated" and the summary gives
    the outlier share per sample. "contaminated", "observation" (a Gamma precision per observation,
    Student-t) or "sample" fits that model.
    efficacy: "sample" (default; each guide's efficacy per sample, pooled around its own with a learned
    precision q, so that guides may work differently in different cell lines) or "guide" (one per guide);
    result.efficacy_variation says how much it varies.
    interactions: "orders" (default; a term for every pair, triple, ... of a construct's targeting
    genes, each order with its own prior) or "set" (one term per construct for its whole gene set).
    intercept (an offset per sample): by default fitted where some construct holds no targeting
    guide or constructs target different numbers of genes, which is what pins it (see the code).
    progress: a progress line for fits of more than a second (None: when on a terminal), or a
    kestrov_tools.progress.Progress the caller owns.

    shared=True fits interactions shared by the samples of a group, each sample with its own deviation
    (s = a + delta, both spike and slab); the calls then hold, per cell, the shared effect and the
    deviation (result.differential) with their own error rates. groups: None (every sample in one
    group), a dict sample -> group name (a sample not named, or with an empty name: a group of its
    own), or a sequence of group names, one per sample in the order the table first shows them; from
    counts, the sample sheet's optional group column. Groups given (or a sheet with a group column)
    and shared unset mean shared=True.

    method="exact": kestrov.start_inference as kestrov_tools.fit_exact does (triples only;
    threshold: on the change of the error, default 1e-4; options: verbose, force, priors); returns
    an ExactFit.
    """
    if shared is not None and shared not in (True, False, 0, 1):
        raise ValueError("shared must be True or False, not %r" % (shared,))
    if groups is not None and shared is not None and not shared:
        raise ValueError("groups are given with shared=False: groups are for the shared model (shared=True)")
    if method == "exact":
        if shared or groups is not None:
            raise ValueError("%s is not used by method='exact'" % ("groups" if groups is not None else "shared"))
        from kestrov_tools.exact import fit_exact
        unused = [name for name, value, default in (
            ("samples", samples, None), ("controls", controls, None), ("counts_options", counts_options, None),
            ("hit_by", hit_by, "svalue"), ("progress", progress, None), ("weight_column", weight_column, "weight"),
            ("guide_column", guide_column, "guide"), ("gene_column", gene_column, "gene"))
            if (value is not None if default is None else value != default)]
        if unused:
            raise ValueError("%s is not used by method='exact'" % unused[0])
        return fit_exact(table, guides, max_iterations=max_iterations, guide_columns=guide_columns or GUIDES,
                         threshold=1e-4 if threshold is None else threshold,
                         sample_column=sample_column, value_column=value_column, **options)
    if method != "variational":
        raise ValueError("method must be 'variational' or 'exact', not %r" % (method,))
    unknown = sorted(set(options) - set(ENGINE_OPTIONS))
    if unknown:
        raise ValueError("unknown option %s (options: %s)" % (", ".join(map(repr, unknown)), ", ".join(ENGINE_OPTIONS)))
    threshold = 0.05 if threshold is None else threshold
    check_call(threshold, hit_by)
    if int(max_iterations) < 1:
        raise ValueError("max_iterations must be 1 or more, not %r" % (max_iterations,))
    noise = options.pop("noise", "auto")
    if noise not in NOISE_MODELS:
        raise ValueError("noise must be one of %s, not %r" % (", ".join(map(repr, NOISE_MODELS)), noise))

    import numpy as np
    import kestrov
    from kestrov_tools.columns import engine_columns
    from kestrov_tools.progress import Progress
    from kestrov_tools.results import build

    owned = not isinstance(progress, Progress)
    bar = Progress(int(max_iterations), progress) if owned else progress
    try:
        bar.stage("reading")
        fold_changes = None
        if samples is not None:
            from kestrov_tools.fold_changes import lfc
            fold_changes = table = lfc(table, samples, guides=guides, controls=controls, **(counts_options or {}))
        elif counts_options:
            raise ValueError("counts_options need a count table and its sample sheet (samples=...)")
        elif hasattr(table, "qc") and hasattr(table, "dropped"):
            fold_changes = table
        columns = engine_columns(table, guides, controls, guide_columns, sample_column, value_column, weight_column,
                                 guide_column, gene_column)
        # An offset per sample is told apart from the level of the genes' effects by constructs with
        # no targeting guide, or by constructs of different numbers of targeting genes (shifting the
        # offset then moves every interaction cell, which the spike holds at 0). Where every construct
        # targets as many genes, it would leave that level to the priors.
        gene_of_slot = np.sort(columns.targeted_genes(), axis=1)
        if (gene_of_slot < 0).all():
            raise ValueError(no_targets(columns))
        distinct = ((gene_of_slot[:, 1:] != gene_of_slot[:, :-1]) & (gene_of_slot[:, 1:] >= 0)).sum(axis=1) + \
            (gene_of_slot[:, 0] >= 0)
        options.setdefault("intercept", bool(distinct.min() == 0 or distinct.min() != distinct.max()))
        sheet_groups = getattr(fold_changes, "groups", None) or None
        if groups is None and shared is not False and sheet_groups is not None:
            groups = {sample: group for sample, group in sheet_groups.items() if sample in set(columns.sample_names)}
        shared = bool(shared) or groups is not None
        codes, names = group_codes(groups, list(columns.sample_names)) if shared else (None, None)
        started = time.perf_counter()
        # The contaminated model holds both earlier choices (no outliers: one precision per sample; a
        # large share of imprecise ones: a robust fit), so the data choose within one fit.
        chosen = "contaminated" if noise == "auto" else noise
        bar.stage("fitting")
        raw = _fit_engine(kestrov.fit_variational, columns.arguments(), codes, max_iterations=int(max_iterations),
                          callback=bar, noise=chosen, **options)
        seconds = time.perf_counter() - started
        bar.stage("making the tables")
        return build(raw, columns, threshold, seconds, noise=chosen, noise_elbo={chosen: float(raw["elbo"][-1])},
                     p_x=options.get("p_x", 1.0), p_y=options.get("p_y", 0.1), hit_by=hit_by,
                     fold_changes=fold_changes, learn=(bool(options.get("learn_rho", True)),
                                                      bool(options.get("learn_p_s", True))),
                     group_names=names)
    finally:
        if owned:
            bar.close()


NOISE_MODELS = ("auto", "contaminated", "observation", "sample")


def _fit_engine(engine, arguments, codes, **options):
    """The engine's fit; with groups (per sample its group's code) the shared model."""
    import numpy as np
    if codes is None:
        return engine(**arguments, **options)
    return engine(**arguments, groups=np.asarray(codes, dtype=np.int64), **options)


def group_codes(groups, samples):
    """The group code of each sample (in the order of `samples`) and the groups' names. groups: None (one
    group, "all"), a dict (or Series) sample -> group name, or a sequence of names, one per sample; a sample
    not named or with an empty name is a group of its own, named after it."""
    if groups is None:
        return [0] * len(samples), ["all"]
    if isinstance(groups, (str, bytes)):
        raise TypeError("groups must be a dict sample -> group name or one group name per sample, not %r" % (groups,))
    if hasattr(groups, "items"):
        given = dict(groups.items())
        unknown = [sample for sample in given if sample not in set(samples)]
        if unknown:
            raise ValueError("groups: sample %r is not in the screen (its samples: %s)" % (
                unknown[0], ", ".join(map(str, samples))))
        names = [given.get(sample, "") for sample in samples]
    else:
        try:
            names = list(groups)
        except TypeError:
            raise TypeError("groups must be a dict sample -> group name or one group name per sample, not %r"
                            % (groups,)) from None
        if len(names) != len(samples):
            raise ValueError("groups: %d group names for %d samples (one per sample, in the order the table first "
                             "shows them: %s)" % (len(names), len(samples), ", ".join(map(str, samples))))
    for sample, name in zip(samples, names):
        if not isinstance(name, str):
            raise TypeError("groups: the group of sample %r must be a string, not %r" % (sample, name))
    # a sample alone is keyed by itself, apart from any group that happens to share its name
    keys = [name.strip() if name.strip() else (None, sample) for sample, name in zip(samples, names)]
    order = list(dict.fromkeys(keys))
    codes = [order.index(key) for key in keys]
    names = [key if isinstance(key, str) else str(key[1]) for key in order]
    return codes, names


def no_targets(columns):
    names = [columns.gene_names[k] for k in columns.controls]
    return "no construct targets a gene: every guide is of a control gene (%s) or an empty slot; nothing to fit" % (
        ", ".join(names))

