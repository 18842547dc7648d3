"""Interaction calls with the genes' effects integrated out: against the exact Bayes factor of each cell's own
model, and against a dense solve of the joint Gaussian of the y cells and the cell from the observations table."""
import warnings

import numpy as np
import pandas as pd
import pytest

import library_screens
import sds_reference
from kestrov_tools import fit, lfc, simulate_counts
from kestrov_tools.calls import posterior_sds as uncertainty
from kestrov_tools.design.coded_screen import engine_columns


def exact_cell(result, gene_a, gene_b, sample):
    """w and the slab mean of the pair cell (gene_a, gene_b, sample) in the linear model of the observations
    holding either gene in that sample: y_a, y_b ~ N(0, 1/p_y) and s ~ N(0, 1/p_s) with probability rho, x,
    r (1 here), the intercept (and the doubles' offset) and the precision at the fit's values, rho and p_s those the calls report:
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
    e = (obs.observed - obs.intercept - obs.get("offset", 0.0)).to_numpy()[mine]  # the doubles' offset too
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
    from kestrov_tools.calls.baselines import pair_scores
    key = ["gene1", "gene2", "sample"]
    ours, theirs = np.zeros(2, int), np.zeros(2, int)
    for seed in range(3):
        counts, sheet, guides, truth = simulate_counts("pairs", n_genes=600, families=True, n_samples=3, seed=seed)
        fold_changes = lfc(counts, sheet, guides=guides)
        cells = truth["interactions"][key + ["effect"]].rename(columns={"effect": "truth"})
        cells = cells.merge(fit(fold_changes, guides, progress=False).pairs[key + ["effect", "hit", "lfsr"]], on=key) \
            .merge(pair_scores(fold_changes, guides)[key + ["naive", "call"]], on=key)
        for tally, called, estimate in ((ours, cells.hit, cells.effect), (theirs, cells.call, cells.naive)):
            right = called & (cells.truth != 0) & (np.sign(estimate) == np.sign(cells.truth))
            tally += [right.sum(), (called & ~right).sum()]
        assert (cells.lfsr[cells.hit] <= 0.2).all()
    # No call above an own lfsr of 0.2 costs 17 right calls here (186 of the z-test's 203; 203 by s-value
    # alone), each of lfsr 0.21 to 0.68 on its own.
    assert ours[0] >= 0.9 * theirs[0] and ours[1] <= theirs[1] / 2, (ours, theirs)


def test_fixed_priors_stay_fixed_in_the_calls():
    counts, sheet, guides, _ = simulate_counts("pairs", n_genes=20, families=True, n_samples=2, replicates=2, seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = fit(lfc(counts, sheet, guides=guides), guides, progress=False, learn_rho=False, learn_p_s=False,
                     rho=0.2)
    assert result.hyperparameters["rho_2"] == 0.2
    assert result.hyperparameters["p_s_2"] == float(np.asarray(result.raw["p_s"])[0])


def pair_screen(seed=0, faint=None, **options):
    """Fold changes of a paralog pair screen (weights, control guides, outliers, efficacy per line), its
    annotation, and with faint=(factor): the single constructs of its first strongly interacting pair
    weighted down by factor, so its genes' effects hold nearly all of the cell's information."""
    counts, sheet, guides, truth = simulate_counts("pairs", n_genes=24, families=True, n_samples=2, replicates=2,
                                                   seed=seed, outliers=0.05, efficacy_correlation=0.8, **options)
    table = lfc(counts, sheet, guides=guides).table.copy()
    if faint is not None:
        cells = truth["interactions"]
        pair = tuple(cells[cells.effect.abs() > 0.5].iloc[0][["gene1", "gene2"]])
        gene = dict(zip(guides.guide, guides.gene))
        held = table.guide1.map(gene).isin(pair).astype(int) + table.guide2.map(gene).isin(pair)
        table.loc[held == 1, "weight"] *= faint
    return table, guides


def triple_screen():
    """A triple library with pairs and singles through controls, outliers and uneven weights, as a table."""
    (guides, samples, values, genes), _, _ = library_screens.triple_library(seed=1, n_genes=6, outliers=0.05)
    names = np.array(["g%d" % i for i in range(len(genes))])
    table = pd.DataFrame({"guide%d" % (k + 1): names[guides[:, k]] for k in range(3)})
    table["sample"], table["lfc"] = np.array(["S1", "S2"])[samples], values
    table["weight"] = np.random.default_rng(1).uniform(0.3, 3.0, len(values))
    control = genes == genes.max()
    annotation = pd.DataFrame({"guide": names, "gene": np.where(control, "CTRL", ["G%d" % g for g in genes]),
                               "control": np.where(control, "yes", "no")})
    return table, annotation


def unobserved(annotation, n_genes=3):
    """The annotation with genes no observation holds, two guides each, and a control guide no observation holds."""
    extra = pd.DataFrame({"guide": ["U%d_%d" % (g, k) for g in range(n_genes) for k in (1, 2)] + ["CTRL_unused"],
                          "gene": ["U%d" % g for g in range(n_genes) for _ in (1, 2)] + ["CTRL"],
                          "control": ["no"] * 2 * n_genes + ["yes"]})
    return pd.concat([annotation, extra], ignore_index=True)


def fitted_with_slabs(table, annotation, monkeypatch, **options):
    """A fit's result and what effect_sds gave its calls (slab variance, f, slab mean per cell, engine order)."""
    seen = []
    real = uncertainty.effect_sds
    monkeypatch.setattr(uncertainty, "effect_sds", lambda *a, **k: seen.append(real(*a, **k)) or seen[-1])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = fit(table, annotation, progress=False, **options)
    return result, dict(zip(("slab", "f", "mean"), seen[0][2:]))


