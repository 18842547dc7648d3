"""Counts in: reading and checking count tables and sample sheets, log fold changes, weights, QC, engine columns."""
import os

import numpy as np
import pandas as pd
import pytest

from kestrov_tools import engine_columns, lfc, read_counts

HERE = os.path.dirname(os.path.abspath(__file__))
DEDE = os.path.join(HERE, os.pardir, "examples", "data", "dede2020")
GUIDES = pd.DataFrame({"guide": ["A1", "A2", "B1", "B2", "N1", "N2"], "gene": ["A", "A", "B", "B", "NT", "NT"],
                       "control": ["", "", "", "", "yes", "yes"]})


@pytest.fixture
def counts():
    """Pairs, gene-control and control-control constructs and one single; two samples against two references."""
    rng = np.random.default_rng(3)
    guides = [("A1", "B1"), ("A2", "B2"), ("A1", "N1"), ("B1", "N2"), ("N1", "N2"), ("N2", "N1"), ("A2", ""),
              ("B2", "N1")]
    table = pd.DataFrame(guides, columns=["guide1", "guide2"])
    for name in ("S1_r1", "S1_r2", "S2_r1", "plasmid", "day0"):
        table[name] = rng.integers(50, 2000, len(table))
    table.loc[7, "plasmid"] = 12  # below the default filter against plasmid only
    table.loc[0, "S1_r2"] = 0
    sheet = pd.DataFrame({"library": ["S1_r1", "S1_r2", "S2_r1", "plasmid", "day0"],
                          "sample": ["S1", "S1", "S2", "", ""], "replicate": ["1", "2", "1", "", ""],
                          "reference": ["plasmid", "plasmid", "day0", "", ""]})
    return table, sheet


def test_read_counts_gives_codes_counts_and_the_sheet(counts):
    table, sheet = counts
    read = read_counts(table, sheet)
    assert read.libraries == ["S1_r1", "S1_r2", "S2_r1", "plasmid", "day0"] and read.references == ["plasmid", "day0"]
    assert np.array_equal(read.counts, table[read.libraries].to_numpy()) and read.counts.dtype == np.int64
    names = np.append(read.guide_names, "")
    assert [list(names[row]) for row in read.guides] == table[["guide1", "guide2"]].values.tolist()
    assert list(read.sheet.columns) == ["library", "sample", "replicate", "reference"] and len(read.sheet) == 3
    assert read.constructs is None


def expected_lfc(table, library, reference, pseudocount=0.5, min_reference=30):
    c, r = table[library] + pseudocount, table[reference] + pseudocount
    value = np.log2(c * 1e6 / table[library].sum()) - np.log2(r * 1e6 / table[reference].sum())
    kept = table[reference] >= min_reference
    control_only = table.guide1.str.startswith("N") & table.guide2.str.startswith("N")
    return (value - np.median(value[kept & control_only]))[kept]


def test_log_fold_changes_follow_the_documented_formula(counts):
    table, sheet = counts
    result = lfc(table, sheet, guides=GUIDES, weights=(2.0, 0.01))
    out = result.table
    assert list(out.columns) == ["guide1", "guide2", "sample", "replicate", "library", "lfc", "weight"]
    for library, reference in [("S1_r1", "plasmid"), ("S1_r2", "plasmid"), ("S2_r1", "day0")]:
        rows = out[out.library == library]
        want = expected_lfc(table, library, reference)
        assert np.allclose(rows.lfc.to_numpy(), want.to_numpy())
        assert list(rows.guide1.astype(str)) == list(table.guide1[want.index])
    assert len(out) == 7 + 7 + 8  # replicates kept as separate rows; construct 8 dropped against plasmid only
    assert out.guide2.isna().sum() == 3  # the empty slot of the single, in each library
    assert list(out.index[out.library == "S1_r1"]) == [0, 1, 2, 3, 4, 5, 6] and out.index.name == "row"
    share = (table.S1_r1 / table.S1_r1.sum() + table.S1_r2 / table.S1_r2.sum()) / 2
    c = np.concatenate([(share * table[l].sum())[table.plasmid >= 30] for l in ("S1_r1", "S1_r2")] + [table.S2_r1])
    r = np.concatenate([table.plasmid[table.plasmid >= 30]] * 2 + [table.day0])
    inverse = 1.0 / ((2.0 / (c + 0.5) + 0.01 + 1.0 / (r + 0.5)) / np.log(2) ** 2)
    assert np.allclose(out.weight, inverse / inverse.mean()) and out.weight.mean() == pytest.approx(1.0)
    lost = out[(out.library == "S1_r2") & (out.guide1 == "A1") & (out.guide2 == "B1")]  # no read in S1_r2 alone
    assert lost.weight.item() > out[out.library == "S1_r2"].weight.min()
    assert (lfc(table, sheet, weights=None).table.weight == 1.0).all()


