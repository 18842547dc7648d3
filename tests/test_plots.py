"""The plots rank: a volcano per order from the true lfsr, labels apart, heatmaps bounded, hits marked."""
from types import SimpleNamespace

import numpy as np
import pytest

from kestrov_tools import fit, lfc, simulate, simulate_counts

plots = pytest.importorskip("kestrov_tools.report.plots")
pytest.importorskip("matplotlib")


@pytest.fixture
def figures(monkeypatch):
    """The figures the plot functions make, kept open instead of saved."""
    made = []
    monkeypatch.setattr(plots, "_save", lambda fig, path: (fig.canvas.draw(), made.append(fig)))
    yield made
    import matplotlib.pyplot as plt
    for fig in made:
        plt.close(fig)


@pytest.fixture(scope="module")
def main_job():
    table, guides, _ = simulate(n_genes=12, guides_per_gene=3, n_samples=3, noise=0.2, interaction_rate=0.2,
                                outliers=0.05, seed=2)
    return fit(table, guides, progress=False)


def test_volcano_has_a_panel_per_order_ranked_and_labelled_apart(main_job, figures):
    plots.plot_volcano(main_job, "unused.png", label=12)
    table = main_job.interactions
    orders = sorted(table.order.unique())
    assert orders == [2, 3] and len(figures[0].axes) == len(orders)
    renderer = figures[0].canvas.get_renderer()
    from matplotlib.text import Text
    for ax, order in zip(figures[0].axes, orders):
        cells = table[table.order == order]
        assert ax.get_title().startswith("Order %d" % order)
        heights = np.concatenate([c.get_offsets()[:, 1] for c in ax.collections])
        assert np.allclose(np.sort(heights), np.sort(-cells.log10_lfsr.to_numpy()))
        labels = list(ax.texts)
        assert len(labels) == min(12, int(cells.hit.sum()))
        boxes = [Text.get_window_extent(t, renderer) for t in labels]  # the text, without its leader line
        assert all(ax.bbox.contains(b.x0, b.y0) and ax.bbox.contains(b.x1, b.y1) for b in boxes)
        assert not any(a.overlaps(b) for i, a in enumerate(boxes) for b in boxes[i + 1:])
        assert all(t.get_text().count("\u00b7") == order - 1 for t in labels)  # no empty gene slot in a label
    strongest = table[table.order == 3]
    top = -strongest.log10_lfsr.to_numpy()
    assert top.max() > 300  # beyond what a double's lfsr holds
    assert len(np.unique(np.round(np.sort(top)[-20:], 6))) == 20  # no wall of tied values at a cap


def test_heatmap_stays_bounded_for_hundreds_of_genes(figures):
    table, guides, _ = simulate(n_genes=150, guides_per_gene=2, n_samples=2, design=0.002, seed=1)
    result = fit(table, guides, progress=False)
    plots.plot_genes(result, "unused.png")
    fig = figures[0]
    width, height = fig.get_size_inches()
    assert width <= 16 and height <= 16
    shown = [t.get_text() for t in fig.axes[0].get_yticklabels()]
    assert shown == result.gene_summary.gene.tolist()[:plots.MAX_HEATMAP_GENES]
    assert "60 strongest of 150" in fig.axes[0].get_title()


@pytest.fixture(scope="module")
def pair_screen():
    """A pair library read from counts, with its truth standing in for a fit's tables: the drawing is under
    test here, not the estimates (tests/test_library_recovery.py holds those)."""
    counts, sheet, guides, truth = simulate_counts("pairs", n_genes=70, n_samples=2, replicates=2, guide_sets=3,
                                                   seed=3)
    changes = lfc(counts, sheet, guides=guides)
    cells = truth["interactions"]
    cells = cells[cells.order == 2].assign(hit=lambda d: d.effect.abs() > 0.5, log10_lfsr=-2.0)
    cells = cells.iloc[np.argsort(-cells.effect.abs().to_numpy(), kind="stable")]
    observations = changes.table.assign(observed=changes.table.lfc)[["guide1", "guide2", "sample", "observed"]]
    result = SimpleNamespace(interactions=cells, genes=truth["y"].rename(columns={"y": "effect"}),
                             guides=guides[["guide", "gene"]], observations=observations, controls=["CTRL"],
                             threshold=0.05, hit_by="svalue")
    return result, truth


