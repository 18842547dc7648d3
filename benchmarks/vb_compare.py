"""The variational fit beside the exact estimator (and the native floor, when built), on the same
synthetic screens, in one run.

    python benchmarks/vb_compare.py [2e5 1e6 1e7 pairs1e7]

Per size: the variational fit's call up to its first iteration (conversion, lists, set-up), one
iteration on all CPUs and on one, a whole fit to convergence, and its peak memory beyond the
caller's columns; one iteration of start_inference on the same screen; the native floor. Prints
a Markdown table. Iteration times come from the progress callback's timestamps (the best of the
iterations after the first), so one run serves for all of them.

Then the interaction models side by side on the triple screens and a pair screen of 10^7
observations: one term per observation without intercept (the first fit's model) against terms
at every order with the intercept (the default), with the colours of each family.

builds(["OLD/build/dev", "build/dev"]) sets two builds of the extension against each other, taking
turns on one CPU.
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import synthetic  # noqa: E402

SIZES = {"2e5": (20, 4, 3), "1e6": (26, 4, 6), "1e7": (26, 4, 60)}
PAIR_SIZES = {"pairs1e6": (80, 4, 20), "pairs1e7": (250, 4, 20)}  # 1,011,200 and 9,960,000 observations
ONE_TERM = {"interactions": "set", "intercept": False}
EVERY_ORDER = {}
FLOOR = os.path.join(os.path.dirname(__file__), "..", "build", "bench", "vb_floor")

# Run in a fresh interpreter: the peak resident size is the process's own.
CHILD = r"""
import json, os, sys, time
sys.path.insert(0, %(here)r)
import numpy as np, kestrov, synthetic
kestrov.fit_variational(*synthetic.columns(5, 2, 2), max_iterations=1)  # the pool and other one-time costs
guides, samples, values, genes = getattr(synthetic, %(maker)r)(*%(shape)r)
options = %(options)r
n = len(values)
def status(field):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(field))
# Twice: the first call into memory this virtual machine has never used pays for the
# hypervisor backing it (about 2 ms per MB, once); the second shows the cost on a machine in use.
for attempt in range(2):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from here
    before = status("VmRSS:")
    stamps = []
    start = time.perf_counter()
    got = kestrov.fit_variational(guides, samples, values, genes, max_iterations=%(iterations)d, warmup=0,
                                  tol=-np.inf, callback=lambda *a: stamps.append(time.perf_counter()), **options)
    colours = dict(got["colours"])
    end = time.perf_counter()
    peak = status("VmHWM:")
    steps = np.diff([start] + stamps)
    if attempt == 0:
        first_setup = float(steps[0] - steps[1:].min())
    del got
out = dict(n=n, threads=len(os.sched_getaffinity(0)), iteration=float(steps[1:].min()),
           setup=float(steps[0] - steps[1:].min()), first_setup=first_setup, results=end - stamps[-1],
           bytes=(peak - before) / n, colours=colours)
if %(whole)d:
    start = time.perf_counter()
    full = kestrov.fit_variational(guides, samples, values, genes, **options)
    out.update(whole=time.perf_counter() - start, whole_iterations=full["n_iterations"], converged=full["converged"])