def test_what_is_dropped_is_said(counts):
    table, sheet = counts
    table.loc[3, "day0"] = 60
    result = lfc(table, sheet, guides=GUIDES, min_reference=100)
    low = table.plasmid < 100, table.day0 < 100
    dropped = result.dropped
    assert list(dropped.columns) == ["guide1", "guide2", "reference", "reads", "reason"]
    assert len(dropped) == low[0].sum() + low[1].sum()
    assert set(dropped.reads[dropped.reference == "plasmid"]) == set(table.plasmid[low[0]])
    assert (dropped.reason == "fewer than 100 reads in the reference").all()
    assert low[0].sum() == 1 and str(result) == (
        "21 observations from 3 libraries of 8 constructs; dropped 1 construct against plasmid; 1 construct against "
        "day0: fewer than 100 reads in the reference")
    summary = result.summary()
    assert summary.startswith(str(result) + "\n\nPer library:\n") and "S2_r1" in summary and "dispersion" in summary
    assert str(lfc(table, sheet, min_reference=0)) == ("24 observations from 3 libraries of 8 constructs; nothing "
                                                       "dropped (none with fewer than 0 reads in the reference)")
    qc = result.qc.set_index("library")
    assert list(qc.kept) == [8 - low[0].sum()] * 2 + [8 - low[1].sum()]
    assert list(qc.reads) == [table[l].sum() for l in ("S1_r1", "S1_r2", "S2_r1")]
    assert list(qc.dropped + qc.kept) == [8, 8, 8]


def test_centring_and_its_options(counts):
    table, sheet = counts
    by_controls = lfc(table, sheet, guides=GUIDES)
    assert list(by_controls.qc.centred_on) == ["2 control constructs"] * 3
    controls_only = by_controls.table[by_controls.table.guide1.astype(str).str.startswith("N")
                                      & by_controls.table.guide2.astype(str).str.startswith("N")]
    assert np.allclose(controls_only.groupby("library", observed=True).lfc.median(), 0.0)
    for options in [dict(), dict(guides=GUIDES, center="median")]:  # no control known: the median of all
        result = lfc(table, sheet, **options)
        assert list(result.qc.centred_on) == ["all constructs"] * 3
        assert np.allclose(result.table.groupby("library", observed=True).lfc.median(), 0.0)
    raw = lfc(table, sheet, center=None)
    assert (raw.qc.centre == 0).all()
    assert np.allclose(raw.table.lfc - lfc(table, sheet).table.lfc,
                       np.repeat(lfc(table, sheet).qc.centre.to_numpy(), [7, 7, 8]))
    by_list = lfc(table, sheet, guides=GUIDES.drop(columns="control"), controls=["NT"])
    assert by_list.table.lfc.equals(by_controls.table.lfc)


def write(frame, path):
    path = str(path)
    if path.endswith(".parquet"):
        frame.to_parquet(path)
    else:
        frame.to_csv(path, sep="\t" if ".tsv" in path or ".txt" in path else ",", index=False)
    return path


@pytest.mark.parametrize("name", ["counts.csv", "counts.tsv", "counts.tsv.gz", "counts.txt.gz", "counts.parquet"])
def test_every_format_reads_alike(tmp_path, counts, name):
    table, sheet = counts
    from_file = lfc(write(table, tmp_path / name), write(sheet, tmp_path / "samples.csv"), guides=GUIDES)
    from_frame = lfc(table, sheet, guides=GUIDES)
    for column in ("lfc", "weight"):
        assert np.array_equal(from_file.table[column], from_frame.table[column])
    assert from_file.table.guide2.isna().equals(from_frame.table.guide2.isna())
    assert from_file.dropped.equals(from_frame.dropped)


