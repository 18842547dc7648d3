"""Uncertainty that covers the truth, and the noise model chosen by the data, on simulated screens."""
import os

import numpy as np
import pandas as pd
import pytest

import kestrov
import library_screens
import sds_reference
import vb_screens
from kestrov_tools import fit, simulate
from kestrov_tools.calls import posterior_sds as uncertainty
from kestrov_tools.calls.posterior_sds import effect_sds, interaction_interval

SETTINGS = {
    "plain": {},
    "noisy": dict(noise=0.5),
    "outliers": dict(outliers=0.05),
    "partial design": dict(n_genes=20, design=0.3),
}


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
def test_intervals_cover_the_truth_about_95_percent_of_the_time(settings):
    genes, cells, guides, reported = [], [], [], []
    for seed in range(3):
        table, annotation, truth = simulate(seed=seed, **settings)
        result = fit(table, annotation, progress=False)
        g = result.genes.merge(truth["y"], on=["gene", "sample"])
        genes.append(np.abs(g.effect - g.y) <= 1.96 * g.sd)
        i = result.interactions.merge(truth["interaction"], on=["gene1", "gene2", "gene3", "sample"],
                                      suffixes=("", "_true"))
        cells.append(pd.DataFrame({"inside": (i.low <= i.effect_true) & (i.effect_true <= i.high),
                                   "null": i.effect_true == 0}))
        x = result.guides.merge(truth["x"], on=["guide", "gene"])
        guides.append(((x.efficacy - x.x) / x.sd).dropna())  # empty where the gene's effect leaves it unmeasured
        reported.append(x.efficacy.notna())
    assert 0.90 <= np.concatenate(genes).mean() <= 0.98
    cells = pd.concat(cells)
    # Null cells' intervals are the spike's point 0 and hold their truth nearly always; weak true effects
    # shrink into the spike, so the true ones are covered less often: both are the posterior's honest shape.
    assert 0.90 <= cells.inside.mean() <= 0.99
    assert cells.inside[~cells.null].mean() >= 0.78
    assert 0.85 <= np.concatenate(guides).std() <= 1.15 and np.concatenate(reported).mean() >= 0.8


# The first design has 131,232 observations: a statistical check whose native paths the smaller fits
# already take, left to the plain run (minutes under the sanitizers).
LARGE = pytest.mark.skipif(bool(os.environ.get("KESTROV_SANITIZED")), reason="statistical check of a large design")

# With 5 % t(2) errors (some of them hundreds of noise sds) the contaminated default, its outliers
# t-distributed too, makes 14 wrong lfsr calls of 1910 where a precision per observation makes 8 of
# 1903, and its s-value hits 94 wrong of 2148 (4.4 %, against 61 of 2052): with a higher ELBO it is
# surer of the interactions than the per-observation model, right or wrong (seeds 0, 1, 3 alike: 14 to
# 21 wrong against 5 to 10). Its Gaussian part takes the many small t(2) errors as noise.
TAILS = pytest.mark.xfail(strict=True, reason="contaminated noise against t(2) outliers: see above")
DESIGNS = {
    "about one observation per cell": pytest.param(dict(n_genes=100, design=0.01, seed=1), "sample", marks=LARGE),
    "outliers": pytest.param(dict(n_genes=30, design=0.35, outliers=0.05, seed=2), "observation", marks=TAILS),
}


def calls(result, truth, by="lfsr"):
    # The noise models are compared on per-cell calls (lfsr < 0.05); `by="hit"` counts the default calls.
    i = result.interactions.merge(truth["interaction"], on=["gene1", "gene2", "gene3", "sample"],
                                  suffixes=("", "_true"))
    hits = i[i.lfsr < 0.05] if by == "lfsr" else i[i.hit]
    wrong = (hits.effect_true == 0) | (np.sign(hits.effect_true) != np.sign(hits.effect))
    return int((~wrong).sum()), int(wrong.sum())


