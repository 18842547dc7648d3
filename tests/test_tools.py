"""The helper package: reading and checking screens, the variational fit's tables, the exact path."""
import os
import subprocess
import sys

import kestrov
import numpy as np
import pandas as pd
import pytest

from kestrov_tools import fit, fit_exact, fit_many, prepare, simulate
from kestrov_tools.engine.progress import Progress


@pytest.fixture(scope="module")
def small():
    return simulate(n_genes=6, guides_per_gene=2, n_samples=2, seed=0)


@pytest.fixture(scope="module")
def recovered():
    table, guides, truth = simulate(noise=0.2, interaction_rate=0.2, outliers=0.05, seed=4)
    return fit(table, guides, progress=False), table, truth


def test_fit_recovers_what_the_model_promises(recovered):
    result, table, truth = recovered
    assert result.converged
    assert np.corrcoef(result.observations["main"], truth["observations"]["main"])[0, 1] >= 0.999
    genes = result.genes.merge(truth["y"], on=["gene", "sample"], validate="one_to_one")
    assert len(genes) == len(truth["y"]) and np.corrcoef(genes.effect, genes.y)[0, 1] >= 0.999
    guides = result.guides.merge(truth["x"], on=["guide", "gene"])
    assert np.corrcoef(guides.efficacy, guides.x)[0, 1] >= 0.99
    # the truth has three-way interactions only: every pair cell is called null
    pairs = result.interactions[result.interactions.order == 2]
    assert (pairs.gene3 == "").all() and not pairs.hit.any()
    triples = result.interactions[result.interactions.order == 3]
    cells = triples.merge(truth["interaction"], on=["gene1", "gene2", "gene3", "sample"],
                          validate="one_to_one", suffixes=("", "_true"))
    assert len(cells) == len(triples) == len(truth["interaction"])
    assert np.corrcoef(cells.effect, cells.effect_true)[0, 1] >= 0.99
    wrong = (cells.effect_true == 0) | (np.sign(cells.effect_true) != np.sign(cells.effect))
    by_lfsr = cells.lfsr < 0.05
    assert (by_lfsr & wrong).sum() <= 0.02 * by_lfsr.sum()
    # Calling by s-value bounds the expected share of wrong calls among all calls, and calls more.
    assert (cells.hit & wrong).sum() <= 0.05 * cells.hit.sum() and (by_lfsr & ~cells.hit).sum() == 0
    assert cells.hit.sum() > by_lfsr.sum()
    strong = cells.effect_true.abs() > 0.5
    assert (by_lfsr & strong).sum() >= 0.95 * strong.sum()


def test_tables_are_named_ordered_and_consistent(recovered):
    result, table, _ = recovered
    obs = result.observations
    assert list(obs.columns) == ["guide1", "guide2", "guide3", "sample", "observed", "fitted", "main", "interaction",
                                 "precision", "outlier"]
    assert obs.outlier.between(0, 1).all() and (obs.outlier > 0.5).any()
    assert obs[["guide1", "guide2", "guide3", "sample"]].equals(table[["guide1", "guide2", "guide3", "sample"]])
    assert np.array_equal(obs.observed, table.lfc) and np.allclose(obs.main + obs.interaction, obs.fitted)
    assert (obs.precision > 0).all()
    inter = result.interactions
    assert list(inter.columns) == ["gene1", "gene2", "gene3", "order", "sample", "effect", "sd", "low", "high",
                                   "probability", "lfsr", "log10_lfsr", "svalue", "hit"]
    assert ((inter.low <= inter.high) & (inter.sd >= 0)).all()
    hits = inter[inter.lfsr < 0.05]  # a sure interaction's mean lies in its interval (a spike's tiny mean need not)
    assert ((hits.low <= hits.effect) & (hits.effect <= hits.high)).all()
    assert inter.lfsr.is_monotonic_increasing and inter.hit.equals((inter.svalue < 0.05) & (inter.lfsr <= 0.2))
    full = inter[inter.order == 3]
    assert ((full.gene1 < full.gene2) & (full.gene2 < full.gene3)).all() and (inter.gene2 != "").all()
    assert set(inter.order) == {2, 3} and (inter.gene3[inter.order == 2] == "").all()
    assert list(result.genes.columns) == ["gene", "sample", "effect", "sd", "observations"]
    # a gene's guides are all reported or all empty (where its effect does not measure them)
    reported = result.guides.groupby("gene").efficacy
    assert (reported.count().isin([0]) | (reported.count() == reported.size())).all() and reported.count().sum() > 0
    assert np.allclose(reported.mean().dropna(), 1.0)
    assert list(result.elbo.index) == list(range(1, result.n_iterations + 1)) and result.elbo.is_monotonic_increasing
    assert "hits at svalue < 0.05" in result.summary() and "Top hits:" in str(result)
    assert len(result.hits) == inter.hit.sum()


