"""kestrov-fit: fit a screen table, write the result tables and plots, print the top hits."""
import argparse
import math
import os
import sys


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


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # exit status 2 with one line, like every other bad input
        self.exit(2, "%s: %s\n" % (self.prog, message))


def parse(argv):
    parser = _Parser(prog="kestrov-fit", description="Fit a triple-guide CRISPR knockout screen.")
    parser.add_argument("table", help="screen table (CSV, TSV or Parquet): guide1, guide2, guide3, sample, lfc")
    parser.add_argument("--guides", required=True, help="guide annotation (CSV, TSV or Parquet): guide, gene")
    parser.add_argument("--out", required=True, help="directory for the result tables and plots")
    parser.add_argument("--method", choices=("variational", "exact"), default="variational",
                        help="estimator (default: variational)")
    parser.add_argument("--max-iterations", type=_positive_int, default=None,
                        help="iteration budget (default: 500 variational, 50 exact)")
    parser.add_argument("--lfsr", type=_probability, default=0.05,
                        help="call an interaction a hit below this local false sign rate (default 0.05)")
    parser.add_argument("--tol", type=_finite, default=1e-6, help="variational: stop when the ELBO gain per "
                        "observation of an iteration falls below this (default 1e-6)")
    parser.add_argument("--noise", choices=("auto", "observation", "sample"), default="auto",
                        help="variational: one noise precision per observation (robust) or per sample; "
                             "auto (default) fits both and keeps the higher ELBO")
    parser.add_argument("--threshold", type=_finite, default=1e-4,
                        help="exact: stop when the error changes by no more than this")
    parser.add_argument("--force", action="store_true", help="exact: go on when the error rises")
    parser.add_argument("--top", type=_positive_int, default=10, help="hits to print at the end (default 10)")
    parser.add_argument("--quiet", action="store_true", help="no progress")
    parser.add_argument("--no-plots", action="store_true")
    options = parser.parse_args(argv)
    if os.path.exists(options.out) and not os.path.isdir(options.out):
        parser.exit(2, "kestrov-fit: --out %s exists and is not a directory\n" % options.out)
    return options


def main(argv=None):
    options = parse(argv)
    from kestrov_tools.fitting import fit

    try:
        os.makedirs(options.out, exist_ok=True)
        if options.method == "exact":
            result = fit(options.table, options.guides, method="exact", max_iterations=options.max_iterations or 50,
                         threshold=options.threshold, force=options.force, verbose=not options.quiet)
        else:
            result = fit(options.table, options.guides, max_iterations=options.max_iterations or 500,
                         threshold=options.lfsr, tol=options.tol, noise=options.noise,
                         progress=False if options.quiet else None)
    except (ValueError, OSError, ImportError) as error:
        print("kestrov-fit: %s" % error, file=sys.stderr)
        return 2

    if options.method == "exact":
        tables = ("guides", "genes", "triples", "interactions", "observations")
        result.history.to_frame().rename_axis("iteration").to_csv(os.path.join(options.out, "history.csv"))
    else:
        tables = ("genes", "guides", "interactions", "observations")
        result.elbo.to_frame().join(result.mae).to_csv(os.path.join(options.out, "history.csv"))
    for name in tables:
        getattr(result, name).to_csv(os.path.join(options.out, name + ".csv"), index=False)
    if not options.no_plots:
        from kestrov_tools.plots import plot_all
        plot_all(result, options.out)
    if options.method == "exact":
        print("best iteration %d of %d, mean absolute error %.4g; results in %s"
              % (result.best_iteration, len(result.history), result.error, options.out))
    else:
        print(result.summary(top=options.top))
        print("Results in %s" % options.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
