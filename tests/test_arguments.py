"""Binding the 54 arguments and converting each kind, with the exact errors."""
import random
from collections.abc import Sequence

import kestrov
import numpy as np
import pytest

from conftest import assert_same, screens

NAMES = screens.PARAMETERS


def call(args, **changes):
    return kestrov.start_inference(**dict(args, **changes))


def test_no_arguments_lists_all_54_missing():
    with pytest.raises(TypeError) as info:
        kestrov.start_inference()
    quoted = ["'%s'" % n for n in NAMES]
    assert str(info.value) == ("start_inference() missing 54 required positional arguments: "
                               + ", ".join(quoted[:-1]) + ", and " + quoted[-1])


@pytest.mark.parametrize("given, message", [
    (53, "start_inference() missing 1 required positional argument: 'all_D'"),
    (52, "start_inference() missing 2 required positional arguments: 'all_beta' and 'all_D'"),
    (51, "start_inference() missing 3 required positional arguments: 'all_alpha', 'all_beta', and 'all_D'"),
])
def test_missing_arguments_are_listed_in_parameter_order(inert, given, message):
    with pytest.raises(TypeError) as info:
        kestrov.start_inference(*screens.positional(inert)[:given])
    assert str(info.value) == message


def test_binding_errors(inert):
    values = screens.positional(inert)
    cases = [
        (lambda: kestrov.start_inference(*values, 1), "start_inference() takes 54 positional arguments but 55 were given"),
        (lambda: kestrov.start_inference(*values, bogus=1), "start_inference() got an unexpected keyword argument 'bogus'"),
        (lambda: kestrov.start_inference(*values, **{"é": 1}), "start_inference() got an unexpected keyword argument 'é'"),
        (lambda: kestrov.start_inference(*values[:3], verbose=True),
         "start_inference() got multiple values for argument 'verbose'"),
        (lambda: kestrov.start_inference(*values[:2], Verbose=True),
         "start_inference() got an unexpected keyword argument 'Verbose'"),
    ]
    for run, message in cases:
        with pytest.raises(TypeError) as info:
            run()
        assert type(info.value) is TypeError and str(info.value) == message


def test_keywords_in_any_order_bind_like_positions():
    args = screens.screen(genes=3, guides_per_gene=2, samples=2, observations=6, verbose=False, debug=False)
    expected = kestrov.start_inference(*screens.positional(args))
    for seed in range(3):
        names = list(NAMES)
        random.Random(seed).shuffle(names)
        assert_same(kestrov.start_inference(**{n: args[n] for n in names}), expected)
    mixed = screens.positional(args)[:20]
    assert_same(kestrov.start_inference(*mixed, **{n: args[n] for n in reversed(NAMES[20:])}), expected)


