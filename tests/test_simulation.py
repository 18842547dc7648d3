"""Simulated read counts of pair, triple and four-guide libraries, and the truth they come from."""
import numpy as np
import pandas as pd
import pytest

from kestrov_tools import engine_columns, lfc, simulate, simulate_counts


def genes_per_construct(counts, guides):
    gene = dict(zip(guides.guide, guides.gene))
    slots = counts.filter(regex=r"^guide\d$").apply(lambda column: column.map(gene))
    return slots, (slots != "CTRL").sum(axis=1)


@pytest.mark.parametrize("library, width", [("pairs", 2), ("triples", 3), ("quads", 4)])
def test_libraries_have_their_real_shape(library, width):
    counts, samples, guides, truth = simulate_counts(library, n_genes=6, guides_per_gene=2, n_samples=2,
                                                     replicates=3, seed=1)
    slots, targeting = genes_per_construct(counts, guides)
    assert slots.shape[1] == width and slots.notna().all().all()
    # every order below the library's width is measured through control guides, and controls alone
    assert set(targeting) == set(range(width + 1))
    assert (targeting == 0).sum() == 50
    distinct = slots.apply(lambda row: len(set(row) - {"CTRL"}), axis=1)
    assert (distinct == targeting).all()  # one guide per gene in a construct
    assert list(samples.columns) == ["library", "sample", "replicate", "reference"]
    assert list(samples.library) == ["S1_r1", "S1_r2", "S1_r3", "S2_r1", "S2_r2", "S2_r3"]
    assert (samples.reference == "plasmid").all()
    assert all(counts[l].dtype.kind == "i" and (counts[l] >= 0).all() for l in list(samples.library) + ["plasmid"])

    cells = truth["interactions"]
    assert set(cells.order) == set(range(2, width + 1))
    columns = ["gene%d" % (p + 1) for p in range(width)]
    for order, group in cells.groupby("order"):
        named = group[columns[:order]].to_numpy()
        assert (np.sort(named, axis=1) == named).all() and (group[columns[order:]] == "").all().all()
    from math import comb
    assert len(cells) == 2 * sum(comb(6, k) for k in range(2, width + 1))
    observations = truth["observations"]
    assert len(observations) == 2 * len(counts)
    assert np.allclose(observations.main + observations.interaction, observations.lfc)


def test_interactions_add_up_over_every_gene_subset():
    counts, _, guides, truth = simulate_counts("triples", n_genes=5, guides_per_gene=2, n_samples=1,
                                               interaction_rate=0.5, seed=2)
    slots, targeting = genes_per_construct(counts, guides)
    cells = truth["interactions"].set_index(["gene1", "gene2", "gene3"]).effect
    triple = np.flatnonzero(targeting.to_numpy() == 3)[0]
    a, b, c = sorted(slots.iloc[triple])
    want = cells[(a, b, "")] + cells[(a, c, "")] + cells[(b, c, "")] + cells[(a, b, c)]
    assert truth["observations"].interaction[triple] == pytest.approx(want)
    assert (truth["interactions"].effect != 0).mean() > 0.3


def test_counts_come_back_as_the_true_log_fold_changes():
    counts, samples, guides, truth = simulate_counts("pairs", n_samples=2, replicates=2, depth=20000,
                                                     reference_depth=20000, dispersion=0.0, noise=0.02, seed=3)
    result = lfc(counts, samples, guides=guides)
    assert len(result.dropped) == 0 and (result.qc.correlation > 0.99).all()
    out = result.table
    observed = out.groupby(["sample"] + [c for c in out.columns if c.startswith("guide")], observed=True).lfc.mean()
    true = truth["observations"].groupby(["sample", "guide1", "guide2"]).lfc.mean()
    both = pd.concat([observed.rename("observed"), true.rename("true")], axis=1, join="inner")
    assert len(both) == len(true)
    assert np.abs(both.observed - both.true).max() < 0.1
    assert (result.noise.dispersion < 0.01).all()


def test_outlying_constructs_are_a_share_of_each_replicate_and_take_no_library():
    options = dict(library="pairs", n_samples=1, replicates=2, depth=20000, reference_depth=20000, dispersion=0.0,
                   noise=0.02, seed=3)
    clean = lfc(*simulate_counts(**options)[:2]).table
    counts, sheet, _, truth = simulate_counts(outliers=0.05, **options)
    assert truth["observations"].equals(simulate_counts(**options)[3]["observations"])  # the same screen
    for library in sheet.library:  # cut: one construct's jackpot never takes over its library
        assert counts[library].max() < 0.1 * counts[library].sum()
    moved = np.abs(lfc(counts, sheet).table.lfc.to_numpy() - clean.lfc.to_numpy())
    assert 0.02 < (moved > 0.3).mean() < 0.05 and moved.max() < 5.5


