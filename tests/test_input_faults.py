"""Input no reader may accept or crash on: counts beyond any read count, sheets that cannot be right, rows listed
twice, names with spaces, files that cannot be read, controls of the wrong type, screens with nothing to fit."""
import gzip

import numpy as np
import pandas as pd
import pytest

from kestrov_tools import engine_columns, fit, lfc, read_counts, simulate_counts
from test_counts import GUIDES, counts, write  # noqa: F401 (counts: the fixture)


def _files(tmp_path, table, sheet, guides=GUIDES):
    return (write(table, tmp_path / "counts.csv"), write(sheet, tmp_path / "samples.csv"),
            write(guides, tmp_path / "guides.csv"))


def _cell(table, row, column, value):
    table = table.astype({column: object})
    table.loc[row, column] = value
    return table


BEYOND = "a count is beyond any read count (more than 2^53)"


@pytest.mark.parametrize("value, message", [
    ("18446744073709551616", "line 4, column S1_r1: %s: '18446744073709551616'" % BEYOND),  # 2^64, read as object
    ("9223372036854775813", "line 4, column S1_r1: %s: '9223372036854775813'" % BEYOND),  # 2^63 + 5, read as uint64
    ("9007199254740993", "line 4, column S1_r1: %s: '9007199254740993'" % BEYOND),  # 2^53 + 1, still int64
    ("1e300", "line 4, column S1_r1: %s: '1e300'" % BEYOND),
    ("1e400", "line 4, column S1_r1: %s: '1e400'" % BEYOND),
    ("-1e400", "line 4, column S1_r1: a count is negative: '-1e400'"),
    ("3.000001", "line 4, column S1_r1: a count is not a whole number: '3.000001'"),
])
def test_counts_beyond_a_read_count_are_named_as_written(tmp_path, counts, value, message):
    table, sheet = counts
    paths = _files(tmp_path, _cell(table, 2, "S1_r1", value), sheet)
    with pytest.raises(ValueError) as info:
        read_counts(*paths[:2])
    assert str(info.value) == "counts.csv " + message
    with pytest.raises(ValueError) as info:  # the fit names the count, not the fold changes it would make
        fit(paths[0], paths[2], samples=paths[1], max_iterations=2)
    assert str(info.value) == "counts.csv " + message


def test_unsigned_counts_and_totals_cannot_wrap(tmp_path, counts):
    table, sheet = counts
    wide = table.astype({c: np.uint64 for c in sheet.library})
    wide.loc[2, "S1_r1"] = np.uint64(2 ** 63 + 5)
    with pytest.raises(ValueError) as info:
        read_counts(wide, sheet)
    assert str(info.value) == "row 2, column S1_r1: %s: '9223372036854775813'" % BEYOND
    for row in (1, 2, 3):  # each a count, together past 2^53
        table = _cell(table, row, "S2_r1", str(2 ** 52))
    with pytest.raises(ValueError) as info:
        read_counts(write(table, tmp_path / "counts.csv"), sheet)
    assert str(info.value) == "counts.csv, column S2_r1: the reads add up to more than 2^53, beyond any library"
    ok = read_counts(write(_cell(counts[0], 1, "S2_r1", str(2 ** 52)), tmp_path / "counts.csv"), sheet)
    assert ok.counts[1, 2] == 2 ** 52


REPLICATE_AS_REFERENCE = ("samples.csv line 3: library 'S1_r2' is compared with 'S1_r1', itself a library of sample "
                          "'S1' (line 2); a reference must be a library no sample is measured in")


@pytest.mark.parametrize("edit, message", [
    (lambda s: s.assign(reference=["plasmid", "S1_r1", "day0", "", ""]), REPLICATE_AS_REFERENCE),
    (lambda s: s.assign(reference=["S1_r2", "S1_r1", "day0", "", ""]).drop(index=3),  # a circle: both rows
     "samples.csv line 2: library 'S1_r1' is compared with 'S1_r2', itself a library of sample 'S1' (line 3); a "
     "reference must be a library no sample is measured in\n" + REPLICATE_AS_REFERENCE),
    (lambda s: s.assign(reference=["plasmid", "plasmid", "S1_r2", "", ""]).drop(index=4),  # a chain
     "samples.csv line 4: library 'S2_r1' is compared with 'S1_r2', itself a library of sample 'S1' (line 3); a "
     "reference must be a library no sample is measured in"),
    (lambda s: s.assign(sample=["S1", "S1", "S2", "S1", ""]),
     "samples.csv line 5: reference 'plasmid' is listed as a replicate of sample 'S1'; a reference is no sample's "
     "replicate (leave its sample empty)"),
])
def test_sheets_that_cannot_be_right_name_each_row(tmp_path, counts, edit, message):
    table, sheet = counts
    with pytest.raises(ValueError) as info:
        lfc(*_files(tmp_path, table, edit(sheet))[:2])
    assert str(info.value) == message


