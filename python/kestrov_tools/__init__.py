"""From a screen table (or read counts) to ranked gene effects and interactions: reading, fitting, tables, plots.

Importing is cheap: NumPy, pandas and the extension load when a function first needs them.
"""
import importlib

_WHERE = {
    "fit": "kestrov_tools.fitting", "fit_many": "kestrov_tools.many", "VariationalFit": "kestrov_tools.results",
    "fit_exact": "kestrov_tools.exact", "ExactFit": "kestrov_tools.exact", "prepare": "kestrov_tools.arguments",
    "read_screen": "kestrov_tools.screen", "read_table": "kestrov_tools.screen", "read_guides": "kestrov_tools.screen",
    "simulate": "kestrov_tools.simulation", "simulate_counts": "kestrov_tools.simulation",
    "read_counts": "kestrov_tools.counts", "lfc": "kestrov_tools.fold_changes",
    "engine_columns": "kestrov_tools.columns", "read_annotation": "kestrov_tools.columns",
    "constructs_from_names": "kestrov_tools.library",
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
