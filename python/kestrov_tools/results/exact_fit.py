"""Named tables of a fit of the exact estimator, taken at the iteration with the lowest error."""
from dataclasses import dataclass, field

from kestrov_tools.engine.exact import run_exact


@dataclass
class ExactFit:
    """Named tables of a fit of the exact estimator, taken at the iteration with the lowest error."""

    guides: "object"  # DataFrame: guide, gene, efficacy (x), second moment (xx)
    genes: "object"  # gene, sample, effect (y), second moment (yy)
    triples: "object"  # guide triple: r, rr
    interactions: "object"  # gene triple and sample: s, ss
    observations: "object"  # every observation: observed, fitted, precision (tau), alpha, beta
    history: "object"  # Series: mean absolute error per iteration (1, 2, ...)
    best_iteration: int  # the iteration whose parameters these are
    arguments: dict = field(repr=False)  # what start_inference was given

    @property
    def error(self):
        return float(self.history.loc[self.best_iteration])


def fit_exact(table, guides, max_iterations=50, threshold=1e-4, verbose=False, force=False, **options):
    """Prepares the table, fits it with start_inference, and returns an ExactFit at the iteration of
    lowest error.

    The native fit returns the arrays of its last iteration, which may be one where the error
    rose; since its results are bit-reproducible, the run is replayed with the budget that ends
    at the best iteration. verbose: one line per iteration and the stop message, after the fit.
    options go to prepare (column names, priors).
    """
    return _tables(*run_exact(table, guides, max_iterations, threshold, verbose, force, **options))


def _tables(args, result, history, best):
    import numpy as np
    import pandas as pd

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
    return ExactFit(guide_table, gene_table, triple_table, interaction_table, observations, history, best, args)


def _fitted(args, obs, guide_table, gene_table, triple_table, interaction_table):
    import numpy as np
    import pandas as pd

    gene_of = args["guide_to_gene_map"]
    x = pd.Series(guide_table.efficacy.to_numpy(), index=guide_table.guide)
    y = pd.Series(gene_table.effect.to_numpy(), index=pd.MultiIndex.from_arrays([gene_table["gene"], gene_table["sample"]]))
    guides = obs[["guide1", "guide2", "guide3"]].to_numpy(dtype=object)
    genes = np.vectorize(gene_of.get, otypes=[object])(guides) if len(guides) else guides
    main = sum(x.reindex(guides[:, p]).to_numpy() *
               y.reindex(pd.MultiIndex.from_arrays([genes[:, p], obs["sample"].to_numpy()])).to_numpy() for p in range(3))
    joined = lambda parts: pd.Series(["\x1f".join(t) for t in np.sort(parts.astype(str), axis=1)])
    r = pd.Series(triple_table.r.to_numpy(), index=joined(triple_table[["guide1", "guide2", "guide3"]].to_numpy()))
    r = r[~r.index.duplicated()]
    s_keys = joined(interaction_table[["gene1", "gene2", "gene3"]].to_numpy()) + "\x1f" + interaction_table["sample"].astype(str)
    s = pd.Series(interaction_table.s.to_numpy(), index=s_keys)
    s = s[~s.index.duplicated()]
    r_obs = r.reindex(joined(guides)).fillna(0.0).to_numpy()
    s_obs = s.reindex(joined(genes) + "\x1f" + obs["sample"].astype(str).to_numpy()).fillna(0.0).to_numpy()
    return main + r_obs * s_obs
