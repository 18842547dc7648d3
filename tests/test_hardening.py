"""Whatever the caller passes, a result or an exception: fuzzed arguments and keys, fork, threads."""
import multiprocessing
import os
import threading

import kestrov
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import assert_agrees_with_reference, assert_same, screens

ARGUMENT_ERRORS = (TypeError, ValueError, OverflowError, UnicodeEncodeError)

values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=5) | st.binary(max_size=5),
    lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner) | st.dictionaries(st.text(max_size=4), inner, max_size=3),
    max_leaves=8,
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=st.sampled_from(screens.PARAMETERS), value=values)
def test_any_value_for_any_parameter(inert, name, value):
    try:
        result = kestrov.start_inference(**dict(inert, **{name: value}))
    except ARGUMENT_ERRORS:
        return
    except BaseException as error:  # noqa: B036 - the panic exception derives from BaseException
        assert type(error).__name__ == "InferenceFailure", repr(error)
        return
    assert len(result) == 12


names = st.sampled_from(["g1", "g2", "g3", "G1", "L1", "", "_", "a_b", "é", "\x00", "\u0085", "x" * 300, "g1_g2"])
edits = st.lists(st.tuples(st.sampled_from(["hash_td", "hash_r", "hash_s", "hash_y", "hash_x", "guide_to_gene_map"]),
                           st.integers(0, 20), st.lists(names, min_size=1, max_size=5)), max_size=3)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(edits=edits, seed=st.integers(0, 3))
def test_fuzzed_keys_agree_with_reference(capfd, edits, seed):
    """Keys renamed at random (empty parts, separators, unicode, long names): same outcome as the oracle."""
    args = screens.screen(seed=seed, genes=3, guides_per_gene=2, samples=2, observations=6, MAX_ITERATIONS=0)
    for name, index, parts in edits:
        table = list(args[name].items())
        if not table:
            continue
        key, value = table[index % len(table)]
        new = "_".join(parts)
        table[index % len(table)] = (new, value)
        args[name] = dict(table)
    assert_agrees_with_reference(args, capfd)


FIT = dict(genes=5, guides_per_gene=3, samples=2, observations=400, verbose=False, debug=False, MAX_ITERATIONS=2,
           seed=4)


def fit_in_child(_):
    return kestrov.start_inference(**screens.screen(**FIT))


def test_forked_children_fit_like_the_parent():
    expected = kestrov.start_inference(**screens.screen(**FIT))  # the parent's pool exists now
    with multiprocessing.get_context("fork").Pool(2) as pool:
        for result in pool.map(fit_in_child, range(4), chunksize=1):
            assert_same(result, expected)


def test_calls_from_several_threads():
    expected = kestrov.start_inference(**screens.screen(**FIT))
    results, errors = [], []

    def work():
        try:
            for _ in range(3):
                results.append(kestrov.start_inference(**screens.screen(**FIT)))
        except BaseException as error:  # noqa: B036
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors and len(results) == 12
    for result in results:
        assert_same(result, expected)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_pool_of_a_process_restricted_to_one_cpu():
    code = """
import os, kestrov, screens
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
args = screens.screen(genes=4, guides_per_gene=6, samples=2, observations=1500, verbose=False, debug=False)
del args["hash_x"]["g24"]
try:
    kestrov.start_inference(**args)
except BaseException as e:
    print(type(e).__name__, e.args[0][:32])
print(len(kestrov.start_inference(**screens.screen(genes=4, guides_per_gene=6, samples=2, observations=1500))))
"""
    from conftest import run_python
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == 'InferenceFailure missing value: hash_x holds no k'


def test_running_out_of_memory_raises_memory_error():
    code = """
import resource, kestrov, screens
args = screens.from_keys(["g1_g2_g3_L%d" % i for i in range(2000)], {"g1": "G1", "g2": "G2", "g3": "G3"},
                         debug=False)
args["gene_to_guide_map"]["G1"] = ["g1"] * 200000   # every y list of G1: 200000 x 2000 entries
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 300 * 2**20, hard))
try:
    kestrov.start_inference(**args)
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
args["gene_to_guide_map"]["G1"] = ["g1"]
print(len(kestrov.start_inference(**args)))
"""
    from conftest import run_python
    if os.environ.get("KESTROV_SANITIZED"):
        pytest.skip("the sanitizer reserves address space of its own")
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError", "12"]