def test_pair_heatmap_is_bounded_and_marks_every_hit_it_shows(pair_screen, figures):
    result, _ = pair_screen
    plots.plot_pairs(result, "unused.png")
    fig = figures[0]
    width, height = fig.get_size_inches()
    assert width <= 16 and height <= 16
    cells = result.interactions
    genes = [t.get_text() for t in fig.axes[0].get_yticklabels()]
    assert len(genes) == plots.MAX_HEATMAP_GENES and "of 70" in fig.texts[0].get_text()
    assert genes[:2] == sorted(cells[["gene1", "gene2"]].iloc[0])  # the strongest call's genes lead
    for ax, sample in zip(fig.axes, ["S1", "S2"]):
        inside = cells[(cells["sample"] == sample) & cells.gene1.isin(genes) & cells.gene2.isin(genes)]
        dots = ax.collections[0].get_offsets()
        assert len(dots) == 2 * inside.hit.sum() > 0  # both cells of each hit
        marked = {(genes[int(i)], genes[int(j)]) for j, i in dots}
        assert marked == {(a, b) for a, b in inside[inside.hit][["gene1", "gene2"]].to_numpy()} | \
            {(b, a) for a, b in inside[inside.hit][["gene1", "gene2"]].to_numpy()}


def test_double_effects_are_the_constructs_of_exactly_the_pair(pair_screen):
    result, truth = pair_screen
    doubles = plots.double_effects(result)
    cells = result.interactions
    assert len(doubles) == len(cells)  # every screened pair in every sample, none through a control
    assert (doubles.constructs == 3 * 2).all()  # its three guide pairs in two replicates
    interaction = doubles.observed - doubles.expected
    assert np.corrcoef(interaction, doubles.effect)[0, 1] > 0.9
    assert not doubles.gene1.isin(["CTRL"]).any() and not doubles.gene2.isin(["CTRL"]).any()


def test_doubles_scatter_colours_the_hits(pair_screen, figures):
    result, _ = pair_screen
    plots.plot_doubles(result, "unused.png")
    doubles = plots.double_effects(result)
    for ax, sample in zip(figures[0].axes, ["S1", "S2"]):
        cells = doubles[doubles["sample"] == sample]
        grey, negative, positive = (len(c.get_offsets()) for c in ax.collections)
        assert (grey, negative, positive) == ((~cells.hit).sum(), (cells.hit & (cells.effect < 0)).sum(),
                                              (cells.hit & (cells.effect > 0)).sum())
        assert negative > 0 and positive > 0


def png_size(path):
    """Width and height in pixels, from the PNG header."""
    data = open(path, "rb").read(24)
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_plot_all_writes_a_page_per_view_of_a_triple_fit(main_job, tmp_path):
    paths = plots.plot_all(main_job, str(tmp_path))
    # pair cells but no construct of exactly two genes, and no counts: no doubles, no QC page
    assert sorted(p.rsplit("/", 1)[1] for p in paths) == ["elbo.png", "fit.png", "genes.png", "pairs.png",
                                                          "volcano.png"]
    assert all(max(png_size(p)) <= 16 * 120 for p in paths)


def test_plot_all_of_a_count_fit_adds_the_doubles_and_the_qc_page(tmp_path):
    counts, sheet, guides, _ = simulate_counts("pairs", n_genes=8, guides_per_gene=2, n_controls=2, n_samples=2,
                                               replicates=2, guide_sets=2, seed=4)
    result = fit(counts, guides, samples=sheet, progress=False)
    paths = plots.plot_all(result, str(tmp_path))
    assert sorted(p.rsplit("/", 1)[1] for p in paths) == ["doubles.png", "elbo.png", "fit.png", "genes.png",
                                                          "pairs.png", "qc.png", "volcano.png"]
    assert all(max(png_size(p)) <= 16 * 120 for p in paths)
    doubles = plots.double_effects(result)
    assert len(doubles) == len(result.pairs)  # every pair cell, and no gene-control construct taken for a pair
    obs, first = result.observations, doubles.iloc[0]
    gene = result.guides.set_index("guide").gene
    a, b = obs.guide1.map(gene), obs.guide2.map(gene)
    rows = a.isin([first.gene1, first.gene2]) & b.isin([first.gene1, first.gene2]) & (a != b) & \
        (obs["sample"] == first["sample"])
    assert "intercept" in obs  # control-only constructs pin an offset per sample: the doubles leave it out
    assert first.observed == pytest.approx((obs.observed - obs.intercept)[rows].mean())
    assert first.constructs == rows.sum() == 2 * 2  # two guide pairs in two replicates


