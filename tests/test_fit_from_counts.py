"""The whole path through kestrov_tools.fit: read counts and a sample sheet to calls at every order."""
import os

import numpy as np
import pandas as pd
import pytest

from kestrov_tools import fit, simulate_counts

DATA = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "data", "dede2020")


@pytest.mark.parametrize("library", ["pairs", "triples"])
def test_calls_from_counts_recover_the_truth_at_every_order(library):
    counts, samples, guides, truth = simulate_counts(library, seed=0)
    result = fit(counts, guides, samples=samples, progress=False)
    assert result.qc is not None and len(result.qc) == len(samples)
    genes = result.genes.merge(truth["y"], on=["gene", "sample"])
    assert np.corrcoef(genes.effect, genes.y)[0, 1] >= 0.995
    orders = sorted(result.interactions.order.unique())
    assert orders == ([2] if library == "pairs" else [2, 3])
    for k in orders:
        width = ["gene%d" % (p + 1) for p in range(k)]
        cells = result.order(k).merge(truth["interactions"][truth["interactions"].order == k][width + ["sample", "effect"]],
                                      on=width + ["sample"], suffixes=("", "_true"))
        hit = cells.lfsr < 0.05
        wrong = hit & ((cells.effect_true == 0) | (np.sign(cells.effect_true) != np.sign(cells.effect)))
        strong = cells.effect_true.abs() > 0.6
        assert np.corrcoef(cells.effect, cells.effect_true)[0, 1] >= 0.97, k
        assert wrong.sum() <= 0.02 * hit.sum(), k
        assert (hit & strong).sum() >= 0.9 * strong.sum(), k


def test_triples_stand_beside_their_pairs():
    counts, samples, guides, _ = simulate_counts("triples", seed=1)
    result = fit(counts, guides, samples=samples, progress=False, noise="sample")
    triples, pairs = result.triples, result.pairs.set_index(["gene1", "gene2", "sample"]).effect
    row = triples.iloc[0]
    assert row.pair1_effect == pytest.approx(pairs.get((row.gene1, row.gene2, row["sample"]), 0.0))
    assert row.pair3_effect == pytest.approx(pairs.get((row.gene2, row.gene3, row["sample"]), 0.0))


@pytest.fixture(scope="module")
def real_slice():
    """The published paralog screen, the constructs of its first 300 arrays (in the file's order)."""
    counts = pd.read_csv(os.path.join(DATA, "counts.txt.gz"), sep="\t", nrows=3000)
    constructs = pd.read_csv(os.path.join(DATA, "constructs.csv.gz"))
    return fit(counts, os.path.join(DATA, "guides.csv"), samples=os.path.join(DATA, "samples.csv"),
               counts_options=dict(constructs=constructs, construct_column="GENE"), progress=False, noise="sample")


def test_the_real_screen_reads_as_biology(real_slice):
    essential = set(pd.read_csv(os.path.join(DATA, "pan-species-control-essentials-50genes.txt.gz"), sep="\t").Human)
    genes = real_slice.genes
    median = genes.groupby([genes.gene.isin(essential), "sample"]).effect.median()
    assert (median.loc[True] < -1).all()  # essential genes drop out in every cell line
    assert (median.loc[False].abs() < 0.3).all()  # most genes do little against the non-essential controls
    assert (real_slice.qc.correlation > 0.5).all()  # replicates agree
    assert real_slice.pairs.hit.any() and set(real_slice.pairs["sample"]) == {"A549", "HT29", "OVCAR8"}


@pytest.mark.parametrize("seed", [0, 1])
def test_one_replicate_calls_hold_up(seed):
    """One replicate, two constructs a cell: weights that grew with a construct's reads without bound (no
    replicate to measure the growth noise that does not shrink with depth) made 15 % of the calls null."""
    counts, samples, guides, truth = simulate_counts("pairs", n_genes=40, n_samples=4, replicates=1, guide_sets=2,
                                                     efficacy_correlation=0.5, noise=0.2, seed=seed)
    result = fit(counts, guides, samples=samples, progress=False)
    assert (result.fold_changes.noise.source == "control constructs").all()
    cells = result.pairs.merge(truth["interactions"][["gene1", "gene2", "sample", "effect"]],
                               on=["gene1", "gene2", "sample"], suffixes=("", "_true"))
    wrong = cells.hit & ((cells.effect_true == 0) | (np.sign(cells.effect_true) != np.sign(cells.effect)))
    assert cells.hit.sum() > 50 and wrong.sum() <= 0.07 * cells.hit.sum(), (wrong.sum(), cells.hit.sum())