class Raising:
    """An object whose conversion raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    __index__ = __float__


class BadSequence(Sequence):
    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise RuntimeError("length is not known")

    def __getitem__(self, i):
        raise IndexError

    def __iter__(self):
        yield 1.0
        raise self.error


class MyTypeError(TypeError):
    pass


CONVERSION_ERRORS = [
    ("verbose", 1, TypeError, "argument 'verbose': 'int' object cannot be converted to 'PyBool'"),
    ("debug", None, TypeError, "argument 'debug': 'NoneType' object cannot be converted to 'PyBool'"),
    ("MAX_ITERATIONS", -1, OverflowError, "out of range integral type conversion attempted"),
    ("MAX_ITERATIONS", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("MAX_ITERATIONS", 2**63, OverflowError, "Python int too large to convert to C long"),
    ("MAX_ITERATIONS", 1.5, TypeError, "argument 'MAX_ITERATIONS': 'float' object cannot be interpreted as an integer"),
    ("MAE_THRESHOLD", "1", TypeError, "argument 'MAE_THRESHOLD': must be real number, not str"),
    ("MAE_THRESHOLD", 10**400, OverflowError, "int too large to convert to float"),
    ("ncgenes", 5, TypeError, "argument 'ncgenes': 'int' object cannot be converted to 'Sequence'"),
    ("ncguides", [b"g"], TypeError, "argument 'ncguides': 'bytes' object cannot be converted to 'PyString'"),
    ("sample_names", ["\ud800"], UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
    ("MAE", "1", TypeError, "argument 'MAE': must be real number, not str"),
    ("MAE", BadSequence(ValueError("bad item")), ValueError, "bad item"),
    ("MAE", BadSequence(TypeError("bad item")), TypeError, "argument 'MAE': bad item"),
    ("MAE", [Raising(MyTypeError("own type"))], MyTypeError, "own type"),
    ("MAE", [Raising(KeyError("k"))], KeyError, "'k'"),
    ("all_x", {1.0}, TypeError, "argument 'all_x': 'set' object cannot be converted to 'Sequence'"),
    ("all_x", {"a": 1.0}, TypeError, "argument 'all_x': 'dict' object cannot be converted to 'Sequence'"),
    ("guide_to_gene_map", [], TypeError, "argument 'guide_to_gene_map': 'list' object cannot be converted to 'PyDict'"),
    ("guide_to_gene_map", {1: "G"}, TypeError, "argument 'guide_to_gene_map': 'int' object cannot be converted to 'PyString'"),
    ("guide_to_gene_map", {"g": 1}, TypeError, "argument 'guide_to_gene_map': 'int' object cannot be converted to 'PyString'"),
    ("gene_to_guide_map", {"G": 1}, TypeError, "argument 'gene_to_guide_map': 'int' object cannot be converted to 'Sequence'"),
    ("hash_x", {"a": -1}, OverflowError, "can't convert negative int to unsigned"),
    ("hash_x", {"a": 1.0}, TypeError, "argument 'hash_x': 'float' object cannot be interpreted as an integer"),
    ("hash_y", {"a": [0, 0]}, TypeError, "argument 'hash_y': 'list' object cannot be converted to 'PyTuple'"),
    ("hash_y", {"a": (0, 0, 0)}, ValueError, "Expected tuple of length 2, but got tuple of length 3."),
    ("hash_td", {"a": (0, -1)}, OverflowError, "can't convert negative int to unsigned"),
    ("all_x_nrow", 2**64, OverflowError, "int too big to convert"),
    ("all_tau_ncol", "3", TypeError, "argument 'all_tau_ncol': 'str' object cannot be interpreted as an integer"),
    ("all_D", None, TypeError, "argument 'all_D': 'NoneType' object cannot be converted to 'Sequence'"),
    ("all_D", np.zeros((1, 1)), TypeError, None),  # numpy's own message, as for any other object
]


@pytest.mark.parametrize("name, value, kind, message", CONVERSION_ERRORS,
                         ids=["%s-%d" % (c[0], i) for i, c in enumerate(CONVERSION_ERRORS)])
def test_conversion_errors(inert, name, value, kind, message):
    with pytest.raises(BaseException) as info:
        call(inert, **{name: value})
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith("argument '%s': " % name)


def test_only_the_first_bad_argument_is_reported(inert):
    with pytest.raises(TypeError, match="^argument 'force': "):
        call(inert, all_D=None, force=0, hash_y=[])
    with pytest.raises(OverflowError):  # MAX_ITERATIONS comes before all_D
        call(inert, all_D=None, MAX_ITERATIONS=-5)


class Text(str):
    pass


class Table(dict):
    pass


class Position(tuple):
    pass


class Number:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


ACCEPTED = [
    ("MAX_ITERATIONS", True), ("MAX_ITERATIONS", Number(0)), ("MAE_THRESHOLD", 1), ("MAE_THRESHOLD", Number(2)),
    ("ncgenes", "ab"), ("ncgenes", ("a", Text("b"))), ("sample_names", range(0)), ("MAE", ""),
    ("gene_to_guide_map", {"G1": "ab"}), ("guide_to_gene_map", Table(g=Text("G"))),
    ("hash_y", {"G1_L1": Position((0, Number(0)))}), ("unique_genes", iter([]).__class__ and []),
]


@pytest.mark.parametrize("name, value", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_accepted_values(inert, name, value):
    changes = {name: value}
    if name == "MAE":
        changes["MAE"], changes["force"] = value, True
        with pytest.raises(BaseException, match="index out of range"):  # an empty history: converted, then too short
            call(inert, **changes)
        return
    assert len(call(inert, **changes)) == 12


def test_history_and_reals_keep_their_values(inert):
    history = [1, True, 2.5, Number(7), float("inf"), -0.0]
    result = call(inert, MAE=history)
    assert_same([result[0][:6]], [[1.0, 1.0, 2.5, 7.0, float("inf"), -0.0]])


class Plain(Sequence):
    """The same items without a buffer: conversion goes item by item."""

    def __init__(self, data):
        self.data = data

    def __len__(self):
        return len(self.data)

    def __getitem__(self, i):
        return self.data[i]

    def __iter__(self):
        return iter(self.data)


@pytest.mark.parametrize("array", [
    np.array([0.5, -0.0, np.nan, np.inf, 1e-310]),
    np.arange(10.0)[::2],  # not contiguous
    np.arange(3, dtype=np.float32),
    np.arange(3, dtype=">f8"),
    np.array([[1.0]]),
    np.array(1.0),
    np.array(["1"]),
], ids=["float64", "strided", "float32", "big-endian", "2-d", "0-d", "text"])
def test_buffers_convert_exactly_like_their_items(inert, array):
    import array as pyarray

    def outcome(value):
        args = dict(inert, MAE=value, force=True, all_x=[], all_xx=[], all_x_nrow=0)
        try:
            return ("ok", [v.hex() for v in kestrov.start_inference(**args)[0]])
        except BaseException as e:  # noqa: B036 - the panic exception is a BaseException too
            return (type(e), str(e))

    expected = outcome(Plain(array))
    assert outcome(array) == expected
    if array.dtype == np.float64 and array.ndim == 1:
        assert outcome(pyarray.array("d", array)) == expected
        assert outcome(memoryview(np.ascontiguousarray(array))) == expected
