"""Reading a count table and its sample sheet, checked, down to guide codes and a count matrix."""
import re
from dataclasses import dataclass

from kestrov_tools.reading.tables import Source, _read, _require_columns, _text, name_text
from kestrov_tools.reading.table_kind import table_kind

MAX_GUIDES = 4
_GUIDE_COLUMN = re.compile(r"^guide([1-9][0-9]*)$")


@dataclass
class Counts:
    """A checked count table: one row per construct, in the table's order."""

    guides: "object"  # (n, K) int64 codes into guide_names, -1 for an empty slot
    guide_names: "object"  # numpy array of str
    counts: "object"  # (n, libraries) int64, columns in the order of `libraries`
    libraries: list  # every count column used: the measured libraries, then references not in the sheet
    sheet: "object"  # DataFrame library, sample, replicate, reference: one row per measured library
    constructs: "object"  # construct name per row (construct column) or None (guide columns)
    guide_source: Source  # where the guides were read from, for messages
    guide_rows: "object"  # row of guide_source.frame that gave each construct its guides
    source: Source  # the count table

    @property
    def references(self):
        return list(dict.fromkeys(self.sheet["reference"]))


def _read_counts_frame(path_or_frame, count_columns):
    """The table with count columns parsed by pandas (fast) and every other column as text."""
    return _read(path_or_frame, "one row per construct", text_except=count_columns)


def _as_written(source, column, mask):
    """The first flagged cell of a count column as the file holds it (a frame's: as it is)."""
    import numpy as np
    import pandas as pd
    at = int(np.flatnonzero(mask)[0])
    value = source.frame[column].iloc[at]
    if source.path is not None and source.header_lines >= 0:  # text: read that column again, as text
        try:
            kind, sep, compression = table_kind(source.path)
            value = pd.read_csv(source.path, sep=sep, usecols=[column], dtype=str, keep_default_na=False,
                                encoding="utf-8-sig", compression=compression, skiprows=range(1, at + 1),
                                nrows=1)[column].iloc[0]
        except (OSError, ValueError, EOFError):
            pass
    if isinstance(value, str):
        return "(missing)" if value.strip() in ("", "nan", "NaN") else repr(value)
    if value is None or (np.ndim(value) == 0 and pd.isna(value)):
        return "(missing)"
    if isinstance(value, (float, np.floating)):
        return repr(np.format_float_positional(value, trim="-"))
    return repr(str(value))


def _check_counts(source, column):
    """The column as int64, or ValueError naming the lines of a value that cannot be a read count: not a
    number, negative, not whole, or beyond MAX_COUNT, which doubles (the fold changes) no longer hold exactly."""
    import numpy as np
    import pandas as pd
    raw = source.frame[column]
    if pd.api.types.is_bool_dtype(raw):
        raise ValueError("%s, column %s: counts are true/false, not numbers" % (
            source.label("the count table"), column))
    if pd.api.types.is_integer_dtype(raw) and not pd.api.types.is_extension_array_dtype(raw):
        values = raw.to_numpy()  # its own width and sign: uint64 is compared before any conversion
        checks = ((values < 0, "negative"), (values > MAX_COUNT, TOO_LARGE))
    else:
        numeric = pd.api.types.is_numeric_dtype(raw)
        values = raw.to_numpy(dtype=float, na_value=np.nan) if numeric else \
            pd.to_numeric(_text(raw), errors="coerce").to_numpy(dtype=float)
        with np.errstate(invalid="ignore"):
            large = _is_large(raw, values)
            checks = ((np.isnan(values) | (np.isposinf(values) & ~large), "not a number"), (values < 0, "negative"),
                      (values != np.floor(values), "not a whole number"), (large, TOO_LARGE))
    for bad, what in checks:
        if bad.any():
            raise ValueError("%s, column %s: a count is %s: %s" % (
                source.where(bad), column, what, _as_written(source, column, bad)))
    return values.astype(np.int64)


MAX_COUNT = 2 ** 53
TOO_LARGE = "beyond any read count (more than 2^53)"


