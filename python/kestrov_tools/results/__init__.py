"""Stage 5, results: VariationalFit and ExactFit, named tables made from the model and its parameters."""
from kestrov_tools.results.exact_fit import ExactFit
from kestrov_tools.results.variational_fit import VariationalFit

__all__ = ["ExactFit", "VariationalFit"]

# Names the earlier module kestrov_tools.results held, now in the modules of their stage.
_MOVED = {"build": "results.from_engine", "hyperparameters": "results.from_engine",
          "efficacy_variation": "results.from_engine", "efficacy_line": "results.variational_fit",
          "collapsed_slab": "calls.spike_and_slab", "normal_cdf": "numeric"}


def __getattr__(name):
    if name not in _MOVED:
        raise AttributeError("module 'kestrov_tools.results' has no attribute %r" % name)
    import importlib
    import warnings
    where = "kestrov_tools." + _MOVED[name]
    warnings.warn("kestrov_tools.results.%s has moved to %s" % (name, where), DeprecationWarning, stacklevel=2)
    return getattr(importlib.import_module(where), name)
