"""The fit itself: agreement with the oracle, stop rules, counting, failures, reproducibility."""
import hashlib
import math
import os
import struct
import subprocess
import sys

import kestrov
import pytest

from conftest import assert_agrees_with_reference, outcome, panic_of, run_python, screens, seconds_to_interrupt

SCREENS = {
    "plain": dict(),
    "stored keys in other orders, spare r keys": dict(permute_stored=True, spare_r_keys=4),
    "dicts reversed": dict(reverse=True),
    "zero prior precisions": dict(zero_priors=True),
    "no observations": dict(empty=True),
    "guide names inside others (g1, g10, g11)": dict(genes=4, guides_per_gene=3, samples=2, observations=40),
    "one sample": dict(genes=3, guides_per_gene=3, samples=1, observations=30, seed=3),
    "three iterations": dict(genes=3, guides_per_gene=2, samples=2, observations=25, MAX_ITERATIONS=2, seed=5),
}


@pytest.mark.parametrize("changes", SCREENS.values(), ids=SCREENS.keys())
def test_fit_agrees_with_reference_bit_for_bit(capfd, changes):
    assert_agrees_with_reference(screens.screen(**changes), capfd)


def test_long_lists_summed_over_the_pool_agree_with_reference(capfd):
    # two genes of twelve guides: every y list holds over 3000 observations, several blocks
    args = screens.screen(genes=2, guides_per_gene=12, samples=1, observations=2100, verbose=False, debug=False,
                          MAX_ITERATIONS=0)
    assert_agrees_with_reference(args, capfd)


def test_unstable_fit_agrees_over_many_iterations(capfd):
    args = screens.screen(genes=3, guides_per_gene=2, samples=2, observations=20, verbose=True, debug=False,
                          MAX_ITERATIONS=12, seed=11)
    assert_agrees_with_reference(args, capfd)


def inert_history(inert, history, **changes):
    return dict(inert, MAE=history, **changes)


def one_observation(d, maps=(), **changes):
    """One observation whose every product is 0: each iteration's error is |d|.

    maps replace key maps after the arrays are sized, so that positions can lie outside them."""
    args = screens.from_keys(["i1_i2_i3_L1"], {"i1": "G1", "i2": "G2", "i3": "G3"}, debug=False, **changes)
    args.update(maps)
    args.update(all_D=[d], prio_mu_x=0.0, prio_mu_xx=0.0, prio_mu_y=0.0, prio_mu_yy=0.0, prio_mu_r=0.0,
                prio_mu_rr=0.0, prio_mu_s=0.0, prio_mu_ss=0.0)
    for name in ("all_x", "all_y", "all_r", "all_s"):  # every numerator is then 0, and stays so
        args[name] = [0.0] * len(args[name])
    return args


BREAK_UP = "Breaking CAVI: MAE increased with step. \n Init model with force=True if you want to keep going.\n"
BREAK_THRESHOLD = "Breaking CAVI: MAE_THRESHOLD reached.\n"

# (initial history, error of each iteration = 1.5, force, threshold, budget) -> (history, last output)
STOP_RULES = [
    ("rise stops the run", [1.0], False, 0.1, 5, [1.0, 1.5], BREAK_UP),
    ("rise smaller than the threshold: the rise message", [1.0], False, 0.6, 5, [1.0, 1.5], BREAK_UP),
    ("force: the threshold stops it", [1.0], True, 0.6, 5, [1.0, 1.5], BREAK_THRESHOLD),
    ("threshold equal to the change", [1.25], True, 0.25, 5, [1.25, 1.5], BREAK_THRESHOLD),
    ("fall below the threshold", [2.0], False, 1.0, 5, [2.0, 1.5], BREAK_THRESHOLD),
    ("equal values stop at threshold 0", [1.5], False, 0.0, 5, [1.5, 1.5], BREAK_THRESHOLD),
    ("negative threshold never fires", [1.5], True, -1.0, 2, [1.5, 1.5, 1.5, 1.5], ""),
    ("budget 0: one iteration", [9.0], False, 0.1, 0, [9.0, 1.5], ""),
    ("largest budget still ends by rule", [1.0], False, 0.1, 2**32 - 1, [1.0, 1.5], BREAK_UP),
]


@pytest.mark.parametrize("history, force, threshold, budget, final, message", [c[1:] for c in STOP_RULES],
                         ids=[c[0] for c in STOP_RULES])
def test_stop_rules_and_counting(capfd, history, force, threshold, budget, final, message):
    args = one_observation(-1.5, MAE=history, force=force, MAE_THRESHOLD=threshold, MAX_ITERATIONS=budget,
                           verbose=True)
    result, error, text = outcome(lambda: kestrov.start_inference(**args), capfd)
    assert error is None
    assert result[0] == final
    iterations = len(final) - len(history)
    assert text.count(" complete.\n") == iterations
    assert "Iteration %d complete.\nMAE at 1.5.\n" % iterations in text
    assert text.endswith("MAE at 1.5.\n" + message)


def test_nan_errors_fire_no_rule(capfd, inert):
    result, error, text = outcome(lambda: kestrov.start_inference(**dict(inert, MAE=[1.0], MAX_ITERATIONS=3,
                                                                          verbose=True)), capfd)
    assert error is None and len(result[0]) == 5 and all(math.isnan(v) for v in result[0][1:])
    assert text.endswith("Iteration 4 complete.\nMAE at NaN.\n")


