"""How well the gene calls separate reference lists of essential and non-essential genes (judged, never fitted)."""
import gzip
import os

SHOWN_UNKNOWN = 5  # unknown names listed by name; the rest only counted
NOT_AVAILABLE = "not available"


def read_names(names, argument):
    """The gene names of a reference list: a list of names, or a file of them (one a line, or a table whose first
    column holds them under a header; gzipped or not). Errors name the argument."""
    if names is None:
        return None
    if isinstance(names, (str, os.PathLike)):
        path = os.fspath(names)
        if not os.path.isfile(path):
            raise ValueError("%s: no file %r (give a file of gene names, one a line, or a list of names)"
                             % (argument, path))
        opener = gzip.open if path.endswith(".gz") else open
        try:
            with opener(path, "rt") as handle:
                lines = [line.strip() for line in handle]
        except (OSError, UnicodeDecodeError) as error:
            raise ValueError("%s: %r could not be read as a text file of gene names (%s)" % (argument, path, error))
        lines = [line for line in lines if line]
        if lines and ("\t" in lines[0] or "," in lines[0]):  # a table: its first column, under a header
            separator = "\t" if "\t" in lines[0] else ","
            lines = [line.split(separator)[0].strip() for line in lines[1:]]
        names = lines
    elif not isinstance(names, (list, tuple, set, frozenset)) or not all(isinstance(n, str) for n in names):
        raise ValueError("%s must be a list of gene names or the path of a file of them, not %r"
                         % (argument, type(names).__name__))
    unique = list(dict.fromkeys(name.strip() for name in names if name.strip()))
    if not unique:
        raise ValueError("%s holds no gene name: give a list of gene names or a file of them, one a line" % argument)
    return unique


def check_matched(names, genes, controls, argument):
    """The names that are genes (fitted) or controls of the screen; an error only where none is."""
    known = set(genes) | set(controls)
    if not any(name in known for name in names):
        raise ValueError("%s: none of its %d names is a gene of the screen (first: %s); give the names the guide "
                         "annotation uses" % (argument, len(names), ", ".join(names[:SHOWN_UNKNOWN])))


def separation(summary, controls, essentials, nonessentials):
    """Per list (given): names, fitted genes among them, controls among them, unknown (count and the first few),
    and the share of its fitted genes called (a hit); and the AUC of the gene effects (the probability that an
    essential gene's effect is below a non-essential's, ties half). Controls are fixed at 0 by the model, so a
    list's controls are never judged: with no fitted gene in a list, its share and the AUC are "not available"."""
    import numpy as np
    effect = dict(zip(summary.gene, summary.effect))
    hit = dict(zip(summary.gene, summary.hit))
    controls = set(controls)
    report = {}
    for argument, names in (("essentials", essentials), ("nonessentials", nonessentials)):
        if names is None:
            continue
        check_matched(names, effect, controls, argument)
        fitted = [name for name in names if name in effect]
        unknown = [name for name in names if name not in effect and name not in controls]
        report[argument] = {
            "names": len(names), "fitted": len(fitted), "controls": sum(name in controls for name in names),
            "unknown": len(unknown), "unknown_first": unknown[:SHOWN_UNKNOWN],
            "called": sum(bool(hit[name]) for name in fitted),
            "share_called": float(np.mean([bool(hit[name]) for name in fitted])) if fitted else NOT_AVAILABLE}
    if essentials is not None and nonessentials is not None:
        low = np.array([effect[name] for name in essentials if name in effect])
        high = np.array([effect[name] for name in nonessentials if name in effect])
        if len(low) and len(high):
            below = (low[:, None] < high[None, :]).mean() + 0.5 * (low[:, None] == high[None, :]).mean()
            report["auc"] = float(below)
        else:
            report["auc"] = NOT_AVAILABLE
    return report


def separation_lines(report):
    """The report as lines of the summary."""
    lines = []
    for argument, label in (("essentials", "Essential genes"), ("nonessentials", "Non-essential genes")):
        part = report.get(argument)
        if part is None:
            continue
        share = part["share_called"]
        said = ("%d of %d fitted called (%.0f %%)" % (part["called"], part["fitted"], 100 * share)
                if share != NOT_AVAILABLE else "share called not available (none is a fitted gene)")
        extra = []
        if part["controls"]:
            extra.append("%d are controls, fixed at 0 and not judged" % part["controls"])
        if part["unknown"]:
            more = ", ..." if part["unknown"] > len(part["unknown_first"]) else ""
            extra.append("%d not in the screen (%s%s)" % (part["unknown"], ", ".join(part["unknown_first"]), more))
        lines.append("%s (%d given): %s%s." % (label, part["names"], said, "; " + "; ".join(extra) if extra else ""))
    if "auc" in report:
        auc = report["auc"]
        lines.append("AUC of the gene effects, essential below non-essential: %s." % (
            "%.3f" % auc if auc != NOT_AVAILABLE else
            "not available (the non-essential genes are not fitted: controls, or not in the screen)"))
    return lines
