"""PNG plots of a fit: ELBO, volcano per order, gene and pair heatmaps, doubles against singles, fit."""
import math

ORDER_NAMES = {2: "pairs", 3: "triples", 4: "quadruples"}


def _pyplot():
    try:
        import matplotlib
    except ImportError as error:
        raise ImportError("plots need matplotlib: pip install 'kestrov[plots]'") from error
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _save(fig, path):
    if fig.get_layout_engine() is None:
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
    genes = [str(v) for k, v in row.items() if k.startswith("gene") and k[4:].isdigit() and isinstance(v, str) and v]
    return "%s %s" % ("·".join(genes), row["sample"])


def _height(table):
    import numpy as np
    return -table.log10_lfsr.to_numpy() if "log10_lfsr" in table else -np.log10(table.lfsr.to_numpy())


def plot_volcano(result, path, label=8):
    """Interaction effect against -log10 lfsr, one panel per interaction order, from its true magnitude
    (no cap: the strongest calls are ranked, not piled at a ceiling); hits marked, the `label`
    strongest of each order labelled in the margins."""
    plt = _pyplot()
    table = result.interactions
    orders = sorted(int(k) for k in table.order.unique()) if "order" in table else [None]
    fig, axes = plt.subplots(1, len(orders), figsize=(6.5 * len(orders), 5.5), squeeze=False)
    for ax, order in zip(axes[0], orders):
        cells = table if order is None else table[table.order.to_numpy() == order]
        _draw_volcano(result, cells, ax, label)
        ax.set_title("Interactions per sample" if order is None else
                     "Order %d (%s): %d cells" % (order, ORDER_NAMES.get(order, "sets"), len(cells)), pad=28)
    _save(fig, path)


def _draw_volcano(result, table, ax, label):
    height = _height(table)
    effect, hit = table.effect.to_numpy(), table.hit.to_numpy(dtype=bool)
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
        side = side.assign(height=_height(side))
        for k, (_, row) in enumerate(side.sort_values("height", ascending=False).iterrows()):
            ax.annotate(_label_text(row), (row.effect, row.height), xytext=(x_text, 0.96 - 0.05 * k),
                        textcoords="axes fraction", fontsize=7, ha=align, va="center",
                        arrowprops=dict(arrowstyle="-", color="grey", lw=0.5, shrinkA=1, shrinkB=2))
    ax.set_xlabel("interaction effect (log fold change)")
    ax.set_ylabel("-log10 local false sign rate")
    ax.legend(loc="lower center", fontsize=8, ncol=2, bbox_to_anchor=(0.5, 1.0), frameon=False)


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


def pair_cells(result):
    """The interaction cells of gene pairs: gene1, gene2 (sorted), sample, effect, lfsr, hit, ..."""
    table = result.interactions
    return table[table.order.to_numpy() == 2] if "order" in table else table.iloc[:0]


def _ranked_pair_genes(pairs):
    """Genes in the order their strongest pair call comes (the table is sorted from the strongest call)."""
    import pandas as pd
    return pd.unique(pairs[["gene1", "gene2"]].to_numpy().ravel())


MAX_PANELS = 6


