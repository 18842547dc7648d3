"""A progress line through the stages of a fit (reading, fitting, writing), with the iteration count."""
import sys
import time


class Progress:
    """callback(iteration, elbo, mae) for kestrov.fit_variational, and stage(name) between the steps.

    show: True, False, or None for "when standard error is a terminal". The line appears once the
    work has run for `delay` seconds. It counts iterations against the budget but shows no
    remaining time: a fit usually converges long before its budget, so an estimate from it
    would mislead. Without tqdm installed the fit stays silent.
    """

    def __init__(self, total, show=None, delay=1.0):
        self.total, self.delay = total, delay
        self.show = sys.stderr.isatty() if show is None else bool(show)
        self.start, self.bar, self.name, self.iteration = time.monotonic(), None, "fitting", 0

    def _open(self):
        if self.bar is None and self.show and time.monotonic() - self.start >= self.delay:
            try:
                from tqdm import tqdm
            except ImportError:
                self.show = False
                return None
            self.bar = tqdm(total=self.total, desc=self._text(), file=sys.stderr, bar_format="{desc} [{elapsed}{postfix}]")
        return self.bar

    def _text(self):
        if self.iteration and self.name.startswith("fitting"):
            return "%s: iteration %d of at most %d" % (self.name, self.iteration, self.total)
        return self.name

    def stage(self, name):
        """Shows what is being done now: reading, fitting (one stage per fit), writing."""
        self.name = name
        if name.startswith("fitting"):
            self.iteration = 0
        if self._open() is not None:
            self.bar.set_description_str(self._text(), refresh=True)

    def __call__(self, iteration, elbo, mae):
        self.iteration = iteration
        if self._open() is None:
            return
        self.bar.set_postfix_str("ELBO %.6g, MAE %.4g" % (elbo, mae), refresh=False)
        self.bar.set_description_str(self._text(), refresh=False)
        self.bar.update(iteration - self.bar.n)

    def close(self):
        if self.bar is not None:
            self.stage("done")
            self.bar.close()
            self.bar = None
