"""Numerical rules every stage shares: normal tails, log-sigmoid, LN10, and which order an interaction cell is of."""
import math

LN10 = math.log(10.0)


def normal_cdf(z):
    """Phi(z) through the standard library's erfc: accurate far into the tail."""
    import numpy as np
    return 0.5 * np.vectorize(math.erfc, otypes=[float])(-np.asarray(z, dtype=float) / math.sqrt(2))


_ERFC = None


def two_sided_p(z):
    """P(|Z| >= |z|) for a standard normal Z; NaN stays NaN. erfc itself, not 2 Phi(-|z|): the halving and
    doubling would round, and the baselines' p-values have always been this."""
    import numpy as np
    global _ERFC
    if _ERFC is None:
        _ERFC = np.frompyfunc(math.erfc, 1, 1)  # exact in the far tail, where BH's smallest p-values live
    z = np.asarray(z, dtype=float)
    return _ERFC(np.abs(z) / math.sqrt(2.0)).astype(float)


def log_normal_tail(z):
    """log Phi(-z) for z >= 0: erfc while it is representable, then the asymptotic series, which is
    exact to double precision there (the standard library has no log-erfc, and scipy is not a dependency)."""
    import numpy as np
    z = np.asarray(z, dtype=float)
    out = np.empty_like(z)
    near = z < 37.0
    out[near] = np.log(0.5 * np.vectorize(math.erfc, otypes=[float])(z[near] / math.sqrt(2)))
    far = z[~near]
    inv2 = 1.0 / (far * far)
    out[~near] = (-0.5 * far * far - np.log(far) - 0.5 * math.log(2 * math.pi)
                  + np.log1p(-inv2 * (1 - 3 * inv2 * (1 - 5 * inv2))))
    return out


def log_sigmoid(a):
    """log(1 / (1 + exp(-a))) without overflow."""
    import numpy as np
    a = np.asarray(a, dtype=float)
    return -np.logaddexp(0.0, -a)


def order_index(cell_order, per_order, n_cells):
    """Each interaction cell's index into an engine array given per order (2, 3, 4 -> 0, 1, 2); all 0 where the
    engine gave one value for every order."""
    import numpy as np
    if np.asarray(per_order).reshape(-1).size > 1:
        return np.asarray(cell_order).astype(np.int64) - 2
    return np.zeros(n_cells, np.int64)
