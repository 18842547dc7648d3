"""What a guide does beyond its gene (guide_effects=True): e per guide and sample, p_e by its evidence."""
import warnings

import numpy as np
import pytest

import kestrov
import vb_screens
from kestrov_tools import fit, simulate


def planted_screen(shift, seed=0):
    """A triple screen with `shift` added to every construct holding guide G2g1 in S1 and G5g2 in S2."""
    table, guides, _ = simulate(n_genes=8, guides_per_gene=3, n_samples=2, noise=0.2, seed=seed)
    table = table.copy()
    slots = table[["guide1", "guide2", "guide3"]]
    planted = {("G2g1", "S1"): shift, ("G5g2", "S2"): shift}
    for (guide, sample), value in planted.items():
        table.loc[(slots == guide).any(axis=1) & (table["sample"] == sample), "lfc"] += value
    return table, guides, planted


def fitted(table, guides, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fit(table, guides, progress=False, **{"guide_effects": True, **options})


def test_a_guide_acting_beyond_its_gene_is_fitted_and_no_interaction_takes_it():
    """Two guide-lines shifted by 0.8, efficacies held at or above zero (else a negative efficacy takes the
    shift): without e it is fitted as a dead guide and as interactions (45 calls); with e the constructs' main
    effect is within 0.05 of the truth's and 21 cells are called."""
    table, guides, planted = planted_screen(0.8)
    _, _, truth = simulate(n_genes=8, guides_per_gene=3, n_samples=2, noise=0.2, seed=0)
    want = np.asarray(truth["observations"]["main"]).copy()
    slots = table[["guide1", "guide2", "guide3"]]
    shifted = np.zeros(len(table), bool)
    for (guide, sample), value in planted.items():
        held = ((slots == guide).any(axis=1) & (table["sample"] == sample)).to_numpy()
        want[held] += value
        shifted |= held
    with_e = fitted(table, guides, nonnegative_efficacy=True)
    without = fitted(table, guides, nonnegative_efficacy=True, guide_effects=False)
    error = {name: np.abs(np.asarray(r.observations["main"]) - want) for name, r in [("e", with_e), ("none", without)]}
    assert error["e"][shifted].mean() < 0.05 < 0.2 < error["none"][shifted].mean()
    assert error["e"][~shifted].mean() < 0.05
    assert with_e.interactions.hit.sum() < without.interactions.hit.sum() - 10
    assert np.isfinite(with_e.raw["p_e"]) and with_e.raw["p_e"] < 1e6


def test_without_guide_effects_p_e_ends_at_its_bound_and_every_e_is_zero():
    table, guides, _ = planted_screen(0.0)
    raw = fitted(table, guides).raw
    assert raw["p_e"] * raw["scale"] ** 2 == pytest.approx(1e12)
    assert np.abs(np.asarray(raw["e_m"])).max() < 1e-4


@pytest.mark.parametrize("efficacy", ["sample", "guide"])
def test_the_elbo_never_falls_and_each_e_is_its_update_at_the_end(efficacy):
    guides, samples, values, genes = vb_screens.columns(n_samples=3)
    values = values.copy()
    values[guides[:, 0] == 2] += 0.7  # guide 2 acts beyond its gene wherever it sits first
    got = kestrov.fit_variational(guides, samples, values, genes, guide_effects=True, efficacy=efficacy, trace=True,
                                  tol=-np.inf, max_iterations=400, accelerate=False)
    trace = np.asarray(got["trace_elbo"])
    assert np.all(np.diff(trace) >= -1e-9 * np.abs(trace[1:])), np.diff(trace).min()
    assert "e" in list(got["trace_steps"]) and "p_e" in list(got["trace_steps"])
    # e cell (i, l) = sum T k (d - f + k e) / (p_e + sum T k^2) over the observations holding guide i in l,
    # T = a / beta per observation (the noise's precision), f the fitted value.
    e = np.asarray(got["e_m"]).reshape(len(np.asarray(got["xbar_m"])), -1)
    tau = (1.0 + 0.5) / np.asarray(got["beta"])
    residual = values - np.asarray(got["fitted"])
    for i in np.unique(guides[guides >= 0]):
        for l in range(e.shape[1]):
            held = (samples == l) if e.shape[1] > 1 else np.ones(len(samples), bool)
            k = (guides == i).sum(axis=1)[held]
            own = e[i, l]
            P = np.sum(tau[held] * k * k)
            N = np.sum(tau[held] * k * (residual[held] + k * own))
            assert own == pytest.approx(N / (got["p_e"] + P), rel=1e-6, abs=1e-9)
