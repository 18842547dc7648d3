"""The module object, the function object and the panic exception."""
import pathlib

import kestrov

from conftest import panic_of, run_python


def test_module_exposes_the_exact_function_and_the_variational_one():
    assert kestrov.__all__ == ["start_inference"]
    assert kestrov.__doc__.startswith("Bayesian models of combinatorial") and "fit_variational(" in kestrov.__doc__
    assert isinstance(kestrov.__version__, str) and kestrov.__version__.count(".") >= 1
    assert kestrov.start_inference.__name__ == "start_inference"
    assert kestrov.start_inference.__module__ is None
    assert kestrov.start_inference.__doc__ is None
    assert [n for n in dir(kestrov) if not n.startswith("__")] == [
        "fit_variational", "start_inference", "variational_bounds", "variational_options"]


def test_panic_exception_escapes_except_exception(inert):
    inert["all_x"] = [1.0, 2.0, 3.0]  # one element more than its shape: the record cannot be built
    error = panic_of(lambda: kestrov.start_inference(**inert))
    kind = type(error)
    assert kind.__bases__ == (BaseException,)
    assert not isinstance(error, Exception)
    assert kind.__module__ == "kestrov" and kind.__qualname__ == "InferenceFailure"
    assert len(error.args) == 1 and isinstance(error.args[0], str)
    # created once: every panic has the same class
    inert["all_x"] = [1.0, 2.0]
    inert["all_xx"] = []
    assert type(panic_of(lambda: kestrov.start_inference(**inert))) is kind


def test_panic_report_on_stderr_with_a_hint_the_first_time_only():
    code = """
import kestrov, screens
a = screens.screen(empty=True, verbose=False, debug=False, MAX_ITERATIONS=0, MAE=[])
for _ in range(2):
    try:
        kestrov.start_inference(**a)
    except BaseException as e:
        print(type(e).__name__, e.args)
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1].startswith("InferenceFailure ('index out of range:")
    lines = done.stderr.splitlines()
    assert len(lines) == 3
    assert lines[0].startswith("kestrov: thread '")
    assert "' failed: \"index out of range: the error history holds 1 value(s)" in lines[0]
    assert lines[0].split('", ')[-1].startswith("src/cavi/driver.cpp:")
    file, line, column = lines[0].split('", ')[-1].split(":")
    assert line.isdigit() and column.isdigit()
    assert "backtrace" in lines[1]
    assert lines[2].split('", ')[0] == lines[0].split('", ')[0]


def test_the_variational_binding_includes_no_header_of_the_exact_engine():
    boundary = pathlib.Path(__file__).resolve().parents[1] / "src" / "kestrov"
    exact = {"arguments.cpp", "result.cpp", "start_inference.cpp", "exact_boundary.hpp"}
    sources = [p for p in sorted(boundary.glob("*.[ch]pp")) if p.name not in exact]
    assert len(sources) >= 8 and all((boundary / name).exists() for name in exact)
    for source in sources:
        text = source.read_text()
        assert '#include "cavi/' not in text and '#include "kestrov/exact_boundary.hpp"' not in text, source.name
