"""Interactions shared across samples: calls of the shared model against the per-sample one, on simulated thin screens.

    PYTHONPATH=$PWD/python python benchmarks/shared_interactions.py [--seeds 0 1 2] [--samples 3 4 5 6]
        [--libraries pairs triples] [--designs mixed one-sample] [--only per-sample|shared]
        [--cache DIR] [--out FILE] [--nice 10]

Screens: kestrov_tools.simulate_counts (pair library of 80 genes, triple library of 24; three guides per
gene, two guide combinations per gene set, one replicate per sample at 30 reads per construct: thin
cells, where one sample alone says little), a guide's efficacy correlating 0.5 between samples; fold
changes by kestrov_tools.lfc. Designs: "mixed": 60 % of the interacting gene sets act in every sample
(common effect ~ N(0, 1), each sample's effect that plus N(0, 0.2)), 40 % in one sample only;
"one-sample": every interaction acts in one sample only. Each fitted by kestrov_tools.fit with
shared=False (the per-sample model) and shared=True (the shared model; skipped, and said so, where
kestrov_tools.fit has no `shared` option yet).

Per design, library, number of samples and model, seeds summed, orders pooled, every count per gene set
(its cells in all samples together):
  called      gene sets called: by the per-sample model where any of its cells is a hit; by the shared
              model where its shared effect is called (shared_hit) or any of its cells is a hit.
  bad         the share of those calls that are wrong: a hit cell whose true effect is 0 or of the other
              sign, or (shared model) a shared call on a set whose true common effect is 0 (one sample
              or no interaction) or of the other sign.
  cells       hit cells and the share of them null or of the other sign (what the per-cell error rates
              bound; a set of several hit cells is one call above).
  shared      true calls of sets acting in every sample, of how many: called and not bad; the shared
              model's by shared_hit.
  one-sample  true calls of sets acting in one sample, of how many: their acting cell a hit, the call
              not bad.
  diff        differential calls (result.differential hit; shared model only) and the share wrong. A
              (gene set, sample)'s true deviation is its effect less the set's common one (0 for a set
              acting in one sample): nonzero in the acting sample of a one-sample set and in every
              sample of a shared set (their spread); a call is wrong where it is 0, or of the other sign.
  dev > 1     the share of true deviations larger than 1 called with their sign, of how many.
  seconds     fit seconds, mean over seeds.
Below the table, the targets and whether each holds: "mixed": the shared model's shared true calls at
least 1.3 times the per-sample model's with bad <= 5 %; differential wrong <= 5 % and at least half of
the deviations larger than 1 found. "one-sample": the shared model's bad share no more than the
per-sample model's, and at least 95 % of its true calls.

--cache DIR keeps each fit's judged tables, and reuses them while the installed extension and the
helper package are the same files (their paths, sizes and times); a fresh temporary folder by default.
"""
import argparse
import hashlib
import inspect
import json
import os
import pickle
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

SPREAD = 0.2
THIN = dict(guides_per_gene=3, replicates=1, guide_sets=2, fills=1, depth=30, noise=0.3, efficacy_correlation=0.5)
LIBRARY = {"pairs": dict(library="pairs", n_genes=80), "triples": dict(library="triples", n_genes=24)}
DESIGNS = {"mixed": dict(shared_share=0.6, sample_spread=SPREAD), "one-sample": dict(shared_share=0.0)}
MODELS = ("per-sample", "shared")
GAIN, BAD, WRONG, FOUND, KEPT = 1.3, 0.05, 0.05, 0.5, 0.95


def has_shared():
    from kestrov_tools import fit
    return "shared" in inspect.signature(fit).parameters


def code_stamp():
    """What a cached fit was made with: the extension's and the helper package's files."""
    import kestrov
    import kestrov_tools
    folder = os.path.dirname(kestrov_tools.__file__)
    files = [kestrov.__file__] + sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".py"))
    return [(f, os.path.getsize(f), os.path.getmtime(f)) for f in files]


def options_of(design, library, n_samples, seed):
    return dict(THIN, **LIBRARY[library], **DESIGNS[design], n_samples=n_samples, seed=seed)


def set_key(frame):
    genes = [c for c in frame.columns if c.startswith("gene")]
    return [tuple(sorted(g for g in row if isinstance(g, str) and g)) for row in frame[genes].itertuples(index=False)]


