"""A fit of a synthetic screen of about 10^7 observations: time and native memory per observation.

    python benchmarks/scale.py [genes guides_per_gene samples]     (default 26 4 60: 9,984,000)

Native memory is the growth of the process's peak resident size during the call, over the
resident size with the Python inputs built.
"""
import os
import resource
import sys
import time

import kestrov

sys.path.insert(0, os.path.dirname(__file__))
import synthetic  # noqa: E402


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


if __name__ == "__main__":
    shape = [int(v) for v in sys.argv[1:4]] or [26, 4, 60]
    start = time.perf_counter()
    args = synthetic.screen(*shape, model_data=False)
    n = len(args["hash_td"])
    built = time.perf_counter() - start
    before = resident()
    start = time.perf_counter()
    result = kestrov.start_inference(**args)
    took = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print("%d observations (inputs built in %.0f s, %.0f bytes each in Python)" % (n, built, before / n))
    print("fit of one iteration: %.1f s; peak native memory %.0f MB, %.0f bytes per observation; MAE %s" %
          (took, (peak - before) / 2**20, (peak - before) / n, result[0][-1]))