def stand_in_pair_fit(families, n_genes, n_samples, seed=3):
    """A pair library's truth standing in for a fit's tables, strongest call first, as pair_screen."""
    counts, sheet, guides, truth = simulate_counts("pairs", n_genes=n_genes, n_samples=n_samples, replicates=2,
                                                   guide_sets=3, families=families, seed=seed)
    cells = truth["interactions"]
    cells = cells[cells.order == 2].assign(hit=lambda d: d.effect.abs() > 0.5, log10_lfsr=-2.0,
                                           low=lambda d: d.effect - 0.3, high=lambda d: d.effect + 0.3)
    cells = cells.iloc[np.argsort(-cells.effect.abs().to_numpy(), kind="stable")]
    return SimpleNamespace(interactions=cells, genes=truth["y"].rename(columns={"y": "effect"}),
                           guides=guides[["guide", "gene"]], controls=["CTRL"], threshold=0.05, hit_by="svalue")


@pytest.mark.parametrize("families, n_genes, view", [(True, 30, "dots"), (False, 12, "heatmap")])
def test_pair_view_follows_the_partners_per_gene(families, n_genes, view):
    result = stand_in_pair_fit(families, n_genes, 2)
    partners = plots.partners_per_gene(result.interactions)
    assert (partners == 1).all() if families else (partners == n_genes - 1).all()
    assert plots.pair_view(result) == view


def test_pair_dots_rank_the_strongest_pairs_with_every_sample_and_hit(figures):
    result = stand_in_pair_fit(True, 40, 8)
    cells = result.interactions
    plots.plot_pair_dots(result, "unused.png", max_pairs=6, max_samples=3)
    ax = figures[0].axes[0]
    names = [t.get_text() for t in ax.get_yticklabels()]
    strongest = cells.drop_duplicates(["gene1", "gene2"]).head(6)
    assert names == [a + "\u00b7" + b for a, b in strongest[["gene1", "gene2"]].to_numpy()]
    assert "the 6 strongest of 20 pairs, the first 3 of 8 samples" in figures[0].texts[0].get_text()
    from matplotlib.collections import PathCollection
    dots = [c for c in ax.collections if isinstance(c, PathCollection) and len(c.get_offsets())]
    drawn = {}
    for dot in dots:
        filled = dot.get_facecolors()[0][:3].tolist() != [1.0, 1.0, 1.0]
        for x, y in dot.get_offsets():
            drawn[int(round(y)), round(float(x), 9)] = filled
    shown = cells[cells.gene1.isin(strongest.gene1) & cells["sample"].isin(["S1", "S2", "S3"])]
    rank = {pair: k for k, pair in enumerate(map(tuple, strongest[["gene1", "gene2"]].to_numpy()))}
    expected = {(rank[a, b], round(e, 9)): bool(h) for a, b, e, h in shown[["gene1", "gene2", "effect", "hit"]]
                .itertuples(index=False)}
    assert drawn == expected and any(expected.values()) and not all(expected.values())


@pytest.mark.parametrize("plot, argument, value", [
    ("plot_pair_dots", "max_pairs", 0), ("plot_pair_dots", "max_samples", "3"), ("plot_pairs", "max_genes", 2.5),
    ("plot_genes", "max_genes", True), ("plot_volcano", "label", -1), ("plot_doubles", "max_samples", None)])