def test_a_reference_may_carry_a_sample_name_of_its_own(counts):
    table, sheet = counts
    named = lfc(table, sheet.assign(sample=["S1", "S1", "S2", "plasmid", "day0"]))
    pd.testing.assert_frame_equal(named.table, lfc(table, sheet).table)


def test_a_row_listed_twice_is_refused_naming_both(tmp_path, counts):
    table, sheet = counts
    twice = pd.concat([table, table.iloc[[2]]], ignore_index=True)
    with pytest.raises(ValueError) as info:
        read_counts(write(twice, tmp_path / "counts.csv"), sheet)
    assert str(info.value) == ("counts.csv lines 4, 10: the same row twice (guides A1, N1): its reads would be counted "
                               "twice; list each construct once")
    other_counts = pd.concat([table, table.iloc[[2]].assign(S1_r1=7)], ignore_index=True)  # e.g. another barcode
    assert len(read_counts(other_counts, sheet).counts) == 9
    names = table.drop(columns=["guide1", "guide2"]).assign(name=["c%d" % k for k in range(8)])
    names.loc[5, "name"] = "c2"
    constructs = table[["guide1", "guide2"]].assign(construct=["c%d" % k for k in range(8)])
    with pytest.raises(ValueError) as info:
        read_counts(write(names, tmp_path / "named.csv"), sheet, constructs=write(constructs, tmp_path / "c.csv"),
                    construct_column="name")
    assert str(info.value) == "named.csv lines 4, 7: construct 'c2' is listed more than once: its reads would be " \
                              "counted twice"


def test_names_are_stripped_in_every_table(tmp_path, counts):
    table, sheet = counts
    spaced = GUIDES.assign(guide=GUIDES.guide.where(GUIDES.guide != "A1", "A1 "), gene=GUIDES.gene + " ",
                           control=" " + GUIDES.control)
    plain = lfc(table, sheet, guides=GUIDES)
    padded = lfc(table.assign(guide2=table.guide2.where(table.guide2 != "N1", " N1")),
                 sheet.assign(library=" " + sheet.library), guides=write(spaced, tmp_path / "guides.csv"))
    pd.testing.assert_frame_equal(padded.table, plain.table)
    assert list(padded.qc.centred_on) == list(plain.qc.centred_on) == ["2 control constructs"] * 3
    columns = engine_columns(plain, str(tmp_path / "guides.csv"))
    assert columns.gene_names == ["A", "B", "NT"] and list(columns.controls) == [2]


def _second_line_ends_in_e_acute(text):
    first, second, rest = text.split("\n", 2)
    return "%s\n%s\xe9\n%s" % (first, second, rest)