@pytest.mark.parametrize("settings, better", DESIGNS.values(), ids=DESIGNS.keys())
def test_the_default_noise_model_does_as_well_as_the_better_fixed_one(settings, better):
    table, annotation, truth = simulate(**settings)
    default = fit(table, annotation, progress=False)
    fixed = {noise: fit(table, annotation, progress=False, noise=noise) for noise in ("observation", "sample")}
    assert default.noise == "contaminated" and set(default.noise_elbo) == {"contaminated"}
    right, wrong = calls(default, truth)
    better_right, better_wrong = calls(fixed[better], truth)
    assert right >= better_right and wrong <= better_wrong
    other_right, other_wrong = calls(fixed[{"observation": "sample", "sample": "observation"}[better]], truth)
    assert wrong <= 0.02 * right and (right > other_right or wrong < other_wrong)
    right, wrong = calls(default, truth, by="hit")  # by s-value: the share of wrong calls stays within 0.05
    assert wrong <= 0.05 * (right + wrong)
    assert "Noise: one precision per sample and a learned share of outliers" in default.summary()


def test_an_interaction_interval_holds_the_spike_where_it_has_mass():
    # No interaction (w = 0): the interval is the point 0; a sure one (w = 1): the slab's normal interval.
    sd, low, high = interaction_interval([0.0, 1.0, 0.5], [2.0, 2.0, 2.0], [1.0, 1.0, 1.0], [1.0, 2.0, 1.0])
    np.testing.assert_allclose([low[0], high[0], sd[0]], [0, 0, 0])
    np.testing.assert_allclose([low[1], high[1], sd[1]], [2 * (2 - 1.959964), 2 * (2 + 1.959964), 2.0], rtol=1e-6)
    assert low[2] == 0 and 2 < high[2] < 2 + 1.96  # half the mass at 0: the lower end sits on the spike


SCREENS = {**{kind: lambda kind=kind: vb_screens.library(kind, n_genes=7, n_constructs=50)
              for kind in vb_screens.LIBRARY_KINDS},
           "one gene thrice": lambda: (vb_screens.columns("one gene thrice", n_genes=7), {}),
           "paralog pairs": lambda: library_screens.paralog_library(n_pairs=12, replicates=2)[:2],
           "twenty genes in one block": lambda: (vb_screens.columns(n_genes=20, n_triples=150), {})}
PATHS = {"joint": dict(joint_limit=2000), "cell by cell": dict(joint_limit=3),
         "chunks of a few observations, sorted codes": dict(joint_limit=2000, CHUNK_ENTRIES=40, DENSE_BINS=0)}


@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
@pytest.mark.parametrize("noise, efficacy", [("observation", "sample"), ("sample", "guide"), ("contaminated", "sample")])
@pytest.mark.parametrize("screen", SCREENS.values(), ids=SCREENS.keys())
def test_the_sparse_sds_are_the_dense_ones(screen, noise, efficacy, path, monkeypatch):
    (guides, samples, values, genes), options = screen()
    raw = kestrov.fit_variational(guides, samples, values, genes, noise=noise, efficacy=efficacy, max_iterations=30,
                                  **options)
    a = {k: np.asarray(v) for k, v in raw.items() if isinstance(v, memoryview)}
    extra = {name: raw[name] for name in ("q", "k") if name in raw}
    args = (dict(a, b0=raw["b0"], **extra), guides, samples, values, genes, 1.0, 0.1 / raw["scale"] ** 2)
    kw = dict(weights=options.get("weights"), controls=options.get("controls", ()), joint_limit=path["joint_limit"])
    want = sds_reference.effect_sds(*args, **kw)
    for name in ("CHUNK_ENTRIES", "DENSE_BINS"):
        monkeypatch.setattr(uncertainty, name, path.get(name, getattr(uncertainty, name)))
    for got, expected in zip(effect_sds(*args, **kw), want):
        np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-300)
