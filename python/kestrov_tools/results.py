"""Named result tables of a variational fit, on the scale at which the model is identified."""
import math
from dataclasses import dataclass, field

from kestrov_tools.error_rates import (gene_summary, log10_spike_and_slab_lfsr, log10_svalues, magnitude,
                                       with_error_rates)


@dataclass
class VariationalFit:
    """A variational fit of a screen: named tables first, then histories and settings.

    genes: gene, sample, effect, sd, observations (effect of an average guide of the gene).
    gene_summary: one row per gene ranked by its sign call (effect mean over samples, sd, lfsr, svalue,
        hit, rank, direction).
    guides: guide, gene, efficacy (relative to the mean of its gene's guides), sd; with efficacy per guide and
        sample, efficacy is the pooled one and efficacy_<sample> that in each sample (relative to the mean of
        its gene's guides there; a guide not used in a sample has its pooled efficacy's prediction); empty (NaN)
        for a guide of the annotation that no observation holds.
    efficacy_variation: how much a guide's efficacy varies between samples: q (the pooling precision; infinite
        with one efficacy per guide), sd (1/sqrt(q) relative to the typical mean efficacy of a gene's guides)
        and correlation (of relative efficacy between samples, the mean over pairs of samples, over the guides of
        genes whose effect is at least the sample's median in both; None with one efficacy per guide).
    interactions: gene1 .. geneK (K: at least 3; empty past the cell's order), order, sample, effect, sd, low,
        high, probability, lfsr, log10_lfsr, svalue, hit; sorted from the strongest call. low and high bound
        the central 95 % of the effect's posterior (its spike at 0 included). lfsr: local false sign rate,
        the posterior probability that the sign of effect is wrong (or that there is none); svalue: the mean
        lfsr of every cell at least as strong, the expected share of wrong calls if all of them are called.
    The sds are posterior sds of the reported products, not the mean-field factors' own: the y cells of a
    sample jointly with the interaction terms marginalised out, as a sandwich that stays honest when the
    noise is not the model's, and the delta method for the products with the guides' mean efficacy
    (slab variance with the genes' effects marginalised, for interactions).
    noise: the noise model fitted ("contaminated", "observation" or "sample"); noise_elbo: its final ELBO.
    outlier_share: with contaminated noise, the learned share of outliers per sample (pi); k in
        hyperparameters is their mean precision relative to the rest's (each t-distributed).
    Shared model (fit(..., shared=True)): interactions also hold group, shared (the gene set's shared effect in
        the group times the cell's mean r), shared_sd, shared_lfsr, shared_svalue (counted once per gene set and
        group within each order) and shared_hit (the same on each of the gene set's cells); a cell's svalue and
        hit are its total's, with a gene set's cells in a group counted once (within each order: the lfsr summed
        over the calls down to it, over the gene sets among them). differential: gene1.., order, sample, deviation (from the
        shared effect, times the cell's mean r), sd, low, high, lfsr, log10_lfsr, svalue, hit, for the cells of
        groups of two or more samples. hyperparameters then add rho_a_k, p_a_k, rho_d_k, p_d_k (suffixed
        _<group> with several groups).
    pairs, triples: the interactions of that order (triples beside the effects of their pairs).
    qc, dropped: per library QC and the constructs left out, when fitted from counts.
    observations: one row per input row, in input order: guide1..guideK (empty for an empty slot), sample,
        observed, weight (where given), fitted, intercept (where one was fitted), main, interaction, precision,
        outlier (with contaminated noise: the probability that the observation is an outlier).
    elbo, mae: Series per iteration (from 1). hits: the interactions with hit, i.e. hit_by ('svalue' by
        default, or 'lfsr') below threshold.
    """

    genes: "object"
    guides: "object"
    interactions: "object"
    observations: "object"
    elbo: "object"
    mae: "object"
    n_iterations: int
    warmup_iterations: int
    converged: bool
    threshold: float
    hyperparameters: dict
    seconds: float = float("nan")
    raw: dict = field(default=None, repr=False)  # the engine's arrays
    noise: str = "observation"  # the noise model fitted: "contaminated", or a precision per "observation" or "sample"
    noise_elbo: dict = field(default_factory=dict)  # final ELBO of the noise model fitted
    outlier_share: dict = field(default_factory=dict)  # contaminated noise: sample -> learned outlier share
    hit_by: str = "svalue"
    fold_changes: "object" = field(default=None, repr=False)  # kestrov_tools.lfc's result, when fitted from counts
    aliased: str = ""  # the genes seen only together ('G1 = G2 (S1)'): their effects are split, never called alone
    unidentified: list = field(default_factory=list)  # genes aliased in every sample: lfsr 0.5, no call
    efficacy_variation: dict = field(default_factory=dict)
    differential: "object" = field(default=None, repr=False)  # shared model: each cell's deviation and its call

    @property
    def qc(self):
        """Per library: reads, constructs kept and dropped, centring, replicate correlation (from counts only)."""
        return None if self.fold_changes is None else self.fold_changes.qc

    @property
    def dropped(self):
        """The constructs left out of the fit and why (from counts only)."""
        return None if self.fold_changes is None else self.fold_changes.dropped

    def order(self, k):
        """The interactions of k genes, gene1..genek, ranked as in interactions."""
        table = self.interactions[self.interactions.order == k]
        empty = [c for c in table.columns if c.startswith("gene") and c[4:].isdigit() and int(c[4:]) > k]
        return table.drop(columns=empty).reset_index(drop=True)

    @property
    def pairs(self):
        """Interactions of two genes."""
        return self.order(2)

    @property
    def triples(self):
        """Interactions of three genes, each beside the effects of its three pairs in the sample (0 where a pair has
        no cell) and their sum."""
        triples = self.order(3)
        pairs = self.pairs.set_index(["gene1", "gene2", "sample"]).effect
        for k, (a, b) in enumerate((("gene1", "gene2"), ("gene1", "gene3"), ("gene2", "gene3")), start=1):
            key = list(zip(triples[a], triples[b], triples["sample"]))
            triples["pair%d_effect" % k] = pairs.reindex(key).fillna(0.0).to_numpy()
        return triples

    @property
    def gene_summary(self):
        """One row per gene, ranked from the strongest sign call (see error_rates.gene_summary)."""
        return gene_summary(self.genes, self.threshold, self.hit_by, self.unidentified)

    @property
    def hits(self):
        return self.interactions[self.interactions.hit]

    def summary(self, top=10):
        """A short text: the fit, then the strongest hits."""
        lines = [
            "Variational fit of %d observations: %d iterations (%d warm-up), %s, ELBO %.6g, mean absolute error %.4g%s."
            % (len(self.observations), self.n_iterations, self.warmup_iterations,
               "converged" if self.converged else "stopped at the iteration budget",
               self.elbo.iloc[-1] if len(self.elbo) else math.nan, self.mae.iloc[-1] if len(self.mae) else math.nan,
               "" if math.isnan(self.seconds) else " in %.2f s" % self.seconds),
            self.noise_line(),
            efficacy_line(self.efficacy_variation),
            "%d genes x %d samples; %d interaction cells, %d hits at %s < %g."
            % (self.genes.gene.nunique(), self.genes["sample"].nunique(), len(self.interactions), len(self.hits),
               self.hit_by, self.threshold),
        ]
        if self.fold_changes is not None:
            lines.insert(0, "From counts: " + self.fold_changes.message + ".")
        if self.aliased:
            lines.append(ALIASED % self.aliased)
        per_order = self.interactions.groupby(["order", "sample"]).hit.agg(["size", "sum"])
        for (k, sample), row in per_order.iterrows():
            lines.append("  order %d, %s: %d cells, %d hits" % (k, sample, row["size"], row["sum"]))
        if self.differential is not None:
            lines += self.shared_lines(top)
        if len(self.hits) and top > 0:
            head = self.hits.head(top)
            genes = [c for c in head.columns if c.startswith("gene") and (head[c] != "").any()]
            shown = head[genes + ["sample", "effect", "probability"]]
            svalue = log10_svalues(self.interactions.log10_lfsr, self.interactions.order)[head.index]
            shown = shown.assign(lfsr=head.log10_lfsr.map(magnitude), svalue=[magnitude(v) for v in svalue])
            lines += ["Top hits:", shown.to_string(index=False, float_format=lambda v: "%.3g" % v)]
        return "\n".join(lines)

    def shared_lines(self, top=10):
        """The shared model: per order, the gene sets called shared and those with a called deviation, and the
        strongest deviations by name."""
        cells = self.interactions
        lines = []
        for k, name in ((2, "pair"), (3, "triple"), (4, "quadruple")):
            mine = cells[cells.order == k]
            if not len(mine):
                continue
            genes = [c for c in mine.columns if c.startswith("gene") and c[4:].isdigit() and int(c[4:]) <= k]
            keys = genes + ["group"]
            called = self.differential[(self.differential.order == k) & self.differential.hit]
            specific = called.merge(mine[genes + ["sample", "group"]], on=genes + ["sample"])
            lines.append("Shared model, %s interactions: %d shared (called in their group), %d line-specific "
                         "(a called deviation in %d cells)." % (
                             name, len(mine[mine.shared_hit].drop_duplicates(keys)),
                             len(specific.drop_duplicates(keys)), len(called)))
        called = self.differential[self.differential.hit]
        if len(called) and top > 0:
            head = called.head(top)
            genes = [c for c in head.columns if c.startswith("gene") and (head[c] != "").any()]
            shown = head[genes + ["sample", "deviation"]].assign(lfsr=head.log10_lfsr.map(magnitude))
            lines += ["Strongest line-specific deviations (from the shared effect):",
                      shown.to_string(index=False, float_format=lambda v: "%.3g" % v)]
        return lines

    def noise_line(self):
        if self.noise != "contaminated":
            return "Noise: one precision per %s%s." % (self.noise, "" if len(self.noise_elbo) < 2 else
                                                       " (chosen by the ELBO: %s)" % ", ".join(
                                                           "%s %.6g" % kv for kv in self.noise_elbo.items()))
        shares = ", ".join("%s %.2g %%" % (sample, 100 * share) for sample, share in self.outlier_share.items())
        return ("Noise: one precision per sample and a learned share of outliers, t-distributed, their precision "
                "on average %.3g times the rest's; outliers per sample: %s." % (self.hyperparameters.get("k", math.nan), shares))

    def __str__(self):
        return self.summary()


