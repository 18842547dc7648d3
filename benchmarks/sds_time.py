"""The calibrated sds against the fit they follow: the dense per-sample version and the sparse one, in one run.

    python benchmarks/sds_time.py [1e5 1e6 1e7 main]   (default: all four)

Screens: synthetic triple screens (every gene triple, every guide combination; benchmarks/synthetic.py) of
107,520, 998,400 and 9,962,496 observations, and the main job's paralog pair screen (110,682 observations,
889 genes). Each is fitted once by kestrov.fit_variational with its defaults; the 10^7 one stops after
MAX_ITERATIONS_1E7 iterations (a converged fit would take about as many iterations as the 10^6 one: the
table also gives its seconds per iteration). Then effect_sds as the result tables call it, the dense
version first (tests/sds_reference.py), then the sparse one: the best of two runs each (one at 10^7),
and the largest relative difference of each output.
"""
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import sds_reference  # noqa: E402
import synthetic  # noqa: E402

SHAPES = {"1e5": (16, 4, 3), "1e6": (26, 4, 6), "1e7": (48, 4, 9)}  # genes, guides per gene, samples
MAX_ITERATIONS_1E7 = 10


def main_job_columns():
    from kestrov_tools.design.coded_screen import engine_columns
    from kestrov_tools.design.fold_changes import lfc
    data = os.path.join(HERE, "..", "examples", "data", "dede2020")
    table = lfc(os.path.join(data, "counts.txt.gz"), os.path.join(data, "samples.csv"),
                guides=os.path.join(data, "guides.csv"),
                constructs=os.path.join(data, "constructs.csv.gz"), construct_column="GENE")
    c = engine_columns(table, os.path.join(data, "guides.csv"), None, None, "sample", "lfc", "weight", "guide", "gene")
    weighted = not np.all(c.weights == 1)
    return c.guides, c.samples, c.values, c.gene_of_guide, dict(controls=np.asarray(c.controls, dtype=np.int64),
                                                               weights=c.weights if weighted else None)


def columns(name):
    if name == "main":
        return main_job_columns()
    guides, samples, values, genes = synthetic.columns(*SHAPES[name])
    return guides, samples, values, genes, dict(controls=np.zeros(0, np.int64), weights=None)


def timed(call, repeat=1):
    """The result of call and its best time of `repeat`."""
    seconds = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        seconds.append(time.perf_counter() - start)
    return result, min(seconds)


def measure(name):
    import kestrov
    from kestrov_tools.calls.posterior_sds import effect_sds
    guides, samples, values, genes, options = columns(name)
    limit = {"max_iterations": MAX_ITERATIONS_1E7} if name == "1e7" else {}
    raw, fit = timed(lambda: kestrov.fit_variational(guides, samples, values, genes, controls=options["controls"],
                                                     weights=options["weights"], **limit))
    a = {k: np.asarray(v) for k, v in raw.items() if isinstance(v, memoryview)}
    args = (dict(a, b0=raw["b0"]), np.asarray(guides), np.asarray(samples), np.asarray(values), np.asarray(genes),
            1.0, 0.1 / raw["scale"] ** 2)
    repeat = 1 if name == "1e7" else 2  # the dense version takes minutes at 10^7
    before, old = timed(lambda: sds_reference.effect_sds(*args, **options), repeat)
    after, new = timed(lambda: effect_sds(*args, **options), repeat)
    differs = [float(np.max(np.abs(n - b) / np.maximum(np.abs(b), 1e-300), initial=0)) for n, b in zip(after, before)]
    return dict(name=name, n=len(values), genes=a["y_m"].shape[0], samples=a["y_m"].shape[1],
                iterations=raw["n_iterations"], fit=fit, old=old, new=new, differs=differs)


if __name__ == "__main__":
    names = sys.argv[1:] or ["1e5", "1e6", "1e7", "main"]
    print("| screen | observations | genes x samples | fit: iterations, s (s per iteration) | sds before: s, "
          "share of the fit | sds after: s, share of the fit | before / after | largest relative difference: "
          "gene sds, guide sds, slab variances |")
    print("|---|---|---|---|---|---|---|---|")
    for name in names:
        r = measure(name)
        print("| %s | %s | %d x %d | %d, %.2f (%.3f) | %.2f, %.0f %% | %.3f, %.1f %% | %.0fx | %s |" % (
            r["name"], format(r["n"], ","), r["genes"], r["samples"], r["iterations"], r["fit"],
            r["fit"] / r["iterations"], r["old"], 100 * r["old"] / r["fit"], r["new"], 100 * r["new"] / r["fit"],
            r["old"] / r["new"], ", ".join("%.0e" % d for d in r["differs"])), flush=True)
