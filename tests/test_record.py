"""Building the model record (shape checks) and the twelve lists handed back."""
import math

import kestrov
import pytest

from conftest import assert_same, bits, panic_of

SENTENCE = "building the model record returned an error where success was required: "
INCOMPATIBLE = "ShapeError/IncompatibleShape: incompatible shapes"
OUT_OF_BOUNDS = "ShapeError/OutOfBounds: out of bounds indexing"
OVERFLOW = "ShapeError/Overflow: arithmetic overflow"

# Arrays in the order they are built, with the parameters giving their shape.
ARRAYS = [("all_x", ["all_x_nrow"]), ("all_xx", ["all_x_nrow"]), ("all_y", ["all_y_nrow", "all_y_ncol"]),
          ("all_yy", ["all_y_nrow", "all_y_ncol"]), ("all_r", ["all_r_nrow"]), ("all_rr", ["all_r_nrow"]),
          ("all_s", ["all_s_nrow", "all_s_ncol"]), ("all_ss", ["all_s_nrow", "all_s_ncol"]),
          ("all_tau", ["all_tau_nrow", "all_tau_ncol"]), ("all_alpha", ["all_tau_nrow", "all_tau_ncol"]),
          ("all_beta", ["all_tau_nrow", "all_tau_ncol"]), ("all_D", ["all_tau_nrow", "all_tau_ncol"])]


def shape_failure(args, **changes):
    return panic_of(lambda: kestrov.start_inference(**dict(args, **changes))).args[0]


@pytest.mark.parametrize("name", [a[0] for a in ARRAYS])
def test_every_array_must_match_its_shape(inert, name):
    data = list(inert[name])
    assert shape_failure(inert, **{name: data + [0.0]}) == SENTENCE + INCOMPATIBLE
    assert shape_failure(inert, **{name: data[:-1]}) == SENTENCE + OUT_OF_BOUNDS


@pytest.mark.parametrize("shape, length, error", [
    ((2**63,), 0, OVERFLOW),
    ((2**63 - 1,), 0, OUT_OF_BOUNDS),
    ((2**32, 2**32), 5, OVERFLOW),
    ((2**31, 2**32), 0, OVERFLOW),
    ((2**62, 2), 0, OVERFLOW),
    ((0, 2**63 - 1), 0, None),  # a zero extent holds nothing
    ((2**63 - 1, 0), 1, INCOMPATIBLE),
    ((0, 2**64 - 1), 0, OVERFLOW),  # but the other extent still counts towards overflow
    ((0, 3), 0, None),
    ((3, 0), 0, None),
])
def test_shape_extents(inert, shape, length, error):
    if len(shape) == 1:
        changes = dict(all_x_nrow=shape[0], all_x=[0.0] * length, all_xx=[0.0] * length)
    else:
        changes = dict(all_s_nrow=shape[0], all_s_ncol=shape[1], all_s=[0.0] * length, all_ss=[0.0] * length)
    if error is None:
        assert len(kestrov.start_inference(**dict(inert, **changes))) == 12
    else:
        assert shape_failure(inert, **changes) == SENTENCE + error


def test_first_wrong_array_in_build_order_is_reported(inert):
    assert shape_failure(inert, all_x=[], all_D=[]) == SENTENCE + OUT_OF_BOUNDS
    assert shape_failure(inert, all_yy=[0.0] * 9, all_tau=[]) == SENTENCE + INCOMPATIBLE
    assert shape_failure(inert, all_beta=[], all_D=[0.0] * 9) == SENTENCE + OUT_OF_BOUNDS
    assert shape_failure(inert, all_tau_nrow=3, all_r_nrow=3) == SENTENCE + OUT_OF_BOUNDS


def test_result_is_history_and_eleven_arrays_flat(inert):
    special = [float("nan"), float("inf"), -float("inf"), -0.0, 5e-324]
    args = dict(inert, all_y_nrow=1, all_y_ncol=5, all_y=special, all_yy=special[::-1], MAE=[3.0, 2.0])
    given = {name: list(args[name]) for name, _ in ARRAYS}
    result = kestrov.start_inference(**args)
    assert isinstance(result, list) and len(result) == 12
    assert all(type(item) is list and all(type(v) is float for v in item) for item in result)
    # no observation: nothing is refitted, and the error of an empty fit is NaN
    assert_same(result[1:], [given[name] for name, _ in ARRAYS[:-1]])
    assert bits(result[0][:2]) == bits([3.0, 2.0]) and math.isnan(result[0][2]) and len(result[0]) == 3
    assert bits(args["all_y"]) == bits(special)  # the caller's lists are copied, never changed


def test_calls_share_nothing():
    from conftest import screens
    args = screens.screen(genes=3, guides_per_gene=2, samples=2, observations=8, verbose=False, debug=False)
    snapshot = {k: (list(v) if isinstance(v, list) else v) for k, v in args.items()}
    first = kestrov.start_inference(**args)
    second = kestrov.start_inference(**args)
    assert_same(first, second)
    assert first[0][0] == args["MAE"][0] and len(first[0]) == 3
    for name, value in snapshot.items():
        if isinstance(value, list):
            assert bits(args[name]) == bits(value) if value and isinstance(value[0], float) else args[name] == value
