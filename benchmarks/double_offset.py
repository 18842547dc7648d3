"""Calls and the controls' fitted offset on simulated pair screens whose doubles sit below additivity.

    PYTHONPATH=$PWD/build/dev:$PWD/python python benchmarks/double_offset.py [--before CHECKOUT] [--seeds 0 1 2]

Each screen: simulate_counts (pair library, 20 genes, 30 % of the pairs interacting with effects
Normal(0, 1), balanced in sign, 2 samples x 3 replicates, control-only constructs) with every double
shifted by --offset (default -0.15) from additivity; fold changes by kestrov_tools.lfc; then
kestrov_tools.fit with its defaults, and order_offsets=True where the version has the option, in a
fresh process per code version (this checkout; with --before, also another checkout with its
extension built in CHECKOUT/build/dev, on the same fold changes). Per version and seed: calls, the share null or of the wrong sign ("bad"), the share positive,
and per sample what the control-only constructs show (their mean fold change) against their fitted
value, and the fitted offset of doubles where the version reports one.
"""
import argparse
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

FIT = r"""
import pickle, sys, warnings
warnings.simplefilter("ignore")
import numpy as np
from kestrov_tools import fit
from kestrov_tools.engine.options import declarations
asked = {"order_offsets": True} if "order_offsets" in declarations() else {}  # where the version has them
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        fold_changes, guides = pickle.load(f)
    result = fit(fold_changes, guides, progress=False, **asked)
    cells = result.interactions
    out = cells[["gene1", "gene2", "sample", "effect", "hit"]].copy()
    obs = result.observations
    controls = set(guides.guide[guides.control == "yes"])
    only = obs.guide1.isin(controls) & obs.guide2.isin(controls)
    shown = obs[only].groupby("sample")["observed"].mean()
    fitted = obs[only].groupby("sample")["fitted"].mean()
    offsets = getattr(result, "offsets", None)
    with open(path + ".fit", "wb") as f:
        pickle.dump((out, shown, fitted, offsets), f)
"""


def screens(folder, seeds, offset):
    from kestrov_tools import lfc, simulate_counts
    made = []
    for seed in seeds:
        counts, sheet, guides, truth = simulate_counts("pairs", n_genes=20, n_samples=2, replicates=3, seed=seed,
                                                       interaction_rate=0.3, double_offset=offset)
        path = os.path.join(folder, "pairs_%d.pkl" % seed)
        with open(path, "wb") as f:
            pickle.dump((lfc(counts, sheet, guides=guides), guides), f)
        cells = truth["interactions"]
        made.append((seed, path, cells[cells.order == 2]))
    return made


def judged(fitted, truth):
    key = lambda a, b, s: list(zip(np.minimum(a, b), np.maximum(a, b), s))  # noqa: E731
    got = pd.DataFrame({"key": key(fitted.gene1, fitted.gene2, fitted["sample"]), "effect": fitted.effect.to_numpy(),
                        "hit": fitted.hit.to_numpy()})
    cells = pd.DataFrame({"key": key(truth.gene1, truth.gene2, truth["sample"]), "truth": truth.effect.to_numpy()})
    cells = cells.merge(got, on="key", how="left")
    hit = cells.hit.fillna(False).astype(bool).to_numpy()
    sign = np.sign(cells.effect.to_numpy())
    right = hit & (cells.truth.to_numpy() != 0) & (sign == np.sign(cells.truth.to_numpy()))
    return int(hit.sum()), int((hit & ~right).sum()), int((hit & (sign > 0)).sum())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="another checkout, with its extension built in build/dev")
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--offset", type=float, default=-0.15)
    args = parser.parse_args()
    versions = [("after", os.path.dirname(HERE))]
    if args.before:
        versions.insert(0, ("before", os.path.abspath(args.before)))
    print("| version | seed | calls | bad | positive | controls: shown / fitted (per sample) | doubles' offset |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        made = screens(folder, args.seeds, args.offset)
        for version, checkout in versions:
            subprocess.run([sys.executable, "-c", FIT] + [m[1] for m in made], env=environment(checkout), check=True)
            total = np.zeros(3, dtype=int)
            worst = 0.0
            for seed, path, truth in made:
                with open(path + ".fit", "rb") as f:
                    fitted, shown, fitted_controls, offsets = pickle.load(f)
                calls, bad, positive = judged(fitted, truth)
                total += (calls, bad, positive)
                gap = (fitted_controls - shown).abs().max()
                worst = max(worst, gap)
                pairs = " ".join("%+.3f / %+.3f" % (shown[s], fitted_controls[s]) for s in shown.index)
                got = "" if offsets is None else " ".join("%+.3f" % v for v in offsets[offsets.order == 2].offset)
                print("| %s | %d | %d | %.1f %% | %.1f %% | %s | %s |" % (
                    version, seed, calls, 100 * bad / max(calls, 1), 100 * positive / max(calls, 1), pairs, got))
            calls, bad, positive = total
            print("| %s | all | %d | %.1f %% | %.1f %% | largest gap %.3f | |" % (
                version, calls, 100 * bad / max(calls, 1), 100 * positive / max(calls, 1), worst))


if __name__ == "__main__":
    main()
