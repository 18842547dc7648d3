"""A VariationalFit from the engine's output and the coded screen it fitted: each table made in one step."""
import math
from dataclasses import dataclass

from kestrov_tools.calls import posterior_sds
from kestrov_tools.calls.assembly import interaction_calls
from kestrov_tools.calls.error_rates import with_error_rates
from kestrov_tools.calls.posterior_sds import interaction_interval
from kestrov_tools.calls.shared_columns import differential, shared_columns
from kestrov_tools.design.aliasing import aliased_cells, groups_text, split_evenly, unidentified_genes
from kestrov_tools.engine.engine_output import EngineOutput
from kestrov_tools.results.variational_fit import VariationalFit


def build(raw, columns, threshold, seconds=float("nan"), p_y=0.1, p_x=1.0, noise="observation", noise_elbo=None,
          hit_by="svalue", fold_changes=None, learn=(True, True), group_names=None):
    """The tables of a fit from the engine's dict and the coded screen it fitted (design.coded_screen.CodedScreen).

    Shared model (raw has "groups", the engine's group code of each sample): its calls (calls.shared_calls)
    over those groups, named group_names; the interactions table gains its columns, and result.differential
    is made.
    """
    import numpy as np
    import pandas as pd

    engine, screen = EngineOutput(raw), columns
    a = engine.arrays
    weighted = not np.all(screen.weights == 1)
    means = gene_means(engine, screen)
    sds = posterior_sds.effect_sds(
        engine.fields, screen.guides, screen.samples, screen.values, screen.gene_of_guide, p_x=p_x,
        p_y=p_y / engine.scale ** 2, weights=screen.weights if weighted else None,
        controls=np.asarray(screen.controls, dtype=np.int64))
    guides, variation = guide_table(engine, screen, means, sds.guide_sd, sds.gene_sd)
    genes, aliasing = gene_table(engine, screen, means, sds.gene_sd, p_y)
    calls = interaction_calls(engine, screen, sds.slab_mean, sds.slab, learn, weighted)
    interactions, table_of_differences, group_names = interaction_tables(engine, screen, calls, aliasing.cells,
                                                                         threshold, hit_by, group_names)
    iterations = pd.RangeIndex(1, len(a["elbo"]) + 1, name="iteration")
    outlier = a.get("outlier")
    return VariationalFit(
        genes=genes, guides=guides, interactions=interactions, observations=observation_table(engine, screen, weighted),
        elbo=pd.Series(a["elbo"], index=iterations, name="ELBO"), mae=pd.Series(a["mae"], index=iterations, name="MAE"),
        n_iterations=raw["n_iterations"], warmup_iterations=raw["warmup_iterations"], converged=raw["converged"],
        threshold=threshold, hyperparameters=hyperparameters(dict(raw, rho=calls.rho, p_s=calls.p_s), a["cell_order"],
                                                             calls.shared.hyper if engine.shared else None,
                                                             group_names),
        differential=table_of_differences,
        seconds=seconds, raw=raw,
        noise=noise, noise_elbo=dict(noise_elbo or {noise: float(a["elbo"][-1])}), hit_by=hit_by,
        fold_changes=fold_changes, efficacy_variation=variation, aliased=aliasing.text,
        unidentified=aliasing.unidentified, value_variance=float(np.var(screen.values)) if len(screen.values) else math.nan,
        outlier_share={} if outlier is None else {s: float(p) for s, p in zip(screen.sample_names, a["pi"])},
        offsets=order_offsets(a, screen))


def order_offsets(a, screen):
    """sample, order, offset, sd of every offset the engine fitted (variance 0 in its arrays elsewhere)."""
    import numpy as np
    import pandas as pd
    m, v = a.get("order_offset_m"), a.get("order_offset_v")
    if m is None:
        return pd.DataFrame({"sample": [], "order": np.zeros(0, dtype=np.int64), "offset": [], "sd": []})
    m, v = np.asarray(m), np.asarray(v)
    sample, column = np.nonzero(v > 0)
    return pd.DataFrame({"sample": np.asarray(screen.sample_names, dtype=object)[sample], "order": column + 2,
                         "offset": m[sample, column], "sd": np.sqrt(v[sample, column])})


@dataclass
class GeneMeans:
    """Each gene's mean efficacy over the guides some observation holds: only products are identified, so x is
    reported relative to it (in the sample, with efficacy per sample) and y times it."""

    observed: "object"  # per guide: held by some observation (or its gene by none: then all its guides)
    count: "object"  # per gene: its observed guides
    x: "object"  # (guides, samples or 1) the engine's efficacies
    mean_x: "object"  # (genes, samples) the gene's mean x
    xbar: "object"  # per guide: the pooled efficacy
    mean_xbar: "object"  # per gene: its mean pooled efficacy


