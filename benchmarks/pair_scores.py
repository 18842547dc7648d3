"""kestrov's pair effects beside the naive double-minus-singles score, its z-test and gnt, in one table and one run.

    PYTHONPATH=$PWD/python python benchmarks/pair_scores.py [--write TABLE.csv] [--in-samples 2] [--centred]
    PYTHONPATH=$PWD/python python benchmarks/pair_scores.py TABLE --guides GUIDES [--samples SHEET ...] [--write ...]

With no screen given: the main job's published paralog screen (examples/data/dede2020, read as
examples/fit_real_screen.py reads it). Otherwise any screen kestrov-fit reads, with its arguments
(TABLE, --guides, --samples, --constructs, --construct-column, --controls, ..., --noise, --threshold,
--hit-by, --max-iterations, --guide-columns, --sample-column, --value-column; --out is not needed).

Naive score and z-test: kestrov_tools.calls.baselines.pair_scores on the fold changes the fit read (mean double
minus both single means; standard error with the singles' own uncertainty; Benjamini-Hochberg 0.05 per
sample). gnt (a peer scorer, `pip install gnt`; pair libraries read from counts): its delta-LFC gene-level z-score
(its residual model needs each guide in at least five pairs, which the main job's design does not
have), Benjamini-Hochberg 0.05 on two-sided normal p-values. Prints per sample: Spearman correlation of
each score with kestrov's pair effects, the calls of each and their overlap with kestrov's; then
whether kestrov's calls include every pair the z-test calls in at least --in-samples samples.
"""
import argparse
import os
import sys
import time
import warnings

import numpy as np
import pandas as pd

from kestrov_tools import cli, fit
from kestrov_tools.reading.annotation import read_annotation
from kestrov_tools.calls.baselines import bh_adjusted, pair_scores, two_sided_p

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples", "data", "dede2020")
MAIN_JOB = [os.path.join(DATA, "counts.txt.gz"), "--guides", os.path.join(DATA, "guides.csv"),
            "--samples", os.path.join(DATA, "samples.csv"), "--constructs", os.path.join(DATA, "constructs.csv.gz"),
            "--construct-column", "GENE"]
KEY = ["gene1", "gene2", "sample"]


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
    p = two_sided_p(scores.gnt.to_numpy())
    scores["gnt_call"] = False
    for _, at in scores.groupby("sample").indices.items():
        scores.loc[scores.index[at], "gnt_call"] = bh_adjusted(p[at]) <= 0.05
    return scores


def fitted(options):
    """kestrov-fit's fit of the screen the options name, as the command line makes it."""
    return fit(options.table, options.guides, max_iterations=options.max_iterations, threshold=options.threshold,
               hit_by=options.hit_by, tol=options.tol, noise=options.noise, interactions=options.interactions,
               progress=False, guide_column=options.guide_column, gene_column=options.gene_column,
               **cli._table_options(options))


def peers(options, result):
    """The naive score and z-test on the fold changes the fit read, with gnt's columns where it serves."""
    table = result.fold_changes if result.fold_changes is not None else options.table
    columns = dict(guide_column=options.guide_column, gene_column=options.gene_column)
    if result.fold_changes is None:
        columns.update(guide_columns=options.guide_columns, sample_column=options.sample_column,
                       value_column=options.value_column)
    scores = pair_scores(table, options.guides, controls=options.controls, **columns)
    scores = scores.rename(columns={"se": "z_se", "p": "z_p", "q": "z_q", "call": "z_call"})
    frame = getattr(table, "table", None)
    if frame is not None and {"guide1", "guide2"} <= set(frame.columns) and "guide3" not in frame.columns:
        try:
            annotation = read_annotation(options.guides, options.controls, options.guide_column, options.gene_column)
            scores = scores.merge(gnt_scores(frame, annotation.genes, annotation.control_genes), on=KEY, how="left")
        except ImportError:
            print("gnt is not installed: pip install gnt for its column", file=sys.stderr)
    return scores


