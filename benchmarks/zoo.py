"""A zoo of simulated designs, fitted in one run before and after a model change, judged against their truth.

    PYTHONPATH=$PWD/python nice -n 10 python benchmarks/zoo.py [--before CHECKOUT] [--seeds 0 1 2 3 4] [--quick]
        [--cache DIR] [--from-cache]

Designs (DESIGNS below; each with a guide's efficacy correlating 1, 0.8, 0.5 and 0.3 between lines):
triple and four-guide libraries, paralog pair libraries (noisy, with 2 and 3 lines, and well measured),
well-measured paralog libraries with 10 % dead guides or 40 % of each gene pair's guide pairs, with 5 %
outlying constructs (3 replicates, 1 replicate, and 2 guide pairs per gene pair). Each screen:
kestrov_tools.simulate_counts, fold changes by kestrov_tools.lfc, then kestrov_tools.fit with its
defaults in a fresh process per code version (this checkout; with --before, also CHECKOUT, its extension
from CHECKOUT/build/dev where built), on the same fold changes; the naive pair score and its z-test
(kestrov_tools.calls.baselines.pair_scores) on them too.

Per design, efficacy correlation and version ("this" alone; "before" and "after" with --before), seeds
pooled:
  main r     Pearson r of the fit's main effect per observation (result.observations.main) with the
             truth's, over targeting constructs; the least over seeds.
  q, sd      result.efficacy_variation's q and sd, median over seeds, beside the simulated ones:
             sd^2 = mean over guides and lines of (x_il - xbar_i)^2, q = 1 / sd^2 (inf at correlation 1);
             in brackets, the log evidence for q at q = 1e3 less its largest (raw["q_evidence"]; median):
             near 0 where q ends at its bound, the data cannot tell the lines' efficacies apart.
  eff r      Pearson r of relative efficacy per guide and line (result.guides efficacy_<line>) with the
             truth's, over guides of genes whose true |y| in the line is at least the line's median.
  bound      learned values at a bound of the engine (src/vb/engine.cpp learn_*), with the seeds where:
             q at 1e-12 or 1e12; rho_k at 1e-12 or 1 - 1e-12 (the engine's, and the calls' "rho_k c");
             p_s_k at its cap 1e12 / var(values) (and the calls' past it); pi at 1e-5 or 0.5 (any line);
             k at 1e-4 or 0.25.
  per order  calls (hit), bad: share of calls null or of the wrong sign, strong: share of |effect| > 0.6
             called with the right sign (seeds summed).
  order 2    Spearman of the fit's pair effects with the truth beside the naive score's (mean over
             seeds); the z-test's calls, bad and strong; |effect| / |naive| of the largest pair
             effect (the largest over seeds), and the largest of that ratio over the pair calls.
  iter, s    iterations (the most over seeds; * where a fit stopped at its budget), fit seconds (mean).

Each fit's tables are kept in the cache (default: kestrov-zoo in the temporary folder); --from-cache
makes the table again from them without simulating or fitting. Below the table: the rows that fail
the targets (main r >= 0.999 and q >= 1e4 where efficacy is shared, bad <= 5 %, strong >= 95 % without
outliers, nothing at a bound, the largest pair effect within 1.5 times its naive estimate).
"""
import argparse
import json
import os
import pickle
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from checkouts import environment  # noqa: E402

STRONG = 0.6
CORRELATIONS = (1.0, 0.8, 0.5, 0.3)
PARALOG = dict(library="pairs", n_genes=200, guides_per_gene=4, n_controls=10, n_samples=2, replicates=3,
               interaction_rate={2: 0.15}, guide_sets=16, fills=1, families=True, noise=0.3)
