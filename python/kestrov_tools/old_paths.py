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
        self.specs = {}  # old path -> the spec of the module it gives, restored once the import machinery is done

    def find_spec(self, name, path=None, target=None):
        package, _, old = name.partition(".")
        if package != PACKAGE or old not in MOVED:
            return None
        return importlib.util.spec_from_loader(name, self)

    def create_module(self, spec):
        new = "%s.%s" % (PACKAGE, MOVED[spec.name.partition(".")[2]])
        warnings.warn("%s has moved to %s; import it from there" % (spec.name, new), DeprecationWarning, stacklevel=2)
        module = importlib.import_module(new)
        self.specs[spec.name] = module.__spec__
        return module

    def exec_module(self, module):
        # the import machinery gave it the old path's spec: it keeps its own
        module.__spec__ = self.specs.pop(module.__spec__.name)


def install():
    if not any(isinstance(finder, _OldPath) for finder in sys.meta_path):
        sys.meta_path.append(_OldPath())
