"""Error rates of the calls: lfsr to its true magnitude, s-values, calls by s-value, the ranked gene summary."""
import numpy as np
import pandas as pd
import pytest

from kestrov_tools import fit, lfc, simulate, simulate_counts
from kestrov_tools.calls.error_rates import (gene_summary, log10_normal_lfsr, log10_normal_lfssr, log10_spike_and_slab_lfsr, log10_svalues,
                                       log_normal_tail, svalues, with_error_rates)

import mpmath  # noqa: E402  (in the test extra: a missing install must fail, not skip)
mpmath.mp.dps = 60


@pytest.fixture(scope="module")
def fitted():
    table, guides, truth = simulate(noise=0.2, interaction_rate=0.2, outliers=0.05, seed=4)
    # converged tightly enough that the last update of w and the final rho and p_s agree to 1e-4
    return fit(table, guides, progress=False, tol=1e-7), truth


@pytest.mark.parametrize("z", [0.0, 1.0, 8.0, 36.9, 37.0, 37.1, 60.0, 300.0, 1e4])
def test_normal_tail_keeps_its_magnitude_far_out(z):
    exact = float(mpmath.log(mpmath.ncdf(-mpmath.mpf(z))))
    assert log_normal_tail(np.array([z]))[0] == pytest.approx(exact, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("logit, mu, var", [
    (-0.8, 0.5, 0.04), (2.2, 2.0, 1.0), (20.0, 1.0, 0.01), (46.0, 3.0, 0.01), (1250.0, 50.0, 0.01), (-800.0, 1.0, 1.0)])
def test_spike_and_slab_lfsr_against_high_precision(logit, mu, var):
    # Near w = 1 the complement comes from the logit, as the fit's own update gives it.
    w, spike = 1 / (1 + mpmath.exp(-logit)), 1 / (1 + mpmath.exp(logit))
    exact = spike + w * mpmath.ncdf(-abs(mpmath.mpf(mu)) / mpmath.sqrt(var))
    got = log10_spike_and_slab_lfsr(np.array([float(w)]), np.array([mu]), np.array([var]), np.array([logit]))[0]
    assert got == pytest.approx(float(mpmath.log10(exact)), rel=1e-9, abs=1e-12)


def test_svalue_is_the_running_mean_of_the_sorted_lfsr():
    lfsr = np.array([0.3, 0.01, 0.1, 0.01])
    assert np.allclose(svalues(lfsr), [(0.01 + 0.01 + 0.1 + 0.3) / 4, 0.01, 0.12 / 3, 0.01])
    assert svalues(np.array([])).shape == (0,)


def test_svalues_of_families_count_each_family_alone():
    # Pooled, the sure calls of one family would let the other call rows whose own list is 6 % wrong.
    sure, doubtful = np.full(6, 1e-9), np.array([0.02, 0.08, 0.12, 0.03])
    lfsr = np.concatenate([doubtful[:2], sure, doubtful[2:]])
    families = np.array([3, 3] + [2] * 6 + [3, 3])
    got = 10.0 ** log10_svalues(np.log10(lfsr), families)
    assert np.allclose(got[families == 2], svalues(sure), rtol=1e-12)
    assert np.allclose(got[families == 3], svalues(lfsr[families == 3]), rtol=1e-12)
    table = with_error_rates(pd.DataFrame({"effect": np.ones(10), "order": families}), np.log10(lfsr), 0.05, "svalue",
                             families=families)
    assert table.groupby("order").hit.sum().to_dict() == {2: 6, 3: 3}
    pooled = with_error_rates(pd.DataFrame({"effect": np.ones(10)}), np.log10(lfsr), 0.05, "svalue")
    assert pooled.hit.sum() == 10


def test_interaction_calls_keep_the_share_of_wrong_signs_of_each_order():
    counts, sheet, guides, _ = simulate_counts("triples", n_samples=2, replicates=2, seed=1)
    inter = fit(lfc(counts, sheet, guides=guides), guides, progress=False).interactions
    assert set(inter.order) == {2, 3}
    for _, cells in inter.groupby("order"):
        assert np.allclose(cells.svalue, svalues(cells.lfsr.to_numpy()), rtol=1e-9, atol=1e-300)
        assert cells.hit.equals((cells.svalue < 0.05) & (cells.lfsr <= 0.2)) and cells.svalue.is_monotonic_increasing


def test_interaction_lfsr_shows_its_magnitude_and_calls_go_by_svalue(fitted):
    result, _ = fitted
    inter = result.interactions
    assert (inter.log10_lfsr[inter.lfsr == 0] < -307).all()  # 0 only where no double holds the value
    assert inter.log10_lfsr.is_monotonic_increasing and np.isfinite(inter.log10_lfsr).all()
    representable = inter.log10_lfsr > -300
    assert np.allclose(np.log10(inter.lfsr[representable]), inter.log10_lfsr[representable], rtol=1e-12)
    assert (inter.log10_lfsr < -20).sum() > 10  # the strong calls are told apart, not tied at 0
    assert inter.svalue.is_monotonic_increasing and (inter.svalue <= inter.lfsr + 1e-15).all()
    assert inter.hit.equals((inter.svalue < 0.05) & (inter.lfsr <= 0.2))
    by_lfsr = fit(*simulate(noise=0.2, interaction_rate=0.2, outliers=0.05, seed=4)[:2], hit_by="lfsr")
    assert by_lfsr.interactions.hit.equals(by_lfsr.interactions.lfsr < 0.05)
    assert "hits at lfsr < 0.05 (and lfsr at most 0.2)" in by_lfsr.summary()


def test_logit_of_the_fit_gives_the_engine_probability(fitted):
    # The complement of w near 1 is taken from the logit of the engine's update on the final
    # hyperparameters: where w itself is still informative, both must agree.
    result, _ = fitted
    a = {k: np.asarray(result.raw[k]) for k in ("s_w", "s_mu", "s_sig")}
    order = np.asarray(result.raw["cell_order"]).astype(np.int64) - 2  # rho and p_s are per order
    rho, p_s = np.asarray(result.raw["rho"])[order], np.asarray(result.raw["p_s"])[order]
    logit = np.log(rho / (1 - rho)) + np.log(p_s * a["s_sig"]) / 2 + a["s_mu"] ** 2 / (2 * a["s_sig"])
    informative = (a["s_w"] > 1e-6) & (a["s_w"] < 1 - 1e-6)
    assert informative.sum() > 10
    assert np.allclose(1 / (1 + np.exp(-logit[informative])), a["s_w"][informative], rtol=1e-4, atol=1e-9)


def test_gene_summary_ranks_one_row_per_gene(fitted):
    result, truth = fitted
    summary = result.gene_summary
    assert list(summary.columns) == ["gene", "effect", "sd", "lfsr", "log10_lfsr", "lfssr", "log10_lfssr", "svalue",
                                     "hit", "rank", "direction", "samples"]
    assert sorted(summary.gene) == sorted(result.genes.gene.unique()) and list(summary["rank"]) == list(
        range(1, len(summary) + 1))
    per_gene = result.genes.groupby("gene").agg(effect=("effect", "mean"), n=("effect", "size"),
                                                var=("sd", lambda sd: float(np.sum(sd ** 2))))
    joined = summary.merge(per_gene, left_on="gene", right_index=True, suffixes=("", "_genes"))
    assert np.allclose(joined.effect, joined.effect_genes) and (joined.samples == joined.n).all()
    assert np.allclose(joined.sd, np.sqrt(joined["var"]) / joined.n)
    assert np.allclose(summary.log10_lfsr, log10_normal_lfsr(summary.effect, summary.sd))
    assert np.allclose(summary.log10_lfssr, log10_normal_lfssr(summary.effect, summary.sd, 0.1))
    assert (summary.log10_lfssr >= summary.log10_lfsr).all()
    assert summary.log10_lfssr.is_monotonic_increasing
    assert summary.hit.equals((summary.svalue < 0.05) & (summary.lfssr <= 0.2))
    assert ((summary.direction == "negative") == (summary.effect < 0)).all()
    true_mean = truth["y"].groupby("gene").y.mean()
    called = summary[summary.hit]
    assert len(called) > 0 and (np.sign(called.effect.to_numpy()) == np.sign(true_mean[called.gene].to_numpy())).all()


def test_gene_summary_of_a_small_table():
    import pandas as pd
    genes = pd.DataFrame({"gene": ["A", "A", "B", "B"], "sample": ["s", "t", "s", "t"],
                          "effect": [-1.0, -3.0, 0.1, -0.1], "sd": [0.3, 0.4, 1.0, 1.0]})
    summary = gene_summary(genes)
    assert list(summary.gene) == ["A", "B"] and list(summary.direction) == ["negative", "positive"]
    assert summary.effect.tolist() == [-2.0, 0.0] and summary.sd[0] == pytest.approx(0.25)
    assert summary.lfsr[0] == pytest.approx(float(mpmath.ncdf(-8)), rel=1e-12) and summary.lfsr[1] == pytest.approx(0.5)


@pytest.mark.parametrize("log10_value, text", [(-1650.0004, "1e-1650"), (-1650.5, "3.2e-1651"), (-2.0, "0.01")])
def test_magnitudes_round_into_their_exponent(log10_value, text):
    from kestrov_tools.calls.error_rates import magnitude
    assert magnitude(log10_value) == text
