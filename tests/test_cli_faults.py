"""kestrov-fit under hostile input, in subprocesses: exit status, the one message, and every file as it was."""
import gzip
import hashlib
import json
import os

import numpy as np
import pandas as pd
import pytest

from test_cli import NEVER_FITTED, _cell, leftovers, run_cli, write


@pytest.fixture(scope="module")
def library():
    from kestrov_tools import simulate_counts
    return simulate_counts("pairs", n_genes=4, guides_per_gene=2, n_controls=2, n_samples=2, replicates=2,
                           guide_sets=2, control_constructs=8, seed=1)


def snapshot(folder):
    """Every file under folder (staging folders included) with a digest of its bytes."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = hashlib.sha256(open(path, "rb").read()).hexdigest()
    return found


def _truncated(counts, path):
    data = gzip.compress((counts.to_csv(sep="\t", index=False) * 40).encode())
    path.write_bytes(data[:len(data) // 2])
    return str(path)


def _with_reads(counts, value):
    return _cell(counts, "S1_r1", 3, value)


def _controls_only(counts, guides):
    control = set(guides.guide[guides.control.astype(str) == "yes"]) if "control" in guides else set()
    slots = [c for c in counts.columns if c.startswith("guide")]
    return counts[counts[slots].isin(control | {""}).all(axis=1)]


SHEET_CIRCLE = ("kestrov-fit: samples.csv line 2: library 'S1_r1' is compared with 'S1_r2', itself a library of "
                "sample 'S1' (line 3); a reference must be a library no sample is measured in\n"
                "kestrov-fit: samples.csv line 3: library 'S1_r2' is compared with 'S1_r1', itself a library of "
                "sample 'S1' (line 2); a reference must be a library no sample is measured in\n")

# make(counts, sheet, guides, folder) -> (counts file, sheet, guides) or a path for the count table
BAD = {
    "count of 2^64": (lambda c, s, g, p: (_with_reads(c, "18446744073709551616"), s, g),
                      "kestrov-fit: counts.tsv line 5, column S1_r1: a count is beyond any read count (more than "
                      "2^53): '18446744073709551616'\n"),
    "count of 1e300": (lambda c, s, g, p: (_with_reads(c, "1e300"), s, g),
                       "kestrov-fit: counts.tsv line 5, column S1_r1: a count is beyond any read count (more than "
                       "2^53): '1e300'\n"),
    "circle of references": (lambda c, s, g, p: (c, s.assign(reference=s.reference.where(
        s.index > 1, ["S1_r2", "S1_r1"] + [""] * (len(s) - 2))), g), SHEET_CIRCLE),
    "row listed twice": (lambda c, s, g, p: (pd.concat([c, c.iloc[[3]]], ignore_index=True), s, g),
                         "kestrov-fit: counts.tsv lines 5, {last}: the same row twice (guides {guides}): its reads "
                         "would be counted twice; list each construct once\n"),
    "control constructs only": (lambda c, s, g, p: (_controls_only(c, g), s, g),
                                "kestrov-fit: no construct targets a gene: every guide is of a control gene (CTRL) "
                                "or an empty slot; nothing to fit\n"),
    "truncated gzip": (lambda c, s, g, p: (_truncated(c, p / "counts.tsv"), s, g),
                       "kestrov-fit: counts.tsv is a damaged gzip file: Compressed file ended before the end-of-stream "
                       "marker was reached\n"),
    "utf-16 sheet": (lambda c, s, g, p: (c, (p / "samples.csv").write_bytes(s.to_csv(index=False).encode("utf-16"))
                                         and str(p / "samples.csv"), g),
                     "kestrov-fit: samples.csv is UTF-16 text; kestrov reads text in UTF-8: save it as UTF-8\n"),
}


@pytest.mark.parametrize("make, message", BAD.values(), ids=BAD.keys())
def test_bad_input_exits_2_before_fitting_and_touches_nothing(tmp_path, library, make, message):
    counts, sheet, guides = make(*library[:3], tmp_path)
    inputs = tmp_path / "in"
    inputs.mkdir()
    paths = [counts if isinstance(counts, str) else write(counts, inputs / "counts.tsv", "\t"),
             sheet if isinstance(sheet, str) else write(sheet, inputs / "samples.csv"),
             write(guides, inputs / "guides.csv")]
    (tmp_path / "o").mkdir()  # an empty folder, which a run would have filled
    args = [paths[0], "--samples", paths[1], "--guides", paths[2], "--out", str(tmp_path / "o")]
    earlier = snapshot(tmp_path)
    done = run_cli(*args, prelude=NEVER_FITTED)
    row = library[0].iloc[3]
    assert done.returncode == 2, done.stderr
    assert done.stderr == message.format(last=len(library[0]) + 2, guides="%s, %s" % (row.guide1, row.guide2))
    assert done.stdout == "" and snapshot(tmp_path) == earlier and not leftovers(tmp_path)
    assert os.listdir(tmp_path / "o") == []


def _earlier(tmp_path, files):
    """A result of kestrov-fit in tmp_path/o, with its files' digests."""
    assert run_cli(*files, "--out", str(tmp_path / "o"), "--no-plots", "--max-iterations", "5").returncode in (0, 3)
    return snapshot(tmp_path)


