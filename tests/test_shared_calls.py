"""Calls of interactions shared by a group's samples: the block posterior against numerical integration and a
dense solve of every pattern, its per-sample limit, the once-per-gene-set error rates, tables, CLI and faults."""
import itertools
import json
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import norm

from kestrov_tools.calls.error_rates import log10_spike_and_slab_lfsr
from kestrov_tools.calls.shared_calls import block_moments, block_posterior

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
    # the EM step's moments, each pattern's square formed apart
    w_a, a2, w_d, d2, _ = block_moments(np.array(A), np.array(b), [rho_a], [p_a], [rho_d], [p_d])
    np.testing.assert_allclose(w_a, got["w_a"], rtol=1e-12)
    np.testing.assert_allclose(a2, got["w_a"] * (got["m_a"] ** 2 + got["v_a"]), rtol=1e-10)
    np.testing.assert_allclose(w_d, got["w_d"], rtol=1e-12)
    np.testing.assert_allclose(d2, got["w_d"] * (got["m_d"] ** 2 + got["v_d"]), rtol=1e-10)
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


def shared_screen(seed=0, n_genes=10, samples=("A", "B", "C"), noise=0.3, shared=6, specific=3):
    """Pairs of two guides per gene and each gene alone, in three samples: `shared` pairs interact alike in
    every sample (+-1.5, spread 0.1), `specific` in the first sample only; the truth by unordered pair."""
    rng = np.random.default_rng(seed)
    genes = ["G%d" % g for g in range(n_genes)]
    guides = pd.DataFrame({"guide": ["%s_%d" % (g, k) for g in genes for k in (1, 2)], "gene": np.repeat(genes, 2)})
    pairs = list(itertools.combinations(genes, 2))
    chosen = rng.permutation(len(pairs))
    truth = {}
    for k in chosen[:shared]:
        truth[frozenset(pairs[k])] = rng.choice([-1.5, 1.5]) + rng.normal(0, 0.1, len(samples))
    for k in chosen[shared:shared + specific]:
        truth[frozenset(pairs[k])] = np.array([rng.choice([-1.5, 1.5])] + [0.0] * (len(samples) - 1))
    y = dict(zip(genes, rng.normal(-0.5, 0.5, (n_genes, len(samples)))))
    rows = []
    for l, sample in enumerate(samples):
        for g, h in pairs:
            s = truth.get(frozenset((g, h)), np.zeros(len(samples)))[l]
            for a, b in itertools.product((1, 2), repeat=2):
                rows.append(("%s_%d" % (g, a), "%s_%d" % (h, b), sample, y[g][l] + y[h][l] + s + rng.normal(0, noise)))
        for g in genes:
            for a in (1, 2):
                rows.append(("%s_%d" % (g, a), "", sample, y[g][l] + rng.normal(0, noise)))
    return pd.DataFrame(rows, columns=["guide1", "guide2", "sample", "lfc"]), guides, truth


def quiet_fit(*args, **kwargs):
    from kestrov_tools import fit
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fit(*args, progress=False, **kwargs)


@pytest.fixture(scope="module")
def screen():
    return shared_screen()


@pytest.fixture(scope="module")
def shared_fit(screen):
    table, guides, _ = screen
    return quiet_fit(table, guides, shared=True, noise="sample")


def test_a_shared_screen_is_called_shared_and_its_line_specific_pairs_apart(shared_fit, screen):
    _, _, truth = screen
    cells = shared_fit.interactions
    samples = ["A", "B", "C"]
    true = np.array([truth.get(frozenset((g, h)), np.zeros(3))[samples.index(s)] != 0
                     for g, h, s in zip(cells.gene1, cells.gene2, cells["sample"])])
    assert cells.hit.sum() == true.sum() == 6 * 3 + 3 and (cells.hit == true).all()
    shared = {frozenset(k) for k in zip(*cells[cells.shared_hit][["gene1", "gene2"]].to_numpy().T)}
    assert shared == {k for k, v in truth.items() if v[1] != 0}
    called = shared_fit.differential[shared_fit.differential.hit]
    assert {frozenset(k) for k in zip(called.gene1, called.gene2)} == {k for k, v in truth.items() if v[1] == 0}
    assert set(called["sample"]) == {"A"} and (np.sign(called.deviation) == np.sign(called.low + called.high)).all()
    h = shared_fit.hyperparameters
    assert 0.02 < h["rho_a_2"] < 0.3 and 0.005 < h["rho_d_2"] < 0.2  # near the truth's 6 / 45 and 3 / 135
    assert list(cells.columns[cells.columns.get_loc("sample"):][:2]) == ["sample", "group"]
    assert list(cells.columns[-5:]) == ["shared", "shared_sd", "shared_lfsr", "shared_svalue", "shared_hit"]
    assert list(shared_fit.differential.columns) == ["gene1", "gene2", "gene3", "order", "sample", "deviation", "sd",
                                                     "low", "high", "lfsr", "log10_lfsr", "svalue", "hit"]
    pairs = shared_fit.pairs
    assert "shared_hit" in pairs and "gene3" not in pairs


