"""The screen table of the exact estimator (three guide columns, sample, value), checked down to integer codes."""
from dataclasses import dataclass

from kestrov_tools.reading.annotation import read_guides
from kestrov_tools.reading.tables import _read, _require_columns, _text, name_text, read_table  # noqa: F401

GUIDES = ("guide1", "guide2", "guide3")


@dataclass
class Screen:
    """A checked screen as integer codes, with the names they stand for."""

    guides: "object"  # (n, 3) guide codes, int64
    samples: "object"  # (n,) sample codes
    values: "object"  # (n,) float64
    gene_of_guide: "object"  # gene code of each guide code
    guide_names: list
    gene_names: list
    sample_names: list
    table: "object"  # the table as read, rows in input order
    columns: tuple  # the three guide columns, the sample column, the value column


def read_screen(table, guides, guide_columns=GUIDES, sample_column="sample", value_column="lfc",
                guide_column="guide", gene_column="gene", key_safe=False):
    """Reads and checks a screen; raises ValueError naming the file, its lines and the values at fault.

    key_safe: refuse names holding '_' (the exact estimator joins names with it).
    """
    import numpy as np
    import pandas as pd

    annotation = read_guides(guides, guide_column, gene_column)
    source = _read(table, "one row per observation")
    columns = tuple(guide_columns) + (sample_column, value_column)
    _require_columns(source, columns, "the table")
    frame = source.frame
    if len(frame) == 0:
        raise ValueError("%s has no observations" % source.label("the table"))

    guide_index = pd.Index(annotation.index)
    codes = np.empty((len(frame), 3), dtype=np.int64)
    for p, column in enumerate(guide_columns):
        col_codes, distinct = pd.factorize(name_text(frame[column]))
        empty = distinct == ""
        if empty.any():
            raise ValueError("%s: %s is empty" % (source.where(empty[col_codes]), column))
        at = guide_index.get_indexer(distinct)
        if (at < 0).any():
            bad = at[col_codes] < 0
            raise ValueError("%s: unknown guide %r in %s (not in %s)" % (
                source.where(bad), distinct[np.argmax(at < 0)], column, "the guide annotation"))
        codes[:, p] = at[col_codes]
    samples, sample_names = pd.factorize(name_text(frame[sample_column]))
    if (sample_names == "").any():
        raise ValueError("%s: %s is empty" % (source.where((sample_names == "")[samples]), sample_column))

    raw = frame[value_column]
    values = pd.to_numeric(raw, errors="coerce").to_numpy(dtype=float) if raw.dtype == object or \
        pd.api.types.is_string_dtype(raw) else np.asarray(raw, dtype=float)
    bad = ~np.isfinite(values)
    if bad.any():
        shown = pd.unique(_text(raw[bad]))[:3]
        shown = ", ".join("(missing)" if v == "" else repr(v) for v in shown)
        raise ValueError("%s: %s is not a finite number: %s" % (source.where(bad), value_column, shown))

    key = ((codes[:, 0] * len(guide_index) + codes[:, 1]) * len(guide_index) + codes[:, 2]) * len(sample_names) + samples
    space = len(guide_index) ** 3 * len(sample_names)
    if space <= 8 * len(key):  # counting beats hashing while the counts stay small
        repeated = np.bincount(key, minlength=space)[key] > 1
    else:
        repeated = pd.Series(key).duplicated(keep=False).to_numpy()
    if repeated.any():
        raise ValueError("%s: duplicate observations (same guides in the same order and sample)" % source.where(repeated))

    gene_codes, gene_names = pd.factorize(annotation.to_numpy())
    if key_safe:
        for kind, names in (("guide", guide_index), ("gene", gene_names), ("sample", sample_names)):
            holding = [str(n) for n in names if "_" in str(n)]
            if holding:
                raise ValueError("the exact estimator joins names with '_', so none may hold it: %s %r" % (kind, holding[0]))
    return Screen(codes, samples.astype(np.int64), values, gene_codes.astype(np.int64), list(guide_index),
                  list(gene_names), list(sample_names), frame, columns)
