"""The variational engine's output dict read by name: its arrays, noise model, orders, per-order priors and model."""
import math

from kestrov_tools.numeric import order_index


class EngineOutput:
    """A read-only view of kestrov.fit_variational's dict; the dict itself stays what VariationalFit.raw holds.

    arrays: every array the engine returned, as NumPy (no copy). fields: those arrays with the scalars the
    calls read beside them (b0, p_s, rho, q, k, the shared model's priors), the one dict the calls stage takes.
    """

    def __init__(self, raw):
        import numpy as np
        self.raw = raw
        self.arrays = {k: np.asarray(v) for k, v in raw.items() if isinstance(v, memoryview)}
        self.fields = dict(raw)
        self.fields.update(self.arrays)
        self.fields.update(q=raw.get("q", math.inf), k=raw.get("k"))

    @property
    def shared(self):
        """Whether the engine fitted the shared model (it then returns each sample's group code)."""
        return "groups" in self.raw

    @property
    def groups(self):
        import numpy as np
        return np.asarray(self.raw["groups"], dtype=np.int64)

    @property
    def contaminated(self):
        """Whether the noise is contaminated: the engine then returns each observation's outlier probability."""
        return "outlier" in self.arrays

    @property
    def per_sample_efficacy(self):
        return self.arrays["x_m"].ndim == 2

    @property
    def rho(self):
        """The engine's rho per order (one value where it gave one for every order)."""
        import numpy as np
        return np.asarray(self.raw["rho"], dtype=float).reshape(-1)

    @property
    def p_s(self):
        """The engine's slab precision p_s per order (one value where it gave one for every order)."""
        import numpy as np
        return np.asarray(self.raw["p_s"], dtype=float).reshape(-1)

    @property
    def cell_order(self):
        return self.arrays["cell_order"]

    @property
    def order_index(self):
        """Each interaction cell's index into the per-order priors."""
        return order_index(self.arrays["cell_order"], self.p_s, len(self.arrays["s_w"]))

    @property
    def scale(self):
        """The engine's scale of the values: its priors on effects hold on values divided by it."""
        return self.raw["scale"]
