"""Calls that one outlying observation cannot make: the thin cells' enumeration against the integral it solves."""
import math

import numpy as np
import pytest
from scipy import integrate, stats

from kestrov_tools.calls.thin_cells import outlier_odds

P_S = 1.5


def one_cell(observed, fitted, r=(1.1, 0.9, 1.0), pi=0.05, k=0.1, weights=(1.0, 1.0, 1.0)):
    """The engine's arrays for one pair cell (no interaction in the fit: <s> = 0) of observations holding one
    key each, in one sample of noise precision alpha / beta = 4."""
    n = len(observed)
    a = {"s_w": np.array([0.0]), "s_mu": np.array([0.0]), "r_m": np.array(r[:n], dtype=float),
         "term_count": np.ones(n, np.uint8), "term_key_at": np.arange(n), "term_cell_at": np.arange(n),
         "term_keys": np.arange(n), "term_cells": np.zeros(n, np.int64), "fitted": np.asarray(fitted, dtype=float),
         "alpha": np.array([8.0]), "beta": np.array([2.0]), "pi": np.array([pi]), "k": k,
         "outlier": np.zeros(n)}
    return a, np.asarray(observed, dtype=float), np.asarray(weights[:n], dtype=float), np.zeros(n, np.int64)


def integrated(a, observed, weights):
    """The cell's likelihood in s, each observation an inlier or (carrying nothing on s) a t outlier, integrated
    against the slab; its value at 0; and the slab's mass at s > 0. Also the all-inlier slab Bayes factor."""
    T = 4.0 * weights
    e, r, pi, k = observed - a["fitted"], a["r_m"], float(a["pi"][0]), a["k"]
    outlier = pi * stats.t.pdf(e, 2, scale=1 / np.sqrt(k * T))

    def like(s, robust=True):
        inlier = (1 - pi) * stats.norm.pdf(e - r * s, scale=1 / np.sqrt(T))
        return np.prod(inlier + outlier) if robust else np.prod(stats.norm.pdf(e - r * s, scale=1 / np.sqrt(T)))

    def slab(s, robust=True):
        return like(s, robust) * stats.norm.pdf(s, scale=1 / math.sqrt(P_S))

    whole = integrate.quad(slab, -20, 20, points=[0], epsabs=0, epsrel=1e-12, limit=200)[0]
    above = integrate.quad(slab, 0, 20, epsabs=0, epsrel=1e-12, limit=200)[0]
    gaussian = integrate.quad(lambda s: slab(s, False), -20, 20, points=[0], epsabs=0, epsrel=1e-12, limit=200)[0]
    return whole / like(0.0), above / whole, gaussian / like(0.0, False)


@pytest.mark.parametrize("observed, fitted", [
    ((0.1, 2.4), (0.0, 0.1)),    # one construct far off, the other on the fit: an outlier, not an interaction
    ((1.3, 1.1), (0.0, 0.1)),    # both constructs agree: an interaction
    ((-0.2, 0.3), (0.0, 0.1)),   # nothing
    ((0.9, -1.4, 1.2), (0.0, 0.1, -0.2)),
])
def test_the_enumeration_is_the_integral(observed, fitted):
    a, d, w, samples = one_cell(observed, fitted)
    log_r, none, mean, second, positive, _, _ = outlier_odds(a, d, w, samples, np.array([P_S]), np.zeros(1, np.int64))
    robust, above, gaussian = integrated(a, d, w)
    assert log_r[0] == pytest.approx(math.log(robust) - math.log(gaussian), rel=1e-7, abs=1e-9)
    # given inclusion, the slab's mass above 0: the all-inlier pattern's part and the others'
    e, T = d - a["fitted"], 4.0 * w
    A, B = (T * a["r_m"] ** 2).sum(), (T * a["r_m"] * e).sum()
    first = none[0] * stats.norm.cdf(B / (P_S + A) * math.sqrt(P_S + A))
    assert first + positive[0] == pytest.approx(above, rel=1e-7)


def test_one_far_construct_makes_no_call_where_two_agreeing_do():
    """Bayes factors of an interaction: as if every observation were an inlier, one construct 2.3 off the fit
    is evidence of 21; with the chance that it is an outlier, none. Two constructs that agree keep theirs."""
    cases = {}
    for name, observed in (("far", (0.1, 2.4)), ("agree", (1.3, 1.1))):
        a, d, w, samples = one_cell(observed, (0.0, 0.1))
        robust, _, gaussian = integrated(a, d, w)
        log_r = outlier_odds(a, d, w, samples, np.array([P_S]), np.zeros(1, np.int64))[0][0]
        cases[name] = robust, gaussian, log_r
    assert cases["far"][0] < 1 < 10 < cases["far"][1] and cases["far"][2] < -2
    assert cases["agree"][0] > 10 and abs(cases["agree"][2]) < 0.5


def test_cells_of_many_observations_and_fits_without_outliers_are_left_alone():
    a, d, w, samples = one_cell((0.1, 2.4), (0.0, 0.1))
    plain = {key: value for key, value in a.items() if key != "outlier"}
    log_r, none, mean, second, positive, pi, k = outlier_odds(plain, d, w, samples, np.array([P_S]),
                                                              np.zeros(1, np.int64))
    assert (log_r == 0).all() and (none == 1).all() and pi is None and k is None
    a, d, w, samples = one_cell((0.1, 2.4), (0.0, 0.1), pi=1e-5)  # the fit found no outliers
    assert outlier_odds(a, d, w, samples, np.array([P_S]), np.zeros(1, np.int64))[0][0] == 0
    n = 5  # past the enumeration's reach
    a, d, w, samples = one_cell(np.linspace(-1, 1, n), np.zeros(n), r=np.ones(n), weights=np.ones(n))
    assert outlier_odds(a, d, w, samples, np.array([P_S]), np.zeros(1, np.int64))[0][0] == 0
