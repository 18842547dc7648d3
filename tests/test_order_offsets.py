"""Offsets per sample for constructs of two or more targeted genes: where control-only constructs identify them, and what they recover."""
import numpy as np
import pytest

import kestrov
import vb_screens
from kestrov_tools import fit, lfc, simulate_counts

# Screens with control-only rows and singles (offsets fitted), and screens without control-only rows.
WITH = ("quads with empty slots", "control-only rows", "controls in every slot")
WITHOUT = ("pairs", "triple library", "two guides of one gene", "replicates")


@pytest.mark.parametrize("kind", WITH)
@pytest.mark.parametrize("noise", ["observation", "contaminated"])
def test_elbo_never_decreases_with_offsets(kind, noise):
    columns, screen = vb_screens.library(kind, seed=5, n_constructs=80)
    got = kestrov.fit_variational(*columns, max_iterations=40, warmup=5, tol=-np.inf, trace=True, noise=noise,
                                  order_offsets=True, **screen)
    assert (np.asarray(got["order_offset_v"]) > 0).any()
    trace = np.asarray(got["trace_elbo"])
    drops = np.nonzero(np.diff(trace) < -1e-9 * np.abs(trace[1:]))[0]
    steps = list(got["trace_steps"])
    assert not len(drops), [(steps[k + 1], trace[k], trace[k + 1]) for k in drops[:5]]


@pytest.mark.parametrize("kind", WITHOUT)
def test_without_control_only_constructs_nothing_changes(kind):
    """No offset is fitted, and the fit is the same bits with the option on or off (the default)."""
    columns, screen = vb_screens.library(kind, seed=3)
    on = kestrov.fit_variational(*columns, max_iterations=30, order_offsets=True, **screen)
    off = kestrov.fit_variational(*columns, max_iterations=30, **screen)
    assert not np.any(on["order_offset_m"]) and not np.any(on["order_offset_v"])
    for name in ("x_m", "y_m", "intercept_m", "r_m", "s_w", "s_mu", "fitted", "elbo"):
        assert np.array_equal(on[name], off[name]), name


@pytest.mark.parametrize("options", [{}, {"order_offsets": False}, {"intercept": False, "order_offsets": True}])
def test_off_by_default_and_without_the_intercept(options):
    columns, screen = vb_screens.library("control-only rows", seed=3)
    got = kestrov.fit_variational(*columns, max_iterations=30, **screen, **options)
    assert not np.any(got["order_offset_m"]) and not np.any(got["order_offset_v"])


@pytest.mark.parametrize("value, error, message", [
    ("yes", TypeError, "order_offsets must be True or False, not str"),
    (2, ValueError, "order_offsets must be True or False, not 2"),
])
def test_order_offsets_is_a_flag(value, error, message):
    columns, screen = vb_screens.library("pairs", seed=1)
    with pytest.raises(error) as raised:
        kestrov.fit_variational(*columns, order_offsets=value, **screen)
    assert str(raised.value) == message


@pytest.fixture(scope="module")
def below_additivity():
    """A pair screen whose doubles sit 0.15 below additivity, with control-only constructs (the design of
    benchmarks/double_offset.py); its fit, and its fit with one offset for every construct."""
    counts, sheet, guides, truth = simulate_counts("pairs", n_genes=20, n_samples=2, replicates=3, seed=0,
                                                   interaction_rate=0.3, double_offset=-0.15)
    table = lfc(counts, sheet, guides=guides)
    return guides, truth, fit(table, guides, progress=False, order_offsets=True), fit(table, guides, progress=False)


def controls_gap(guides, result):
    """Per sample: the control-only constructs' fitted value less their mean fold change."""
    obs = result.observations
    controls = set(guides.guide[guides.control == "yes"])
    only = obs.guide1.isin(controls) & obs.guide2.isin(controls)
    return (obs[only].groupby("sample")["fitted"].mean() - obs[only].groupby("sample")["observed"].mean()).abs()


def test_doubles_below_additivity_are_an_offset_and_the_controls_stay_where_they_are(below_additivity):
    guides, truth, result, one_offset = below_additivity
    assert controls_gap(guides, result).max() < 0.02 < controls_gap(guides, one_offset).max()
    assert len(one_offset.offsets) == 0
    offsets = result.offsets
    assert list(offsets.columns) == ["sample", "order", "offset", "sd"]
    assert sorted(offsets["sample"]) == ["S1", "S2"] and (offsets.order == 2).all()
    # the offset takes the sample's average interaction too: near the shift, not at it
    assert np.abs(offsets.offset + 0.15).max() < 0.1 and (offsets.sd < 0.05).all()
    # the observations' parts add up, the offset on the doubles alone
    obs = result.observations
    controls = set(guides.guide[guides.control == "yes"])
    only = obs.guide1.isin(controls) & obs.guide2.isin(controls)
    parts = obs.intercept + obs.offset + obs.main + obs.interaction
    assert np.allclose(parts, obs.fitted)
    assert (obs.offset[only] == 0).all()


def test_doubles_below_additivity_are_called_by_their_own_effects(below_additivity):
    _, truth, result, _ = below_additivity
    cells = truth["interactions"]
    cells = cells[cells.order == 2].set_index(["gene1", "gene2", "sample"]).effect
    hits = result.pairs[result.pairs.hit]
    true = cells.reindex(list(zip(hits.gene1, hits.gene2, hits["sample"]))).to_numpy()
    bad = (true == 0) | (np.sign(true) != np.sign(hits.effect.to_numpy()))
    assert len(hits) >= 30 and bad.mean() <= 0.05
    assert 0.3 <= (hits.effect > 0).mean() <= 0.7
