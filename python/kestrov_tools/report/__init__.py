"""Stage 6, report: plots, QC plots, their layout, the output folder and the run record."""
