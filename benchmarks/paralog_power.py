"""Power on paralog libraries: kestrov's pair calls beside the z-test's, judged against the truth of simulated screens.

    PYTHONPATH=$PWD/python python benchmarks/paralog_power.py [--seeds 0 1 2] [--pairs 300] [--samples 3]

Each screen: simulate_counts("pairs", families=True): every gene in one gene pair, its guide pairs and
each guide with controls, replicates, read counts; kestrov_tools.lfc, then kestrov_tools.fit with its
defaults (calls: hit, s-value < 0.05) and kestrov_tools.calls.baselines.pair_scores (z-test, Benjamini-Hochberg
0.05 per sample) on the same fold changes. Designs: the simulation's own noise ("clean") and the growth
noise of the reference measurement, sd 0.5 ("noisy"). Per screen and in total: interacting cells,
true calls, false calls (no interaction, or the wrong sign), and the share of |effect| > 0.6 called.
"""
import argparse
import time

import numpy as np
import pandas as pd

from kestrov_tools import fit, lfc, simulate_counts
from kestrov_tools.calls.baselines import pair_scores

DESIGNS = {"clean": dict(noise=0.1), "noisy": dict(noise=0.5)}
STRONG = 0.6
KEY = ["gene1", "gene2", "sample"]


def judged(called, estimate, truth):
    true = called & (truth != 0) & (np.sign(estimate) == np.sign(truth))
    strong = np.abs(truth) > STRONG
    return dict(calls=int(called.sum()), true=int(true.sum()), false=int((called & ~true).sum()),
                strong=int(strong.sum()), strong_called=int((true & strong).sum()))


def screen(design, seed, pairs, samples, replicates):
    counts, sheet, guides, truth = simulate_counts("pairs", n_genes=2 * pairs, families=True, n_samples=samples,
                                                   replicates=replicates, seed=seed, **DESIGNS[design])
    fold_changes = lfc(counts, sheet, guides=guides)
    started = time.perf_counter()
    result = fit(fold_changes, guides, progress=False)
    seconds = time.perf_counter() - started
    cells = truth["interactions"]
    cells = cells[cells.order == 2][KEY + ["effect"]].rename(columns={"effect": "truth"})
    cells = cells.merge(result.pairs[KEY + ["effect", "hit"]], on=KEY, how="left") \
        .merge(pair_scores(fold_changes, guides)[KEY + ["naive", "call"]], on=KEY, how="left")
    cells[["hit", "call"]] = cells[["hit", "call"]].fillna(False).astype(bool)
    rows = []
    for scorer, called, estimate in (("kestrov", cells.hit, cells.effect), ("z-test", cells.call, cells.naive)):
        rows.append(dict(design=design, seed=seed, scorer=scorer, interacting=int((cells.truth != 0).sum()),
                         **judged(called.to_numpy(), estimate.to_numpy(), cells.truth.to_numpy()),
                         noise=result.noise if scorer == "kestrov" else "", seconds=seconds if scorer == "kestrov"
                         else np.nan))
    return rows


def table(rows):
    frame = pd.DataFrame(rows)
    total = frame.groupby(["design", "scorer"], sort=False)[["interacting", "calls", "true", "false", "strong",
                                                              "strong_called"]].sum().reset_index()
    frame = pd.concat([frame, total.assign(seed="all")], ignore_index=True)
    frame["strong recall"] = frame.strong_called / frame.strong
    frame["false share"] = frame["false"] / frame.calls.where(frame.calls > 0)
    return frame[["design", "seed", "scorer", "interacting", "calls", "true", "false", "false share", "strong",
                  "strong recall", "noise", "seconds"]]


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--pairs", type=int, default=300, help="gene pairs per screen (default 300)")
    parser.add_argument("--samples", type=int, default=3, help="cell lines (default 3)")
    parser.add_argument("--replicates", type=int, default=3)
    parser.add_argument("--designs", nargs="+", choices=sorted(DESIGNS), default=list(DESIGNS))
    options = parser.parse_args()
    rows = [row for design in options.designs for seed in options.seeds
            for row in screen(design, seed, options.pairs, options.samples, options.replicates)]
    frame = table(rows)
    print(frame.to_string(index=False, na_rep="", float_format=lambda v: "%.3g" % v))
