"""The main job: simulate a triple-guide screen with interactions, fit it, and show what the fit recovers.

    python examples/fit_simulated_screen.py [output directory, default out/]
"""
import os
import sys

import numpy as np

from kestrov_tools import fit, simulate
from kestrov_tools.report.plots import plot_all

out = sys.argv[1] if len(sys.argv) > 1 else "out"
table, guides, truth = simulate(n_genes=12, guides_per_gene=3, n_samples=3, noise=0.2, interaction_rate=0.2,
                                outliers=0.05, seed=2, efficacy_correlation=0.5)
print("Simulated %d observations: %d guides of %d genes in %d samples; a fifth of the gene triples interact;"
      % (len(table), len(guides), guides.gene.nunique(), table["sample"].nunique()))
print("noise sd 0.2, and 5 % of the observations carry an extra heavy-tailed (t, 2 df) error; a guide's efficacy")
print("correlates 0.5 between samples.\n")

result = fit(table, guides)
print(result.summary(top=5))

genes = result.genes.merge(truth["y"], on=["gene", "sample"])
cells = result.interactions.merge(truth["interaction"], on=["gene1", "gene2", "gene3", "sample"])
main = np.corrcoef(result.observations["main"], truth["observations"]["main"])[0, 1]
called, strong = cells.hit, cells.effect_y.abs() > 0.5
wrong = called & ((cells.effect_y == 0) | (np.sign(cells.effect_y) != np.sign(cells.effect_x)))
print("\nAgainst the truth:")
print("  main effects (sum of the three guide x gene terms) correlate %.5f" % main)
print("  gene effects correlate %.5f" % np.corrcoef(genes.effect, genes.y)[0, 1])
print("  interaction effects correlate %.4f" % np.corrcoef(cells.effect_x, cells.effect_y)[0, 1])
print("  %d of %d true interactions with |effect| > 0.5 called; %d calls in all, %d of them null or of the wrong sign"
      % ((called & strong).sum(), strong.sum(), called.sum(), wrong.sum()))

os.makedirs(out, exist_ok=True)
paths = plot_all(result, out)
print("\nPlots: %s" % ", ".join(paths))