def _is_large(raw, values):
    """Counts above MAX_COUNT, infinite ones and text numbers too large for a double ('1e400') included."""
    import numpy as np
    import pandas as pd
    large = np.isinf(values) & (values > 0)
    with np.errstate(invalid="ignore"):
        large |= values > MAX_COUNT
    if not pd.api.types.is_numeric_dtype(raw):  # '1e400' parses to inf; 'inf' written as such is not a number
        large &= ~_text(raw).str.strip().str.lower().isin(("inf", "+inf", "infinity", "+infinity")).to_numpy()
    return large


def read_sheet(samples, library_column="library", sample_column="sample", replicate_column="replicate",
               reference_column="reference", reference=None):
    """The sample sheet as (Source, DataFrame library, sample, replicate, reference of the measured libraries).

    A row with an empty reference is a reference library when another row names it, else an
    error unless `reference` (the default reference library) is given. replicate is optional
    (default: the library name). group (optional): the group of samples whose interactions are
    shared (one per sample; empty: a group of its own); the sheet then has its column.
    """
    import numpy as np
    import pandas as pd
    source = _read(samples, "one row per library")
    _require_columns(source, (library_column, sample_column) + (() if reference is not None else (reference_column,)),
                     "the sample sheet")
    frame = source.frame
    if len(frame) == 0:
        raise ValueError("%s has no libraries" % source.label("the sample sheet"))
    library = slot_text(frame[library_column]).to_numpy(dtype=object)
    sample = slot_text(frame[sample_column]).to_numpy(dtype=object)
    replicate = slot_text(frame[replicate_column]).to_numpy(dtype=object) if replicate_column in frame.columns \
        else library
    refs = slot_text(frame[reference_column]).to_numpy(dtype=object) if reference_column in frame.columns else \
        np.full(len(frame), "", dtype=object)
    if (library == "").any():
        raise ValueError("%s: %s is empty" % (source.where(library == ""), library_column))
    repeated = pd.Series(library).duplicated(keep=False).to_numpy()
    if repeated.any():
        raise ValueError("%s: library %r is listed more than once" % (source.where(repeated), library[repeated][0]))
    named = list(refs[refs != ""]) + ([str(reference)] if reference is not None else [])
    is_reference = pd.Series(library).isin(named).to_numpy()
    missing = (refs == "") & ~is_reference
    if missing.any():
        if reference is None:
            raise ValueError("%s: library %r (sample %r) has no reference" % (
                source.where(missing), library[missing][0], sample[missing][0]))
        refs = np.where(missing, str(reference), refs)
    itself = refs == library
    if itself.any():
        raise ValueError("%s: library %r is its own reference" % (source.where(itself), library[itself][0]))
    measured = ~is_reference | (refs != "")
    if (sample[measured] == "").any():
        raise ValueError("%s: %s is empty" % (source.where(measured & (sample == "")), sample_column))
    if not measured.any():
        raise ValueError("%s: every library is a reference: no library to compare" % source.label("the sample sheet"))
    _check_references(source, library, sample, refs, measured)
    sheet = pd.DataFrame({"library": library, "sample": sample, "replicate": replicate, "reference": refs})
    if "group" in frame.columns:
        sheet["group"] = slot_text(frame["group"]).to_numpy(dtype=object)
        groups = sheet[measured].groupby("sample", sort=False).group.nunique()
        if (groups > 1).any():
            mixed = groups.index[groups > 1][0]
            raise ValueError("%s: sample %r has more than one group" % (
                source.where(measured & (sample == mixed)), mixed))
    sheet["line"] = np.arange(len(frame))
    return source, sheet[measured].reset_index(drop=True)


def _check_references(source, library, sample, refs, measured):
    """A reference is a library no sample is measured in: compared with a measured library (a chain, or a
    circle of libraries each other's reference), or listed in a measured sample, its fold changes would
    mean nothing. ValueError, one line per offending row of the sheet."""
    import numpy as np
    row_of = {name: k for k, name in enumerate(library)}
    measured_samples = set(sample[measured])
    lines = []
    for k in range(len(library)):
        if measured[k] and refs[k] in row_of and measured[row_of[refs[k]]]:
            other = row_of[refs[k]]
            lines.append("%s: library %r is compared with %r, itself a library of sample %r (%s); a reference "
                         "must be a library no sample is measured in" % (
                             source.where(np.arange(len(library)) == k), library[k], refs[k], sample[other],
                             source.row(other)))
        elif not measured[k] and sample[k] in measured_samples:
            lines.append("%s: reference %r is listed as a replicate of sample %r; a reference is no sample's "
                         "replicate (leave its sample empty)" % (
                             source.where(np.arange(len(library)) == k), library[k], sample[k]))
    if lines:
        raise ValueError("\n".join(lines))


