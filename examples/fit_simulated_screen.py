"""The main job: simulate a triple-guide screen, fit it, and show what the fit recovers.

    python examples/fit_simulated_screen.py [output directory, default out/]
"""
import os
import sys

import numpy as np

from kestrov_tools import fit, simulate
from kestrov_tools.plots import plot_fit, plot_history

out = sys.argv[1] if len(sys.argv) > 1 else "out"
table, guides, truth = simulate(n_genes=12, guides_per_gene=3, n_samples=3, seed=1)
print("Simulated %d observations of %d guides in %d genes, %d samples."
      % (len(table), len(guides), guides.gene.nunique(), table["sample"].nunique()))

result = fit(table, guides, max_iterations=30, force=True)
print("Mean absolute error per iteration:", " ".join("%.3g" % v for v in result.history))
print("Parameters of iteration %d (lowest error %.3g; the observations' mean absolute value is %.3g)."
      % (result.best_iteration, result.error, np.mean(np.abs(table.lfc))))

genes = result.genes.merge(truth["y"], on=["gene", "sample"])
effects = np.corrcoef(genes["effect"], genes["y"])[0, 1]
fitted = np.corrcoef(result.observations["observed"], result.observations["fitted"])[0, 1]
print("Recovered: gene effects correlate %.2f with the truth; fitted values %.2f with the observations." % (effects, fitted))
print("Not recovered: guide efficacies stay near their prior mean 1 (held there to keep the fit stable),")
print("and interaction effects are not identified from these starting values.")

os.makedirs(out, exist_ok=True)
plot_history(result, os.path.join(out, "history.png"))
plot_fit(result, os.path.join(out, "fit.png"))
print("Plots written to %s/history.png and %s/fit.png." % (out, out))
