"""Stage 4, calls: posterior sds, spike-and-slab and shared calls, thin cells, error rates, and baselines."""