WELL = dict(PARALOG, noise=0.1, depth=2000)
THIN = dict(library="pairs", n_genes=60, guides_per_gene=3, n_samples=4, replicates=1, guide_sets=2, noise=0.2)
DESIGNS = {
    "triples": dict(library="triples", n_samples=3, replicates=3),
    "paralog pairs, 2 lines": PARALOG,
    "paralog pairs, 3 lines": dict(PARALOG, n_samples=3),
    "paralog pairs, well measured": WELL,
    "dead guides 10 %": dict(WELL, dead_guides=0.1),
    "40 % of guide pairs": dict(WELL, combinations=0.4),
    "outliers 5 %, 3 replicates": dict(WELL, outliers=0.05),
    "outliers 5 %, 1 replicate": dict(WELL, outliers=0.05, replicates=1),
    "outliers 5 %, 2 guide pairs": dict(WELL, outliers=0.05, guide_sets=2),
    "quads": dict(library="quads", n_samples=3, replicates=3),
    # every gene pair screened, two of its nine guide pairs, one replicate in each of four lines: cells of two
    # observations, where one construct's outlier can pass for an interaction
    "thin cells, 4 lines": THIN,
    "thin cells, 4 lines, outliers 2 %": dict(THIN, outliers=0.02),
}

FIT = r"""
import json, math, os, pickle, sys, time, traceback, warnings
warnings.simplefilter("ignore")
import numpy as np
import kestrov
from kestrov_tools import fit
out = sys.argv[1]
with open(os.path.join(out, "about.json"), "w") as f:
    json.dump({"extension": kestrov.__file__}, f)
for path in sys.argv[2:]:
    with open(path, "rb") as f:
        table, guides = pickle.load(f)
    name = os.path.basename(path)
    try:
        started = time.perf_counter()
        result = fit(table, guides, progress=False, **json.loads(os.environ.get("ZOO_FIT_OPTIONS") or "{}"))
        wall = time.perf_counter() - started
        raw = result.raw
        engine = {k: (np.asarray(raw[k]).tolist() if k in raw else None)
                  for k in ("q", "rho", "p_s", "pi", "k", "b0", "scale", "q_evidence", "p_r")}
        cells = result.interactions
        genes = [c for c in cells.columns if c.startswith("gene")]
        got = dict(main=result.observations["main"].to_numpy(), observed=result.observations["observed"].to_numpy(),
                   interactions=cells[genes + ["order", "sample", "effect", "hit"]].copy(),
                   guides=result.guides.copy(), efficacy_variation=dict(getattr(result, "efficacy_variation", {}) or {}),
                   hyperparameters=dict(result.hyperparameters), engine=engine, noise=str(result.noise),
                   iterations=int(result.n_iterations), converged=bool(result.converged),
                   seconds=float(getattr(result, "seconds", wall)), wall=wall)
    except Exception:
        got = {"error": traceback.format_exc(limit=3)}
    with open(os.path.join(out, name), "wb") as f:
        pickle.dump(got, f)
    print("fitted", name, "error" if "error" in got else "%d iterations" % got["iterations"], file=sys.stderr, flush=True)
"""


def key(frame):
    genes = [c for c in frame.columns if c.startswith("gene")]
    return [tuple(sorted(g for g in row if isinstance(g, str) and g)) + (s,)
            for row, s in zip(frame[genes].itertuples(index=False), frame["sample"])]


def screen_name(design, correlation, seed):
    return "%s_%g_%d" % ("".join(c if c.isalnum() else "-" for c in design), correlation, seed)


def make_screen(design, correlation, seed):
    """The fold changes to fit and what they are judged by: the truth per observation, cell and guide, and
    the naive pair scores."""
    from kestrov_tools import lfc, simulate_counts
    from kestrov_tools.calls.baselines import pair_scores
    options = dict(DESIGNS[design])
    library = options.pop("library")
    counts, sheet, guides, truth = simulate_counts(library, seed=seed, efficacy_correlation=correlation, **options)
    table = lfc(counts, sheet, guides=guides).table
    samples = sorted(sheet["sample"].unique(), key=lambda s: int(s[1:]))
    where = {s: l for l, s in enumerate(samples)}
    observations = truth["observations"]
    row = table["sample"].map(where).to_numpy() * len(counts) + table.index.to_numpy()
    control = set(guides.guide[guides.control == "yes"])
    slots = table[[c for c in table.columns if c.startswith("guide")]].astype(object)
    targeting = slots.apply(lambda column: column.notna() & ~column.isin(control)).any(axis=1).to_numpy()

    cells = truth["interactions"]
    cells = pd.DataFrame({"key": key(cells), "order": cells.order.to_numpy(), "truth": cells.effect.to_numpy()})
    scores = pair_scores(table, guides)
    naive = pd.DataFrame({"key": key(scores), "naive": scores.naive.to_numpy(), "call": scores["call"].to_numpy()})

    x = truth["x_by_sample"].merge(truth["x"].rename(columns={"x": "xbar"}), on=["guide", "gene"])
    y = truth["y"].assign(strong=lambda f: f.y.abs() >= f.groupby("sample").y.transform(lambda v: v.abs().median()))
    x = x.merge(y[["gene", "sample", "strong"]], on=["gene", "sample"])
    spread = float(np.mean((x.x - x.xbar) ** 2))
    return dict(design=design, correlation=correlation, seed=seed, table=table, guides=guides,
                main=observations.main.to_numpy()[row], targeting=targeting, cells=cells, naive=naive,
                x=x[["guide", "sample", "x", "strong"]], sd=spread ** 0.5,
                q=1 / spread if spread > 0 else float("inf"), outliers=options.get("outliers", 0.0) > 0)