def test_guides_table_gives_efficacy_per_sample_and_how_much_it_varies():
    from kestrov_tools.report.run_record import record
    table, guides, truth = simulate(n_genes=8, noise=0.1, efficacy_correlation=0.4, seed=1)
    result = fit(table, guides, progress=False, noise="sample")
    samples = sorted(table["sample"].unique())
    assert list(result.guides.columns) == ["guide", "gene", "efficacy", "sd"] + ["efficacy_%s" % s for s in samples]
    assert np.allclose(result.guides.groupby("gene").mean(numeric_only=True).drop(columns="sd"), 1.0)
    per_sample = result.guides.melt(id_vars=["guide", "gene"], value_vars=["efficacy_%s" % s for s in samples],
                                    var_name="sample", value_name="fitted")
    per_sample["sample"] = per_sample["sample"].str[len("efficacy_"):]
    merged = per_sample.merge(truth["x_by_sample"], on=["guide", "gene", "sample"], validate="one_to_one")
    assert np.corrcoef(merged.fitted, merged.x)[0, 1] >= 0.95
    pooled = result.guides.merge(truth["x"], on=["guide", "gene"])
    assert np.corrcoef(pooled.efficacy, pooled.x)[0, 1] >= 0.9
    variation = result.efficacy_variation
    assert 0 < variation["sd"] < 1 and 0.1 < variation["correlation"] < 0.8 and np.isfinite(variation["q"])
    assert "Efficacy per guide and sample: it varies between samples with sd" in result.summary()
    run = record(["t.csv"], {"method": "variational"}, {}, result, {}, [])
    assert run["fit"]["efficacy_variation"] == variation

    one = fit(table, guides, progress=False, noise="sample", efficacy="guide")
    assert list(one.guides.columns) == ["guide", "gene", "efficacy", "sd"]
    assert one.efficacy_variation == {"q": np.inf, "sd": 0.0, "correlation": None}
    assert "Efficacy: one per guide." in one.summary()


def test_threshold_moves_the_calls(small):
    table, guides, _ = small
    loose, strict = fit(table, guides, threshold=0.5), fit(table, guides, threshold=1e-3)
    assert loose.interactions.hit.sum() >= strict.interactions.hit.sum()
    assert loose.interactions.lfsr.equals(strict.interactions.lfsr)


def write(frame, path):
    if str(path).endswith(".parquet"):
        frame.to_parquet(path)
    else:
        frame.to_csv(path, index=False, sep="\t" if str(path).endswith(".tsv") else ",")
    return str(path)


@pytest.mark.parametrize("suffix", [".csv", ".tsv", ".parquet"])
def test_files_of_every_kind_fit_like_the_frame(tmp_path, small, suffix):
    table, guides, _ = small
    from_files = fit(write(table, tmp_path / ("screen" + suffix)), write(guides, tmp_path / ("guides" + suffix)))
    from_frame = fit(table, guides)
    assert from_files.interactions.equals(from_frame.interactions)
    assert from_files.genes.equals(from_frame.genes)


def edited(table, row, column, value):
    table = table.copy()
    table[column] = table[column].astype(object)
    table.loc[row, column] = value
    return table