def test_one_sample_alone_is_the_per_sample_model():
    # a group of one sample has no shared effect: its calls are those of the per-sample model, priors included
    # (to the fits' convergence: the engine reaches the same optimum by another path)
    table, guides, _ = shared_screen(samples=("A",), seed=3)
    per_sample = quiet_fit(table, guides, noise="sample")
    shared = quiet_fit(table, guides, noise="sample", shared=True)
    key = ["gene1", "gene2", "sample"]
    a = per_sample.interactions.sort_values(key).reset_index(drop=True)
    b = shared.interactions.sort_values(key).reset_index(drop=True)
    for column in ("effect", "sd", "low", "high", "probability", "lfsr"):
        np.testing.assert_allclose(b[column], a[column], rtol=1e-3, atol=1e-3, err_msg=column)
    # s-values follow the ranking: cells whose lfsr ties to the fits' convergence (0.97663 and 0.97665) may
    # take each other's place, so they are compared in rank order
    np.testing.assert_allclose(np.sort(b.svalue), np.sort(a.svalue), rtol=1e-3, atol=1e-3, err_msg="svalue")
    assert (a.hit == b.hit).all() and b.shared.isna().all() and not b.shared_hit.any()
    for name in ("rho_2", "p_s_2"):
        assert shared.hyperparameters[name] == pytest.approx(per_sample.hyperparameters[name], rel=1e-3)
    assert len(shared.differential) == 0


def test_a_shared_call_is_counted_once_per_gene_set():
    from kestrov_tools.calls.shared_calls import SharedCalls
    from kestrov_tools.calls.error_rates import log10_svalues
    from kestrov_tools.calls.shared_columns import shared_columns
    # three gene sets of a group of three samples: the second seen in one sample only
    block = np.array([0, 0, 0, 1, 2, 2, 2])
    lfsr_a = np.array([0.001, 0.1, 0.2])
    lfsr_d = np.array([0.5, 0.5, 0.5, 0.5, 1e-4, 0.5, 0.5])
    n = len(block)
    calls = SharedCalls(block=block, group=np.zeros(3, np.int64), order=np.zeros(3, np.int64), size=np.full(3, 3),
                        w_a=np.ones(3), m_a=np.ones(3), v_a=np.ones(3), log_lfsr_a=np.log(lfsr_a),
                        w_d=np.full(n, 0.5), m_d=np.ones(n), v_d=np.ones(n), log_lfsr_d=np.log(lfsr_d))
    columns, _, _, hit_d = shared_columns(calls, np.ones(n), ["g"], 0.05, "svalue")
    # over gene sets: 0.001, (0.001 + 0.1) / 2, (0.001 + 0.1 + 0.2) / 3; over cells the second would be 0.026
    np.testing.assert_allclose(columns["shared_svalue"], [0.001] * 3 + [0.0505] + [0.301 / 3] * 3)
    assert columns["shared_hit"].tolist() == [True] * 3 + [False] * 4
    assert hit_d.tolist() == [False] * 4 + [True, False, False]
    # A cell's own call: its total's lfsr, a gene set's cells counted once. Per cell, set 0's three sure cells
    # would let set 1's cell in at 0.15 ((0 + 0 + 0 + 0.15) / 4); per set its share is 0.15 / 2.
    lfsr = np.array([1e-9, 1e-9, 1e-9, 0.15, 0.3, 0.3, 0.3])
    per_cell = 10 ** log10_svalues(np.log10(lfsr))
    per_set = 10 ** log10_svalues(np.log10(lfsr), units=block)
    np.testing.assert_allclose(per_cell[3], 0.15 / 4, rtol=1e-6)
    np.testing.assert_allclose(per_set, [1e-9, 2e-9, 3e-9, 0.15 / 2, 0.45 / 3, 0.75 / 3, 1.05 / 3], rtol=1e-6)
    # the s-value never falls down the ranking: a second cell of a set already in (share 0.03 / 1) takes the
    # share of the calls down to the next set's (0.05 / 2)
    np.testing.assert_allclose(10 ** log10_svalues(np.log10([0.01, 0.02, 0.02]), units=[0, 0, 1]),
                               [0.01, 0.025, 0.025])