@pytest.fixture
def files(tmp_path, library):
    counts, sheet, guides, _ = library
    return [write(counts, tmp_path / "counts.tsv", "\t"), "--samples", write(sheet, tmp_path / "samples.csv"),
            "--guides", write(guides, tmp_path / "guides.csv")]


@pytest.mark.parametrize("setup, message", [
    (lambda o, f: (o.mkdir(), (o / "guides.csv").write_bytes(open(f[4], "rb").read())),
     "--out {o} holds files (guides.csv) but no run.json of kestrov-fit, so it is no earlier result; choose a new or "
     "empty folder"),
    (lambda o, f: (o.mkdir(), (o / "genes.csv").write_text("gene\n"), (o / "run.json").write_text('{"command": 1}')),
     "--out {o} holds files (genes.csv, run.json) but no run.json of kestrov-fit, so it is no earlier result; choose "
     "a new or empty folder"),
    (lambda o, f: (o.mkdir(), (o / "run.json").write_text("not json")),
     "--out {o} holds files (run.json) but no run.json of kestrov-fit, so it is no earlier result; choose a new or "
     "empty folder"),
])
def test_a_folder_is_an_earlier_result_only_by_its_run_record(tmp_path, files, setup, message):
    setup(tmp_path / "o", files)
    before = snapshot(tmp_path)
    done = run_cli(*files, "--out", str(tmp_path / "o"), prelude=NEVER_FITTED)
    assert done.returncode == 2 and done.stderr == "kestrov-fit: %s\n" % message.format(o=tmp_path / "o")
    assert snapshot(tmp_path) == before


def test_an_input_inside_an_earlier_result_is_never_replaced(tmp_path, files):
    _earlier(tmp_path, files)
    moved = str(tmp_path / "o" / "guides.csv")  # the user's annotation, saved over the result's own guides table
    os.replace(files[4], moved)
    before = snapshot(tmp_path)
    done = run_cli(*files[:4], moved, "--out", str(tmp_path / "o"), prelude=NEVER_FITTED)
    assert done.returncode == 2
    assert done.stderr == ("kestrov-fit: --out %s holds the input %s (--guides), which replacing the folder would "
                           "delete; choose another folder\n" % (tmp_path / "o", moved))
    assert snapshot(tmp_path) == before


def test_a_result_of_an_earlier_version_is_replaced(tmp_path, files):
    (tmp_path / "o").mkdir()
    (tmp_path / "o" / "genes.csv").write_text("gene\n")
    (tmp_path / "o" / "run.json").write_text(json.dumps({"command": ["kestrov-fit", "x"],
                                                         "versions": {"kestrov_tools": "0.1"}}))
    done = run_cli(*files, "--out", str(tmp_path / "o"), "--no-plots", "--max-iterations", "5")
    assert done.returncode in (0, 3), done.stderr
    assert json.loads((tmp_path / "o" / "run.json").read_text())["written_by"] == "kestrov-fit"
    assert not leftovers(tmp_path)


