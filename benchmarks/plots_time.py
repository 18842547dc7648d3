"""Seconds per plot of plot_all on the main job's fit (the published paralog screen, from counts).

    python benchmarks/plots_time.py [--cache FIT.pkl] [--out DIR] [--before REV] [--repeat N]

Fits the screen once as examples/fit_real_screen.py does (with --cache: loads the pickled fit when the
file exists, else fits and writes it), then writes every plot of plot_all into DIR (default: a temporary
directory) and prints the seconds of each, the computation of its data included, and of plot_all as a
whole: CPU seconds of the process, which on a quiet machine are the wall seconds (drawing is one thread)
and on a shared one do not count the time others hold the cores. With --before REV: the plotting code of this tree and that of git revision REV draw the same fit
in turn, each in a fresh process (matplotlib's import charged to the first plot in both), N rounds; the
least seconds of each plot for either and their ratio. The machine is shared: the rounds alternate so
that load falls on both alike.
"""
import argparse
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time

from kestrov_tools import fit
from kestrov_tools.report import plots, qc_plots

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples", "data", "dede2020")


def main_job_fit(cache):
    if cache and os.path.exists(cache):
        with open(cache, "rb") as handle:
            return pickle.load(handle)
    result = fit(os.path.join(DATA, "counts.txt.gz"), os.path.join(DATA, "guides.csv"),
                 samples=os.path.join(DATA, "samples.csv"), progress=False,
                 counts_options=dict(constructs=os.path.join(DATA, "constructs.csv.gz"), construct_column="GENE"))
    if cache:  # the engine's arrays are memoryviews, which do not pickle; the plots never read them
        import dataclasses
        import numpy as np
        raw = {k: np.asarray(v) if isinstance(v, memoryview) else v for k, v in (result.raw or {}).items()}
        with open(cache, "wb") as handle:
            pickle.dump(dataclasses.replace(result, raw=raw), handle)
    return result


def timed_plot_all(result, out):
    """plot_all, with the seconds of each file: every plot function plot_all reaches by name is wrapped,
    the outermost call charged to the file it writes; the doubles' table to doubles.png."""
    seconds, depth, originals = {}, [0], {}

    def wrap(module, name, file_of):
        function = originals[module, name] = getattr(module, name)

        def timed(*args, **kwargs):
            depth[0] += 1
            start = time.process_time()
            try:
                return function(*args, **kwargs)
            finally:
                depth[0] -= 1
                if not depth[0]:
                    key = file_of(args)
                    seconds[key] = seconds.get(key, 0.0) + time.process_time() - start
        setattr(module, name, timed)

    for name in [n for n in dir(plots) if n.startswith("plot_") and n != "plot_all"]:
        wrap(plots, name, lambda args: os.path.basename(args[1]))
    wrap(plots, "double_effects", lambda args: "doubles.png")
    wrap(qc_plots, "plot_qc", lambda args: os.path.basename(args[1]))
    try:
        start = time.process_time()
        paths = plots.plot_all(result, out)
        total = time.process_time() - start
    finally:
        for (module, name), function in originals.items():
            setattr(module, name, function)
    return [(os.path.basename(p), seconds.get(os.path.basename(p), float("nan")), os.path.getsize(p))
            for p in paths], total


def this_tree():
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python")


def tree_at(revision, into):
    """The python/ directory of the repository at revision, extracted into a directory of its own."""
    top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=os.path.dirname(os.path.abspath(__file__)),
                         check=True, capture_output=True, text=True).stdout.strip()
    archive = subprocess.run(["git", "archive", revision, "python"], cwd=top, check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", into], input=archive, check=True)
    return os.path.join(into, "python")


def time_in_fresh_process(tree, cache, out):
    """One timed plot_all by the plotting code under tree, in its own process."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([tree, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--cache", cache, "--out", out, "--json"],
                          env=environment, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def compare(revision, cache, rounds):
    work = tempfile.mkdtemp(prefix="kestrov_plots_")
    os.makedirs(os.path.join(work, "before"))
    trees = {"before": tree_at(revision, os.path.join(work, "before")), "after": this_tree()}
    best = {}
    for _ in range(rounds):
        for name, tree in trees.items():
            seconds = time_in_fresh_process(tree, cache, os.path.join(work, "png_" + name))
            for plot, took in seconds.items():
                best[name, plot] = min(took, best.get((name, plot), float("inf")))
    plots_drawn = list(dict.fromkeys(p for _, p in best))
    print("%-12s %8s %8s %8s   (least of %d rounds; before: %s)" % ("plot", "before", "after", "ratio", rounds,
                                                                     revision))
    for plot in plots_drawn:
        before, after = best.get(("before", plot), float("nan")), best.get(("after", plot), float("nan"))
        print("%-12s %8.2f %8.2f %7.1fx" % (plot, before, after, before / after))
    print("PNGs in %s" % work, file=sys.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", help="pickle of the fit: read when present, else written")
    parser.add_argument("--out", help="directory for the PNGs (default: a temporary one)")
    parser.add_argument("--before", metavar="REV", help="also time the plotting code of this git revision")
    parser.add_argument("--repeat", type=int, default=3, help="rounds with --before (default 3)")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    start = time.perf_counter()
    cache = options.cache or (os.path.join(tempfile.mkdtemp(prefix="kestrov_fit_"), "fit.pkl")
                              if options.before else None)
    result = main_job_fit(cache)
    loaded = time.perf_counter() - start
    if options.before:
        print("fit (or load): %.1f s, %d observations" % (loaded, len(result.observations)))
        compare(options.before, cache, options.repeat)
        sys.exit(0)
    out = options.out or tempfile.mkdtemp(prefix="kestrov_plots_")
    os.makedirs(out, exist_ok=True)
    rows, total = timed_plot_all(result, out)
    if options.json:
        print(json.dumps(dict([(name, took) for name, took, _ in rows], plot_all=total)))
        sys.exit(0)
    print("fit (or load): %.1f s, %d observations" % (loaded, len(result.observations)))
    print("%-12s %8s %10s" % ("plot", "seconds", "bytes"))
    for name, took, size in rows:
        print("%-12s %8.2f %10d" % (name, took, size))
    print("%-12s %8.2f" % ("plot_all", total))
    print("PNGs in %s" % out, file=sys.stderr)
