"""Reading and checking a screen table and its guide annotation, down to integer codes."""
import os
import zlib
from dataclasses import dataclass

from kestrov_tools.sniff import DELIMITERS, table_kind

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


class Source:
    """Where rows come from, for messages: a file (its line numbers) or a DataFrame (its index)."""

    def __init__(self, name, frame, header_lines=1, path=None):
        self.name, self.frame, self.header_lines, self.path = name, frame, header_lines, path

    def where(self, mask):
        import numpy as np
        at = np.flatnonzero(np.asarray(mask))
        if self.name is None:
            labels, kind = [str(v) for v in self.frame.index[at[:5]]], "row"
        else:
            labels, kind = [str(v + 1 + self.header_lines) for v in at[:5]], "line"
        more = " and %d more" % (len(at) - 5) if len(at) > 5 else ""
        return "%s%s %s%s" % ("" if self.name is None else self.name + " ", kind + ("s" if len(at) > 1 else ""),
                              ", ".join(labels), more)

    def row(self, at):
        """One row by position, as where() names it but without the file: 'line 3' or 'row 1'."""
        return "row %s" % self.frame.index[at] if self.name is None else "line %d" % (at + 1 + self.header_lines)

    def label(self, default):
        return self.name if self.name is not None else default


def _read(path_or_frame, what, text_except=()):
    """The table as a Source, every column text but those in text_except (parsed by pandas); a file
    that cannot be read is a ValueError naming it and why."""
    import pandas as pd
    if isinstance(path_or_frame, pd.DataFrame):
        return Source(None, path_or_frame)
    path = os.fspath(path_or_frame)
    name = os.path.basename(path)
    kind, sep, compression = table_kind(path)
    if kind == "parquet":
        try:
            import pyarrow  # noqa: F401
        except ImportError as error:
            raise ImportError("reading Parquet needs pyarrow: pip install 'kestrov[parquet]'") from error
        try:
            frame = pd.read_parquet(path)
        except (OSError, ValueError) as error:  # pyarrow's errors derive from these
            raise ValueError("%s is not a readable Parquet file: %s" % (name, _one_line(error))) from None
        return Source(name, frame, header_lines=-1, path=path)  # no lines in Parquet: rows count from 0
    try:
        if text_except:
            header = pd.read_csv(path, sep=sep, nrows=0, encoding="utf-8-sig", compression=compression).columns
            dtype = {c: str for c in header if c not in set(text_except)}
        else:
            dtype = str
        frame = pd.read_csv(path, sep=sep, dtype=dtype, keep_default_na=False, encoding="utf-8-sig",
                            compression=compression)
    except pd.errors.EmptyDataError:
        raise ValueError("%s is empty: expected a header line and %s" % (name, what)) from None
    except UnicodeDecodeError as error:  # past the head that table_kind checked
        raise ValueError("%s is not UTF-8 text (byte 0x%02x past its first 64 KiB); kestrov reads text in UTF-8: "
                         "save it as UTF-8" % (name, error.object[error.start])) from None
    except pd.errors.ParserError as error:
        raise ValueError("%s is not a well-formed %s-separated table: %s"
                         % (name, DELIMITERS[sep], _one_line(error))) from None
    except (EOFError, OSError, zlib.error) as error:  # a gzip stream cut short or damaged past the sniffed head
        if compression is None or isinstance(error, FileNotFoundError):
            raise
        raise ValueError("%s is a damaged gzip file: %s" % (name, _one_line(error))) from None
    return Source(name, frame, path=path)


def _one_line(error):
    return " ".join(str(error).split()) or type(error).__name__


def name_text(series):
    """The one rule for names in every table (guides, genes, samples, libraries, constructs): text without
    surrounding whitespace, '' for an empty cell, None or NaN of any dtype."""
    import pandas as pd
    if isinstance(series.dtype, pd.CategoricalDtype):
        series = series.astype(object)
    return _text(series.where(series.notna(), "")).str.strip()


def _require_columns(source, columns, default):
    missing = [c for c in columns if c not in source.frame.columns]
    if missing:
        raise ValueError("%s has no column %s (its columns: %s)" % (
            source.label(default), ", ".join(map(repr, missing)), ", ".join(map(str, source.frame.columns)) or "none"))


def _text(series):
    import pandas as pd
    return series.astype(str) if not pd.api.types.is_string_dtype(series) else series.fillna("").astype(str)


def read_guides(guides, guide_column="guide", gene_column="gene"):
    """A guide annotation (DataFrame, file path, or dict guide -> gene) as a guide -> gene Series."""
    import numpy as np
    import pandas as pd
    if isinstance(guides, dict):
        guides = pd.DataFrame({guide_column: list(guides), gene_column: list(guides.values())})
    source = _read(guides, "one row per guide")
    _require_columns(source, (guide_column, gene_column), "the guide annotation")
    frame = source.frame
    if len(frame) == 0:
        raise ValueError("%s has no guides" % source.label("the guide annotation"))
    names, genes = name_text(frame[guide_column]).to_numpy(), name_text(frame[gene_column]).to_numpy()
    for column, values in ((guide_column, names), (gene_column, genes)):
        empty = values == ""
        if empty.any():
            raise ValueError("%s: %s is empty" % (source.where(empty), column))
    repeated = pd.Series(names).duplicated(keep=False).to_numpy()
    if repeated.any():
        raise ValueError("%s: guide %r is listed more than once" % (source.where(repeated), names[np.argmax(repeated)]))
    return pd.Series(genes, index=pd.Index(names, name=guide_column), name=gene_column)


def read_table(table):
    """A screen table: a DataFrame, or a CSV, TSV or Parquet file."""
    return _read(table, "one row per observation").frame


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
