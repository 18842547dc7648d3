"""Named result tables of a variational fit, on the scale at which the model is identified."""
import math
from dataclasses import dataclass, field

from kestrov_tools.calls.error_rates import GENE_BAND, MOST_OWN_RATE, gene_summary, log10_svalues, magnitude
from kestrov_tools.calls.reference_lists import separation_lines
from kestrov_tools.engine.options import MOST_Q
from kestrov_tools.results.bounds import bound_lines


@dataclass
class VariationalFit:
    """A variational fit of a screen: named tables first, then histories and settings.

    genes: gene, sample, effect, sd, observations (effect of an average guide of the gene).
    gene_summary: one row per gene ranked by its call against "no effect": an |effect| within gene_band of 0
        (effect mean over samples, sd, lfsr of its sign, lfssr of its sign or of an effect within the band,
        svalue from the lfssr, hit, rank, direction).
    reference: with reference lists of essential and non-essential genes, how well the gene calls separate them
        (calls.reference_lists.separation).
    guides: guide, gene, efficacy (relative to the mean of its gene's guides), sd; with efficacy per guide and
        sample, efficacy is the pooled one and efficacy_<sample> that in each sample (relative to the mean of
        its gene's guides there; a guide not used in a sample has its pooled efficacy's prediction); empty (NaN)
        for a guide of the annotation that no observation holds, and where its gene's effect leaves it unmeasured:
        efficacy_<sample> where the gene's |effect| in the sample is below twice its sd, efficacy (and sd) unless
        the gene's |effect| is at least that in every sample (controls' guides always).
    efficacy_variation: how much a guide's efficacy varies between samples: q (the pooling precision; infinite
        with one efficacy per guide), sd (1/sqrt(q) relative to the typical mean efficacy of a gene's guides)
        and correlation (of relative efficacy between samples, the mean over pairs of samples, over the guides of
        genes whose effect is at least the sample's median in both; None with one efficacy per guide).
    interactions: gene1 .. geneK (K: at least 3; empty past the cell's order), order, sample, effect, sd, low,
        high, probability, lfsr, log10_lfsr, svalue, hit; sorted from the strongest call. low and high bound
        the central 95 % of the effect's posterior (its spike at 0 included). lfsr: local false sign rate,
        the posterior probability that the sign of effect is wrong (or that there is none); svalue: the mean
        lfsr of every cell at least as strong, the expected share of wrong calls if all of them are called.
        No call (cell, shared or deviation) is a hit whose own lfsr is above 0.2, whatever its s-value.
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
        observed, weight (where given), fitted, intercept (where one was fitted), offset (where order offsets
        were fitted: its order's in its sample, 0 for singles and control-only constructs), main, interaction,
        precision, outlier (with contaminated noise: the probability that the observation is an outlier).
    offsets: sample, order, offset, sd: the offset of constructs of that many targeted genes (2 to 4) in the
        sample, beside the intercept (what its control-only constructs show), where they identify it; empty where
        none was fitted (no control-only constructs, or order_offsets=False).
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
    gene_band: float = GENE_BAND  # |effect| within which a gene counts as doing nothing
    reference: dict = field(default_factory=dict)  # calls.reference_lists.separation, when lists were given
    value_variance: float = float("nan")  # of the values fitted: p_s's cap is relative to it
    offsets: "object" = None  # sample, order, offset, sd where order offsets were fitted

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
        return gene_summary(self.genes, self.threshold, self.hit_by, self.unidentified, self.gene_band)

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
            "%d genes x %d samples; %d interaction cells, %d hits at %s < %g (and lfsr at most %g)."
            % (self.genes.gene.nunique(), self.genes["sample"].nunique(), len(self.interactions), len(self.hits),
               self.hit_by, self.threshold, MOST_OWN_RATE),
            self.gene_line(),
        ] + bound_lines(self.hyperparameters, self.outlier_share, self.efficacy_variation, self.value_variance)
        lines += separation_lines(self.reference)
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

    def gene_line(self):
        summary = self.gene_summary
        called = summary[summary.hit]
        return ("Genes: %d of %d called against no effect (|effect| within %g of 0), %d negative, %d positive."
                % (len(called), len(summary), self.gene_band, (called.effect < 0).sum(), (called.effect > 0).sum()))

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
    if variation["q"] >= MOST_Q * (1 - 1e-9):
        return ("Efficacy per guide and sample: the data do not tell the samples' efficacies apart (q at its bound, "
                "1e12: one efficacy per guide).")
    return "Efficacy per guide and sample: it varies between samples with sd %.3g of a typical guide's (q %.4g)." % (
        variation["sd"], variation["q"])
