"""The variational fit: its invariant, its agreement with the NumPy reading, recovery, determinism."""
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kestrov
import vb_screens
from scipy.stats import norm
from conftest import seconds_to_interrupt
from vb_reference import Reference, ScreenReference

OPTIONS = {
    "defaults": {},
    "precision per sample": {"noise": "sample"},
    "fixed hyperparameters": {"learn_rho": False, "learn_p_s": False, "learn_b0": False, "b0": 0.05, "rho": 0.2},
    "small a0, strong priors": {"a0": 0.3, "p_x": 20.0, "mu_y": -0.5, "p_y": 2.0, "p_r": 1.0, "mu_r": 0.5},
    "normal prior on s": {"rho": 1.0, "learn_rho": False, "a0": 4.0},
    "one x per guide": {"efficacy": "guide"},
    "efficacy at or above zero": {"nonnegative_efficacy": True, "mu_x": 0.3},
    "one x per guide at or above zero": {"efficacy": "guide", "nonnegative_efficacy": True, "mu_x": 0.2},
    "efficacy per sample, q fixed": {"learn_q": False, "q": 3.0, "p_x": 4.0},
    "p_r learned": {"learn_p_r": True, "p_r": 2.0},
}


# The model of the first fit: one interaction term per observation for its whole gene set, no intercept.
ONE_TERM = {"interactions": "set", "intercept": False}


def fit(columns, **options):
    return kestrov.fit_variational(*columns, **options)


def reference_fit(columns, iterations, warmup, reference=Reference, **options):
    ref = reference(*columns, **options)
    ref.trace = True
    history, converged = ref.fit(max_iterations=iterations, warmup=warmup, tol=-np.inf)
    return ref, history


def terms_of(got):
    """Per term, in observation order: its key, its cell; and the number of terms of every observation."""
    count = np.asarray(got["term_count"]).astype(np.int64)
    within = np.arange(count.sum()) - np.repeat(np.cumsum(count) - count, count)
    keys = np.asarray(got["term_keys"])[np.repeat(np.asarray(got["term_key_at"], dtype=np.int64), count) + within]
    cells = np.asarray(got["term_cells"])[np.repeat(np.asarray(got["term_cell_at"], dtype=np.int64), count) + within]
    return keys, cells, count


def padded(tuples):
    return np.array([list(t) + [-1] * (4 - len(t)) for t in tuples], dtype=np.int64).reshape(-1, 4)


