"""kestrov's pair calls on the published paralog screen beside two simple scores, computed in one run.

    python benchmarks/pair_scores.py [sample|guide ...]   (the gnt column needs `pip install gnt`, a peer scorer)

With arguments, kestrov fits once per efficacy model named (efficacy per guide and sample, the default,
or one per guide), each against the same scores.

Naive score: per pair and cell line, the mean over its guide-pair constructs of (double - single A -
single B), the singles being each gene's mean with a control partner; a one-sample t-test across guide
pairs, Benjamini-Hochberg at 0.05. gnt: its delta-LFC gene-level z-score (its residual model needs each
guide in at least five pairs, which this design does not have), Benjamini-Hochberg at 0.05 on two-sided
normal p-values. Prints, per cell line, the Spearman correlation of each with kestrov's pair effects and
the overlap of the calls.
"""
import math
import os
import sys
import warnings

import numpy as np
import pandas as pd

from kestrov_tools import fit, lfc

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples", "data", "dede2020")


def bh(p, level=0.05):
    """Benjamini-Hochberg calls."""
    p = np.asarray(p, dtype=float)
    order = np.argsort(p)
    passed = p[order] <= level * np.arange(1, len(p) + 1) / len(p)
    calls = np.zeros(len(p), dtype=bool)
    if passed.any():
        calls[order[:np.flatnonzero(passed).max() + 1]] = True
    return calls


def naive_scores(table, gene, controls):
    from scipy import stats
    per = table.groupby(["guide1", "guide2", "sample"], observed=True).lfc.mean().reset_index()
    per["gene1"], per["gene2"] = (per[c].astype(str).map(gene) for c in ("guide1", "guide2"))
    c1, c2 = per.gene1.isin(controls), per.gene2.isin(controls)
    single = pd.concat([per[c2 & ~c1].rename(columns={"gene1": "g"}), per[c1 & ~c2].rename(columns={"gene2": "g"})])
    single = single.groupby(["g", "sample"]).lfc.mean()
    double = per[~c1 & ~c2].copy()
    double["d"] = double.lfc - single.reindex(list(zip(double.gene1, double["sample"]))).to_numpy() \
        - single.reindex(list(zip(double.gene2, double["sample"]))).to_numpy()
    pair = np.sort(double[["gene1", "gene2"]].to_numpy(dtype=str), axis=1)
    double["gene1"], double["gene2"] = pair[:, 0], pair[:, 1]
    rows = []
    for (a, b, sample), d in double.groupby(["gene1", "gene2", "sample"]).d:
        d = d.dropna()
        p = stats.ttest_1samp(d, 0).pvalue if len(d) > 1 and d.std() > 0 else 1.0
        rows.append((a, b, sample, d.mean(), p))
    scores = pd.DataFrame(rows, columns=["gene1", "gene2", "sample", "naive", "naive_p"])
    scores["naive_call"] = scores.groupby("sample").naive_p.transform(lambda p: pd.Series(bh(p), index=p.index))
    return scores


def gnt_scores(table, gene, controls):
    import gnt
    wide = table.groupby(["guide1", "guide2", "sample"], observed=True).lfc.mean().unstack("sample").reset_index()
    wide["guide1"], wide["guide2"] = wide.guide1.astype(str), wide.guide2.astype(str)
    wide.insert(2, "gene1", wide.guide1.map(gene))
    wide.insert(3, "gene2", wide.guide2.map(gene))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        genes = gnt.get_gene_dlfcs(gnt.get_guide_dlfcs(wide, sorted(controls)))
    pair = np.sort(genes[["gene_a", "gene_b"]].to_numpy(dtype=str), axis=1)
    scores = pd.DataFrame({"gene1": pair[:, 0], "gene2": pair[:, 1], "sample": genes.condition,
                           "gnt": genes.pair_z_score.to_numpy()})
    p = scores.gnt.abs().map(lambda z: math.erfc(z / math.sqrt(2)))
    scores["gnt_call"] = p.groupby(scores["sample"]).transform(lambda q: pd.Series(bh(q), index=q.index))
    return scores


def report(merged):
    for sample, m in merged.groupby("sample"):
        line = "%s: %d pairs; kestrov calls %d (%d negative)" % (sample, len(m), m.hit.sum(), (m.hit & (m.effect < 0)).sum())
        for peer in ("naive", "gnt"):
            if peer not in m:
                continue
            rho = m.effect.rank().corr(m[peer].rank())
            both = (m.hit & m[peer + "_call"]).sum()
            line += "; %s: Spearman %.2f, calls %d, both %d" % (peer, rho, m[peer + "_call"].sum(), both)
        print(line)


if __name__ == "__main__":
    guides = os.path.join(DATA, "guides.csv")
    fold_changes = lfc(os.path.join(DATA, "counts.txt.gz"), os.path.join(DATA, "samples.csv"), guides=guides,
                       constructs=os.path.join(DATA, "constructs.csv.gz"), construct_column="GENE")
    annotation = pd.read_csv(guides)
    gene = annotation.set_index("guide").gene
    controls = set(annotation.gene[annotation.control.astype(str).str.lower() == "yes"])
    scores = naive_scores(fold_changes.table, gene, controls)
    try:
        scores = scores.merge(gnt_scores(fold_changes.table, gene, controls), on=["gene1", "gene2", "sample"])
    except ImportError:
        print("gnt is not installed: pip install gnt for its column", file=sys.stderr)
    for efficacy in sys.argv[1:] or ["sample"]:
        result = fit(fold_changes, guides, progress=False, efficacy=efficacy)
        merged = result.pairs[["gene1", "gene2", "sample", "effect", "hit"]].merge(scores, on=["gene1", "gene2", "sample"])
        print("efficacy per %s; noise model: %s; intercept fitted: %s; %s" % (
            efficacy, result.noise, "intercept" in result.observations,
            next(line for line in result.summary(top=0).splitlines() if line.startswith("Efficacy"))))
        report(merged)