def gene_means(engine, screen):
    """A guide no observation holds sits at its prior: it takes no part in its gene's mean, so an annotation
    beyond the screen changes no table (a gene no observation holds keeps its prior's effect, from all its
    guides)."""
    import numpy as np
    a, genes_of = engine.arrays, screen.gene_of_guide
    n_genes, n_samples = a["y_m"].shape
    observed = np.zeros(len(genes_of), bool)
    observed[screen.guides[screen.guides >= 0]] = True
    observed |= np.bincount(genes_of, observed, minlength=n_genes)[genes_of] == 0
    count = np.bincount(genes_of[observed], minlength=n_genes)
    x = a["x_m"] if engine.per_sample_efficacy else a["x_m"][:, None]
    mean_x = np.stack([np.bincount(genes_of, observed * x[:, l], minlength=n_genes) for l in range(x.shape[1])],
                      axis=1) / np.maximum(count, 1)[:, None]
    mean_x = np.broadcast_to(mean_x, (n_genes, n_samples))
    xbar = a["xbar_m"] if "xbar_m" in a else a["x_m"]
    mean_xbar = np.bincount(genes_of, observed * xbar, minlength=n_genes) / np.maximum(count, 1)
    return GeneMeans(observed, count, x, mean_x, xbar, mean_xbar)


def guide_table(engine, screen, means, guide_sd, gene_sd):
    """The guides table (relative efficacy, its sd, per sample where fitted so) and how much efficacy varies.

    A guide's efficacy is seen only through its gene's effect: where that is within twice its sd of 0 (a
    control's always), the ratio is of noise to noise and runs to any size, so it is reported empty; the
    pooled efficacy unless the gene's effect measures it in every sample (where it does in one only, the
    pooled mean of the gene's guides can still sit near 0: -97 on the main job)."""
    import numpy as np
    import pandas as pd
    genes_of, controls = screen.gene_of_guide, np.asarray(screen.controls, dtype=np.int64)
    gene_names = np.asarray(screen.gene_names, dtype=object)
    observed, count, x, mean_x = means.observed, means.count, means.x, means.mean_x
    measured = np.abs(engine.arrays["y_m"] * mean_x) >= 2 * gene_sd
    measured[controls] = False
    seen = observed & measured.all(axis=1)[genes_of]
    guides = pd.DataFrame({"guide": screen.guide_names, "gene": gene_names[genes_of],
                           "efficacy": np.where(seen, means.xbar / means.mean_xbar[genes_of], np.nan),
                           "sd": np.where(seen, guide_sd, np.nan)})
    q = engine.raw.get("q", math.inf)
    if not engine.per_sample_efficacy:
        return guides, efficacy_variation(math.inf, None, None)
    relative = np.where(observed[:, None], x / mean_x[genes_of], np.nan)
    for l, name in enumerate(np.asarray(screen.sample_names, dtype=object)):
        guides["efficacy_%s" % name] = np.where(measured[genes_of, l], relative[:, l], np.nan)
    # A guide's cells in the samples that used it, controls left out, and only where its gene's effect is
    # at least the sample's median: where a gene does little, its guides' efficacy is barely seen.
    used = np.zeros(x.shape, dtype=bool)
    targeting = (screen.guides >= 0) & ~np.isin(genes_of[np.maximum(screen.guides, 0)], controls)
    used[screen.guides[targeting], np.broadcast_to(screen.samples[:, None], screen.guides.shape)[targeting]] = True
    strength = np.abs(engine.arrays["y_m"] * mean_x)
    targeted = ~np.isin(np.arange(len(count)), controls) & (count > 0)
    if targeted.any():
        used &= (strength >= np.median(strength[targeted], axis=0))[genes_of]
    variation = efficacy_variation(q, relative, used)
    if math.isfinite(variation["q"]):
        typical = np.median(np.abs(means.mean_xbar[count > 0])) if (count > 0).any() else 1.0
        variation["sd"] = variation["sd"] / typical if typical > 0 else variation["sd"]
    return guides, variation


def efficacy_variation(q, relative, used):
    """q, sd (1/sqrt(q) on the scale of relative efficacy, where the pooled x is the unit) and the mean
    correlation of relative efficacy (guides x samples, where used) between pairs of samples."""
    import numpy as np
    q = float(q)
    if not math.isfinite(q):
        return {"q": q, "sd": 0.0, "correlation": None}
    pairs = []
    for a in range(relative.shape[1]):
        for b in range(a + 1, relative.shape[1]):
            both = used[:, a] & used[:, b]
            if both.sum() >= 3 and relative[both, a].std() > 0 and relative[both, b].std() > 0:
                pairs.append(np.corrcoef(relative[both, a], relative[both, b])[0, 1])
    return {"q": q, "sd": q ** -0.5, "correlation": float(np.mean(pairs)) if pairs else None}


