"""kestrov-fit: fit a screen (log fold changes, or read counts with their sample sheet), write the result tables,
plots and run record, print the top hits."""
import argparse
import math
import os
import sys
import time

from kestrov_tools.calls.error_rates import GENE_BAND, check_call
from kestrov_tools.engine.options import (COMMAND_LINE_DEFAULTS, DEFAULT_ITERATIONS, EFFICACY_MODELS,
                                          INTERACTION_MODELS, NOISE_MODELS)

EXIT_OK, EXIT_ERROR, EXIT_INPUT, EXIT_WARNING, EXIT_INTERRUPTED = 0, 1, 2, 3, 130
EPILOG = """exit status: 0 done; 2 bad options or input, or an output folder that cannot take the results
(nothing fitted, nothing written); 3 results written but not to be trusted as they stand (a fit that
did not converge, the exact method's failures, plots that could not be drawn: see the warning);
1 the fit failed or its results could not be written (nothing left behind); 130 interrupted
(nothing left behind)."""


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a whole number, not %r" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 or more, not %d" % value)
    return value


def _finite(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number, not %r" % text) from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("must be a finite number, not %r" % text)
    return value


def _probability(text):
    value = _finite(text)
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError("must lie between 0 and 1, not %r" % text)
    return value


def _non_negative(text):
    value = _finite(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 or more, not %r" % text)
    return value


def _positive(text):
    value = _finite(text)
    if value <= 0:
        raise argparse.ArgumentTypeError("must be more than 0, not %r" % text)
    return value


def _column_list(text):
    names = [name.strip() for name in text.split(",")]
    if not 1 <= len(names) <= 4 or "" in names or len(set(names)) != len(names):
        raise argparse.ArgumentTypeError("expected one to four distinct column names separated by commas, not %r"
                                         % text)
    return tuple(names)


def _name_list(text):
    names = [name.strip() for name in text.split(",")]
    if "" in names:
        raise argparse.ArgumentTypeError("expected names separated by commas, not %r" % text)
    return list(dict.fromkeys(names))


def _group_list(text):
    pairs = [item.split("=", 1) for item in text.split(",")]
    if any(len(pair) != 2 or not pair[0].strip() for pair in pairs):
        raise argparse.ArgumentTypeError("expected sample=group pairs separated by commas, not %r" % text)
    groups = {sample.strip(): group.strip() for sample, group in pairs}
    if len(groups) != len(pairs):
        raise argparse.ArgumentTypeError("a sample is given more than one group in %r" % text)
    return groups


def _column(text):
    if not text.strip():
        raise argparse.ArgumentTypeError("expected a column name")
    return text


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # exit status 2 with one line, like every other bad input
        self.exit(EXIT_INPUT, "%s: %s\n" % (self.prog, message))


class _Version(argparse.Action):
    """--version without loading the extension unless asked."""

    def __call__(self, parser, namespace, values, option_string=None):
        import kestrov
        import kestrov_tools
        print("kestrov-fit %s (kestrov extension %s)"
              % (kestrov_tools.__version__, getattr(kestrov, "__version__", "of unknown version")))
        parser.exit(EXIT_OK)


# Options one method does not use (their parser default is None, so that giving one is seen).
UNUSED = {"exact": ("hit_by", "lfsr", "guide_column", "gene_column", "samples", "controls", "interactions", "tol",
                    "noise", "efficacy", "top", "shared", "groups", "gene_band", "essentials", "nonessentials",
                    "order_offsets", "nonnegative_efficacy", "guide_effects"),
          "variational": ("force",)}
# What the options above stand for when not given (run.json records these).
DEFAULTS = dict(COMMAND_LINE_DEFAULTS, force=False, order_offsets=False, nonnegative_efficacy=False,
                guide_effects=False, gene_band=GENE_BAND, top=10, guide_column="guide", gene_column="gene",
                sample_column="sample", value_column="lfc")


def parse(argv):
    parser = _Parser(prog="kestrov-fit", epilog=EPILOG,
                     description="Fit a combinatorial CRISPR knockout screen of one to four guides per construct,\n"
                                 "from log fold changes or from read counts with their sample sheet.",
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("table", help="screen table (comma-, tab- or semicolon-separated text, optionally gzipped, or "
                        "Parquet): guide1..guideK (K from 1 to 4), sample, lfc and optionally weight; with --samples, "
                        "a count table: guide1..guideK and one column of read counts per library")
    parser.add_argument("--guides", required=True, help="guide annotation, in the same formats: guide, gene, and "
                        "optionally control (yes for the guides of control genes)")
    parser.add_argument("--samples", default=None, help="the sample sheet of a count table: library, sample, "
                        "replicate, reference (the library each is compared with); makes TABLE a count table")
    parser.add_argument("--constructs", default=None,
                        help="counts: the construct table (construct, guide1..guideK) of a count table that names its "
                             "constructs in one column instead of guide columns")
    parser.add_argument("--construct-column", type=_column, default=None,
                        help="counts: the count table's column of construct names (default construct)")
    parser.add_argument("--controls", type=_name_list, default=None,
                        help="control genes, separated by commas, beside those flagged in the guide annotation")
    parser.add_argument("--reference", type=_column, default=None,
                        help="counts: the reference library of those whose reference is empty in the sample sheet")
    parser.add_argument("--min-reference", type=_non_negative, default=None,
                        help="counts: drop constructs with fewer reads than this in their reference (default 30)")
    parser.add_argument("--pseudocount", type=_positive, default=None,
                        help="counts: reads added to every count before the log ratio (default 0.5)")
    parser.add_argument("--interactions", choices=INTERACTION_MODELS, default=None,
                        help="variational: a term for every gene pair, triple and quadruple of a construct, each "
                             "order with its own prior (default), or one term per construct for its gene set")
    parser.add_argument("--out", required=True,
                        help="folder for the results: new, empty, or an earlier result of kestrov-fit (replaced)")
    parser.add_argument("--version", action=_Version, nargs=0, help="show the version and exit")
    parser.add_argument("--method", choices=("variational", "exact"), default="variational",
                        help="estimator (default: variational; exact: the original update rules, for reproducing "
                             "earlier analyses)")
    parser.add_argument("--max-iterations", type=_positive_int, default=None,
                        help="iteration budget (default: %d variational, 50 exact)" % DEFAULT_ITERATIONS)
    parser.add_argument("--threshold", type=_finite, default=None,
                        help="variational: call a hit below this s-value (or lfsr, see --hit-by; default 0.05); "
                             "exact: stop when the error changes by no more than this (default 1e-4)")
    parser.add_argument("--hit-by", choices=("svalue", "lfsr"), default=None,
                        help="variational: call hits by s-value (the expected share of wrong calls among all calls "
                             "at least as strong; default) or by each cell's own lfsr")
    parser.add_argument("--lfsr", type=_probability, default=None, help="same as --hit-by lfsr --threshold LFSR")
    parser.add_argument("--gene-band", type=_non_negative, default=None, metavar="BAND",
                        help="variational: a gene is called where its effect is, with small probability, within this "
                             "of 0 or of the other sign (default %g, in the values' units)" % GENE_BAND)
    parser.add_argument("--essentials", default=None, metavar="FILE",
                        help="variational: a file of essential gene names (one a line): the summary and run.json say "
                             "how many are called (judged, not fitted)")
    parser.add_argument("--nonessentials", default=None, metavar="FILE",
                        help="variational: a file of non-essential gene names (one a line): how many are called and "
                             "the AUC of the gene effects (not available where they are the controls)")
    parser.add_argument("--tol", type=_finite, default=None, help="variational: stop when the ELBO gain per "
                        "observation of an iteration falls below this (default %s)" % ("%g" % COMMAND_LINE_DEFAULTS["tol"]).replace("e-0", "e-"))
    parser.add_argument("--noise", choices=NOISE_MODELS, default=None,
                        help="variational: one noise precision per sample with a learned share of outliers "
                             "(contaminated; what auto, the default, fits), one per observation (robust) or "
                             "one per sample")
    parser.add_argument("--efficacy", choices=EFFICACY_MODELS, default=None,
                        help="variational: each guide's efficacy per sample, pooled around its own (default; how "
                             "much it varies between samples is learned), or one efficacy per guide")
    parser.add_argument("--order-offsets", action="store_true", default=None,
                        help="variational: where control-only constructs identify it, an offset per sample for the "
                             "constructs of two (three, four) targeted genes, beside the one the controls show")
    parser.add_argument("--nonnegative-efficacy", action="store_true", default=None,
                        help="variational: every guide's efficacy held at or above zero")
    parser.add_argument("--guide-effects", action="store_true", default=None,
                        help="variational: what each guide does beyond its gene, per guide and sample, its spread "
                             "learned")
    parser.add_argument("--shared", action="store_true", default=None,
                        help="variational: interactions shared by the samples of a group, each sample with its own "
                             "deviation (writes differential.csv); groups from --groups or the sample sheet's group "
                             "column (default: all samples one group)")
    parser.add_argument("--groups", type=_group_list, default=None,
                        help="variational: the groups of samples of the shared model, as sample=group pairs separated "
                             "by commas (a sample not named: a group of its own); implies --shared")
    parser.add_argument("--force", action="store_true", default=None, help="exact: go on when the error rises")
    parser.add_argument("--guide-columns", type=_column_list, default=None,
                        help="the table's one to four guide columns, separated by commas (default: guide1..guideK "
                             "as the table has them)")
    parser.add_argument("--sample-column", type=_column, default=None,
                        help="the table's sample column (default sample)")
    parser.add_argument("--value-column", type=_column, default=None,
                        help="the table's column of log fold changes (default lfc)")
    parser.add_argument("--guide-column", type=_column, default=None,
                        help="the annotation's guide column (default guide)")
    parser.add_argument("--gene-column", type=_column, default=None,
                        help="the annotation's gene column (default gene)")
    parser.add_argument("--observations", action="store_true",
                        help="also write observations.csv.gz: every input row with its fitted value")
    parser.add_argument("--top", type=_positive_int, default=None, help="hits to print at the end (default 10)")
    parser.add_argument("--quiet", action="store_true", help="no progress")
    parser.add_argument("--no-plots", action="store_true", help="write no plots (they need matplotlib)")
    options = parser.parse_args(argv)
    # Options whose parser default is None were given only when not None: an option the chosen method
    # does not use is refused rather than silently ignored.
    unused = UNUSED[options.method]
    given = [name for name in unused if getattr(options, name) is not None]
    if given:
        parser.error("argument --%s: not used by --method %s" % (given[0].replace("_", "-"), options.method))
    if options.lfsr is not None:
        if options.threshold is not None or options.hit_by == "svalue":
            parser.error("argument --lfsr: not allowed with --threshold or --hit-by svalue (it sets both)")
        options.hit_by, options.threshold = "lfsr", options.lfsr
    counting = ("constructs", "construct_column", "reference", "min_reference", "pseudocount")
    if options.samples is None:
        given = [name for name in counting if getattr(options, name) is not None]
        if given:
            parser.error("argument --%s: needs --samples (it reads counts)" % given[0].replace("_", "-"))
    else:
        given = [name for name in ("guide_columns", "sample_column", "value_column")
                 if getattr(options, name) is not None]
        if given:
            parser.error("argument --%s: not used with --samples (a count table's guide columns are guide1..guideK)"
                         % given[0].replace("_", "-"))
    for name, default in DEFAULTS.items():
        if getattr(options, name) is None:
            setattr(options, name, default)
    if options.method == "variational":
        options.hit_by = options.hit_by or "svalue"
        options.threshold = 0.05 if options.threshold is None else options.threshold
        try:
            check_call(options.threshold, options.hit_by)  # fit's own rule, said as the command line says it
        except ValueError:
            parser.error("argument --threshold: must lie between 0 and 1, not %r" % options.threshold)
    else:
        options.threshold = 1e-4 if options.threshold is None else options.threshold
        options.guide_columns = options.guide_columns or ("guide1", "guide2", "guide3")
        if len(options.guide_columns) != 3:
            parser.error("argument --guide-columns: --method exact takes three guide columns")
    options.max_iterations = options.max_iterations or (DEFAULT_ITERATIONS if options.method == "variational" else 50)
    return options


class _QuietPipe:
    """sys.stdout that goes quiet when the reader has gone (`| head`): the results are written all the same."""

    def __init__(self, stream):
        self.stream, self.gone = stream, False

    def _guard(self, call, *args):
        if self.gone:
            return None
        try:
            return call(*args)
        except BrokenPipeError:
            self.gone = True
            devnull = os.open(os.devnull, os.O_WRONLY)  # what is still buffered goes nowhere, quietly
            os.dup2(devnull, self.stream.fileno())
            os.close(devnull)
            return None

    def write(self, text):
        self._guard(self.stream.write, text)
        return len(text)

    def flush(self):
        self._guard(self.stream.flush)

    def __getattr__(self, name):
        return getattr(self.stream, name)


def warn(message, warnings, now=True):
    warnings.append(message)
    if now:
        print("kestrov-fit: warning: %s" % message, file=sys.stderr)


def main(argv=None):
    saved = sys.stdout
    sys.stdout = _QuietPipe(saved)
    try:
        return _main(argv)
    except KeyboardInterrupt:
        print("kestrov-fit: interrupted; nothing written", file=sys.stderr)
        return EXIT_INTERRUPTED
    finally:
        sys.stdout.flush()
        sys.stdout = saved


def _main(argv):
    options = parse(argv)
    from kestrov_tools.report.output import Output, OutputError

    warnings = []
    try:
        output = Output(options.out, {"--" + role if role != "table" else "TABLE": path for role, path in (
            ("table", options.table), ("guides", options.guides), ("samples", options.samples),
            ("constructs", options.constructs)) if path is not None})
    except OutputError as error:
        print("kestrov-fit: %s" % error, file=sys.stderr)
        return EXIT_INPUT
    from kestrov_tools.engine.progress import Progress
    bar = Progress(options.max_iterations, False if options.quiet else None, delay=0) \
        if options.method == "variational" else None
    try:
        return _run(argv, options, output, warnings, bar)
    finally:
        if bar is not None:
            bar.close()  # before any last line, which would otherwise share the progress line
        output.discard()


def _plotting_available():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def _run(argv, options, output, warnings, bar):
    plots = not options.no_plots and _plotting_available()
    if not options.no_plots and not plots:
        warn("matplotlib is not installed, so no plots are drawn (pip install 'kestrov[plots]', or pass --no-plots)",
             warnings)
    if options.method == "exact":
        warn("--method exact runs the original update rules, kept to reproduce earlier analyses; they are not stable, "
             "and on screens simulated from the model their estimates recover little: use the default method for "
             "new work", warnings)
    from kestrov_tools.pipeline import fit

    timings, started = {}, time.perf_counter()
    try:
        if options.method == "exact":
            result = fit(options.table, options.guides, method="exact", max_iterations=options.max_iterations,
                         threshold=options.threshold, force=options.force, verbose=not options.quiet,
                         guide_columns=options.guide_columns, sample_column=options.sample_column,
                         value_column=options.value_column)
        else:
            result = fit(options.table, options.guides, max_iterations=options.max_iterations,
                         threshold=options.threshold, hit_by=options.hit_by, tol=options.tol, noise=options.noise,
                         efficacy=options.efficacy, interactions=options.interactions, progress=bar, guide_column=options.guide_column,
                         gene_column=options.gene_column, shared=options.shared, groups=options.groups,
                         gene_band=options.gene_band, order_offsets=options.order_offsets,
                         nonnegative_efficacy=options.nonnegative_efficacy, guide_effects=options.guide_effects,
                         essentials=options.essentials, nonessentials=options.nonessentials,
                         **_table_options(options))
    except (ValueError, OSError, ImportError) as error:
        if bar is not None:
            bar.close()
        for line in str(error).splitlines() or [type(error).__name__]:  # a sheet's faults: one line each
            print("kestrov-fit: %s" % line, file=sys.stderr)
        return EXIT_INPUT
    except BaseException as error:
        # A fit that diverged, ran out of memory, or (exact engine) failed in its own way: one line,
        # nothing written. The exact engine's failure derives from BaseException, not Exception.
        if not isinstance(error, (FloatingPointError, MemoryError)) and type(error).__name__ != "InferenceFailure":
            raise
        if bar is not None:
            bar.close()
        print("kestrov-fit: the fit failed (%s): %s" % (type(error).__name__, error), file=sys.stderr)
        return EXIT_ERROR
    timings["reading and fitting"] = time.perf_counter() - started
    if options.method == "variational":
        timings["fitting"] = result.seconds

    said = len(warnings)
    status = _judge(result, options, warnings)
    try:
        if bar is not None:
            bar.stage("writing")
        started = time.perf_counter()
        _write_tables(result, options, output)
        timings["writing"] = time.perf_counter() - started
        if plots:
            started = time.perf_counter()
            try:
                from kestrov_tools.report.plots import plot_all
                plot_all(result, output.staging)
            except Exception as error:  # the tables are what matter: keep them, say what failed
                for name in os.listdir(output.staging):  # and no partial set of plots
                    if name.endswith(".png"):
                        os.remove(output.file(name))
                warn("the plots could not be drawn (%s: %s); the tables are written" % (type(error).__name__, error),
                     warnings, now=False)
                status = EXIT_WARNING
            timings["plotting"] = time.perf_counter() - started
        from kestrov_tools.report import run_record
        inputs = {role: path for role, path in (("table", options.table), ("guides", options.guides),
                                                ("samples", options.samples), ("constructs", options.constructs),
                                                ("essentials", getattr(options, "essentials", None)),
                                                ("nonessentials", getattr(options, "nonessentials", None)))
                  if path is not None}
        run_record.write(output.file("run.json"),
                         run_record.record(argv, _recorded(options, result), inputs, result, timings, list(warnings)))
        output.commit()
    except OSError as error:
        if bar is not None:
            bar.close()
        print("kestrov-fit: the results could not be written to %s: %s" % (options.out, error), file=sys.stderr)
        return EXIT_ERROR
    if bar is not None:
        bar.close()

    if options.method == "exact":
        print("best iteration %d of %d, mean absolute error %.4g; results in %s"
              % (result.best_iteration, len(result.history), result.error if result.best_iteration else math.nan,
                 options.out))
    else:
        summary = result.summary(top=options.top)
        changes = getattr(result, "fold_changes", None)
        if changes is not None and changes.message not in summary:  # what the count path dropped, and why
            print(changes.message)
        print(summary)
        print("Results in %s" % options.out)
    for message in warnings[said:]:  # after the summary, where they are seen
        print("kestrov-fit: warning: %s" % message, file=sys.stderr)
    return status


def _table_options(options):
    """What the fit is told of the table: its columns, or (--samples) the count path's options."""
    controls = {} if options.controls is None else {"controls": options.controls}
    if options.samples is None:
        return dict(controls, guide_columns=options.guide_columns, sample_column=options.sample_column,
                    value_column=options.value_column)
    # Only the options given: their defaults are those of kestrov_tools.lfc, said in one place.
    counting = {name: getattr(options, name) for name in ("constructs", "construct_column", "reference",
                                                          "min_reference", "pseudocount")
                if getattr(options, name) is not None}
    return dict(controls, samples=options.samples, counts_options=counting)


def _recorded(options, result=None):
    recorded = {k: v for k, v in vars(options).items() if k not in ("table", "guides", "samples", "constructs", "out",
                                                                    "lfsr", "version", "essentials", "nonessentials")}
    recorded["guide_columns"] = None if options.guide_columns is None else list(options.guide_columns)
    if getattr(result, "differential", None) is not None:
        recorded["shared"] = True
    else:  # the per-sample fit's record as it was
        recorded.pop("shared", None), recorded.pop("groups", None)
    changes = getattr(result, "fold_changes", None)
    if changes is not None:  # the values the count path used, defaults included
        recorded.update({k: changes.options[k] for k in ("min_reference", "pseudocount") if k in changes.options})
    return recorded


def _judge(result, options, warnings):
    """EXIT_WARNING, with the warnings said, for a fit whose results are not to be trusted as they are."""
    import numpy as np
    status = EXIT_OK
    if options.method == "variational":
        if result.aliased:  # honest as written (split, wide, no call), but a user must know why
            warn("genes seen only together, which no observation tells apart: %s; each has an equal share of their "
                 "summed effect with a wide sd, and none is called alone" % result.aliased, warnings, now=False)
        if not result.converged:
            warn("the fit did not converge within %d iterations (its ELBO was still rising); its results are "
                 "written, but rerun with a larger --max-iterations before using them" % result.n_iterations, warnings,
                 now=False)
            status = EXIT_WARNING
        return status
    if result.best_iteration <= 1 < len(result.history):
        warn("the error never fell below that of the first iteration, so the results are those of the starting "
             "values", warnings, now=False)
        status = EXIT_WARNING
    tau = result.observations["tau"].to_numpy()
    bad = int(np.sum(~(tau > 0)))
    if bad:
        warn("%d of %d observations end with a precision that is not positive, which no model allows; the fit "
             "has broken down" % (bad, len(tau)), warnings, now=False)
        status = EXIT_WARNING
    return status


def _write_tables(result, options, output):
    if options.method == "exact":
        names = ("guides", "genes", "triples", "interactions")
        result.history.to_frame().rename_axis("iteration").to_csv(output.file("history.csv"))
    else:
        names = ("genes", "gene_summary", "guides", "interactions")
        result.elbo.to_frame().join(result.mae).to_csv(output.file("history.csv"))
    for name in names:
        getattr(result, name).to_csv(output.file(name + ".csv"), index=False)
    if options.method == "variational":
        for name in ("pairs", "triples"):  # the views by order that have cells
            view = getattr(result, name, None)
            if view is not None and len(view):
                view.to_csv(output.file(name + ".csv"), index=False)
        for name in ("differential", "qc", "dropped"):  # the shared model's; from counts only
            table = getattr(result, name, None)
            if table is not None:
                table.to_csv(output.file(name + ".csv"), index=False)
    if options.observations:
        write_observations(result.observations, output.file("observations.csv.gz"))


def write_observations(observations, path):
    """Every input row with its fit, gzip-compressed: the observed values with the digits they were read
    with, the model's values to 6 significant digits, well inside their posterior uncertainty."""
    table = observations.assign(observed=observations["observed"].astype(str))  # shortest text that reads back
    table.to_csv(path, index=False, float_format="%.6g",
                 compression={"method": "gzip", "compresslevel": 1, "mtime": 0})


if __name__ == "__main__":
    sys.exit(main())
