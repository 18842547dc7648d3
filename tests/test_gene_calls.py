"""Calls that mean something: genes against a band of no effect, no hit above an own rate of 0.2, reference lists
judged, efficacies left empty where unmeasured, and learned values at a bound said."""
import json
import math
import types

import numpy as np
import pandas as pd
import pytest

from kestrov_tools import fit, lfc, simulate_counts
from kestrov_tools.calls.error_rates import gene_summary, log10_normal_lfssr, with_error_rates
from kestrov_tools.calls.shared_columns import shared_columns
from kestrov_tools.engine import options
from kestrov_tools.results.bounds import at_bounds, bound_lines

import mpmath  # noqa: E402
mpmath.mp.dps = 50


@pytest.fixture(scope="module")
def null_screen():
    """A pair library where 60 % of the genes do nothing, fitted with reference lists."""
    counts, sheet, guides, truth = simulate_counts("pairs", n_genes=40, null_genes=0.6, seed=1)
    y = truth["y"].groupby("gene").y
    null = sorted(y.apply(lambda v: bool((v == 0).all())).pipe(lambda s: s[s]).index)
    strong = sorted(y.mean().pipe(lambda m: m[m.abs() > 0.5]).index)
    result = fit(lfc(counts, sheet, guides=guides), guides, progress=False, essentials=strong,
                 nonessentials=null[:10] + ["NOPE1", "NOPE2"])
    return result, null, strong, truth


# --- genes against a band of no effect ---------------------------------------------------------------------------

@pytest.mark.parametrize("effect, sd, band", [(-0.5, 0.1, 0.1), (0.05, 0.02, 0.1), (0.0, 1.0, 0.0), (-3.0, 0.2, 0.1)])
def test_lfssr_is_the_mass_within_the_band_or_beyond(effect, sd, band):
    exact = mpmath.ncdf((band - abs(mpmath.mpf(effect))) / sd)
    assert log10_normal_lfssr(np.array([effect]), np.array([sd]), band)[0] == pytest.approx(
        float(mpmath.log10(exact)), rel=1e-9, abs=1e-12)


def test_lfssr_of_a_point_posterior_is_0_or_1():
    got = log10_normal_lfssr(np.array([0.05, -0.5]), np.array([0.0, 0.0]), 0.1)
    assert got[0] == 0.0 and got[1] == -np.inf


def test_a_gene_that_does_nothing_is_not_called_however_many_sure_genes_lead():
    # 20 sure genes and one at -0.0015 with a tight sd: by sign alone its lfsr of 0.46 rode on their s-value.
    genes = pd.DataFrame({"gene": ["G%d" % g for g in range(20)] + ["SMALL"], "sample": "s",
                          "effect": [-2.0] * 20 + [-0.0015], "sd": [0.05] * 20 + [0.0145]})
    by_sign = gene_summary(genes, band=0.0).set_index("gene")
    summary = gene_summary(genes).set_index("gene")
    assert by_sign.loc["SMALL", "lfsr"] == pytest.approx(0.46, abs=0.01)
    assert summary.loc["SMALL", "lfssr"] > 0.99 and not summary.loc["SMALL"].hit
    assert summary.hit.sum() == 20 and summary.index[-1] == "SMALL"


def test_null_genes_of_a_simulated_screen_are_not_called_and_strong_ones_are(null_screen):
    result, null, strong, _ = null_screen
    summary = result.gene_summary.set_index("gene")
    assert len(null) == 24 and len(strong) >= 5
    assert summary.loc[null].hit.mean() <= 0.05
    assert summary.loc[strong].hit.all()
    assert (summary[summary.hit].lfssr <= 0.2).all()
    assert "Genes: %d of 40 called against no effect (|effect| within 0.1 of 0)" % summary.hit.sum() in result.summary()


@pytest.mark.parametrize("band, message", [
    (-0.1, "gene_band (the |effect| below which a gene counts as doing nothing) must be a finite number of 0 or "
           "more, not -0.1"),
    (math.inf, "gene_band (the |effect| below which a gene counts as doing nothing) must be a finite number of 0 or "
               "more, not inf"),
    ("0.1", "gene_band (the |effect| below which a gene counts as doing nothing) must be a finite number of 0 or "
            "more, not '0.1'")])
def test_a_bad_band_is_refused_before_anything_is_read(band, message):
    with pytest.raises(ValueError) as raised:
        fit("no such table.csv", "no such guides.csv", gene_band=band)
    assert str(raised.value) == message


# --- no hit above an own rate of 0.2 -----------------------------------------------------------------------------