def fitted(options, model):
    """The cells (set, sample, effect, hit and, shared, the set's shared effect and call), the differential
    cells (set, sample, deviation, hit; None for the per-sample model), fit seconds, and the truth's cells."""
    from kestrov_tools import fit, lfc, simulate_counts
    counts, sheet, guides, truth = simulate_counts(**options)
    fold_changes = lfc(counts, sheet, guides=guides)
    shared = {"shared": model == "shared"} if has_shared() else {}
    started = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = fit(fold_changes, guides, progress=False, **shared)
    seconds = float(getattr(result, "seconds", time.perf_counter() - started))
    columns = ["effect", "hit"] + (["shared", "shared_hit"] if model == "shared" else [])
    cells = result.interactions
    cells = pd.DataFrame({"set": set_key(cells), "sample": cells["sample"].to_numpy(),
                          **{c: cells[c].to_numpy() for c in columns}})
    differential = None
    if model == "shared":
        d = result.differential
        differential = pd.DataFrame({"set": set_key(d), "sample": d["sample"].to_numpy(),
                                     "deviation": d["deviation"].to_numpy(), "hit": d["hit"].to_numpy()})
    t = truth["interactions"]
    true = pd.DataFrame({"set": set_key(t), "sample": t["sample"].to_numpy(), "truth": t["effect"].to_numpy(),
                         "kind": t["kind"].to_numpy(), "common": t["common"].to_numpy()})
    return dict(cells=cells, differential=differential, seconds=seconds, truth=true)


def cached(folder, stamp, options, model):
    name = hashlib.sha1(json.dumps([options, model], sort_keys=True).encode()).hexdigest()[:16]
    path = os.path.join(folder, "%s_%s.pkl" % (model, name))
    if os.path.exists(path):
        with open(path, "rb") as f:
            got = pickle.load(f)
        if got.get("stamp") == stamp and got.get("options") == options:
            return got
    got = fitted(options, model)
    got.update(stamp=stamp, options=options)
    with open(path, "wb") as f:
        pickle.dump(got, f)
    return got


def sign_agrees(estimate, truth):
    return (truth != 0) & (np.sign(estimate) == np.sign(truth))


def judged(got, model):
    """Counts of one fit (see the header)."""
    cells = got["truth"].merge(got["cells"], on=["set", "sample"], how="left", validate="one_to_one")
    hit = cells.hit.fillna(False).astype(bool).to_numpy()
    cells["hit"] = hit
    cells["bad_cell"] = hit & ~sign_agrees(cells.effect.fillna(0.0).to_numpy(), cells.truth.to_numpy())
    cells["acting_right"] = hit & sign_agrees(cells.effect.fillna(0.0).to_numpy(), cells.truth.to_numpy()) & \
        (cells.kind == "one sample").to_numpy()
    if model == "shared":
        shared_hit = cells.shared_hit.fillna(False).astype(bool).to_numpy()
        cells["shared_hit"] = shared_hit
        cells["shared_bad"] = shared_hit & ~sign_agrees(cells["shared"].fillna(0.0).to_numpy(), cells.common.to_numpy())
    else:
        cells["shared_hit"] = cells["shared_bad"] = False
    sets = cells.groupby("set", sort=False).agg(
        kind=("kind", "first"), hit=("hit", "any"), bad_cell=("bad_cell", "any"), shared_hit=("shared_hit", "any"),
        shared_bad=("shared_bad", "any"), acting_right=("acting_right", "any"))
    called = sets.hit | sets.shared_hit
    bad = sets.bad_cell | sets.shared_bad
    right = called & ~bad
    by_shared = sets.shared_hit if model == "shared" else sets.hit
    out = dict(called=int(called.sum()), bad=int((called & bad).sum()),
               cells=int(cells.hit.sum()), cells_bad=int(cells.bad_cell.sum()),
               true=int(right.sum()),
               shared=int((by_shared & ~bad & (sets.kind == "shared")).sum()),
               shared_of=int((sets.kind == "shared").sum()),
               one=int((sets.acting_right & ~bad).sum()), one_of=int((sets.kind == "one sample").sum()),
               differential=0, differential_wrong=0, large=0, large_found=0, seconds=got["seconds"])
    truth = got["truth"]
    deviation = truth.truth.to_numpy() - truth.common.to_numpy()
    real = deviation != 0  # a shared set's every sample (its spread), a one-sample set's acting one
    large = real & (np.abs(deviation) > 1)
    out["large"] = int(large.sum())
    if got["differential"] is not None:
        d = truth.assign(true_deviation=np.where(real, deviation, 0.0), large=large).merge(
            got["differential"], on=["set", "sample"], how="left", validate="one_to_one")
        hit = d.hit.fillna(False).astype(bool).to_numpy()
        agrees = sign_agrees(d.deviation.fillna(0.0).to_numpy(), d.true_deviation.to_numpy())
        out.update(differential=int(hit.sum()), differential_wrong=int((hit & ~agrees).sum()),
                   large_found=int((hit & agrees & d.large.to_numpy()).sum()))
    return out


def share(part, whole):
    return part / whole if whole else float("nan")


def percent(part, whole):
    return "%.1f %%" % (100 * part / whole) if whole else "-"