BAD_TABLES = {
    "unknown guide": (lambda t: edited(t, 2, "guide3", "nope"),
                      "screen.csv line 4: guide 'nope' in guide3 has no annotation (not in the guide annotation)"),
    "non-numeric value": (lambda t: edited(edited(t, 7, "lfc", "abc"), 9, "lfc", "1,5"),
                          "screen.csv lines 9, 11: lfc is not a finite number: 'abc', '1,5'"),
    "missing value": (lambda t: edited(t, 4, "lfc", ""), "screen.csv line 6: lfc is not a finite number: (missing)"),
    "infinite value": (lambda t: edited(t, 1, "lfc", "inf"), "screen.csv line 3: lfc is not a finite number: 'inf'"),
    "no guide at all": (lambda t: edited(edited(edited(t, 0, "guide1", ""), 0, "guide2", ""), 0, "guide3", ""),
                        "screen.csv line 2: no guide in guide1, guide2, guide3"),
    "empty sample": (lambda t: edited(t, 5, "sample", ""), "screen.csv line 7: sample is empty"),
    "missing column": (lambda t: t.drop(columns=["sample"]),
                       "screen.csv has no column 'sample' (its columns: guide1, guide2, guide3, lfc)"),
    "no rows": (lambda t: t.iloc[:0], "screen.csv has no observations"),
}


@pytest.mark.parametrize("change, message", BAD_TABLES.values(), ids=BAD_TABLES.keys())
def test_bad_tables_name_file_line_and_value(tmp_path, small, change, message):
    table, guides, _ = small
    path = write(change(table), tmp_path / "screen.csv")
    with pytest.raises(ValueError) as info:
        fit(path, guides)
    assert str(info.value) == message.format(last=len(table) + 2)


BAD_ANNOTATIONS = {
    "listed twice": (lambda g: pd.concat([g, g.iloc[[0]]], ignore_index=True),
                     "guides.csv lines 2, 14: guide 'G1g1' is listed more than once"),
    "no gene column": (lambda g: g.rename(columns={"gene": "target"}),
                       "guides.csv has no column 'gene' (its columns: guide, target)"),
    "guide with no gene": (lambda g: edited(g, 3, "gene", ""), "guides.csv line 5: gene is empty"),
    "no guides": (lambda g: g.iloc[:0], "guides.csv has no guides"),
}


@pytest.mark.parametrize("change, message", BAD_ANNOTATIONS.values(), ids=BAD_ANNOTATIONS.keys())
def test_bad_annotations_name_file_and_line(tmp_path, small, change, message):
    table, guides, _ = small
    with pytest.raises(ValueError) as info:
        fit(table, write(change(guides), tmp_path / "guides.csv"))
    assert str(info.value) == message


def test_empty_files_are_named(tmp_path, small):
    table, guides, _ = small
    (tmp_path / "screen.csv").write_text("")
    (tmp_path / "guides.csv").write_text("")
    with pytest.raises(ValueError, match="^screen.csv is empty: expected a header line and one row per observation$"):
        fit(str(tmp_path / "screen.csv"), guides)
    with pytest.raises(ValueError, match="^guides.csv is empty: expected a header line and one row per guide$"):
        fit(table, str(tmp_path / "guides.csv"))


def test_repeated_rows_are_replicates_and_empty_slots_smaller_constructs(small):
    table, guides, _ = small
    replicated = pd.concat([table, table.iloc[:5]], ignore_index=True)
    replicated.loc[len(table):, "guide3"] = ""  # five pairs beside the triples
    result = fit(replicated, guides, progress=False, max_iterations=20)
    assert len(result.observations) == len(replicated)
    assert (result.observations.guide3.iloc[len(table):] == "").all()
    assert result.interactions.order.isin([2, 3]).all()


def test_frames_are_named_by_their_index(small):
    table, guides, _ = small
    with pytest.raises(ValueError, match="^row 3: guide 'nope' in guide2 has no annotation"):
        fit(edited(table, 3, "guide2", "nope"), guides)


