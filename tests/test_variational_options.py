"""The declared options of the variational fit against what the fit does: defaults, ranges, choices, bounds."""
import inspect
import math
import re

import numpy as np
import pytest

import kestrov
import vb_screens

GUIDES, SAMPLES, VALUES, GENES = vb_screens.columns()
OPTIONS = kestrov.variational_options()
BY_NAME = {o["name"]: o for o in OPTIONS}
KEYS = {"name", "kind", "default", "choices", "low", "high", "low_open", "high_open", "learned", "learned_by",
        "learned_low", "learned_high", "help"}


def call(**options):
    options.setdefault("max_iterations", 3)
    return kestrov.fit_variational(GUIDES, SAMPLES, VALUES, GENES, **options)


def same_fit(a, b):
    assert a.keys() == b.keys()
    for key in a:
        if isinstance(a[key], (dict, tuple, bool, int, float)):
            assert a[key] == b[key] or (a[key] != a[key] and b[key] != b[key]), key
        else:
            assert np.asarray(a[key]).tobytes() == np.asarray(b[key]).tobytes(), key


def test_the_declarations_are_the_signature():
    parameters = list(inspect.signature(kestrov.fit_variational).parameters.values())
    assert [p.name for p in parameters[:4]] == ["guides", "samples", "values", "genes"]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters[:4])
    assert [(p.name, p.default) for p in parameters[4:]] == [(o["name"], o["default"]) for o in OPTIONS]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in parameters[4:])
    for o in OPTIONS:
        assert set(o) == KEYS and o["help"] and o["kind"] in {"real", "count", "flag", "choice", "reals", "codes",
                                                               "callable"}
        assert ("  %s=%r: %s" % (o["name"], o["default"], o["help"])) in kestrov.fit_variational.__doc__
    assert kestrov.variational_options() == OPTIONS and kestrov.variational_options() is not OPTIONS


FIT_WITHOUT = call()
# With noise='contaminated' the outlier options take part in the fit.
CONTAMINATED_WITHOUT = call(noise="contaminated")


@pytest.mark.parametrize("name", [o["name"] for o in OPTIONS if o["name"] != "max_iterations"])
def test_each_declared_default_is_what_the_fit_uses(name):
    default = BY_NAME[name]["default"]
    same_fit(call(**{name: default}), FIT_WITHOUT)
    if name in ("pi", "k", "learn_pi", "learn_k"):
        same_fit(call(noise="contaminated", **{name: default}), CONTAMINATED_WITHOUT)


def test_the_budgets_default_is_what_the_fit_uses():
    default = BY_NAME["max_iterations"]["default"]
    same_fit(kestrov.fit_variational(GUIDES, SAMPLES, VALUES, GENES, max_iterations=default, tol=1e-3),
             kestrov.fit_variational(GUIDES, SAMPLES, VALUES, GENES, tol=1e-3))


def below(o):
    return o["low"] if o["low_open"] else np.nextafter(o["low"], -math.inf)


def above(o):
    return o["high"] if o["high_open"] else np.nextafter(o["high"], math.inf)


RANGED = [o for o in OPTIONS if o["kind"] == "real" and o["low"] is not None]


@pytest.mark.parametrize("o", RANGED, ids=[o["name"] for o in RANGED])
def test_each_declared_range_is_enforced_with_its_message(o):
    name = o["name"]
    fixed = {o["learned_by"]: False} if o["learned_by"] else {}
    for outside in (below(o), above(o), math.nan):
        if math.isinf(outside) and not (o["low_open"] if outside < 0 else o["high_open"]):
            continue  # a closed infinite bound: nothing lies beyond it
        with pytest.raises(ValueError, match="^%s must .*, not %s" % (name, re.escape(repr(float(outside))))):
            call(**fixed, **{name: outside})
    for bound, toward, is_open in ((o["low"], o["high"], o["low_open"]), (o["high"], o["low"], o["high_open"])):
        if math.isfinite(bound):
            inside = float(np.nextafter(bound, toward)) if is_open else bound
            try:
                call(**fixed, **{name: inside}, max_iterations=0)
            except FloatingPointError:
                pass  # taken, though a prior this extreme may leave the finite numbers


LEARNED = [o for o in OPTIONS if o["learned"]]


@pytest.mark.parametrize("o", LEARNED, ids=[o["name"] for o in LEARNED])
def test_a_learned_range_applies_where_its_flag_is_true(o):
    name, flag = o["name"], o["learned_by"]
    wording = "when learned" if o["learned"] == "clipped" else "where it is learned (%s=True)" % flag
    for outside in (o["learned_low"] * 0.5, o["learned_high"] * 1.5):
        with pytest.raises(ValueError, match="^%s must lie .* %s, not %s$" % (name, re.escape(wording), re.escape(
                repr(outside)))):
            call(**{name: outside, flag: True})
        call(**{name: outside, flag: False}, max_iterations=0)
    for edge in (o["learned_low"], o["learned_high"]):
        call(**{name: edge, flag: True}, max_iterations=0)