def version_of(checkout):
    def git(*args):
        return subprocess.run(["git", "-C", checkout] + list(args), capture_output=True, text=True).stdout.strip()
    commit = git("rev-parse", "--short", "HEAD") or "?"
    return commit + ("+changes" if git("status", "--porcelain", "--untracked-files=no") else "")


def fit_all(screens, folder, version, checkout, options=None):
    out = os.path.join(folder, "fits", version)
    os.makedirs(out, exist_ok=True)
    paths = [os.path.join(folder, "screens", name + ".fit-input") for name in screens]
    env = dict(environment(checkout), ZOO_FIT_OPTIONS=json.dumps(options or {}))
    subprocess.run([sys.executable, "-c", FIT, out] + paths, env=env, check=True)
    with open(os.path.join(out, "about.json")) as f:
        about = json.load(f)
    about.update(checkout=checkout, commit=version_of(checkout))
    with open(os.path.join(out, "about.json"), "w") as f:
        json.dump(about, f)


def load_fit(folder, version, name):
    with open(os.path.join(folder, "fits", version, name + ".fit-input"), "rb") as f:
        return pickle.load(f)


def at_bounds(got):
    """Names of the learned values at a bound of the engine."""
    engine, found = got["engine"], []

    def near(value, bound):
        return value is not None and abs(value - bound) <= 1e-6 * abs(bound)
    q = engine.get("q")
    if q is not None and np.isfinite(q) and (near(q, 1e12) or near(q, 1e-12)):
        found.append("q")
    spread = float(np.var(got["observed"]))
    calls = got["hyperparameters"]
    for k, (rho, p_s) in enumerate(zip(engine.get("rho") or [], engine.get("p_s") or []), start=2):
        if "rho_%d" % k not in calls:
            continue  # no cell of that order
        if near(rho, 1e-12) or near(rho, 1 - 1e-12):
            found.append("rho_%d" % k)
        if p_s * spread >= 1e12 * (1 - 1e-6):
            found.append("p_s_%d" % k)
        rho_c, p_s_c = calls["rho_%d" % k], calls.get("p_s_%d" % k, np.nan)
        if near(rho_c, 1e-12) or near(rho_c, 1 - 1e-12):
            found.append("rho_%d c" % k)
        if p_s_c * spread >= 1e12 * (1 - 1e-6):
            found.append("p_s_%d c" % k)
    if any(near(p, 1e-5) or near(p, 0.5) for p in engine.get("pi") or []):
        found.append("pi")
    k = engine.get("k")
    if k is not None and (near(k, 1e-4) or near(k, 0.25)):
        found.append("k")
    return found


def judged(called, estimate, truth):
    right = called & (truth != 0) & (np.sign(estimate) == np.sign(truth))
    strong = np.abs(truth) > STRONG
    return dict(calls=int(called.sum()), bad=int((called & ~right).sum()), strong=int(strong.sum()),
                strong_called=int((strong & right).sum()))


def spearman(a, b):
    a, b = pd.Series(a).rank().to_numpy(), pd.Series(b).rank().to_numpy()
    ok = np.isfinite(a) & np.isfinite(b)
    return float(np.corrcoef(a[ok], b[ok])[0, 1]) if ok.sum() > 2 else np.nan


