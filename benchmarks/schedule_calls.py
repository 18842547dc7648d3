"""The main job's pair calls under its default schedule and under a tighter tolerance or no warm-up.

    python benchmarks/schedule_calls.py fit OUT.csv [OPTIONS_JSON]     (one fit: its pair cells to OUT.csv)
    python benchmarks/schedule_calls.py compare DEFAULT.csv VARIANT.csv [...]

`fit` runs examples/fit_real_screen.py's inputs through kestrov_tools.fit with the options given
(e.g. '{"tol": 1e-9}' or '{"warmup": 0}'); `compare` counts the default's pair calls (hits) and how many
of them each variant flips (not called, or called with the other sign), and the cells whose lfsr moves
from <= 1e-3 to >= 0.05. Run it under PYTHONPATH of the version to measure.
"""
import json
import os
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "examples", "data", "dede2020")


def fit_main_job(out, options):
    from kestrov_tools import fit
    warnings.simplefilter("ignore")
    started = time.perf_counter()
    result = fit(os.path.join(DATA, "counts.txt.gz"), os.path.join(DATA, "guides.csv"),
                 samples=os.path.join(DATA, "samples.csv"), progress=False,
                 counts_options=dict(constructs=os.path.join(DATA, "constructs.csv.gz"), construct_column="GENE"),
                 **options)
    pairs = result.pairs[["gene1", "gene2", "sample", "effect", "sd", "log10_lfsr", "hit"]]
    pairs.to_csv(out, index=False)
    print(json.dumps({"options": options, "seconds": round(time.perf_counter() - started, 1),
                      "elbo": float(result.elbo.iloc[-1]),
                      "hits": int(pairs.hit.sum())}))


def compare(default, variants):
    import numpy as np
    import pandas as pd
    key = ["gene1", "gene2", "sample"]
    base = pd.read_csv(default)
    called = base[base.hit]
    print("%s: %d pair calls (%d negative)" % (default, len(called), (called.effect < 0).sum()))
    for path in variants:
        other = pd.read_csv(path)
        both = called.merge(other, on=key, suffixes=("", "_v"))
        flipped = ~both.hit_v | (np.sign(both.effect_v) != np.sign(both.effect))
        moved = (base.merge(other, on=key, suffixes=("", "_v"))
                 .query("log10_lfsr <= -3 and log10_lfsr_v >= @np.log10(0.05)"))
        print("%s: %d calls, %d of the default's flip; largest move of a called effect %.2f; %d cells from "
              "lfsr <= 1e-3 to >= 0.05" % (path, int(other.hit.sum()), int(flipped.sum()),
                                           float((both.effect_v - both.effect).abs().max()), len(moved)))


if __name__ == "__main__":
    if sys.argv[1] == "fit":
        fit_main_job(sys.argv[2], json.loads(sys.argv[3]) if len(sys.argv) > 3 else {})
    else:
        compare(sys.argv[2], sys.argv[3:])