def plot_pairs(result, path, max_genes=MAX_HEATMAP_GENES, max_samples=MAX_PANELS):
    """Pair effects as a gene x gene heatmap per sample, centred on zero, hits marked by a dot in both
    of their cells; grey where no construct holds the pair. Beyond max_genes, the genes of the strongest
    pair calls, so the figure stays readable for hundreds of genes."""
    import numpy as np
    plt = _pyplot()
    pairs = pair_cells(result)
    if not len(pairs):
        raise ValueError("the result has no pair interactions to draw")
    ranked = _ranked_pair_genes(pairs)
    shown = list(ranked[:max_genes])
    where = {gene: k for k, gene in enumerate(shown)}
    samples = list(dict.fromkeys(result.genes["sample"]))
    drawn = samples[:max_samples]
    inside = pairs[pairs.gene1.isin(where) & pairs.gene2.isin(where) & pairs["sample"].isin(drawn)]
    # One scale for the effects of every order, so that pair terms the data leave at zero look it.
    limit = float(np.abs(result.interactions.effect).max()) or 1.0
    n = len(shown)
    columns = min(3, len(drawn))
    rows = -(-len(drawn) // columns)
    side = min(2.4 + 0.14 * n, 14.5 / columns, 14.5 / rows)
    fig, axes = plt.subplots(rows, columns, figsize=(side * columns + 1.2, side * rows + 0.8), squeeze=False,
                             layout="constrained")
    cmap = plt.get_cmap("RdBu_r").with_extremes(bad="0.8")
    fontsize = 8 if n <= 20 else 6 if n <= 40 else 4.5
    image = None
    for ax, sample in zip(axes.ravel(), drawn):
        cells = inside[inside["sample"] == sample]
        i, j = cells.gene1.map(where).to_numpy(), cells.gene2.map(where).to_numpy()
        matrix = np.full((n, n), np.nan)
        matrix[i, j] = matrix[j, i] = cells.effect.to_numpy()
        image = ax.imshow(matrix, cmap=cmap, vmin=-limit, vmax=limit, interpolation="nearest")
        hit = cells.hit.to_numpy(dtype=bool)
        ax.scatter(np.concatenate([j[hit], i[hit]]), np.concatenate([i[hit], j[hit]]), s=max(2.0, 60.0 / max(n, 1)),
                   color="black", marker="o", linewidths=0, label="hit (%d)" % hit.sum())
        ax.set_xticks(range(n), shown, rotation=90, fontsize=fontsize)
        ax.set_yticks(range(n), shown, fontsize=fontsize)
        ax.set_title("%s: %d pairs, %d hits" % (sample, len(cells), hit.sum()), fontsize=9)
    for ax in axes.ravel()[len(drawn):]:
        ax.set_axis_off()
    title = "Pair effects (dots: hits at %s < %g)" % (getattr(result, "hit_by", "lfsr"), result.threshold)
    if len(ranked) > n:
        title += "; genes of the strongest calls, %d of %d" % (n, len(ranked))
    if len(samples) > len(drawn):
        title += "; the first %d of %d samples" % (len(drawn), len(samples))
    fig.suptitle(title, fontsize=10)
    fig.colorbar(image, ax=axes.ravel().tolist(), label="pair interaction effect (log fold change)", shrink=0.8)
    _save(fig, path)


def _control_genes(result):
    """Control genes: those the result names, else those with guides but no gene effect of their own."""
    named = getattr(result, "controls", None)
    if named is not None:
        return set(named)
    return set(result.guides.gene) - set(result.genes.gene)


def double_effects(result):
    """Observed double against the sum of singles: one row per pair cell with constructs whose two
    targeting guides are of exactly that pair (the other slots empty or controls): gene1, gene2, sample,
    observed (their mean observed lfc, less the sample's fitted offset where there is one), constructs
    (rows), expected (the two genes' effects summed), effect and hit of the pair's interaction cell."""
    import re
    import numpy as np
    import pandas as pd
    obs = result.observations
    slots = [c for c in obs.columns if re.fullmatch(r"guide\d+", str(c))]
    gene_of = result.guides.set_index("guide").gene
    controls = _control_genes(result)
    genes = np.empty((len(obs), len(slots)), dtype=object)
    for p, column in enumerate(slots):
        mapped = obs[column].astype(object).map(gene_of)
        genes[:, p] = mapped.where(mapped.notna() & ~mapped.isin(controls), "").astype(str).to_numpy()
    targeting = (genes != "").sum(axis=1)
    genes.sort(axis=1)  # the empty slots first
    two = (targeting == 2) & (genes[:, -2] != genes[:, -1]) if len(slots) >= 2 else np.zeros(len(obs), dtype=bool)
    observed = obs["observed"].to_numpy()
    if "intercept" in obs:  # a sample's offset, where one was fitted, is in no gene's effect
        observed = observed - obs["intercept"].to_numpy()
    doubles = pd.DataFrame({"gene1": genes[two, -2], "gene2": genes[two, -1], "sample": obs["sample"].to_numpy()[two],
                            "observed": observed[two]})
    doubles = doubles.groupby(["gene1", "gene2", "sample"], sort=False)["observed"].agg(["mean", "size"]) \
        .rename(columns={"mean": "observed", "size": "constructs"}).reset_index()
    single = result.genes.set_index(["gene", "sample"]).effect
    expected = [single.reindex(pd.MultiIndex.from_arrays([doubles[g], doubles["sample"]])).to_numpy()
                for g in ("gene1", "gene2")]
    doubles["expected"] = expected[0] + expected[1]
    cells = pair_cells(result)[["gene1", "gene2", "sample", "effect", "hit"]]
    cells = cells.assign(sample=cells["sample"].astype(str))
    doubles = doubles.assign(sample=doubles["sample"].astype(str)).merge(cells, on=["gene1", "gene2", "sample"],
                                                                       how="inner")
    return doubles


def plot_doubles(result, path, max_samples=MAX_PANELS, doubles=None):
    """The genetic-interaction scatter per sample: the observed double effect of each pair against the
    sum of its two single effects; hits coloured by the sign of the interaction, the line of no
    interaction (observed = sum) drawn. doubles: double_effects(result), when already at hand."""
    import numpy as np
    plt = _pyplot()
    doubles = double_effects(result) if doubles is None else doubles
    if not len(doubles):
        raise ValueError("no construct targets exactly two genes: no double effect to draw")
    samples = [s for s in dict.fromkeys(result.genes["sample"].astype(str)) if s in set(doubles["sample"])]
    drawn = samples[:max_samples]
    columns = min(3, len(drawn))
    rows = -(-len(drawn) // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(4.6 * columns, 4.4 * rows), squeeze=False)
    for ax, sample in zip(axes.ravel(), drawn):
        cells = doubles[doubles["sample"] == sample]
        hit = cells.hit.to_numpy(dtype=bool)
        down = hit & (cells.effect.to_numpy() < 0)
        ax.scatter(cells.expected[~hit], cells.observed[~hit], s=8, color="grey", alpha=0.5,
                   label="not called (%d)" % (~hit).sum())
        ax.scatter(cells.expected[down], cells.observed[down], s=12, color="tab:blue", alpha=0.85,
                   label="hit, negative (%d)" % down.sum())
        ax.scatter(cells.expected[hit & ~down], cells.observed[hit & ~down], s=12, color="tab:red", alpha=0.85,
                   label="hit, positive (%d)" % (hit & ~down).sum())
        values = cells[["expected", "observed"]].to_numpy()
        low, high = float(np.nanmin(values)), float(np.nanmax(values))
        pad = 0.05 * (high - low or 1.0)
        ax.plot([low - pad, high + pad], [low - pad, high + pad], color="grey", linewidth=1, linestyle="--")
        ax.set_xlabel("sum of the two single effects")
        ax.set_ylabel("observed double (mean lfc)")
        ax.set_title("%s: %d pairs" % (sample, len(cells)), fontsize=9)
        ax.legend(fontsize=7, loc="upper left")
    for ax in axes.ravel()[len(drawn):]:
        ax.set_axis_off()
    if len(samples) > len(drawn):
        fig.suptitle("The first %d of %d samples" % (len(drawn), len(samples)), fontsize=10)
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
    """Every plot of a result into directory; returns the paths written. Pair heatmaps where the fit has
    pair cells, the doubles scatter where constructs target exactly two genes, the QC page of the count
    path where the result was fitted from counts."""
    import os
    from kestrov_tools.results import VariationalFit
    if isinstance(result, VariationalFit):
        plots = {"elbo.png": plot_elbo, "volcano.png": plot_volcano, "genes.png": plot_genes, "fit.png": plot_fit}
        if len(pair_cells(result)):
            plots["pairs.png"] = plot_pairs
            doubles = double_effects(result)
            if len(doubles):
                plots["doubles.png"] = lambda fit, path: plot_doubles(fit, path, doubles=doubles)
        if getattr(result, "fold_changes", None) is not None:
            from kestrov_tools.qc_plots import plot_qc
            plots["qc.png"] = lambda fit, path: plot_qc(fit.fold_changes, path)
    else:
        plots = {"history.png": plot_history, "fit.png": plot_fit}
    paths = []
    for name, plot in plots.items():
        paths.append(os.path.join(directory, name))
        plot(result, paths[-1])
    return paths