@dataclass
class Aliasing:
    """Genes seen only together: each (gene, sample) cell's group (-1: none), the genes aliased in every sample,
    and the groups as text."""

    cells: "object"
    unidentified: list
    text: str


def gene_table(engine, screen, means, gene_sd, p_y):
    """The genes table (effect of an average guide of the gene, its sd, observations) and the aliasing."""
    import numpy as np
    import pandas as pd
    y_m = engine.arrays["y_m"]
    n_genes, n_samples = y_m.shape
    gene_names = np.asarray(screen.gene_names, dtype=object)
    sample_names = np.asarray(screen.sample_names, dtype=object)
    # Observations that carry a gene's effect: those with one of its guides in a targeting slot.
    slot_gene = screen.targeted_genes()
    cells = np.where(slot_gene >= 0, slot_gene * n_samples + screen.samples[:, None], -1)
    cells = np.sort(cells, axis=1)
    first = np.ones_like(cells, dtype=bool)
    first[:, 1:] = cells[:, 1:] != cells[:, :-1]
    cell_obs = np.bincount(cells[first & (cells >= 0)], minlength=n_genes * n_samples)
    effect, sd = (y_m * means.mean_x).ravel(), gene_sd.ravel()
    # Genes seen only together in a sample: the data hold their summed effect, not its split, which the
    # engine leaves wherever its updates went (the order of the genes). Reported split equally, with the sd
    # the prior gives one of them once the sum is known, and never called alone.
    aliased = aliased_cells(screen)
    unidentified, aliased_text = [], ""
    if (aliased >= 0).any():
        prior = (means.mean_x ** 2).ravel() * engine.scale ** 2 / p_y
        effect, sd = split_evenly(effect, sd ** 2, prior, aliased)
        unidentified = unidentified_genes(aliased, cell_obs > 0, gene_names)
        aliased_text = groups_text(aliased, gene_names, sample_names)
    genes = pd.DataFrame({"gene": np.repeat(gene_names, n_samples), "sample": np.tile(sample_names, n_genes),
                          "effect": effect, "sd": sd, "observations": cell_obs})
    # A control gene's effect is 0 by definition: it has no row.
    genes = genes[~np.repeat(np.isin(np.arange(n_genes), screen.controls), n_samples)].reset_index(drop=True)
    return genes, Aliasing(aliased, unidentified, aliased_text)


def interaction_tables(engine, screen, calls, aliased, threshold, hit_by, group_names):
    """The interactions table (each cell's effect, <s_u> times the mean r over the keys that reach it, with its
    interval and error rates) and, in the shared model, the differential table and the groups' names."""
    import numpy as np
    import pandas as pd
    a = engine.arrays
    gene_names = np.asarray(screen.gene_names, dtype=object)
    sample_names = np.asarray(screen.sample_names, dtype=object)
    codes = a["cell_genes"]
    width = max(3, int(a["cell_order"].max()) if len(codes) else 3)
    names = np.where(codes >= 0, gene_names[np.maximum(codes, 0)], "").astype(str)[:, :width]
    names = np.sort(np.where(names == "", "\uffff", names), axis=1)  # the empty entries last
    names[names == "\uffff"] = ""
    gene_columns = {"gene%d" % (k + 1): names[:, k] for k in range(width)}
    mean_r = a["cell_r"]
    sd, low, high = interaction_interval(calls.w, calls.mean, calls.variance, mean_r)
    interactions = pd.DataFrame({**gene_columns, "order": a["cell_order"].astype(np.int64),
                                 "sample": sample_names[a["cell_sample"]], "effect": calls.w * calls.mean * mean_r,
                                 "sd": sd, "low": low, "high": high, "probability": calls.w})
    confounded = _within_a_group(aliased, codes, a["cell_sample"], len(sample_names))
    log10_lfsr = calls.log10_lfsr
    if confounded.any():  # a term of genes seen only together is told apart from their effects by nothing
        log10_lfsr = np.where(confounded, math.log10(0.5), log10_lfsr)
        interactions["_confounded"] = confounded
    table_of_differences, shared = None, calls.shared
    if shared is None:
        interactions = with_error_rates(interactions, log10_lfsr, threshold, hit_by, families=interactions.order)
    else:
        n_groups = int(engine.groups.max()) + 1
        group_names = list(group_names) if group_names is not None else \
            ["all"] if n_groups == 1 else ["group%d" % g for g in range(n_groups)]
        extra, deviation, log10_d, _ = shared_columns(shared, mean_r, group_names, threshold, hit_by, confounded)
        interactions.insert(interactions.columns.get_loc("sample") + 1, "group", extra.pop("group"))
        interactions = interactions.assign(**extra)
        table_of_differences = differential(gene_columns, interactions.order.to_numpy(),
                                            interactions["sample"].to_numpy(), deviation, log10_d,
                                            shared.size[shared.block] == 1, threshold, hit_by)
        # A gene set's cells in a group rest on its shared effect together, and count once.
        interactions = with_error_rates(interactions, log10_lfsr, threshold, hit_by, families=interactions.order,
                                        units=shared.block)
        interactions = interactions[[c for c in interactions.columns if c not in extra] + list(extra)]
    if confounded.any():
        interactions["hit"] &= ~interactions.pop("_confounded")
    return interactions, table_of_differences, group_names


