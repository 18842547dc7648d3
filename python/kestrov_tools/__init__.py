"""From a screen table to a kestrov fit: preparation, simulation, fitting, plots."""
from kestrov_tools.fit import FitResult, fit
from kestrov_tools.prepare import prepare, read_guides, read_table
from kestrov_tools.simulate import simulate

__all__ = ["FitResult", "fit", "prepare", "read_guides", "read_table", "simulate"]