ALIASED = ("Genes seen only together, which no observation tells apart: %s; each is given an equal share of their "
           "summed effect with a wide sd, and none is called alone.")


def efficacy_line(variation):
    if not variation or not math.isfinite(variation.get("q", math.inf)):
        return "Efficacy: one per guide."
    # The spread, not the correlation of the fitted efficacies: well pooled, those correlate near 1 whatever
    # the truth.
    if variation["q"] >= 1e12 * (1 - 1e-9):
        return ("Efficacy per guide and sample: the data do not tell the samples' efficacies apart (q at its bound, "
                "1e12: one efficacy per guide).")
    return "Efficacy per guide and sample: it varies between samples with sd %.3g of a typical guide's (q %.4g)." % (
        variation["sd"], variation["q"])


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


def normal_cdf(z):
    """Phi(z) through the standard library's erfc: accurate far into the tail."""
    import numpy as np
    return 0.5 * np.vectorize(math.erfc, otypes=[float])(-np.asarray(z, dtype=float) / math.sqrt(2))


def collapsed_slab(raw, w, mean, slab, learn=(True, True), rounds=200, outliers=None):
    """w, mu, sig and log10 lfsr of each interaction cell with its genes' effects integrated out.

    Mean field decides w with the genes' effects at their means, and where w is small they have taken up
    the part of the cell's signal they can: the cell's own evidence looks weaker than it is. In the joint
    Gaussian of the cell's slab and its genes' effects (the rest held), the slab's mean given inclusion
    (`mean`) and its variance (`slab`) have the genes' effects integrated out (see uncertainty.joint_slab);
    w from the same Bayes factor as the engine's update. rho and p_s of each order are learned again as the
    engine learns them (where it learns them: `learn`), from these w: learned from mean field's w, which
    leave moderate cells in the spike, rho came out at half the rate of interacting cells on simulated
    paralog libraries. Returns w, mu, sig, log10 lfsr and the rho and p_s per order they used.

    With y integrated out, the data hold of s a precision D = 1 / slab - p_s and a score B = mean / slab
    (p_s the engine's, with which both were formed); the expected log likelihood being a sum of weighted
    squares, B^2 <= D E (E: those squares' sum at s = 0). So with any p_s the mean B / (D + p_s) is shrunk
    from the data's own B / D, and where D -> 0 (the genes' effects hold all of the cell's information) it
    goes to 0: such a cell adds rho / p_s to the sums that learn p_s, as the prior alone would, and cannot
    drive p_s down and the effects up.

    outliers (thin_cells.outlier_odds, with contaminated noise): where a cell has few observations, the
    chance that some are outliers multiplies the odds of an interaction by R, and given inclusion the slab
    is a mixture over which of them are: "none" (the solve above) and the other patterns' shares of the
    mean, second moment and probability of a positive effect. The slab's mean and variance returned are
    the mixture's; the lfsr is the mixture's own.
    """
    import numpy as np
    rho, p_s = np.asarray(raw["rho"], dtype=float).reshape(-1), np.asarray(raw["p_s"], dtype=float).reshape(-1)
    w, mean, slab = (np.asarray(v, dtype=float) for v in (w, mean, slab))
    order = np.asarray(raw["cell_order"]).astype(np.int64) - 2 if rho.size > 1 else np.zeros(len(w), np.int64)
    if not (len(w) and np.all((0 < rho[order]) & (rho[order] < 1) & (p_s[order] > 0))):
        return w, mean, slab, log10_spike_and_slab_lfsr(w, mean, slab), rho, p_s
    # The data's part of each slab: its precision with the genes' effects integrated out (at least 0 but
    # for rounding), and its score.
    data, score = np.maximum(1 / slab - p_s[order], 0.0), mean / slab
    orders = np.unique(order)

    log_r, none, mean_rest, second_rest, positive_rest = outliers[:5] if outliers is not None else (0.0, 1.0, 0.0, 0.0, 0.0)

    def posterior(rho, p_s):
        sig = 1 / (data + p_s[order])
        m = score * sig
        with np.errstate(divide="ignore"):
            logit_w = np.log(rho[order] / (1 - rho[order])) + np.log(p_s[order] * sig) / 2 + m * m / (2 * sig)
        logit_w = logit_w + log_r
        # the slab's mixture over the patterns of outliers, as one mean and variance
        mixed = none * m + mean_rest
        second = none * (m * m + sig) + second_rest
        return 1 / (1 + np.exp(-np.clip(logit_w, -700, 700))), mixed, np.maximum(second - mixed * mixed, 0), logit_w

    learned = rho.copy(), p_s.copy()
    for _ in range(rounds):
        w_c, m, sig, _ = posterior(*learned)
        rho_new, p_s_new = learned[0].copy(), learned[1].copy()
        for k in orders:
            at = order == k
            if learn[0]:  # bounded as the engine bounds it
                rho_new[k] = min(max(w_c[at].mean(), 1e-12), 1 - 1e-12)
            if learn[1]:
                p_s_new[k] = w_c[at].sum() / (w_c[at] * (m[at] ** 2 + sig[at])).sum()
        if not (np.all((0 < rho_new[orders]) & (rho_new[orders] < 1)) and np.all(np.isfinite(p_s_new[orders]))
                and np.all(p_s_new[orders] > 0)):
            learned = rho, p_s  # degenerate (every cell in the spike, say): mean field's own
            break
        done = np.allclose(rho_new, learned[0], rtol=1e-8, atol=0) and np.allclose(p_s_new, learned[1], rtol=1e-8, atol=0)
        learned = rho_new, p_s_new
        if done:
            break
    w_c, m, sig, logit_w = posterior(*learned)
    if outliers is None:
        return (w_c, m, sig, log10_spike_and_slab_lfsr(w_c, m, sig, logit_w)) + learned
    # The lfsr of the mixture: the spike, and the slab's mass on the side opposite its mean.
    from kestrov_tools.error_rates import log_normal_tail, log_sigmoid
    sig_none = 1 / (data + learned[1][order])
    m_none = score * sig_none
    up = m >= 0
    with np.errstate(divide="ignore"):
        tail = np.log(none) + log_normal_tail(np.where(up, 1, -1) * m_none / np.sqrt(sig_none))
        rest = np.where(up, (1 - none) - positive_rest, positive_rest)
        wrong = np.logaddexp(tail, np.log(np.maximum(rest, 0)))
    log_lfsr = np.logaddexp(log_sigmoid(-logit_w), log_sigmoid(logit_w) + wrong)
    return (w_c, m, sig, np.minimum(log_lfsr, 0.0) / math.log(10)) + learned