def test_count_weights_track_the_error_at_low_depth():
    counts, samples, guides, truth = simulate_counts("pairs", n_genes=16, n_samples=1, replicates=3, depth=25,
                                                     plasmid_sd=1.0, dispersion=0.02, noise=0.05, seed=4)
    result = lfc(counts, samples, guides=guides, min_reference=0)
    out = result.table
    assert len(result.dropped) == 0  # so rows are the count table's, library after library
    error = out.lfc.to_numpy() - np.tile(truth["observations"].lfc.to_numpy(), 3)
    weighted = np.sum(out.weight * error ** 2) / out.weight.sum()
    assert weighted < 0.75 * np.mean(error ** 2)
    low, high = out.weight < out.weight.median(), out.weight >= out.weight.median()
    assert np.mean(error[low] ** 2) > 2 * np.mean(error[high] ** 2)
    # a replicate's own low count does not lower its own weight: depleted constructs stay unlifted
    depleted = np.tile(truth["observations"].lfc.to_numpy(), 3) < -1.5
    assert np.sum(out.weight[depleted] * error[depleted]) / out.weight[depleted].sum() < 0.07  # own counts: 0.12


def test_simulated_counts_reach_the_engine_columns():
    counts, samples, guides, _ = simulate_counts("quads", n_genes=5, guides_per_gene=2, n_samples=2, seed=5)
    result = lfc(counts, samples, guides=guides)
    columns = engine_columns(result, guides)
    assert columns.guides.shape == (len(result.table), 4) and (columns.guides >= 0).all()
    assert [columns.gene_names[g] for g in columns.controls] == ["CTRL"]
    assert columns.sample_names == ["S1", "S2"]


def test_same_seed_same_library():
    first, second = (simulate_counts("triples", n_genes=5, seed=7) for _ in range(2))
    for a, b in zip(first[:3], second[:3]):
        assert a.equals(b)
    assert not first[0].equals(simulate_counts("triples", n_genes=5, seed=8)[0])
    with pytest.raises(ValueError, match="library must be one of 'pairs', 'triples', 'quads', not 'pair'"):
        simulate_counts("pair")


@pytest.mark.parametrize("options, message", [
    (dict(n_controls=0), "n_controls must be an integer >= 1, not 0"),
    (dict(replicates=1.5), "replicates must be an integer >= 1, not 1.5"),
    (dict(depth=0), "depth must be a finite number > 0, not 0"),
    (dict(dispersion=float("nan")), "dispersion must be a finite number >= 0, not nan"),
    (dict(efficacy_correlation=1.5), "efficacy_correlation must be a number from 0 to 1, not 1.5"),
    (dict(efficacy_correlation="high"), "efficacy_correlation must be a number from 0 to 1, not 'high'"),
    (dict(outliers=-0.01), "outliers must be a number from 0 to 1, not -0.01"),
    (dict(outliers=True), "outliers must be a number from 0 to 1, not True"),
    (dict(dead_guides=1), "dead_guides must be a number at least 0 and below 1, not 1"),
    (dict(dead_guides=float("nan")), "dead_guides must be a number at least 0 and below 1, not nan"),
    (dict(combinations=0), "combinations must be a number above 0 and at most 1, not 0"),
    (dict(combinations="half"), "combinations must be a number above 0 and at most 1, not 'half'"),
    (dict(shared_share=1.2), "shared_share must be None or a number from 0 to 1, not 1.2"),
    (dict(shared_share=True), "shared_share must be None or a number from 0 to 1, not True"),
    (dict(shared_share=0.5, sample_spread=-0.1), "sample_spread must be a finite number >= 0, not -0.1"),
    (dict(shared_share=0.5, sample_spread=float("inf")), "sample_spread must be a finite number >= 0, not inf"),
    (dict(double_offset=float("nan")), "double_offset must be a finite number, not nan"),
    (dict(double_offset="low"), "double_offset must be a finite number, not 'low'"),
    (dict(double_offset=True), "double_offset must be a finite number, not True"),
    (dict(sample_spread=0.2), "sample_spread needs shared_share: without it every sample's effect is drawn on "
                              "its own"),
])
def test_simulate_counts_refuses_bad_options(options, message):
    with pytest.raises(ValueError) as error:
        simulate_counts(**options)
    assert str(error.value) == message