slot_text = name_text  # a guide slot follows the rule of every name


def _guide_codes(source, frame, columns):
    """(codes (n, K) into one shared list of guide names, -1 for an empty slot; the names) of guide columns."""
    import numpy as np
    import pandas as pd
    factored = [pd.factorize(slot_text(frame[c])) for c in columns]
    names = pd.Index(np.concatenate([np.asarray(local, dtype=object) for _, local in factored])).unique()
    names = names[names != ""]
    codes = np.empty((len(frame), len(columns)), dtype=np.int64)
    for p, (at, local) in enumerate(factored):
        codes[:, p] = names.get_indexer(local)[at]
    empty = (codes < 0).all(axis=1)
    if empty.any():
        raise ValueError("%s: a construct with no guide (%s all empty)" % (source.where(empty), ", ".join(columns)))
    return codes, np.asarray(names, dtype=object)


def _guide_columns(source, columns, what):
    """guide1..guideK of a table, checked for K <= 4 and no gaps in the numbering."""
    found = sorted((int(m.group(1)), c) for c in columns for m in [_GUIDE_COLUMN.match(str(c))] if m)
    if not found:
        raise ValueError("%s has no guide columns guide1, guide2, ... (its columns: %s)" % (
            source.label(what), ", ".join(map(str, columns))))
    numbers = [k for k, _ in found]
    if numbers != list(range(1, len(numbers) + 1)):
        raise ValueError("%s: guide columns must be numbered guide1..guideK without gaps, not %s" % (
            source.label(what), ", ".join(c for _, c in found)))
    return [c for _, c in found]


def _at_most_four(source, frame, columns):
    """Drops guide columns past the fourth when empty; refuses constructs that fill them."""
    import numpy as np
    if len(columns) <= MAX_GUIDES:
        return columns
    extra = np.zeros(len(frame), dtype=bool)
    for column in columns[MAX_GUIDES:]:
        extra |= (slot_text(frame[column]) != "").to_numpy()
    if extra.any():
        raise ValueError("%s: a construct of more than %d guides (%s filled)" % (
            source.where(extra), MAX_GUIDES, ", ".join(columns[MAX_GUIDES:])))
    return columns[:MAX_GUIDES]


def _refuse_repeated_rows(source, codes, matrix):
    """Refuses a row repeated whole (its guides, its counts and every other cell). Refused, not summed:
    a pasted-twice row is far likelier than one construct split over rows, and a sum would keep the doubled
    reads silently. Rows of the same guides with other counts stay distinct constructs (e.g. barcodes)."""
    import numpy as np
    import pandas as pd
    digest = np.zeros(len(codes), dtype=np.uint64)
    for table in (codes, matrix):  # a hash per row first: exact comparison only where it meets
        for column in table.T:
            digest ^= column.view(np.uint64)
            digest *= np.uint64(0x100000001B3)
    candidates = np.flatnonzero(pd.Series(digest).duplicated(keep=False).to_numpy())
    if len(candidates) == 0:
        return
    frame = source.frame.iloc[candidates].astype(str)
    same = frame.duplicated(keep=False).to_numpy()
    if not same.any():
        return
    first = frame[same].iloc[0]
    mask = np.zeros(len(codes), dtype=bool)
    mask[candidates[(frame == first).all(axis=1).to_numpy()]] = True
    guides = [str(first[c]) for c in first.index if str(c).startswith("guide") and str(first[c]).strip() not in
              ("", "nan", "None")]
    raise ValueError("%s: the same row twice (guides %s): its reads would be counted twice; list each construct "
                     "once" % (source.where(mask), ", ".join(guides)))


