"""From a screen table (or read counts) to ranked gene effects and interactions: reading, fitting, tables, plots.

Importing is cheap: NumPy, pandas and the extension load when a function first needs them.
"""
import importlib

from kestrov_tools import old_paths

old_paths.install()

_WHERE = {
    "fit": "kestrov_tools.pipeline", "fit_many": "kestrov_tools.many_screens",
    "VariationalFit": "kestrov_tools.results.variational_fit", "fit_exact": "kestrov_tools.results.exact_fit",
    "ExactFit": "kestrov_tools.results.exact_fit", "prepare": "kestrov_tools.engine.exact_arguments",
    "read_screen": "kestrov_tools.reading.screen_table", "read_table": "kestrov_tools.reading.tables",
    "read_guides": "kestrov_tools.reading.annotation", "read_annotation": "kestrov_tools.reading.annotation",
    "read_counts": "kestrov_tools.reading.counts", "constructs_from_names": "kestrov_tools.reading.construct_names",
    "lfc": "kestrov_tools.design.fold_changes", "engine_columns": "kestrov_tools.design.coded_screen",
    "simulate": "kestrov_tools.simulation", "simulate_counts": "kestrov_tools.simulation",
}
__all__ = sorted(_WHERE)


def _version():
    """The version of the distribution (pyproject's), or of the extension when run from a source tree."""
    from importlib import metadata
    try:
        return metadata.version("kestrov")
    except metadata.PackageNotFoundError:
        import kestrov
        return getattr(kestrov, "__version__", "unknown")


def __getattr__(name):
    if name == "__version__":
        globals()[name] = _version()
        return globals()[name]
    if name not in _WHERE:
        raise AttributeError("module 'kestrov_tools' has no attribute %r" % name)
    value = getattr(importlib.import_module(_WHERE[name]), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(list(globals()) + __all__)