def test_simulate_refuses_a_correlation_past_one():
    with pytest.raises(ValueError) as error:
        simulate(efficacy_correlation=-0.1)
    assert str(error.value) == "efficacy_correlation must be a number from 0 to 1, not -0.1"


@pytest.mark.parametrize("options, message", [
    (dict(dead_guides=-0.1), "dead_guides must be a number at least 0 and below 1, not -0.1"),
    (dict(dead_guides=True), "dead_guides must be a number at least 0 and below 1, not True"),
    (dict(combinations=1.5), "combinations must be a number above 0 and at most 1, not 1.5"),
    (dict(double_offset=float("-inf")), "double_offset must be a finite number, not -inf"),
])
def test_simulate_refuses_bad_shares(options, message):
    with pytest.raises(ValueError) as error:
        simulate(**options)
    assert str(error.value) == message


def test_default_draws_are_those_of_before():
    """Screens drawn before dead guides and partial designs came are drawn again bit for bit (values pinned
    from the code before them)."""
    counts, sheet, _, truth = simulate_counts("pairs", n_genes=8, families=True, guides_per_gene=4, n_samples=2,
                                              seed=11, efficacy_correlation=0.5)
    assert len(counts) == 150
    assert counts[list(sheet.library) + ["plasmid"]].sum().tolist() == [76886, 71654, 74625, 70391, 76434, 74979,
                                                                          149549]
    assert truth["x"].x[:4].tolist() == pytest.approx([0.840956900927, 1.123543693651, 1.207865024658,
                                                       0.827634380764], abs=1e-11)
    assert truth["x_by_sample"].x[:3].tolist() == pytest.approx([0.760468507035, 0.92144529482, 1.23846224811],
                                                                abs=1e-11)
    table, _, truth = simulate(n_genes=5, seed=11, efficacy_correlation=0.5, design=0.5)
    assert len(table) == 435
    assert table.lfc[:3].tolist() == pytest.approx([-1.654558148561, -2.104370975144, -3.319102301741], abs=1e-11)
    assert truth["x_by_sample"].x[:2].tolist() == pytest.approx([0.765309293544, 0.87750028783], abs=1e-11)


def test_screens_without_sharing_are_drawn_as_before():
    """Without shared_share a screen is the same bits as before the option came (values pinned from the code
    before it), truth columns included."""
    counts, sheet, _, truth = simulate_counts("triples", n_genes=6, n_samples=3, replicates=1, seed=9,
                                              efficacy_correlation=0.5)
    assert len(counts) == 536
    assert counts[list(sheet.library) + ["plasmid"]].sum().tolist() == [267991, 274547, 271856, 535603]
    cells = truth["interactions"]
    assert list(cells.columns) == ["order", "gene1", "gene2", "gene3", "sample", "effect"]
    assert len(cells) == 105 and (cells.effect != 0).sum() == 9
    assert cells.effect[[27, 28, 29, 36]].tolist() == pytest.approx(
        [0.914427640932, -1.056573420806, 0.380745928252, 0.778429132462], abs=1e-11)
    assert truth["observations"].lfc[:3].tolist() == pytest.approx([-0.888292155804, -0.888292155804,
                                                                    -0.807087246644], abs=1e-11)


@pytest.mark.parametrize("library", ["pairs", "triples"])
def test_a_double_offset_shifts_every_construct_of_two_genes_or_more_and_nothing_else(library):
    plain = simulate_counts(library, n_genes=5, n_samples=2, seed=6)
    counts, _, guides, truth = simulate_counts(library, n_genes=5, n_samples=2, seed=6, double_offset=-0.15)
    _, targeting = genes_per_construct(counts, guides)
    obs, was = truth["observations"], plain[3]["observations"]
    doubles = np.tile(targeting.to_numpy() >= 2, 2)
    assert np.allclose(obs.lfc - was.lfc, np.where(doubles, -0.15, 0.0), atol=1e-12)
    assert (obs.offset == np.where(doubles, -0.15, 0.0)).all() and (was.offset == 0).all()
    assert np.allclose(obs.main + obs.interaction + obs.offset, obs.lfc)
    assert obs.interaction.equals(was.interaction) and truth["interactions"].equals(plain[3]["interactions"])
    table, _, sim = simulate(n_genes=5, seed=6, double_offset=0.2)
    before, _, _ = simulate(n_genes=5, seed=6)
    assert np.allclose(table.lfc - before.lfc, 0.2) and (sim["observations"].offset == 0.2).all()