def observation_table(engine, screen, weighted):
    """One row per input row: its guides, sample, observed and fitted values, the fit's parts and precision."""
    import numpy as np
    import pandas as pd
    a = engine.arrays
    sample_names = np.asarray(screen.sample_names, dtype=object)
    tau = a["alpha"] / a["beta"]
    outlier = a.get("outlier")
    if outlier is not None:  # each observation's precision h <tau_l>, h = 1 - r + r <lambda>
        tau = (1 - outlier + outlier * a["outlier_precision"]) * tau[screen.samples]
    # The intercept's column only where one was fitted (intercept=True): fitted = intercept + main + interaction.
    offset = {"intercept": a["intercept_m"][screen.samples]} if np.any(a["intercept_v"] > 0) else {}
    by_order = a.get("order_offset_m")
    if offset and by_order is not None and np.any(np.asarray(a["order_offset_v"]) > 0):
        # each row's order: its distinct targeted genes (order 0 and 1 have no offset, nor orders none identifies)
        genes = np.sort(screen.targeted_genes(), axis=1)
        order = ((genes[:, 1:] != genes[:, :-1]) & (genes[:, 1:] >= 0)).sum(axis=1) + (genes[:, 0] >= 0)
        padded = np.concatenate([np.zeros((len(by_order), 2)), np.asarray(by_order)], axis=1)
        offset["offset"] = padded[screen.samples, order]
    guide_names = np.append(np.asarray(screen.guide_names, dtype=object), "")  # code -1: an empty slot
    slots = {"guide%d" % (p + 1): guide_names[screen.guides[:, p]] for p in range(screen.guides.shape[1])}
    return pd.DataFrame({
        **slots, "sample": sample_names[screen.samples], "observed": screen.values,
        **({"weight": screen.weights} if weighted else {}), "fitted": a["fitted"],
        **offset, "main": a["main"], "interaction": a["interaction"],
        "precision": tau if len(tau) == len(screen.values) else tau[screen.samples],
        **({} if outlier is None else {"outlier": outlier})})


def _within_a_group(aliased, cell_genes, cell_sample, n_samples):
    """Per interaction cell: are all its genes of one aliased group in its sample."""
    import numpy as np
    if len(cell_genes) == 0 or not (aliased >= 0).any():
        return np.zeros(len(cell_genes), dtype=bool)
    valid = cell_genes >= 0
    group = aliased[np.maximum(cell_genes, 0) * n_samples + np.asarray(cell_sample)[:, None]]
    low = np.where(valid, group, np.iinfo(np.int64).max).min(axis=1)
    high = np.where(valid, group, -1).max(axis=1)
    return (low == high) & (low >= 0)


def hyperparameters(raw, cell_order, shared=None, group_names=None):
    """rho_k and p_s_k of every order k that has cells (those of the calls: see spike_and_slab.collapsed_slab; the
    engine's are in raw), b0, and k with contaminated noise. Shared model (shared: the calls' priors per group and
    order): rho_a_k, p_a_k, rho_d_k, p_d_k, suffixed _<group> where there are several groups (rho_k and p_s_k
    are then the first group's deltas')."""
    import numpy as np
    orders = [k for k in (2, 3, 4) if np.any(cell_order == k)]
    values = {"rho_%d" % k: float(raw["rho"][k - 2]) for k in orders}
    values.update({"p_s_%d" % k: float(raw["p_s"][k - 2]) for k in orders})
    if shared is not None:
        for name in ("rho_a", "p_a", "rho_d", "p_d"):
            for g, group in enumerate(group_names):
                for k in orders:
                    value = float(shared[name][g, k - 2])
                    if math.isfinite(value):
                        values["%s_%d%s" % (name, k, "_%s" % group if len(group_names) > 1 else "")] = value
    if "k" in raw:
        values["k"] = raw["k"]
    return dict(values, b0=raw["b0"])