def test_a_folder_that_cannot_be_replaced_is_refused_before_fitting(tmp_path, files):
    (tmp_path / "o").mkdir()
    before = snapshot(tmp_path)
    # root may write anywhere: the permission is refused by the check itself, as for any other user
    prelude = ("import os\n"
               "original = os.access\n"
               "os.access = lambda path, mode, **k: False if str(path) == %r else original(path, mode, **k)\n"
               % str(tmp_path / "o")) + NEVER_FITTED
    done = run_cli(*files, "--out", str(tmp_path / "o"), prelude=prelude)
    assert done.returncode == 2
    assert done.stderr == "kestrov-fit: --out {0} cannot be replaced: {0} is not writable\n".format(tmp_path / "o")
    assert snapshot(tmp_path) == before and os.listdir(tmp_path / "o") == [] and not leftovers(tmp_path)


@pytest.mark.parametrize("fails", ["setting aside", "moving in"])
def test_a_failure_to_replace_leaves_the_earlier_result_and_no_staging_folder(tmp_path, files, fails):
    before = _earlier(tmp_path, files)
    target = str(tmp_path / "o")
    condition = "src == %r" % target if fails == "setting aside" else \
        "dst == %r and '-old-' not in src" % target  # the new result, not the earlier one put back
    prelude = ("import os\n"
               "original = os.rename\n"
               "def rename(src, dst, **k):\n"
               "    if %s:\n"
               "        raise PermissionError(13, 'Permission denied')\n"
               "    return original(src, dst, **k)\n"
               "os.rename = rename\n" % condition)
    done = run_cli(*files, "--out", target, "--no-plots", "--max-iterations", "5", prelude=prelude)
    assert done.returncode == 1
    assert done.stderr.endswith("kestrov-fit: the results could not be written to %s: [Errno 13] Permission denied\n"
                                % target)
    assert snapshot(tmp_path) == before and not leftovers(tmp_path)


@pytest.mark.parametrize("options, message", [
    (["--method", "exact", "--noise", "sample"], "argument --noise: not used by --method exact"),
    (["--method", "exact", "--tol", "1e-3"], "argument --tol: not used by --method exact"),
    (["--method", "exact", "--interactions", "orders"], "argument --interactions: not used by --method exact"),
    (["--method", "exact", "--top", "3"], "argument --top: not used by --method exact"),
    (["--method", "exact", "--lfsr", "0.1"], "argument --lfsr: not used by --method exact"),
    (["--method", "exact", "--guide-column", "guide"], "argument --guide-column: not used by --method exact"),
    (["--force"], "argument --force: not used by --method variational"),
    (["--method", "variational", "--force"], "argument --force: not used by --method variational"),
    (["--samples", "s.csv", "--sample-column", "sample"], "argument --sample-column: not used with --samples (a count "
                                                          "table's guide columns are guide1..guideK)"),
])
def test_options_the_method_does_not_use_are_refused(tmp_path, options, message):
    done = run_cli("missing.csv", "--guides", "missing.csv", "--out", str(tmp_path / "o"), *options)
    assert done.returncode == 2 and done.stderr == "kestrov-fit: %s\n" % message
    assert os.listdir(tmp_path) == []


def test_genes_seen_only_together_are_said(tmp_path):
    rng = np.random.default_rng(2)
    guides = pd.DataFrame({"guide": ["A1", "B1", "C1", "D1", "N1"], "gene": ["A", "B", "C", "D", "NT"],
                           "control": ["", "", "", "", "yes"]})
    pairs = [("A1", "B1"), ("C1", "D1"), ("C1", "N1"), ("D1", "N1"), ("N1", "N1")]
    table = pd.DataFrame([(a, b, "S1", rng.normal(-1.0 if a == "A1" else 0.0, 0.1))
                          for _ in range(4) for a, b in pairs], columns=["guide1", "guide2", "sample", "lfc"])
    done = run_cli(write(table, tmp_path / "t.csv"), "--guides", write(guides, tmp_path / "g.csv"), "--no-plots",
                   "--out", str(tmp_path / "o"), "--max-iterations", "50")
    assert done.returncode in (0, 3), done.stderr
    said = ("kestrov-fit: warning: genes seen only together, which no observation tells apart: A = B (S1); each has an "
            "equal share of their summed effect with a wide sd, and none is called alone\n")
    assert said in done.stderr and "A = B (S1)" in done.stdout
    summary = pd.read_csv(tmp_path / "o" / "gene_summary.csv").set_index("gene")
    assert not summary.loc[["A", "B"]].hit.any()
    assert said.split("warning: ")[1].strip() in json.loads((tmp_path / "o" / "run.json").read_text())["warnings"]
