"""The helper package: preparation, validation, fit at the best iteration, command line."""
import os
import subprocess
import sys

import kestrov
import numpy as np
import pandas as pd
import pytest

from kestrov_tools import fit, prepare, simulate


@pytest.fixture(scope="module")
def screen():
    return simulate(n_genes=6, guides_per_gene=2, n_samples=2, seed=0)


def test_every_observation_reaches_its_position(screen):
    table, guides, _ = screen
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


def test_csv_paths_and_controls(tmp_path, screen):
    table, guides, _ = screen
    guides = guides.assign(control=["yes" if g.startswith("G1g") else "" for g in guides.guide])
    table.to_csv(tmp_path / "t.csv", index=False)
    guides.to_csv(tmp_path / "g.csv", index=False)
    args = prepare(str(tmp_path / "t.csv"), str(tmp_path / "g.csv"))
    assert args["ncgenes"] == ["G1"] and args["ncguides"] == ["G1g1", "G1g2"]
    assert args["all_D"] == prepare(table, guides)["all_D"]


def edited(table, row, column, value):
    table = table.copy()
    table[column] = table[column].astype(object)
    table.loc[row, column] = value
    return table


@pytest.mark.parametrize("change, message", [
    (lambda t: edited(t, 3, "guide2", "G1_g1"), "names may not contain '_' (the key separator): guide2 'G1_g1' in row 3"),
    (lambda t: edited(t, 5, "sample", "S_1"), "names may not contain '_' (the key separator): sample 'S_1' in row 5"),
    (lambda t: edited(t, 2, "guide3", "nope"), "unknown guide 'nope' (not in the annotation) in row 2"),
    (lambda t: edited(t, 4, "lfc", np.nan), "missing or non-finite lfc in row 4"),
    (lambda t: edited(t, 7, "lfc", "abc"), "missing or non-finite lfc in row 7"),
    (lambda t: edited(t, 1, "lfc", np.inf), "missing or non-finite lfc in row 1"),
    (lambda t: pd.concat([t, t.iloc[[0]]], ignore_index=True),
     "duplicate observations (same guides in the same order and sample) in rows 0, %d"),
    (lambda t: t.drop(columns=["sample"]), "table has no column 'sample' (columns: guide1, guide2, guide3, lfc)"),
    (lambda t: t.iloc[:0], "table has no observations"),
    (lambda t: edited(t, 0, "guide1", ""), "empty guide1 in row 0"),
])
def test_validation_errors(screen, change, message):
    table, guides, _ = screen
    bad = change(table)
    with pytest.raises(ValueError) as info:
        prepare(bad, guides)
    assert str(info.value) == (message % len(table) if "%d" in message else message)


def test_annotation_errors(screen):
    table, guides, _ = screen
    with pytest.raises(ValueError, match="guide annotation lists guides more than once: G1g1"):
        prepare(table, pd.concat([guides, guides.iloc[[0]]]))
    with pytest.raises(ValueError, match="guide annotation has no column 'gene'"):
        prepare(table, guides.rename(columns={"gene": "target"}))
    with pytest.raises(ValueError, match="unknown prior prio_tau_q"):
        prepare(table, guides, prio_tau_q=1.0)


def test_fit_returns_the_iteration_of_lowest_error(screen):
    table, guides, _ = screen
    result = fit(table, guides, max_iterations=8, force=True, threshold=-1.0)
    assert len(result.history) == 8
    assert result.best_iteration == int(np.argmin(result.history.values)) + 1
    direct = kestrov.start_inference(**dict(result.arguments, MAX_ITERATIONS=result.best_iteration - 1))
    assert np.array_equal(result.guides["efficacy"].to_numpy(), np.array(direct[1]))
    assert result.error == direct[0][-1]
    assert np.mean(np.abs(result.observations["observed"] - result.observations["fitted"])) == pytest.approx(result.error)


def test_fit_recovers_gene_effects():
    table, guides, truth = simulate(n_genes=8, guides_per_gene=3, n_samples=2, seed=1)
    result = fit(table, guides, max_iterations=20, force=True)
    genes = result.genes.merge(truth["y"], on=["gene", "sample"])
    assert np.corrcoef(genes["effect"], genes["y"])[0, 1] > 0.5
    assert result.error < 0.5 * np.mean(np.abs(table["lfc"]))


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "kestrov_tools.cli", *args], capture_output=True, text=True, timeout=300)


def test_command_line_end_to_end(tmp_path, screen):
    table, guides, _ = screen
    table.to_csv(tmp_path / "screen.csv", index=False)
    guides.to_csv(tmp_path / "guides.csv", index=False)
    done = run_cli(str(tmp_path / "screen.csv"), "--guides", str(tmp_path / "guides.csv"), "--out", str(tmp_path / "out"),
                   "--max-iterations", "5")
    assert done.returncode == 0, done.stderr
    assert "Iteration 1 complete.\n" in done.stdout and "best iteration" in done.stdout
    for name in ("guides", "genes", "triples", "interactions", "observations", "history"):
        assert len(pd.read_csv(tmp_path / "out" / (name + ".csv"))) > 0
    for name in ("history.png", "fit.png"):
        assert (tmp_path / "out" / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_command_line_bad_input(tmp_path, screen):
    table, guides, _ = screen
    edited(table, 2, "guide1", "zzz").to_csv(tmp_path / "screen.csv", index=False)
    guides.to_csv(tmp_path / "guides.csv", index=False)
    done = run_cli(str(tmp_path / "screen.csv"), "--guides", str(tmp_path / "guides.csv"), "--out", str(tmp_path / "o"))
    assert done.returncode == 2
    assert done.stderr == "kestrov-fit: unknown guide 'zzz' (not in the annotation) in row 2\n"
    assert not os.path.exists(tmp_path / "o")
    done = run_cli(str(tmp_path / "missing.csv"), "--guides", str(tmp_path / "guides.csv"), "--out", str(tmp_path / "o"))
    assert done.returncode == 2 and done.stderr.startswith("kestrov-fit: [Errno 2]")