def test_a_construct_column_and_its_table(tmp_path, counts):
    table, sheet = counts
    names = table.guide1 + ":" + table.guide2
    constructs = pd.DataFrame({"construct": names[::-1], "guide1": table.guide1[::-1], "guide2": table.guide2[::-1]})
    by_name = table.drop(columns=["guide1", "guide2"]).assign(id=names)
    result = lfc(by_name, sheet, guides=GUIDES, constructs=constructs, construct_column="id")
    plain = lfc(table, sheet, guides=GUIDES)
    assert np.array_equal(result.table.lfc, plain.table.lfc)
    assert list(result.table.construct[:2]) == ["A1:B1", "A2:B2"]
    assert list(result.table.guide1.astype(str)) == list(plain.table.guide1.astype(str))


@pytest.mark.parametrize("edit, message", [
    (lambda counts, constructs: (counts.assign(id=counts.id.where(counts.index != 4, "A9:B9")), constructs),
     "counts.csv line 6: construct 'A9:B9' is not in constructs.csv"),
    (lambda counts, constructs: (counts, pd.concat([constructs, constructs.iloc[:1]])),
     "constructs.csv lines 2, 10: construct 'B2:N1' is listed more than once"),
    (lambda counts, constructs: (counts, constructs.assign(guide3="", guide4="", guide5=["A1"] + [""] * 7)),
     "constructs.csv line 2: a construct of more than 4 guides (guide5 filled)"),
    (lambda counts, constructs: (counts.drop(columns="id"), constructs),
     "counts.csv has no column 'id' (its columns: S1_r1, S1_r2, S2_r1, plasmid, day0)"),
])
def test_bad_construct_tables(tmp_path, counts, edit, message):
    table, sheet = counts
    names = table.guide1 + ":" + table.guide2
    constructs = pd.DataFrame({"construct": names[::-1], "guide1": table.guide1[::-1], "guide2": table.guide2[::-1]})
    by_name, constructs = edit(table.drop(columns=["guide1", "guide2"]).assign(id=names), constructs)
    with pytest.raises(ValueError) as error:
        lfc(write(by_name, tmp_path / "counts.csv"), sheet, constructs=write(constructs, tmp_path / "constructs.csv"),
            construct_column="id")
    assert str(error.value) == message


def test_four_guides_and_one(counts):
    table, sheet = counts
    wide = table.assign(guide3=["A1", "", "", "B2", "", "", "", ""], guide4=[""] * 7 + ["N2"])
    out = lfc(wide, sheet, guides=GUIDES).table
    assert [c for c in out.columns if c.startswith("guide")] == ["guide1", "guide2", "guide3", "guide4"]
    single = table.drop(columns="guide2")
    assert [c for c in lfc(single, sheet).table.columns if c.startswith("guide")] == ["guide1"]


def test_replicate_correlation_in_the_qc(counts):
    table, sheet = counts
    result = lfc(table, sheet, guides=GUIDES)
    out, qc = result.table, result.qc.set_index("library")
    a, b = (out[out.library == l].lfc.to_numpy() for l in ("S1_r1", "S1_r2"))
    assert qc.correlation["S1_r1"] == pytest.approx(np.corrcoef(a, b)[0, 1])
    assert qc.correlation["S1_r2"] == pytest.approx(np.corrcoef(a, b)[0, 1])
    assert np.isnan(qc.correlation["S2_r1"])  # no other replicate


def test_noise_is_fitted_to_the_replicates():
    rng = np.random.default_rng(0)
    n, scale, dispersion = 20000, 3.0, 0.02
    plasmid = rng.lognormal(np.log(500), 0.8, n)
    table = pd.DataFrame({"guide1": ["g%d" % i for i in range(n)]})
    for r in range(3):  # log-normal growth noise (dispersion) and over-dispersed sampling (scale)
        mean = plasmid * np.exp(rng.normal(0, np.sqrt(dispersion), n))
        table["r%d" % r] = np.round(rng.gamma(mean / scale, scale)).astype(int)
    table["plasmid"] = rng.poisson(plasmid)
    sheet = pd.DataFrame({"library": ["r0", "r1", "r2"], "sample": "S", "reference": "plasmid"})
    noise = lfc(table, sheet).noise
    assert noise.scale[0] == pytest.approx(scale, rel=0.15)
    assert noise.dispersion[0] == pytest.approx(dispersion, rel=0.3)
    assert noise.source[0] == "replicates"
    single = lfc(table, sheet.iloc[:1]).noise
    assert (single.scale[0], single.dispersion[0], single.source[0]) == (1.0, 0.0, "poisson")