def centred(scores):
    """The naive score less its median per sample, its z, p and Benjamini-Hochberg call made again."""
    from kestrov_tools.calls.baselines import bh_adjusted, two_sided_p
    scores = scores.copy()
    scores["naive"] = scores.naive - scores.groupby("sample").naive.transform("median")
    scores["z"] = scores.naive / scores.z_se
    scores["z_p"] = two_sided_p(scores.z.to_numpy())
    scores["z_call"] = False
    for _, at in scores.groupby("sample").groups.items():
        p = scores.loc[at, "z_p"].to_numpy()
        known = np.isfinite(p)
        called = np.zeros(len(p), bool)
        called[known] = bh_adjusted(p[known]) <= 0.05
        scores.loc[at, "z_call"] = called
    return scores


def spearman(a, b):
    both = np.isfinite(a) & np.isfinite(b)
    return pd.Series(a[both]).rank().corr(pd.Series(b[both]).rank()) if both.sum() > 2 else np.nan


def report(merged, in_samples):
    for sample, m in merged.groupby("sample", sort=False):
        hit = m.hit
        line = "%s: %d pairs; kestrov calls %d (%d negative)" % (sample, len(m), hit.sum(), (hit & (m.effect < 0)).sum())
        for peer, call in (("naive", "z_call"), ("gnt", "gnt_call")):
            if peer not in m:
                continue
            called = m[call].fillna(False).astype(bool)
            line += "; %s: Spearman %.3f, %s %d, both %d" % (
                peer, spearman(m.effect.to_numpy(float), m[peer].to_numpy(float)),
                "z-test calls" if peer == "naive" else "calls", called.sum(), (hit & called).sum())
        print(line)
    z_called = merged[merged.z_call.fillna(False).astype(bool)]
    per_pair = z_called.groupby(["gene1", "gene2"]).agg(lines=("sample", "size"), kestrov=("hit", "sum"),
                                                          anywhere=("hit", "any"))
    target = per_pair[per_pair.lines >= in_samples]
    missed = target[target.kestrov < target.lines]
    print("pairs the z-test calls in at least %d samples: %d; kestrov calls them in each of those samples: %d, "
          "in at least one: %d -> %s" % (in_samples, len(target), len(target) - len(missed), target.anywhere.sum(),
                                        "target met" if len(missed) == 0 else "target missed"))
    if len(missed):
        print("  missed: " + ", ".join("%s-%s (%d of %d)" % (a, b, k, n)
                                       for (a, b), k, n in zip(missed.index, missed.kestrov, missed.lines)))


def main(argv):
    own = argparse.ArgumentParser(description=__doc__.splitlines()[0], add_help=False)
    own.add_argument("--write", default=None, help="write the merged table here (CSV)")
    own.add_argument("--in-samples", type=int, default=2, help="the target's z-test calls: pairs called in at least "
                     "this many samples (default 2)")
    own.add_argument("--centred", action="store_true", help="the naive score less its median per sample before "
                     "its z-test (on the main job's screen the score is offset: it takes a per-sample intercept off "
                     "twice where the double holds it once)")
    own.add_argument("-h", "--help", action="store_true")
    mine, rest = own.parse_known_args(argv)
    if mine.help:
        own.print_help()
        print("\n" + __doc__)
        return 0
    options = cli.parse((rest or MAIN_JOB) + ["--out", os.devnull])  # kestrov-fit's reading, checks and defaults
    if options.method != "variational":
        print("pair_scores: --method exact has no pair effects to compare", file=sys.stderr)
        return 2
    started = time.perf_counter()
    result = fitted(options)
    seconds = time.perf_counter() - started
    started = time.perf_counter()
    scores = peers(options, result)
    if mine.centred:
        scores = centred(scores)
    peer_seconds = time.perf_counter() - started
    ours = result.pairs[KEY + ["effect", "sd", "svalue", "hit"]]
    merged = ours.merge(scores, on=KEY, how="outer")
    merged["hit"] = merged.hit.fillna(False).astype(bool)
    print("kestrov: %.1f s, noise per %s, %d iterations%s; peers: %.2f s"
          % (seconds, result.noise, result.n_iterations, "" if result.converged else " (not converged)", peer_seconds))
    report(merged, mine.in_samples)
    if mine.write:
        merged.to_csv(mine.write, index=False)
        print("merged table: %s" % mine.write)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