def test_a_cell_whose_own_lfsr_is_above_the_cap_is_no_hit_whatever_its_svalue():
    lfsr = np.array([1e-12] * 40 + [0.3])  # the s-value of the last: about 0.0073
    table = with_error_rates(pd.DataFrame({"effect": -np.ones(41)}), np.log10(lfsr), 0.05, "svalue")
    assert table.svalue.iloc[-1] < 0.05 and table.lfsr.iloc[-1] == pytest.approx(0.3)
    assert table.hit.sum() == 40 and not table.hit.iloc[-1]
    by_lfsr = with_error_rates(pd.DataFrame({"effect": -np.ones(41)}), np.log10(lfsr), 0.5, "lfsr")
    assert by_lfsr.hit.sum() == 40


def test_the_shared_model_keeps_the_cap_on_shared_and_deviation_calls():
    # Two gene sets in one group of two samples: the second's shared effect and deviations sit at lfsr 0.3
    # behind 40 sure ones.
    n = 42
    block = np.repeat(np.arange(n // 2), 2)
    log_a = np.log(np.r_[np.full(n // 2 - 1, 1e-12), 0.3])
    log_d = np.log(np.r_[np.full(n - 2, 1e-12), 0.3, 0.3])
    calls = types.SimpleNamespace(block=block, size=np.full(n // 2, 2), log_lfsr_a=log_a, log_lfsr_d=log_d,
                                  order=np.full(n // 2, 2), group=np.zeros(n // 2, np.int64),
                                  w_a=np.ones(n // 2), m_a=-np.ones(n // 2), v_a=np.full(n // 2, 0.01),
                                  w_d=np.ones(n), m_d=-np.ones(n), v_d=np.full(n, 0.01))
    columns, _, _, hit_d = shared_columns(calls, np.ones(n), ["all"], 0.05, "svalue")
    assert columns["shared_svalue"][-1] < 0.05 and not columns["shared_hit"][-1] and columns["shared_hit"][:-2].all()
    assert not hit_d[-2:].any() and hit_d[:-2].all()


# --- reference lists ---------------------------------------------------------------------------------------------

def test_reference_lists_report_their_separation(null_screen):
    result, null, strong, _ = null_screen
    report = result.reference
    assert report["essentials"] == {"names": len(strong), "fitted": len(strong), "controls": 0, "unknown": 0,
                                    "unknown_first": [], "called": len(strong), "share_called": 1.0}
    nonessential = report["nonessentials"]
    assert (nonessential["names"], nonessential["fitted"], nonessential["unknown"]) == (12, 10, 2)
    assert nonessential["unknown_first"] == ["NOPE1", "NOPE2"] and nonessential["share_called"] <= 0.1
    assert report["auc"] == 1.0
    text = result.summary()
    assert "Essential genes (%d given): %d of %d fitted called (100 %%)." % ((len(strong),) * 3) in text
    assert "; 2 not in the screen (NOPE1, NOPE2)." in text
    assert "AUC of the gene effects, essential below non-essential: 1.000." in text


def test_reference_lists_that_are_controls_are_not_available(tmp_path):
    counts, sheet, guides, _ = simulate_counts("pairs", n_genes=6, seed=2)
    path = tmp_path / "ess.txt"
    path.write_text("G1\nG2\n\nG3\n")
    result = fit(lfc(counts, sheet, guides=guides), guides, progress=False, essentials=str(path),
                 nonessentials=["CTRL"])
    assert result.reference["nonessentials"]["controls"] == 1
    assert result.reference["nonessentials"]["share_called"] == "not available"
    assert result.reference["auc"] == "not available"
    assert result.reference["essentials"]["names"] == 3
    assert ("AUC of the gene effects, essential below non-essential: not available (the non-essential genes are "
            "not fitted: controls, or not in the screen).") in result.summary()


@pytest.mark.parametrize("argument, value, message", [
    ("essentials", ["X1", "X2"], "essentials: none of its 2 names is a gene of the screen (first: X1, X2); give the "
                                 "names the guide annotation uses"),
    ("nonessentials", [], "nonessentials holds no gene name: give a list of gene names or a file of them, one a line"),
    ("essentials", 3, "essentials must be a list of gene names or the path of a file of them, not 'int'"),
    ("essentials", "no such file.txt", "essentials: no file 'no such file.txt' (give a file of gene names, one a "
                                       "line, or a list of names)"),
])
def test_reference_list_errors_name_the_argument(argument, value, message):
    counts, sheet, guides, _ = simulate_counts("pairs", n_genes=4, seed=0)
    with pytest.raises(ValueError) as raised:
        fit(lfc(counts, sheet, guides=guides), guides, progress=False, **{argument: value})
    assert str(raised.value) == message


def test_reference_lists_and_band_are_refused_by_the_exact_method():
    with pytest.raises(ValueError) as raised:
        fit("t.csv", "g.csv", method="exact", essentials=["A"])
    assert str(raised.value) == "essentials is not used by method='exact'"


def test_the_command_line_records_the_reference_lists(tmp_path, capsys):
    from kestrov_tools.cli import main
    counts, sheet, guides, _ = simulate_counts("pairs", n_genes=8, seed=3)
    lfc(counts, sheet, guides=guides).table.to_csv(tmp_path / "t.csv", index=False)
    guides.to_csv(tmp_path / "g.csv", index=False)
    (tmp_path / "ess.txt").write_text("G1\nG2\n")
    status = main([str(tmp_path / "t.csv"), "--guides", str(tmp_path / "g.csv"), "--out", str(tmp_path / "o"),
                   "--essentials", str(tmp_path / "ess.txt"), "--gene-band", "0.2", "--no-plots", "--quiet"])
    assert status in (0, 3)
    run = json.loads((tmp_path / "o" / "run.json").read_text())
    assert run["fit"]["reference_lists"]["essentials"]["names"] == 2 and run["fit"]["gene_band"] == 0.2
    assert run["options"]["gene_band"] == 0.2 and "essentials" in run["inputs"]
    (tmp_path / "other.txt").write_text("A\nB\n")
    capsys.readouterr()
    status = main([str(tmp_path / "t.csv"), "--guides", str(tmp_path / "g.csv"), "--out", str(tmp_path / "o2"),
                   "--nonessentials", str(tmp_path / "other.txt"), "--no-plots", "--quiet"])
    assert status == 2 and capsys.readouterr().err == (
        "kestrov-fit: nonessentials: none of its 2 names is a gene of the screen (first: A, B); give the names the "
        "guide annotation uses\n")


# --- efficacies where the gene's effect measures them ------------------------------------------------------------

def test_efficacies_are_empty_where_the_gene_leaves_them_unmeasured(null_screen):
    result, null, strong, _ = null_screen
    guides, genes = result.guides, result.genes.set_index(["gene", "sample"])
    for sample in result.genes["sample"].unique():
        measured = (genes.xs(sample, level="sample").pipe(lambda g: g.effect.abs() >= 2 * g.sd))
        column = guides["efficacy_%s" % sample]
        targeting = guides.gene.isin(measured.index)
        assert column[targeting].notna().equals(guides.gene[targeting].map(measured))
        assert column[~targeting].isna().all()  # the controls' guides
    measured_everywhere = (genes.effect.abs() >= 2 * genes.sd).groupby(level="gene").all()
    targeting = guides.gene.isin(measured_everywhere.index)
    assert guides.efficacy[targeting].notna().equals(guides.gene[targeting].map(measured_everywhere))
    assert guides[guides.gene.isin(null)].efficacy.isna().mean() > 0.9 and guides.efficacy.notna().sum() > 10
    assert (guides.efficacy.isna() == guides.sd.isna()).all()


# --- learned values at a bound -----------------------------------------------------------------------------------

def test_learned_values_at_a_bound_are_said():
    low_k, high_k = options.K_BOUNDS
    hyper = {"k": high_k, "rho_2": options.RHO_LOW, "rho_3": 0.1, "p_s_2": 1.0}
    shares = {"S1": options.MOST_SHARE, "S2": 0.01}
    found = at_bounds(hyper, shares, {"q": options.LEAST_Q})
    assert [(name, side) for name, _, side in found] == [("k", "upper"), ("rho_2", "lower"), ("pi (S1)", "upper"),
                                                         ("q", "lower")]
    assert bound_lines(hyper, shares, {"q": options.LEAST_Q}) == [
        "At a bound, not learned from the data (the data only push it there): k at its upper bound, %.3g; rho_2 at "
        "its lower bound, %.3g; pi (S1) at its upper bound, %.3g; q at its lower bound, %.3g."
        % (high_k, options.RHO_LOW, options.MOST_SHARE, options.LEAST_Q)]
    assert bound_lines({"k": 0.1, "rho_2": 0.2}, {"S1": 0.02}, {"q": math.inf}) == []
    # p_s's cap is relative to the variance of the values
    assert at_bounds({"p_s_2": 4e12, "p_s_3": 1.0}, {}, {}, value_variance=0.25) == [("p_s_2", 4e12, "upper")]
    assert at_bounds({"p_s_2": 4e12}, {}, {}, value_variance=0.1) == []