@pytest.mark.parametrize("force", [False, True])
def test_empty_history_fails_after_the_first_iteration(capfd, force):
    args = one_observation(2.0, MAE=[], force=force, verbose=True)
    _, error, text = outcome(lambda: kestrov.start_inference(**args), capfd)
    assert error == ("index out of range: the error history holds 1 value(s), and the stop rules compare the last "
                     "two (pass at least one initial MAE value)")
    assert text.endswith("Iteration 1 complete.\nMAE at 2.\n")


def test_silent_run_prints_only_stop_messages(capfd):
    args = one_observation(-1.5, MAE=[1.0], verbose=False, force=False)
    assert outcome(lambda: kestrov.start_inference(**args), capfd)[2] == BREAK_UP


# Failures after the lookup: (case, changes, message)
PASS_FAILURES = [
    ("x key position outside all_x", dict(hash_x={"i1": 0, "i2": 1, "i3": 2, "zz": 7}),
     'missing value: the position of key "zz" lies outside all_x'),
    ("read of an x outside all_x", dict(hash_x={"i1": 0, "i2": 1, "i3": 7}),
     'missing value: the position of tag "fk" of tau key "i1_i2_i3_L1" lies outside all_x'),
    ("y key pair outside all_y", dict(hash_y={"G1_L1": (0, 0), "G2_L1": (1, 0), "G3_L1": (2, 1)}),
     'missing value: the position of tag "fl" of tau key "i1_i2_i3_L1" lies outside all_y'),
    ("guide missing from hash_x", dict(hash_x={"i2": 0, "i3": 1}),
     'missing value: hash_x holds no key "i1" (tag "gi" of tau key "i1_i2_i3_L1")'),
    ("tau key pair outside the tau arrays", dict(hash_td={"i1_i2_i3_L1": (1, 0)}),
     'missing value: the position of tag "t" of tau key "i1_i2_i3_L1" lies outside all_tau'),
    ("r key position outside all_r", dict(hash_r={"i1_i2_i3": 4}),
     'missing value: the position of tag "r" of tau key "i1_i2_i3_L1" lies outside all_r'),
]


@pytest.mark.parametrize("changes, message", [c[1:] for c in PASS_FAILURES], ids=[c[0] for c in PASS_FAILURES])
@pytest.mark.parametrize("debug", [False, True])
def test_failures_inside_passes(capfd, changes, message, debug):
    args = one_observation(1.0, maps=changes, MAE=[5.0], verbose=True)
    args["debug"] = debug
    _, error, _ = assert_agrees_with_reference(args, capfd)
    assert error == message


def test_failure_deep_in_a_long_list_reaches_the_caller(capfd):
    args = screens.screen(genes=2, guides_per_gene=12, samples=1, observations=2000, verbose=False, debug=False)
    del args["hash_x"]["g24"]
    error = panic_of(lambda: kestrov.start_inference(**args))
    assert error.args[0].startswith('missing value: hash_x holds no key "g24" (tag ')
    assert_agrees_with_reference(args, capfd)


def digest(result):
    return hashlib.sha256(b"".join(struct.pack("<%dd" % len(item), *item) for item in result)).hexdigest()


REPRODUCE = """
import hashlib, struct, kestrov, screens
args = screens.screen(genes=6, guides_per_gene=4, samples=3, observations=4000, verbose=False, debug=False,
                      MAX_ITERATIONS=3, seed=7)
result = kestrov.start_inference(**args)
print(hashlib.sha256(b"".join(struct.pack("<%dd" % len(i), *i) for i in result)).hexdigest())
"""


@pytest.mark.skipif(not os.path.exists("/usr/bin/taskset"), reason="needs taskset")
def test_same_bits_on_one_cpu_and_on_all():
    runs = []
    for prefix in (["taskset", "-c", "0"], []):
        env = dict(os.environ, PYTHONPATH=os.path.dirname(__file__) + os.pathsep + os.environ.get("PYTHONPATH", ""))
        done = subprocess.run(prefix + [sys.executable, "-c", REPRODUCE], capture_output=True, text=True, env=env)
        assert done.returncode == 0, done.stderr
        runs.append(done.stdout)
    assert runs[0] == runs[1]
    args = screens.screen(genes=6, guides_per_gene=4, samples=3, observations=4000, verbose=False, debug=False,
                          MAX_ITERATIONS=3, seed=7)
    assert digest(kestrov.start_inference(**args)) + "\n" == runs[0]


def test_ctrl_c_ends_a_long_fit_promptly():
    setup = """import screens
args = screens.screen(genes=8, guides_per_gene=4, samples=3, observations=6000, verbose=False, debug=False,
                      MAX_ITERATIONS=2**32 - 1, MAE_THRESHOLD=-1.0, force=True)"""
    assert seconds_to_interrupt(setup, "kestrov.start_inference(**args)") < 0.5


def test_first_parallel_job_of_new_processes_completes():
    # workers start while the first job is already published; they must still take part in it
    code = """
import kestrov, screens
args = screens.screen(genes=6, guides_per_gene=4, samples=3, observations=1500, verbose=False, debug=False)
kestrov.start_inference(**args)
"""
    for _ in range(10):
        assert run_python(code).returncode == 0