@pytest.mark.parametrize("options, message", [
    (dict(max_iterations=0), "max_iterations must be 1 or more, not 0"),
    (dict(threshold=float("nan")), "threshold (the svalue below which a call is a hit) must lie in (0, 1), not nan"),
    (dict(threshold=0.1, hit_by="q"), "hit_by must be 'svalue' or 'lfsr', not 'q'"),
    (dict(method="fast"), "method must be 'variational' or 'exact', not 'fast'"),
    (dict(p_q=1.0), "unknown option 'p_q' (options: mu_x, p_x, mu_y, p_y, mu_r, p_r, a0, rho, p_s, b0, learn_rho, "
                    "learn_p_s, learn_b0, noise, warmup, tol, interactions, max_order, intercept, p_b, order_offsets, "
                    "efficacy, q, "
                    "learn_q, nonnegative_efficacy, pi, k, learn_pi, learn_k, accelerate, learn_p_r, guide_effects, "
                    "p_e)"),
])
def test_bad_options_are_refused_before_reading(options, message):
    with pytest.raises(ValueError) as info:
        fit("no such file.csv", {}, **options)
    assert str(info.value) == message


def test_names_with_underscores_fit_variationally_but_not_exactly(small):
    table, guides, _ = small
    renamed = table.assign(sample=table["sample"] + "_a")
    assert set(fit(renamed, guides).genes["sample"]) == {"S1_a", "S2_a"}
    with pytest.raises(ValueError, match="^the exact estimator joins names with '_', so none may hold it: sample 'S1_a'$"):
        fit(renamed, guides, method="exact")


def test_fit_many_in_turn_and_over_a_dask_cluster(small):
    distributed = pytest.importorskip("distributed")
    table, guides, _ = small
    screens = {"a": table, "b": (table.assign(lfc=table.lfc * 2), guides)}
    in_turn = fit_many(screens, guides)
    assert in_turn["a"].interactions.equals(fit(table, guides).interactions)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            spread = fit_many(screens, guides, client=client)
    for name in screens:
        assert spread[name].genes.equals(in_turn[name].genes)
        assert spread[name].observations.equals(in_turn[name].observations)
    with pytest.raises(ValueError, match="screen 'a' has no guide annotation"):
        fit_many({"a": table})
    broken = {"fine": table, "line B": table.assign(lfc=table.lfc.astype(object).where(table.index != 3, "x"))}
    with pytest.raises(ValueError, match=r"^screen 'line B': row 3: lfc is not a finite number: 'x'$"):
        fit_many(broken, guides)
    with pytest.raises(FileNotFoundError, match=r"^screen 0: \[Errno 2\] No such file"):
        fit_many(["no such file.csv"], guides)


def test_progress_line_only_when_asked_without_a_time_estimate(capsys):
    quiet = Progress(5, show=False, delay=0)
    quiet.stage("reading")
    quiet(1, -10.0, 0.5)
    quiet.close()
    assert capsys.readouterr().err == ""
    shown = Progress(500, show=True, delay=0)
    shown.stage("reading")
    shown.stage("fitting")
    for k in range(1, 4):
        shown(k, -10.0 + k, 0.5)
    assert str(shown.bar).startswith("fitting: iteration 3 of at most 500 [") and "ELBO -7" in str(shown.bar)
    shown.stage("fitting (noise per sample)")  # a second fit counts from its own start
    assert str(shown.bar).startswith("fitting (noise per sample) [")
    shown(1, -9.0, 0.5)
    assert str(shown.bar).startswith("fitting (noise per sample): iteration 1 of at most 500 [")
    shown.stage("writing")
    shown.close()
    err = capsys.readouterr().err
    assert "reading [" in err and "writing [" in err and err.endswith("\n")
    assert "<" not in err and "?" not in err  # no remaining time from a budget the fit rarely reaches  # no remaining time from a budget the fit rarely reaches