def shared_screen(**options):
    return simulate_counts(**dict(dict(library="pairs", n_genes=40, guides_per_gene=2, n_samples=4, replicates=1,
                                       guide_sets=1, fills=1, seed=3, interaction_rate={2: 0.5}), **options))


def test_shared_interactions_act_in_every_sample_around_their_common_effect():
    plain = shared_screen()
    counts, _, _, truth = shared_screen(shared_share=0.6, sample_spread=0.2)
    # the same library, gene effects and interacting sets; only the interactions' effects differ
    assert counts.filter(like="guide").equals(plain[0].filter(like="guide"))
    assert truth["y"].equals(plain[3]["y"]) and truth["x_by_sample"].equals(plain[3]["x_by_sample"])
    cells = truth["interactions"]
    acting = cells.groupby(["gene1", "gene2"], sort=False).effect.apply(lambda e: (e != 0).any())
    was = plain[3]["interactions"].groupby(["gene1", "gene2"], sort=False).effect.apply(lambda e: (e != 0).any())
    assert acting.equals(was)

    sets = cells.groupby(["gene1", "gene2"], sort=False)
    kind = sets.kind.first()
    assert (sets.kind.nunique() == 1).all() and (sets.common.nunique() == 1).all()
    assert set(kind[~acting]) == {"none"} and "none" not in set(kind[acting])
    shared = (kind == "shared").sum() / acting.sum()
    assert 0.5 < shared < 0.7, shared  # 0.6 of about 390 interacting sets
    own = cells[cells.kind == "shared"]
    deviation = own.effect - own.common
    assert 0.17 < deviation.std() < 0.23 and (own.effect != 0).all()
    assert 0.85 < own.groupby(["gene1", "gene2"]).common.first().std() < 1.15
    one = cells[cells.kind == "one sample"]
    assert ((one.effect != 0).groupby([one.gene1, one.gene2]).sum() == 1).all() and (one.common == 0).all()
    assert one[one.effect != 0]["sample"].value_counts().min() > 20  # the acting sample drawn among all four
    assert (cells[cells.kind == "none"].effect == 0).all()
    # what the counts grew from: a pair construct's interaction is its pair's effect in that sample
    observations = truth["observations"].assign(gene1=lambda o: o.guide1.str.split("g").str[0],
                                                gene2=lambda o: o.guide2.str.split("g").str[0])
    pairs = observations[~observations.gene1.eq("CTRL") & ~observations.gene2.eq("CTRL")].copy()
    pairs[["gene1", "gene2"]] = np.sort(pairs[["gene1", "gene2"]].to_numpy(), axis=1)
    # genes sort as names here, as the truth's do
    merged = pairs.merge(cells, on=["gene1", "gene2", "sample"], validate="many_to_one")
    assert len(merged) == len(pairs) > 0 and np.allclose(merged.interaction, merged.effect)


@pytest.mark.parametrize("share, spread, kinds", [(0.0, 0.0, {"one sample"}), (1.0, 0.0, {"shared"}),
                                                  (1.0, 0.5, {"shared"})])
def test_sharing_at_its_ends(share, spread, kinds):
    cells = shared_screen(shared_share=share, sample_spread=spread)[3]["interactions"]
    acting = cells[cells.kind != "none"]
    assert set(acting.kind) == kinds
    per_set = acting.groupby(["gene1", "gene2"]).effect
    if share == 0:
        assert (per_set.apply(lambda e: (e != 0).sum()) == 1).all()
    elif spread == 0:
        assert (per_set.nunique() == 1).all() and (acting.effect == acting.common).all()
    else:
        assert 0.4 < (acting.effect - acting.common).std() < 0.6


def efficacy_by_sample(truth):
    x = truth["x_by_sample"].pivot(index="guide", columns="sample", values="x").loc[truth["x"].guide]
    return x.to_numpy(), truth["x"].gene.to_numpy()