CHOICES = [o for o in OPTIONS if o["kind"] == "choice"]


@pytest.mark.parametrize("o", CHOICES, ids=[o["name"] for o in CHOICES])
def test_each_declared_choice_is_taken_and_no_other(o):
    assert o["default"] in o["choices"]
    fits = [call(**{o["name"]: word}, max_iterations=2) for word in o["choices"]]
    assert all(np.isfinite(f["elbo"]).all() for f in fits)
    listed = ", ".join(map(repr, o["choices"][:-1])) + " or " + repr(o["choices"][-1])
    with pytest.raises(ValueError, match="^%s must be %s, not 'nope'$" % (o["name"], re.escape(listed))):
        call(**{o["name"]: "nope"})


COUNTS = [o for o in OPTIONS if o["kind"] == "count"]


@pytest.mark.parametrize("o", COUNTS, ids=[o["name"] for o in COUNTS])
def test_each_declared_count_range_is_enforced(o):
    with pytest.raises(ValueError, match="^%s must be .*, not -1$" % o["name"]):
        call(**{o["name"]: -1})
    if o["high"] is not None:
        for outside in (o["low"] - 1, o["high"] + 1):
            with pytest.raises(ValueError, match="^%s must be .*, not %d$" % (o["name"], outside)):
                call(**{o["name"]: outside})
        for inside in range(o["low"], o["high"] + 1):
            call(**{o["name"]: inside}, max_iterations=1)


def test_the_bounds_are_the_declared_ranges_and_the_engines_limits():
    bounds = kestrov.variational_bounds()
    assert bounds["nu"] == 2.0
    for name in ("pi", "k", "p_r"):
        assert bounds[name] == (BY_NAME[name]["learned_low"], BY_NAME[name]["learned_high"])
    assert bounds["q"] == (BY_NAME["q"]["low"], BY_NAME["q"]["high"])
    assert bounds["rho"] == (1e-12, 1 - 1e-12)
    assert bounds["p_s_cap"] == 1e12
    assert bounds["max_order"] == BY_NAME["max_order"]["high"] == 4
    assert kestrov.variational_bounds() == bounds and kestrov.variational_bounds() is not bounds


def test_a_group_may_hold_max_group_samples_and_no_more():
    most = kestrov.variational_bounds()["max_group_samples"]
    guides, samples, values, genes = vb_screens.columns(n_samples=most + 1, n_triples=6)
    one_group = np.zeros(most + 1, dtype=np.int64)
    with pytest.raises(ValueError, match="holds more than %d samples" % most):
        kestrov.fit_variational(guides, samples, values, genes, groups=one_group, max_iterations=0)
    one_group[-1] = 1
    kestrov.fit_variational(guides, samples, values, genes, groups=one_group, max_iterations=0)


PARAMETERS = 4 + len(kestrov.variational_options())  # the columns and every option
BINDING = {
    "no column": ((), {}, "fit_variational() missing required argument 'guides' (pos 1)"),
    "a column missing": ((GUIDES, SAMPLES), {"genes": GENES}, "fit_variational() missing required argument 'values' (pos 3)"),
    "an option by position": ((GUIDES, SAMPLES, VALUES, GENES, 1.0), {},
                              "fit_variational() takes at most 4 positional arguments (5 given)"),
    "a column by position and name": ((GUIDES, SAMPLES, VALUES, GENES), {"values": VALUES},
                                      "argument for fit_variational() given by name ('values') and position (3)"),
    "an unknown keyword": ((GUIDES, SAMPLES, VALUES, GENES), {"foo": 1},
                           "'foo' is an invalid keyword argument for fit_variational()"),
    "a keyword with a NUL": ((GUIDES, SAMPLES, VALUES, GENES), {"tol\0": 1},
                             "'tol\0' is an invalid keyword argument for fit_variational()"),
    "more than every parameter": ((GUIDES,) * (PARAMETERS + 1), {}, "fit_variational() takes at most %d arguments "
                                  "(%d given)" % (PARAMETERS, PARAMETERS + 1)),
    "more keywords than every parameter": ((), {"o%d" % i: 1 for i in range(PARAMETERS + 1)},
                                           "fit_variational() takes at most %d keyword arguments (%d given)"
                                           % (PARAMETERS, PARAMETERS + 1)),
}


@pytest.mark.parametrize("args, kwargs, message", BINDING.values(), ids=BINDING.keys())
def test_binding_errors_read_as_pythons_own(args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        kestrov.fit_variational(*args, **kwargs)
    assert str(raised.value) == message


def test_every_column_and_option_may_be_given_by_keyword():
    same_fit(kestrov.fit_variational(guides=GUIDES, samples=SAMPLES, values=VALUES, genes=GENES, max_iterations=3),
             FIT_WITHOUT)
