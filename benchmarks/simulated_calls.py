"""Calls judged against the truth at every order, on simulated libraries whose efficacy differs by line, with and without outliers.

    PYTHONPATH=$PWD/python python benchmarks/simulated_calls.py [--before CHECKOUT] [--seeds 0 1 2]

Each screen: simulate_counts (pair or triple library, 12 genes, 3 samples x 3 replicates; interactions
at every order) with a guide's efficacy correlating 0.3 or 0.6 between samples (1: one efficacy per
guide) and 0 or 5 % outlying constructs per replicate; fold changes by kestrov_tools.lfc; then
kestrov_tools.fit with its defaults, in a fresh process for each code version (this checkout; with
--before, also another checkout with its extension built in CHECKOUT/build/dev, fitted on the same
fold changes). Per design, version and order, seeds summed: calls (hit), the share of calls null or of
the wrong sign ("bad"), and the share of |effect| > 0.6 called with the right sign ("strong").
"""
import argparse
import json
import os
import pickle
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from checkouts import environment  # noqa: E402
STRONG = 0.6
DESIGNS = [(library, correlation, outliers) for library in ("pairs", "triples")
           for correlation in (1.0, 0.6, 0.3) for outliers in (0.0, 0.05)]

FIT = r"""
import pickle, sys, warnings
warnings.simplefilter("ignore")
from kestrov_tools import fit
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        fold_changes, guides = pickle.load(f)
    result = fit(fold_changes, guides, progress=False)
    cells = result.interactions
    genes = [c for c in cells.columns if c.startswith("gene")]
    out = cells[genes + ["order", "sample", "effect", "hit"]].copy()
    with open(path + ".fit", "wb") as f:
        pickle.dump((out, int(result.n_iterations), str(result.noise)), f)
"""


def key(frame):
    genes = [c for c in frame.columns if c.startswith("gene")]
    return [tuple(sorted(g for g in row if isinstance(g, str) and g)) + (s,)
            for row, s in zip(frame[genes].itertuples(index=False), frame["sample"])]


def screens(folder, seeds):
    from kestrov_tools import lfc, simulate_counts
    made = []
    for library, correlation, outliers in DESIGNS:
        for seed in seeds:
            counts, sheet, guides, truth = simulate_counts(library, n_samples=3, replicates=3, seed=seed,
                                                           efficacy_correlation=correlation, outliers=outliers)
            path = os.path.join(folder, "%s_%g_%g_%d.pkl" % (library, correlation, outliers, seed))
            with open(path, "wb") as f:
                pickle.dump((lfc(counts, sheet, guides=guides), guides), f)
            cells = truth["interactions"]
            made.append((library, correlation, outliers, seed, path,
                         pd.DataFrame({"key": key(cells), "order": cells.order, "truth": cells.effect})))
    return made


def judged(fitted, truth):
    got = pd.DataFrame({"key": key(fitted), "effect": fitted.effect.to_numpy(), "hit": fitted.hit.to_numpy()})
    cells = truth.merge(got, on="key", how="left")
    hit = cells.hit.fillna(False).astype(bool).to_numpy()
    right = hit & (cells.truth.to_numpy() != 0) & (np.sign(cells.effect.to_numpy()) == np.sign(cells.truth.to_numpy()))
    strong = np.abs(cells.truth.to_numpy()) > STRONG
    return pd.DataFrame({"order": cells.order, "calls": hit, "bad": hit & ~right, "strong": strong,
                         "strong_called": strong & right}).groupby("order").sum()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="another checkout, with its extension built in build/dev")
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    args = parser.parse_args()
    versions = [("after", os.path.dirname(HERE))]
    if args.before:
        versions.insert(0, ("before", os.path.abspath(args.before)))
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        made = screens(folder, args.seeds)
        for version, checkout in versions:
            subprocess.run([sys.executable, "-c", FIT] + [m[4] for m in made], env=environment(checkout), check=True)
            for library, correlation, outliers, seed, path, truth in made:
                with open(path + ".fit", "rb") as f:
                    fitted, iterations, noise = pickle.load(f)
                for order, row in judged(fitted, truth).iterrows():
                    rows.append(dict(library=library, correlation=correlation, outliers=outliers, version=version,
                                     order=order, seed=seed, iterations=iterations, noise=noise, **row))
    frame = pd.DataFrame(rows)
    total = frame.groupby(["library", "correlation", "outliers", "order", "version"], sort=False)[
        ["calls", "bad", "strong", "strong_called"]].sum().reset_index()
    print("| library | efficacy correlation | outliers | order | version | calls | bad | strong called |")
    print("|---|---|---|---|---|---|---|---|")
    for _, r in total.iterrows():
        print("| %s | %g | %g %% | %d | %s | %d | %.1f %% | %.1f %% of %d |" % (
            r.library, r.correlation, 100 * r.outliers, r.order, r.version, r.calls,
            100 * r.bad / max(r.calls, 1), 100 * r.strong_called / max(r.strong, 1), r.strong))
    print(json.dumps(frame.groupby("version").iterations.describe().to_dict()))


if __name__ == "__main__":
    main()
