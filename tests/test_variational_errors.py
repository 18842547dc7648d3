"""Every kind of bad input to the variational fit raises its exception with a message naming it."""
import array
import re

import numpy as np
import pytest

import kestrov
import vb_screens

GUIDES, SAMPLES, VALUES, GENES = vb_screens.columns()


def call(guides=GUIDES, samples=SAMPLES, values=VALUES, genes=GENES, **options):
    options.setdefault("max_iterations", 1)
    return kestrov.fit_variational(guides, samples, values, genes, **options)


def with_value(a, index, value):
    a = a.copy()
    a[index] = value
    return a


CASES = {
    "guides not an array": (dict(guides=GUIDES.tolist()), TypeError,
                            "guides must be an array (an object with the buffer protocol, such as a NumPy array), not list"),
    "guides of floats": (dict(guides=GUIDES.astype(float)), TypeError,
                         "guides must hold integer codes, not 'd'; convert with numpy.asarray(guides, dtype=numpy.int64)"),
    "guides of five slots": (dict(guides=np.hstack([GUIDES, GUIDES[:, :2]])), ValueError,
                             "guides must have shape (n, k) with k from 1 to 4, not (80, 5)"),
    "guides of no slot": (dict(guides=GUIDES[:, :0]), ValueError,
                          "guides must have shape (n, k) with k from 1 to 4, not (80, 0)"),
    "guides flat": (dict(guides=GUIDES.ravel()), ValueError, "guides must have shape (n, k) with k from 1 to 4, not (240,)"),
    "negative guide": (dict(guides=with_value(GUIDES, (4, 1), -2)), ValueError,
                       "guides[4, 1] is -2: codes must be 0 or more, or -1 for an empty slot"),
    "construct of empty slots": (dict(guides=with_value(GUIDES.astype(np.int8), 5, -1)), ValueError,
                                 "guides[5] is all -1: every construct needs a guide"),
    "weights of the wrong length": (dict(weights=np.ones(79)), ValueError, "weights has 79 entries but guides has 80 rows"),
    "zero weight": (dict(weights=with_value(np.ones(80), 3, 0.0)), ValueError,
                    "weights[3] is 0.0; every weight must be positive"),
    "negative weight": (dict(weights=with_value(np.ones(80), 0, -2.0)), ValueError,
                        "weights[0] is -2.0; every weight must be positive"),
    "nan weight": (dict(weights=with_value(np.ones(80), 9, np.nan)), ValueError, "weights[9] is nan; every value must be finite"),
    "infinite weight": (dict(weights=with_value(np.ones(80), 1, np.inf)), ValueError,
                        "weights[1] is inf; every value must be finite"),
    "weights of integers": (dict(weights=np.ones(80, dtype=int)), TypeError,
                            "weights must hold floats, not 'l'; convert with numpy.asarray(weights, dtype=numpy.float64)"),
    "control past the genes": (dict(controls=np.array([1, 5])), ValueError, "controls[1] is 5, but genes names only 5 genes"),
    "negative control": (dict(controls=np.array([-1])), ValueError, "controls[0] is -1: codes must be 0 or more"),
    "controls not an array": (dict(controls=[1]), TypeError,
                              "controls must be an array (an object with the buffer protocol, such as a NumPy array), not list"),
    "unknown interactions": (dict(interactions="pairs"), ValueError, "interactions must be 'orders' or 'set', not 'pairs'"),
    "max_order too small": (dict(max_order=1), ValueError, "max_order must be 2, 3 or 4, not 1"),
    "max_order too large": (dict(max_order=5), ValueError, "max_order must be 2, 3 or 4, not 5"),
    "zero p_b": (dict(p_b=0.0), ValueError, "p_b must be positive and finite, not 0.0"),
    "interactions not text": (dict(interactions=None), TypeError, "interactions must be 'orders' or 'set', not None"),
    "intercept not a flag": (dict(intercept="yes"), TypeError, "intercept must be True or False, not str"),
    "weights 2-D": (dict(weights=np.ones((80, 1))), ValueError, "weights must have shape (n,), not (80, 1)"),
    "guide past the end": (dict(guides=with_value(GUIDES, (7, 2), 10)), ValueError,
                           "guides[7, 2] is 10, but genes names only 10 guides"),
    "huge guide": (dict(guides=with_value(GUIDES, (0, 0), 2**40)), ValueError,
                   "guides[0, 0] is 1099511627776, past every supported code"),
    "samples of the wrong length": (dict(samples=SAMPLES[:-1]), ValueError, "samples has 79 entries but guides has 80 rows"),
    "negative sample": (dict(samples=with_value(SAMPLES, 3, -2)), ValueError, "samples[3] is -2: codes must be 0 or more"),
    "sample codes too sparse": (dict(samples=with_value(SAMPLES, 0, 2**31)), ValueError,
                                "genes times samples (5 x 2147483649) is far more than 80 observations can reach "
                                "(samples[0] is 2147483648); number the samples 0, 1, ..."),
    "sample codes too sparse for one gene": (dict(samples=with_value(SAMPLES, 5, 2**31), genes=np.zeros(10, int)),
                                             ValueError, "genes times samples (1 x 2147483649) is far more than 80 "
                                             "observations can reach (samples[5] is 2147483648); number the samples 0, 1, ..."),
    "uint64 code past 2^63": (dict(samples=SAMPLES.astype(np.uint64) + np.uint64(2**63)), ValueError,
                              "samples[0] is 9223372036854775808, past every supported code"),
    "samples 2-D": (dict(samples=SAMPLES.reshape(-1, 2)), ValueError, "samples must have shape (n,), not (40, 2)"),
    "values of the wrong length": (dict(values=VALUES[:5]), ValueError, "values has 5 entries but guides has 80 rows"),
    "values of integers": (dict(values=SAMPLES), TypeError,
                           "values must hold floats, not 'l'; convert with numpy.asarray(values, dtype=numpy.float64)"),
    "nan value": (dict(values=with_value(VALUES, 6, np.nan)), ValueError, "values[6] is nan; every value must be finite"),
    "infinite value": (dict(values=with_value(VALUES, 0, -np.inf)), ValueError, "values[0] is -inf; every value must be finite"),
    "guide with no gene": (dict(genes=with_value(GENES, 3, -1)), ValueError, "genes[3] is -1: every guide needs a gene"),
    "no observations": (dict(guides=GUIDES[:0], samples=SAMPLES[:0], values=VALUES[:0]), ValueError,
                        "no observations: guides has 0 rows"),
    "values not an array": (dict(values=None), TypeError,
                            "values must be an array (an object with the buffer protocol, such as a NumPy array), not NoneType"),
    "zero precision": (dict(p_x=0.0), ValueError, "p_x must be positive and finite, not 0.0"),
    "negative precision": (dict(p_r=-1.0), ValueError, "p_r must be positive and finite, not -1.0"),
    "infinite precision": (dict(p_y=np.inf), ValueError, "p_y must be positive and finite, not inf"),
    "zero a0": (dict(a0=0.0), ValueError, "a0 must be positive and finite, not 0.0"),
    "zero b0": (dict(b0=0.0), ValueError, "b0 must be positive and finite, not 0.0"),
    "nan p_s": (dict(p_s=np.nan), ValueError, "p_s must be positive and finite, not nan"),
    "nan mean": (dict(mu_y=np.nan), ValueError, "mu_y must be finite, not nan"),
    "rho zero": (dict(rho=0.0), ValueError, "rho must lie in (0, 1], not 0.0"),
    "rho above one": (dict(rho=1.5), ValueError, "rho must lie in (0, 1], not 1.5"),
    "unknown noise": (dict(noise="guide"), ValueError,
                      "noise must be 'observation', 'sample' or 'contaminated', not 'guide'"),
    "unknown efficacy": (dict(efficacy="line"), ValueError, "efficacy must be 'sample' or 'guide', not 'line'"),
    "efficacy not text": (dict(efficacy=1), TypeError, "efficacy must be 'sample' or 'guide', not 1"),
    "zero q": (dict(q=0.0), ValueError, "q must lie within 1e-12 and 1e12, not 0.0 (one efficacy per guide is efficacy='guide')"),
    "infinite q": (dict(q=np.inf), ValueError,
                   "q must lie within 1e-12 and 1e12, not inf (one efficacy per guide is efficacy='guide')"),
    "nan q": (dict(q=np.nan), ValueError, "q must lie within 1e-12 and 1e12, not nan (one efficacy per guide is efficacy='guide')"),
    "q past its bound": (dict(q=1e13), ValueError,
                         "q must lie within 1e-12 and 1e12, not 10000000000000.0 (one efficacy per guide is efficacy='guide')"),
    "q not a number": (dict(q="big"), TypeError, "q: must be real number, not str"),
    "learn_q not a flag": (dict(learn_q="no"), TypeError, "learn_q must be True or False, not str"),
    "learn_p_r not a flag": (dict(learn_p_r=2), ValueError, "learn_p_r must be True or False, not 2"),
    "p_r learned from outside its range": (dict(learn_p_r=True, p_r=1e12), ValueError,
                                           "p_r must lie within 1 and 1e8 where it is learned (learn_p_r=True), not "
                                           "1000000000000.0"),
    "p_r learned from below its range": (dict(learn_p_r=True, p_r=0.5), ValueError,
                                         "p_r must lie within 1 and 1e8 where it is learned (learn_p_r=True), not 0.5"),
    "efficacy per sample of far too many guides": (
        dict(samples=with_value(SAMPLES, 0, 200), genes=np.zeros(100000, int)), ValueError,
        "efficacy='sample' keeps an efficacy per guide and sample, and guides times samples (100000 x 201) is far "
        "more than 80 observations can reach; use efficacy='guide'"),
    "noise with a trailing NUL": (dict(noise="sample\0"), ValueError,
                                  r"noise must be 'observation', 'sample' or 'contaminated', not 'sample\x00'"),
    "learned pi past its range": (dict(noise="contaminated", pi=0.6), ValueError,
                                  "pi must lie in [1e-05, 0.5] when learned, not 0.6"),
    "learned k past its range": (dict(k=0.5), ValueError, "k must lie in [0.0001, 0.25] when learned, not 0.5"),
    "fixed pi of one": (dict(pi=1.0, learn_pi=False), ValueError, "pi must lie in (0, 1), not 1.0"),
    "fixed k nan": (dict(k=np.nan, learn_k=False), ValueError, "k must lie in (0, 1), not nan"),
    "pi a string": (dict(pi="0.1"), TypeError, "pi: must be real number, not str"),
    "negative budget": (dict(max_iterations=-1), ValueError, "max_iterations must be 0 or more, not -1"),
    "negative warm-up": (dict(warmup=-3), ValueError, "warmup must be 0 or more, not -3"),
    "nan tolerance": (dict(tol=np.nan), ValueError, "tol must be a number, not nan"),
    "callback not callable": (dict(callback=3), TypeError, "callback must be callable or None, not int"),
    "x of the wrong length": (dict(x=np.ones(3)), ValueError, "x must have shape (10,) (one per guide), not (3,)"),
    "x of the right size but 2-D": (dict(x=np.ones((2, 5))), ValueError,
                                    "x must have shape (10,) (one per guide), not (2, 5)"),
    "y of the wrong length": (dict(y=np.ones((2, 2))), ValueError, "y must have shape (5, 2) (genes, samples), not (2, 2)"),
    "y transposed": (dict(y=np.ones((2, 5))), ValueError, "y must have shape (5, 2) (genes, samples), not (2, 5)"),
    "y flat": (dict(y=np.ones(10)), ValueError, "y must have shape (5, 2) (genes, samples), not (10,)"),
    "y empty": (dict(y=np.ones((0, 6))), ValueError, "y must have shape (5, 2) (genes, samples), not (0, 6)"),
    "y big-endian": (dict(y=np.ones((5, 2), dtype=">f8")), TypeError,
                     "y must hold floats, not '>d'; convert with numpy.asarray(y, dtype=numpy.float64)"),
    "nan in y": (dict(y=with_value(np.ones((5, 2)), (3, 1), np.nan)), ValueError, "y[3, 1] is nan; every value must be finite"),
    "nan in x": (dict(x=with_value(np.ones(10), 2, np.nan)), ValueError, "x[2] is nan; every value must be finite"),
    "budget not an integer": (dict(max_iterations=1.5), TypeError,
                              "max_iterations: 'float' object cannot be interpreted as an integer"),
    "budget too large": (dict(max_iterations=2**64), OverflowError,
                         "max_iterations: int too big to convert"),
    "precision a string": (dict(p_x="1"), TypeError, "p_x: must be real number, not str"),
    "b0 a string": (dict(b0="1"), TypeError, "b0: must be real number, not str"),
    "mean too large for a float": (dict(mu_x=10**400), OverflowError, "mu_x: int too large to convert to float"),
    "b0 subnormal": (dict(b0=1e-310), ValueError,
                     "b0 must be at least 2.2250738585072014e-308 (the smallest normal float), not 1e-310"),
    "precision subnormal": (dict(p_y=5e-324), ValueError,
                            "p_y must be at least 2.2250738585072014e-308 (the smallest normal float), not 5e-324"),
    "scale zero": (dict(scale=0.0), ValueError, "scale must be positive and finite, not 0.0"),
    "flag a string": (dict(learn_rho="False"), TypeError, "learn_rho must be True or False, not str"),
    "trace a string": (dict(trace="no"), TypeError, "trace must be True or False, not str"),
    "accelerate a float": (dict(accelerate=0.5), TypeError, "accelerate must be True or False, not float"),
    "flag an integer other than 0 or 1": (dict(learn_b0=2), ValueError, "learn_b0 must be True or False, not 2"),
    "noise not a string": (dict(noise=3), TypeError, "noise must be 'observation', 'sample' or 'contaminated', not 3"),
    "values too large to square": (dict(values=with_value(VALUES, 9, 1e154)), ValueError,
                                   "values[9] is 1e+154, the largest in magnitude; values must lie within 1e-150 and "
                                   "1e150 in magnitude (or be 0); rescale them"),
    "values too small to square": (dict(values=VALUES * 1e-160), ValueError,
                                   "values[%d] is %r, the largest in magnitude; values must lie within 1e-150 and 1e150 "
                                   "in magnitude (or be 0); rescale them"
                                   % (np.argmax(np.abs(VALUES)), float(VALUES[np.argmax(np.abs(VALUES))] * 1e-160))),
    "exporter refuses its dtype": (dict(values=np.zeros(80, dtype="datetime64[s]")), ValueError,
                                   "values: cannot include dtype 'M' in a buffer"),
    "unknown option": (dict(bogus=1), TypeError, "'bogus' is an invalid keyword argument for fit_variational()"),
    "non-native byte order": (dict(values=VALUES.astype(">f8")), TypeError,
                              "values must hold floats, not '>d'; convert with numpy.asarray(values, dtype=numpy.float64)"),
}


