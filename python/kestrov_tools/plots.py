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


def _label_text(row):
    genes = [str(v) for k, v in row.items() if k.startswith("gene") and k[4:].isdigit()]
    return "%s %s" % ("·".join(genes), row["sample"])


def plot_volcano(result, path, label=8):
    """Interaction effect against -log10 lfsr, from its true magnitude (no cap: the strongest calls are
    ranked, not piled at a ceiling); hits marked, the strongest labelled in the margins."""
    import numpy as np
    plt = _pyplot()
    table = result.interactions
    height = -table.log10_lfsr.to_numpy() if "log10_lfsr" in table else -np.log10(table.lfsr.to_numpy())
    effect, hit = table.effect.to_numpy(), table.hit.to_numpy()
    fig, ax = plt.subplots(figsize=(7.5, 5.5))
    ax.scatter(effect[~hit], height[~hit], s=8, color="grey", alpha=0.5, label="not called")
    ax.scatter(effect[hit], height[hit], s=10, color="tab:red", alpha=0.8,
               label="hit: %s < %g (%d)" % (getattr(result, "hit_by", "lfsr"), result.threshold, hit.sum()))
    # Strong calls reach -log10 lfsr in the hundreds: linear up to 1, logarithmic above.
    ax.set_yscale("symlog", linthresh=1, linscale=1)
    ax.set_ylim(bottom=0, top=max(float(height.max()) * 3 if len(height) else 1.0, 3.0))
    if getattr(result, "hit_by", "lfsr") == "lfsr":
        ax.axhline(-math.log10(result.threshold), color="grey", linestyle="--", linewidth=1)
    # Labels are stacked at the top centre, which a volcano leaves empty (strong calls have large
    # effects): negative effects to the left, positive to the right, in the order of their points'
    # heights, so that neither labels nor leader lines cross. Written here because adjustText, the
    # library for this, moves labels by repulsion and does not promise they end apart.
    strongest = table[hit].head(label)
    for negative, x_text, align in ((True, 0.46, "right"), (False, 0.54, "left")):
        side = strongest[(strongest.effect < 0) == negative]
        side = side.assign(height=-side.log10_lfsr if "log10_lfsr" in side else -np.log10(side.lfsr))
        for k, (_, row) in enumerate(side.sort_values("height", ascending=False).iterrows()):
            ax.annotate(_label_text(row), (row.effect, row.height), xytext=(x_text, 0.96 - 0.05 * k),
                        textcoords="axes fraction", fontsize=7, ha=align, va="center",
                        arrowprops=dict(arrowstyle="-", color="grey", lw=0.5, shrinkA=1, shrinkB=2))
    ax.set_xlabel("interaction effect (log fold change)")
    ax.set_ylabel("-log10 local false sign rate")
    ax.set_title("Interactions per sample, from the strongest call")
    ax.legend(loc="lower center", fontsize=8, ncol=3, bbox_to_anchor=(0.5, 1.06), frameon=False)
    _save(fig, path)


MAX_HEATMAP_GENES = 60


def plot_genes(result, path, max_genes=MAX_HEATMAP_GENES):
    """Gene effects as a gene x sample heatmap centred on zero, genes from the strongest sign call
    down; beyond max_genes, only the strongest, so the figure stays readable for any screen."""
    import numpy as np
    plt = _pyplot()
    ranked = result.gene_summary.gene.tolist()
    shown = ranked[:max_genes]
    matrix = result.genes.pivot(index="gene", columns="sample", values="effect")
    matrix = matrix.loc[shown, result.genes["sample"].unique()]
    limit = float(np.nanmax(np.abs(matrix.to_numpy()))) or 1.0
    rows, columns = matrix.shape
    fig, ax = plt.subplots(figsize=(min(max(5.0, 2.5 + 0.6 * columns), 16), min(1.8 + 0.22 * rows, 16)))
    image = ax.imshow(matrix.to_numpy(), cmap="RdBu_r", vmin=-limit, vmax=limit, aspect="auto",
                      interpolation="nearest")
    ax.set_xticks(range(columns), matrix.columns, rotation=90 if columns > 8 else 0, fontsize=7 if columns > 20 else 9)
    ax.set_yticks(range(rows), matrix.index, fontsize=7 if rows > 30 else 9)
    ax.set_xlabel("sample")
    ax.set_ylabel("gene, strongest call first")
    ax.set_title("Gene effects" if len(ranked) <= max_genes else
                 "Gene effects: the %d strongest of %d genes" % (max_genes, len(ranked)))
    fig.colorbar(image, ax=ax, label="effect of an average guide (log fold change)")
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
