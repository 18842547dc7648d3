"""Any input table as read from a file or a DataFrame: its rows named for messages, its names as text."""
import os
import zlib

from kestrov_tools.reading.table_kind import DELIMITERS, table_kind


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


def read_table(table):
    """A screen table: a DataFrame, or a CSV, TSV or Parquet file."""
    return _read(table, "one row per observation").frame