def test_one_replicate_takes_its_noise_from_the_control_constructs():
    """Without replicates the control-only constructs, whose true fold change is 0, measure the spread beyond
    Poisson; a median keeps a jackpot or dropout among them from setting it."""
    rng = np.random.default_rng(1)
    n, scale, dispersion = 8000, 3.0, 0.02
    plasmid = rng.lognormal(np.log(500), 0.8, n)
    growth = rng.normal(0, np.sqrt(dispersion), n) + np.where(rng.random(n) < 0.02, rng.choice([-3.5, 3.5], n), 0.0)
    mean = plasmid * np.exp(growth)
    table = pd.DataFrame({"guide1": ["g%d" % i for i in range(n)], "S_r1": np.round(rng.gamma(mean / scale, scale)),
                          "plasmid": rng.poisson(plasmid)}).astype({"S_r1": int})
    sheet = pd.DataFrame({"library": ["S_r1"], "sample": "S", "reference": "plasmid"})
    guides = pd.DataFrame({"guide": table.guide1, "gene": ["NT"] * (n // 2) + ["G%d" % i for i in range(n - n // 2)],
                           "control": ["yes"] * (n // 2) + [""] * (n - n // 2)})
    noise = lfc(table, sheet, guides=guides).noise
    assert noise.source[0] == "control constructs"
    # Poisson and a dispersion: the sampling's extra scale (3 / 500 reads) is taken up by the dispersion
    assert noise.scale[0] == 1.0 and noise.dispersion[0] == pytest.approx(dispersion + 2 / 500, rel=0.3)
    few = lfc(table.iloc[np.r_[:39, n // 2:n]], sheet, guides=guides).noise  # 39 control-only constructs
    assert (few.scale[0], few.dispersion[0], few.source[0]) == (1.0, 0.0, "poisson")


@pytest.mark.parametrize("edit, message", [
    (lambda t, s: t.assign(S1_r1=t.S1_r1.astype(object).where(t.index != 2, -4)),
     "counts.csv line 4, column S1_r1: a count is negative: '-4'"),
    (lambda t, s: t.assign(S1_r2=t.S1_r2.astype(object).where(t.index != 0, 2.5)),
     "counts.csv line 2, column S1_r2: a count is not a whole number: '2.5'"),
    (lambda t, s: t.assign(S1_r2=t.S1_r2.astype(object).where(t.index != 5, "x")),
     "counts.csv line 7, column S1_r2: a count is not a number: 'x'"),
    (lambda t, s: t.assign(day0=t.day0.astype(object).where(t.index != 1, "")),
     "counts.csv line 3, column day0: a count is not a number: (missing)"),
    (lambda t, s: t.drop(columns="S2_r1"), "samples.csv line 4: library 'S2_r1' is not a column of counts.csv "
                                           "(its columns: guide1, guide2, S1_r1, S1_r2, plasmid, day0)"),
    (lambda t, s: t.drop(columns="day0"), "samples.csv line 4: reference 'day0' is not a column of counts.csv "
                                          "(its columns: guide1, guide2, S1_r1, S1_r2, S2_r1, plasmid)"),
    (lambda t, s: t.assign(day0=0), "counts.csv, column day0: the reference has no reads"),
    (lambda t, s: t.assign(S1_r1=0), "counts.csv, column S1_r1: library has no reads"),
    (lambda t, s: t.assign(guide3="", guide4="", guide5=["", "A1"] + [""] * 6),
     "counts.csv line 3: a construct of more than 4 guides (guide5 filled)"),
    (lambda t, s: t.assign(guide1=t.guide1.where(t.index != 6, "Z9")),
     "counts.csv line 8: guide 'Z9' has no annotation (not in guides.csv)"),
    (lambda t, s: t.assign(guide1=t.guide1.where(t.index != 6, "")), "counts.csv line 8: a construct with no guide "
                                                                    "(guide1, guide2 all empty)"),
])
def test_bad_counts_are_named_by_file_line_and_column(tmp_path, counts, edit, message):
    table, sheet = counts
    GUIDES.to_csv(tmp_path / "guides.csv", index=False)
    with pytest.raises(ValueError) as error:
        lfc(write(edit(table, sheet), tmp_path / "counts.csv"), write(sheet, tmp_path / "samples.csv"),
            guides=str(tmp_path / "guides.csv"))
    assert str(error.value) == message


@pytest.mark.parametrize("edit, message, options", [
    (lambda s: s.assign(reference=["plasmid", "", "day0", "", ""]),
     "samples.csv line 3: library 'S1_r2' (sample 'S1') has no reference", {}),
    (lambda s: s.drop(columns="reference"), "samples.csv has no column 'reference' (its columns: library, sample, "
                                            "replicate)", {}),
    (lambda s: pd.concat([s, s.iloc[:1]]), "samples.csv lines 2, 7: library 'S1_r1' is listed more than once", {}),
    (lambda s: s.assign(reference=["plasmid", "S1_r2", "day0", "", ""]),
     "samples.csv line 3: library 'S1_r2' is its own reference", {}),
    (lambda s: s, "control gene 'XX' is not the gene of any guide in guides.csv", dict(controls=["XX"])),
])
def test_bad_sheets_and_controls(tmp_path, counts, edit, message, options):
    table, sheet = counts
    GUIDES.to_csv(tmp_path / "guides.csv", index=False)
    with pytest.raises(ValueError) as error:
        lfc(write(table, tmp_path / "counts.csv"), write(edit(sheet), tmp_path / "samples.csv"),
            guides=str(tmp_path / "guides.csv"), **options)
    assert str(error.value) == message


def test_default_reference_fills_the_sheet(counts):
    table, sheet = counts
    bare = sheet.drop(columns="reference").iloc[:3]
    result = lfc(table, bare, reference="plasmid")
    assert list(result.qc.reference) == ["plasmid"] * 3
    listed = sheet.assign(reference=["", "", "day0", "", ""])  # the reference's own row stays a reference
    assert list(lfc(table, listed, reference="plasmid").qc.reference) == ["plasmid", "plasmid", "day0"]


@pytest.mark.parametrize("options, error, message", [
    (dict(pseudocount=0), ValueError, "pseudocount must be a finite positive number, not 0"),
    (dict(pseudocount="a"), TypeError, "pseudocount must be a number, not 'a'"),
    (dict(min_reference=float("nan")), ValueError, "min_reference must be a finite number >= 0, not nan"),
    (dict(center="mean"), ValueError, "center must be 'controls', 'median' or None, not 'mean'"),
    (dict(weights=(0, 1)), ValueError, "weights must be 'replicates', 'poisson', a pair (scale > 0, dispersion >= 0)"
                                       " or None, not (0, 1)"),
    (dict(controls=["NT"]), ValueError, "controls are genes: give the guide annotation too (guides=)"),
    (dict(min_reference=5000), ValueError, "the count table, column plasmid: no construct has 5000 reads or more in "
                                           "this reference (min_reference)"),
])
def test_bad_options(counts, options, error, message):
    table, sheet = counts
    with pytest.raises(error) as raised:
        lfc(table, sheet, **options)
    assert str(raised.value) == message


def test_engine_columns_of_a_fold_change_table(tmp_path, counts):
    table, sheet = counts
    result = lfc(table.assign(guide3=[""] * 7 + ["A1"]), sheet, guides=GUIDES, weights="poisson")
    columns = engine_columns(result, GUIDES)
    out = result.table
    assert columns.guides.dtype == np.int64 and columns.guides.shape == (len(out), 3)
    names = np.array(columns.guide_names + [""], dtype=object)
    for p in range(3):
        assert list(names[columns.guides[:, p]]) == list(out["guide%d" % (p + 1)].astype(object).fillna(""))
    assert (columns.guides[:, 2] == -1).sum() == len(out) - 1  # the one three-guide construct, kept against day0
    assert [columns.gene_names[g] for g in columns.controls] == ["NT"]
    assert [columns.gene_names[g] for g in columns.gene_of_guide] == list(GUIDES.gene)
    assert [columns.sample_names[s] for s in columns.samples] == list(out["sample"].astype(str))
    assert np.array_equal(columns.values, out.lfc) and np.array_equal(columns.weights, out.weight)
    arguments = columns.arguments()
    assert sorted(arguments) == ["controls", "genes", "guides", "samples", "values", "weights"]
    assert arguments["genes"] is columns.gene_of_guide
    again = engine_columns(write(out, tmp_path / "lfc.csv"), write(GUIDES, tmp_path / "guides.csv"))
    for name in ("guides", "samples", "gene_of_guide", "controls"):
        assert np.array_equal(getattr(again, name), getattr(columns, name))
    assert np.allclose(again.values, columns.values) and np.allclose(again.weights, columns.weights)
    with pytest.raises(ValueError, match=r"^rows 0, 2, 7, 9, 14 and 1 more: guide .A1. in guide1 has no annotation"):
        engine_columns(out, GUIDES[GUIDES.guide != "A1"])
    with pytest.raises(ValueError, match=r"^rows 0, 1, 2, 3, 4 and 17 more: sample is empty"):
        engine_columns(out.assign(sample=pd.Categorical([None] * len(out))), GUIDES)
    plain = engine_columns(out.drop(columns="weight"), GUIDES.drop(columns="control"), controls=["NT"])
    assert (plain.weights == 1).all() and np.array_equal(plain.controls, columns.controls)


@pytest.mark.parametrize("edit, message", [
    (lambda t: t.assign(guide1=t.guide1.where(t.index != 1, "Z")), "lfc.csv line 3: guide 'Z' in guide1 has no "
                                                                   "annotation (not in guides.csv)"),
    (lambda t: t.assign(lfc=t.lfc.where(t.index != 0, np.inf)), "lfc.csv line 2: lfc is not a finite number: 'inf'"),
    (lambda t: t.assign(weight=t.weight.where(t.index != 2, 0.0)), "lfc.csv line 4: weight must be positive: 0.0"),
    (lambda t: t.assign(guide1="", guide2=""), "lfc.csv lines 2, 3, 4, 5, 6 and 17 more: no guide in guide1, guide2"),
])
def test_engine_columns_refuse_bad_tables(tmp_path, counts, edit, message):
    table, sheet = counts
    out = lfc(table, sheet, guides=GUIDES).table
    out = out.reset_index(drop=True).assign(guide1=out.guide1.astype(str).to_numpy(),
                                            guide2=out.guide2.astype(object).fillna("").to_numpy())
    with pytest.raises(ValueError) as error:
        engine_columns(write(edit(out), tmp_path / "lfc.csv"), write(GUIDES, tmp_path / "guides.csv"))
    assert str(error.value) == message


# The published enCas12a paralog screen, a slice of it.

@pytest.fixture(scope="module")
def dede():
    counts = pd.read_csv(os.path.join(DEDE, "counts.txt.gz"), sep="\t")
    counts = counts.iloc[::3].reset_index(drop=True)
    result = lfc(counts, os.path.join(DEDE, "samples.csv"), guides=os.path.join(DEDE, "guides.csv"),
                 constructs=os.path.join(DEDE, "constructs.csv.gz"), construct_column="GENE")
    genes = pd.read_csv(os.path.join(DEDE, "guides.csv")).set_index("guide").gene
    lists = [set(pd.read_csv(os.path.join(DEDE, "pan-species-control-%s-50genes.txt.gz" % kind), sep="\t").Human)
             for kind in ("essentials", "nonessentials")]
    return result, genes, lists


def test_real_screen_replicates_agree(dede):
    result, _, _ = dede
    qc = result.qc
    assert len(qc) == 9 and (qc.correlation > 0.6).all()
    assert set(qc["sample"]) == {"A549", "HT29", "OVCAR8"} and (qc.dropped < 0.01 * qc.kept).all()
    assert (result.noise.source == "replicates").all() and (result.noise.scale > 1).all()


def test_real_screen_essential_genes_drop_out(dede):
    result, genes, (essential, nonessential) = dede
    out = result.table
    first, second = (out[c].astype(str).map(genes) for c in ("guide1", "guide2"))
    with_control = first.isin(nonessential) | second.isin(nonessential)
    is_essential = with_control & (first.isin(essential) | second.isin(essential))
    by_sample = out.lfc[is_essential].groupby(out["sample"][is_essential], observed=True).median()
    assert is_essential.sum() > 300 and (by_sample < -1.5).all()
    neutral = with_control & ~is_essential
    by_sample = out.lfc[neutral].groupby(out["sample"][neutral], observed=True).median()
    assert (by_sample.abs() < 0.3).all()
    per_gene = out[is_essential].assign(gene=np.where(first[is_essential].isin(essential), first[is_essential],
                                                      second[is_essential]))
    assert (per_gene.groupby("gene").lfc.median() < 0).mean() > 0.9


def test_qc_page_is_drawn(tmp_path, counts):
    from kestrov_tools.report.qc_plots import plot_qc, replicate_pairs
    table, sheet = counts
    result = lfc(table, sheet, guides=GUIDES)
    assert replicate_pairs(result) == [("S1", "S1_r1", "S1_r2")]
    assert list(result.reference_reads.columns) == ["plasmid", "day0"]
    assert result.reference_reads.plasmid.equals(table.plasmid)
    plot_qc(result, tmp_path / "qc.png")
    assert (tmp_path / "qc.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_prepared_files_of_the_real_screen_come_from_its_construct_names():
    from kestrov_tools import constructs_from_names
    names = pd.read_csv(os.path.join(DEDE, "counts.txt.gz"), sep="\t", usecols=["GENE"]).GENE
    controls = pd.read_csv(os.path.join(DEDE, "pan-species-control-nonessentials-50genes.txt.gz"), sep="\t").Human
    constructs, guides = constructs_from_names(names, controls=controls)
    shipped = pd.read_csv(os.path.join(DEDE, "constructs.csv.gz"))
    assert constructs.astype(str).equals(shipped.astype(str))
    annotation = pd.read_csv(os.path.join(DEDE, "guides.csv"), keep_default_na=False)
    assert list(annotation.guide) == list(guides.guide) and list(annotation.gene) == list(guides.gene)
    assert list(annotation.control == "yes") == list(guides.control)
    assert guides.control.sum() == 141 and guides.gene[guides.guide == "AARS.1"].item() == "AARS"


@pytest.mark.parametrize("names, message", [
    (["A.1:B.2:C.1:D.1:E.3"], "construct 'A.1:B.2:C.1:D.1:E.3' has more than 4 guides"),
    (["A.1:B"], "guide 'B' of the construct names is not gene.number"),
    (["A.1:.2"], "guide '.2' of the construct names is not gene.number"),
])
def test_construct_names_that_do_not_parse(names, message):
    from kestrov_tools import constructs_from_names
    with pytest.raises(ValueError) as error:
        constructs_from_names(names)
    assert str(error.value) == message


@pytest.mark.parametrize("empty", [
    lambda column: column.where(column != "", None).astype(object),
    lambda column: column.where(column != "", np.nan).astype(object),
    lambda column: pd.Categorical(column.where(column != "", None)),
    lambda column: column.astype("string"),
])
def test_an_empty_slot_reads_as_empty_whatever_its_dtype(counts, empty):
    table, sheet = counts
    plain = lfc(table, sheet, guides=GUIDES)
    other = lfc(table.assign(guide2=empty(table.guide2)), sheet, guides=GUIDES)
    assert other.table.guide2.isna().equals(plain.table.guide2.isna()) and other.table.lfc.equals(plain.table.lfc)
    columns = engine_columns(other.table.assign(guide2=empty(other.table.guide2.astype(object).fillna(""))), GUIDES)
    assert np.array_equal(columns.guides, engine_columns(plain, GUIDES).guides)


def test_a_gene_is_a_control_or_not(tmp_path, counts):
    table, sheet = counts
    mixed = GUIDES.assign(control=["yes", "", "", "", "yes", "yes"])
    with pytest.raises(ValueError) as error:
        lfc(table, sheet, guides=write(mixed, tmp_path / "guides.csv"))
    assert str(error.value) == "guides.csv line 3: gene 'A' has control and non-control guides (column control)"


def test_a_sheet_with_missing_cells():
    table = pd.DataFrame({"guide1": ["a", "b", "c"], "L": [1, 2, 3], "R": [50, 60, 70]})
    sheet = pd.DataFrame({"library": ["L", "R"], "sample": ["s", None], "replicate": [1, None],
                          "reference": ["R", float("nan")]}, dtype=object)
    result = lfc(table, sheet)
    assert list(result.qc.replicate) == ["1"] and list(result.qc.reference) == ["R"]
    assert str(result).startswith("3 observations from 1 library of 3 constructs; ")
