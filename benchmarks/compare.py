"""kestrov beside the NumPy baseline (and the native floor, when built), on synthetic screens.

    python benchmarks/compare.py [2e4 2e5 1e6]

Prints, per size: kestrov's conversion, lookup and per-iteration times and its whole call
of 10 iterations; the baseline's preparation, per-iteration time and preparation plus 10
iterations; and the ratios. The baseline's arrays are checked against kestrov's first.
"""
import os
import subprocess
import sys
import time

import kestrov
import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import bench_kestrov  # noqa: E402
import numpy_baseline  # noqa: E402
import synthetic  # noqa: E402

FLOOR = os.path.join(os.path.dirname(__file__), "..", "build", "bench", "floor")


def main(names):
    for name in names:
        shape = synthetic.SIZES[name]
        args = synthetic.screen(*shape)
        n = len(args["hash_td"])
        # agreement after one iteration
        ours = kestrov.start_inference(**dict(args, MAX_ITERATIONS=0))
        base = numpy_baseline.Baseline(args)
        base.iterate()
        worst = max(float(np.max(np.abs(np.array(a) - np.array(b)) / (np.abs(np.array(b)) + 1e-300)))
                    for a, b in zip(base.result()[1:], ours[1:]))
        k = bench_kestrov.measure(args)
        start = time.perf_counter()
        whole = kestrov.start_inference(**dict(args, MAX_ITERATIONS=9))
        call_10 = time.perf_counter() - start
        assert len(whole[0]) == 11
        start = time.perf_counter()
        base = numpy_baseline.Baseline(args)
        prep = time.perf_counter() - start
        start = time.perf_counter()
        for _ in range(10):
            base.iterate()
        base_iter = (time.perf_counter() - start) / 10
        print("%s: %d observations, %d threads; NumPy baseline agrees within %.1e" %
              (name, n, len(os.sched_getaffinity(0)), worst))
        print("  kestrov   conversion %7.1f ms  lookup %7.1f ms  iteration %7.2f ms  whole call (10 it.) %7.1f ms" %
              (k["conversion"] * 1e3, k["lookup"] * 1e3, k["iteration"] * 1e3, call_10 * 1e3))
        print("  NumPy     preparation %6.1f ms  iteration %7.2f ms  preparation + 10 it. %7.1f ms" %
              (prep * 1e3, base_iter * 1e3, (prep + 10 * base_iter) * 1e3))
        print("  ratios    whole call %.1fx faster, iteration %.1fx faster" %
              ((prep + 10 * base_iter) / call_10, base_iter / k["iteration"]))
        if os.path.exists(FLOOR):
            genes, per_gene, samples = shape
            for prefix in ([], ["taskset", "-c", "0"]):
                out = subprocess.run(prefix + [FLOOR, str(genes), str(per_gene), str(samples)], capture_output=True,
                                     text=True).stdout.strip()
                print("  native    %s%s" % ("(1 CPU) " if prefix else "", out))


if __name__ == "__main__":
    main(sys.argv[1:] or list(synthetic.SIZES))
