"""Repeated calls over every path leave the caller's objects and the process's memory as they were."""
import gc
import os
import signal
import sys

import kestrov
import pytest

from conftest import screens


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def watched_objects(args):
    """The caller's objects and some of what they hold."""
    objects = list(args.values())
    for value in args.values():
        if isinstance(value, dict) and value:
            key, item = next(iter(value.items()))
            objects += [key, item]
        elif isinstance(value, list) and value:
            objects.append(value[0])
    # shared objects (small ints, True, None) are counted by everything else as well
    return [o for o in objects if sys.getrefcount(o) < 1000]


def fit_args():
    return screens.screen(genes=6, guides_per_gene=4, samples=3, observations=1500, verbose=False, debug=False,
                          MAX_ITERATIONS=1, seed=2)


def with_changes(**changes):
    def make():
        args = fit_args()
        args.update(changes)
        return args
    return make


def drop(name, key):
    def make():
        args = fit_args()
        args[name] = dict(args[name])
        del args[name][key(args)]
        return args
    return make


PATHS = {
    "fit": fit_args,
    "binding error": lambda: dict(fit_args(), bogus=1),
    "flag error": with_changes(force=1),
    "count error": with_changes(MAX_ITERATIONS=-1),
    "real error": with_changes(MAE_THRESHOLD="x"),
    "text list error": with_changes(sample_names=["a", 1]),
    "text map error": with_changes(guide_to_gene_map={"g1": "G1", "g2": 2}),
    "list map error": with_changes(gene_to_guide_map={"G1": ["g1"], "G2": ["g2", None]}),
    "size error": with_changes(all_s_ncol=-1),
    "error in the last argument": with_changes(all_D=[0.0, "x"]),
    "error inside a map": lambda: dict(fit_args(), hash_td=dict(list(fit_args()["hash_td"].items())[:50] + [("k", (0, -1))])),
    "pair of the wrong length": lambda: dict(fit_args(), hash_s={"a": (1, 2, 3)}),
    "shape panic": with_changes(all_beta=[1.0]),
    "lookup panic": drop("hash_r", lambda a: next(iter(a["hash_r"]))),
    "panic in a pass": drop("hash_x", lambda a: "g24"),
}


def interrupted():
    """A fit that runs until a timer's signal handler raises KeyboardInterrupt inside it."""
    return dict(fit_args(), MAX_ITERATIONS=2**32 - 1, force=True, MAE_THRESHOLD=-1.0)


PATHS["KeyboardInterrupt"] = interrupted


def on_alarm(signum, frame):
    raise KeyboardInterrupt


@pytest.mark.parametrize("make", PATHS.values(), ids=PATHS.keys())
def test_repeated_calls_leak_nothing(make):
    args = make()
    call_args = dict(args)
    timed = make is interrupted
    previous = signal.signal(signal.SIGALRM, on_alarm) if timed else None

    def call():
        if timed:
            signal.setitimer(signal.ITIMER_REAL, 0.003)
        try:
            kestrov.start_inference(**call_args)
            assert not timed
        except KeyboardInterrupt:
            assert timed
        except BaseException as error:  # noqa: B036 - the panic exception derives from BaseException
            assert isinstance(error, (TypeError, ValueError, OverflowError)) or type(error).__name__ == "InferenceFailure"

    stderr = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)  # the panic reports
    try:
        for _ in range(5):
            call()
        gc.collect()
        watched = watched_objects(args)
        counts = [sys.getrefcount(o) for o in watched]
        tracked = len(gc.get_objects())
        before = resident_bytes()
        for _ in range(150):
            call()
        gc.collect()
        grown = resident_bytes() - before
        assert [sys.getrefcount(o) for o in watched] == counts
        assert len(gc.get_objects()) <= tracked + 5
        if not os.environ.get("KESTROV_SANITIZED"):  # the sanitizer holds freed memory back on purpose
            assert grown < 8 * 2**20, "resident size grew by %d bytes" % grown
    finally:
        if timed:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        os.dup2(stderr, 2)
        os.close(stderr)
        os.close(devnull)


def variational_paths():
    import numpy as np
    import vb_screens

    cols = vb_screens.columns(n_triples=60)

    def fail(*a):
        raise RuntimeError("stop")

    def refused(**options):
        def call():
            with pytest.raises(TypeError):
                kestrov.fit_variational(*cols, **options)
        return call

    return {
        "variational fit": lambda: kestrov.fit_variational(*cols, max_iterations=3, trace=True, callback=lambda *a: None),
        "variational bad input": lambda: kestrov.fit_variational(cols[0], cols[1], cols[2][:-1], cols[3]),
        "variational bad option": lambda: kestrov.fit_variational(*cols, y=np.ones(3)),
        "variational callback error": lambda: kestrov.fit_variational(*cols, max_iterations=3, callback=fail),
        "variational interrupted": lambda: kestrov.fit_variational(*cols, max_iterations=10**9, tol=-np.inf),
        "variational binding error": refused(bogus=1),
        "variational option of the wrong kind": refused(learn_rho="x"),
        "variational option out of range": lambda: kestrov.fit_variational(*cols, rho=2.0),
        "variational declarations": lambda: (kestrov.variational_options(), kestrov.variational_bounds()),
    }


@pytest.mark.parametrize("name", list(variational_paths()))
def test_repeated_variational_calls_leak_nothing(name):
    call = variational_paths()[name]
    timed = name == "variational interrupted"
    previous = signal.signal(signal.SIGALRM, on_alarm) if timed else None

    def once():
        if timed:
            signal.setitimer(signal.ITIMER_REAL, 0.003)
        try:
            call()
        except (KeyboardInterrupt, ValueError, RuntimeError):
            pass

    try:
        for _ in range(5):
            once()
        gc.collect()
        tracked = len(gc.get_objects())
        before = resident_bytes()
        for _ in range(150):
            once()
        gc.collect()
        assert len(gc.get_objects()) <= tracked + 5
        if not os.environ.get("KESTROV_SANITIZED"):
            assert resident_bytes() - before < 8 * 2**20
    finally:
        if timed:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
