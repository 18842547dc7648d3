"""Calls of interactions shared by a group's samples: the block posterior against numerical integration and a
dense solve of every pattern, its per-sample limit, the once-per-gene-set error rates, tables, CLI and faults."""
import itertools
import math

import numpy as np
import pytest
from scipy.stats import norm

from kestrov_tools.error_rates import log10_spike_and_slab_lfsr
from kestrov_tools.shared_calls import block_posterior

# (A, b, rho_a, p_a, rho_d, p_d): weak and strong data, agreeing and disagreeing cells, a cell without data.
CASES = [
    ([[1.5]], [[2.0]], 0.3, 1.0, 0.2, 2.0),
    ([[4.0]], [[-1.0]], 0.5, 0.7, 0.5, 3.0),
    ([[2.0, 3.0]], [[3.0, 4.5]], 0.2, 1.0, 0.1, 2.0),
    ([[2.5, 1.0]], [[4.0, -1.5]], 0.4, 0.8, 0.3, 1.5),
    ([[1.0, 2.0, 0.0]], [[1.0, -2.5, 0.0]], 0.3, 1.2, 0.25, 2.5),
    ([[3.0, 2.0, 4.0]], [[-5.0, -3.0, -6.5]], 0.1, 0.5, 0.05, 4.0),
]


def dense(A, b, rho_a, p_a, rho_d, p_d):
    """Every pattern's Gaussian by a dense solve of Lambda = prior + M' diag(A) M (theta = (a, delta_1..L)),
    mixed with exact normal tails: w, mean given != 0 and lfsr of a, each delta and each s."""
    A, b = np.asarray(A[0], float), np.asarray(b[0], float)
    L = len(A)
    M = np.hstack([np.ones((L, 1)), np.eye(L)])
    parts = []
    for z in itertools.product([0, 1], repeat=L + 1):
        active = np.flatnonzero(z)
        prior = np.array([p_a] + [p_d] * L)[active]
        log_prior = (math.log(rho_a) if z[0] else math.log(1 - rho_a)) + sum(
            math.log(rho_d) if d else math.log(1 - rho_d) for d in z[1:])
        if len(active):
            Mz = M[:, active]
            Lam = np.diag(prior) + Mz.T @ (A[:, None] * Mz)
            V = np.linalg.inv(Lam)
            m = V @ (Mz.T @ b)
            log_z = log_prior + m @ Lam @ m / 2 - np.linalg.slogdet(Lam)[1] / 2 + np.log(prior).sum() / 2
        else:
            V, m, log_z = np.zeros((0, 0)), np.zeros(0), log_prior
        full_m, full_V = np.zeros(L + 1), np.zeros((L + 1, L + 1))
        full_m[active], full_V[np.ix_(active, active)] = m, V
        parts.append((np.array(z, bool), log_z, full_m, full_V))
    logs = np.array([p[1] for p in parts])
    q = np.exp(logs - logs.max())
    q /= q.sum()
    out = {}
    # a, the deltas and the totals as linear maps of theta
    maps = {"a": [np.eye(L + 1)[0]], "d": list(np.eye(L + 1)[1:]), "s": list(M)}
    for name, rows in maps.items():
        w, mean, lfsr = [], [], []
        for row in rows:
            nonzero = np.array([bool((row != 0) @ z) for z, *_ in parts])
            means = np.array([row @ p[2] for p in parts])
            sds = np.sqrt(np.array([max(row @ p[3] @ row, 1e-300) for p in parts]))
            wk = q[nonzero].sum()
            mk = (q * means)[nonzero].sum() / wk
            wrong = np.where(nonzero, norm.cdf(-np.sign(mk) * means / sds), 1.0)
            w.append(wk), mean.append(mk), lfsr.append((q * wrong).sum())
        out[name] = (np.array(w), np.array(mean), np.array(lfsr))
    return out


def grid(A, b, rho_a, p_a, rho_d, p_d, h=0.06, reach=6.0):
    """The same by summing the posterior over a grid of a and the deltas (each: its spike at 0 and a grid of
    its slab, in whole steps h, so that a slab point of total 0 is split between the sides: the trapezoid
    rule)."""
    A, b = np.asarray(A[0], float), np.asarray(b[0], float)
    L = len(A)
    K = int(round(reach / h))
    steps = np.concatenate([[0], np.arange(-K, K + 1)])  # entry 0: the spike
    priors = [np.concatenate([[math.log(1 - r)], math.log(r) + norm.logpdf(h * steps[1:], scale=p ** -0.5)
                              + math.log(h)]) for r, p in zip([rho_a] + [rho_d] * L, [p_a] + [p_d] * L)]
    index = np.meshgrid(*[np.arange(len(steps))] * (L + 1), indexing="ij")
    slab = [k > 0 for k in index]
    step = [steps[k] for k in index]
    logs = sum(np.meshgrid(*priors, indexing="ij"))
    total = [step[0] + step[l + 1] for l in range(L)]
    logs = logs + sum(b[l] * h * total[l] - A[l] * (h * total[l]) ** 2 / 2 for l in range(L))
    q = np.exp(logs - logs.max())
    q /= q.sum()
    out = {}
    for name, values, nonzero in [("a", [step[0]], [slab[0]]), ("d", step[1:], slab[1:]),
                                  ("s", total, [slab[0] | slab[l + 1] for l in range(L)])]:
        w = np.array([q[z].sum() for z in nonzero])
        m = np.array([(q * h * v)[z].sum() for v, z in zip(values, nonzero)]) / w
        lfsr = np.array([q[~z].sum() + q[z & (np.sign(mk) * v < 0)].sum() + q[z & (v == 0)].sum() / 2
                         for v, z, mk in zip(values, nonzero, m)])
        out[name] = (w, m, lfsr)
    return out