def test_import_is_light():
    done = subprocess.run([sys.executable, "-c", "import sys, kestrov_tools; print(sorted(m for m in ('numpy', 'pandas', "
                           "'matplotlib', 'kestrov') if m in sys.modules))"], capture_output=True, text=True)
    assert done.stdout == "[]\n", done.stderr


def test_simulate_options():
    table, guides, truth = simulate(n_genes=6, guides_per_gene=2, n_samples=2, outliers=0.2, design=0.5,
                                    same_gene=0.3, inefficient=0.5, seed=1)
    genes_of = dict(zip(guides.guide, guides.gene))
    per_row = table[["guide1", "guide2", "guide3"]].apply(lambda column: column.map(genes_of)).nunique(axis=1)
    assert set(per_row) == {2, 3}
    full = simulate(n_genes=6, guides_per_gene=2, n_samples=2, seed=1)[0]
    assert (per_row == 3).sum() < len(full)
    assert 0.1 < truth["observations"].outlier.mean() < 0.3
    assert np.allclose(truth["x"].groupby("gene").x.mean(), 1.0) and truth["x"].x.min() < 0.3


# The exact estimator, kept as it was.

def test_every_observation_reaches_its_position(small):
    table, guides, _ = small
    args = prepare(table, guides)
    d, ncol = np.array(args["all_D"]), args["all_tau_ncol"]
    for (g1, g2, g3, sample, value) in table.itertuples(index=False):
        row, col = args["hash_td"]["_".join((g1, g2, g3, sample))]
        assert d[row * ncol + col] == value
    assert len(args["hash_td"]) == len(table)
    for name, shape in [("all_x", ["all_x_nrow"]), ("all_y", ["all_y_nrow", "all_y_ncol"]), ("all_r", ["all_r_nrow"]),
                        ("all_s", ["all_s_nrow", "all_s_ncol"]), ("all_beta", ["all_tau_nrow", "all_tau_ncol"])]:
        assert len(args[name]) == np.prod([args[s] for s in shape])
    assert len(kestrov.start_inference(**dict(args, MAX_ITERATIONS=0))) == 12


def test_csv_paths_and_controls(tmp_path, small):
    table, guides, _ = small
    guides = guides.assign(control=["yes" if g.startswith("G1g") else "" for g in guides.guide])
    args = prepare(write(table, tmp_path / "t.csv"), write(guides, tmp_path / "g.csv"))
    assert args["ncgenes"] == ["G1"] and args["ncguides"] == ["G1g1", "G1g2"]
    assert args["all_D"] == prepare(table, guides)["all_D"]
    with pytest.raises(ValueError, match="unknown prior prio_tau_q"):
        prepare(table, guides, prio_tau_q=1.0)


def test_exact_fit_returns_the_iteration_of_lowest_error(small, capfd):
    table, guides, _ = small
    result = fit(table, guides, method="exact", max_iterations=8, force=True, threshold=-1.0)
    assert capfd.readouterr().out == ""  # silent unless asked, stop messages included
    assert len(result.history) == 8
    assert result.best_iteration == int(np.argmin(result.history.values)) + 1
    direct = kestrov.start_inference(**dict(result.arguments, MAX_ITERATIONS=result.best_iteration - 1))
    capfd.readouterr()
    assert np.array_equal(result.guides["efficacy"].to_numpy(), np.array(direct[1]))
    assert result.error == direct[0][-1]
    assert np.mean(np.abs(result.observations["observed"] - result.observations["fitted"])) == pytest.approx(result.error)
    fit_exact(table, guides, max_iterations=3, force=True, verbose=True)
    lines = capfd.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in lines[:3]] == ["iteration 1", "iteration 2", "iteration 3"]


def test_versions_come_from_pyproject():
    import re
    import kestrov_tools
    with open(os.path.join(os.path.dirname(__file__), "..", "pyproject.toml")) as handle:
        version = re.search(r'^version = "([^"]+)"', handle.read(), re.M).group(1)
    assert kestrov_tools.__version__ == version
    assert getattr(kestrov, "__version__", version) == version  # an extension built before it had one: none