def measured(screen, got):
    """One row per order for one screen and version: the fit-wide measures and that order's calls."""
    if "error" in got:
        return [dict(order=0, error=got["error"].strip().splitlines()[-1])]
    main = got["main"]
    if len(main) != len(screen["main"]):
        raise RuntimeError("%s: %d observations fitted, %d simulated" % (screen["design"], len(main), len(screen["main"])))
    t = screen["targeting"]
    main_r = float(np.corrcoef(main[t], screen["main"][t])[0, 1])

    guides = got["guides"]
    per_sample = [c for c in guides.columns if c.startswith("efficacy_")]
    if per_sample:
        fitted = guides.melt(id_vars="guide", value_vars=per_sample, var_name="sample", value_name="fitted")
        fitted["sample"] = fitted["sample"].str[len("efficacy_"):]
        x = screen["x"].merge(fitted, on=["guide", "sample"])
    else:
        x = screen["x"].merge(guides[["guide", "efficacy"]].rename(columns={"efficacy": "fitted"}), on="guide")
    x = x[x.strong & x.fitted.notna()]  # a guide no observation holds has no efficacy
    efficacy_r = float(np.corrcoef(x.x, x.fitted)[0, 1]) if len(x) > 2 and x.fitted.std() > 0 else np.nan
    variation = got["efficacy_variation"]
    # how far below its best the evidence for q is at q = 1e3 (log10 grid -12, -11.5, .., 12): near 0 where q
    # ends at its bound, the lines' efficacies are too little measured to tell apart
    profile = got["engine"].get("q_evidence") or []
    gap = float(profile[30]) if len(profile) == 49 else np.nan
    common = dict(main_r=main_r, q=variation.get("q", np.inf), sd=variation.get("sd", 0.0), efficacy_r=efficacy_r,
                  q_gap=gap,
                  bounds=at_bounds(got), iterations=got["iterations"], converged=got["converged"],
                  seconds=got["seconds"])

    interactions = got["interactions"]
    fitted = pd.DataFrame({"key": key(interactions), "effect": interactions.effect.to_numpy(),
                           "hit": interactions.hit.to_numpy()})
    cells = screen["cells"].merge(fitted, on="key", how="left").merge(screen["naive"], on="key", how="left")
    cells["hit"] = cells.hit.fillna(False).astype(bool)
    cells["call"] = cells["call"].fillna(False).astype(bool)
    rows = []
    for order, group in cells.groupby("order"):
        truth = group.truth.to_numpy()
        row = dict(common, order=int(order), **judged(group.hit.to_numpy(), group.effect.to_numpy(), truth))
        if order == 2:
            z = judged(group["call"].to_numpy(), group.naive.to_numpy(), truth)
            row.update({"z_" + k: v for k, v in z.items()})
            row.update(spearman_fit=spearman(group.effect, truth), spearman_naive=spearman(group.naive, truth))
            effect, naive = group.effect.abs().to_numpy(), group.naive.abs().to_numpy()
            with np.errstate(divide="ignore", invalid="ignore"):
                ratio = effect / naive
            top = np.nanargmax(effect) if np.isfinite(effect).any() else None
            row["top_ratio"] = float(ratio[top]) if top is not None else np.nan
            hit = group.hit.to_numpy() & np.isfinite(ratio)
            row["call_ratio"] = float(ratio[hit].max()) if hit.any() else np.nan
        rows.append(row)
    return rows


def collect(screens, folder, versions):
    rows = []
    for name, screen in screens.items():
        for version in versions:
            for row in measured(screen, load_fit(folder, version, name)):
                rows.append(dict(row, design=screen["design"], correlation=screen["correlation"], seed=screen["seed"],
                                 version=version, outliers=screen["outliers"]))
    return pd.DataFrame(rows)


