"""Which part of the calls' uncertainty is overstated: a first look on the zoo's paralog screens.

    python benchmarks/overstated_uncertainty.py CACHE [DESIGN-PREFIX] [--correlations 1 0.8]

CACHE: a folder benchmarks/zoo.py filled (its screens/*.pkl hold each screen and its truth). Each screen is
fitted with kestrov_tools.fit's defaults, and its calls made again with one part of the uncertainty
taken out at a time:
  default     as fitted;
  r held      the calls read each key's r at its mean (Var r = 0): r's integral out;
  noise       each observation's precision in the calls scaled so that sum p (d - F)^2 = n in each sample
              (the fit's noise against its own residuals);
  spike       rho and p_s of each order fixed at the truth's share of interacting cells and the
              precision of their effects (the spike's prior as simulated).
Per variant, seeds and correlations pooled: calls (hit), wrong (null or wrong sign), the calls' summed
lfsr (what the calls promise to get wrong), strong recall (|effect| > 0.6 called with the right sign),
and the fit's sum p e^2 / n (1 where the noise is what the residuals show).
"""
import argparse
import glob
import os
import pickle
import sys
import warnings

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from zoo import key  # noqa: E402


def calls_with(screen, variant):
    from kestrov_tools import fit
    from kestrov_tools.calls import posterior_sds, spike_and_slab
    real_sds, real_slab = posterior_sds.effect_sds, spike_and_slab.collapsed_slab
    seen = {}

    def sds(a, guides, samples, observed, *rest, **options):
        a = dict(a)
        if variant == "r held":
            a["r_v"] = np.zeros_like(np.asarray(a["r_v"]))
        if variant == "noise":
            e = np.asarray(observed) - np.asarray(a["fitted"])
            _, _, p = posterior_sds.noise_weights(dict(a, samples=np.asarray(samples)), observed,
                                                  options.get("weights"))
            ratio = np.bincount(samples, p * e ** 2) / np.bincount(samples)
            seen["ratio"] = float(np.mean(ratio))
            a["beta"] = np.asarray(a["beta"]) * ratio if len(np.asarray(a["beta"])) == len(ratio) else a["beta"]
        return real_sds(a, guides, samples, observed, *rest, **options)

    def slab(raw, w, mean, variance, learn=(True, True), *rest, **options):
        if variant == "spike":  # the same data precision and score, read with the simulated prior
            truth = screen["cells"].truth.to_numpy()
            engine = float(np.asarray(raw["p_s"]).reshape(-1)[0])
            wanted = raw["scale"] ** 2 / np.mean(truth[truth != 0] ** 2)
            variance = np.asarray(variance, dtype=float)
            moved = 1 / (1 / variance - engine + wanted)
            mean, variance = np.asarray(mean) * moved / variance, moved
            raw = dict(raw, rho=np.array([np.mean(truth != 0)]), p_s=np.array([wanted]))
            learn = (False, False)
        return real_slab(raw, w, mean, variance, learn, *rest, **options)

    posterior_sds.effect_sds, spike_and_slab.collapsed_slab = sds, slab
    import kestrov_tools.calls.assembly as assembly
    assembly.collapsed_slab = slab
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = fit(screen["table"], screen["guides"], progress=False)
    finally:
        posterior_sds.effect_sds, spike_and_slab.collapsed_slab = real_sds, real_slab
        assembly.collapsed_slab = real_slab
    cells = result.interactions
    got = pd.DataFrame({"key": key(cells), "effect": cells.effect.to_numpy(), "lfsr": cells.lfsr.to_numpy(),
                        "hit": cells.hit.to_numpy()})
    both = got.merge(screen["cells"], on="key")
    hits = both[both.hit]
    wrong = (hits.truth == 0) | (np.sign(hits.truth) != np.sign(hits.effect))
    strong = both[both.truth.abs() > 0.6]
    return dict(calls=len(hits), wrong=int(wrong.sum()), promised=float(hits.lfsr.sum()),
                strong=float(((strong.hit) & (np.sign(strong.effect) == np.sign(strong.truth))).mean()),
                ratio=seen.get("ratio", np.nan))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cache")
    parser.add_argument("design", nargs="?", default="paralog-pairs--2-lines")
    parser.add_argument("--correlations", nargs="+", default=["1", "0.8"])
    args = parser.parse_args()
    paths = sorted(p for c in args.correlations for p in glob.glob(os.path.join(args.cache, "screens",
                                                                               "%s_%s_*.pkl" % (args.design, c))))
    rows = []
    for variant in ("default", "r held", "noise", "spike"):
        total = dict(calls=0, wrong=0, promised=0.0, strong=[], ratio=[])
        for path in paths:
            with open(path, "rb") as f:
                screen = pickle.load(f)
            got = calls_with(screen, variant)
            for name in ("calls", "wrong", "promised"):
                total[name] += got[name]
            total["strong"].append(got["strong"])
            total["ratio"].append(got["ratio"])
        ratio = [r for r in total["ratio"] if np.isfinite(r)]
        print("%-8s calls %4d  wrong %3d  summed lfsr %6.1f  strong recall %5.1f %%  noise ratio %s" % (
            variant, total["calls"], total["wrong"], total["promised"], 100 * np.mean(total["strong"]),
            "%.2f" % np.mean(ratio) if ratio else "-"), flush=True)