@pytest.mark.parametrize("draw", ["table", "counts"])
def test_dead_guides_are_the_share_asked_in_every_sample(draw):
    def run(correlation, dead=0.1):
        if draw == "table":
            return simulate(n_genes=20, guides_per_gene=4, n_samples=3, design=0.01, seed=5, dead_guides=dead,
                            efficacy_correlation=correlation)[-1]
        return simulate_counts("pairs", n_genes=20, guides_per_gene=4, n_samples=3, guide_sets=1, seed=5,
                               dead_guides=dead, efficacy_correlation=correlation)[-1]
    x = run(1.0)["x"]
    # a dead guide works at most 0.05 / 0.4 of its gene's best live one, a live one at least 0.4 / 1.2
    ratio = x.x / x.groupby("gene").x.transform("max")
    dead = (ratio < 0.2).to_numpy()
    assert dead.sum() == 8  # 10 % of 80 guides, exactly
    live = x[~dead].groupby("gene").x
    assert (live.max() / live.min()).max() > 2.2  # the live ones spread over 0.4..1.2, past the old 0.5..1
    assert np.allclose(x.groupby("gene").x.mean(), 1.0)
    # below correlation 1 the same guides are dead, and dead in every sample: below each live guide of their gene
    varied, genes = efficacy_by_sample(run(0.2))
    for gene in np.unique(genes[dead]):
        at = genes == gene
        assert (varied[at & dead].max(axis=0) < varied[at & ~dead].min(axis=0)).all(), gene
    assert not np.allclose(run(1.0, dead=0.0)["x"].x, x.x)


def test_partial_designs_keep_the_share_of_each_gene_sets_combinations():
    def distinct_per_pair(**options):
        counts, _, guides, _ = simulate_counts("pairs", **dict(dict(n_genes=8, guides_per_gene=4, families=True,
                                                                    guide_sets=16, fills=1, seed=2), **options))
        slots, targeting = genes_per_construct(counts, guides)
        names = counts[["guide1", "guide2"]]
        doubles = names[targeting == 2].apply(lambda row: tuple(sorted(row)), axis=1)
        per_pair = doubles.groupby(slots[targeting == 2].apply(lambda row: tuple(sorted(row)), axis=1)).nunique()
        singles = names[targeting == 1].stack()
        return per_pair, singles[~singles.str.startswith("CTRL")].nunique()
    full, singles = distinct_per_pair()
    assert len(full) == 4 and (full == 16).all() and singles == 32
    partial, singles = distinct_per_pair(combinations=0.4)
    assert (partial == 6).all() and singles == 32  # round(0.4 * 16); every guide still screened with controls
    capped, _ = distinct_per_pair(combinations=0.4, guide_sets=5)
    assert (capped == 5).all()
    least, _ = distinct_per_pair(combinations=0.01)
    assert (least == 1).all()

    table = simulate(n_genes=5, guides_per_gene=2, combinations=0.5, seed=3)[0]
    sets = table[["guide1", "guide2", "guide3"]].apply(lambda row: tuple(sorted(g.split("g")[0] for g in row)), axis=1)
    per_set = table.drop_duplicates(["guide1", "guide2", "guide3"]).groupby(sets).size()
    assert len(per_set) == 10 and (per_set == 4).all()  # half of the 2 x 2 x 2 guide triples of each gene triple


@pytest.mark.parametrize("draw", ["table", "counts"])
def test_efficacy_differs_by_sample_at_the_correlation_asked(draw):
    """Below correlation 1 every guide's efficacy differs by sample, still mean 1 over its gene's guides
    there, and every other draw is as at correlation 1 (the truth's gene effects, the interactions)."""
    def run(correlation):
        if draw == "table":
            return simulate(n_genes=40, n_samples=3, design=0.02, seed=4, efficacy_correlation=correlation)[-1]
        return simulate_counts("pairs", n_genes=40, n_samples=3, guide_sets=1, seed=4, efficacy_correlation=correlation)[-1]
    same, varied = run(1.0), run(0.4)
    assert same["x_by_sample"].groupby("guide").x.std().max() == 0
    x = varied["x_by_sample"].pivot(index="guide", columns="sample", values="x")
    correlations = x.corr().to_numpy()[np.triu_indices(3, 1)]
    assert np.all((0.2 < correlations) & (correlations < 0.6)), correlations
    assert np.allclose(varied["x_by_sample"].groupby(["gene", "sample"]).x.mean(), 1.0)
    assert same["y"].equals(varied["y"])
    key = "interaction" if draw == "table" else "interactions"
    assert same[key].equals(varied[key])


