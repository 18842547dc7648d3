"""Stage 5, results: VariationalFit and ExactFit, named tables made from the model and its parameters."""
from kestrov_tools.results.exact_fit import ExactFit
from kestrov_tools.results.variational_fit import VariationalFit

__all__ = ["ExactFit", "VariationalFit"]
