"""How often the reported 95 % intervals hold the simulated truth, before and after a change.

    python benchmarks/interval_coverage.py [--before CHECKOUT] [--seeds 0 1 2]

The designs of tests/test_uncertainty.py (kestrov_tools.simulate: plain, noisy, 5 % outliers, a partial
design), fitted with kestrov_tools.fit's defaults in a fresh process per code version. Per design and
version, seeds pooled: the share of gene effects within 1.96 sd of the truth, of interaction cells whose
interval holds the truth (all, and the true non-zero ones), and the sd of the relative efficacies'
standardised errors. The README promises 90-98 % for gene effects.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from checkouts import environment  # noqa: E402

SETTINGS = {"plain": {}, "noisy": dict(noise=0.5), "outliers": dict(outliers=0.05),
            "partial design": dict(n_genes=20, design=0.3)}

RUN = r"""
import json, sys, warnings
import numpy as np, pandas as pd
warnings.simplefilter("ignore")
from kestrov_tools import fit, simulate
settings, seeds = json.loads(sys.argv[1]), json.loads(sys.argv[2])
genes, inside, true_inside, errors = [], [], [], []
for seed in seeds:
    table, annotation, truth = simulate(seed=seed, **settings)
    result = fit(table, annotation, progress=False)
    g = result.genes.merge(truth["y"], on=["gene", "sample"])
    genes += list(np.abs(g.effect - g.y) <= 1.96 * g.sd)
    i = result.interactions.merge(truth["interaction"], on=["gene1", "gene2", "gene3", "sample"],
                                  suffixes=("", "_true"))
    held = (i.low <= i.effect_true) & (i.effect_true <= i.high)
    inside += list(held)
    true_inside += list(held[i.effect_true != 0])
    x = result.guides.merge(truth["x"], on=["guide", "gene"])
    errors += list(((x.efficacy - x.x) / x.sd).dropna())
print(json.dumps({"genes": float(np.mean(genes)), "cells": float(np.mean(inside)),
                  "true cells": float(np.mean(true_inside)), "efficacy z sd": float(np.std(errors))}))
"""


def measure(checkout, settings, seeds):
    env = environment(checkout) if checkout else dict(os.environ)
    out = subprocess.run([sys.executable, "-c", RUN, json.dumps(settings), json.dumps(seeds)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before")
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    args = parser.parse_args()
    versions = ([("before", args.before)] if args.before else []) + [("this", None)]
    print("%-16s %-7s %7s %7s %11s %15s" % ("design", "version", "genes", "cells", "true cells", "efficacy z sd"))
    for name, settings in SETTINGS.items():
        for version, checkout in versions:
            m = measure(checkout, settings, args.seeds)
            print("%-16s %-7s %6.1f%% %6.1f%% %10.1f%% %15.2f" % (name, version, 100 * m["genes"], 100 * m["cells"],
                                                                 100 * m["true cells"], m["efficacy z sd"]),
                  flush=True)
