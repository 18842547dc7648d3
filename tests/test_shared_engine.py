"""Interactions shared within groups of samples: the engine against its NumPy reading, its ELBO, its limits."""
import os
import subprocess
import sys

import numpy as np
import pytest

import kestrov
import vb_screens
from shared_reference import SharedReference
from test_variational import assert_agrees, reference_fit

GROUPS_OPTIONS = {
    "defaults, one group": ({}, [0, 0, 0]),
    "two groups, one of one sample": ({}, [5, 2, 2]),
    "per sample noise, fixed priors": ({"noise": "sample", "learn_rho": False, "rho": 0.3, "learn_p_s": False}, [0, 0, 0]),
    "contaminated, one term per set": ({"noise": "contaminated", "interactions": "set"}, [1, 1, 1]),
}


def fit(columns, groups=None, **options):
    return kestrov.fit_variational(*columns, groups=None if groups is None else np.asarray(groups), **options)


@pytest.mark.parametrize("kind", ["pairs", "triple library", "quads with empty slots", "replicates"])
@pytest.mark.parametrize("case", GROUPS_OPTIONS.values(), ids=GROUPS_OPTIONS.keys())
def test_agrees_with_the_numpy_reading(kind, case):
    options, groups = case
    columns, screen = vb_screens.library(kind, seed=len(kind), n_samples=3)
    ref, history = reference_fit(columns, 5, 2, SharedReference, groups=groups, **screen, **options)
    got = fit(columns, max_iterations=5, warmup=2, tol=-np.inf, trace=True, scale=1.0, groups=groups, **screen, **options)
    ref.rho, ref.p_s = ref.per_order()
    assert_agrees(got, ref, history)
    close = dict(rtol=1e-9, atol=1e-12)
    for name, want in [("deviation_w", ref.dw), ("deviation_m", ref.dm), ("deviation_v", ref.dv)]:
        np.testing.assert_allclose(got[name], want, err_msg=name, **close)
    of_cell = np.zeros(len(ref.cell_set), np.int64)
    for j, (_, _, cells) in enumerate(ref.blocks):
        of_cell[cells] = j
    has_a = ref.has_a[ref.group[ref.cell_sample]]
    for name, want in [("shared_w", ref.aw), ("shared_m", ref.am), ("shared_v", ref.av)]:
        np.testing.assert_allclose(np.asarray(got[name])[has_a], want[of_cell][has_a], err_msg=name, **close)
    dense = np.searchsorted(np.unique(groups), groups)
    assert list(got["groups"]) == list(dense)
    for name, at in [("rho_a", 0), ("p_a", 1), ("rho_d", 2), ("p_d", 3)]:
        want = np.full((dense.max() + 1, 3), np.nan)
        for (g, k), prior in ref.prior.items():
            if any(ref.set_order[S] == k and gg == g for S, gg, _ in ref.blocks):
                want[g, k - 2] = prior[at] if at or ref.has_a[g] else 0.0
        np.testing.assert_allclose(got[name], want, err_msg=name, **close)


@pytest.mark.parametrize("kind", ["pairs", "triple library", "quads with empty slots", "uneven weights"])
@pytest.mark.parametrize("noise", ["observation", "sample", "contaminated"])
def test_elbo_never_decreases(kind, noise):
    columns, screen = vb_screens.library(kind, seed=7, n_constructs=60, n_samples=4)
    got = fit(columns, max_iterations=40, warmup=10, tol=-np.inf, trace=True, noise=noise, groups=[0, 0, 1, 1], **screen)
    trace = np.asarray(got["trace_elbo"])
    drops = np.nonzero(np.diff(trace) < -1e-9 * np.abs(trace[1:]))[0]
    steps = list(got["trace_steps"])
    assert not len(drops), [(steps[k + 1], trace[k], trace[k + 1]) for k in drops[:5]]
    assert np.all(np.isfinite(trace)) and "shared priors" in steps