def test_families_screen_each_gene_with_its_own_partners_only():
    counts, _, guides, truth = simulate_counts("pairs", n_genes=8, families=True, seed=6)
    slots, targeting = genes_per_construct(counts, guides)
    pairs = slots[targeting == 2].apply(lambda row: tuple(sorted(row, key=lambda g: int(g[1:]))), axis=1)
    assert set(pairs) == {("G1", "G2"), ("G3", "G4"), ("G5", "G6"), ("G7", "G8")}
    assert set(slots[targeting == 1].stack()) - {"CTRL"} == {"G%d" % g for g in range(1, 9)}
    assert len(truth["interactions"]) == 4 * 2


# The whole path, counts to calls, where the engine takes constructs with controls and weights.

def engine_takes_controls():
    import inspect
    import kestrov
    try:
        return "controls" in inspect.signature(kestrov.fit_variational).parameters
    except (TypeError, ValueError):  # no signature to read: the engine before constructs of any width
        return False


needs_engine = pytest.mark.skipif(not engine_takes_controls(),
                                  reason="kestrov.fit_variational takes no controls or weights yet")


def calls_from_counts(library, seed, weights="replicates", **options):
    """(gene effect correlation with the truth, interaction cells with their estimate, lfsr and truth)."""
    import kestrov
    from scipy.stats import norm
    counts, samples, guides, truth = simulate_counts(library, seed=seed, **options)
    columns = engine_columns(lfc(counts, samples, guides=guides, weights=weights), guides)
    fit = {k: np.asarray(v) for k, v in kestrov.fit_variational(**columns.arguments(), noise="sample",
                                                                  max_iterations=300).items()
           if isinstance(v, memoryview)}
    genes = np.asarray(columns.gene_names, dtype=object)
    size = np.bincount(columns.gene_of_guide, minlength=len(genes))
    x = fit["x_m"].reshape(len(columns.gene_of_guide), -1)  # per guide and sample (or one column: per guide)
    mean_x = np.stack([np.bincount(columns.gene_of_guide, x[:, l], len(genes)) for l in range(x.shape[1])], axis=1)
    effect = pd.DataFrame(fit["y_m"] * mean_x / np.maximum(size, 1)[:, None], index=genes, columns=columns.sample_names)
    true_y = truth["y"].pivot(index="gene", columns="sample", values="y")
    gene_r = np.corrcoef(effect.loc[true_y.index, true_y.columns].to_numpy().ravel(), true_y.to_numpy().ravel())[0, 1]
    w, mu, sig = fit["s_w"], fit["s_mu"], fit["s_sig"]
    width = len(truth["interactions"].columns) - 3
    names = [sorted(genes[g] for g in cell if g >= 0) for cell in fit["cell_genes"]]
    cells = pd.DataFrame([[len(n)] + n + [""] * (width - len(n)) for n in names],
                         columns=["order"] + ["gene%d" % (p + 1) for p in range(width)])
    cells["sample"] = np.asarray(columns.sample_names, dtype=object)[fit["cell_sample"]]
    cells["estimate"] = w * mu * fit["cell_r"]
    cells["lfsr"] = (1 - w) + w * norm.cdf(-np.abs(mu) / np.sqrt(sig))
    merged = cells.merge(truth["interactions"], on=list(cells.columns[:-2]), validate="one_to_one")
    assert len(merged) == len(truth["interactions"]) == len(cells)
    return gene_r, merged


@needs_engine
@pytest.mark.parametrize("library", ["pairs", "triples"])
def test_counts_to_calls_recover_the_truth(library):
    gene_r, cells = calls_from_counts(library, seed=0)
    assert gene_r >= 0.995
    for order, group in cells.groupby("order"):
        hit = group.lfsr < 0.05
        wrong = hit & ((group.effect == 0) | (np.sign(group.effect) != np.sign(group.estimate)))
        strong = group.effect.abs() > 0.6
        assert np.corrcoef(group.estimate, group.effect)[0, 1] >= 0.97, order
        assert wrong.sum() <= 0.02 * hit.sum(), order
        assert (hit & strong).sum() >= 0.9 * strong.sum(), order


@needs_engine
@pytest.mark.parametrize("seed", [0, 1])
def test_count_weights_call_no_less_at_low_depth(seed):
    found = {}
    for weights in ("replicates", None):
        _, cells = calls_from_counts("pairs", seed=seed, weights=weights, depth=20, plasmid_sd=1.0, n_genes=16)
        hit = cells.lfsr < 0.05
        true = hit & (cells.effect != 0) & (np.sign(cells.effect) == np.sign(cells.estimate))
        found[weights] = (true.sum(), (hit & ~true).sum())
    assert found["replicates"][0] >= found[None][0] and found["replicates"][1] <= found[None][1], found
