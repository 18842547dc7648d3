import os
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import kestrov  # noqa: E402
import screens  # noqa: E402

# Under the sanitizers the suite is there for the extension's memory and undefined behaviour: files whose
# work is the helper package's (tables, plots, counts, the command line's files, statistics of many fits)
# reach the extension only through paths the engine's own tests run, at several times the cost.
if os.environ.get("KESTROV_SANITIZED"):
    collect_ignore = ["test_plots.py", "test_counts.py", "test_cli.py", "test_cli_faults.py", "test_uncertainty.py",
                      "test_peers.py", "test_simulation.py", "test_error_rates.py", "test_record.py",
                      "test_aliasing.py", "test_shared_calls.py", "test_thin_cells.py", "test_gene_calls.py",
                      "test_layers.py"]


def bits(values):
    """Floats as their bit patterns, so -0.0 differs from 0.0; every NaN counts as the same."""
    return [b"NaN" if v != v else struct.pack("<d", v) for v in values]


def assert_same(result, expected):
    assert len(result) == len(expected)
    for got, want in zip(result, expected):
        assert bits(got) == bits(want)


def panic_of(call):
    """Runs call, which must raise the panic exception; returns the exception."""
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "InferenceFailure", repr(info.value)
    return info.value


def run_python(code, **kwargs):
    """Runs code in a fresh interpreter that imports kestrov and the test helpers."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120, **kwargs)


def seconds_to_interrupt(setup, call, wait=0.5):
    """Runs setup then call in a fresh interpreter, sends SIGINT once call has run for `wait`
    seconds, and returns how long KeyboardInterrupt took to reach the caller."""
    import signal
    import time
    code = "import time, kestrov\n%s\nprint('ready', flush=True)\ntry:\n    %s\nexcept KeyboardInterrupt:\n" \
           "    print('interrupted', time.monotonic(), flush=True)\n" % (setup, call)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, env=env)
    assert child.stdout.readline() == "ready\n"
    time.sleep(wait)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    line = child.stdout.readline()
    child.wait(timeout=30)
    assert line.startswith("interrupted"), line
    return float(line.split()[1]) - sent


@pytest.fixture
def inert():
    """Arguments of a run that touches no array: every key map is empty, every array small."""
    args = screens.screen(empty=True, genes=1, guides_per_gene=1, samples=1, verbose=False, debug=False,
                          MAX_ITERATIONS=0, hash_x={}, hash_y={}, all_x_nrow=2, all_y_nrow=2, all_y_ncol=2,
                          all_r_nrow=2, all_s_nrow=2, all_s_ncol=2, all_tau_nrow=2, all_tau_ncol=2)
    for name, size in [("all_x", 2), ("all_xx", 2), ("all_r", 2), ("all_rr", 2), ("all_y", 4), ("all_yy", 4),
                       ("all_s", 4), ("all_ss", 4), ("all_tau", 4), ("all_alpha", 4), ("all_beta", 4), ("all_D", 4)]:
        args[name] = [0.25 * (i + 1) for i in range(size)]
    return args


def outcome(call, capfd):
    """(result or None, message of the panic or None, text on stdout) of a native call."""
    capfd.readouterr()
    try:
        result, message = call(), None
    except BaseException as error:  # noqa: B036 - the panic exception derives from BaseException
        assert type(error).__name__ == "InferenceFailure", repr(error)
        result, message = None, error.args[0]
    return result, message, capfd.readouterr().out


def expected_outcome(args):
    import reference
    try:
        result, text = reference.run(args)
        return result, None, text
    except reference.Failure as failure:
        return None, str(failure), failure.text


def assert_agrees_with_reference(args, capfd):
    result, message, text = outcome(lambda: kestrov.start_inference(**args), capfd)
    want_result, want_message, want_text = expected_outcome(args)
    assert message == want_message
    assert text == want_text
    if want_result is not None:
        assert_same(result, want_result)
    return result, message, text


def debug_lists(text, label):
    """The lists printed by the lookup's debug lines of one family, in order."""
    import json
    prefix = "update %s : " % label
    return [json.loads(line[len(prefix):]) for line in text.splitlines() if line.startswith(prefix)]