def test_accelerated_fit_rises_and_ends_where_plain_ascent_does():
    columns, screen = vb_screens.library("triple library", seed=3, n_constructs=80, n_samples=3)
    fast = fit(columns, groups=[0, 0, 0], **screen)
    plain = fit(columns, groups=[0, 0, 0], accelerate=False, max_iterations=2000, **screen)
    assert fast["converged"] and plain["converged"]
    assert np.all(np.diff(fast["elbo"]) > -1e-9 * np.abs(fast["elbo"][1:]))
    assert fast["elbo"][-1] == pytest.approx(plain["elbo"][-1], rel=1e-4)


def test_groups_of_one_sample_are_the_per_sample_model():
    """No group shares: each cell its own spike and slab, the same optimum as the per-sample model (the
    hyperparameters held: they are pooled over samples there and per group here); one sample: the same
    with them learned. The paths differ (the per-sample fit also rescales gene sets), the optimum not."""
    columns, screen = vb_screens.library("triple library", seed=4, n_samples=3)
    fixed = dict(learn_rho=False, learn_p_s=False, rho=0.3, p_s=2.0, max_iterations=3000, tol=1e-10, **screen)
    alone, per_sample = fit(columns, groups=[0, 1, 2], **fixed), fit(columns, **fixed)
    single, screen1 = vb_screens.library("triple library", seed=4, n_samples=1)
    learned = dict(max_iterations=3000, tol=1e-10, **screen1)
    for a, b in [(alone, per_sample), (fit(single, groups=[0], **learned), fit(single, **learned))]:
        assert a["converged"] and b["converged"]
        assert a["elbo"][-1] == pytest.approx(b["elbo"][-1], rel=1e-8)
        for name in ["s_w", "s_mu", "y_m", "r_m", "fitted"]:
            np.testing.assert_allclose(a[name], b[name], atol=1e-3, err_msg=name)
        assert np.array_equal(a["deviation_w"], a["s_w"]) and np.array_equal(a["deviation_m"], a["s_mu"])
        assert not np.any(a["shared_w"]) and np.all(np.asarray(a["rho_a"])[~np.isnan(a["rho_a"])] == 0)


@pytest.mark.parametrize("groups, error, message", [
    ([0, 0], ValueError, "groups has 2 entries but there are 3 samples (one group code per sample)"),
    ([0, -1, 0], ValueError, "groups[1] is -1: codes must be 0 or more"),
    ([0.5, 0, 0], TypeError, "groups must hold integer codes, not 'd'; convert with numpy.asarray(groups, "
                             "dtype=numpy.int64)"),
    ([[0, 0, 0]], ValueError, "groups must have shape (n,), not (1, 3)"),
    ("abc", TypeError, "groups must be an array (an object with the buffer protocol, such as a NumPy array), not str"),
])
def test_groups_errors(groups, error, message):
    columns, screen = vb_screens.library("pairs", seed=1, n_samples=3)
    with pytest.raises(error) as raised:
        kestrov.fit_variational(*columns, groups=groups if isinstance(groups, str) else np.asarray(groups), **screen)
    assert str(raised.value) == message


def test_a_group_of_more_than_ten_samples_is_refused():
    columns, screen = vb_screens.library("pairs", seed=1, n_samples=11, n_constructs=60)
    with pytest.raises(ValueError) as raised:
        fit(columns, groups=np.zeros(11, np.int64), **screen)
    assert str(raised.value) == ("groups: group 0 holds more than 10 samples; a group may hold at most 10 "
                                 "(name smaller groups)")


REPRODUCE = """
import numpy as np, kestrov, vb_screens
columns, screen = vb_screens.library("triple library", seed=5, n_constructs=400, n_samples=4)
got = kestrov.fit_variational(*columns, groups=np.array([0, 0, 0, 1]), noise="contaminated", **screen)
for name in ["elbo", "s_w", "s_mu", "deviation_m", "shared_m", "p_a", "rho_d"]:
    print(name, np.asarray(got[name]).tobytes().hex())
"""


@pytest.mark.skipif(not os.path.exists("/usr/bin/taskset") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs taskset and two CPUs")
def test_same_bits_on_one_cpu_and_on_all():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(__file__) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    runs = []
    for prefix in (["taskset", "-c", "0"], []):
        done = subprocess.run(prefix + [sys.executable, "-c", REPRODUCE], capture_output=True, text=True, env=env,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        runs.append(done.stdout)
    assert runs[0] == runs[1]
