"""PNG plots of a fit: ELBO per iteration, interaction volcano, gene effect heatmap, fitted against observed."""
import math


def _pyplot():
    try:
        import matplotlib
    except ImportError as error:
        raise ImportError("plots need matplotlib: pip install 'kestrov[plots]'") from error
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _save(fig, path):
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    _pyplot().close(fig)


def _integer_iterations(ax):
    from matplotlib.ticker import MaxNLocator
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_xlabel("iteration")


def plot_elbo(result, path):
    """The ELBO after every iteration; the warm-up (x, y and tau only) shaded."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot(result.elbo.index, result.elbo.to_numpy(), marker="o", markersize=3)
    if result.warmup_iterations:
        ax.axvspan(0.5, result.warmup_iterations + 0.5, color="grey", alpha=0.15, label="warm-up: x, y, tau only")
        ax.legend(loc="lower right")
    _integer_iterations(ax)
    ax.set_ylabel("evidence lower bound (ELBO)")
    ax.set_title("ELBO per iteration (%s after %d)" % ("converged" if result.converged else "stopped",
                                                        result.n_iterations))
    _save(fig, path)


def plot_volcano(result, path, label=8):
    """Interaction effect against -log10 lfsr; hits marked, the strongest labelled."""
    import numpy as np
    plt = _pyplot()
    table = result.interactions
    floor = 1e-16  # an lfsr that rounds to 0 is drawn at the top
    height = -np.log10(np.maximum(table.lfsr.to_numpy(), floor))
    hit = table.hit.to_numpy()
    fig, ax = plt.subplots(figsize=(6.5, 5))
    ax.scatter(table.effect[~hit], height[~hit], s=8, color="grey", alpha=0.5, label="not called")
    ax.scatter(table.effect[hit], height[hit], s=10, color="tab:red", alpha=0.8,
               label="hit: lfsr < %g (%d)" % (result.threshold, hit.sum()))
    ax.axhline(-math.log10(result.threshold), color="grey", linestyle="--", linewidth=1)
    # The strongest hits often share the cap, so their labels are fanned out below them.
    strongest = table[hit].assign(size=lambda t: t.effect.abs()).nlargest(label, "size").sort_values("effect")
    side = {True: 0, False: 0}
    for row in strongest.itertuples():
        k = side[row.effect < 0]
        side[row.effect < 0] += 1
        ax.annotate("%s·%s·%s %s" % (row.gene1, row.gene2, row.gene3, row.sample),
                    (row.effect, -math.log10(max(row.lfsr, floor))), fontsize=7,
                    xytext=(8 if row.effect < 0 else -8, -13 * (k + 1)), textcoords="offset points",
                    ha="left" if row.effect < 0 else "right", arrowprops=dict(arrowstyle="-", color="grey", lw=0.5))
    ax.set_xlabel("interaction effect")
    ax.set_ylabel("-log10 local false sign rate (capped at 16)")
    ax.set_title("Gene-triple interactions per sample")
    ax.legend(loc="center left", fontsize=8)
    _save(fig, path)


def plot_genes(result, path):
    """Gene effects as a gene x sample heatmap, centred on zero."""
    import numpy as np
    plt = _pyplot()
    matrix = result.genes.pivot(index="gene", columns="sample", values="effect")
    matrix = matrix.loc[result.genes.gene.unique(), result.genes["sample"].unique()]
    limit = float(np.nanmax(np.abs(matrix.to_numpy()))) or 1.0
    fig, ax = plt.subplots(figsize=(1.5 + 0.6 * matrix.shape[1], 1.5 + 0.25 * matrix.shape[0]))
    image = ax.imshow(matrix.to_numpy(), cmap="RdBu_r", vmin=-limit, vmax=limit, aspect="auto")
    ax.set_xticks(range(matrix.shape[1]), matrix.columns, rotation=90 if matrix.shape[1] > 8 else 0)
    ax.set_yticks(range(matrix.shape[0]), matrix.index, fontsize=7 if matrix.shape[0] > 30 else 9)
    ax.set_xlabel("sample")
    ax.set_ylabel("gene")
    ax.set_title("Gene effects")
    fig.colorbar(image, ax=ax, label="effect of an average guide")
    _save(fig, path)


def plot_fit(result, path):
    """Fitted against observed values as a density, with the identity line and the correlation."""
    import numpy as np
    plt = _pyplot()
    obs = result.observations
    observed, fitted = obs["observed"].to_numpy(), obs["fitted"].to_numpy()
    fig, ax = plt.subplots(figsize=(5.5, 5))
    if len(observed) > 2000:
        span = np.percentile(np.concatenate([observed, fitted]), [0.1, 99.9])
        cells = ax.hexbin(observed, fitted, gridsize=60, bins="log", mincnt=1, cmap="viridis",
                          extent=(span[0], span[1], span[0], span[1]))
        fig.colorbar(cells, ax=ax, label="observations (log scale)")
    else:
        ax.scatter(observed, fitted, s=6, alpha=0.5)
    # Outliers would squeeze the bulk into a corner: show the central 99.8 % of the values.
    low, high = np.percentile(np.concatenate([observed, fitted]), [0.1, 99.9]) if len(observed) else (0.0, 1.0)
    pad = 0.05 * (high - low or 1.0)
    low, high = low - pad, high + pad
    outside = int(np.sum((observed < low) | (observed > high) | (fitted < low) | (fitted > high)))
    ax.set_xlim(low, high)
    ax.set_ylim(low, high)
    ax.plot([low, high], [low, high], color="tab:red", linewidth=1, label="fitted = observed")
    r = np.corrcoef(observed, fitted)[0, 1] if len(observed) > 1 else math.nan
    ax.legend(loc="upper left")
    ax.set_xlabel("observed log fold change" + (" (%d outside the axes)" % outside if outside else ""))
    ax.set_ylabel("fitted value")
    ax.set_title("Fitted against observed (r = %.4f, MAE %.3g)" % (r, np.mean(np.abs(observed - fitted))))
    _save(fig, path)


def plot_history(result, path):
    """The exact estimator's mean absolute error per iteration."""
    import numpy as np
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(6, 4))
    history = result.history
    ax.plot(history.index, history.values, marker="o", markersize=3)
    ax.axvline(result.best_iteration, color="grey", linestyle="--", linewidth=1, label="best iteration")
    finite = history.values[np.isfinite(history.values)]
    if len(finite) and finite.min() > 0 and finite.max() / finite.min() > 20:
        ax.set_yscale("log")
    _integer_iterations(ax)
    ax.set_ylabel("mean absolute error")
    ax.set_title("Error per iteration")
    ax.legend()
    _save(fig, path)


def plot_all(result, directory):
    """Every plot of a result into directory; returns the paths written."""
    import os
    from kestrov_tools.results import VariationalFit
    if isinstance(result, VariationalFit):
        plots = {"elbo.png": plot_elbo, "volcano.png": plot_volcano, "genes.png": plot_genes, "fit.png": plot_fit}
    else:
        plots = {"history.png": plot_history, "fit.png": plot_fit}
    paths = []
    for name, plot in plots.items():
        paths.append(os.path.join(directory, name))
        plot(result, paths[-1])
    return paths
