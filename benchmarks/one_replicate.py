"""One replicate, two constructs a cell: the whole path from counts, judged against the truth, before and after.

    PYTHONPATH=$PWD/python python benchmarks/one_replicate.py [--before CHECKOUT] [--seeds 0 1 2]

simulate_counts("pairs", n_genes=60, guides_per_gene=3, n_samples=4, replicates=1, guide_sets=2, noise=0.2,
efficacy_correlation=0.5), clean and with 2 % outlying constructs; each code version (this checkout; with
--before, also CHECKOUT with its extension in CHECKOUT/build/dev) reads the counts with its own lfc and
fits with its defaults, in a fresh process. Per screen: pair calls (hit), those null or of the wrong sign,
the |effect| > 0.6 called with the right sign, and the sum of the calls' lfsr (what they expect wrong).
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from checkouts import environment  # noqa: E402

RUN = r"""
import sys, warnings
import numpy as np
warnings.simplefilter("ignore")
from kestrov_tools import fit, lfc, simulate_counts
for outliers in (0.0, 0.02):
    for seed in map(int, sys.argv[1:]):
        counts, sheet, guides, truth = simulate_counts("pairs", n_genes=60, guides_per_gene=3, n_samples=4,
                                                       replicates=1, guide_sets=2, efficacy_correlation=0.5,
                                                       outliers=outliers, seed=seed, noise=0.2)
        result = fit(lfc(counts, sheet, guides=guides), guides, progress=False)
        cells = truth["interactions"]
        cells = cells[cells.order == 2][["gene1", "gene2", "sample", "effect"]].rename(columns={"effect": "true"})
        m = result.pairs.merge(cells, on=["gene1", "gene2", "sample"], how="left").fillna({"true": 0.0})
        bad = m.hit & ((m.true == 0) | (np.sign(m.true) != np.sign(m.effect)))
        strong = m.true.abs() > 0.6
        print("| %g %% | %d | %d | %d (%.1f %%) | %d of %d | %.1f |" % (
            100 * outliers, seed, m.hit.sum(), bad.sum(), 100 * bad.sum() / max(m.hit.sum(), 1),
            (m.hit & strong & ~bad).sum(), strong.sum(), m.lfsr[m.hit].sum()), flush=True)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="another checkout, with its extension built in build/dev")
    parser.add_argument("--seeds", nargs="+", default=["0", "1", "2"])
    args = parser.parse_args()
    versions = ([("before", os.path.abspath(args.before))] if args.before else []) + \
        [("after" if args.before else "this", os.path.dirname(HERE))]
    for version, checkout in versions:
        print("\n%s (%s):\n\n| outliers | seed | calls | bad | strong found | sum of the calls' lfsr |\n"
              "|---|---|---|---|---|---|" % (version, checkout), flush=True)
        subprocess.run([sys.executable, "-c", RUN] + args.seeds, env=environment(checkout), check=True)


if __name__ == "__main__":
    main()