@pytest.mark.parametrize("change, kind, message", CASES.values(), ids=CASES.keys())
def test_bad_input_is_named(change, kind, message):
    with pytest.raises(kind, match="^" + re.escape(message) + "$"):
        call(**change)


def released_view():
    view = memoryview(VALUES)
    view.release()
    return view


def test_an_exporters_own_refusal_is_kept():
    with pytest.raises(ValueError, match=r"^values: operation forbidden on released memoryview object$"):
        call(values=released_view())


@pytest.mark.parametrize("flag", [True, False, 0, 1, np.bool_(True), np.bool_(False)])
def test_flags_take_booleans_and_zero_or_one(flag):
    got = call(learn_rho=flag, max_iterations=3)
    assert np.isfinite(got["elbo"]).all()


def test_a_strided_starting_y_is_read_like_its_copy():
    y = np.arange(20.0).reshape(5, 4)[:, ::2] / 10
    strided = call(y=y, max_iterations=0)
    packed = call(y=np.ascontiguousarray(y), max_iterations=0)
    assert np.asarray(strided["fitted"]).tobytes() == np.asarray(packed["fitted"]).tobytes()


def test_positional_options_are_refused():
    with pytest.raises(TypeError):
        kestrov.fit_variational(GUIDES, SAMPLES, VALUES, GENES, 1.0)


@pytest.mark.parametrize("make", [lambda a: array.array("q" if a.dtype.kind == "i" else "d", a.ravel()), lambda a: memoryview(a)])
def test_other_buffer_objects_are_accepted(make):
    got = call(samples=make(SAMPLES), values=make(VALUES))
    assert np.asarray(got["fitted"]).tobytes() == np.asarray(call()["fitted"]).tobytes()


def test_help_shows_the_arguments():
    assert kestrov.fit_variational.__text_signature__.startswith("(guides, samples, values, genes, *, mu_x=1.0")
    assert "Returns a dict" in kestrov.fit_variational.__doc__
