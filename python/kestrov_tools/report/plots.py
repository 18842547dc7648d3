"""PNG plots of a fit: ELBO, volcano per order, gene heatmap, pairs ranked or as heatmaps, doubles, fit."""
import math

from kestrov_tools.report.plot_layout import RASTERISE_ABOVE, colorbar, panels, short, text_inches
from kestrov_tools.report.plot_layout import save as _save

ORDER_NAMES = {2: "pairs", 3: "triples", 4: "quadruples"}


def _count(name, value, least=1):
    """A bound on what a plot shows: an integer of at least `least`."""
    import numbers
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < least:
        raise ValueError("%s must be an integer of at least %d, not %r" % (name, least, value))
    return int(value)


def _scatter(ax, x, y, **style):
    """A scatter drawn as one image in vector files when it has more points than anyone reads one by one."""
    return ax.scatter(x, y, rasterized=len(x) > RASTERISE_ABOVE, **style)


def _integer_iterations(ax):
    from matplotlib.ticker import MaxNLocator
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_xlabel("iteration")


def plot_elbo(result, path):
    """The ELBO after every iteration; the warm-up (x, y and tau only) shaded."""
    fig, axes = panels(1, 1, (4.6, 3.0), left=1.2, top=0.45)
    ax = axes[0, 0]
    ax.plot(result.elbo.index, result.elbo.to_numpy(), marker="o", markersize=3)
    if result.warmup_iterations:
        ax.axvspan(0.5, result.warmup_iterations + 0.5, color="grey", alpha=0.15, label="warm-up: x, y, tau only")
        ax.legend(loc="lower right")
    _integer_iterations(ax)
    ax.set_ylabel("evidence lower bound (ELBO)")
    # Titles at a given height: matplotlib otherwise measures every tick label on each draw to place them.
    ax.set_title("ELBO per iteration (%s after %d)" % ("converged" if result.converged else "stopped",
                                                        result.n_iterations), y=1.0)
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
    label = _count("label", label, least=0)
    table = result.interactions
    orders = sorted(int(k) for k in table.order.unique()) if "order" in table else [None]
    fig, axes = panels(1, len(orders), (5.4, 4.2), top=0.95, wgap=0.9)
    for ax, order in zip(axes[0], orders):
        cells = table if order is None else table[table.order.to_numpy() == order]
        _draw_volcano(result, cells, ax, label)
        ax.set_title("Interactions per sample" if order is None else
                     "Order %d (%s): %d cells" % (order, ORDER_NAMES.get(order, "sets"), len(cells)),
                     pad=28, y=1.0)
    _save(fig, path)


