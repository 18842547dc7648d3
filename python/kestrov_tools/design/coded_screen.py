"""A table of log fold changes and its guide annotation coded as the variational engine takes them."""
from dataclasses import dataclass

from kestrov_tools.reading.annotation import Annotation, control_list, read_annotation  # noqa: F401
from kestrov_tools.reading.tables import Source, _read, _require_columns, _text, name_text


@dataclass
class CodedScreen:
    """A screen coded as the engine fits it (integer codes and values), with the names that label its results."""

    guides: "object"  # (n, K) int64 guide codes, -1 for an empty slot; control guides keep their codes
    samples: "object"  # (n,) int64 sample codes
    values: "object"  # (n,) float64 log fold changes
    gene_of_guide: "object"  # (guides,) int64 gene code of each guide code
    controls: "object"  # int64 codes of the control genes, sorted
    weights: "object"  # (n,) float64, mean 1 when they come from counts
    guide_names: list
    gene_names: list
    sample_names: list

    def targeted_genes(self):
        """(n, K) gene code of each slot that targets a gene, -1 for an empty or control slot."""
        import numpy as np
        genes = np.where(self.guides >= 0, self.gene_of_guide[np.maximum(self.guides, 0)], -1)
        genes[np.isin(genes, self.controls)] = -1
        return genes

    def arguments(self):
        """The columns as keyword arguments of kestrov.fit_variational."""
        return dict(guides=self.guides, samples=self.samples, values=self.values, genes=self.gene_of_guide,
                    controls=self.controls, weights=self.weights)


def _codes_in(series, index):
    """Codes of a column's values in `index` (-2 where unknown), -1 where empty; categorical columns by category."""
    import numpy as np
    import pandas as pd
    if isinstance(series.dtype, pd.CategoricalDtype):
        at = index.get_indexer(series.cat.categories.astype(str).str.strip())
        at = np.where(at < 0, -2, at)
        empty = series.cat.categories.astype(str).str.strip() == ""
        at[np.asarray(empty)] = -1
        codes = series.cat.codes.to_numpy()
        return np.where(codes < 0, -1, at[codes]).astype(np.int64)
    at, local = pd.factorize(name_text(series))
    mapped = index.get_indexer(local)
    mapped = np.where(mapped < 0, -2, mapped)
    mapped[np.asarray(local == "")] = -1
    return mapped[at].astype(np.int64)


def engine_columns(table, guides, controls=None, guide_columns=None, sample_column="sample", value_column="lfc",
                   weight_column="weight", guide_column="guide", gene_column="gene", control_column="control"):
    """The engine's columns of a table of log fold changes (a FoldChanges, a DataFrame or a file).

    table: guide columns guide1..guideK (K <= 4; an empty cell or NaN is an empty slot), sample,
    lfc and, optionally, weight (default 1 each). Replicates are separate rows. guides: the guide
    annotation (see read_annotation); controls: control genes beside those it flags.
    Raises ValueError naming the file, its lines and the values at fault.
    """
    import numpy as np
    import pandas as pd
    from kestrov_tools.reading.counts import MAX_GUIDES, _guide_columns

    annotation = read_annotation(guides, controls, guide_column, gene_column, control_column)
    table = getattr(table, "table", table)
    source = _read(table, "one row per observation")
    if not source.frame.index.is_unique:  # a FoldChanges table repeats its rows' construct in every library
        source = Source(source.name, source.frame.set_axis(pd.RangeIndex(len(source.frame))), source.header_lines)
    frame = source.frame
    columns = list(guide_columns) if guide_columns is not None else _guide_columns(source, frame.columns, "the table")
    if len(columns) > MAX_GUIDES:
        raise ValueError("%s: at most %d guide columns, not %d" % (source.label("the table"), MAX_GUIDES, len(columns)))
    _require_columns(source, columns + [sample_column, value_column], "the table")
    if len(frame) == 0:
        raise ValueError("%s has no observations" % source.label("the table"))
    index = pd.Index(annotation.genes.index)
    codes = np.empty((len(frame), len(columns)), dtype=np.int64)
    for p, column in enumerate(columns):
        codes[:, p] = _codes_in(frame[column], index)
        unknown = codes[:, p] == -2
        if unknown.any():
            raise ValueError("%s: guide %r in %s has no annotation (not in %s)" % (
                source.where(unknown), str(frame[column][unknown].iloc[0]), column,
                annotation.source.label("the guide annotation")))
    empty = (codes < 0).all(axis=1)
    if empty.any():
        raise ValueError("%s: no guide in %s" % (source.where(empty), ", ".join(columns)))

    samples, sample_names = _factorize(frame[sample_column])
    if (np.asarray(sample_names) == "").any():
        raise ValueError("%s: %s is empty" % (source.where(np.asarray(sample_names == "")[samples]), sample_column))
    values = _finite(source, frame, value_column)
    if weight_column in frame.columns:
        weights = _finite(source, frame, weight_column)
        bad = weights <= 0
        if bad.any():
            raise ValueError("%s: %s must be positive: %r" % (source.where(bad), weight_column, float(weights[bad][0])))
    else:
        weights = np.ones(len(frame))
    gene_codes, gene_names = pd.factorize(annotation.genes.to_numpy())
    controls = np.sort(pd.Index(gene_names).get_indexer(annotation.control_genes)).astype(np.int64)
    return CodedScreen(codes, samples.astype(np.int64), values, gene_codes.astype(np.int64), controls, weights,
                   list(index), list(gene_names), [str(s) for s in sample_names])


