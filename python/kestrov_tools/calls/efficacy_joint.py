"""The guides' efficacies in the calls' Gaussian: each x cell beside the y cells, the prediction linearised."""
import math


def slot_columns(guides, targeting, samples, y, y_v, gene_of_guide, n_guides, counts):
    """Per slot (rows) and observation (columns): its guide (n_guides where it targets nothing, or where an
    earlier slot holds the same guide), the prediction's derivative in that guide's efficacy there, k y (k the
    slots the guide fills, counts per observation and slot; y its gene's cell in the observation's sample),
    and k^2 <y^2>."""
    import numpy as np
    safe = np.maximum(guides, 0)
    first = targeting.copy()
    for j in range(1, guides.shape[1]):
        for i in range(j):
            first[:, j] &= guides[:, j] != guides[:, i]
    cell = gene_of_guide[safe] * y.shape[1] + samples[:, None]
    k = np.where(first, counts, 0.0)
    slope = k * np.take(y, cell)
    return (np.where(first, safe, n_guides).T.astype(np.int64), slope.T,
            (slope ** 2 + k ** 2 * np.take(y_v, cell)).T)


class EfficacyCoupling:
    """Per (interaction cell u, guide) a_ui = sum p r k y over u's observations that hold the guide: what u's
    s shares with the guide's x cell in u's sample. Codes u * (guides + 1) + guide, none at the ends, summed
    in `sums` (one column over (n_cells + 1) (n_guides + 1) codes: posterior_sds.Sums)."""

    def __init__(self, n_cells, n_guides, sums):
        self.n_cells, self.n_guides, self.sums = n_cells, n_guides, sums

    def add(self, guide, slope, p, cell, r):
        import numpy as np
        code = cell[:, None, :] * (self.n_guides + 1) + guide[None, :, :]
        self.sums.add(code.ravel(), ((p * r)[:, None, :] * slope[None, :, :]).ravel())

    def done(self, cell_sample, n_samples, y_nodes):
        """(cell, node, a) of every entry, node that of the guide's x cell in the cell's sample."""
        codes, values = self.sums.done()
        cell, guide = codes // (self.n_guides + 1), codes % (self.n_guides + 1)
        held = (cell < self.n_cells) & (guide < self.n_guides)
        cell, guide = cell[held], guide[held]
        return cell, y_nodes + guide * n_samples + cell_sample[cell], values[0][held]


def x_node(n_genes, n_samples):
    """The node of each (sample, local index) of a sample's variables: genes first (node sample * G + g),
    then guides (node L G + i L + l)."""
    import numpy as np

    def node_of(sample, local):
        guide = local - n_genes
        return np.where(guide < 0, sample * n_genes + local, n_genes * n_samples + guide * n_samples + sample)
    return node_of


def x_prior(x_v, fit_information, p_x, q=math.inf):
    """Per x cell (guides x samples): the precision of what the rest of the fit says of it, its own sample's
    data aside. The fit's x factor is the exact posterior given each sample's data precision P_l (sum p k^2
    <y^2>), so its precision 1 / x_v is this prior's plus P_l: with one efficacy per guide, p_x plus the
    other samples' P; per guide and sample, 1 / (1/q + 1 / (what xbar holds without this sample)). Never
    below the prior's own, 1 / (1/q + 1/p_x)."""
    import numpy as np
    x_v = np.asarray(x_v, dtype=float)
    cells = x_v if x_v.ndim == 2 else np.repeat(x_v[:, None], fit_information.shape[1], axis=1)
    floor = 1 / (1 / q + 1 / p_x) if math.isfinite(q) else p_x
    return np.maximum(1 / cells - fit_information, floor)