def _truncated_gzip(path, text):
    data = gzip.compress(text.encode())
    path.write_bytes(data[:len(data) // 2])


FAULTS = {
    "truncated gzip": (_truncated_gzip,
                       "{name} is a damaged gzip file: Compressed file ended before the end-of-stream marker was "
                       "reached"),
    "utf-16": (lambda p, t: p.write_bytes(t.encode("utf-16")),
               "{name} is UTF-16 text; kestrov reads text in UTF-8: save it as UTF-8"),
    "latin-1": (lambda p, t: p.write_bytes(_second_line_ends_in_e_acute(t).encode("latin-1")),
                "{name} is not UTF-8 text (byte {at}); kestrov reads delimited text (comma, tab or semicolon; "
                "optionally gzip-compressed) and Parquet"),
    "latin-1 past the head": (lambda p, t: p.write_bytes(t.encode() + b"\n" * 70000 + "\xe9\n".encode("latin-1")),
                              "{name} is not UTF-8 text (byte 0xe9 past its first 64 KiB); kestrov reads text in "
                              "UTF-8: save it as UTF-8"),
    "ragged": (lambda p, t: p.write_text(t + "x" + ",1" * (t.splitlines()[0].count(",") + 2) + "\n"),
               "{name} is not a well-formed comma-separated table: Error tokenizing data. C error: Expected {fields} "
               "fields in line {line}, saw {saw}"),
}


def _tables(table, sheet, tmp_path):
    constructs = table[["guide1", "guide2"]].assign(construct=["c%d" % k for k in range(len(table))])
    keyed = table.drop(columns=["guide1", "guide2"]).assign(construct=constructs.construct)
    return {"counts": keyed, "samples": sheet, "guides": GUIDES, "constructs": constructs,
            "lfc": lfc(table, sheet).table}


def _read_with(role, path, tables, tmp_path):
    files = {r: write(t, tmp_path / (r + ".csv")) for r, t in tables.items() if r != "lfc"}
    files[role] = path
    if role == "lfc":
        return engine_columns(path, files["guides"])
    return lfc(files["counts"], files["samples"], guides=files["guides"], constructs=files["constructs"])


@pytest.mark.parametrize("role", ["counts", "samples", "guides", "constructs", "lfc"])
@pytest.mark.parametrize("fault", FAULTS, ids=FAULTS.keys())
def test_every_reader_names_a_file_it_cannot_read(tmp_path, counts, role, fault):
    tables = _tables(*counts, tmp_path)
    text = tables[role].to_csv(index=False)
    if fault == "truncated gzip":
        text = text * (1 + 200000 // len(text))  # cut past the head that is sniffed, too
    make, message = FAULTS[fault]
    path = tmp_path / ("bad_" + role + ".csv")
    make(path, text)
    fields = text.splitlines()[0].count(",") + 1
    expected = message.format(name=path.name, at=len(text.splitlines()[0]) + 1 + len(text.splitlines()[1]),
                              fields=fields,
                              line=len(text.splitlines()) + 1, saw=fields + 2)
    with pytest.raises(ValueError) as info:
        _read_with(role, str(path), tables, tmp_path)
    assert str(info.value) == expected


@pytest.mark.parametrize("role", ["counts", "samples", "guides", "constructs", "lfc"])
@pytest.mark.parametrize("disguise", ["gzip named .tsv", "parquet named .csv"])
def test_every_reader_reads_what_a_file_holds_whatever_its_name(tmp_path, counts, role, disguise):
    if disguise.startswith("parquet"):
        pytest.importorskip("pyarrow")
    tables = _tables(*counts, tmp_path)
    expected = _read_with(role, write(tables[role], tmp_path / "plain.csv"), tables, tmp_path)
    path = tmp_path / ("disguised.tsv" if disguise.startswith("gzip") else "disguised.csv")
    if disguise.startswith("gzip"):
        path.write_bytes(gzip.compress(tables[role].to_csv(index=False).encode()))
    else:
        frame = tables[role]
        frame = frame.astype({c: str for c in frame.columns if frame[c].dtype == object or
                              isinstance(frame[c].dtype, pd.CategoricalDtype)})
        frame.reset_index(drop=True).to_parquet(path)
    got = _read_with(role, str(path), tables, tmp_path)
    if role == "lfc":
        assert (got.guides == expected.guides).all() and np.allclose(got.values, expected.values)
    else:
        pd.testing.assert_frame_equal(got.table, expected.table)


@pytest.mark.parametrize("controls", [5, 3.5, True, b"NT"])
def test_controls_of_the_wrong_type(tmp_path, counts, controls):
    table, sheet = counts
    message = "controls must be a gene name or a list of gene names, not %r" % (controls,)
    for call in (lambda: lfc(table, sheet, guides=GUIDES, controls=controls),
                 lambda: fit(table, GUIDES, samples=sheet, controls=controls),
                 lambda: engine_columns(lfc(table, sheet), GUIDES, controls=controls)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


NO_TARGETS = "no construct targets a gene: every guide is of a control gene (NT) or an empty slot; nothing to fit"


def test_a_screen_of_control_constructs_only_is_refused_before_fitting(counts):
    table, sheet = counts
    controls = table[table.guide1.str.startswith("N")].reset_index(drop=True)
    for call in (lambda: fit(controls, GUIDES, samples=sheet, max_iterations=2),
                 lambda: fit(lfc(controls, sheet, guides=GUIDES), GUIDES, max_iterations=2)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == NO_TARGETS


@pytest.mark.parametrize("option", [dict(samples="s.csv"), dict(controls=["NT"]), dict(hit_by="lfsr"),
                                    dict(gene_column="target"), dict(counts_options={"pseudocount": 1})])
def test_the_exact_method_refuses_arguments_it_does_not_use(option):
    with pytest.raises(ValueError) as info:
        fit("no such file.csv", {}, method="exact", **option)
    assert str(info.value) == "%s is not used by method='exact'" % next(iter(option))


def test_ten_times_the_reads_in_any_row_order_make_the_same_calls():
    counts, sheet, guides, _ = simulate_counts("pairs", n_genes=6, guides_per_gene=2, n_controls=2, n_samples=1,
                                               replicates=2, guide_sets=2, control_constructs=8, seed=4)
    libraries = list(sheet.library) + ["plasmid"]
    deeper = counts.assign(**{c: counts[c] * 10 for c in libraries}).sample(frac=1.0, random_state=1)
    plain, scaled = (fit(c, guides, samples=sheet, noise="sample", max_iterations=300, progress=False)
                     for c in (counts, deeper))
    for name in ("gene_summary", "interactions"):
        keys = [c for c in getattr(plain, name).columns if c.startswith("gene") or c == "sample"]
        calls = [getattr(r, name).set_index(keys).sort_index().hit for r in (plain, scaled)]
        pd.testing.assert_series_equal(*calls)
    assert plain.gene_summary.hit.any()


@pytest.mark.parametrize("role", ["counts", "samples", "guides", "constructs", "lfc"])
def test_every_reader_names_a_damaged_parquet_file(tmp_path, counts, role):
    pytest.importorskip("pyarrow")
    path = tmp_path / ("bad_" + role + ".parquet")
    path.write_bytes(b"PAR1" + bytes(range(256)) * 4)
    with pytest.raises(ValueError) as info:
        _read_with(role, str(path), _tables(*counts, tmp_path), tmp_path)
    assert str(info.value).startswith("bad_%s.parquet is not a readable Parquet file: " % role)
    assert "\n" not in str(info.value)
