"""Efficacy per guide and sample: how much it varies between lines (q) is the data's answer, from either side."""
import warnings

import numpy as np
import pytest

from kestrov_tools import fit, lfc, simulate_counts


def paralog_library(noise, depth, correlation, seed=0):
    """Paralog pairs in two lines: four guides a gene, 16 double and 8 single constructs a gene."""
    counts, sheet, guides, truth = simulate_counts(
        "pairs", n_genes=200, guides_per_gene=4, n_controls=10, n_samples=2, replicates=3,
        interaction_rate={2: 0.15}, guide_sets=16, fills=1, families=True, noise=noise, depth=depth,
        efficacy_correlation=correlation, seed=seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return lfc(counts, sheet, guides=guides), guides, truth


def simulated_spread(truth):
    """sd of a guide's efficacy in a line about its mean over lines, where a gene's guides average 1."""
    x = truth["x_by_sample"].pivot(index="guide", columns="sample", values="x").to_numpy()
    return float(np.std(x - x.mean(axis=1, keepdims=True)))


def main_effect_correlation(result, truth):
    true = truth["observations"].drop_duplicates(["guide1", "guide2", "sample"])  # a construct's barcodes
    observed = result.observations.merge(true, on=["guide1", "guide2", "sample"], how="left", suffixes=("", "_true"),
                                         validate="many_to_one")
    return np.corrcoef(observed["main"], observed["main_true"])[0, 1]


@pytest.mark.parametrize("correlation", [0.3, 0.5])
def test_q_is_learned_where_each_lines_efficacy_is_well_measured(correlation):
    # An EM step on q, with xbar and the deviations as separate factors, ran to q = 1e12 here.
    fold_changes, guides, truth = paralog_library(0.1, 2000, correlation)
    result = fit(fold_changes, guides, progress=False)
    reported, simulated = result.efficacy_variation["sd"], simulated_spread(truth)
    assert simulated / np.sqrt(3) < reported < simulated * np.sqrt(3), (reported, simulated)
    assert 1 < result.efficacy_variation["q"] < 1e6


@pytest.mark.parametrize("noise, depth", [(0.1, 2000), (0.3, 500)])
def test_shared_efficacy_is_found_shared(noise, depth):
    fold_changes, guides, truth = paralog_library(noise, depth, 1.0)
    pooled = fit(fold_changes, guides, progress=False)
    assert pooled.efficacy_variation["q"] >= 1e4
    # said as the spread the data show, not as a correlation of fitted efficacies (near 1 whenever pooled)
    assert ("the data do not tell the samples' efficacies apart" in pooled.summary()
            if pooled.efficacy_variation["q"] >= 1e12 * (1 - 1e-9)
            else "varies between samples with sd" in pooled.summary())
    one = fit(fold_changes, guides, progress=False, efficacy="guide")
    assert main_effect_correlation(pooled, truth) >= main_effect_correlation(one, truth) - 1e-3


@pytest.mark.parametrize("noise, depth, correlation", [(0.1, 2000, 0.3), (0.3, 500, 0.5), (0.3, 500, 1.0)])
def test_q_is_where_the_evidence_is_largest(noise, depth, correlation):
    """The evidence the fit reports in q peaks at the q it learned; where it sits at its bound the
    evidence is flat there (a line's efficacy barely measured), not a crawl that stopped."""
    fold_changes, guides, _ = paralog_library(noise, depth, correlation)
    result = fit(fold_changes, guides, progress=False)
    profile = np.asarray(result.raw["q_evidence"])
    grid = np.arange(-12, 12.5, 0.5)
    assert profile.shape == grid.shape and profile.max() == 0
    learned = np.log10(result.efficacy_variation["q"])
    assert abs(learned - grid[np.argmax(profile)]) <= 0.5
    if learned >= 12:
        assert profile[grid >= 4].min() > -1.0


def test_one_efficacy_per_guide_reports_no_evidence_in_q():
    fold_changes, guides, _ = paralog_library(0.3, 500, 1.0)
    result = fit(fold_changes, guides, progress=False, efficacy="guide")
    assert len(result.raw["q_evidence"]) == 0 and result.efficacy_variation["q"] == np.inf
