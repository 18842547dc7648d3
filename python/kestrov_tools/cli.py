"""kestrov-fit: fit a screen table and write the result tables and plots."""
import argparse
import os
import sys

from kestrov_tools.fit import fit


def main(argv=None):
    parser = argparse.ArgumentParser(prog="kestrov-fit", description="Fit a triple-guide CRISPR screen with kestrov.")
    parser.add_argument("table", help="CSV with one observation per row: guide1, guide2, guide3, sample, lfc")
    parser.add_argument("--guides", required=True, help="CSV annotation: guide, gene (and optionally control)")
    parser.add_argument("--out", required=True, help="directory for the result tables and plots")
    parser.add_argument("--max-iterations", type=int, default=50)
    parser.add_argument("--threshold", type=float, default=1e-4, help="stop when the error changes by no more")
    parser.add_argument("--quiet", action="store_true", help="no progress line per iteration")
    parser.add_argument("--no-plots", action="store_true")
    options = parser.parse_args(argv)
    try:
        result = fit(options.table, options.guides, max_iterations=options.max_iterations,
                     threshold=options.threshold, verbose=not options.quiet)
    except (ValueError, OSError) as error:
        print("kestrov-fit: %s" % error, file=sys.stderr)
        return 2
    os.makedirs(options.out, exist_ok=True)
    for name in ("guides", "genes", "triples", "interactions", "observations"):
        getattr(result, name).to_csv(os.path.join(options.out, name + ".csv"), index=False)
    result.history.to_frame().rename_axis("iteration").to_csv(os.path.join(options.out, "history.csv"))
    if not options.no_plots:
        from kestrov_tools.plots import plot_fit, plot_history
        plot_history(result, os.path.join(options.out, "history.png"))
        plot_fit(result, os.path.join(options.out, "fit.png"))
    print("best iteration %d of %d, mean absolute error %.4g; results in %s"
          % (result.best_iteration, len(result.history), result.error, options.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
