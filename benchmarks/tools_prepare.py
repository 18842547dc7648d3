"""kestrov_tools on a table of about 10^6 rows: reading and checking it against two iterations.

    python benchmarks/tools_prepare.py [genes guides_per_gene samples]   (default 26 4 6: 998,400)

Preparation is read_screen on a DataFrame of names (validation and integer codes); the fit's
iterations are timed by its progress callback.
"""
import os
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
import synthetic  # noqa: E402

if __name__ == "__main__":
    import kestrov
    from kestrov_tools.reading.screen_table import read_screen

    shape = [int(v) for v in sys.argv[1:4]] or [26, 4, 6]
    guides, samples, values, genes = synthetic.columns(*shape)
    names = np.array(["G%dg%d" % (g, k) for g in range(shape[0]) for k in range(shape[1])], dtype=object)
    table = pd.DataFrame({"guide1": names[guides[:, 0]], "guide2": names[guides[:, 1]], "guide3": names[guides[:, 2]],
                          "sample": np.array(["S%d" % l for l in range(shape[2])], dtype=object)[samples],
                          "lfc": values})
    annotation = pd.DataFrame({"guide": names, "gene": ["G%d" % g for g in genes]})
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        screen = read_screen(table, annotation)
        best = min(best, time.perf_counter() - start)
    stamps = []
    kestrov.fit_variational(screen.guides, screen.samples, screen.values, screen.gene_of_guide, max_iterations=6,
                            warmup=0, callback=lambda *a: stamps.append(time.perf_counter()))
    iteration = float(np.min(np.diff(stamps)))
    print("%s rows: preparation %.0f ms, one iteration %.0f ms: preparation = %.2f iterations"
          % (format(len(table), ","), best * 1e3, iteration * 1e3, best / iteration))
