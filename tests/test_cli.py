"""kestrov-fit in a subprocess: every way it can fail, its exit status, and what the output folder holds after."""
import gzip
import json
import math
import os
import signal
import subprocess
import sys
import zipfile

import numpy as np
import pandas as pd
import pytest

from kestrov_tools import simulate

TABLES = {"genes.csv", "gene_summary.csv", "guides.csv", "interactions.csv", "history.csv", "run.json"}
VARIATIONAL = TABLES | {"pairs.csv", "triples.csv"}  # the views by order of a triple screen
PLOTS = {"elbo.png", "volcano.png", "genes.png", "fit.png", "pairs.png"}  # pair cells of a triple screen


@pytest.fixture(scope="module")
def small():
    return simulate(n_genes=6, guides_per_gene=2, n_samples=2, seed=0)


@pytest.fixture
def files(tmp_path, small):
    table, guides, _ = small
    return [write(table, tmp_path / "screen.csv"), "--guides", write(guides, tmp_path / "guides.csv")]


def write(frame, path, sep=","):
    frame.to_csv(path, index=False, sep=sep)
    return str(path)


def run_cli(*args, prelude="", env=None):
    """kestrov-fit with args; prelude runs first in the same process (to stand in for a part of the system)."""
    code = "import sys\n%s\nfrom kestrov_tools.cli import main\nsys.exit(main(sys.argv[1:]))" % prelude
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=300,
                          env=None if env is None else dict(os.environ, **env))


def leftovers(folder):
    """Staging folders left behind beside the results."""
    return [name for name in os.listdir(folder) if name.startswith(".kestrov-fit")]