def test_bounds_that_are_not_counts_are_refused(pair_screen, plot, argument, value):
    least = 0 if argument == "label" else 1
    with pytest.raises(ValueError) as error:
        getattr(plots, plot)(pair_screen[0], "unused.png", **{argument: value})
    assert str(error.value) == "%s must be an integer of at least %d, not %r" % (argument, least, value)


def test_large_scatters_are_one_image_in_a_vector_file_and_labels_stay_bounded(pair_screen, figures, tmp_path):
    result, _ = pair_screen
    assert len(result.interactions) > 2 * plots.RASTERISE_ABOVE
    plots.plot_volcano(result, "unused.png", label=5)
    plots.plot_doubles(result, "unused.png")
    for fig in figures:
        scatters = [c for ax in fig.axes for c in ax.collections]
        assert any(len(c.get_offsets()) > plots.RASTERISE_ABOVE for c in scatters)
        assert all(c.get_rasterized() == (len(c.get_offsets()) > plots.RASTERISE_ABOVE) for c in scatters)
    assert sum(len(ax.texts) for ax in figures[0].axes) == 5  # thousands of cells, five named
    assert not any(ax.texts for ax in figures[1].axes)
    from kestrov_tools.report.plot_layout import save
    save(figures[0], tmp_path / "volcano.svg")
    svg = (tmp_path / "volcano.svg").read_text()
    assert "<image" in svg and svg.count("<use ") < plots.RASTERISE_ABOVE  # not a vector mark per cell


def test_a_failed_save_leaves_the_old_file_and_no_part(tmp_path):
    from kestrov_tools.report.plot_layout import save
    target = tmp_path / "pairs.png"
    target.write_bytes(b"old")

    class Failing:
        def savefig(self, path, **options):
            open(path, "wb").write(b"half")
            raise RuntimeError("disk full")
    with pytest.raises(RuntimeError, match="disk full"):
        save(Failing(), target)
    assert target.read_bytes() == b"old" and sorted(p.name for p in tmp_path.iterdir()) == ["pairs.png"]


def test_plot_all_of_a_paralog_fit_ranks_its_pairs_and_leaves_no_figure_open(tmp_path, monkeypatch):
    import matplotlib.pyplot as plt
    counts, sheet, guides, _ = simulate_counts("pairs", n_genes=12, families=True, n_samples=2, replicates=2,
                                               guide_sets=3, seed=5)
    result = fit(counts, guides, samples=sheet, progress=False)
    assert plots.pair_view(result) == "dots"
    drawn = []
    for name in ("plot_pairs", "plot_pair_dots"):
        function = getattr(plots, name)
        monkeypatch.setattr(plots, name, lambda *a, f=function, n=name, **k: (drawn.append(n), f(*a, **k))[1])
    open_before = plt.get_fignums()
    paths = plots.plot_all(result, str(tmp_path))
    assert drawn == ["plot_pair_dots"] and plt.get_fignums() == open_before
    assert sorted(p.rsplit("/", 1)[1] for p in paths) == ["doubles.png", "elbo.png", "fit.png", "genes.png",
                                                          "pairs.png", "qc.png", "volcano.png"]
    assert all(png_size(p) and (tmp_path / p).stat().st_size > 5000 for p in paths)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(p.rsplit("/", 1)[1] for p in paths)


@pytest.mark.parametrize("plot, families", [("plot_pair_dots", True), ("plot_pairs", False), ("plot_genes", False)])
def test_a_very_long_gene_name_is_cut_and_leaves_the_figure_its_size(plot, families, figures):
    result = stand_in_pair_fit(families, 12, 2)
    long = "G1_" + "x" * 300
    result.interactions = result.interactions.replace({"gene1": {"G1": long}, "gene2": {"G1": long}})
    result.genes = result.genes.replace({"gene": {"G1": long}})
    result.gene_summary = result.genes.groupby("gene", sort=False).effect.mean().reset_index()
    getattr(plots, plot)(result, "unused.png")
    width, height = figures[0].get_size_inches()
    assert width <= 16 and height <= 16
    labels = [t.get_text() for t in figures[0].axes[0].get_yticklabels()]
    cut = [t for t in labels if t.startswith("G1_")]
    assert len(cut) == 1 and len(cut[0]) <= 40 and cut[0].endswith("\u2026")