def read_counts(counts, samples, constructs=None, construct_column="construct", constructs_key="construct",
                reference=None,
                library_column="library", sample_column="sample", replicate_column="replicate",
                reference_column="reference"):
    """Reads and checks a count table and its sample sheet; raises ValueError naming file, line and column.

    counts: a DataFrame or a CSV, TSV or Parquet file (gzipped text too) with one row per construct
    and one column of read counts per library, and either guide columns guide1..guideK (K from 1
    to 4; an empty cell is an empty slot) or a construct column (`construct_column`) looked up in
    `constructs`, a table with the construct in `constructs_key` and guide1..guideK.
    samples: the sample sheet, one row per library: library (a count column), sample, replicate
    (optional) and reference (the count column it is compared with; empty on the reference's own
    row). reference: the reference of libraries whose reference cell is empty or missing.
    """
    import numpy as np
    import pandas as pd

    sheet_source, sheet = read_sheet(samples, library_column, sample_column, replicate_column, reference_column,
                                     reference)
    measured = set(sheet["library"])
    libraries = list(sheet["library"]) + [r for r in dict.fromkeys(sheet["reference"]) if r not in measured]
    source = _read_counts_frame(counts, libraries)
    frame = source.frame
    if len(frame) == 0:
        raise ValueError("%s has no constructs" % source.label("the count table"))
    columns = set(map(str, frame.columns))
    where_sheet = dict(zip(sheet["library"], sheet["line"]))
    for library in libraries:
        if library not in columns:
            mask = np.zeros(len(sheet_source.frame), dtype=bool)
            if library in where_sheet:
                mask[where_sheet[library]] = True
                what = "library %r" % library
            else:
                mask[sheet["line"][sheet["reference"] == library].to_numpy()] = True
                what = "reference %r" % library
            raise ValueError("%s: %s is not a column of %s (its columns: %s)" % (
                sheet_source.where(mask), what, source.label("the count table"), ", ".join(map(str, frame.columns))))
    matrix = np.empty((len(frame), len(libraries)), dtype=np.int64)
    for k, library in enumerate(libraries):
        matrix[:, k] = _check_counts(source, library)
    totals = matrix.sum(axis=0, dtype=np.float64)  # cannot wrap; exact while it matters (below 2^53)
    for k, library in enumerate(libraries):
        if totals[k] > MAX_COUNT:  # then every int64 sum of a library's reads downstream is safe too
            raise ValueError("%s, column %s: the reads add up to more than 2^53, beyond any library" % (
                source.label("the count table"), library))
        if totals[k] == 0:
            role = "the reference" if k >= len(sheet) or library in set(sheet["reference"]) else "library"
            raise ValueError("%s, column %s: %s has no reads" % (source.label("the count table"), library, role))

    if constructs is None:
        guide_source = source
        columns = _at_most_four(source, frame, _guide_columns(source, frame.columns, "the count table"))
        codes, names = _guide_codes(source, frame, columns)
        rows, construct_names = np.arange(len(frame)), None
        _refuse_repeated_rows(source, codes, matrix)
    else:
        guide_source = _read(constructs, "one row per construct")
        _require_columns(source, (construct_column,), "the count table")
        _require_columns(guide_source, (constructs_key,), "the construct table")
        table = guide_source.frame
        columns = _at_most_four(guide_source, table, _guide_columns(guide_source, table.columns, "the construct table"))
        keys = name_text(table[constructs_key])
        repeated = keys.duplicated(keep=False).to_numpy()
        if repeated.any():
            raise ValueError("%s: construct %r is listed more than once" % (
                guide_source.where(repeated), keys[repeated].iloc[0]))
        construct_names = name_text(frame[construct_column]).to_numpy(dtype=object)
        repeated = pd.Series(construct_names).duplicated(keep=False).to_numpy()
        if repeated.any():
            first = construct_names[repeated][0]
            raise ValueError("%s: construct %r is listed more than once: its reads would be counted twice" % (
                source.where(construct_names == first), first))
        rows = pd.Index(keys).get_indexer(construct_names)
        if (rows < 0).any():
            raise ValueError("%s: construct %r is not in %s" % (
                source.where(rows < 0), construct_names[rows < 0][0], guide_source.label("the construct table")))
        codes, names = _guide_codes(guide_source, table, columns)
        codes = codes[rows]
    return Counts(codes, names, matrix, libraries, sheet.drop(columns="line"), construct_names, guide_source, rows,
                  source)
