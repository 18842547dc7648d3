"""fit: a screen through every stage in turn, reading, design, engine, calls and results."""
import time

from kestrov_tools.calls.error_rates import GENE_BAND, check_band, check_call
from kestrov_tools.calls.reference_lists import check_matched, read_names, separation
from kestrov_tools.design.coded_screen import engine_columns, needs_intercept
from kestrov_tools.design.fold_changes import lfc
from kestrov_tools.engine.options import DEFAULT_ITERATIONS, ENGINE_OPTIONS, NOISE_MODELS, PRIOR_DEFAULTS
from kestrov_tools.engine.progress import Progress
from kestrov_tools.engine.variational import fitted_noise, group_codes, run_variational
from kestrov_tools.reading.screen_table import GUIDES
from kestrov_tools.results.from_engine import build
from kestrov_tools.results.exact_fit import fit_exact


def fit(table, guides, method="variational", samples=None, controls=None, counts_options=None,
        max_iterations=DEFAULT_ITERATIONS, threshold=None, hit_by="svalue", progress=None, guide_columns=None,
        sample_column="sample", value_column="lfc", weight_column="weight", guide_column="guide", gene_column="gene",
        shared=None, groups=None, gene_band=GENE_BAND, essentials=None, nonessentials=None, **options):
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
    each call's own; never where a call's own lfsr is above 0.2. A gene is called against no effect: an
    |effect| within gene_band (default 0.1, in the values' units) of 0, by its lfssr (the posterior
    probability of an effect within the band or of the other sign) and the s-values made from it.
    essentials, nonessentials: reference lists of gene names (a list, or a file of names one a line):
    result.reference and the summary say how well the gene calls separate them; they are judged, never
    fitted (controls are). options are its priors and schedule (mu_x, p_x, ..., warmup, tol; see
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
    kestrov_tools.engine.progress.Progress the caller owns.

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
    if method == "exact":
        unused = [name for name, value in (("gene_band", gene_band != GENE_BAND), ("essentials", essentials is not None),
                                           ("nonessentials", nonessentials is not None)) if value]
        if unused:
            raise ValueError("%s is not used by method='exact'" % unused[0])
        return _fit_exact(table, guides, max_iterations, threshold, guide_columns, sample_column, value_column,
                          shared=shared, groups=groups, samples=samples, controls=controls,
                          counts_options=counts_options, hit_by=hit_by, progress=progress,
                          weight_column=weight_column, guide_column=guide_column, gene_column=gene_column, **options)
    threshold, noise = check_variational(method, shared, groups, threshold, hit_by, max_iterations, options)
    check_band(gene_band)
    references = read_names(essentials, "essentials"), read_names(nonessentials, "nonessentials")
    owned = not isinstance(progress, Progress)
    bar = Progress(int(max_iterations), progress) if owned else progress
    try:
        bar.stage("reading")
        fold_changes, annotation = _fold_changes(table, samples, guides, controls, counts_options,
                                                 guide_column, gene_column)
        screen = engine_columns(table if fold_changes is None else fold_changes, annotation, controls, guide_columns,
                                sample_column, value_column, weight_column, guide_column, gene_column)
        options.setdefault("intercept", needs_intercept(screen))
        controls_of_screen = [screen.gene_names[g] for g in screen.controls]
        for argument, names in zip(("essentials", "nonessentials"), references):
            if names is not None:  # before the fit: a list of other names is a mistake to say at once
                check_matched(names, screen.gene_names, controls_of_screen, argument)
        codes, names = _groups(shared, groups, fold_changes, screen)
        noise = fitted_noise(noise)
        bar.stage("fitting")
        started = time.perf_counter()
        raw = run_variational(screen, codes, max_iterations=int(max_iterations), callback=bar, noise=noise, **options)
        seconds = time.perf_counter() - started
        bar.stage("making the tables")
        learn = tuple(bool(options.get(name, PRIOR_DEFAULTS[name])) for name in ("learn_rho", "learn_p_s"))
        result = build(raw, screen, threshold, seconds, noise=noise, noise_elbo={noise: float(raw["elbo"][-1])},
                       p_x=options.get("p_x", PRIOR_DEFAULTS["p_x"]), p_y=options.get("p_y", PRIOR_DEFAULTS["p_y"]),
                       hit_by=hit_by, fold_changes=fold_changes, learn=learn, group_names=names)
        result.gene_band = gene_band
        if any(names is not None for names in references):
            result.reference = separation(result.gene_summary, controls_of_screen, *references)
        return result
    finally:
        if owned:
            bar.close()


def check_variational(method, shared, groups, threshold, hit_by, max_iterations, options):
    """Every option of a variational fit checked, once, before anything is read: (threshold, noise model)."""
    _check_shared(shared, groups)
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
    return threshold, noise


def _check_shared(shared, groups):
    if shared is not None and shared not in (True, False, 0, 1):
        raise ValueError("shared must be True or False, not %r" % (shared,))
    if groups is not None and shared is not None and not shared:
        raise ValueError("groups are given with shared=False: groups are for the shared model (shared=True)")


def _fit_exact(table, guides, max_iterations, threshold, guide_columns, sample_column, value_column, shared, groups,
               **given):
    """method="exact": the options it does not use refused, then fit_exact."""
    _check_shared(shared, groups)
    if shared or groups is not None:
        raise ValueError("%s is not used by method='exact'" % ("groups" if groups is not None else "shared"))
    defaults = dict(samples=None, controls=None, counts_options=None, hit_by="svalue", progress=None,
                    weight_column="weight", guide_column="guide", gene_column="gene")
    unused = [name for name, default in defaults.items()
              if (given[name] is not None if default is None else given[name] != default)]
    if unused:
        raise ValueError("%s is not used by method='exact'" % unused[0])
    options = {name: value for name, value in given.items() if name not in defaults}
    return fit_exact(table, guides, max_iterations=max_iterations, guide_columns=guide_columns or GUIDES,
                     threshold=1e-4 if threshold is None else threshold,
                     sample_column=sample_column, value_column=value_column, **options)


def _fold_changes(table, samples, guides, controls, counts_options, guide_column, gene_column):
    """(the fold changes, when fitted from counts or given a FoldChanges; the guide annotation, as read by lfc
    here where it read it by the same columns, else as given)."""
    if samples is not None:
        fold_changes = lfc(table, samples, guides=guides, controls=controls, **(counts_options or {}))
        read = fold_changes.annotation
        same = read is not None and read.columns == (guide_column, gene_column, "control")
        return fold_changes, read if same else guides
    if counts_options:
        raise ValueError("counts_options need a count table and its sample sheet (samples=...)")
    if hasattr(table, "qc") and hasattr(table, "dropped"):
        return table, guides
    return None, guides


def _groups(shared, groups, fold_changes, screen):
    """(group code per sample, group names) of the shared model, from `groups` or the sample sheet's; (None, None)
    for per-sample calls."""
    sheet_groups = getattr(fold_changes, "groups", None) or None
    if groups is None and shared is not False and sheet_groups is not None:
        groups = {sample: group for sample, group in sheet_groups.items() if sample in set(screen.sample_names)}
    shared = bool(shared) or groups is not None
    return group_codes(groups, list(screen.sample_names)) if shared else (None, None)