def summary(frame):
    """One row per design, correlation, version and order, seeds pooled."""
    out = []
    groups = frame.groupby(["design", "correlation", "version"], sort=False)
    for (design, correlation, version), group in groups:
        errors = group[group.order == 0]
        if len(errors):
            out.append(dict(design=design, correlation=correlation, version=version, order=0,
                            error="%d of %d fits failed: %s" % (errors.seed.nunique(), group.seed.nunique(),
                                                                 errors.error.iloc[0])))
            continue
        seeds = group.drop_duplicates("seed")
        bounds = {}
        for found in seeds.bounds:
            for name in found:
                bounds[name] = bounds.get(name, 0) + 1
        common = dict(design=design, correlation=correlation, version=version, outliers=bool(group.outliers.iloc[0]),
                      seeds=len(seeds), main_r=seeds.main_r.min(), q=seeds.q.median(), sd=seeds.sd.median(),
                      q_gap=seeds.q_gap.median() if "q_gap" in seeds else np.nan,
                      efficacy_r=seeds.efficacy_r.mean(), bounds=bounds, iterations=int(seeds.iterations.max()),
                      stopped=bool((~seeds.converged.astype(bool)).any()), seconds=seeds.seconds.mean())
        for order, cells in group.groupby("order"):
            row = dict(common, order=int(order), **cells[["calls", "bad", "strong", "strong_called"]].sum().to_dict())
            if order == 2:
                row.update(cells[["z_calls", "z_bad", "z_strong", "z_strong_called"]].sum().to_dict())
                row.update(spearman_fit=cells.spearman_fit.mean(), spearman_naive=cells.spearman_naive.mean(),
                           top_ratio=cells.top_ratio.max(), call_ratio=cells.call_ratio.max())
            out.append(row)
    return out


def share(part, whole):
    return "%.1f %%" % (100 * part / whole) if whole else "-"