def _draw_volcano(result, table, ax, label):
    height = _height(table)
    effect, hit = table.effect.to_numpy(), table.hit.to_numpy(dtype=bool)
    _scatter(ax, effect[~hit], height[~hit], s=8, color="grey", alpha=0.5, label="not called")
    _scatter(ax, effect[hit], height[hit], s=10, color="tab:red", alpha=0.8,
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
    ax.legend(loc="lower center", fontsize=8, ncol=2, bbox_to_anchor=(0.5, 1.0), frameon=False, borderaxespad=0.2)


MAX_HEATMAP_GENES = 60


def plot_genes(result, path, max_genes=MAX_HEATMAP_GENES):
    """Gene effects as a gene x sample heatmap centred on zero, genes from the strongest sign call
    down; beyond max_genes, only the strongest, so the figure stays readable for any screen."""
    import numpy as np
    max_genes = _count("max_genes", max_genes)
    ranked = result.gene_summary.gene.tolist()
    shown = ranked[:max_genes]
    matrix = result.genes.pivot(index="gene", columns="sample", values="effect")
    matrix = matrix.loc[shown, result.genes["sample"].unique()]
    limit = float(np.nanmax(np.abs(matrix.to_numpy()))) if matrix.size else 0.0
    limit = limit if math.isfinite(limit) and limit > 0 else 1.0
    rows, columns = matrix.shape
    gene_size = 7 if rows > 30 else 9
    sample_size = 7 if columns > 20 else 9
    turned = columns > 8
    title = "Gene effects" if len(ranked) <= max_genes else \
        "Gene effects: the %d strongest of %d genes" % (max_genes, len(ranked))
    left = 0.55 + text_inches(short(shown), gene_size)
    bottom = 0.55 + (text_inches(short(matrix.columns), sample_size) if turned else 0.2)
    width = max(1.8, 0.6 * columns, text_inches([title], 12) - 2 * min(left, 1.4) + 0.2)  # the title centred over it
    fig, axes = panels(1, 1, (width, max(1.0, 0.22 * rows)), left=left, right=1.4, bottom=bottom, top=0.45)
    ax = axes[0, 0]
    image = ax.imshow(matrix.to_numpy(), cmap="RdBu_r", vmin=-limit, vmax=limit, aspect="auto",
                      interpolation="nearest")
    ax.set_xticks(range(columns), short(matrix.columns), rotation=90 if turned else 0, fontsize=sample_size)
    ax.set_yticks(range(rows), short(matrix.index), fontsize=gene_size)
    ax.set_xlabel("sample")
    ax.set_ylabel("gene, strongest call first")
    ax.set_title(title, y=1.0)
    colorbar(fig, image, "effect of an average guide (log fold change)", right=1.4)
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


def partners_per_gene(pairs):
    """How many distinct partners each gene of the pair cells has, one count per gene."""
    import pandas as pd
    screened = pairs[["gene1", "gene2"]].drop_duplicates()
    return pd.concat([screened.gene1, screened.gene2]).value_counts()


# A library that pairs each gene with one or two others (paralogs, families of three) fills a gene x gene
# heatmap only near its diagonal: most of it is grey and a reader has to hunt for the cells. Up to a
# median of two partners a gene, the pairs are drawn as a ranked dot plot; past it, genes pair widely
# and the heatmap shows who pairs with whom.
DOT_PLOT_MOST_PARTNERS = 2


def pair_view(result):
    """'dots' or 'heatmap': the pair plot plot_all draws for this result's design."""
    import numpy as np
    partners = partners_per_gene(pair_cells(result))
    return "dots" if len(partners) and np.median(partners.to_numpy()) <= DOT_PLOT_MOST_PARTNERS else "heatmap"


def _samples(result, pairs):
    """The samples in the gene table's order, then any only the pair cells have."""
    return list(dict.fromkeys([*result.genes["sample"], *pairs["sample"].unique()]))


def plot_pairs(result, path, max_genes=MAX_HEATMAP_GENES, max_samples=MAX_PANELS):
    """Pair effects as a gene x gene heatmap per sample, centred on zero, hits marked by a dot in both
    of their cells; grey where no construct holds the pair. Beyond max_genes, the genes of the strongest
    pair calls, so the figure stays readable for hundreds of genes. Gene names along the left column and
    the bottom row of panels, which share the genes' order."""
    import numpy as np
    from matplotlib import colormaps
    max_genes, max_samples = _count("max_genes", max_genes), _count("max_samples", max_samples)
    pairs = pair_cells(result)
    if not len(pairs):
        raise ValueError("the result has no pair interactions to draw")
    ranked = _ranked_pair_genes(pairs)
    shown = list(ranked[:max_genes])
    where = {gene: k for k, gene in enumerate(shown)}
    samples = _samples(result, pairs)
    drawn = samples[:max_samples]
    inside = pairs[pairs.gene1.isin(where) & pairs.gene2.isin(where) & pairs["sample"].isin(drawn)]
    # One scale for the effects of every order, so that pair terms the data leave at zero look it.
    limit = float(np.abs(result.interactions.effect).max())
    limit = limit if math.isfinite(limit) and limit > 0 else 1.0
    n = len(shown)
    columns = 2 if len(drawn) == 4 else min(3, len(drawn))
    rows = -(-len(drawn) // columns)
    fontsize = 8 if n <= 20 else 6 if n <= 40 else 4.5
    labels = short(shown)
    names = text_inches(labels, fontsize) + 0.15
    side = 1.0 + 0.14 * n
    fig, axes = panels(rows, columns, (side, side), left=names + 0.1, right=1.3, bottom=names + 0.1, top=0.75,
                       wgap=0.25, hgap=0.45)  # gene names below the last row only
    cmap = colormaps["RdBu_r"].with_extremes(bad="0.8")
    image = None
    for k, (ax, sample) in enumerate(zip(axes.ravel(), drawn)):
        cells = inside[inside["sample"] == sample]
        i, j = cells.gene1.map(where).to_numpy(), cells.gene2.map(where).to_numpy()
        matrix = np.full((n, n), np.nan)
        matrix[i, j] = matrix[j, i] = cells.effect.to_numpy()
        image = ax.imshow(matrix, cmap=cmap, vmin=-limit, vmax=limit, interpolation="nearest")
        hit = cells.hit.to_numpy(dtype=bool)
        ax.scatter(np.concatenate([j[hit], i[hit]]), np.concatenate([i[hit], j[hit]]), s=max(2.0, 60.0 / max(n, 1)),
                   color="black", marker="o", linewidths=0, label="hit (%d)" % hit.sum())
        last_row = k + columns >= len(drawn)
        ax.set_xticks(range(n), labels if last_row else [], rotation=90, fontsize=fontsize)
        ax.set_yticks(range(n), labels if k % columns == 0 else [], fontsize=fontsize)
        ax.set_title("%s: %d pairs, %d hits" % (sample, len(cells), hit.sum()), fontsize=9, y=1.0)
    for ax in axes.ravel()[len(drawn):]:
        ax.set_axis_off()
    title = "Pair effects (dots: hits at %s < %g)" % (getattr(result, "hit_by", "lfsr"), result.threshold)
    if len(ranked) > n:
        title += "; genes of the strongest calls, %d of %d" % (n, len(ranked))
    if len(samples) > len(drawn):
        title += "; the first %d of %d samples" % (len(drawn), len(samples))
    fig.suptitle(title, fontsize=10)
    colorbar(fig, image, "pair interaction effect (log fold change)", right=1.3)
    _save(fig, path)


MAX_DOT_PAIRS = 40


def plot_pair_dots(result, path, max_pairs=MAX_DOT_PAIRS, max_samples=MAX_PANELS):
    """The strongest pairs ranked top down by their strongest call in any sample, each sample's effect a
    dot of its colour on one axis with its 95 % interval; filled where the cell is a hit, open where it is
    not. Beyond max_pairs pairs or max_samples samples, the strongest pairs and the first samples."""
    import numpy as np
    from matplotlib import colormaps
    from matplotlib.collections import LineCollection
    from matplotlib.lines import Line2D
    max_pairs, max_samples = _count("max_pairs", max_pairs), _count("max_samples", max_samples)
    pairs = pair_cells(result)
    if not len(pairs):
        raise ValueError("the result has no pair interactions to draw")
    # Pairs numbered in the order of their strongest call (the table is sorted from the strongest call).
    rank = pairs.groupby(["gene1", "gene2"], sort=False).ngroup().to_numpy()
    n_pairs = int(rank.max()) + 1
    samples = _samples(result, pairs)
    drawn = samples[:max_samples]
    keep = (rank < max_pairs) & pairs["sample"].isin(drawn).to_numpy()
    cells, rank = pairs[keep], rank[keep]
    shown = min(n_pairs, max_pairs)
    first = pairs.drop_duplicates(["gene1", "gene2"]).head(shown)
    names = short(first.gene1.astype(str) + "\u00b7" + first.gene2.astype(str))
    fontsize = 8
    row = min(0.14 + 0.045 * len(drawn), 0.4)
    title = "Pair effects: the %d strongest of %d pairs" % (shown, n_pairs) if n_pairs > shown else \
        "Pair effects: %d pairs, the strongest call first" % n_pairs
    if len(samples) > len(drawn):
        title += ", the first %d of %d samples" % (len(drawn), len(samples))
    title += "\nfilled: hit at %s < %g; open: not called" % (getattr(result, "hit_by", "lfsr"), result.threshold)
    per_row = max(1, min(len(drawn), int(5.0 // (text_inches(drawn, 8) + 0.45))))
    fig, axes = panels(1, 1, (5.0, max(1.2, row * shown)), left=text_inches(names, fontsize) + 0.35, right=0.3,
                       bottom=0.6, top=0.65 + 0.18 * -(-len(drawn) // per_row))
    ax = axes[0, 0]
    colours = colormaps["tab10" if len(drawn) <= 10 else "tab20"].colors
    step = 0.7 / len(drawn)  # each sample's dots a little apart within the pair's row
    interval = "low" in cells and "high" in cells
    for k, sample in enumerate(drawn):
        mine = cells["sample"].to_numpy() == sample
        y = rank[mine] + (k - (len(drawn) - 1) / 2) * step
        effect, hit = cells.effect.to_numpy()[mine], cells.hit.to_numpy(dtype=bool)[mine]
        colour = colours[k % len(colours)]
        if interval:
            ends = np.stack([cells.low.to_numpy()[mine], cells.high.to_numpy()[mine]], axis=1)
            ax.add_collection(LineCollection(np.stack([ends, np.stack([y, y], axis=1)], axis=2), colors=[colour],
                                             linewidths=0.8, alpha=0.6))
        ax.scatter(effect[hit], y[hit], s=22, color=colour, edgecolors=colour)
        ax.scatter(effect[~hit], y[~hit], s=22, facecolors="white", edgecolors=colour, linewidths=1.0)
    ax.axvline(0, color="grey", linewidth=0.8)
    ax.set_yticks(range(shown), names, fontsize=fontsize)
    ax.set_ylim(shown - 0.5, -0.5)
    ax.autoscale_view(scalex=True, scaley=False)
    ax.grid(axis="x", color="0.9", linewidth=0.6)
    ax.set_axisbelow(True)
    ax.set_xlabel("pair interaction effect (log fold change)" + (", 95 % interval" if interval else ""))
    key = [Line2D([], [], linestyle="", marker="o", color=colours[k % len(colours)], label=str(sample))
           for k, sample in enumerate(drawn)]
    ax.legend(handles=key, loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=per_row, fontsize=8, frameon=False,
              handletextpad=0.1, columnspacing=1.0, borderaxespad=0.2)
    fig.suptitle(title, fontsize=10)
    _save(fig, path)


MAX_SHARED_SETS = 12


def shared_sets(result, top=MAX_SHARED_SETS):
    """The gene sets plot_shared draws: up to `top` called shared (smallest shared lfsr first) and up to `top`
    with a called deviation (smallest deviation lfsr first), each as (kind, gene names, group)."""
    cells, differences = result.interactions, result.differential
    genes = [c for c in cells.columns if c.startswith("gene") and c[4:].isdigit()]
    shared = cells[cells.shared_hit].sort_values("shared_lfsr", kind="stable")
    chosen = [("shared", key[:-1], key[-1]) for key in dict.fromkeys(
        map(tuple, shared[genes + ["group"]].to_numpy()))][:top]
    called = differences[differences.hit].merge(cells[genes + ["sample", "group"]], on=genes + ["sample"])
    chosen += [("line-specific", key[:-1], key[-1]) for key in dict.fromkeys(
        map(tuple, called[genes + ["group"]].to_numpy()))][:top]
    return chosen


def plot_shared(result, path, top=MAX_SHARED_SETS, max_samples=MAX_PANELS):
    """The shared model's strongest calls: up to `top` gene sets called shared and `top` with a line-specific
    deviation, one row each; each sample's effect a dot of its colour with its 95 % interval (filled where
    the cell is a hit), the gene set's shared effect in its group a vertical line across the row."""
    import numpy as np
    from matplotlib import colormaps
    from matplotlib.lines import Line2D
    top, max_samples = _count("top", top), _count("max_samples", max_samples)
    if getattr(result, "differential", None) is None:
        raise ValueError("the result is not of the shared model (fit(..., shared=True)): no shared effects to draw")
    sets = shared_sets(result, top)
    if not sets:
        raise ValueError("the result has no shared or line-specific call to draw")
    cells = result.interactions
    genes = [c for c in cells.columns if c.startswith("gene") and c[4:].isdigit()]
    samples = _samples(result, cells)
    drawn = samples[:max_samples]
    names = short(["\u00b7".join(g for g in key if g) + ("" if group == "all" else " (%s)" % group)
                   for _, key, group in sets])
    fontsize, rows = 8, len(sets)
    row = min(0.14 + 0.045 * len(drawn), 0.4)
    per_row = max(1, min(len(drawn), int(5.0 // (text_inches(drawn, 8) + 0.45))))
    fig, axes = panels(1, 1, (5.0, max(1.2, row * rows)), left=text_inches(names, fontsize) + 0.35, right=0.3,
                       bottom=0.6, top=0.65 + 0.18 * -(-len(drawn) // per_row))
    ax = axes[0, 0]
    colours = colormaps["tab10" if len(drawn) <= 10 else "tab20"].colors
    step = 0.7 / len(drawn)
    key_of = cells[genes].astype(str).agg("\t".join, axis=1).to_numpy()
    for y, (kind, key, group) in enumerate(sets):
        mine = cells[(key_of == "\t".join(key)) & (cells["group"] == group).to_numpy()]
        shared = mine.shared.to_numpy()
        if len(mine) and np.isfinite(shared[0]):
            ax.plot([shared[0]] * 2, [y - 0.42, y + 0.42], color="black", linewidth=1.4, zorder=3)
        for k, sample in enumerate(drawn):
            cell = mine[mine["sample"] == sample]
            if not len(cell):
                continue
            at = y + (k - (len(drawn) - 1) / 2) * step
            colour = colours[k % len(colours)]
            ax.plot([cell.low.iloc[0], cell.high.iloc[0]], [at, at], color=colour, linewidth=0.8, alpha=0.6)
            hit = bool(cell.hit.iloc[0])
            ax.scatter([cell.effect.iloc[0]], [at], s=22, color=colour if hit else "white", edgecolors=colour,
                       linewidths=1.0, zorder=4)
    n_shared = sum(kind == "shared" for kind, _, _ in sets)
    if 0 < n_shared < rows:
        ax.axhline(n_shared - 0.5, color="grey", linewidth=0.8, linestyle="--")
    ax.axvline(0, color="grey", linewidth=0.8)
    ax.set_yticks(range(rows), names, fontsize=fontsize)
    ax.set_ylim(rows - 0.5, -0.5)
    ax.grid(axis="x", color="0.9", linewidth=0.6)
    ax.set_axisbelow(True)
    ax.set_xlabel("interaction effect (log fold change), 95 % interval; black line: shared effect")
    key = [Line2D([], [], linestyle="", marker="o", color=colours[k % len(colours)], label=str(sample))
           for k, sample in enumerate(drawn)]
    ax.legend(handles=key, loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=per_row, fontsize=8, frameon=False,
              handletextpad=0.1, columnspacing=1.0, borderaxespad=0.2)
    title = "Shared model: %d shared gene sets (top), %d line-specific (below the dashed line)" % (
        n_shared, rows - n_shared)
    title += "\nfilled: hit at %s < %g; open: not called" % (getattr(result, "hit_by", "lfsr"), result.threshold)
    fig.suptitle(title, fontsize=10)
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
    max_samples = _count("max_samples", max_samples)
    doubles = double_effects(result) if doubles is None else doubles
    if not len(doubles):
        raise ValueError("no construct targets exactly two genes: no double effect to draw")
    samples = [s for s in dict.fromkeys(result.genes["sample"].astype(str)) if s in set(doubles["sample"])]
    drawn = samples[:max_samples]
    columns = min(3, len(drawn))
    rows = -(-len(drawn) // columns)
    fig, axes = panels(rows, columns, (3.7, 3.5), top=0.4 if len(samples) == len(drawn) else 0.7, hgap=0.9)
    for ax, sample in zip(axes.ravel(), drawn):
        cells = doubles[doubles["sample"] == sample]
        hit = cells.hit.to_numpy(dtype=bool)
        down = hit & (cells.effect.to_numpy() < 0)
        _scatter(ax, cells.expected[~hit], cells.observed[~hit], s=8, color="grey", alpha=0.5,
                   label="not called (%d)" % (~hit).sum())
        _scatter(ax, cells.expected[down], cells.observed[down], s=12, color="tab:blue", alpha=0.85,
                   label="hit, negative (%d)" % down.sum())
        _scatter(ax, cells.expected[hit & ~down], cells.observed[hit & ~down], s=12, color="tab:red", alpha=0.85,
                   label="hit, positive (%d)" % (hit & ~down).sum())
        values = cells[["expected", "observed"]].to_numpy()
        low, high = float(np.nanmin(values)), float(np.nanmax(values))
        pad = 0.05 * (high - low or 1.0)
        ax.plot([low - pad, high + pad], [low - pad, high + pad], color="grey", linewidth=1, linestyle="--")
        ax.set_xlabel("sum of the two single effects")
        ax.set_ylabel("observed double (mean lfc)")
        ax.set_title("%s: %d pairs" % (sample, len(cells)), fontsize=9, y=1.0)
        ax.legend(fontsize=7, loc="upper left")
    for ax in axes.ravel()[len(drawn):]:
        ax.set_axis_off()
    if len(samples) > len(drawn):
        fig.suptitle("The first %d of %d samples" % (len(drawn), len(samples)), fontsize=10)
    _save(fig, path)


def plot_fit(result, path):
    """Fitted against observed values as a density, with the identity line and the correlation."""
    import numpy as np
    obs = result.observations
    observed, fitted = obs["observed"].to_numpy(), obs["fitted"].to_numpy()
    dense = len(observed) > 2000
    fig, axes = panels(1, 1, (3.9, 3.9), right=1.3 if dense else 0.3, top=0.45)
    ax = axes[0, 0]
    if dense:
        span = np.percentile(np.concatenate([observed, fitted]), [0.1, 99.9])
        cells = ax.hexbin(observed, fitted, gridsize=60, bins="log", mincnt=1, cmap="viridis",
                          extent=(span[0], span[1], span[0], span[1]))
        colorbar(fig, cells, "observations (log scale)", right=1.3)
    else:
        _scatter(ax, observed, fitted, s=6, alpha=0.5)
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
    ax.set_title("Fitted against observed (r = %.4f, MAE %.3g)" % (r, np.mean(np.abs(observed - fitted))),
                 y=1.0)
    _save(fig, path)


def plot_history(result, path):
    """The exact estimator's mean absolute error per iteration."""
    import numpy as np
    fig, axes = panels(1, 1, (4.6, 3.0), left=1.0, top=0.45)
    ax = axes[0, 0]
    history = result.history
    ax.plot(history.index, history.values, marker="o", markersize=3)
    ax.axvline(result.best_iteration, color="grey", linestyle="--", linewidth=1, label="best iteration")
    finite = history.values[np.isfinite(history.values)]
    if len(finite) and finite.min() > 0 and finite.max() / finite.min() > 20:
        ax.set_yscale("log")
    _integer_iterations(ax)
    ax.set_ylabel("mean absolute error")
    ax.set_title("Error per iteration", y=1.0)
    ax.legend()
    _save(fig, path)


def plot_all(result, directory):
    """Every plot of a result into directory; returns the paths written. Where the fit has pair cells,
    pairs.png (the ranked dot plot or the heatmaps, as pair_view picks for the design); the doubles scatter
    where constructs target exactly two genes; shared.png for the shared model where it made a call; the QC
    page of the count path where the result was fitted from counts."""
    import os
    from kestrov_tools.results.variational_fit import VariationalFit
    if isinstance(result, VariationalFit):
        plots = {"elbo.png": plot_elbo, "volcano.png": plot_volcano, "genes.png": plot_genes, "fit.png": plot_fit}
        if len(pair_cells(result)):
            plots["pairs.png"] = plot_pair_dots if pair_view(result) == "dots" else plot_pairs
            doubles = double_effects(result)
            if len(doubles):
                plots["doubles.png"] = lambda fit, path: plot_doubles(fit, path, doubles=doubles)
        if getattr(result, "differential", None) is not None and shared_sets(result, 1):
            plots["shared.png"] = plot_shared
        if getattr(result, "fold_changes", None) is not None:
            from kestrov_tools.report.qc_plots import plot_qc
            plots["qc.png"] = lambda fit, path: plot_qc(fit.fold_changes, path)
    else:
        plots = {"history.png": plot_history, "fit.png": plot_fit}
    paths = []
    for name, plot in plots.items():
        paths.append(os.path.join(directory, name))
        plot(result, paths[-1])
    return paths
