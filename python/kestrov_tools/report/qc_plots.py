"""PNG plots of count quality: reference reads against the filter, replicate against replicate log fold changes."""
import itertools

from kestrov_tools.report.plot_layout import grid, save


def draw_reference_reads(result, ax):
    """Histogram of log10 reads per construct in each reference, the filter as a line."""
    import numpy as np
    reads = result.reference_reads
    top = max(float(reads.to_numpy().max()), 10.0)
    bins = np.linspace(0, np.log10(top + 1) * 1.02, 60)
    for reference in reads.columns:
        ax.hist(np.log10(reads[reference].to_numpy() + 1), bins=bins, histtype="step", linewidth=1.5,
                label="%s (median %d)" % (reference, np.median(reads[reference])))
    threshold = result.options["min_reference"]
    if threshold > 0:
        ax.axvline(np.log10(threshold + 1), color="tab:red", linestyle="--", linewidth=1)
        dropped = result.dropped.groupby("reference").size().reindex(reads.columns, fill_value=0)
        ax.text(np.log10(threshold + 1), ax.get_ylim()[1] * 0.95, "  < %g reads: %s dropped" % (
            threshold, ", ".join(str(v) for v in dropped)), color="tab:red", va="top", fontsize=8)
    ax.set_xlabel("log10(reads + 1) in the reference")
    ax.set_yscale("log")  # the low tail the filter cuts is a few constructs beside thousands
    ax.set_ylabel("constructs")
    ax.legend(fontsize=8, loc="upper left")
    ax.set_title("Reference reads per construct", y=1.0)  # at a given height: no search over tick labels


def replicate_pairs(result):
    """(sample, library a, library b) for every pair of replicates of a sample."""
    qc = result.qc
    return [(sample, a, b) for sample, group in qc.groupby("sample", sort=False).library
            for a, b in itertools.combinations(list(group), 2)]


def draw_replicates(result, sample, a, b, ax):
    """One replicate's log fold changes against another's, over the constructs kept in both."""
    import numpy as np
    table = result.table
    both = table.lfc[table.library == a].to_frame("a").join(table.lfc[table.library == b].rename("b"), how="inner")
    if len(both) > 5000:
        ax.hexbin(both.a, both.b, gridsize=70, bins="log", cmap="viridis", mincnt=1)
    else:
        ax.scatter(both.a, both.b, s=5, alpha=0.5)
    low, high = np.nanmin(both.to_numpy()), np.nanmax(both.to_numpy())
    ax.plot([low, high], [low, high], color="grey", linewidth=1, linestyle="--")
    ax.set_xlabel("lfc %s" % a)
    ax.set_ylabel("lfc %s" % b)
    r = np.corrcoef(both.a, both.b)[0, 1] if len(both) > 2 else float("nan")
    ax.set_title("%s: r = %.3f (%d constructs)" % (sample, r, len(both)), fontsize=9, y=1.0)


def plot_qc(result, path, max_pairs=9):
    """A QC page of a FoldChanges: reference reads with the filter, then replicate pairs (up to max_pairs)."""
    pairs = replicate_pairs(result)[:max(int(max_pairs), 0)]
    columns = 3
    rows = 1 + (len(pairs) + columns - 1) // columns
    fig = grid(rows, columns, (3.3, 2.9), top=0.35, wgap=0.75, hgap=0.85)
    draw_reference_reads(result, fig.add_subplot(rows, columns, (1, columns)))  # the whole first row
    for k, (sample, a, b) in enumerate(pairs):
        draw_replicates(result, sample, a, b, fig.add_subplot(rows, columns, columns + 1 + k))
    save(fig, path)
