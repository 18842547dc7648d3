"""Stage 1, reading: every input table and its kind, the guide annotation, screen tables, counts and sample sheets."""
