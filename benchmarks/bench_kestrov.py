"""Times kestrov on synthetic screens: argument conversion, lookup building, iterations.

    python benchmarks/bench_kestrov.py [2e4 2e5 1e6]

Conversion is timed by a call whose last array has the wrong shape (everything converted,
no lookup); lookup building as a one-iteration call less conversion, one iteration and the
result; an iteration as the difference between runs of 1 and 6 iterations.
"""
import os
import sys
import time

import kestrov

sys.path.insert(0, os.path.dirname(__file__))
import synthetic  # noqa: E402


def best(call, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def measure(args):
    def convert():
        try:
            kestrov.start_inference(**dict(args, all_D=args["all_D"][:-1]))
        except BaseException:  # noqa: B036 - the expected shape failure
            pass

    stderr = os.dup(2)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
    try:
        conversion = best(convert)
    finally:
        os.dup2(stderr, 2)
    one = best(lambda: kestrov.start_inference(**dict(args, MAX_ITERATIONS=0)))
    six = best(lambda: kestrov.start_inference(**dict(args, MAX_ITERATIONS=5)))
    iteration = (six - one) / 5
    result_lists = best(lambda: [list(map(float, args["all_D"])) for _ in range(4)])  # about the result's floats
    return dict(conversion=conversion, lookup=one - conversion - iteration - result_lists, iteration=iteration,
                call_10=conversion + (one - conversion - iteration) + 10 * iteration)


if __name__ == "__main__":
    for name in sys.argv[1:] or list(synthetic.SIZES):
        start = time.perf_counter()
        args = synthetic.screen(*synthetic.SIZES[name])
        made = time.perf_counter() - start
        m = measure(args)
        print("%s: %d observations (made in %.1f s), threads %d" % (name, len(args["hash_td"]), made, len(os.sched_getaffinity(0))))
        for k, v in m.items():
            print("  %-10s %8.1f ms" % (k, v * 1e3))
