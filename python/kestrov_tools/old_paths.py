"""Module paths of earlier versions, each served by the module that now holds it, with a DeprecationWarning.

One import hook rather than a file per old path: the old names stay out of the package's tree, and an old path
gives the very module object of the new one (so that patching either patches both).
"""
import importlib
import importlib.abc
import importlib.util
import sys
import warnings

MOVED = {
    "aliasing": "design.aliasing", "arguments": "engine.exact_arguments", "columns": "design.coded_screen",
    "counts": "reading.counts", "error_rates": "calls.error_rates", "exact": "results.exact_fit",
    "fitting": "pipeline", "fold_changes": "design.fold_changes", "library": "reading.construct_names",
    "many": "many_screens", "output": "report.output", "peers": "calls.baselines", "plot_layout": "report.plot_layout",
    "plots": "report.plots", "progress": "engine.progress", "qc_plots": "report.qc_plots",
    "run_record": "report.run_record", "screen": "reading.screen_table", "shared_calls": "calls.shared_calls",
    "shared_tables": "calls.shared_columns", "sniff": "reading.table_kind", "thin_cells": "calls.thin_cells",
    "uncertainty": "calls.posterior_sds",
}
PACKAGE = "kestrov_tools"


class _OldPath(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def __init__(self):
        self.records = {}  # old path -> the __spec__ of the module it gives, put back once the import is done

    def find_spec(self, name, path=None, target=None):
        package, _, old = name.partition(".")
        if package != PACKAGE or old not in MOVED:
            return None
        return importlib.util.spec_from_loader(name, self)

    def create_module(self, found):
        old = found.name
        new = "%s.%s" % (PACKAGE, MOVED[old.partition(".")[2]])
        warnings.warn("%s has moved to %s; import it from there" % (old, new), DeprecationWarning, stacklevel=2)
        module = importlib.import_module(new)
        self.records[old] = module.__spec__
        return module

    def exec_module(self, module):
        # the import machinery set its __spec__ to the old path's: it keeps its own
        module.__spec__ = self.records.pop(module.__spec__.name)


def install():
    if not any(isinstance(finder, _OldPath) for finder in sys.meta_path):
        sys.meta_path.append(_OldPath())