def markdown(rows, simulated):
    head = ("| design | eff. corr. | version | main r | q fit (sim) | sd fit (sim) | eff r | at a bound | order | calls "
            "| bad | strong | Spearman fit / naive | z-test calls, bad, strong | top \\|effect\\| / naive (worst call) "
            "| iter | s |")
    lines = [head, "|" + "---|" * head.count(" | ") + "---|"]
    shown = None
    for r in rows:
        if r["order"] == 0:
            lines.append("| %s | %g | %s | %s |%s" % (r["design"], r["correlation"], r["version"], r["error"],
                                                      " |" * 13))
            continue
        first = (r["design"], r["correlation"], r["version"]) != shown
        shown = (r["design"], r["correlation"], r["version"])
        sim = simulated[(r["design"], r["correlation"])]
        gap = "" if not np.isfinite(r.get("q_gap", np.nan)) else " [%.1f]" % r["q_gap"]
        fit_wide = ["%.4f" % r["main_r"], "%.3g (%.3g)%s" % (r["q"], sim["q"], gap), "%.3g (%.3g)" % (r["sd"], sim["sd"]),
                    "%.3f" % r["efficacy_r"],
                    ", ".join("%s %d/%d" % (k, v, r["seeds"]) for k, v in r["bounds"].items()) or "no"] if first \
            else [""] * 5
        pair = ["", "", ""]
        if r["order"] == 2:
            pair = ["%.3f / %.3f" % (r["spearman_fit"], r["spearman_naive"]),
                    "%d, %s, %s" % (r["z_calls"], share(r["z_bad"], r["z_calls"]),
                                    share(r["z_strong_called"], r["z_strong"])),
                    "%.2f (%.2f)" % (r["top_ratio"], r["call_ratio"])]
        tail = ["%d%s" % (r["iterations"], "*" if r["stopped"] else ""), "%.2f" % r["seconds"]] if first else ["", ""]
        cells = [r["design"] if first else "", "%g" % r["correlation"] if first else "", r["version"] if first else ""] + \
            fit_wide + ["%d" % r["order"], "%d" % r["calls"], share(r["bad"], r["calls"]),
                        "%s of %d" % (share(r["strong_called"], r["strong"]), r["strong"])] + pair + tail
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def failures(rows):
    """The targets each design, correlation and version misses."""
    found = {}
    for r in rows:
        where = "%s, correlation %g, %s" % (r["design"], r["correlation"], r["version"])
        misses = found.setdefault(where, [])
        if r["order"] == 0:
            misses.append("fit failed")
            continue
        shared = r["correlation"] == 1
        if shared and r["main_r"] < 0.999 and "main r %.4f" % r["main_r"] not in misses:
            misses.append("main r %.4f" % r["main_r"])
        if shared and not r["q"] >= 1e4 and "q %.3g" % r["q"] not in misses:
            misses.append("q %.3g" % r["q"])
        if r["calls"] and r["bad"] > 0.05 * r["calls"]:
            misses.append("order %d bad %s" % (r["order"], share(r["bad"], r["calls"])))
        if not r["outliers"] and r["strong"] and r["strong_called"] < 0.95 * r["strong"]:
            misses.append("order %d strong %s" % (r["order"], share(r["strong_called"], r["strong"])))
        named = "at a bound: " + ", ".join(r["bounds"])
        if r["bounds"] and named not in misses:
            misses.append(named)
        if r["order"] == 2 and r["top_ratio"] > 1.5:
            misses.append("top pair effect %.2f x its naive estimate" % r["top_ratio"])
    return {where: misses for where, misses in found.items() if misses}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="another checkout, with its extension built in build/dev")
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2, 3, 4])
    parser.add_argument("--quick", action="store_true", help="seed 0 only, efficacy correlations 1 and 0.5")
    parser.add_argument("--designs", nargs="+", choices=sorted(DESIGNS), help="these designs only")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "kestrov-zoo"),
                        help="where the screens and fits are kept (default: %(default)s)")
    parser.add_argument("--from-cache", action="store_true", help="the table from the cache, without fitting")
    parser.add_argument("--options", type=json.loads, default={},
                        help="fit options of this checkout's fits, as JSON (e.g. '{\"learn_p_r\": true}')")
    args = parser.parse_args()
    seeds = [0] if args.quick else args.seeds
    correlations = (1.0, 0.5) if args.quick else CORRELATIONS
    designs = args.designs or list(DESIGNS)
    # alone, this checkout is "this"; beside another, "after" it
    versions = [("after" if args.before else "this", os.path.dirname(HERE))]
    if args.before:
        versions.insert(0, ("before", os.path.abspath(args.before)))
    folder = args.cache
    os.makedirs(os.path.join(folder, "screens"), exist_ok=True)
    names = [(screen_name(d, c, s), d, c, s) for d in designs for c in correlations for s in seeds]

    screens = {}
    for name, design, correlation, seed in names:
        path = os.path.join(folder, "screens", name + ".pkl")
        if args.from_cache:
            with open(path, "rb") as f:
                screens[name] = pickle.load(f)
            continue
        screen = make_screen(design, correlation, seed)
        with open(os.path.join(folder, "screens", name + ".fit-input"), "wb") as f:
            pickle.dump((screen["table"], screen["guides"]), f)
        with open(path, "wb") as f:
            pickle.dump(screen, f)
        screens[name] = screen
        print("simulated", name, file=sys.stderr, flush=True)
    if not args.from_cache:
        for version, checkout in versions:
            fit_all(list(screens), folder, version, checkout, None if version == "before" else args.options)
    about = {}
    for version, _ in versions:
        with open(os.path.join(folder, "fits", version, "about.json")) as f:
            about[version] = json.load(f)

    rows = summary(collect(screens, folder, [v for v, _ in versions]))
    simulated = {}
    for screen in screens.values():
        simulated.setdefault((screen["design"], screen["correlation"]), []).append((screen["q"], screen["sd"]))
    simulated = {k: dict(q=float(np.median([q for q, _ in v])), sd=float(np.median([sd for _, sd in v])))
                 for k, v in simulated.items()}
    for version, info in about.items():
        print("%s: %s at %s (extension %s)" % (version, info["commit"], info["checkout"], info["extension"]))
    print("seeds %s; efficacy correlations %s\n" % (" ".join(map(str, seeds)), ", ".join("%g" % c for c in correlations)))
    print(markdown(rows, simulated))
    missed = failures(rows)
    print("\nTargets missed:" if missed else "\nEvery target met.")
    for where, misses in missed.items():
        print("- %s: %s" % (where, "; ".join(misses)))


if __name__ == "__main__":
    main()
