"""The exact estimator's run: start_inference on prepared arguments, replayed to its iteration of lowest error."""
import os
import sys
import tempfile

from kestrov_tools.engine.exact_arguments import prepare


def _run(args, iterations):
    """start_inference with its console text (written to file descriptor 1) caught, not shown."""
    import kestrov
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+") as caught:
        os.dup2(caught.fileno(), 1)
        try:
            result = kestrov.start_inference(**dict(args, MAX_ITERATIONS=iterations - 1, verbose=False))
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        caught.seek(0)
        return result, caught.read()


def run_exact(table, guides, max_iterations=50, threshold=1e-4, verbose=False, force=False, **options):
    """(arguments, the arrays at the iteration of lowest error, the error per iteration as a Series, that
    iteration) of start_inference on the prepared table.

    The native fit returns the arrays of its last iteration, which may be one where the error
    rose; since its results are bit-reproducible, the run is replayed with the budget that ends
    at the best iteration. verbose: one line per iteration and the stop message, after the fit.
    options go to prepare (column names, priors).
    """
    import numpy as np
    import pandas as pd

    if int(max_iterations) < 1:
        raise ValueError("max_iterations must be 1 or more, not %r" % (max_iterations,))
    if not np.isfinite(threshold):
        raise ValueError("threshold must be a finite number, not %r" % (threshold,))
    args = prepare(table, guides, max_iterations=max_iterations, threshold=threshold, force=force, **options)
    initial = len(args["MAE"])
    result, text = _run(args, max_iterations)
    history = np.array(result[0][initial:])
    if verbose:
        for k, value in enumerate(history, 1):
            print("iteration %d: mean absolute error %.6g" % (k, value))
        for line in text.splitlines():
            if line.startswith("Breaking CAVI"):
                print(line.strip())
    finite = np.where(np.isfinite(history), history, np.inf)
    best = int(np.argmin(finite)) + 1 if len(history) else 0
    if best and best < len(history):
        replay = dict(args, verbose=False)
        result, _ = _run(replay, best)
    return args, result, pd.Series(history, index=pd.RangeIndex(1, len(history) + 1), name="MAE"), best