print(json.dumps(out))
"""


def child(shape, iterations=6, whole=False, one_cpu=False, options=None, maker="columns", build=None):
    code = CHILD % dict(here=os.path.dirname(os.path.abspath(__file__)), shape=tuple(shape), iterations=iterations,
                        whole=int(whole), options=dict(ONE_TERM if options is None else options), maker=maker)
    prefix = ["taskset", "-c", "0"] if one_cpu else []
    # A fixed threshold: every large block goes back to the system when freed, so each call's
    # peak is its own (by default the allocator keeps some for the next call).
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    if build:  # this build directory's extension instead of the one on PYTHONPATH
        env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(build)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    done = subprocess.run(prefix + [sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if done.returncode:
        raise RuntimeError(done.stderr)
    return json.loads(done.stdout)


def best_of(runs):
    best = dict(runs[0])
    for run in runs[1:]:
        for key in ("iteration", "setup", "first_setup"):
            best[key] = min(best[key], run[key])
    return best


def exact_iteration(shape, repeat):
    """One iteration of start_inference: the difference of the best runs of 1 and 11 iterations (3 and
    1 at the largest size), over the iterations added."""
    import kestrov
    _, _, values, _ = synthetic.columns(*shape)
    args = synthetic.screen(*shape, model_data=False)
    args["all_D"] = values.tolist()
    times, more = {}, 2 if repeat == 1 else 10
    for budget in (0, more):
        best = float("inf")
        for _ in range(repeat):
            start = time.perf_counter()
            kestrov.start_inference(**dict(args, MAX_ITERATIONS=budget))
            best = min(best, time.perf_counter() - start)
        times[budget] = best
    return (times[more] - times[0]) / more


def floor(shape):
    if not os.path.exists(FLOOR):
        return None
    out = {}
    for name, prefix in (("all", []), ("one", ["taskset", "-c", "0"])):
        text = subprocess.run(prefix + [FLOOR] + [str(v) for v in shape], capture_output=True, text=True).stdout
        out[name] = text
        out["floor"] = min(out.get("floor", 1e9), float(text.split("floor (1 thread) ")[1].split(" ms")[0]) / 1e3)
        out["engine_" + name] = float(text.split("iteration ")[1].split(" ms")[0]) / 1e3
    return out


def models(names):
    """One term per observation against every order, on all CPUs and on one."""
    print("| screen | observations | model | set-up | one iteration | one iteration, 1 CPU | colours x/y/r/s | "
          "peak memory beyond the columns |")
    print("|---|---|---|---|---|---|---|---|")
    ratios = []
    for name in names:
        shape, maker = (SIZES[name], "columns") if name in SIZES else (PAIR_SIZES[name], "pair_columns")
        big = "1e7" in name
        runs = 1 if big else 3
        times = {}
        for model, options in (("one term", ONE_TERM), ("every order", EVERY_ORDER)):
            v = best_of([child(shape, iterations=4 if big else 8, options=options, maker=maker) for _ in range(runs)])
            one = best_of([child(shape, iterations=4 if big else 8, one_cpu=True, options=options, maker=maker)
                           for _ in range(runs)])
            times[model] = (v["iteration"], one["iteration"])
            c = v["colours"]
            print("| %s | %s | %s | %.0f ms | %.1f ms | %.1f ms | %d/%d/%d/%d | %.0f B/observation |" % (
                "pairs" if maker == "pair_columns" else "triples", format(v["n"], ","), model, v["setup"] * 1e3,
                v["iteration"] * 1e3, one["iteration"] * 1e3, c["x"], c["y"], c["r"], c["s"], v["bytes"]), flush=True)
        ratios.append((name, times["every order"][0] / times["one term"][0], times["every order"][1] / times["one term"][1]))
    for name, ratio, ratio_one in ratios:
        print("%s: every order vs one term, one iteration: %.2fx (1 CPU: %.2fx)" % (name, ratio, ratio_one))


def builds(paths, names=("1e6", "pairs1e6"), rounds=6, one_cpu=True):
    """Builds of the extension (their build directories) against each other on one CPU (or all),
    taking turns so that the load of a shared machine falls on all alike: one iteration with one
    term and with every order, best of `rounds`, and their ratio."""
    best = {}
    for _ in range(rounds):
        for name in names:
            shape, maker = (SIZES[name], "columns") if name in SIZES else (PAIR_SIZES[name], "pair_columns")
            models = [("every order", EVERY_ORDER)] + ([("one term", ONE_TERM)] if maker == "columns" else [])
            for path in paths:
                for model, options in models:
                    run = child(shape, iterations=10, one_cpu=one_cpu, options=options, maker=maker, build=path)
                    key = (name, model, path)
                    best[key] = min(best.get(key, float("inf")), run["iteration"])
    cpus = "1 CPU" if one_cpu else "all CPUs"
    print("| screen | model | " + " | ".join("one iteration, %s: %s" % (cpus, p) for p in paths) + " |")
    print("|---|---|" + "---|" * len(paths))
    for name in names:
        for model in ("one term", "every order"):
            if (name, model, paths[0]) in best:
                print("| %s | %s | %s |" % (name, model, " | ".join("%.1f ms" % (best[name, model, p] * 1e3) for p in paths)))
    for p in paths:
        if ("1e6", "one term", p) in best:
            print("%s: every order vs one term: %.2fx" % (p, best["1e6", "every order", p] / best["1e6", "one term", p]))


def main(names):
    rows = []
    for name in [n for n in names if n in SIZES]:
        shape = SIZES[name]
        big = name == "1e7"
        # This virtual machine's timings vary by tens of per cent from run to run: the best of a few.
        runs = 1 if big else 3
        v = best_of([child(shape, iterations=4 if big else 12, whole=name == "1e6" and k == 0) for k in range(runs)])
        one = best_of([child(shape, iterations=4 if big else 12, one_cpu=True) for _ in range(runs)])
        exact = exact_iteration(shape, repeat=1 if big else 3)
        f = floor(shape)
        rows.append((name, v, one, exact, f))
        print("%s done: %s" % (name, json.dumps(dict(v, one_cpu=one["iteration"], exact=exact))), file=sys.stderr)
    print("| observations | variational: set-up (conversion, lists; first call) | one iteration | "
          "one iteration, 1 CPU | floor, 1 CPU | exact engine: one iteration | peak memory beyond the columns |")
    print("|---|---|---|---|---|---|---|")
    for name, v, one, exact, f in rows:
        print("| %s | %.0f ms (%.0f ms) | %.1f ms | %.1f ms | %s | %.1f ms | %.0f B/observation |" % (
            format(v["n"], ","), v["setup"] * 1e3, v["first_setup"] * 1e3, v["iteration"] * 1e3, one["iteration"] * 1e3,
            "%.1f ms" % (f["floor"] * 1e3) if f else "(not built)", exact * 1e3, v["bytes"]))
    for name, v, one, exact, f in rows:
        print("%s: 2 CPUs vs 1: %.2fx; variational vs exact iteration: %.2fx; set-up vs one iteration: %.2fx; "
              "1-CPU engine vs floor: %s" % (name, one["iteration"] / v["iteration"], v["iteration"] / exact,
                                            v["setup"] / v["iteration"],
                                            "%.2fx" % (one["iteration"] / f["floor"]) if f else "-"))
        if "whole" in v:
            print("%s: whole fit to convergence: %.2f s, %d iterations, converged %s" % (
                name, v["whole"], v["whole_iterations"], v["converged"]))


if __name__ == "__main__":
    chosen = sys.argv[1:] or list(SIZES) + ["pairs1e7"]
    main(chosen)
    models([n for n in chosen if n != "2e5"])