def markdown(total):
    lines = ["| design | library | samples | model | called | bad | cells (bad) | shared | one-sample | diff (wrong) "
             "| dev > 1 | seconds |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for _, r in total.iterrows():
        calls = r["differential"]
        diff = "%d (%s)" % (calls, percent(r["differential_wrong"], calls)) if r.model == "shared" else "-"
        large = "%s of %d" % (percent(r.large_found, r.large), r.large) if r.model == "shared" else "- of %d" % r.large
        lines.append("| %s | %s | %d | %s | %d | %s | %d (%s) | %d of %d | %d of %d | %s | %s | %.2f |" % (
            r.design, r.library, r.samples, r.model, r.called, percent(r.bad, r.called), r.cells,
            percent(r.cells_bad, r.cells), r.shared, r.shared_of,
            r.one, r.one_of, diff, large, r.seconds))
    return "\n".join(lines)


def targets(total):
    """One line per (design, library, samples) with both models: each target and whether it holds."""
    lines = []
    for (design, library, samples), rows in total.groupby(["design", "library", "samples"], sort=False):
        models = rows.set_index("model")
        if not {"per-sample", "shared"} <= set(models.index):
            continue
        per, sh = models.loc["per-sample"], models.loc["shared"]
        bad = share(sh.bad, sh.called)
        calls, wrong = sh["differential"], sh["differential_wrong"]
        if design == "mixed":
            checks = [("shared true calls %d >= %.1f x %d" % (sh.shared, GAIN, per.shared),
                       sh.shared >= GAIN * per.shared),
                      ("bad %s <= %g %%" % (percent(sh.bad, sh.called), 100 * BAD), not bad > BAD),
                      ("differential wrong %s <= %g %%" % (percent(wrong, calls), 100 * WRONG),
                       not share(wrong, calls) > WRONG),
                      ("deviations > 1 found %s >= %g %%" % (percent(sh.large_found, sh.large), 100 * FOUND),
                       share(sh.large_found, sh.large) >= FOUND)]
        else:
            checks = [("bad %s <= per-sample %s" % (percent(sh.bad, sh.called), percent(per.bad, per.called)),
                       not bad > share(per.bad, per.called) and not (per.called == 0 and sh.bad > 0)),
                      ("true calls %d >= %g %% of %d" % (sh.true, 100 * KEPT, per.true), sh.true >= KEPT * per.true)]
        lines.append("- %s, %s, %d samples: %s" % (design, library, samples, "; ".join(
            "%s %s" % (text, "ok" if ok else "MISSED") for text, ok in checks)))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--samples", type=int, nargs="+", default=[3, 4, 5, 6])
    parser.add_argument("--libraries", nargs="+", choices=sorted(LIBRARY), default=["pairs", "triples"])
    parser.add_argument("--designs", nargs="+", choices=sorted(DESIGNS), default=list(DESIGNS))
    parser.add_argument("--only", choices=MODELS, help="fit this model alone")
    parser.add_argument("--cache", help="keep and reuse fits here (default: a fresh temporary folder)")
    parser.add_argument("--out", help="write the table and the targets to this file too")
    parser.add_argument("--nice", type=int, default=10, help="lower this process's priority by this much (0: not)")
    args = parser.parse_args()
    if any(s < 2 for s in args.samples):
        parser.error("--samples: each at least 2 (one sample has nothing to share)")
    if args.nice:
        os.nice(args.nice)
    models = [args.only] if args.only else list(MODELS)
    notes = []
    if "shared" in models and not has_shared():
        notes.append("kestrov_tools.fit has no `shared` option here: the shared model is not fitted")
        models.remove("shared")
        print(notes[-1], file=sys.stderr)
    if not models:
        sys.exit("nothing to fit: " + notes[-1])
    stamp = code_stamp()
    rows, failed = [], set()
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.cache or scratch
        os.makedirs(folder, exist_ok=True)
        for design in args.designs:
            for library in args.libraries:
                for samples in args.samples:
                    for seed in args.seeds:
                        options = options_of(design, library, samples, seed)
                        for model in models:
                            name = "%s %s %d samples seed %d %s" % (design, library, samples, seed, model)
                            try:
                                got = cached(folder, stamp, options, model)
                            except Exception as error:  # the others still count; this one's row is dropped
                                failed.add((design, library, samples, model))
                                notes.append("%s failed (%s: %s); its row is left out" % (
                                    name, type(error).__name__, error))
                                print(notes[-1], file=sys.stderr, flush=True)
                                continue
                            rows.append(dict(design=design, library=library, samples=samples, model=model, seed=seed,
                                             **judged(got, model)))
                            print("%s: %.1f s" % (name, got["seconds"]), file=sys.stderr, flush=True)
    keys = ["design", "library", "samples", "model"]
    frame = pd.DataFrame(rows)
    if len(frame):
        frame = frame[[tuple(k) not in failed for k in frame[keys].itertuples(index=False)]]
    if not len(frame):
        sys.exit("no fit to report:\n" + "\n".join(notes))
    total = frame.drop(columns="seed").groupby(keys, sort=False).sum().reset_index()
    total["seconds"] = frame.groupby(keys, sort=False).seconds.mean().to_numpy()
    text = "\n".join([markdown(total), ""] + targets(total) + ["- " + n for n in notes])
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
