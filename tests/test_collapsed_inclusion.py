"""Interaction calls with the genes' effects integrated out: against the exact Bayes factor of each cell's own model."""
import warnings

import numpy as np
import pytest

from kestrov_tools import fit, lfc, simulate_counts


def exact_cell(result, gene_a, gene_b, sample):
    """w and the slab mean of the pair cell (gene_a, gene_b, sample) in the linear model of the observations
    holding either gene in that sample: y_a, y_b ~ N(0, 1/p_y) and s ~ N(0, 1/p_s) with probability rho, x,
    r (1 here), the intercept and the precision at the fit's values, rho and p_s those the calls report:
    y integrated exactly."""
    raw, obs = result.raw, result.observations
    guide_gene = dict(zip(result.guides.guide, result.guides.gene))
    x = dict(zip(result.guides.guide, np.asarray(raw["x_m"])))
    l = list(result.genes["sample"].unique()).index(sample)
    genes = [[guide_gene.get(g) for g in row] for row in obs[["guide1", "guide2"]].itertuples(index=False)]
    mine = np.array([(gene_a in gs or gene_b in gs) for gs in genes]) & (obs["sample"] == sample).to_numpy()
    Z = np.zeros((mine.sum(), 3))
    for k, (row, gs) in enumerate(zip(obs[mine][["guide1", "guide2"]].itertuples(index=False),
                                      [gs for gs, m in zip(genes, mine) if m])):
        for guide, gene in zip(row, gs):
            if gene in (gene_a, gene_b):
                Z[k, (gene_a, gene_b).index(gene)] += x[guide]
        Z[k, 2] = gene_a in gs and gene_b in gs
    e = (obs.observed - obs.intercept).to_numpy()[mine]
    h = obs.weight.to_numpy()[mine] * (np.asarray(raw["alpha"]) / np.asarray(raw["beta"]))[l]
    p_y = 0.1 / raw["scale"] ** 2
    p_s, rho = result.hyperparameters["p_s_2"], result.hyperparameters["rho_2"]

    def fitted(columns, prior):
        P = np.diag(prior) + (Z[:, columns] * h[:, None]).T @ Z[:, columns]
        b = Z[:, columns].T @ (h * e)
        return np.linalg.solve(P, b), 0.5 * b @ np.linalg.solve(P, b) - 0.5 * np.linalg.slogdet(P)[1]

    mean, with_s = fitted([0, 1, 2], [p_y, p_y, p_s])
    _, without = fitted([0, 1], [p_y, p_y])
    logit = np.log(rho / (1 - rho)) + 0.5 * np.log(p_s) + with_s - without
    return 1 / (1 + np.exp(-logit)), mean[2]


@pytest.fixture(scope="module")
def paralog_fit():
    counts, sheet, guides, _ = simulate_counts("pairs", n_genes=40, families=True, n_samples=2, replicates=2, seed=0,
                                               noise=0.3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # x and r fixed at 1: the cell's model is then linear, and mean field's <x^2> is x^2
        return fit(lfc(counts, sheet, guides=guides), guides, progress=False, noise="sample", efficacy="guide",
                   p_x=1e12, p_r=1e12, tol=1e-10)


def test_pair_calls_integrate_their_genes_effects_out(paralog_fit):
    pairs, learned = paralog_fit.pairs, paralog_fit.hyperparameters
    # rho and p_s learned from these w, as the engine learns its own from mean field's
    assert learned["rho_2"] == pytest.approx(pairs.probability.mean(), rel=1e-6)
    assert learned["rho_2"] > 1.2 * float(np.asarray(paralog_fit.raw["rho"])[0])
    exact = np.array([exact_cell(paralog_fit, a, b, s) for a, b, s in zip(pairs.gene1, pairs.gene2, pairs["sample"])])
    assert np.allclose(pairs.probability, exact[:, 0], atol=2e-3)
    slab = np.abs(exact[:, 0]) > 0.01
    assert np.allclose((pairs.effect / pairs.probability)[slab], exact[slab, 1], rtol=2e-3, atol=1e-3)
    # mean field's own w (its genes' effects at their means) are not these: where it leaves a cell in the
    # spike, the genes have taken up part of its signal (0.04 against 0.37 here)
    mean_field = np.sort(np.asarray(paralog_fit.raw["s_w"]))
    assert np.abs(mean_field - np.sort(exact[:, 0])).max() > 0.2


def test_paralog_pair_calls_find_what_the_z_test_finds_at_fewer_false_calls():
    # Every gene with one partner: mean field alone found 183 of the z-test's 203 true calls here.
    from kestrov_tools.peers import pair_scores
    key = ["gene1", "gene2", "sample"]
    ours, theirs = np.zeros(2, int), np.zeros(2, int)
    for seed in range(3):
        counts, sheet, guides, truth = simulate_counts("pairs", n_genes=600, families=True, n_samples=3, seed=seed)
        fold_changes = lfc(counts, sheet, guides=guides)
        cells = truth["interactions"][key + ["effect"]].rename(columns={"effect": "truth"})
        cells = cells.merge(fit(fold_changes, guides, progress=False).pairs[key + ["effect", "hit"]], on=key) \
            .merge(pair_scores(fold_changes, guides)[key + ["naive", "call"]], on=key)
        for tally, called, estimate in ((ours, cells.hit, cells.effect), (theirs, cells.call, cells.naive)):
            right = called & (cells.truth != 0) & (np.sign(estimate) == np.sign(cells.truth))
            tally += [right.sum(), (called & ~right).sum()]
    assert ours[0] >= 0.98 * theirs[0] and ours[1] <= theirs[1] / 2, (ours, theirs)


def test_fixed_priors_stay_fixed_in_the_calls():
    counts, sheet, guides, _ = simulate_counts("pairs", n_genes=20, families=True, n_samples=2, replicates=2, seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = fit(lfc(counts, sheet, guides=guides), guides, progress=False, learn_rho=False, learn_p_s=False,
                     rho=0.2)
    assert result.hyperparameters["rho_2"] == 0.2
    assert result.hyperparameters["p_s_2"] == float(np.asarray(result.raw["p_s"])[0])
