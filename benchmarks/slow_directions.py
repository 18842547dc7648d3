"""Which directions plain coordinate ascent crawls along, on the main job's screen (or any fold-change
table): the state after sweep k and k + 1 of plain fits (accelerate=False; a fit stopped after k
sweeps is the first k sweeps of a longer one, bit for bit), compared.

    python benchmarks/slow_directions.py [sample|observation] [fold-change pickle]

Per sweep k: the ELBO gain per observation; the change of the fitted values, sum w dF^2, and the share
of it in the largest one and ten of the connected groups of genes (genes linked by a construct),
with how many of those ten hold a gene whose guides' mean efficacy is below 0.3 in magnitude and how
many hold a cell whose call changes before the end; the exchange between each pair cell's effect
and its two genes' effects in that sample (correlation and slope of d(cell) on d(gene A + gene B));
the intercepts' change; and the hyperparameters (log b0, rho and log p_s of the pairs).
"""
import os
import pickle
import sys

import numpy as np

import kestrov
from kestrov_tools.design.coded_screen import engine_columns

DEDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "data", "dede2020")
SWEEPS = (12, 16, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65)


def fold_changes(path):
    if path:
        with open(path, "rb") as f:
            return pickle.load(f)
    from kestrov_tools.design.fold_changes import lfc
    return lfc(os.path.join(DEDE, "counts.txt.gz"), os.path.join(DEDE, "samples.csv"),
               guides=os.path.join(DEDE, "guides.csv"), constructs=os.path.join(DEDE, "constructs.csv.gz"),
               construct_column="GENE")


def groups(columns):
    """Connected group of every gene (genes joined by a construct), and of every observation."""
    genes = columns.targeted_genes()
    parent = np.arange(len(columns.gene_of_guide) and genes.max() + 1)

    def find(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a
    for row in np.unique(genes, axis=0):
        held = row[row >= 0]
        for g in held[1:]:
            parent[find(g)] = find(held[0])
    of_gene = np.array([find(g) for g in range(len(parent))])
    top = genes.max(axis=1)
    return of_gene, np.where(top >= 0, of_gene[np.maximum(top, 0)], -1)


def effects(got, columns):
    gene_of = np.asarray(columns.gene_of_guide)
    y = np.asarray(got["y_m"])
    counts = np.bincount(gene_of, minlength=len(y))
    xbar = np.bincount(gene_of, np.asarray(got["x_m"]), minlength=len(y)) / np.maximum(counts, 1)
    cell = np.asarray(got["s_w"]) * np.asarray(got["s_mu"]) * np.asarray(got["cell_r"])
    return xbar, xbar[:, None] * y, cell


if __name__ == "__main__":
    noise = sys.argv[1] if len(sys.argv) > 1 else "sample"
    table = fold_changes(sys.argv[2] if len(sys.argv) > 2 else None)
    columns = engine_columns(table, os.path.join(DEDE, "guides.csv"), None, None, "sample", "lfc", "weight", "guide",
                             "gene")

    def fit(k):
        return kestrov.fit_variational(**columns.arguments(), noise=noise, accelerate=False, max_iterations=k)

    final = fit(1000)
    n = len(columns.values)
    print("plain fit: %d iterations (%d warm-up), noise per %s, %s observations"
          % (final["n_iterations"], final["warmup_iterations"], noise, format(n, ",")))
    of_gene, of_obs = groups(columns)
    cell_genes, cell_sample = np.asarray(final["cell_genes"]), np.asarray(final["cell_sample"])
    pairs = (cell_genes[:, 1] >= 0) & (cell_genes[:, 2] < 0)
    xbar_end, _, _ = effects(final, columns)
    weak_groups = set(of_gene[np.abs(xbar_end) < 0.3])
    call_end = np.asarray(final["s_w"]) > 0.5
    weights = np.asarray(columns.weights) if columns.weights is not None else np.ones(n)
    ids, at = np.unique(of_obs[of_obs >= 0], return_inverse=True)
    print("%d groups of genes" % len(ids))
    print(" sweep  gain/obs  sum wdF^2  top1  top10  weak-x  flips  exch.corr  slope   d(intercept)        "
          "log b0   rho_2  log p_s,2")
    for k in (s for s in SWEEPS if s + 1 < final["n_iterations"]):
        a, b = fit(k), fit(k + 1)
        dF = np.asarray(b["fitted"]) - np.asarray(a["fitted"])
        per = np.bincount(at, (weights * dF * dF)[of_obs >= 0], minlength=len(ids))
        total = (weights * dF * dF).sum()
        top = np.argsort(per)[::-1][:10]
        flips = set(of_gene[cell_genes[(np.asarray(a["s_w"]) > 0.5) != call_end, 0]])
        _, eff_a, cell_a = effects(a, columns)
        _, eff_b, cell_b = effects(b, columns)
        d_eff, d_cell = eff_b - eff_a, (cell_b - cell_a)[pairs]
        d_genes = d_eff[cell_genes[pairs, 0], cell_sample[pairs]] + d_eff[cell_genes[pairs, 1], cell_sample[pairs]]
        with np.errstate(invalid="ignore", divide="ignore"):  # in the warm-up no cell moves
            corr = np.corrcoef(d_genes, d_cell)[0, 1]
            slope = np.dot(d_genes, d_cell) / np.dot(d_genes, d_genes)
        d_b = np.asarray(b["intercept_m"]) - np.asarray(a["intercept_m"])
        print("%6d  %8.2g  %9.3g  %4.2f  %5.2f  %6d  %5d  %9.2f  %5.2f   %-18s  %6.3f  %6.4f  %7.3f" % (
            k + 1, (b["elbo"][-1] - a["elbo"][-1]) / n, total, per[top[0]] / total, per[top].sum() / total,
            sum(ids[t] in weak_groups for t in top), sum(ids[t] in flips for t in top), corr, slope,
            np.array2string(d_b, precision=4, separator=","), np.log(b["b0"]), b["rho"][0], np.log(b["p_s"][0])))
