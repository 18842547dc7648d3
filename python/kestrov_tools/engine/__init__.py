"""Stage 3, engine: the variational and exact runs, their options and bounds, progress, a view of the output."""