def test_kestrov_fit_shared_writes_the_differential_table(tmp_path, screen):
    import subprocess
    import sys
    table, guides, _ = screen
    table.to_csv(tmp_path / "screen.csv", index=False)
    guides.to_csv(tmp_path / "guides.csv", index=False)
    code = "import sys\nfrom kestrov_tools.cli import main\nsys.exit(main(sys.argv[1:]))"
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path / "screen.csv"), "--guides",
                           str(tmp_path / "guides.csv"), "--out", str(tmp_path / "out"), "--groups", "A=x,B=x",
                           "--noise", "sample"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "Shared model, pair interactions: " in done.stdout and "line-specific" in done.stdout
    differential = pd.read_csv(tmp_path / "out" / "differential.csv", keep_default_na=False)
    assert set(differential["sample"]) == {"A", "B"}  # C alone in its group: nothing to differ from
    cells = pd.read_csv(tmp_path / "out" / "interactions.csv", keep_default_na=False)
    assert set(zip(cells["sample"], cells["group"])) == {("A", "x"), ("B", "x"), ("C", "C")}
    assert (tmp_path / "out" / "shared.png").read_bytes()[:4] == b"\x89PNG"
    run = json.loads((tmp_path / "out" / "run.json").read_text())
    assert run["options"]["shared"] is True and run["options"]["groups"] == {"A": "x", "B": "x"}


def test_the_sample_sheet_names_the_groups(tmp_path):
    from kestrov_tools import lfc, simulate_counts
    counts, sheet, guides, _ = simulate_counts("pairs", n_genes=8, n_samples=3, replicates=2, seed=0, noise=0.3)
    sheet["group"] = sheet["sample"].map({"S1": "lung", "S2": "lung", "S3": ""}).fillna("")
    result = quiet_fit(counts, guides, samples=sheet, noise="sample")
    assert result.differential is not None
    assert set(zip(result.interactions["sample"], result.interactions["group"])) == {
        ("S1", "lung"), ("S2", "lung"), ("S3", "S3")}
    assert quiet_fit(counts, guides, samples=sheet, noise="sample", shared=False).differential is None
    sheet.loc[sheet["library"] == "S1_r2", "group"] = "skin"
    with pytest.raises(ValueError, match=r"sample 'S1' has more than one group"):
        lfc(counts, sheet, guides=guides)


@pytest.mark.parametrize("options, error, message", [
    (dict(groups={"Z": "x"}), ValueError, "groups: sample 'Z' is not in the screen (its samples: A, B, C)"),
    (dict(groups=["x", "y"]), ValueError,
     "groups: 2 group names for 3 samples (one per sample, in the order the table first shows them: A, B, C)"),
    (dict(groups={"A": 3}), TypeError, "groups: the group of sample 'A' must be a string, not 3"),
    (dict(groups="x"), TypeError, "groups must be a dict sample -> group name or one group name per sample, not 'x'"),
    (dict(groups={"A": "x"}, shared=False), ValueError,
     "groups are given with shared=False: groups are for the shared model (shared=True)"),
    (dict(shared="yes"), ValueError, "shared must be True or False, not 'yes'"),
    (dict(shared=True, method="exact"), ValueError, "shared is not used by method='exact'"),
])
def test_bad_groups_are_refused_naming_the_argument(screen, options, error, message):
    from kestrov_tools import fit
    table, guides, _ = screen
    with pytest.raises(error) as raised:
        fit(table, guides, progress=False, **options)
    assert type(raised.value) is error and str(raised.value) == message


def test_groups_reach_the_engine():
    table, guides, _ = shared_screen(n_genes=6, shared=2, specific=1)
    result = quiet_fit(table, guides, noise="sample", groups={"A": "x", "B": "x"})
    assert list(result.raw["groups"]) == [0, 0, 1]
    assert set(result.interactions.group) == {"x", "C"}


def test_plot_shared(tmp_path, shared_fit, screen):
    pytest.importorskip("matplotlib")
    from kestrov_tools.report.plots import plot_all, plot_shared, shared_sets
    kinds = [kind for kind, _, _ in shared_sets(shared_fit)]
    assert kinds == ["shared"] * 6 + ["line-specific"] * 3
    assert str(tmp_path / "shared.png") in plot_all(shared_fit, str(tmp_path))
    table, guides, _ = screen
    with pytest.raises(ValueError, match="not of the shared model"):
        plot_shared(quiet_fit(table, guides, noise="sample"), str(tmp_path / "x.png"))
