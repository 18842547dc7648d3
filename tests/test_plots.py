"""The plots rank: a volcano per order from the true lfsr, labels apart, heatmaps bounded, hits marked."""
from types import SimpleNamespace

import numpy as np
import pytest

from kestrov_tools import fit, lfc, simulate, simulate_counts

plots = pytest.importorskip("kestrov_tools.plots")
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
