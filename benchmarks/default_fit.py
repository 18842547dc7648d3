"""What users run, timed: the default fit of a simulated triple screen, and the main job end to end.

    python benchmarks/default_fit.py [--before CHECKOUT] [--repeat N]

For each code version (this checkout; with --before, also another checkout with its extension
built in CHECKOUT/build/dev), in fresh processes:
- `kestrov_tools.fit(counts, guides, samples=sheet)` with its defaults on a simulated triple
  library from counts (20 genes, 2 samples x 2 replicates: about 57,600 observations), and with the
  earlier defaults (noise="observation", interactions="set", intercept=False): seconds (best of
  --repeat), iterations, the noise model used;
- `python examples/fit_real_screen.py` from the command to the last plot: wall seconds.
Ratios are only meaningful between versions measured in one run.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from checkouts import environment  # noqa: E402

FIT = r"""
import json, sys, time, warnings
warnings.simplefilter("ignore")
from kestrov_tools import fit
from kestrov_tools.simulation import simulate_counts
counts, sheet, guides, truth = simulate_counts(library="triples", n_genes=20, replicates=2, seed=0)
options = json.loads(sys.argv[1])
best, result = float("inf"), None
for _ in range(int(sys.argv[2])):
    started = time.perf_counter()
    result = fit(counts, guides, samples=sheet, progress=False, **options)
    best = min(best, time.perf_counter() - started)
print(json.dumps({"seconds": best, "iterations": int(result.n_iterations), "noise": str(result.noise),
                  "observations": int(len(result.observations)) if hasattr(result, "observations") else None}))
"""

EARLIER = {"noise": "observation", "interactions": "set", "intercept": False}


def measure(checkout, repeat):
    env = environment(checkout)
    row = {}
    for name, options in (("default", {}), ("earlier defaults", EARLIER)):
        done = subprocess.run([sys.executable, "-c", FIT, json.dumps(options), str(repeat)], env=env,
                              capture_output=True, text=True, check=True)
        row[name] = json.loads(done.stdout.strip().splitlines()[-1])
    with tempfile.TemporaryDirectory() as out:
        started = time.perf_counter()
        subprocess.run([sys.executable, os.path.join(checkout, "examples", "fit_real_screen.py"), out], env=env,
                       capture_output=True, text=True, check=True)
        row["main job"] = time.perf_counter() - started
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="another checkout, with its extension built in build/dev")
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    versions = [("this checkout", os.path.dirname(HERE))]
    if args.before:
        versions.insert(0, ("before", os.path.abspath(args.before)))
    rows = {name: measure(checkout, args.repeat) for name, checkout in versions}
    print("| version | default fit | iterations | noise | earlier defaults | default / earlier | main job, command to last plot |")
    print("|---|---|---|---|---|---|---|")
    for name, row in rows.items():
        d, e = row["default"], row["earlier defaults"]
        print("| %s | %.2f s | %d | %s | %.2f s (%d iterations) | %.2fx | %.1f s |" % (
            name, d["seconds"], d["iterations"], d["noise"], e["seconds"], e["iterations"],
            d["seconds"] / e["seconds"], row["main job"]))
    if len(rows) == 2:
        before, after = rows["before"], rows["this checkout"]
        print("default fit: %.2fx faster; main job: %.2fx faster" % (
            before["default"]["seconds"] / after["default"]["seconds"], before["main job"] / after["main job"]))


if __name__ == "__main__":
    main()
