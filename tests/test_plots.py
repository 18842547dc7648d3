"""The plots rank: the volcano from the true magnitude of the lfsr, labels apart, the heatmap bounded."""
import numpy as np
import pytest

from kestrov_tools import fit, simulate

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


def test_volcano_ranks_the_strongest_calls_and_labels_them_apart(main_job, figures):
    plots.plot_volcano(main_job, "unused.png", label=12)
    ax = figures[0].axes[0]
    heights = np.concatenate([c.get_offsets()[:, 1] for c in ax.collections])
    top = -main_job.interactions.log10_lfsr.to_numpy()
    assert heights.max() == pytest.approx(top.max()) and top.max() > 300  # beyond what a double's lfsr holds
    strong = np.sort(top)[-20:]
    assert len(np.unique(np.round(strong, 6))) == 20  # no wall of tied values at a cap
    labels = [t for t in ax.texts]
    assert len(labels) == 12
    renderer = figures[0].canvas.get_renderer()
    from matplotlib.text import Text
    boxes = [Text.get_window_extent(t, renderer) for t in labels]  # the text, without its leader line
    assert all(ax.bbox.contains(b.x0, b.y0) and ax.bbox.contains(b.x1, b.y1) for b in boxes)
    assert not any(a.overlaps(b) for i, a in enumerate(boxes) for b in boxes[i + 1:])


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
