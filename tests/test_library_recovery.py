"""Recovery of simulated libraries as they are screened: interactions at every order, and why one
term per construct misreads a triple library."""
import numpy as np
import pytest

import kestrov
import library_screens


def fit(columns, options, **more):
    return kestrov.fit_variational(*columns, warmup=30, max_iterations=1000, **options, **more)


def calls(cells):
    called = cells.lfsr < 0.05
    bad = called & ((cells.truth == 0) | (np.sign(cells.truth) != np.sign(cells.fit)))
    return called, bad


def assert_recovered(got, columns, truth, orders):
    assert got["converged"]
    main = np.asarray(got["main"]) + np.asarray(got["intercept_m"])[columns[1]]
    assert np.corrcoef(main, truth["main"])[0, 1] >= 0.999
    cells = library_screens.cells_with_truth(got, truth)
    assert sorted(set(cells.order)) == orders
    for order in orders:
        at = cells[cells.order == order]
        assert np.corrcoef(at.fit, at.truth)[0, 1] >= 0.98, order
        called, bad = calls(at)
        strong = at.truth.abs() > 0.6
        assert bad.sum() <= 0.02 * called.sum(), (order, bad.sum(), called.sum())
        assert (called & strong).sum() >= 0.95 * strong.sum() and strong.sum() >= 10, order


@pytest.fixture(scope="module")
def triple_library():
    return library_screens.triple_library(seed=0)


def test_every_order_recovers_a_triple_library(triple_library):
    columns, options, truth = triple_library
    assert_recovered(fit(columns, options), columns, truth, [2, 3])


def pair_only_calls(cells, truth):
    """Three-way cells called without a three-way interaction, holding one of their pairs' signal."""
    called, _ = calls(cells)
    count = 0
    for genes, sample, hit, effect in zip(cells.genes, cells["sample"], called, cells.truth):
        pairs = [(genes[0], genes[1]), (genes[0], genes[2]), (genes[1], genes[2])]
        count += bool(hit and effect == 0 and any(truth["effect"].get((p, sample), 0) for p in pairs))
    return count


def test_one_term_per_construct_calls_pairs_as_triples(triple_library):
    """The reason for terms at every order: with one term for the whole gene set, a triple cell
    takes the signal of its interacting pairs and is called; with every order, none is."""
    columns, options, truth = triple_library
    one_term = library_screens.cells_with_truth(fit(columns, options, interactions="set"), truth)
    every_order = library_screens.cells_with_truth(fit(columns, options), truth)
    misread = pair_only_calls(one_term[one_term.order == 3], truth)
    assert misread >= 100 and misread >= 0.5 * calls(one_term[one_term.order == 3])[0].sum()
    assert pair_only_calls(every_order[every_order.order == 3], truth) == 0


@pytest.mark.parametrize("noise", ["observation", "sample"])
def test_recovers_a_pair_library_with_replicates(noise):
    columns, options, truth = library_screens.pair_library(seed=0)
    assert_recovered(fit(columns, options, noise=noise), columns, truth, [2])


def test_paralog_pairs_are_called_without_false_calls():
    """Every gene in exactly one pair is the hard design: few false calls is the bar; the power is
    measured (see the closing note), not promised."""
    called_total = bad_total = 0
    for seed in range(3):
        columns, options, truth = library_screens.paralog_library(seed=seed)
        got = fit(columns, options, noise="sample", intercept=False)
        called, bad = calls(library_screens.cells_with_truth(got, truth))
        called_total += called.sum()
        bad_total += bad.sum()
    assert called_total >= 20 and bad_total <= 0.02 * called_total
