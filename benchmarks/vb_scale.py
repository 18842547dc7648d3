"""A variational fit of a synthetic screen of about 10^8 observations, from columns.

    python benchmarks/vb_scale.py [genes guides_per_gene samples [orders|set [sample|guide]]] [--converge]
                                                                              (default 48 4 90 orders: 99,624,960)

orders: terms at every order with the intercept (the default fit); set: one term per observation
without intercept (the first fit's model). sample|guide: efficacy per guide and sample (the default)
or one per guide; not given, the extension's default is used (so older builds can be timed too).

Reports the time from the call to the first iteration (conversion, lists), the time per
iteration, and the peak resident memory per observation beyond the caller's columns. With
--converge, the fit runs as fit_variational's defaults have it (warm-up, tolerance, extrapolation)
to convergence: iterations, warm-up iterations, whole time.
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import synthetic  # noqa: E402


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))


if __name__ == "__main__":
    import kestrov

    converge = "--converge" in sys.argv
    argv = [a for a in sys.argv if a != "--converge"]
    shape = [int(v) for v in argv[1:4]] or [48, 4, 90]
    options = {"interactions": "set", "intercept": False} if argv[4:5] == ["set"] else {}
    if argv[5:6]:
        options["efficacy"] = argv[5]
    kestrov.fit_variational(*synthetic.columns(5, 2, 2), max_iterations=1)  # one-time costs
    start = time.perf_counter()
    guides, samples, values, genes = synthetic.columns(*shape)
    n = len(values)
    columns = guides.nbytes + samples.nbytes + values.nbytes
    print("%s observations; columns built in %.0f s, %d bytes each" % (format(n, ","), time.perf_counter() - start,
                                                                      columns / n), flush=True)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS:")
    stamps = []
    start = time.perf_counter()
    run = {} if converge else dict(max_iterations=3, warmup=0, tol=-np.inf)
    got = kestrov.fit_variational(guides, samples, values, genes, callback=lambda *a: stamps.append(time.perf_counter()),
                                  **run, **options)
    end = time.perf_counter()
    peak = status("VmHWM:")
    steps = np.diff([start] + stamps)
    if converge:
        print("%d iterations (%d warm-up), %s; call to first iteration's end %.1f s, median iteration %.1f s, "
              "whole call %.0f s" % (got["n_iterations"], got["warmup_iterations"],
                                     "converged" if got["converged"] else "not converged", steps[0],
                                     np.median(steps[1:]), end - start))
    else:
        print("call to first iteration's end %.1f s; iterations %s s; results %.1f s" % (
            steps[0], ", ".join("%.1f" % s for s in steps[1:]), end - stamps[-1]))
    print("peak memory beyond the columns: %.1f GB, %.0f bytes per observation; MAE %.4f; colours %s" % (
        (peak - before) / 2**30, (peak - before) / n, got["mae"][-1], dict(got["colours"])))