def _factorize(series):
    """(codes, names) of a text column; a categorical one by its categories, without a pass over every row as text."""
    import numpy as np
    import pandas as pd
    if isinstance(series.dtype, pd.CategoricalDtype) and not series.isna().any():
        names = series.cat.categories.astype(str).str.strip()
        unique, first = pd.factorize(names)
        used = np.zeros(len(first), dtype=bool)
        codes = unique[series.cat.codes.to_numpy()]
        used[np.unique(codes)] = True
        renumber = np.cumsum(used) - 1  # categories no row uses get no code
        return renumber[codes], first[used]
    return pd.factorize(name_text(series))


def _finite(source, frame, column):
    import numpy as np
    import pandas as pd
    raw = frame[column]
    values = raw.to_numpy(dtype=float, na_value=np.nan) if pd.api.types.is_numeric_dtype(raw) else \
        pd.to_numeric(_text(raw), errors="coerce").to_numpy(dtype=float)
    bad = ~np.isfinite(values)
    if bad.any():
        shown = pd.unique(_text(raw[bad]))[:3]
        shown = ", ".join("(missing)" if v in ("", "nan") else repr(v) for v in shown)
        raise ValueError("%s: %s is not a finite number: %s" % (source.where(bad), column, shown))
    return np.ascontiguousarray(values, dtype=np.float64)


def needs_intercept(screen):
    """Whether an offset per sample can be fitted. It is told apart from the level of the genes' effects by
    constructs with no targeting guide, or by constructs of different numbers of targeting genes (shifting the
    offset then moves every interaction cell, which the spike holds at 0). Where every construct targets as
    many genes, it would leave that level to the priors. ValueError where no construct targets a gene."""
    import numpy as np
    gene_of_slot = np.sort(screen.targeted_genes(), axis=1)
    if (gene_of_slot < 0).all():
        raise ValueError(no_targets(screen))
    distinct = ((gene_of_slot[:, 1:] != gene_of_slot[:, :-1]) & (gene_of_slot[:, 1:] >= 0)).sum(axis=1) + \
        (gene_of_slot[:, 0] >= 0)
    return bool(distinct.min() == 0 or distinct.min() != distinct.max())


def no_targets(screen):
    names = [screen.gene_names[k] for k in screen.controls]
    return "no construct targets a gene: every guide is of a control gene (%s) or an empty slot; nothing to fit" % (
        ", ".join(names))


Columns = CodedScreen  # its earlier name
