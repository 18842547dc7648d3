"""The engine's cost with interactions shared across samples, against the per-sample model, in one run.

    python benchmarks/shared_cost.py [--repeat N]

On the main job's screen (three cell lines) and a simulated pair library of six samples: the default
fit_variational (contaminated noise) with each cell its own spike and slab, and with every sample in
one group (groups=), in turns: seconds (best of --repeat), iterations, seconds per iteration, the ELBO,
and the cells the mean field puts in the slab (w > 1/2).
"""
import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "examples", "data", "dede2020")


def main_screen():
    from kestrov_tools.design.coded_screen import engine_columns
    from kestrov_tools.design.fold_changes import lfc
    table = lfc(os.path.join(DATA, "counts.txt.gz"), os.path.join(DATA, "samples.csv"),
                guides=os.path.join(DATA, "guides.csv"),
                constructs=os.path.join(DATA, "constructs.csv.gz"), construct_column="GENE")
    return engine_columns(table, os.path.join(DATA, "guides.csv"), None, None, "sample", "lfc", "weight", "guide", "gene")


def simulated():
    from kestrov_tools.design.coded_screen import engine_columns
    from kestrov_tools.design.fold_changes import lfc
    from kestrov_tools.simulation import simulate_counts
    counts, sheet, guides, _ = simulate_counts(library="pairs", n_genes=80, n_samples=6, guides_per_gene=3,
                                               replicates=1, guide_sets=2, fills=1, depth=30, noise=0.3,
                                               efficacy_correlation=0.5, shared_share=0.6, sample_spread=0.2, seed=0)
    return engine_columns(lfc(counts, sheet, guides=guides), guides, None, None, "sample", "lfc", "weight", "guide", "gene")


def run(columns, groups, repeat):
    import kestrov
    arguments = columns.arguments()
    best, raw = float("inf"), None
    for _ in range(repeat):
        started = time.perf_counter()
        raw = kestrov.fit_variational(**arguments, noise="contaminated", groups=groups)
        best = min(best, time.perf_counter() - started)
    return best, raw


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    repeat = parser.parse_args().repeat
    print("| screen | model | seconds | iterations | ms / iteration | ELBO | cells w > 1/2 |")
    print("|---|---|---|---|---|---|---|")
    for name, make in [("main job (3 lines)", main_screen), ("simulated pairs (6 samples)", simulated)]:
        columns = make()
        n_samples = len(columns.sample_names)
        for model, groups in [("per sample", None), ("shared", np.zeros(n_samples, np.int64))]:
            seconds, raw = run(columns, groups, repeat)
            iterations = int(raw["n_iterations"])
            print("| %s | %s | %.2f | %d | %.1f | %.1f | %d |" % (
                name, model, seconds, iterations, 1000 * seconds / iterations, float(raw["elbo"][-1]),
                int((np.asarray(raw["s_w"]) > 0.5).sum())))
        sys.stdout.flush()
