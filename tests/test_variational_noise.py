"""Contaminated noise: one precision per sample where the data are clean, robust where they are not."""
import numpy as np
import pytest

import kestrov
import library_screens
import vb_screens
from kestrov_tools import fit, simulate


def test_an_outlier_share_at_its_floor_is_one_precision_per_sample():
    columns, screen = vb_screens.library("triple library", seed=2, n_constructs=200, n_genes=8, guides_per_gene=3)
    options = dict(screen, max_iterations=1000, warmup=20, tol=1e-8)
    sample = kestrov.fit_variational(*columns, noise="sample", **options)
    floor = kestrov.fit_variational(*columns, noise="contaminated", pi=1e-5, learn_pi=False, **options)
    assert sample["converged"] and floor["converged"]
    assert np.max(floor["outlier"]) < 1e-3 and list(floor["pi"]) == [1e-5, 1e-5]
    spread = np.std(columns[2])
    np.testing.assert_allclose(floor["fitted"], sample["fitted"], rtol=0, atol=1e-4 * spread)
    np.testing.assert_allclose(floor["s_w"], sample["s_w"], rtol=0, atol=1e-3)
    np.testing.assert_allclose(floor["beta"], sample["beta"], rtol=1e-3)
    # what the outliers' Bernoulli factors cost: about n log(1 - pi)
    assert floor["elbo"][-1] == pytest.approx(sample["elbo"][-1], abs=2 * len(columns[2]) * 1e-5)


def calls(cells, strong_at):
    called = cells.lfsr < 0.05
    bad = called & ((cells.truth == 0) | (np.sign(cells.truth) != np.sign(cells.fit)))
    strong = cells.truth.abs() > strong_at
    return called.sum(), bad.sum(), (called & strong).sum(), strong.sum()


@pytest.mark.parametrize("outliers", [0.0, 0.05])
def test_recovers_a_pair_library_with_and_without_outliers(outliers):
    columns, options, truth = library_screens.pair_library(seed=1, outliers=outliers)
    got = kestrov.fit_variational(*columns, warmup=30, max_iterations=1000, noise="contaminated", **options)
    assert got["converged"]
    called, bad, found, strong = calls(library_screens.cells_with_truth(got, truth), 0.6)
    assert bad <= 0.05 * called and found >= 0.95 * strong and strong >= 40
    pi = np.asarray(got["pi"])
    assert np.all(pi < 0.005) if outliers == 0 else np.all((0.01 < pi) & (pi < 0.06)), pi


@pytest.mark.parametrize("outliers", [0.0, 0.05])
def test_the_default_fit_finds_the_outliers_and_the_interactions(outliers):
    table, annotation, truth = simulate(noise=0.3, interaction_rate=0.2, outliers=outliers, seed=4)
    result = fit(table, annotation, progress=False)
    assert result.noise == "contaminated" and set(result.noise_elbo) == {"contaminated"}
    share = np.array(list(result.outlier_share.values()))
    assert list(result.outlier_share) == ["S1", "S2", "S3"]
    assert np.all(share < 0.005) if outliers == 0 else np.all((0.01 < share) & (share < 0.06)), share
    flagged = result.observations.outlier > 0.5
    assert flagged.sum() <= 0.005 * len(flagged) if outliers == 0 else \
        (truth["observations"].outlier[flagged].mean() >= 0.9 and flagged.sum() >= 0.015 * len(flagged))
    i = result.interactions.merge(truth["interaction"], on=["gene1", "gene2", "gene3", "sample"],
                                  suffixes=("", "_true"))
    hits = i[i.hit]
    bad = (hits.effect_true == 0) | (np.sign(hits.effect_true) != np.sign(hits.effect))
    strong = i.effect_true.abs() > 0.5
    assert bad.sum() <= 0.05 * len(hits) and (i.hit & strong).sum() >= 0.95 * strong.sum()
    assert "outliers per sample: S1 " in result.summary()
