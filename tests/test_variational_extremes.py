"""The variational fit under extreme input: exporters without strides, results never NaN, any scale of values."""
import numpy as np
import pytest

import kestrov
import vb_screens
from conftest import run_python

GUIDES, SAMPLES, VALUES, GENES = vb_screens.columns()


def test_buffers_without_strides_are_read_as_contiguous():
    # ctypes arrays export no strides (NULL means C-contiguous); reading strides[0] crashed.
    code = """
import ctypes, numpy as np, kestrov, vb_screens
g, s, v, n = vb_screens.columns()
plain = kestrov.fit_variational(g, s, v, n, x=np.full(10, 0.9), max_iterations=3)
bare = kestrov.fit_variational(g, (ctypes.c_int64 * len(s))(*s.tolist()), (ctypes.c_double * len(v))(*v.tolist()), n,
                               x=(ctypes.c_double * 10)(*[0.9] * 10), max_iterations=3)
print(np.asarray(plain["fitted"]).tobytes() == np.asarray(bare["fitted"]).tobytes())
"""
    done = run_python(code)
    assert (done.returncode, done.stdout.strip()) == (0, "True"), done.stderr


def test_the_result_array_type_cannot_be_made_empty():
    code = """
import kestrov, vb_screens
r = kestrov.fit_variational(*vb_screens.columns(), max_iterations=1)
try:
    bytes(type(r["x_m"].obj)())
except TypeError as e:
    print(e)
"""
    done = run_python(code)
    assert (done.returncode, done.stdout.strip()) == (0, "cannot create 'kestrov._OwnedArray' instances"), done.stderr


FINITE = {
    "all values zero": dict(values=np.zeros(len(VALUES)), max_iterations=3000),
    "all values zero, a precision per sample": dict(values=np.zeros(len(VALUES)), max_iterations=3000, noise="sample"),
    "all values zero, contaminated": dict(values=np.zeros(len(VALUES)), max_iterations=3000, noise="contaminated"),
    "one value far out, contaminated": dict(values=np.where(np.arange(len(VALUES)) == 7, 1e6, VALUES),
                                            noise="contaminated", warmup=3),
    "values near the largest accepted, contaminated": dict(values=VALUES * 1e149, noise="contaminated"),
    "all values equal": dict(values=np.full(len(VALUES), 3.0), max_iterations=3000),
    "values near the largest accepted": dict(values=VALUES * 1e149),
    "values near the smallest accepted": dict(values=VALUES * 1e-149),
    "starting x huge": dict(x=np.full(10, 1e200)),
    "tiny fixed b0": dict(b0=1e-300, learn_b0=False),
}


@pytest.mark.parametrize("options", FINITE.values(), ids=FINITE.keys())
def test_what_a_fit_returns_is_finite(options):
    options = dict(options)
    values = options.pop("values", VALUES)
    got = kestrov.fit_variational(GUIDES, SAMPLES, values, GENES, **options)
    for name, value in got.items():
        if isinstance(value, memoryview) and value.format == "d":
            assert np.isfinite(np.asarray(value)).all(), name
        elif isinstance(value, float):
            assert np.isfinite(value), name


def test_an_order_whose_every_cell_interacts_converges():
    # Every w of the quads within rounding of 1: their mean rounded to 1 while some 1 - w did not, and
    # the ELBO became -inf at iteration 62 ("the fit diverged").
    (guides, samples, values, genes), options = vb_screens.library(
        "quads with empty slots", n_genes=10, guides_per_gene=4, n_samples=20, n_constructs=600, seed=5)
    got = kestrov.fit_variational(guides, samples, values, genes, interactions="set", intercept=False, trace=True,
                                  **options)
    assert got["converged"] and np.diff(np.asarray(got["trace_elbo"])).min() >= 0
    assert 1 - np.asarray(got["rho"]).max() == pytest.approx(1e-12, rel=1e-3)


DIVERGING = {
    "starting y of 1e200": dict(y=np.full((5, 2), 1e200)),
    "prior mean of x of 1e300": dict(mu_x=1e300),
}


@pytest.mark.parametrize("options", DIVERGING.values(), ids=DIVERGING.keys())
def test_a_diverging_fit_raises_instead_of_converging(options):
    with pytest.raises(FloatingPointError, match=r"^the fit diverged: the ELBO is (nan|infinite) after iteration \d+; "
                                                 r"check the starting means and the priors against the scale of the values$"):
        kestrov.fit_variational(GUIDES, SAMPLES, VALUES, GENES, **options)


@pytest.fixture(scope="module")
def screen():
    from kestrov_tools import simulate
    table, guides, _ = simulate(n_genes=10, noise=0.2, interaction_rate=0.2, seed=5)
    return table, guides


@pytest.mark.parametrize("c", [1e-3, 1.0, 1e3])
def test_values_times_c_give_effects_times_c_and_the_same_calls(screen, c):
    from kestrov_tools import fit
    table, guides = screen
    base = fit(table, guides, progress=False)
    scaled = fit(table.assign(lfc=table.lfc * c), guides, progress=False)
    assert scaled.n_iterations == base.n_iterations
    np.testing.assert_allclose(scaled.genes.effect, base.genes.effect * c, rtol=1e-6, atol=1e-9 * c)
    np.testing.assert_allclose(scaled.genes.sd, base.genes.sd * c, rtol=1e-6)
    np.testing.assert_allclose(scaled.interactions.effect, base.interactions.effect * c, rtol=1e-6, atol=1e-9 * c)
    assert scaled.interactions.hit.tolist() == base.interactions.hit.tolist() and base.interactions.hit.sum() > 10
    np.testing.assert_allclose(scaled.elbo.to_numpy(), base.elbo.to_numpy() - len(table) * np.log(c), rtol=1e-9)
    assert scaled.raw["scale"] == pytest.approx(base.raw["scale"] * c, rel=1e-12)
