"""A simulated triple library from read counts: triples beside pairs and singles through controls, with replicates.

    python examples/fit_simulated_library.py [output directory, default out/simulated]

Draws the counts of a library with interactions at both orders, fits it as the real screen is fitted
(counts and a sample sheet), and prints the calls of each order against the truth.
"""
import os
import sys

import numpy as np

from kestrov_tools import fit, simulate_counts
from kestrov_tools.report.plots import plot_all

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join("out", "simulated")
# Guides work differently in different cell lines: their efficacy correlates 0.5 between samples.
counts, samples, guides, truth = simulate_counts("triples", n_genes=16, seed=0, efficacy_correlation=0.5)
print("Simulated %d constructs of up to three guides (%d genes, %d control guides) in %d libraries.\n"
      % (len(counts), guides.gene.nunique() - 1, guides.control.astype(bool).sum(), len(samples)))
result = fit(counts, guides, samples=samples)
print(result.summary(top=5))

print("\nAgainst the truth:")
genes = result.genes.merge(truth["y"], on=["gene", "sample"])
print("  gene effects correlate %.4f" % np.corrcoef(genes.effect, genes.y)[0, 1])
for k in sorted(result.interactions.order.unique()):
    names = ["gene%d" % (p + 1) for p in range(k)] + ["sample"]
    true = truth["interactions"][truth["interactions"].order == k][names + ["effect"]]
    cells = result.order(k).merge(true, on=names, suffixes=("", "_true"))
    wrong = cells.hit & ((cells.effect_true == 0) | (np.sign(cells.effect_true) != np.sign(cells.effect)))
    strong = cells.effect_true.abs() > 0.6
    print("  order %d: effects correlate %.4f; %d calls, %d null or of the wrong sign; %d of %d strong ones called"
          % (k, np.corrcoef(cells.effect, cells.effect_true)[0, 1], cells.hit.sum(), wrong.sum(),
             (cells.hit & strong).sum(), strong.sum()))

os.makedirs(out, exist_ok=True)
print("\nPlots: %s" % ", ".join(plot_all(result, out)))
