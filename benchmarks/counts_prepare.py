"""From a count file to the engine's columns at 10^6 constructs, against iterations of the fit it feeds.

    python benchmarks/counts_prepare.py [constructs libraries]   (default 1000000 4)

A pair library (2,000 genes x 4 guides, random guide pairs, 2 % of constructs gene-control), one
count column per library (samples of two replicates) plus the plasmid, written as TSV and gzipped
TSV. Timed, best of 2: read_counts, lfc (filter, centring, weights), engine_columns. Then one
iteration of kestrov.fit_variational on those columns: with (n, 2) guides, controls and weights
where the engine takes them, else on the same observations with a padding third guide (a gene of
its own), the nearest triple screen of the same size.
"""
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd


def library(n, libraries, seed=0):
    rng = np.random.default_rng(seed)
    genes, per_gene, controls = 2000, 4, 20
    names = np.array(["G%dg%d" % (g, k) for g in range(genes) for k in range(per_gene)]
                     + ["CTRLg%d" % k for k in range(controls)], dtype=object)
    first = rng.integers(0, genes * per_gene, n)
    second = rng.integers(0, genes * per_gene, n)
    with_control = rng.random(n) < 0.02
    second[with_control] = genes * per_gene + rng.integers(0, controls, with_control.sum())
    table = pd.DataFrame({"guide1": names[first], "guide2": names[second]})
    plasmid = rng.lognormal(0, 0.5, n)
    effect = rng.normal(-0.2, 0.5, n)
    for j in range(libraries):
        table["L%d" % j] = rng.poisson(300 * plasmid * np.exp2(effect + rng.normal(0, 0.2, n)))
    table["plasmid"] = rng.poisson(500 * plasmid)
    sheet = pd.DataFrame({"library": ["L%d" % j for j in range(libraries)],
                          "sample": ["S%d" % (j // 2) for j in range(libraries)], "reference": "plasmid"})
    guides = pd.DataFrame({"guide": names, "gene": [n_.rsplit("g", 1)[0] for n_ in names],
                           "control": ["yes" if n_.startswith("CTRL") else "" for n_ in names]})
    return table, sheet, guides


def best_of(runs, call):
    times, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return min(times), result


def iteration_seconds(columns):
    import kestrov
    stamps = []
    stamp = lambda *a: stamps.append(time.perf_counter())  # noqa: E731
    try:
        kestrov.fit_variational(columns.guides, columns.samples, columns.values, columns.gene_of_guide,
                                controls=columns.controls, weights=columns.weights, max_iterations=4, warmup=0,
                                callback=stamp)
        how = "pairs, controls and weights"
    except TypeError:
        stamps.clear()
        pad = len(columns.gene_of_guide)
        guides = np.column_stack([np.where(columns.guides < 0, pad, columns.guides), np.full(len(columns.guides), pad)])
        genes = np.append(columns.gene_of_guide, columns.gene_of_guide.max() + 1)
        kestrov.fit_variational(guides[:, :3], columns.samples, columns.values, genes, max_iterations=4, warmup=0,
                                callback=stamp)
        how = "the same observations padded to triples (the engine takes no pairs yet)"
    return float(np.min(np.diff(stamps))), how


if __name__ == "__main__":
    from kestrov_tools import engine_columns, lfc, read_counts

    n, libraries = [int(v) for v in sys.argv[1:3]] or [1000000, 4]
    table, sheet, guides = library(n, libraries)
    with tempfile.TemporaryDirectory() as folder:
        paths = {}
        for name in ("counts.tsv", "counts.tsv.gz"):
            paths[name] = os.path.join(folder, name)
            table.to_csv(paths[name], sep="\t", index=False)
        sheet_path = os.path.join(folder, "samples.csv")
        sheet.to_csv(sheet_path, index=False)
        for name, path in paths.items():
            read, counts = best_of(2, lambda: read_counts(path, sheet_path))
            print("read_counts %-14s %6.2f s" % (name, read))
    normalise, fold_changes = best_of(2, lambda: lfc(counts, guides=guides))
    prepare, columns = best_of(2, lambda: engine_columns(fold_changes, guides))
    print("lfc (filter, centre, weights)  %6.2f s" % normalise)
    print("engine_columns                 %6.2f s   (%s observations)" % (prepare, format(len(columns.values), ",")))
    total = read + normalise + prepare
    seconds, how = iteration_seconds(columns)
    print("one fit iteration              %6.2f s   on %s" % (seconds, how))
    print("read (gzipped) + lfc + columns = %.2f s = %.2f iterations" % (total, total / seconds))
