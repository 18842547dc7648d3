"""Fitting a screen table: preparation, the native fit, and named result tables."""
from dataclasses import dataclass, field

import kestrov
import numpy as np
import pandas as pd

from kestrov_tools.prepare import prepare


@dataclass
class FitResult:
    """Named tables of a fit, taken at the iteration with the lowest error."""

    guides: pd.DataFrame  # guide, gene, efficacy (x), second moment (xx)
    genes: pd.DataFrame  # gene, sample, effect (y), second moment (yy)
    triples: pd.DataFrame  # guide triple: r, rr
    interactions: pd.DataFrame  # gene triple and sample: s, ss
    observations: pd.DataFrame  # every observation: observed, fitted, precision (tau), alpha, beta
    history: pd.Series  # mean absolute error per iteration (1, 2, ...)
    best_iteration: int  # the iteration whose parameters these are
    arguments: dict = field(repr=False)  # what start_inference was given

    @property
    def error(self):
        return float(self.history.loc[self.best_iteration])


def _run(args, iterations):
    run = dict(args, MAX_ITERATIONS=iterations - 1)
    return kestrov.start_inference(**run)


def fit(table, guides, max_iterations=50, threshold=1e-4, verbose=False, force=False, **options):
    """Prepares the table, fits it, and returns a FitResult at the iteration of lowest error.

    The native fit returns the arrays of its last iteration, which may be one where the error
    rose; since its results are bit-reproducible, the run is replayed with the budget that ends
    at the best iteration. options go to prepare (column names, priors).
    """
    args = prepare(table, guides, max_iterations=max_iterations, threshold=threshold, verbose=verbose, force=force,
                   **options)
    initial = len(args["MAE"])
    result = _run(args, max_iterations)
    history = np.array(result[0][initial:])
    finite = np.where(np.isfinite(history), history, np.inf)
    best = int(np.argmin(finite)) + 1 if len(history) else 0
    if best and best < len(history):
        replay = dict(args, verbose=False)
        result = _run(replay, best)
    return _tables(args, result, pd.Series(history, index=pd.RangeIndex(1, len(history) + 1), name="MAE"), best)


def _tables(args, result, history, best):
    _, x, xx, y, yy, r, rr, s, ss, tau, alpha, beta = (np.array(v) for v in result)
    guides = list(args["hash_x"])
    guide_table = pd.DataFrame({"guide": guides, "gene": [args["guide_to_gene_map"][g] for g in guides],
                                "efficacy": x[list(args["hash_x"].values())], "xx": xx[list(args["hash_x"].values())]})
    ncol = args["all_y_ncol"]
    gene_rows = [(k.split("_")[0], k.split("_")[1], r_ * ncol + c) for k, (r_, c) in args["hash_y"].items()]
    gene_table = pd.DataFrame({"gene": [g for g, _, _ in gene_rows], "sample": [s_ for _, s_, _ in gene_rows],
                               "effect": [y[i] for _, _, i in gene_rows], "yy": [yy[i] for _, _, i in gene_rows]})
    triple_keys = list(args["hash_r"])
    at = np.array(list(args["hash_r"].values()), dtype=int)
    triple_table = pd.DataFrame([k.split("_") for k in triple_keys], columns=["guide1", "guide2", "guide3"])
    triple_table["r"], triple_table["rr"] = r[at], rr[at]
    s_ncol = args["all_s_ncol"]
    s_keys = list(args["hash_s"])
    s_at = np.array([a * s_ncol + b for a, b in args["hash_s"].values()], dtype=int)
    interaction_table = pd.DataFrame([k.split("_") for k in s_keys], columns=["gene1", "gene2", "gene3", "sample"])
    interaction_table["s"], interaction_table["ss"] = s[s_at], ss[s_at]
    t_ncol = args["all_tau_ncol"]
    keys = list(args["hash_td"])
    t_at = np.array([a * t_ncol + b for a, b in args["hash_td"].values()], dtype=int)
    observations = pd.DataFrame([k.split("_") for k in keys], columns=["guide1", "guide2", "guide3", "sample"])
    d = np.array(args["all_D"])[t_at]
    observations["observed"] = d
    observations["fitted"] = _fitted(args, observations, guide_table, gene_table, triple_table, interaction_table)
    observations["tau"], observations["alpha"], observations["beta"] = tau[t_at], alpha[t_at], beta[t_at]
    return FitResult(guide_table, gene_table, triple_table, interaction_table, observations, history, best, args)


def _fitted(args, obs, guide_table, gene_table, triple_table, interaction_table):
    x = dict(zip(guide_table.guide, guide_table.efficacy))
    y = dict(zip(zip(gene_table["gene"], gene_table["sample"]), gene_table["effect"]))
    gene_of = args["guide_to_gene_map"]
    r = {tuple(sorted(k)): v for k, v in zip(triple_table[["guide1", "guide2", "guide3"]].itertuples(index=False),
                                             triple_table.r)}
    s = {(tuple(sorted(k[:3])), k[3]): v for k, v in zip(
        interaction_table[["gene1", "gene2", "gene3", "sample"]].itertuples(index=False), interaction_table.s)}
    out = []
    for i, j, k, l in obs[["guide1", "guide2", "guide3", "sample"]].itertuples(index=False):
        value = sum(x[g] * y[(gene_of[g], l)] for g in (i, j, k))
        value += r.get(tuple(sorted((i, j, k))), 0.0) * s.get((tuple(sorted(gene_of[g] for g in (i, j, k))), l), 0.0)
        out.append(value)
    return np.array(out)