def assert_agrees(got, ref, history):
    assert list(got["trace_steps"]) == [name for name, _ in ref.steps]
    close = dict(rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(got["trace_elbo"], [e for _, e in ref.steps], rtol=1e-9)
    np.testing.assert_allclose(got["elbo"], [e for e, _ in history], rtol=1e-9)
    np.testing.assert_allclose(got["mae"], [m for _, m in history], rtol=1e-9)
    x_m, x_v, xbar_m, xbar_v, q = ref.x_results()
    # q as the spread of efficacy between samples: where that is near 0, q itself is set by rounding
    np.testing.assert_allclose(got["q"] ** -0.5, q ** -0.5, rtol=1e-9, atol=1e-12)
    for name, want in [("x_m", x_m), ("x_v", x_v), ("xbar_m", xbar_m), ("xbar_v", xbar_v), ("y_m", ref.my.reshape(ref.G, ref.L)),
                       ("y_v", ref.vy.reshape(ref.G, ref.L)), ("r_m", ref.mr), ("r_v", ref.vr), ("s_w", ref.w),
                       ("s_mu", ref.mu), ("s_sig", ref.sig), ("alpha", ref.alpha), ("beta", ref.beta)]:
        np.testing.assert_allclose(got[name], want, err_msg=name, **close)
    if ref.noise == "contaminated":
        for name, want in [("outlier", ref.r), ("outlier_precision", ref.lam), ("pi", ref.pi)]:
            np.testing.assert_allclose(got[name], want, err_msg=name, **close)
        assert got["k"] == pytest.approx(ref.k, rel=1e-9)
    else:
        assert not {"outlier", "outlier_precision", "pi", "k"} & set(got)
    F, _ = ref.moments()
    np.testing.assert_allclose(got["fitted"], F, **close)
    assert got["b0"] == pytest.approx(ref.b0, rel=1e-9) and got["p_r"] == pytest.approx(ref.pr["p_r"], rel=1e-9)
    term_key, term_cell, count = terms_of(got)
    if isinstance(ref, ScreenReference):
        for name, want in [("rho", ref.rho[2:]), ("p_s", ref.p_s[2:]), ("intercept_m", ref.mb), ("intercept_v", ref.vb),
                           ("cell_r", ref.cell_mean_r())]:
            np.testing.assert_allclose(got[name], want, err_msg=name, **close)
        # the intercept with each observation's order offset, where one is fitted
        np.testing.assert_allclose(ref.b() + np.asarray(got["main"]) + got["interaction"], got["fitted"], **close)
        fitted_o = ref.fitted_o[:, 2:]
        assert np.array_equal(np.asarray(got["order_offset_v"]) > 0, fitted_o)
        assert (np.asarray(got["order_offset_m"])[~fitted_o] == 0).all()
        np.testing.assert_allclose(np.asarray(got["order_offset_m"])[fitted_o], ref.mo[:, 2:][fitted_o], err_msg="offsets", **close)
        np.testing.assert_allclose(np.asarray(got["order_offset_v"])[fitted_o], ref.vo[:, 2:][fitted_o], err_msg="offsets", **close)
        assert np.array_equal(count, [len(t) for t in ref.terms])
        assert np.array_equal(term_key, [t for ts in ref.terms for t, _ in ts])
        assert np.array_equal(term_cell, [u for ts in ref.terms for _, u in ts])
        assert np.array_equal(got["key_guides"], padded(ref.key_guides))
        assert np.array_equal(got["cell_genes"], padded([ref.set_genes[s] for s in ref.cell_set]))
        assert np.array_equal(got["cell_order"], ref.cell_order)
    else:
        # every order is 3 here: the first fit's single rho and p_s are those of order 3
        assert got["rho"][1] == pytest.approx(ref.rho, rel=1e-9) and got["p_s"][1] == pytest.approx(ref.p_s, rel=1e-9)
        np.testing.assert_allclose(np.asarray(got["main"]) + got["interaction"], got["fitted"], **close)
        assert np.array_equal(count, np.ones(ref.n))
        assert np.array_equal(term_key, ref.t) and np.array_equal(term_cell, ref.u)
        assert np.array_equal(np.asarray(got["key_guides"])[:, :3], ref.triple_guides)
    assert np.array_equal(got["cell_sample"], ref.cell_sample)


# The NumPy reading's time is Python's: under the sanitizers the ELBO tests below run the same engine paths.
plain_build_only = pytest.mark.skipif(bool(os.environ.get("KESTROV_SANITIZED")),
                                      reason="the engine's paths run under the sanitizers in the ELBO tests")


@plain_build_only
@pytest.mark.parametrize("kind", vb_screens.KINDS)
@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
def test_agrees_with_the_numpy_reading(kind, options):
    """One term per observation and no intercept: on triples of distinct genes, the first fit's
    model exactly; with a gene twice in a construct, its term is for the distinct genes."""
    columns = vb_screens.columns(kind, seed=len(kind))
    distinct = kind in ("plain", "unused codes")
    ref, history = reference_fit(columns, 6, 2, *(() if distinct else (ScreenReference,)),
                                 **(options if distinct else dict(options, **ONE_TERM)))
    # The reading fits the values as given; the engine's standardising is tested on its own.
    got = fit(columns, max_iterations=6, warmup=2, tol=-np.inf, trace=True, scale=1.0, **ONE_TERM, **options)
    assert_agrees(got, ref, history)


SCREEN_OPTIONS = {
    "defaults": {},
    "one term, per sample": {"interactions": "set", "noise": "sample"},
    "no intercept, fixed, pairs only": {"intercept": False, "learn_rho": False, "learn_p_s": False, "learn_b0": False,
                                        "b0": 0.05, "rho": 0.2, "max_order": 2},
    "strong priors, wide intercept": {"a0": 0.3, "p_x": 20.0, "mu_y": -0.5, "p_y": 2.0, "p_r": 1.0, "p_b": 0.5},
    "contaminated": {"noise": "contaminated"},
    "efficacy at or above zero": {"nonnegative_efficacy": True, "mu_x": 0.3, "p_x": 2.0},
    "contaminated, pi fixed, k at its cap": {"noise": "contaminated", "pi": 0.3, "learn_pi": False, "k": 0.25,
                                            "a0": 2.0},
    "one x per guide": {"efficacy": "guide"},
    "efficacy per sample, q fixed, per sample": {"learn_q": False, "q": 0.5, "noise": "sample"},
    "p_r learned, contaminated": {"learn_p_r": True, "noise": "contaminated"},
    "order offsets": {"order_offsets": True},
    "order offsets, contaminated, one x per guide": {"order_offsets": True, "noise": "contaminated", "efficacy": "guide"},
}


@plain_build_only
@pytest.mark.parametrize("kind", vb_screens.LIBRARY_KINDS)
@pytest.mark.parametrize("options", SCREEN_OPTIONS.values(), ids=SCREEN_OPTIONS.keys())
def test_screens_agree_with_the_numpy_reading(kind, options):
    columns, screen = vb_screens.library(kind, seed=len(kind))
    ref, history = reference_fit(columns, 5, 2, ScreenReference, **screen, **options)
    got = fit(columns, max_iterations=5, warmup=2, tol=-np.inf, trace=True, scale=1.0, **screen, **options)
    assert_agrees(got, ref, history)


@pytest.mark.parametrize("kind", vb_screens.LIBRARY_KINDS)
@pytest.mark.parametrize("options", SCREEN_OPTIONS.values(), ids=SCREEN_OPTIONS.keys())
def test_elbo_never_decreases_on_screens(kind, options):
    columns, screen = vb_screens.library(kind, seed=7, n_constructs=60)
    got = fit(columns, max_iterations=40, warmup=10, tol=-np.inf, trace=True, **screen, **options)
    trace = np.asarray(got["trace_elbo"])
    drops = np.nonzero(np.diff(trace) < -1e-9 * np.abs(trace[1:]))[0]
    steps = list(got["trace_steps"])
    assert not len(drops), [(steps[k + 1], trace[k], trace[k + 1]) for k in drops[:5]]
    assert len(trace) > 40 * 6 and np.all(np.isfinite(trace))


def test_elbo_never_decreases_where_terms_have_long_lists():
    """Keys and cells of more observations than a block, and than a pool task: after each r or s
    update its observations must carry the term's change, in the task or in a sweep after the
    stores, for the next update that reads them."""
    columns, screen = vb_screens.library("quads with empty slots", seed=2, n_genes=4, guides_per_gene=1,
                                         n_samples=1, n_constructs=20000)
    got = fit(columns, max_iterations=8, warmup=1, tol=-np.inf, trace=True, **screen)
    _, cells, _ = terms_of(got)
    sizes = np.bincount(cells)
    assert sizes.max() > 4096 and np.any((sizes > 1024) & (sizes <= 4096))
    trace = np.asarray(got["trace_elbo"])
    drops = np.nonzero(np.diff(trace) < -1e-9 * np.abs(trace[1:]))[0]
    steps = list(got["trace_steps"])
    assert not len(drops), [(steps[k + 1], trace[k], trace[k + 1]) for k in drops[:5]]


@pytest.mark.parametrize("kind", vb_screens.KINDS)
@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
def test_elbo_never_decreases(kind, options):
    columns = vb_screens.columns(kind, seed=3, n_triples=60)
    got = fit(columns, max_iterations=40, warmup=10, tol=-np.inf, trace=True, **options)
    trace = np.asarray(got["trace_elbo"])
    drops = np.nonzero(np.diff(trace) < -1e-9 * np.abs(trace[1:]))[0]
    steps = list(got["trace_steps"])
    assert not len(drops), [(steps[k + 1], trace[k], trace[k + 1]) for k in drops[:5]]
    assert len(trace) > 40 * 6 and np.all(np.isfinite(trace))


@pytest.mark.parametrize("library", [None, "triple library", "pairs"])
def test_efficacy_per_sample_with_one_sample_is_one_per_guide(library):
    """With one sample nothing tells a guide's efficacy in the sample from its own: the fit is the one of
    one x per guide, bit for bit, reported per guide and sample."""
    if library:
        (guides, samples, values, genes), screen = vb_screens.library(library, seed=3, n_samples=1)
    else:
        (guides, samples, values, genes), screen = vb_screens.columns(seed=3, n_samples=1), {}
    one = fit((guides, samples, values, genes), efficacy="guide", max_iterations=30, **screen)
    per_sample = fit((guides, samples, values, genes), max_iterations=30, **screen)
    assert np.asarray(per_sample["x_m"]).shape == (len(genes), 1) and per_sample["q"] == np.inf
    for name in ("x_m", "x_v", "xbar_m", "y_m", "s_w", "s_mu", "fitted", "elbo", "beta"):
        assert np.array_equal(np.asarray(one[name]).ravel(), np.asarray(per_sample[name]).ravel()), name
    assert np.array_equal(per_sample["xbar_m"], np.asarray(per_sample["x_m"]).ravel())


@pytest.mark.parametrize("library", [None, "triple library", "pairs"])
def test_efficacy_pooled_with_a_large_fixed_q_is_one_per_guide(library):
    """q large ties every x[i, l] to xbar_i: the fit of one x per guide (xbar's variance is x's, which
    the factorisation x = xbar + u keeps in the data's terms)."""
    if library:
        columns, screen = vb_screens.library(library, n_genes=6, guides_per_gene=3, n_samples=3, n_constructs=80, seed=7)
    else:
        columns, screen = vb_screens.columns(n_genes=6, guides_per_gene=3, n_samples=3, n_triples=80, seed=7), {}
    # Plain steps: where the two stop along the flat directions extrapolation moves on differs by 1e-5.
    options = dict(screen, tol=1e-9, max_iterations=3000, accelerate=False)
    one = fit(columns, efficacy="guide", **options)
    pooled = fit(columns, learn_q=False, q=1e10, **options)
    assert one["converged"] and pooled["converged"]
    np.testing.assert_allclose(pooled["fitted"], one["fitted"], atol=1e-5)
    np.testing.assert_allclose(pooled["s_w"], one["s_w"], atol=1e-3)
    np.testing.assert_allclose(pooled["xbar_m"], one["x_m"], rtol=1e-3)
    x = np.asarray(pooled["x_m"])
    assert np.abs(x - np.asarray(pooled["xbar_m"])[:, None]).max() < 1e-6
    assert pooled["elbo"][-1] == pytest.approx(one["elbo"][-1], abs=1e-4)


def test_weights_scale_the_precision():
    """Weights of 2 on every row with b0 fixed are the fit of weights 1 with b0 halved."""
    columns, screen = vb_screens.library("triple library", seed=3, n_constructs=120, n_genes=8, guides_per_gene=3)
    # Plain steps: extrapolation would magnify the two fits' rounding differences past 1e-12.
    options = dict(screen, max_iterations=60, learn_b0=False, accelerate=False)
    doubled = fit(columns, weights=np.full(len(columns[2]), 2.0), b0=0.1, **options)
    halved = fit(columns, b0=0.05, **options)
    for name in ("x_m", "y_m", "intercept_m", "r_m", "s_w", "s_mu", "s_sig", "fitted", "elbo"):
        np.testing.assert_allclose(doubled[name], halved[name], rtol=1e-12, atol=0, err_msg=name)


def test_a_control_slot_is_an_empty_slot():
    """A control guide adds nothing and takes part in no interaction: the fit of a screen is the
    same bits with every control slot emptied, whichever slot it sits in."""
    columns, screen = vb_screens.library("controls in every slot", seed=5, n_constructs=80)
    guides, samples, values, genes = columns
    emptied = np.where(np.isin(genes[guides], screen["controls"]), -1, guides)
    control_only = (emptied < 0).all(axis=1)
    emptied[control_only, 0] = guides[control_only, 0]  # a construct keeps a guide
    want = fit(columns, max_iterations=8, **screen)
    got = fit((emptied, samples, values, genes), max_iterations=8, **screen)
    for name in ("x_m", "y_m", "intercept_m", "r_m", "s_w", "s_mu", "fitted", "elbo", "key_guides", "cell_genes"):
        assert np.asarray(got[name]).tobytes() == np.asarray(want[name]).tobytes(), name


def test_a_shift_of_every_value_moves_only_the_intercept():
    columns, screen = vb_screens.library("triple library", seed=4, n_constructs=200, n_genes=8, guides_per_gene=3,
                                         noise=0.2)
    guides, samples, values, genes = columns
    options = dict(screen, p_b=1e-12, tol=1e-10, max_iterations=2000)
    want, got = fit(columns, **options), fit((guides, samples, values + 1.0, genes), **options)
    assert want["converged"] and got["converged"]
    np.testing.assert_allclose(np.asarray(got["intercept_m"]) - want["intercept_m"], 1.0, rtol=1e-6)
    for name in ("x_m", "y_m", "r_m", "s_w", "s_mu"):
        np.testing.assert_allclose(got[name], want[name], atol=1e-5, err_msg=name)
    lfsr = lambda f: (1 - np.asarray(f["s_w"])) + np.asarray(f["s_w"]) * norm.cdf(-np.abs(f["s_mu"]) / np.sqrt(f["s_sig"]))
    assert np.array_equal(lfsr(got) < 0.05, lfsr(want) < 0.05) and (lfsr(want) < 0.05).sum() > 5


def test_recovers_a_simulated_screen():
    from kestrov_tools import simulate
    from scipy.stats import norm
    import pandas as pd

    table, annotation, truth = simulate(noise=0.2, interaction_rate=0.2, outliers=0.05, seed=3)
    guide_index = pd.Index(annotation.guide)
    gene_codes, gene_names = pd.factorize(annotation.gene)
    sample_codes, sample_names = pd.factorize(table["sample"])
    guides = np.stack([guide_index.get_indexer(table[c]) for c in ("guide1", "guide2", "guide3")], axis=1)
    got = fit((guides, sample_codes, table.lfc.to_numpy(), gene_codes), warmup=20, **ONE_TERM)
    assert got["converged"]

    assert np.corrcoef(got["main"], truth["observations"]["main"])[0, 1] > 0.9995
    mean_x = pd.DataFrame(np.asarray(got["x_m"])).groupby(gene_codes).mean().to_numpy()  # genes x samples
    genes = np.asarray(got["y_m"]) * mean_x
    true_genes = truth["y"].pivot(index="gene", columns="sample", values="y").loc[gene_names, sample_names]
    assert np.corrcoef(genes.ravel(), true_genes.to_numpy().ravel())[0, 1] > 0.9995

    w, mu, sig = (np.asarray(got[k]) for k in ("s_w", "s_mu", "s_sig"))
    term_key, term_cell, _ = terms_of(got)
    pairs = pd.DataFrame({"u": term_cell, "t": term_key}).drop_duplicates()
    mean_r = pairs.assign(r=np.asarray(got["r_m"])[pairs.t]).groupby("u").r.mean().to_numpy()
    np.testing.assert_allclose(got["cell_r"], mean_r, rtol=1e-12)
    cells = pd.DataFrame(np.sort(np.asarray(gene_names)[np.asarray(got["cell_genes"])[:, :3]], axis=1),
                         columns=["gene1", "gene2", "gene3"])
    cells["sample"] = np.asarray(sample_names)[got["cell_sample"]]
    cells["fit"] = w * mu * mean_r
    cells["lfsr"] = (1 - w) + w * norm.cdf(-np.abs(mu) / np.sqrt(sig))
    cells = cells.merge(truth["interaction"], on=["gene1", "gene2", "gene3", "sample"], validate="one_to_one")
    assert np.corrcoef(cells.fit, cells.effect)[0, 1] > 0.998
    called = cells.lfsr < 0.05
    wrong = called & ((cells.effect == 0) | (np.sign(cells.effect) != np.sign(cells.fit)))
    strong = cells.effect.abs() > 0.5
    assert wrong.sum() <= 0.02 * called.sum()
    assert (called & strong).sum() >= 0.95 * strong.sum()


def calls_on_a_simulated_screen(seed, **options):
    """(calls, bad calls: null or of the wrong sign, strong interactions called, strong ones) on a triple
    screen whose guides' efficacy correlates 0.4 between samples."""
    from kestrov_tools import simulate
    import pandas as pd

    table, annotation, truth = simulate(n_genes=10, noise=0.1, efficacy_correlation=0.4, seed=seed)
    gene_codes, gene_names = pd.factorize(annotation.gene)
    sample_codes, sample_names = pd.factorize(table["sample"])
    guides = np.stack([pd.Index(annotation.guide).get_indexer(table[c]) for c in ("guide1", "guide2", "guide3")], axis=1)
    got = fit((guides, sample_codes, table.lfc.to_numpy(), gene_codes), warmup=20, noise="sample", **ONE_TERM, **options)
    w, mu, sig = (np.asarray(got[k]) for k in ("s_w", "s_mu", "s_sig"))
    cells = pd.DataFrame(np.sort(np.asarray(gene_names)[np.asarray(got["cell_genes"])[:, :3]], axis=1),
                         columns=["gene1", "gene2", "gene3"])
    cells["sample"] = np.asarray(sample_names)[got["cell_sample"]]
    cells["fit"] = w * mu * np.asarray(got["cell_r"])
    cells["lfsr"] = (1 - w) + w * norm.cdf(-np.abs(mu) / np.sqrt(sig))
    cells = cells.merge(truth["interaction"], on=["gene1", "gene2", "gene3", "sample"], validate="one_to_one")
    called = cells.lfsr < 0.05
    bad = called & ((cells.effect == 0) | (np.sign(cells.effect) != np.sign(cells.fit)))
    strong = cells.effect.abs() > 0.5
    return called.sum(), bad.sum(), (called & strong).sum(), strong.sum()


def test_efficacy_per_sample_calls_better_where_efficacy_differs_by_sample():
    """One efficacy per guide makes the gene effects of a sample fit guides that work differently there,
    and the rest leaks into the interaction cells as false calls."""
    per_guide = np.array([calls_on_a_simulated_screen(seed, efficacy="guide") for seed in (0, 1, 2)])
    per_sample = np.array([calls_on_a_simulated_screen(seed) for seed in (0, 1, 2)])
    assert np.all(per_sample[:, 1] <= per_guide[:, 1]), (per_guide, per_sample)
    assert per_sample[:, 1].sum() <= 0.5 * per_guide[:, 1].sum(), (per_guide, per_sample)
    assert np.all(per_sample[:, 2] >= per_guide[:, 2]) and np.all(per_sample[:, 2] == per_sample[:, 3])


def test_arrays_are_wrapped_without_copying():
    got = fit(vb_screens.columns(), max_iterations=2)
    x = np.asarray(got["x_m"])
    assert np.shares_memory(x, np.asarray(got["x_m"])) and x.flags.writeable
    assert np.asarray(got["y_m"]).shape == (5, 2) and np.asarray(got["key_guides"]).shape[1] == 4
    assert got["term_keys"].format == "I" and got["x_m"].format == "d" and got["key_guides"].format == "i"
    assert got["term_count"].format == "B"
    assert got["n_iterations"] == 2 and got["warmup_iterations"] == 2 and got["converged"] is False
    assert len(got["elbo"]) == len(got["mae"]) == 2 and len(got["trace_elbo"]) == 0


def test_strided_and_narrow_columns_fit_the_same():
    guides, samples, values, genes = vb_screens.columns()
    want = fit((guides, samples, values, genes), max_iterations=4)
    wide = np.zeros((len(values), 6), dtype=np.int16)
    wide[:, ::2] = guides
    every_other = np.repeat(values, 2)[::2]
    got = fit((wide[:, ::2], samples.astype(np.uint8), every_other, genes.astype(np.int32)), max_iterations=4)
    assert np.asarray(got["x_m"]).tobytes() == np.asarray(want["x_m"]).tobytes()
    assert np.asarray(got["fitted"]).tobytes() == np.asarray(want["fitted"]).tobytes()


def test_starting_means_and_convergence():
    columns = vb_screens.columns(n_triples=80)
    start = fit(columns, max_iterations=1, x=np.full(10, 0.8), y=np.full((5, 2), -1.0))
    assert not np.array_equal(start["x_m"], fit(columns, max_iterations=1)["x_m"])
    done = fit(columns, max_iterations=1000, warmup=5, tol=1e-6)
    assert done["converged"] and done["n_iterations"] < 1000
    gain = np.diff(done["elbo"])[-1] / len(columns[2])
    assert 0 <= gain < 1e-6


def test_callback_sees_every_iteration_and_can_stop_the_fit():
    seen = []
    got = fit(vb_screens.columns(), max_iterations=5, callback=lambda *a: seen.append(a))
    assert [s[0] for s in seen] == [1, 2, 3, 4, 5]
    assert [s[1] for s in seen] == list(got["elbo"]) and [s[2] for s in seen] == list(got["mae"])

    def stop(iteration, elbo, mae):
        if iteration == 2:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        fit(vb_screens.columns(), max_iterations=5, callback=stop)


def test_gil_is_released_and_threads_agree():
    columns = vb_screens.columns(n_genes=8, guides_per_gene=4, n_samples=20, n_triples=2000)
    want = np.asarray(fit(columns, max_iterations=3)["fitted"]).tobytes()
    ticks, results = [], []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    workers = [threading.Thread(target=lambda: results.append(np.asarray(fit(columns, max_iterations=3)["fitted"]).tobytes()))
               for _ in range(3)]
    start = len(ticks)
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    stop.set()
    ticker.join()
    assert results == [want] * 3
    assert len(ticks) > start


REPRODUCE = """
import hashlib, numpy as np, kestrov, vb_screens
if %(library)r:
    cols, screen = vb_screens.library(%(library)r, n_genes=10, guides_per_gene=4, n_samples=20, n_constructs=600, seed=5)
else:
    cols, screen = vb_screens.columns(n_genes=8, guides_per_gene=4, n_samples=20, n_triples=3000, seed=5), {}
got = kestrov.fit_variational(*cols, max_iterations=4, warmup=2, noise=%(noise)r, **screen)
h = hashlib.sha256()
for k in sorted(got):
    if k == "colours":
        h.update(repr(sorted(got[k].items())).encode())
    elif k != "trace_steps":
        h.update(k.encode() + np.asarray(got[k]).tobytes())
print(h.hexdigest())
"""


@pytest.mark.skipif(not os.path.exists("/usr/bin/taskset") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs taskset and two CPUs")
@pytest.mark.parametrize("noise", ["observation", "sample", "contaminated"])
@pytest.mark.parametrize("library", [None, "quads with empty slots", "uneven weights"])
def test_same_bits_on_one_cpu_and_on_all(noise, library):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(__file__) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    runs = []
    for prefix in (["taskset", "-c", "0"], []):
        done = subprocess.run(prefix + [sys.executable, "-c", REPRODUCE % dict(noise=noise, library=library)], capture_output=True, text=True,
                              env=env, timeout=120)
        assert done.returncode == 0, done.stderr
        runs.append(done.stdout)
    assert runs[0] == runs[1]


def test_ctrl_c_ends_a_long_fit_promptly():
    setup = """import numpy as np, vb_screens
cols = vb_screens.columns(n_genes=8, guides_per_gene=4, n_samples=20, n_triples=3000)"""
    call = "kestrov.fit_variational(*cols, max_iterations=10**9, tol=-np.inf)"
    assert seconds_to_interrupt(setup, call, wait=1.0) < 0.5


@pytest.mark.parametrize("kind", ["pairs", "triple library", "replicates", "uneven weights"])
def test_extrapolated_iterations_reach_plain_ascents_optimum_sooner(kind):
    """Extrapolation keeps the calls and the ELBO of plain coordinate ascent (to the stopping
    tolerance), never lowers the ELBO of the fit's path, and takes fewer iterations."""
    columns, screen = vb_screens.library(kind, seed=7, n_constructs=60)
    plain = fit(columns, warmup=10, accelerate=False, **screen)
    fast = fit(columns, warmup=10, trace=True, **screen)
    assert plain["converged"] and fast["converged"]
    assert fast["n_iterations"] < plain["n_iterations"]
    assert "extrapolate" in list(fast["trace_steps"])
    np.testing.assert_array_equal(np.asarray(fast["s_w"]) > 0.5, np.asarray(plain["s_w"]) > 0.5)
    assert fast["elbo"][-1] >= plain["elbo"][-1] - 1e-6 * len(columns[2])
    for path in (np.asarray(fast["elbo"]), np.asarray(fast["trace_elbo"])):
        assert np.all(np.diff(path) >= -1e-9 * np.abs(path[1:]))
