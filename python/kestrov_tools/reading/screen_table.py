"""The screen table (guide columns, sample, value and weight) read and checked against its guide annotation."""
from dataclasses import dataclass

from kestrov_tools.reading.annotation import read_annotation
from kestrov_tools.reading.counts import MAX_GUIDES, _guide_columns
from kestrov_tools.reading.tables import Source, _read, _require_columns, _text, name_text
from kestrov_tools.reading.tables import read_table  # noqa: F401  (earlier importers)

GUIDES = ("guide1", "guide2", "guide3")  # the exact estimator's


@dataclass
class Screen:
    """A screen of the exact estimator as integer codes, with the names they stand for."""

    guides: "object"  # (n, 3) guide codes, int64
    samples: "object"  # (n,) sample codes
    values: "object"  # (n,) float64
    gene_of_guide: "object"  # gene code of each guide code
    guide_names: list
    gene_names: list
    sample_names: list
    table: "object"  # the table as read, rows in input order
    columns: tuple  # the three guide columns, the sample column, the value column


@dataclass
class ScreenTable:
    """A screen table as read and checked: per row its guides' codes in the annotation (-1: an empty slot),
    its sample's code, its value and weight."""

    source: Source
    columns: list  # the guide columns
    guides: "object"  # (n, K) int64
    samples: "object"  # (n,) int64
    sample_names: list
    values: "object"  # (n,) float64
    weights: "object"  # (n,) float64, 1 where the table has no weight column


def read_screen_table(table, annotation, guide_columns=None, sample_column="sample", value_column="lfc",
                      weight_column="weight"):
    """The one reader of a screen table (a FoldChanges, a DataFrame or a file) against its Annotation; raises
    ValueError naming the file, its lines and the values at fault."""
    import numpy as np
    import pandas as pd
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
    if weight_column is not None and weight_column in frame.columns:
        weights = _finite(source, frame, weight_column)
        bad = weights <= 0
        if bad.any():
            raise ValueError("%s: %s must be positive: %r" % (source.where(bad), weight_column, float(weights[bad][0])))
    else:
        weights = np.ones(len(frame))
    return ScreenTable(source, columns, codes, samples.astype(np.int64), [str(s) for s in sample_names], values,
                       weights)


def read_screen(table, guides, guide_columns=GUIDES, sample_column="sample", value_column="lfc",
                guide_column="guide", gene_column="gene", key_safe=False):
    """A screen of the exact estimator: every slot filled, no observation twice; raises ValueError naming the
    file, its lines and the values at fault.

    key_safe: refuse names holding '_' (the exact estimator joins names with it).
    """
    import numpy as np
    import pandas as pd
    annotation = read_annotation(guides, None, guide_column, gene_column, control_column=None)
    read = read_screen_table(table, annotation, list(guide_columns), sample_column, value_column, weight_column=None)
    codes, samples, source = read.guides, read.samples, read.source
    for p, column in enumerate(read.columns):
        empty = codes[:, p] < 0
        if empty.any():
            raise ValueError("%s: %s is empty" % (source.where(empty), column))
    guide_index, sample_names = pd.Index(annotation.genes.index), read.sample_names
    key = ((codes[:, 0] * len(guide_index) + codes[:, 1]) * len(guide_index) + codes[:, 2]) * len(sample_names) + samples
    space = len(guide_index) ** 3 * len(sample_names)
    if space <= 8 * len(key):  # counting beats hashing while the counts stay small
        repeated = np.bincount(key, minlength=space)[key] > 1
    else:
        repeated = pd.Series(key).duplicated(keep=False).to_numpy()
    if repeated.any():
        raise ValueError("%s: duplicate observations (same guides in the same order and sample)" % source.where(repeated))

    gene_codes, gene_names = pd.factorize(annotation.genes.to_numpy())
    if key_safe:
        for kind, names in (("guide", guide_index), ("gene", gene_names), ("sample", sample_names)):
            holding = [str(n) for n in names if "_" in str(n)]
            if holding:
                raise ValueError("the exact estimator joins names with '_', so none may hold it: %s %r" % (kind, holding[0]))
    return Screen(codes, samples, read.values, gene_codes.astype(np.int64), list(guide_index), list(gene_names),
                  list(sample_names), source.frame, tuple(guide_columns) + (sample_column, value_column))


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