DESIGNS = {
    "pairs: weights, outliers, efficacy per line": (lambda: pair_screen(), {}),
    "pairs whose singles of one cell are faint": (lambda: pair_screen(faint=1e-4), {}),
    "triples through controls, uneven weights": (triple_screen, {}),
    "pairs: one efficacy per guide, a precision per observation": (lambda: pair_screen(seed=2),
                                                                   dict(efficacy="guide", noise="observation")),
}


@pytest.mark.parametrize("design, options", DESIGNS.values(), ids=DESIGNS.keys())
def test_calls_are_the_dense_joint_solve_of_each_cell(design, options, monkeypatch):
    table, annotation = design()
    annotation = unobserved(annotation)
    result, slabs = fitted_with_slabs(table, annotation, monkeypatch, **options)
    gene_names = engine_columns(table, annotation).gene_names
    raw = result.raw
    first = sds_reference.joint_cells(result, gene_names, priors="engine")  # the slab as first formed
    np.testing.assert_allclose(slabs["f"], first.f, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(slabs["slab"], first["var"], rtol=1e-9)
    np.testing.assert_allclose(slabs["mean"], first["mean"], rtol=1e-9, atol=1e-12)
    # the tables: w and the effect with rho and p_s as the calls learned them
    calls = sds_reference.joint_cells(result, gene_names)
    calls["rbar"] = np.asarray(raw["cell_r"])
    key = ["gene1", "gene2", "gene3", "sample"]
    both = result.interactions.merge(calls, on=key, validate="one_to_one")
    assert len(both) == len(calls)
    np.testing.assert_allclose(both.probability, both.w, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(both.effect, both.w * both["mean"] * both.rbar, rtol=1e-9, atol=1e-12)


def efficacies_held(monkeypatch):
    """The calls with every guide's efficacy held at its mean: each x cell's column in the calls' Gaussian 0."""
    real = uncertainty.slot_columns
    monkeypatch.setattr(uncertainty, "slot_columns", lambda *a: (lambda g, slope, square: (g, 0 * slope, square))(
        *real(*a)))


WIDENED = {  # the median widening of a slab's variance: at least, at most
    "pairs: efficacy per line (q learned)": (lambda: pair_screen(), {}, (1.01, np.inf)),
    "triples through controls": (triple_screen, {}, (1.001, np.inf)),
    # the guide's other line holds its one efficacy: the cell gives up little
    "pairs: one efficacy per guide": (lambda: pair_screen(seed=2), dict(efficacy="guide"), (1 + 1e-6, 1.01)),
    "pairs: efficacies held by their prior": (lambda: pair_screen(), dict(efficacy="guide", p_x=1e12), (1, 1)),
}


@pytest.mark.parametrize("design, options, widened", WIDENED.values(), ids=WIDENED.keys())
def test_a_guides_efficacy_never_narrows_a_cell_and_widens_what_it_trades_against(design, options, widened,
                                                                                   monkeypatch):
    # Integrating more of what trades against a cell can only take information from it: every slab is at least
    # as wide as with the efficacies held, wider where a guide's efficacy in the line is free to vary; where
    # the prior holds every efficacy, the same.
    table, annotation = design()
    _, free = fitted_with_slabs(table, annotation, monkeypatch, **options)
    monkeypatch.undo()
    efficacies_held(monkeypatch)
    _, held = fitted_with_slabs(table, annotation, monkeypatch, **options)
    ratio = free["slab"] / held["slab"]
    assert ratio.min() >= 1 - 1e-9 and (free["f"] >= held["f"] - 1e-9).all()
    low, high = widened
    if low == high:
        np.testing.assert_allclose(ratio, 1, rtol=1e-6)
    else:
        assert low < np.median(ratio) < high


def test_a_cell_whose_genes_hold_its_information_shrinks_to_the_prior(monkeypatch):
    # Its singles all but unweighted, a pair's double constructs tell its genes' effects from its interaction
    # only through how its guides' efficacies differ: the genes hold nearly all of it, and it is not called.
    # That pair is G1-G2 (codes 0 and 1) in this screen.
    clear, _ = fitted_with_slabs(*pair_screen(), monkeypatch)
    faint, slabs = fitted_with_slabs(*pair_screen(faint=1e-4), monkeypatch)
    mine = [(cells.gene1 == "G1") & (cells.gene2 == "G2") for cells in (clear.pairs, faint.pairs)]
    assert (clear.pairs[mine[0]].probability > 0.9).all() and (clear.pairs[mine[0]].effect.abs() > 0.5).all()
    held = slabs["f"][(np.asarray(faint.raw["cell_genes"])[:, :2] == [0, 1]).all(axis=1)]
    assert len(held) == 2 and (held > 0.8).all() and held.max() == slabs["f"].max()
    assert (faint.pairs[mine[1]].probability < 0.05).all() and (faint.pairs[mine[1]].effect.abs() < 0.01).all()


def same_tables(narrow, wide, rtol=1e-9):
    """The interactions, the observed genes' rows and their guides' rows of two fits agree (a control guide's
    efficacy is the prior's, relative to every control guide the annotation lists)."""
    pd.testing.assert_frame_equal(narrow.interactions, wide.interactions, rtol=rtol, atol=1e-12)
    genes = wide.genes[wide.genes.gene.isin(narrow.genes.gene)].reset_index(drop=True)
    pd.testing.assert_frame_equal(narrow.genes, genes, rtol=rtol, atol=1e-12)
    guides = [table[table.gene.isin(genes.gene)].reset_index(drop=True) for table in (narrow.guides, wide.guides)]
    pd.testing.assert_frame_equal(*guides, rtol=rtol, atol=1e-12)


def test_genes_the_annotation_lists_beyond_the_screen_change_no_table():
    # More genes than one block of y cells is solved jointly: they stand apart from every observed one.
    table, annotation = pair_screen()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        narrow = fit(table, annotation, progress=False)
        wide = fit(table, unobserved(annotation, n_genes=2100), progress=False)
    assert len(wide.genes) > len(narrow.genes) + 4000 and len(narrow.hits) > 0
    same_tables(narrow, wide)
    # a gene no observation holds keeps its prior's effect and sd: no NaN in any table
    assert wide.genes.notna().all().all() and wide.gene_summary.drop(columns="direction").notna().all().all()


@pytest.mark.parametrize("efficacy", ["sample", "guide"])
def test_guides_of_screened_genes_that_no_observation_holds_change_no_fit(efficacy):
    """An annotation listing more guides of a screened gene than the screen used (a library's whole annotation,
    constructs dropped): those guides sit at their prior, move nothing and take no part in their gene's mean.
    They once entered the rescaling moves and the gene's mean efficacy: another fit, other effects and sds."""
    table, annotation = pair_screen()
    genes = annotation[annotation.control != "yes"].gene.unique()[:5]
    extra = pd.DataFrame({"guide": ["%s_unused" % g for g in genes], "gene": genes, "control": "no"})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        narrow = fit(table, annotation, progress=False, efficacy=efficacy)
        wide = fit(table, pd.concat([annotation, extra], ignore_index=True), progress=False, efficacy=efficacy)
    assert narrow.n_iterations == wide.n_iterations
    np.testing.assert_allclose(narrow.elbo, wide.elbo, rtol=1e-12)
    pd.testing.assert_frame_equal(narrow.interactions, wide.interactions, rtol=1e-9, atol=1e-12)
    pd.testing.assert_frame_equal(narrow.genes, wide.genes, rtol=1e-9, atol=1e-12)
    used = wide.guides[~wide.guides.guide.isin(extra.guide)].reset_index(drop=True)
    pd.testing.assert_frame_equal(narrow.guides, used, rtol=1e-9, atol=1e-12)
    unused = wide.guides[wide.guides.guide.isin(extra.guide)]
    assert len(unused) == len(extra) and unused.efficacy.isna().all() and unused.sd.isna().all()


def library_annotation(annotation, n_genes=400, seed=0):
    """A whole library's annotation around a screen's (whose genes' guides are contiguous): after each gene's
    guides two more of that gene, and between the genes n_genes genes of four guides that no observation
    holds (a library's order: the screen's guides and genes keep theirs, and so their codes' order)."""
    gaps = np.bincount(np.random.default_rng(seed).integers(0, annotation.gene.nunique(), n_genes),
                       minlength=annotation.gene.nunique())
    rows, unseen = [], 0
    for (gene, guides), gap in zip(annotation.groupby("gene", sort=False), gaps):
        control = guides.control.iloc[0]
        more = ["%s_more%d" % (gene, k) for k in (1, 2)]
        rows.append(pd.concat([guides, pd.DataFrame({"guide": more, "gene": gene, "control": control})]))
        genes = ["L%d" % g for g in range(unseen, unseen + gap) for _ in range(4)]
        rows.append(pd.DataFrame({"guide": ["%s_g%d" % (g, k % 4) for k, g in enumerate(genes)], "gene": genes,
                                  "control": ""}))
        unseen += gap
    return pd.concat(rows, ignore_index=True)


def test_a_library_annotation_gives_the_calls_of_the_observed_guides_alone():
    # A library's annotation lists far more guides and genes than a screen observes (a published paralog
    # library's: 9,194 guides of 2,060 genes, where its screen observed 1,457 guides); unobserved guides once
    # entered their genes' moves and means, and a pair's effect then ran far beyond the data. The two
    # annotations must give one set of calls.
    table, observed = pair_screen()
    library = library_annotation(observed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        narrow, wide = (fit(table, annotation, progress=False) for annotation in (observed, library))
    assert len(library) > 20 * len(observed) and len(wide.genes) > 10 * len(narrow.genes)
    pd.testing.assert_frame_equal(narrow.interactions, wide.interactions, rtol=1e-9, atol=1e-12)
    genes = wide.genes[wide.genes.gene.isin(narrow.genes.gene)].reset_index(drop=True)
    pd.testing.assert_frame_equal(narrow.genes, genes, rtol=1e-9, atol=1e-12)
    used = wide.guides[wide.guides.guide.isin(observed.guide)].set_index("guide").loc[narrow.guides.guide]
    pd.testing.assert_frame_equal(narrow.guides, used.reset_index()[narrow.guides.columns], rtol=1e-9, atol=1e-12)
    unused = wide.guides[~wide.guides.guide.isin(observed.guide) & wide.guides.gene.isin(narrow.genes.gene)]
    assert len(unused) == 2 * narrow.genes.gene.nunique() and unused.efficacy.isna().all() and unused.sd.isna().all()
    # no pair's interaction beyond what any value of the screen holds
    assert narrow.hits.shape[0] >= 1 and narrow.pairs.effect.abs().max() < table.lfc.abs().max()
