"""The simple pair scores a fit is compared with: double minus both singles, its z-test, Benjamini-Hochberg."""
import math

import numpy as np
import pandas as pd
import pytest

from kestrov_tools import lfc, simulate_counts
from kestrov_tools.calls.baselines import bh_adjusted, pair_scores

GUIDES = pd.DataFrame({"guide": ["A1", "A2", "B1", "C1", "D1", "N1"], "gene": ["A", "A", "B", "C", "D", "NT"],
                       "control": ["", "", "", "", "", "yes"]})
ROWS = [  # guide1, guide2, guide3, sample, lfc
    ("A1", "N1", "", "S1", 1.0), ("N1", "A2", "", "S1", 3.0),  # single A: mean 2, variance 2
    ("B1", "N1", "", "S1", -1.0), ("N1", "B1", "", "S1", 0.0),  # single B: mean -0.5, variance 0.5
    ("C1", "N1", "", "S1", -2.0),  # single C: one observation
    ("A1", "B1", "", "S1", 2.0), ("B1", "A2", "", "S1", 4.0), ("A2", "B1", "", "S1", 3.0),  # AB: mean 3, variance 1
    ("A1", "C1", "", "S1", 0.5), ("C1", "A2", "", "S1", 1.5),  # AC: mean 1, variance 0.5
    ("B1", "D1", "", "S1", 1.0),  # D has no single
    ("N1", "N1", "", "S1", 5.0), ("A1", "B1", "C1", "S1", 100.0), ("A1", "A2", "B1", "S1", 3.0),  # none; ABC; AB again
    ("A1", "N1", "", "S2", 1.0), ("B1", "N1", "", "S2", 2.0), ("A1", "B1", "", "S2", 0.0),  # one observation each
]


@pytest.fixture(scope="module")
def hand_made():
    table = pd.DataFrame(ROWS, columns=["guide1", "guide2", "guide3", "sample", "lfc"])
    return pair_scores(table, GUIDES).set_index(["gene1", "gene2", "sample"])


def test_naive_score_and_z_test_on_a_hand_made_table(hand_made):
    ab, ac = hand_made.loc[("A", "B", "S1")], hand_made.loc[("A", "C", "S1")]
    # AB's doubles: three pairs and (A1, A2, B1), which holds no third gene; ABC's construct is no double
    assert (ab.n_double, ab.n_single1, ab.n_single2) == (4, 2, 2)
    assert ab.double == pytest.approx(3.0) and ab.naive == pytest.approx(3.0 - 2.0 + 0.5)
    assert ab.se == pytest.approx(math.sqrt(2.0 / 3 / 4 + 2.0 / 2 + 0.5 / 2))
    # C's single is one observation: the pooled within-group variance of S1, (2 + 0.5 + 2 + 0.5) / (1 + 1 + 3 + 1)
    assert ac.naive == pytest.approx(1.0 - 2.0 + 2.0)
    assert ac.se == pytest.approx(math.sqrt(0.5 / 2 + 2.0 / 2 + (5.0 / 6) / 1))
    from scipy.stats import norm
    for cell in (ab, ac):
        assert cell.z == pytest.approx(cell.naive / cell.se)
        assert cell.p == pytest.approx(2 * norm.sf(abs(cell.z)), rel=1e-12)
    p = sorted([ab.p, ac.p])
    assert sorted([ab.q, ac.q]) == pytest.approx([min(2 * p[0], p[1]), p[1]])
    assert not ab.call and not ac.call


def test_degenerate_groups_give_nan_and_no_call(hand_made):
    bd = hand_made.loc[("B", "D", "S1")]
    assert bd.n_single2 == 0 and math.isnan(bd.single2) and math.isnan(bd.naive) and math.isnan(bd.p)
    # S2: every group one observation, so no variance at all: the score, but no test
    s2 = hand_made.loc[("A", "B", "S2")]
    assert s2.naive == pytest.approx(0.0 - 1.0 - 2.0)
    assert math.isnan(s2.se) and math.isnan(s2.p) and math.isnan(s2.q) and not s2.call
    assert hand_made.index.tolist() == [("A", "B", "S1"), ("A", "C", "S1"), ("B", "D", "S1"), ("A", "B", "S2")]