def build(raw, columns, threshold, seconds=float("nan"), p_y=0.1, p_x=1.0, noise="observation", noise_elbo=None,
          hit_by="svalue", fold_changes=None, learn=(True, True), group_names=None):
    """The tables of a fit from the engine's dict and the columns it fitted (kestrov_tools.columns.Columns).

    Shared model (raw has "groups", the engine's group code of each sample): its calls
    (kestrov_tools.shared_calls) over those groups, named group_names; the interactions table gains its
    columns, and result.differential is made. There the outlier patterns of thin cells are not applied
    (each cell's data enter as one precision and score).
    """
    import numpy as np
    import pandas as pd

    a = {k: np.asarray(v) for k, v in raw.items() if isinstance(v, memoryview)}
    genes_of = columns.gene_of_guide
    controls = np.asarray(columns.controls, dtype=np.int64)
    weighted = not np.all(columns.weights == 1)
    n_genes, n_samples = a["y_m"].shape
    gene_names = np.asarray(columns.gene_names, dtype=object)
    sample_names = np.asarray(columns.sample_names, dtype=object)

    # Only products are identified: report x relative to its gene's mean (in the sample, with efficacy per
    # sample), and y times that mean.
    from kestrov_tools.uncertainty import effect_sds, interaction_interval
    # A guide no observation holds sits at its prior: it takes no part in its gene's mean, and the guide
    # table gives it no efficacy, so an annotation beyond the screen changes no table (a gene no
    # observation holds keeps its prior's effect and sd, from all its guides).
    observed = np.zeros(len(genes_of), bool)
    observed[columns.guides[columns.guides >= 0]] = True
    observed |= np.bincount(genes_of, observed, minlength=n_genes)[genes_of] == 0  # a gene not screened: all its guides
    count = np.bincount(genes_of[observed], minlength=n_genes)
    per_sample = a["x_m"].ndim == 2
    x = a["x_m"] if per_sample else a["x_m"][:, None]
    mean_x = np.stack([np.bincount(genes_of, observed * x[:, l], minlength=n_genes) for l in range(x.shape[1])],
                      axis=1) / np.maximum(count, 1)[:, None]
    mean_x = np.broadcast_to(mean_x, (n_genes, n_samples))
    xbar = a["xbar_m"] if "xbar_m" in a else a["x_m"]
    mean_xbar = np.bincount(genes_of, observed * xbar, minlength=n_genes) / np.maximum(count, 1)
    gene_sd, guide_sd, slab, _, slab_mean = effect_sds(
        dict(a, b0=raw["b0"], p_s=raw["p_s"], q=raw.get("q", math.inf), k=raw.get("k")), columns.guides,
        columns.samples, columns.values, genes_of, p_x=p_x, p_y=p_y / raw["scale"] ** 2,
        weights=columns.weights if weighted else None, controls=controls)
    guides = pd.DataFrame({"guide": columns.guide_names, "gene": gene_names[genes_of],
                           "efficacy": np.where(observed, xbar / mean_xbar[genes_of], np.nan), "sd": guide_sd})
    if per_sample:
        relative = np.where(observed[:, None], x / mean_x[genes_of], np.nan)
        for l, name in enumerate(sample_names):
            guides["efficacy_%s" % name] = relative[:, l]
        # A guide's cells in the samples that used it, controls left out, and only where its gene's effect is
        # at least the sample's median: where a gene does little, its guides' efficacy is barely seen.
        used = np.zeros(x.shape, dtype=bool)
        targeting = (columns.guides >= 0) & ~np.isin(genes_of[np.maximum(columns.guides, 0)], controls)
        used[columns.guides[targeting], np.broadcast_to(columns.samples[:, None], columns.guides.shape)[targeting]] = True
        strength = np.abs(a["y_m"] * mean_x)
        targeted = ~np.isin(np.arange(n_genes), controls) & (count > 0)
        if targeted.any():
            used &= (strength >= np.median(strength[targeted], axis=0))[genes_of]
        variation = efficacy_variation(raw.get("q", math.inf), relative, used)
    else:
        variation = efficacy_variation(math.inf, None, None)
    if per_sample and math.isfinite(variation["q"]):
        typical = np.median(np.abs(mean_xbar[count > 0])) if (count > 0).any() else 1.0
        variation["sd"] = variation["sd"] / typical if typical > 0 else variation["sd"]
    # Observations that carry a gene's effect: those with one of its guides in a targeting slot.
    slot_gene = columns.targeted_genes()
    cells = np.where(slot_gene >= 0, slot_gene * n_samples + columns.samples[:, None], -1)
    cells = np.sort(cells, axis=1)
    first = np.ones_like(cells, dtype=bool)
    first[:, 1:] = cells[:, 1:] != cells[:, :-1]
    cell_obs = np.bincount(cells[first & (cells >= 0)], minlength=n_genes * n_samples)
    effect, sd = (a["y_m"] * mean_x).ravel(), gene_sd.ravel()
    # Genes seen only together in a sample: the data hold their summed effect, not its split, which the
    # engine leaves wherever its updates went (the order of the genes). Reported split equally, with the sd
    # the prior gives one of them once the sum is known, and never called alone.
    from kestrov_tools.aliasing import aliased_cells, groups_text, split_evenly, unidentified_genes
    aliased = aliased_cells(columns)
    unidentified, aliased_text = [], ""
    if (aliased >= 0).any():
        prior = (mean_x ** 2).ravel() * raw["scale"] ** 2 / p_y
        effect, sd = split_evenly(effect, sd ** 2, prior, aliased)
        unidentified = unidentified_genes(aliased, cell_obs > 0, gene_names)
        aliased_text = groups_text(aliased, gene_names, sample_names)
    genes = pd.DataFrame({"gene": np.repeat(gene_names, n_samples), "sample": np.tile(sample_names, n_genes),
                          "effect": effect, "sd": sd, "observations": cell_obs})
    # A control gene's effect is 0 by definition: it has no row.
    genes = genes[~np.repeat(np.isin(np.arange(n_genes), controls), n_samples)].reset_index(drop=True)

    # Interaction of cell u: <s_u> times the mean r over the keys (guide subsets) that reach it.
    from kestrov_tools.thin_cells import outlier_odds
    engine_p_s = np.asarray(raw["p_s"], dtype=float).reshape(-1)
    cell_order = a["cell_order"].astype(np.int64) - 2 if engine_p_s.size > 1 else np.zeros(len(a["s_w"]), np.int64)
    shared = "groups" in raw
    outliers = outlier_odds(dict(a, k=raw.get("k")), columns.values, columns.weights if weighted else None,
                            columns.samples, engine_p_s, cell_order,
                            rho=np.asarray(raw["rho"], dtype=float).reshape(-1)) if "outlier" in a and not shared else None
    if shared:
        from kestrov_tools.shared_calls import shared_calls
        groups = np.asarray(raw["groups"], dtype=np.int64)
        calls = shared_calls(dict(raw, cell_order=a["cell_order"], cell_genes=a["cell_genes"],
                                  cell_sample=a["cell_sample"]), slab_mean, slab, groups, learn)
        w, mu, slab, log10_lfsr = calls.w, calls.m, calls.v, calls.log_lfsr / math.log(10)
        rho, p_s = calls.hyper["rho_d"][0], calls.hyper["p_d"][0]
        n_groups = int(groups.max()) + 1
        group_names = list(group_names) if group_names is not None else \
            ["all"] if n_groups == 1 else ["group%d" % g for g in range(n_groups)]
    else:
        w, mu, slab, log10_lfsr, rho, p_s = collapsed_slab(raw, a["s_w"], slab_mean, slab, learn, outliers=outliers)
    codes = a["cell_genes"]
    width = max(3, int(a["cell_order"].max()) if len(codes) else 3)
    names = np.where(codes >= 0, gene_names[np.maximum(codes, 0)], "").astype(str)[:, :width]
    names = np.sort(np.where(names == "", "\uffff", names), axis=1)  # the empty entries last
    names[names == "\uffff"] = ""
    gene_columns = {"gene%d" % (k + 1): names[:, k] for k in range(width)}
    mean_r = a["cell_r"]
    sd, low, high = interaction_interval(w, mu, slab, mean_r)
    interactions = pd.DataFrame({**gene_columns, "order": a["cell_order"].astype(np.int64),
                                 "sample": sample_names[a["cell_sample"]], "effect": w * mu * mean_r, "sd": sd,
                                 "low": low, "high": high, "probability": w})
    confounded = _within_a_group(aliased, codes, a["cell_sample"], n_samples)
    table_of_differences = None
    if shared:
        from kestrov_tools.shared_tables import differential, shared_columns
        extra, deviation, log10_d, hit_d = shared_columns(calls, mean_r, group_names, threshold, hit_by, confounded)
        interactions.insert(interactions.columns.get_loc("sample") + 1, "group", extra.pop("group"))
        interactions = interactions.assign(**extra)
        table_of_differences = differential(gene_columns, interactions.order.to_numpy(),
                                            interactions["sample"].to_numpy(), deviation, log10_d,
                                            calls.size[calls.block] == 1, threshold, hit_by)
    if confounded.any():  # a term of genes seen only together is told apart from their effects by nothing
        log10_lfsr = np.where(confounded, math.log10(0.5), log10_lfsr)
        interactions["_confounded"] = confounded
    # Shared model: a gene set's cells in a group rest on its shared effect together, and count once.
    interactions = with_error_rates(interactions, log10_lfsr, threshold, hit_by, families=interactions.order,
                                    units=calls.block if shared else None)
    if shared:
        interactions = interactions[[c for c in interactions.columns if c not in extra] + list(extra)]
    if confounded.any():
        interactions["hit"] &= ~interactions.pop("_confounded")

    tau = a["alpha"] / a["beta"]
    outlier = a.get("outlier")
    if outlier is not None:  # each observation's precision h <tau_l>, h = 1 - r + r <lambda>
        tau = (1 - outlier + outlier * a["outlier_precision"]) * tau[columns.samples]
    # The intercept's column only where one was fitted (intercept=True): fitted = intercept + main + interaction.
    offset = {"intercept": a["intercept_m"][columns.samples]} if np.any(a["intercept_v"] > 0) else {}
    guide_names = np.append(np.asarray(columns.guide_names, dtype=object), "")  # code -1: an empty slot
    slots = {"guide%d" % (p + 1): guide_names[columns.guides[:, p]] for p in range(columns.guides.shape[1])}
    observations = pd.DataFrame({
        **slots, "sample": sample_names[columns.samples], "observed": columns.values,
        **({"weight": columns.weights} if weighted else {}), "fitted": a["fitted"],
        **offset, "main": a["main"], "interaction": a["interaction"],
        "precision": tau if len(tau) == len(columns.values) else tau[columns.samples],
        **({} if outlier is None else {"outlier": outlier})})
    iterations = pd.RangeIndex(1, len(a["elbo"]) + 1, name="iteration")
    return VariationalFit(
        genes=genes, guides=guides, interactions=interactions, observations=observations,
        elbo=pd.Series(a["elbo"], index=iterations, name="ELBO"), mae=pd.Series(a["mae"], index=iterations, name="MAE"),
        n_iterations=raw["n_iterations"], warmup_iterations=raw["warmup_iterations"], converged=raw["converged"],
        threshold=threshold, hyperparameters=hyperparameters(dict(raw, rho=rho, p_s=p_s), a["cell_order"],
                                                             calls.hyper if shared else None, group_names),
        differential=table_of_differences,
        seconds=seconds, raw=raw,
        noise=noise, noise_elbo=dict(noise_elbo or {noise: float(a["elbo"][-1])}), hit_by=hit_by,
        fold_changes=fold_changes, efficacy_variation=variation, aliased=aliased_text, unidentified=unidentified,
        outlier_share={} if outlier is None else {s: float(p) for s, p in zip(sample_names, a["pi"])})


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
    """rho_k and p_s_k of every order k that has cells (those of the calls: see collapsed_slab; the engine's
    are in raw), b0, and k with contaminated noise. Shared model (shared: the calls' priors per group and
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