@pytest.mark.parametrize("case", CASES)
def test_block_posterior_is_the_exact_posterior(case):
    A, b, rho_a, p_a, rho_d, p_d = case
    got = block_posterior(np.array(A), np.array(b), [rho_a], [p_a], [rho_d], [p_d])
    want = dense(*case)
    for name in ("a", "d", "s"):
        w, m, lfsr = want[name]
        np.testing.assert_allclose(got["w_" + name].ravel(), w, rtol=1e-10, atol=1e-14)
        np.testing.assert_allclose(got["m_" + name].ravel(), m, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(np.exp(got["log_lfsr_" + name]).ravel(), lfsr, rtol=1e-8, atol=1e-15)
    if len(A[0]) <= 2:  # and by numerical integration of the model itself
        want = grid(*case)
        for name in ("a", "d", "s"):
            w, m, lfsr = want[name]
            np.testing.assert_allclose(got["w_" + name].ravel(), w, rtol=2e-3)
            np.testing.assert_allclose(got["m_" + name].ravel(), m, rtol=2e-3, atol=1e-3)
            np.testing.assert_allclose(np.exp(got["log_lfsr_" + name]).ravel(), lfsr, rtol=5e-3, atol=1e-5)


def test_without_a_the_cells_are_the_per_sample_spike_and_slab():
    rng = np.random.default_rng(0)
    A = rng.uniform(0, 5, (50, 3))
    A[0, 0] = 0.0
    b = rng.normal(0, 3, (50, 3)) * (A > 0)
    b[1] = [40.0, -60.0, 300.0]
    rho, p = 0.15, 1.7
    got = block_posterior(A, b, np.zeros(50), np.ones(50), np.full(50, rho), np.full(50, p))
    sig = 1 / (A + p)
    m = b * sig
    logit = math.log(rho / (1 - rho)) + np.log(p * sig) / 2 + m * m / (2 * sig)
    w = 1 / (1 + np.exp(-logit))
    for name in ("s", "d"):
        np.testing.assert_allclose(got["w_" + name], w, rtol=1e-12)
        np.testing.assert_allclose(got["m_" + name], m, rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(got["v_" + name], sig, rtol=1e-12)
        np.testing.assert_allclose(got["log_lfsr_" + name] / math.log(10),
                                   log10_spike_and_slab_lfsr(w, m, sig, logit), rtol=1e-10)
    assert np.isnan(got["m_a"]).all() and (got["w_a"] == 0).all()


def test_large_scores_keep_their_digits():
    # s = 1e4 measured to 1e-4 in two samples: the totals are sure, and a carries both
    case = ([[1e8, 1e8]], [[1e12, 1e12]], 0.3, 1e-6, 0.2, 1.0)
    got = block_posterior(np.array(case[0]), np.array(case[1]), *[[v] for v in case[2:]])
    assert np.all(np.isfinite(got["log_lfsr_s"])) and got["log_lfsr_s"].max() < -1e6
    assert got["w_s"].min() == 1.0 and got["w_a"][0] == 1.0
    np.testing.assert_allclose(got["m_s"], 1e4, rtol=1e-12)
    assert got["w_d"].max() < 1e-3
    np.testing.assert_allclose(got["w_d"].ravel(), delta_inclusion_50_digits(*case), rtol=1e-12)


def delta_inclusion_50_digits(A, b, rho_a, p_a, rho_d, p_d):
    """P(delta_l != 0) by the dense solve of every pattern in 50 digits (doubles lose the differences of
    its evidences, each near 5e15, here)."""
    import mpmath as mp
    mp.mp.dps = 50
    A, b = [mp.mpf(v) for v in A[0]], [mp.mpf(v) for v in b[0]]
    L = len(A)
    M = [[1] + [int(k == l) for k in range(L)] for l in range(L)]
    evidence = {}
    for z in itertools.product([0, 1], repeat=L + 1):
        active = [i for i in range(L + 1) if z[i]]
        log_prior = sum(mp.log(r) if on else mp.log(1 - r) for on, r in zip(z, [mp.mpf(rho_a)] + [mp.mpf(rho_d)] * L))
        prior = [mp.mpf(p_a if i == 0 else p_d) for i in active]
        if not active:
            evidence[z] = log_prior
            continue
        Lam = mp.matrix([[sum(M[l][i] * A[l] * M[l][j] for l in range(L)) + (prior[u] if i == j else 0)
                          for j in active] for u, i in enumerate(active)])
        score = mp.matrix([sum(M[l][i] * b[l] for l in range(L)) for i in active])
        m = mp.lu_solve(Lam, score)
        evidence[z] = (log_prior + (m.T * Lam * m)[0] / 2 - mp.log(mp.det(Lam)) / 2
                       + sum(mp.log(p) for p in prior) / 2)
    top = max(evidence.values())
    total = sum(mp.exp(v - top) for v in evidence.values())
    return [float(sum(mp.exp(v - top) for z, v in evidence.items() if z[l + 1]) / total) for l in range(L)]