@pytest.mark.parametrize("rows, pairs", [
    ([("A1", "N1", "S1", 1.0), ("B1", "N1", "S1", 2.0)], 0),  # no double
    ([("A1", "N1", "S1", 1.0), ("A2", "N1", "S1", 1.0), ("B1", "N1", "S1", 1.0), ("B1", "N1", "S1", 1.0),
      ("A1", "B1", "S1", 1.0), ("A2", "B1", "S1", 1.0)], 1),  # no spread anywhere: no standard error
])
def test_screens_without_a_test_give_no_call(rows, pairs):
    scores = pair_scores(pd.DataFrame(rows, columns=["guide1", "guide2", "sample", "lfc"]), GUIDES)
    assert len(scores) == pairs and not scores.call.any() and scores.p.isna().all()
    assert list(scores.columns) == ["gene1", "gene2", "sample", "n_double", "n_single1", "n_single2", "double",
                                    "single1", "single2", "naive", "se", "z", "p", "q", "call"]


def test_singles_stay_with_their_gene_when_names_sort_against_codes():
    guides = pd.DataFrame({"guide": ["Z1", "B1", "N1"], "gene": ["Z", "B", "NT"], "control": ["", "", "yes"]})
    rows = [("Z1", "N1", "S1", -3.0), ("Z1", "N1", "S1", -2.0), ("B1", "N1", "S1", 1.0), ("B1", "N1", "S1", 2.0),
            ("Z1", "B1", "S1", 0.0)]
    got = pair_scores(pd.DataFrame(rows, columns=["guide1", "guide2", "sample", "lfc"]), guides).iloc[0]
    assert (got.gene1, got.gene2, got.single1, got.single2) == ("B", "Z", 1.5, -2.5)


def direct_bh(p, level):
    """Called: every p at most the largest p_(k) with p_(k) <= k level / m, m the number of finite p."""
    finite = np.sort(p[np.isfinite(p)])
    m = len(finite)
    passed = [finite[k - 1] for k in range(1, m + 1) if finite[k - 1] <= k * level / m]
    return np.isfinite(p) & (p <= max(passed)) if passed else np.zeros(len(p), dtype=bool)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_benjamini_hochberg_matches_a_direct_computation(seed):
    rng = np.random.default_rng(seed)
    p = np.concatenate([rng.uniform(0, 1, 150), rng.uniform(0, 1e-3, 30), [0.0, 1.0, 0.01, 0.01, np.nan]])
    p = p[rng.permutation(len(p))]
    q = bh_adjusted(p)
    assert np.isnan(q[np.isnan(p)]).all() and (q[~np.isnan(p)] >= p[~np.isnan(p)]).all()
    for level in (0.001, 0.05, 0.2):
        assert ((q <= level) == direct_bh(p, level)).all(), level
    from scipy.stats import false_discovery_control
    assert q[~np.isnan(p)] == pytest.approx(false_discovery_control(p[~np.isnan(p)]), rel=1e-12)
    assert bh_adjusted(np.array([np.nan, np.nan])).tolist() == pytest.approx([np.nan, np.nan], nan_ok=True)


@pytest.mark.parametrize("level", [0, 1, 1.5, float("nan"), True, "0.05"])
def test_a_level_outside_zero_and_one_is_refused(level):
    with pytest.raises(ValueError) as error:
        pair_scores(pd.DataFrame(ROWS[:2], columns=["guide1", "guide2", "guide3", "sample", "lfc"]), GUIDES,
                    level=level)
    assert str(error.value) == "level must lie between 0 and 1, not %r" % (level,)


def test_an_unannotated_guide_is_named():
    table = pd.DataFrame([("A1", "X9", "S1", 1.0)], columns=["guide1", "guide2", "sample", "lfc"])
    with pytest.raises(ValueError) as error:
        pair_scores(table, GUIDES)
    assert str(error.value) == "row 0: guide 'X9' in guide2 has no annotation (not in the guide annotation)"


@pytest.mark.parametrize("seed", [1, 2])
def test_z_test_recovers_planted_interactions_of_a_paralog_library(seed):
    counts, samples, guides, truth = simulate_counts("pairs", n_genes=120, families=True, n_samples=2,
                                                     interaction_rate=0.3, seed=seed)
    cells = truth["interactions"].query("order == 2")[["gene1", "gene2", "sample", "effect"]]
    got = cells.merge(pair_scores(lfc(counts, samples, guides=guides), guides), on=["gene1", "gene2", "sample"])
    assert len(got) == len(cells) == 120
    true = got.call & (got.effect != 0) & (np.sign(got.effect) == np.sign(got.naive))
    strong = got.effect.abs() > 0.6
    assert (true & strong).sum() >= 0.9 * strong.sum() and strong.sum() >= 15
    assert (got.call & ~true).sum() <= 1
    assert np.corrcoef(got.naive, got.effect)[0, 1] >= 0.95
