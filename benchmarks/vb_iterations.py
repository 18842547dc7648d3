"""Iterations to convergence, plain coordinate ascent against the accelerated fit, on the screens the
speed work is judged on: the main job's screen (both noise models), the simulated libraries of
tests/test_library_recovery.py, and a simulated triple library of about 10^6 observations.

    python benchmarks/vb_iterations.py [screen ...]     (screens: real, triple, pairs, paralog, 1e6; default all)

Per screen and noise model: iterations (plain -> accelerated), the accelerated ELBO minus plain's in
stopping tolerances (tol times observations; >= -1 is the target), the calls that differ, seconds.
"""
import os
import pickle
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
DEDE = os.path.join(HERE, "..", "examples", "data", "dede2020")
TOL = 1e-6


def real():
    from kestrov_tools.design.coded_screen import engine_columns
    from kestrov_tools.design.fold_changes import lfc
    cache = os.environ.get("KESTROV_REAL_FC")  # a pickled lfc result, to skip the count path
    if cache and os.path.exists(cache):
        with open(cache, "rb") as f:
            fc = pickle.load(f)
    else:
        fc = lfc(os.path.join(DEDE, "counts.txt.gz"), os.path.join(DEDE, "samples.csv"),
                 guides=os.path.join(DEDE, "guides.csv"), constructs=os.path.join(DEDE, "constructs.csv.gz"),
                 construct_column="GENE")
    c = engine_columns(fc, os.path.join(DEDE, "guides.csv"), None, None, "sample", "lfc", "weight", "guide", "gene")
    return c.arguments(), {}


def library(name, **shape):
    import library_screens
    columns, options, _ = getattr(library_screens, name)(seed=0, **shape)
    guides, samples, values, genes = columns
    return dict(guides=guides, samples=samples, values=values, genes=genes), dict(options, warmup=30)


SCREENS = {
    "real": (real, ("contaminated", "sample", "observation")),
    "triple": (lambda: library("triple_library"), ("observation",)),
    "pairs": (lambda: library("pair_library"), ("observation", "sample")),
    "paralog": (lambda: (lambda a, o: (a, dict(o, intercept=False)))(*library("paralog_library")), ("sample",)),
    "1e6": (lambda: library("triple_library", n_genes=42, n_samples=6), ("contaminated", "observation")),
}


def run(arguments, options, noise, accelerate):
    import kestrov
    start = time.perf_counter()
    got = kestrov.fit_variational(**arguments, noise=noise, accelerate=accelerate, max_iterations=1000, tol=TOL,
                                  **options)
    return got, time.perf_counter() - start


if __name__ == "__main__":
    for name in sys.argv[1:] or list(SCREENS):
        make, noises = SCREENS[name]
        arguments, options = make()
        n = len(arguments["values"])
        for noise in noises:
            plain, plain_s = run(arguments, options, noise, False)
            fast, fast_s = run(arguments, options, noise, True)
            differ = int(((np.asarray(plain["s_w"]) > 0.5) != (np.asarray(fast["s_w"]) > 0.5)).sum())
            print("%-8s %-11s n=%-9s iterations %3d -> %3d   ELBO %+.2f tol   calls %d, %d differ   %.1f s -> %.1f s"
                  % (name, noise, format(n, ","), plain["n_iterations"], fast["n_iterations"],
                     (fast["elbo"][-1] - plain["elbo"][-1]) / (TOL * n), int((np.asarray(plain["s_w"]) > 0.5).sum()),
                     differ, plain_s, fast_s), flush=True)