def test_command_line_end_to_end(tmp_path, files):
    done = run_cli(*files, "--out", str(tmp_path / "out"), "--top", "3")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert "Top hits:" in done.stdout and done.stdout.endswith("Results in %s\n" % (tmp_path / "out"))
    assert set(os.listdir(tmp_path / "out")) == VARIATIONAL | PLOTS and not leftovers(tmp_path)
    for name in VARIATIONAL - {"run.json"}:
        assert len(pd.read_csv(tmp_path / "out" / name)) > 0
    for name in PLOTS:
        assert (tmp_path / "out" / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    run = json.loads((tmp_path / "out" / "run.json").read_text())
    assert run["command"] == ["kestrov-fit", *files, "--out", str(tmp_path / "out"), "--top", "3"]
    assert run["options"]["hit_by"] == "svalue" and run["options"]["threshold"] == 0.05
    assert run["fit"]["converged"] is True and run["fit"]["iterations"] > 1 and run["options"]["noise"] == "auto"
    assert run["fit"]["noise"] == "contaminated" and set(run["fit"]["noise_elbo"]) == {"contaminated"}
    assert run["fit"]["noise_elbo"]["contaminated"] == run["fit"]["elbo"]
    share = run["fit"]["outlier_share"]
    assert len(share) >= 1 and all(1e-5 <= v <= 0.5 for v in share.values())
    assert 0 < run["fit"]["hyperparameters"]["k"] <= 0.25
    assert run["inputs"]["table"]["sha256"] == __import__("hashlib").sha256(open(files[0], "rb").read()).hexdigest()
    assert set(run["seconds"]) >= {"reading and fitting", "fitting", "writing", "plotting"}
    assert run["versions"]["kestrov_tools"] and run["warnings"] == []

    # A new run replaces the earlier result whole: no plots of the last run beside the new tables.
    done = run_cli(*files, "--out", str(tmp_path / "out"), "--no-plots", "--observations")
    assert done.returncode == 0, done.stderr
    assert set(os.listdir(tmp_path / "out")) == VARIATIONAL | {"observations.csv.gz"} and not leftovers(tmp_path)


def test_observations_on_request_with_the_digits_they_carry(tmp_path, files, small):
    table = small[0]
    assert run_cli(*files, "--out", str(tmp_path / "out"), "--no-plots", "--observations").returncode == 0
    with gzip.open(tmp_path / "out" / "observations.csv.gz", "rt") as handle:
        lines = handle.read().splitlines()
    assert lines[0] == "guide1,guide2,guide3,sample,observed,fitted,main,interaction,precision,outlier"
    read_back = pd.read_csv(tmp_path / "out" / "observations.csv.gz")
    assert np.array_equal(read_back.observed.to_numpy(), table.lfc.to_numpy())  # every digit of the input
    fitted = [line.split(",")[5] for line in lines[1:]]
    assert max(len(v.lstrip("-").replace(".", "").split("e")[0].lstrip("0")) for v in fitted) <= 6


def test_exact_method_says_what_it_is_and_when_it_fails(tmp_path, files):
    done = run_cli(*files, "--out", str(tmp_path / "exact"), "--method", "exact", "--max-iterations", "4", "--force")
    assert done.returncode == 3, done.stderr
    assert done.stdout.startswith("iteration 1: mean absolute error") and "best iteration 1 of 4" in done.stdout
    warnings = done.stderr.splitlines()
    assert warnings[0].startswith("kestrov-fit: warning: --method exact runs the original update rules")
    assert any("never fell below that of the first iteration" in w for w in warnings)
    assert any("precision that is not positive" in w for w in warnings)
    assert sorted(os.listdir(tmp_path / "exact")) == sorted(["guides.csv", "genes.csv", "triples.csv", "interactions.csv",
                                                             "history.csv", "history.png", "fit.png", "run.json"])
    run = json.loads((tmp_path / "exact" / "run.json").read_text())
    assert run["fit"]["best_iteration"] == 1 and len(run["warnings"]) == 3


def test_a_fit_that_did_not_converge_warns_and_exits_3(tmp_path, files):
    done = run_cli(*files, "--out", str(tmp_path / "out"), "--max-iterations", "2", "--no-plots")
    assert done.returncode == 3
    assert done.stderr.splitlines() == ["kestrov-fit: warning: the fit did not converge within 2 iterations (its ELBO "
                                        "was still rising); its results are written, but rerun with a larger "
                                        "--max-iterations before using them"]
    assert "stopped at the iteration budget" in done.stdout
    assert json.loads((tmp_path / "out" / "run.json").read_text())["fit"]["converged"] is False


@pytest.mark.parametrize("options, message", [
    (["--max-iterations", "0"], "argument --max-iterations: must be 1 or more, not 0"),
    (["--max-iterations", "-3"], "argument --max-iterations: must be 1 or more, not -3"),
    (["--lfsr", "nan"], "argument --lfsr: must be a finite number, not 'nan'"),
    (["--threshold", "nan"], "argument --threshold: must be a finite number, not 'nan'"),
    (["--threshold", "1.5"], "argument --threshold: must lie between 0 and 1, not 1.5"),
    (["--lfsr", "0.1", "--threshold", "0.1"], "argument --lfsr: not allowed with --threshold or --hit-by svalue "
                                              "(it sets both)"),
    (["--guide-columns", "a,b,c,d,e"], "argument --guide-columns: expected one to four distinct column names "
                                       "separated by commas, not 'a,b,c,d,e'"),
    (["--guide-columns", "a,,b"], "argument --guide-columns: expected one to four distinct column names separated "
                                  "by commas, not 'a,,b'"),
    (["--guide-columns", "a,b,a"], "argument --guide-columns: expected one to four distinct column names separated "
                                   "by commas, not 'a,b,a'"),
    (["--method", "exact", "--guide-columns", "a,b"], "argument --guide-columns: --method exact takes three guide "
                                                      "columns"),
    (["--method", "exact", "--samples", "s.csv"], "argument --samples: not used by --method exact"),
    (["--pseudocount", "1"], "argument --pseudocount: needs --samples (it reads counts)"),
    (["--min-reference", "10"], "argument --min-reference: needs --samples (it reads counts)"),
    (["--samples", "s.csv", "--pseudocount", "0"], "argument --pseudocount: must be more than 0, not '0'"),
    (["--samples", "s.csv", "--min-reference", "-1"], "argument --min-reference: must be 0 or more, not '-1'"),
    (["--samples", "s.csv", "--value-column", "x"], "argument --value-column: not used with --samples (a count "
                                                    "table's guide columns are guide1..guideK)"),
    (["--controls", "A,,B"], "argument --controls: expected names separated by commas, not 'A,,B'"),
    (["--interactions", "all"], "argument --interactions: invalid choice: 'all' (choose from 'orders', 'set')"),
    (["--groups", "A=x,B"], "argument --groups: expected sample=group pairs separated by commas, not 'A=x,B'"),
    (["--groups", "A=x,A=y"], "argument --groups: a sample is given more than one group in 'A=x,A=y'"),
    (["--method", "exact", "--shared"], "argument --shared: not used by --method exact"),
    (["--method", "exact", "--order-offsets"], "argument --order-offsets: not used by --method exact"),
    (["--method", "exact", "--gene-column", "target"], "argument --gene-column: not used by --method exact"),
    (["--out", "FILE"], "--out FILE exists and is not a directory"),
    (["--out", "FILE/o"], "--out FILE/o: FILE is not a directory"),
    (["--out", "/proc/kestrov/o"], "--out /proc/kestrov/o cannot be written: No such file or directory"),
    (["--out", "FULL"], "--out FULL holds files kestrov-fit did not write (notes.txt); choose a new or empty folder"),
])
def test_options_and_output_folder_are_checked_before_reading(tmp_path, options, message):
    (tmp_path / "FILE").write_text("")
    (tmp_path / "FULL").mkdir()
    (tmp_path / "FULL" / "notes.txt").write_text("mine")
    args = ["missing.csv", "--guides", "missing.csv", "--out", str(tmp_path / "o")] + options
    done = run_cli(*[a.replace("FILE", str(tmp_path / "FILE")).replace("FULL", str(tmp_path / "FULL")) for a in args])
    assert done.returncode == 2
    expected = message.replace("FILE", str(tmp_path / "FILE")).replace("FULL", str(tmp_path / "FULL"))
    assert done.stderr == "kestrov-fit: %s\n" % expected
    assert sorted(os.listdir(tmp_path)) == ["FILE", "FULL"] and os.listdir(tmp_path / "FULL") == ["notes.txt"]


def excel_workbook(path):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("[Content_Types].xml", "<Types/>")
        archive.writestr("xl/workbook.xml", "<workbook/>")
    return str(path)


BAD_FILES = {
    "unknown guide": (lambda t, p: write(t.assign(guide1=t.guide1.where(t.index != 2, "zzz")), p / "screen.csv"),
                      "screen.csv line 4: guide 'zzz' in guide1 has no annotation (not in guides.csv)"),
    "missing": (lambda t, p: str(p / "missing.csv"), "[Errno 2] No such file or directory: '{tmp}/missing.csv'"),
    "xlsx named csv": (lambda t, p: excel_workbook(p / "screen.csv"),
                       "screen.csv is an Excel workbook (.xlsx), which kestrov does not read (delimited text (comma, "
                       "tab or semicolon; optionally gzip-compressed) and Parquet): save the sheet as CSV"),
    "xls": (lambda t, p: (p / "screen.xls").write_bytes(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(600)) and
            str(p / "screen.xls"), "screen.xls is an Excel 97-2003 workbook (.xls), which kestrov does not read"),
    "zip": (lambda t, p: zipfile.ZipFile(p / "screen.zip", "w").close() or str(p / "screen.zip"),
            "screen.zip is a zip archive; kestrov reads delimited text"),
    "binary": (lambda t, p: (p / "screen.csv").write_bytes(b"\x00\x01\x02" * 50) and str(p / "screen.csv"),
               "screen.csv is not a text table (it holds binary data)"),
    "ragged": (lambda t, p: (p / "screen.csv").write_text("guide1,guide2,guide3,sample,lfc\na,b,c,S1,1\na,b,c,S1,1,2,3\n")
               and str(p / "screen.csv"), "screen.csv is not a well-formed comma-separated table: Error tokenizing data"),
}


@pytest.mark.parametrize("make, message", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_bad_input_fails_before_fitting_and_leaves_nothing(tmp_path, small, make, message):
    table, guides, _ = small
    path = make(table, tmp_path)
    done = run_cli(path, "--guides", write(guides, tmp_path / "guides.csv"), "--out", str(tmp_path / "a" / "b" / "o"))
    assert done.returncode == 2
    assert done.stderr.startswith("kestrov-fit: " + message.format(tmp=tmp_path)) and done.stderr.count("\n") == 1
    assert not (tmp_path / "a").exists() and not leftovers(tmp_path)


@pytest.mark.parametrize("sep, suffix", [(";", ".csv"), ("\t", ".csv"), ("\t", ".txt"), (",", ".tsv")])
def test_delimiter_is_sniffed_whatever_the_name(tmp_path, small, sep, suffix):
    table, guides, _ = small
    done = run_cli(write(table, tmp_path / ("screen" + suffix), sep), "--guides", write(guides, tmp_path / "g.txt", sep),
                   "--out", str(tmp_path / "o"), "--no-plots")
    assert done.returncode == 0, done.stderr
    reference = run_cli(write(table, tmp_path / "plain.csv"), "--guides", write(guides, tmp_path / "plain_g.csv"),
                        "--out", str(tmp_path / "ref"), "--no-plots")
    assert (tmp_path / "o" / "interactions.csv").read_text() == (tmp_path / "ref" / "interactions.csv").read_text()
    assert reference.stdout.splitlines()[1:] == done.stdout.replace(str(tmp_path / "o"), str(tmp_path / "ref")) \
        .splitlines()[1:]


def test_column_options_map_other_names(tmp_path, small, files):
    table, guides, _ = small
    renamed = table.rename(columns={"guide1": "a", "guide2": "b", "guide3": "c", "sample": "line", "lfc": "log2fc"})
    annotation = guides.rename(columns={"guide": "sgRNA", "gene": "symbol"})
    done = run_cli(write(renamed, tmp_path / "r.csv"), "--guides", write(annotation, tmp_path / "rg.csv"),
                   "--out", str(tmp_path / "r"), "--no-plots", "--guide-columns", "a, b, c", "--sample-column", "line",
                   "--value-column", "log2fc", "--guide-column", "sgRNA", "--gene-column", "symbol")
    assert done.returncode == 0, done.stderr
    assert run_cli(*files, "--out", str(tmp_path / "d"), "--no-plots").returncode == 0
    for name in ("genes.csv", "interactions.csv", "gene_summary.csv"):
        assert (tmp_path / "r" / name).read_text() == (tmp_path / "d" / name).read_text()


def test_without_matplotlib_plots_are_skipped_with_one_warning(tmp_path, files):
    blocker = tmp_path / "blocked" / "matplotlib"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('No module named matplotlib')\n")
    path = os.pathsep.join([str(tmp_path / "blocked"), os.environ.get("PYTHONPATH", "")])
    done = run_cli(*files, "--out", str(tmp_path / "o"), env={"PYTHONPATH": path})
    assert done.returncode == 0
    assert done.stderr == ("kestrov-fit: warning: matplotlib is not installed, so no plots are drawn (pip install "
                           "'kestrov[plots]', or pass --no-plots)\n")
    assert set(os.listdir(tmp_path / "o")) == VARIATIONAL


def test_plots_that_fail_leave_the_tables_and_no_partial_set_of_plots(tmp_path, files):
    prelude = ("import kestrov_tools.report.plots as plots\n"
               "def broken(result, path):\n"
               "    raise RuntimeError('no fonts')\n"
               "plots.plot_genes = broken")
    done = run_cli(*files, "--out", str(tmp_path / "o"), prelude=prelude)
    assert done.returncode == 3 and "Results in" in done.stdout
    assert done.stderr == ("kestrov-fit: warning: the plots could not be drawn (RuntimeError: no fonts); the tables "
                           "are written\n")
    assert set(os.listdir(tmp_path / "o")) == VARIATIONAL


def test_ctrl_c_exits_130_with_one_line_and_leaves_nothing(tmp_path, files):
    # The engine turns Ctrl-C into KeyboardInterrupt (tests/test_variational.py); here a stand-in
    # fit that waits for it, so the signal is sure to arrive while fitting.
    prelude = ("import time, kestrov\n"
               "def waiting(*args, **kwargs):\n"
               "    print('fitting', flush=True)\n"
               "    time.sleep(120)\n"
               "kestrov.fit_variational = waiting")
    code = "import sys\n%s\nfrom kestrov_tools.cli import main\nsys.exit(main(sys.argv[1:]))" % prelude
    child = subprocess.Popen([sys.executable, "-c", code, *files, "--out", str(tmp_path / "a" / "o")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "fitting\n"
    assert leftovers(tmp_path)  # the staging folder exists while fitting ...
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 130 and out == ""
    assert err == "kestrov-fit: interrupted; nothing written\n"
    assert not (tmp_path / "a").exists() and not leftovers(tmp_path)  # ... and is gone after


@pytest.mark.parametrize("error", ["FloatingPointError('the ELBO diverged')", "MemoryError('out of memory')"])
def test_a_fit_that_fails_exits_1_with_one_line_and_leaves_nothing(tmp_path, files, error):
    prelude = "import kestrov\ndef failing(*args, **kwargs):\n    raise %s\nkestrov.fit_variational = failing" % error
    done = run_cli(*files, "--out", str(tmp_path / "o"), prelude=prelude)
    kind, message = error.rstrip("')").split("('")
    assert done.returncode == 1 and done.stderr == "kestrov-fit: the fit failed (%s): %s\n" % (kind, message)
    assert not (tmp_path / "o").exists() and not leftovers(tmp_path)


def test_a_failure_to_write_after_fitting_leaves_the_earlier_result(tmp_path, files):
    assert run_cli(*files, "--out", str(tmp_path / "o"), "--no-plots").returncode == 0
    before = {name: (tmp_path / "o" / name).read_bytes() for name in os.listdir(tmp_path / "o")}
    prelude = ("import pandas\n"
               "def full(self, path, *args, **kwargs):\n"
               "    if str(path).endswith('interactions.csv'):\n"
               "        raise OSError(28, 'No space left on device')\n"
               "    return original(self, path, *args, **kwargs)\n"
               "original, pandas.DataFrame.to_csv = pandas.DataFrame.to_csv, full")
    done = run_cli(*files, "--out", str(tmp_path / "o"), prelude=prelude)
    assert done.returncode == 1
    assert done.stderr == "kestrov-fit: the results could not be written to %s: [Errno 28] No space left on device\n" \
        % (tmp_path / "o")
    assert {name: (tmp_path / "o" / name).read_bytes() for name in os.listdir(tmp_path / "o")} == before
    assert not leftovers(tmp_path)


def test_a_closed_pipe_ends_quietly_with_the_results_written(tmp_path, files):
    child = subprocess.Popen([sys.executable, "-m", "kestrov_tools.cli", *files, "--out", str(tmp_path / "o"),
                              "--no-plots"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    child.stdout.close()  # the reader is gone before anything is printed, as with `| head -0`
    err = child.stderr.read()
    child.wait(timeout=120)
    assert err == b"" and child.returncode == 0
    assert set(os.listdir(tmp_path / "o")) == VARIATIONAL


def test_version():
    import kestrov_tools
    done = run_cli("--version")
    assert done.returncode == 0 and done.stdout.startswith("kestrov-fit %s (kestrov extension " % kestrov_tools.__version__)


# The count path: a pair library read from counts with its sample sheet.

COUNTS_OUT = TABLES | {"pairs.csv", "qc.csv", "dropped.csv"}  # a pair library: no triples
COUNT_PLOTS = PLOTS | {"doubles.png", "qc.png"}


@pytest.fixture(scope="module")
def pair_library():
    from kestrov_tools import simulate_counts
    return simulate_counts("pairs", n_genes=4, guides_per_gene=2, n_controls=2, n_samples=2, replicates=2,
                           guide_sets=2, control_constructs=8, seed=1)


@pytest.fixture
def count_files(tmp_path, pair_library):
    counts, sheet, guides, _ = pair_library
    return [write(counts, tmp_path / "counts.tsv", "\t"), "--samples", write(sheet, tmp_path / "samples.csv"),
            "--guides", write(guides, tmp_path / "guides.csv")]


def test_counts_to_calls_end_to_end(tmp_path, count_files, pair_library):
    out = tmp_path / "out"
    done = run_cli(*count_files, "--out", str(out), "--min-reference", "500", "--pseudocount", "1",
                   "--controls", "CTRL")
    assert done.returncode == 0, done.stderr
    assert set(os.listdir(out)) == COUNTS_OUT | COUNT_PLOTS and not leftovers(tmp_path)
    counts = pair_library[0]
    dropped = pd.read_csv(out / "dropped.csv")
    assert len(dropped) == (counts.plasmid < 500).sum() > 0  # the option reached the filter
    qc = pd.read_csv(out / "qc.csv")
    assert len(qc) == 4 and (qc.kept + qc.dropped == len(counts)).all()
    pairs = pd.read_csv(out / "pairs.csv")
    assert (pairs.order == 2).all() and len(pairs) == (pd.read_csv(out / "interactions.csv").order == 2).sum()
    assert "dropped %d construct" % len(dropped) in done.stdout  # what was dropped, said
    run = json.loads((out / "run.json").read_text())
    assert run["options"]["min_reference"] == 500 and run["options"]["pseudocount"] == 1
    assert run["options"]["controls"] == ["CTRL"] and set(run["inputs"]) == {"table", "samples", "guides"}


def test_counts_defaults_and_a_gene_set_per_construct(tmp_path, count_files):
    done = run_cli(*count_files, "--out", str(tmp_path / "out"), "--no-plots", "--interactions", "set")
    assert done.returncode == 0, done.stderr
    run = json.loads((tmp_path / "out" / "run.json").read_text())
    assert run["options"]["min_reference"] == 30 and run["options"]["pseudocount"] == 0.5  # lfc's defaults
    assert run["options"]["interactions"] == "set"
    assert set(os.listdir(tmp_path / "out")) == COUNTS_OUT


@pytest.mark.parametrize("flags, fitted", [((), False), (("--order-offsets",), True)])
def test_order_offsets_are_recorded_where_asked_for(tmp_path, count_files, flags, fitted):
    """The library holds control-only constructs: with --order-offsets each sample's doubles get an offset."""
    done = run_cli(*count_files, "--out", str(tmp_path / "out"), "--no-plots", *flags)
    assert done.returncode == 0, done.stderr
    run = json.loads((tmp_path / "out" / "run.json").read_text())
    assert run["options"]["order_offsets"] is fitted
    offsets = run["fit"]["order_offsets"]
    assert len(offsets) == (2 if fitted else 0)
    assert all(o["order"] == 2 and o["sd"] > 0 and math.isfinite(o["offset"]) for o in offsets)


def test_a_run_that_writes_every_kind_of_file_can_be_run_again_into_its_folder(tmp_path):
    from kestrov_tools import simulate_counts
    from kestrov_tools.report.output import WRITTEN
    counts, sheet, guides, _ = simulate_counts("pairs", n_genes=6, guides_per_gene=2, n_controls=2, n_samples=2,
                                               replicates=2, seed=0, noise=0.3)
    files = [write(counts, tmp_path / "counts.tsv", "\t"), "--samples", write(sheet, tmp_path / "samples.csv"),
             "--guides", write(guides, tmp_path / "guides.csv")]
    out = tmp_path / "out"
    for _ in range(2):  # the second run replaces the first's folder, which holds only what kestrov-fit writes
        done = run_cli(*files, "--shared", "--observations", "--out", str(out))
        assert done.returncode == 0, done.stderr
        written = set(os.listdir(out))
        assert written >= COUNTS_OUT | COUNT_PLOTS | {"differential.csv", "shared.png", "observations.csv.gz"}
        assert written <= WRITTEN, "written but not in output.WRITTEN: %s" % sorted(written - WRITTEN)
    assert not leftovers(tmp_path)


def _with_slot(counts, row, value):
    wide = counts.assign(guide3="", guide4="", guide5="")
    wide.loc[row, "guide5"] = value
    return wide


def _cell(counts, column, row, value):
    changed = counts.astype({column: object})
    changed.loc[row, column] = value
    return changed


BAD_COUNTS = {
    "negative count": (lambda c, s, g: (_cell(c, "S1_r1", 3, -2), s, g), [],
                       "counts.tsv line 5, column S1_r1: a count is negative: '-2'"),
    "fractional count": (lambda c, s, g: (_cell(c, "S1_r2", 4, 2.5), s, g), [],
                         "counts.tsv line 6, column S1_r2: a count is not a whole number: '2.5'"),
    "count not a number": (lambda c, s, g: (_cell(c, "S2_r1", 5, "many"), s, g), [],
                           "counts.tsv line 7, column S2_r1: a count is not a number: 'many'"),
    "library not in the table": (lambda c, s, g: (c.drop(columns="S2_r2"), s, g), [],
                                 "samples.csv line 5: library 'S2_r2' is not a column of counts.tsv"),
    "sample without a reference": (lambda c, s, g: (c, s.assign(reference=s.reference.where(s.index != 1, "")), g),
                                   [], "samples.csv line 3: library 'S1_r2' (sample 'S1') has no reference"),
    "reference without reads": (lambda c, s, g: (c.assign(plasmid=0), s, g), [],
                                "counts.tsv, column plasmid: the reference has no reads"),
    "more than four guides": (lambda c, s, g: (_with_slot(c, 6, "G1g1"), s, g), [],
                              "counts.tsv line 8: a construct of more than 4 guides (guide5 filled)"),
    "guide without annotation": (lambda c, s, g: (_cell(c, "guide2", 7, "G9g9"), s, g), [],
                                 "counts.tsv line 9: guide 'G9g9' has no annotation (not in guides.csv)"),
    "control gene of no guide": (lambda c, s, g: (c, s, g), ["--controls", "CTRL,NOPE"],
                                 "control gene 'NOPE' is not the gene of any guide in guides.csv"),
    "no reads above the filter": (lambda c, s, g: (c, s, g), ["--min-reference", "1e9"],
                                  "counts.tsv, column plasmid: no construct has 1e+09 reads or more in this reference"),
}

NEVER_FITTED = ("import kestrov\n"
                "def fitted(*args, **kwargs):\n"
                "    raise SystemExit('kestrov-fit: fitted')\n"
                "kestrov.fit_variational = fitted")


@pytest.mark.parametrize("make, options, message", BAD_COUNTS.values(), ids=BAD_COUNTS.keys())
def test_bad_counts_fail_before_fitting_with_one_line_and_leave_nothing(tmp_path, pair_library, make, options,
                                                                        message):
    counts, sheet, guides = make(*pair_library[:3])
    args = [write(counts, tmp_path / "counts.tsv", "\t"), "--samples", write(sheet, tmp_path / "samples.csv"),
            "--guides", write(guides, tmp_path / "guides.csv"), "--out", str(tmp_path / "a" / "o"), *options]
    done = run_cli(*args, prelude=NEVER_FITTED)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("kestrov-fit: " + message) and done.stderr.count("\n") == 1
    assert done.stdout == ""
    assert not (tmp_path / "a").exists() and not leftovers(tmp_path)


def test_a_bad_count_leaves_an_earlier_result_as_it_was(tmp_path, count_files, pair_library):
    assert run_cli(*count_files, "--out", str(tmp_path / "o"), "--no-plots").returncode == 0
    before = {name: (tmp_path / "o" / name).read_bytes() for name in os.listdir(tmp_path / "o")}
    write(_cell(pair_library[0], "plasmid", 2, -1), tmp_path / "counts.tsv", "\t")
    done = run_cli(*count_files, "--out", str(tmp_path / "o"), prelude=NEVER_FITTED)
    assert done.returncode == 2 and "column plasmid: a count is negative" in done.stderr
    assert {name: (tmp_path / "o" / name).read_bytes() for name in os.listdir(tmp_path / "o")} == before


@pytest.mark.parametrize("width", [1, 2, 4])
def test_tables_of_one_to_four_guides_with_named_columns(tmp_path, width):
    from kestrov_tools import lfc, simulate_counts
    library = {1: "pairs", 2: "pairs", 4: "quads"}[width]
    counts, sheet, guides, _ = simulate_counts(library, n_genes=4, guides_per_gene=2, n_controls=2, n_samples=1,
                                               replicates=2, guide_sets=2, control_constructs=8, seed=2)
    table = lfc(counts, sheet, guides=guides).table
    names = ["g%d" % (p + 1) for p in range(width)]
    slots = table[["guide%d" % (p + 1) for p in range(width)]].astype(object)
    table = pd.concat([slots.set_axis(names, axis=1), table[["sample", "lfc", "weight"]]], axis=1)
    done = run_cli(write(table, tmp_path / "lfc.csv"), "--guides", write(guides, tmp_path / "guides.csv"),
                   "--out", str(tmp_path / "o"), "--no-plots", "--guide-columns", ",".join(names))
    assert done.returncode == 0, done.stderr
    assert set(pd.read_csv(tmp_path / "o" / "interactions.csv").order) <= set(range(2, width + 1))


def test_counts_keyed_by_construct_name_read_through_the_construct_table(tmp_path, count_files, pair_library):
    counts = pair_library[0]
    names = ["c%d" % k for k in range(len(counts))]
    keyed = counts.drop(columns=["guide1", "guide2"]).assign(name=names).iloc[::-1]  # any row order
    table = counts[["guide1", "guide2"]].assign(construct=names)
    args = [write(keyed, tmp_path / "keyed.tsv", "\t"), "--samples", count_files[2], "--guides", count_files[4],
            "--constructs", write(table, tmp_path / "constructs.csv"), "--construct-column", "name", "--no-plots"]
    done = run_cli(*args, "--out", str(tmp_path / "keyed"))
    assert done.returncode == 0, done.stderr
    assert run_cli(*count_files, "--out", str(tmp_path / "plain"), "--no-plots").returncode == 0
    keyed, plain = (pd.read_csv(tmp_path / name / "genes.csv") for name in ("keyed", "plain"))
    pd.testing.assert_frame_equal(keyed, plain, rtol=1e-6)
    write(table.iloc[1:], tmp_path / "constructs.csv")
    done = run_cli(*args, "--out", str(tmp_path / "missing"), prelude=NEVER_FITTED)
    assert done.returncode == 2 and done.stderr.startswith("kestrov-fit: keyed.tsv line ")
    assert "construct 'c0' is not in constructs.csv" in done.stderr and not (tmp_path / "missing").exists()


def test_reference_option_stands_for_an_empty_reference_column(tmp_path, count_files, pair_library):
    sheet = pair_library[1].assign(reference="")
    write(sheet, tmp_path / "samples.csv")
    done = run_cli(*count_files, "--out", str(tmp_path / "o"), "--no-plots", "--reference", "plasmid")
    assert done.returncode == 0, done.stderr
    assert set(pd.read_csv(tmp_path / "o" / "qc.csv").reference) == {"plasmid"}
    done = run_cli(*count_files, "--out", str(tmp_path / "p"), prelude=NEVER_FITTED)
    assert done.returncode == 2 and done.stderr == ("kestrov-fit: samples.csv lines 2, 3, 4, 5: library 'S1_r1' "
                                                   "(sample 'S1') has no reference\n")
