"""A progress bar over the iterations of a fit, shown once the fit has run for a second."""
import sys
import time


class Progress:
    """callback(iteration, elbo, mae) for kestrov.fit_variational.

    show: True, False, or None for "when standard error is a terminal". Without tqdm installed
    the fit stays silent.
    """

    def __init__(self, total, show=None, delay=1.0):
        self.total, self.delay = total, delay
        self.show = sys.stderr.isatty() if show is None else bool(show)
        self.start, self.bar = time.monotonic(), None

    def __call__(self, iteration, elbo, mae):
        if not self.show:
            return
        if self.bar is None:
            if time.monotonic() - self.start < self.delay:
                return
            try:
                from tqdm import tqdm
            except ImportError:
                self.show = False
                return
            self.bar = tqdm(total=self.total, unit="it", desc="fit", initial=iteration - 1)
        self.bar.set_postfix_str("ELBO %.6g, MAE %.4g" % (elbo, mae), refresh=False)
        self.bar.update(iteration - self.bar.n)

    def close(self):
        if self.bar is not None:
            self.bar.total = self.bar.n  # a fit that converged early ends full, not at n/budget
            self.bar.refresh()
            self.bar.close()
