"""Posterior sds of the reported (identified) effects: the y cells jointly, a sandwich, the delta method."""
import math
from typing import NamedTuple

from kestrov_tools.calls.efficacy_joint import EfficacyCoupling, slot_columns, x_node, x_prior
from kestrov_tools.engine.options import OUTLIER_SHAPE
from kestrov_tools.numeric import normal_cdf, order_index


def noise_weights(a, observed, weights=None, at=slice(None)):
    """Per observation (of slice `at`): the information it carries about the mean (h) and its score scale (t e).

    With one precision per sample the noise is Gaussian and h = <tau>. With one per observation it is
    Student-t, whose information at residual e is (a0 + 1/2)(b0 - e^2/2) / (b0 + e^2/2)^2: far below the
    <tau> the fit gives an observation it explains well, which is why mean-field sds are too narrow there.
    With contaminated noise (an outlier with probability r, of precision lambda T, T = w <tau>, lambda ~
    Gamma(a, a / k), a = 1: a t error) it is that of the two-component mixture, whose outlier component has
    score lambda T e and information lambda T (2 b lambda / A - 1) at the fit's <lambda> = A / B (B = b +
    T e^2 / 2, A = a + 1/2, b = a / k): (1 - r) T + r lambda T (2 b lambda / A - 1) - (T e)^2 r (1 - r)
    (1 - lambda)^2, and the score T h e, h = 1 - r + r lambda.

    Third, the precision the fit gives each observation (its weight times <tau>, times h with contaminated
    noise): the score is it times e. The calls' joint Gaussian is the fit's own, with these precisions: they
    are never negative, as the information can be where the mixture is not concave.
    """
    import numpy as np
    alpha, beta = np.asarray(a["alpha"]), np.asarray(a["beta"])
    e = np.asarray(observed)[at] - np.asarray(a["fitted"])[at]
    w = np.ones(len(e)) if weights is None else np.asarray(weights, dtype=float)[at]
    if "outlier" in a:
        r, lam, b = np.asarray(a["outlier"])[at], np.asarray(a["outlier_precision"])[at], OUTLIER_SHAPE / a["k"]
        T = w * (alpha / beta)[np.asarray(a["samples"])[at]]
        h = 1 - r + r * lam
        outlier = lam * (2 * b * lam / (OUTLIER_SHAPE + 0.5) - 1)
        return T * ((1 - r) + r * outlier) - (T * e) ** 2 * r * (1 - r) * (1 - lam) ** 2, T * h * e, T * h
    if len(alpha) == len(observed):
        tau = alpha[at] / beta[at]
        a0, b0, half = alpha[0] - 0.5, a["b0"], w * e ** 2 / 2
        h = w * (a0 + 0.5) * (b0 - half) / (b0 + half) ** 2
    else:
        tau = (alpha / beta)[np.asarray(a["samples"])[at]]
        h = w * tau
    return h, w * tau * e, w * tau


# Work over observations runs in chunks of about this many entries (term-gene or gene-gene products of an
# observation): temporaries of a few MB, which stay in cache and are reused rather than mapped afresh.
CHUNK_ENTRIES = 1 << 18
# Sums over at most this many codes, and no more than SMALL_BINS or twice the entries added, go to dense bins;
# others to each chunk's sorted codes (a sort costs more than some MB of bins).
DENSE_BINS, SMALL_BINS = 1 << 24, 1 << 22


class Scratch:
    """Buffers reused from chunk to chunk: the allocator hands arrays of a chunk's size back to the system
    when they are freed, and memory mapped afresh costs more than the work on it (about 2 ms per MB here)."""

    def __init__(self):
        self.buffers = {}

    def __call__(self, name, shape, dtype=float):
        import numpy as np
        size = int(np.prod(shape))
        buffer = self.buffers.get(name)
        if buffer is None or buffer.size < size or buffer.dtype != dtype:
            buffer = self.buffers[name] = np.empty(size, dtype)
        return buffer[:size].reshape(shape)


class Sums:
    """Sums of weight columns per integer code in [0, size), added chunk by chunk, about `entries` in all."""

    def __init__(self, size, columns, entries):
        import numpy as np
        self.size, self.columns, self.dense = size, columns, size <= min(DENSE_BINS, max(2 * entries, SMALL_BINS))
        self.sums = np.zeros((columns, size)) if self.dense else None
        self.parts = []

    def add(self, code, *weights):
        import numpy as np
        if self.dense:
            for total, weight in zip(self.sums, weights):
                if self.size <= 4 * len(code):  # bins of the chunk's size: a count is quicker than adding in place
                    total += np.bincount(code, weight, minlength=self.size)
                else:
                    np.add.at(total, code, weight)
        else:
            keys, inverse = np.unique(code, return_inverse=True)
            self.parts.append((keys, [np.bincount(inverse.ravel(), w, minlength=len(keys)) for w in weights]))

    def done(self):
        """The codes that hold a sum, ascending, and their sums (columns x codes); `at` reads them from then on."""
        import numpy as np
        if self.dense:
            self.codes = np.flatnonzero(np.any(self.sums != 0, axis=0))
            self.values = self.sums[:, self.codes]
        else:
            keys = np.concatenate([k for k, _ in self.parts] + [np.zeros(0, np.int64)])
            self.codes, inverse = np.unique(keys, return_inverse=True)
            self.values = np.array([np.bincount(inverse.ravel(), np.concatenate([s[c] for _, s in self.parts] + [[]]),
                                                minlength=len(self.codes)) for c in range(self.columns)])
            self.parts = []
        return self.codes, self.values

    def at(self, code, out, column=0):
        """The sum of each code (0 for one never added), into out."""
        import numpy as np
        if self.dense:
            return np.take(self.sums[column], code, out=out)
        if not len(self.codes):
            out[...] = 0.0
            return out
        place = np.minimum(np.searchsorted(self.codes, code), len(self.codes) - 1)
        out[...] = np.where(self.codes[place] == code, self.values[column][place], 0.0)
        return out


def chunks(n, entries_per_observation):
    """Slices of observations of about CHUNK_ENTRIES entries each."""
    step = max(1, CHUNK_ENTRIES // max(entries_per_observation, 1))
    return [slice(start, min(start + step, n)) for start in range(0, n, step)]


def observation_genes(guides, targeting, gene_of_guide, n_genes, *slot_values):
    """Per slot (rows) and observation (columns) its targeting gene, each gene once per observation, and per
    array of slot_values (each slot's x, say: observations x slots) z: their sum over that gene's slots, in
    slot order. A slot that holds none, or repeats an earlier slot's gene, reads gene n_genes and z 0, so its
    products fall in bins that are dropped."""
    import numpy as np
    safe = np.maximum(guides, 0).T
    gene = np.where(targeting.T, gene_of_guide[safe], n_genes).astype(np.int64)
    sums = [np.where(targeting.T, values.T, 0.0) for values in slot_values]
    for j in range(1, len(gene)):
        for i in range(j):
            repeat = gene[j] == gene[i]
            if repeat.any():  # rare: a gene twice, or two slots that hold none
                repeat &= gene[j] < n_genes
                for z in sums:
                    z[i, repeat] += z[j, repeat]
                    z[j, repeat] = 0.0
                gene[j, repeat] = n_genes
    return (gene, *sums)


def guide_counts(guides):
    """Per observation and slot, how many of the observation's slots hold its guide (a guide twice: 2)."""
    import numpy as np
    count = np.ones(guides.shape)
    for j in range(1, guides.shape[1]):
        for i in range(j):
            same = guides[:, i] == guides[:, j]
            if same.any():
                count[:, i] += same
                count[:, j] += same
    return count


class Terms:
    """What the interaction terms hold of the y cells: per (cell u, gene g) a_ug = sum of h r z over the
    observations of u and h_u = p_s + sum h r^2, h the information (a_ug, h_u: for the y sds); the same with
    the fit's precision p for h and <r^2> for r^2 (a_fit, h_fit: for the calls); and each cell's score
    sum p r e and sum p Var r. An observation may hold several terms (one per gene subset); each is
    marginalised on its own. Codes u * (G + 1) + g, with cell n_cells and gene G for none."""

    def __init__(self, a, n_genes, entries, scratch):
        import numpy as np
        self.G, self.scratch = n_genes, scratch
        # The engine's arrays as they are (a copy of one per observation costs more than its chunks' reads).
        self.count, self.key_at, self.cell_at, self.keys, self.cell_of, self.r, self.r_v = (
            np.asarray(a[name]) for name in ("term_count", "term_key_at", "term_cell_at", "term_keys", "term_cells",
                                             "r_m", "r_v"))
        self.width = int(self.count.max(initial=0))
        self.full = int(self.count.min(initial=0)) == self.width  # every observation holds as many terms
        self.n_cells = n_cells = len(a["s_w"])
        self.w = np.append(np.asarray(a["s_w"], dtype=float), 0.0)
        p_s = np.asarray(a["p_s"], dtype=float).reshape(-1)
        self.p_s = p_s[order_index(a["cell_order"], p_s, n_cells)]
        self.held_r2 = np.zeros((2, n_cells + 1))
        self.score, self.spread = np.zeros((2, n_cells + 1))
        self.sums = Sums((n_cells + 1) * (n_genes + 1), 2, entries)

    def of(self, at, spread=False):
        """Per term position (rows) and observation of slice `at` (columns): its cell (n_cells where none) and r
        (and Var r, with spread)."""
        import numpy as np
        count, key_at, cell_at = self.count[at], self.key_at[at].astype(np.int64), self.cell_at[at].astype(np.int64)
        cell = np.empty((self.width, len(count)), np.int64)
        r, r_v = np.empty((self.width, len(count))), np.empty((self.width, len(count)) if spread else 0)
        for t in range(self.width):
            if self.full:
                cell[t], key = self.cell_of[cell_at + t], self.keys[key_at + t]
                held = slice(None)
            else:  # the tables may end before a short observation's padding
                held = count > t
                cell[t] = np.where(held, self.cell_of[np.where(held, cell_at + t, 0)], self.n_cells)
                key = self.keys[np.where(held, key_at + t, 0)]
            for out, values in ((r, self.r), (r_v, self.r_v)) if spread else ((r, self.r),):
                out[t] = np.take(values, key)
                if not self.full:
                    out[t, ~held] = 0.0
        return (cell, r, r_v) if spread else (cell, r)

    def codes(self, gene, cell):
        """Per term, gene and observation (T x k x c): its code, in a scratch buffer."""
        import numpy as np
        code = self.scratch("term code", (len(cell), len(gene), len(gene[0])), np.int64)
        np.multiply(cell[:, None, :], self.G + 1, out=code)
        return np.add(code, gene[None, :, :], out=code)

    def add(self, gene, z, h, p, score, cell, r, r_v):
        import numpy as np
        flat, n = cell.ravel(), self.n_cells + 1
        r2 = r ** 2
        self.held_r2[0] += np.bincount(flat, (h * r2).ravel(), minlength=n)
        self.held_r2[1] += np.bincount(flat, (p * (r2 + r_v)).ravel(), minlength=n)
        self.score += np.bincount(flat, (score * r).ravel(), minlength=n)
        self.spread += np.bincount(flat, (p * r_v).ravel(), minlength=n)
        code = self.codes(gene, cell)
        self.sums.add(code.ravel(), *(np.multiply((weight * r)[:, None, :], z[None, :, :],
                                                  out=self.scratch(name, code.shape)).ravel()
                                      for name, weight in (("term weight", h), ("term fit weight", p))))

    def done(self):
        import numpy as np
        self.h_u = np.append(self.p_s + self.held_r2[0, :self.n_cells], 1.0)
        self.h_fit = self.p_s + self.held_r2[1, :self.n_cells]
        codes, values = self.sums.done()
        held = (codes // (self.G + 1) < self.n_cells) & (codes % (self.G + 1) < self.G)
        self.u, self.g = codes[held] // (self.G + 1), codes[held] % (self.G + 1)
        self.a_ug, self.a_fit = values[0][held], values[1][held]

    def profiled(self, gene, z, cell, r):
        """z less what each observation's interaction terms absorb of it.

        Marginalising s_u (slab, weight w_u) out of the joint Gaussian of the y cells and s takes
        w_u a_u a_u^T / h_u off the y precision; the same as replacing z_o by z_o - w_u r_o a_u / h_u
        (summed over the observation's terms).
        """
        import numpy as np
        code = self.codes(gene, cell)
        taken = self.sums.at(code, self.scratch("term weight", code.shape))
        np.multiply(taken, (self.w[cell] * r / self.h_u[cell])[:, None, :], out=taken)
        return z - taken.sum(axis=0)


def add_precisions(pairs, diagonal, gene, sample, n_genes, *columns):
    """Adds the observations' parts of sum weight left left^T for each (weight, left) of columns (weight per
    observation, left per slot and observation, as gene): the diagonal per node (sample, gene), in `diagonal`
    (columns x nodes), and the products of each pair of an observation's genes once, at codes (sample, lower
    gene, higher gene) in `pairs`. gene may be any of a sample's n_genes local variables (n_genes for none).
    Most observations of a large screen hold one gene or one pair, and only those pairs are sorted by code."""
    import numpy as np
    G1 = n_genes + 1
    node = (sample.astype(np.int64) * G1 + gene).ravel()
    for total, (weight, left) in zip(diagonal, columns):
        total += np.bincount(node, (weight * left ** 2).ravel(), minlength=len(total))
    codes, values = [], []
    for j in range(1, len(gene)):
        for i in range(j):
            # A pair with an empty gene (G) falls in a bin that is dropped; kept out of a sort, where it costs.
            held = slice(None) if pairs.dense else np.flatnonzero((gene[i] < n_genes) & (gene[j] < n_genes))
            low, high = np.minimum(gene[i, held], gene[j, held]), np.maximum(gene[i, held], gene[j, held])
            codes.append((sample[held].astype(np.int64) * G1 + low) * G1 + high)
            values.append([weight[held] * left[i, held] * left[j, held] for weight, left in columns])
    if codes:
        pairs.add(np.concatenate(codes), *(np.concatenate(column) for column in zip(*values)))


def precision_entries(pairs, diagonal, n_genes, node_of=None):
    """The precisions' entries as (node a, node b, sums), ascending by (a, b): both of each pair, and the
    diagonal of every node an observation holds. node = node_of(sample, gene), sample * G + gene unless
    given."""
    import numpy as np
    codes, sums = pairs.done()
    G1 = n_genes + 1
    sample, low, high = codes // (G1 * G1), codes // G1 % G1, codes % G1
    sample, low, high, sums = sample[high < n_genes], low[high < n_genes], high[high < n_genes], sums[:, high < n_genes]
    nodes = np.flatnonzero(np.any(diagonal != 0, axis=0))
    sample_d, gene_d = nodes // G1, nodes % G1
    held = gene_d < n_genes
    node_of = node_of or (lambda sample, gene: sample * n_genes + gene)
    lower, higher, node = node_of(sample, low), node_of(sample, high), node_of(sample_d[held], gene_d[held])
    a, b = np.concatenate([lower, higher, node]), np.concatenate([higher, lower, node])
    values = np.concatenate([sums, sums, diagonal[:, nodes[held]]], axis=1)
    order = np.lexsort((b, a))
    return a[order], b[order], values[:, order]


def connected(a, b, n):
    """A label per node of n (the same within each component of the graph of edges a-b): lowest neighbour
    label, then shortcuts, until no edge joins two labels."""
    import numpy as np
    label = np.arange(n)
    while True:
        low = np.minimum(label[a], label[b])
        new = label.copy()
        np.minimum.at(new, a, low)
        np.minimum.at(new, b, low)
        while not np.array_equal(new[new], new):
            new = new[new]
        if np.array_equal(new, label):
            return label
        label = new


class Blocks:
    """The y cells of all samples (nodes) in blocks that share no observation: each precision is block
    diagonal, so it is inverted block by block, each block's nodes ascending. Blocks of more than `limit`
    nodes are too large to invert (every gene of a large screen of all pairs, say): `joint` is False for
    them, and their inverses are not stored."""

    def __init__(self, a, b, n_nodes, limit):
        import numpy as np
        label = connected(a[a != b], b[a != b], n_nodes)
        self.order = np.argsort(label, kind="stable")
        first = np.r_[True, label[self.order][1:] != label[self.order][:-1]] if n_nodes else np.zeros(0, bool)
        block = np.cumsum(first) - 1
        self.start = np.flatnonzero(first)
        self.size = np.diff(np.r_[self.start, n_nodes])
        self.joint = self.size <= limit
        self.block, self.place = np.empty(n_nodes, np.int64), np.empty(n_nodes, np.int64)
        self.block[self.order], self.place[self.order] = block, np.arange(n_nodes) - self.start[block]
        stored = np.where(self.joint, self.size ** 2, 0)
        self.offset = np.cumsum(stored) - stored  # of each joint block's matrix in a flat store


def block_inverses(blocks, a, b, sums, prior, gradient=None):
    """With sums (P, J): Var of every node given the rest, the sandwich P^-1 J P^-1 of its block (the prior
    precision, per node, added to both); in a block too large to invert, each node's own sandwich J / P^2
    from the diagonals. With sums (F,): the blocks of F^-1 (F with the prior added) in one flat store, and
    F^-1 times the gradient (each block's part of it); a block too large to invert has no F^-1."""
    import numpy as np
    n_nodes = len(blocks.block)
    prior = np.broadcast_to(np.asarray(prior, dtype=float), (n_nodes,))
    sandwich = len(sums) == 2
    var, solved = (np.empty(n_nodes), None) if sandwich else (None, np.zeros(n_nodes))
    store = None if sandwich else np.empty(int(np.where(blocks.joint, blocks.size ** 2, 0).sum()))
    entry_size = blocks.size[blocks.block[a]]
    index = np.empty(len(blocks.size), np.int64)  # of each block among those of its size
    for m in np.unique(blocks.size[blocks.joint]):
        ids = np.flatnonzero(blocks.size == m)
        index[ids] = np.arange(len(ids))
        entries = np.flatnonzero(entry_size == m)
        batch = max(1, (1 << 21) // (m * m))  # matrices of about 16 MB at a time
        for lo in range(0, len(ids), batch):
            now = ids[lo:lo + batch]
            held = entries[(index[blocks.block[a[entries]]] >= lo) & (index[blocks.block[a[entries]]] < lo + batch)]
            nodes = blocks.order[blocks.start[now][:, None] + np.arange(m)]
            matrices = np.zeros((len(sums), len(now), m, m))
            for matrix, column in zip(matrices, sums):
                matrix[index[blocks.block[a[held]]] - lo, blocks.place[a[held]], blocks.place[b[held]]] = column[held]
                matrix[:, np.arange(m), np.arange(m)] += prior[nodes]
            if sandwich:
                P, J = matrices
                if m == 1:
                    var[nodes[:, 0]] = J[:, 0, 0] / P[:, 0, 0] ** 2
                else:
                    P_inv = np.linalg.inv(P)
                    var[nodes] = ((P_inv @ J) * P_inv.transpose(0, 2, 1)).sum(axis=2)
            elif m == 1:
                F = matrices[0]
                store[blocks.offset[now]] = 1 / F[:, 0, 0]
                solved[nodes[:, 0]] = gradient[nodes[:, 0]] / F[:, 0, 0]
            else:
                F_inv = np.linalg.inv(matrices[0])
                store[blocks.offset[now][:, None] + np.arange(m * m)] = F_inv.reshape(len(now), -1)
                solved[nodes] = np.einsum("bij,bj->bi", F_inv, gradient[nodes])
    large = ~blocks.joint[blocks.block]
    if sandwich and large.any():
        diagonal = (a == b) & large[a]
        P, J = (np.bincount(a[diagonal], column[diagonal], minlength=n_nodes) + prior for column in sums)
        var[large] = J[large] / P[large] ** 2
    return var if sandwich else (store, solved)


def joint_slab(terms, coupling, blocks, store, solved, entries, s_mean, prior):
    """Var s_u with its genes' effects (y cells) and its guides' efficacies (x cells) integrated out, the share
    f = a_u^T F^-1 a_u / h_u of its information those hold, and its mean given inclusion, each in the joint
    Gaussian of the sample's y and x cells and s_u, the rest held (r with its mean and variance, the
    precisions, the other cells' terms at their means). The prediction is bilinear in x and y: it is
    linearised at the fit's means (the Gauss-Newton precision, docs/model.md, Calls), so F = prior + sum p J J^T,
    J the prediction's derivatives (z for a y cell, k y for an x cell), and a_u = sum p r J over u's
    observations (coupling: cell, node, a, ascending by cell). One Newton step from the fit's means is the
    solve: Var 1 / (h_u - a_u^T F^-1 a_u); mean <s_u> + (g_u - a_u^T F^-1 g) / (h_u - a_u^T F^-1 a_u), g the
    gradients of the expected log joint at the fit (g_u = sum p (r e - Var r <s_u>) - p_s <s_u>; an x cell's
    0, its factor being exact given the rest; solved holds F^-1 g). Where mean field has converged, g = 0 and
    the mean is mu (1 - w f) / (1 - f).

    F^-1 is block diagonal, so a_u^T F^-1 a_u is a sum over the blocks that u's nodes fall in (one, but for
    observations of no weight): a row per (cell, block), its entries at the block's places. In a block too
    large to invert, u's own nodes alone are re-solved, the others held at the fit: F restricted to them,
    whose inverse holds less than F^-1 does, so f is never overstated.
    """
    import numpy as np
    cell, node, a_fit = coupling
    n_cells, n_blocks = terms.n_cells, len(blocks.size)
    block = blocks.block[node]
    q = np.zeros(n_cells)
    along = np.bincount(cell, a_fit * solved[node], minlength=n_cells)
    joint = blocks.joint[block]
    rows, row = np.unique(cell * n_blocks + block, return_inverse=True)
    row = row.ravel()
    row_cell, row_block = rows // n_blocks, rows % n_blocks
    row_size = blocks.size[row_block]
    for m in np.unique(row_size[blocks.joint[row_block]]):
        items = np.flatnonzero((blocks.size[block] == m) & joint)
        if m <= 16:  # each row with its own block, gathered
            at = np.flatnonzero(row_size == m)
            index = np.empty(len(rows), np.int64)
            index[at] = np.arange(len(at))
            A = np.zeros((len(at), m))
            A[index[row[items]], blocks.place[node[items]]] = a_fit[items]
            q_row = np.empty(len(at))
            for span in spans(np.full(len(at), m * m)):
                F_inv = store[blocks.offset[row_block[at[span]]][:, None] + np.arange(m * m)].reshape(-1, m, m)
                q_row[span] = np.einsum("ri,rij,rj->r", A[span], F_inv, A[span])
            q += np.bincount(row_cell[at], q_row, minlength=n_cells)
        else:  # few large blocks: one at a time, its rows against its inverse
            items = items[np.argsort(block[items], kind="stable")]
            for part in np.split(items, np.flatnonzero(np.diff(block[items])) + 1):
                these, local = np.unique(row[part], return_inverse=True)
                A = np.zeros((len(these), m))
                A[local.ravel(), blocks.place[node[part]]] = a_fit[part]
                b = block[part[0]]
                F_inv = store[blocks.offset[b]:blocks.offset[b] + m * m].reshape(m, m)
                q += np.bincount(row_cell[these], ((A @ F_inv) * A).sum(axis=1), minlength=n_cells)
    if not joint.all():
        local_q, local_along = own_nodes(cell, node, a_fit, np.flatnonzero(~joint), entries, prior, n_cells)
        q += local_q
        along += local_along
    # The integrated precision is p_s plus what the data hold of s_u beyond its genes' effects, never below
    # p_s (a positive semidefinite likelihood; rounding aside).
    info = np.maximum(terms.h_fit - q, terms.p_s)
    s_mean = np.asarray(s_mean, dtype=float)
    mean = s_mean + (terms.score[:n_cells] - (terms.p_s + terms.spread[:n_cells]) * s_mean - along) / info
    return 1 / info, q / terms.h_fit, mean


def own_nodes(cells, node, a_fit, items, entries, prior, n_cells):
    """a_u^T F_uu^-1 a_u and a_u^T F_uu^-1 g per cell, F_uu the precision on the cell's own nodes (entries
    `items` of the coupling, ascending by cell), with the prior per node: F's entries (node a, node b, F, g)
    looked up by pair."""
    import numpy as np
    a, b, F, gradient = entries
    n_nodes = len(gradient)
    key = a * n_nodes + b  # ascending, as the entries are
    cell = cells[items]
    first = np.r_[True, cell[1:] != cell[:-1]]
    start = np.flatnonzero(first)
    width = np.diff(np.r_[start, len(items)])
    group = np.cumsum(first) - 1
    slot = np.arange(len(items)) - start[group]
    m = int(width.max())
    nodes = np.zeros((len(start), m), np.int64)
    A, g = np.zeros((2, len(start), m))
    nodes[group, slot], A[group, slot], g[group, slot] = node[items], a_fit[items], gradient[node[items]]
    pair = (nodes[:, :, None] * n_nodes + nodes[:, None, :]).ravel()
    place = np.minimum(np.searchsorted(key, pair), max(len(key) - 1, 0))
    found = key[place] == pair if len(key) else np.zeros(len(pair), bool)
    M = np.where(found, F[place] if len(key) else 0.0, 0.0).reshape(len(start), m, m)
    empty = np.arange(m)[None, :] >= width[:, None]
    M[:, np.arange(m), np.arange(m)] = np.where(empty, 1.0, M[:, np.arange(m), np.arange(m)] + prior[nodes])
    M[empty[:, :, None] & ~np.eye(m, dtype=bool)[None]] = 0.0
    M[empty[:, None, :] & ~np.eye(m, dtype=bool)[None]] = 0.0
    solved = np.linalg.solve(M, np.stack([A, g], axis=2))
    return (np.bincount(cell[start], (A * solved[:, :, 0]).sum(axis=1), minlength=n_cells),
            np.bincount(cell[start], (A * solved[:, :, 1]).sum(axis=1), minlength=n_cells))


def spans(cost):
    """Runs of consecutive indices of about CHUNK_ENTRIES total cost each (or one index that costs more)."""
    import numpy as np
    run = (np.cumsum(cost) - 1) // CHUNK_ENTRIES
    return np.split(np.arange(len(cost)), np.flatnonzero(np.diff(run)) + 1) if len(cost) else []


def add_x_precisions(sums, y, guides, targeting, samples, gene_of_guide, h, score2, per_sample):
    """Adds the observations' parts of each x's precision given y (sum h y^2) and of its score's (sum
    score^2 y^2), per guide, or per guide and sample (code guide * L + sample) with per_sample."""
    import numpy as np
    safe = np.where(targeting, guides, 0)
    slot_y = np.take(y, gene_of_guide[safe] * y.shape[1] + samples[:, None])  # y[gene, sample], flat
    slot_y2 = np.where(targeting, slot_y ** 2, 0.0)
    cell = (safe * y.shape[1] + samples[:, None] if per_sample else safe).ravel()
    np.add.at(sums[0], cell, (slot_y2 * h[:, None]).ravel())
    np.add.at(sums[1], cell, (slot_y2 * score2[:, None]).ravel())


def x_variance(x, sums, p_x, q=math.inf):
    """Var x given y, the sandwich of its own precision, and that of the pooled x. x per guide: both
    per guide, (J + p_x) / (P + p_x)^2. x per guide and sample (guides x samples): xbar from every
    sample's information P shrunk by q / (P + q), as the pooled update weighs it, and x_il = (N + q
    xbar) / (P + q)."""
    import numpy as np
    if x.ndim == 1:
        var = (sums[1] + p_x) / (sums[0] + p_x) ** 2
        return var, var
    P, J = sums[0].reshape(x.shape), sums[1].reshape(x.shape)
    share = np.ones_like(P) if not math.isfinite(q) else q / (P + q)
    var_xbar = (p_x + (share ** 2 * J).sum(axis=1)) / (p_x + (share * P).sum(axis=1)) ** 2
    var_x = share ** 2 * var_xbar[:, None] + (0.0 if not math.isfinite(q) else J / (P + q) ** 2)
    return var_x, var_xbar


class EffectSds(NamedTuple):
    """What effect_sds gives: sds of the gene effects (genes x samples) and of the guides' relative efficacy;
    per interaction cell its slab's variance, the share of its information its genes' effects and its guides'
    efficacies hold, and its slab's mean, with both integrated out."""

    gene_sd: "object"
    guide_sd: "object"
    slab: "object"
    held: "object"
    slab_mean: "object"


def effect_sds(a, guides, samples, observed, gene_of_guide, p_x, p_y, weights=None, controls=(), joint_limit=2000,
               mu_y=0.0):
    """sd of each gene effect y_gl xbar_g (genes x samples) and of each guide's relative efficacy x_i / xbar_g;
    then of each interaction cell, with its genes' effects and its guides' efficacies integrated out (see
    joint_slab): its slab's variance, the share of its information those hold, and its slab's mean.

    y given x: the y cells of a sample share observations, so their posterior is a joint Gaussian, with the
    interaction terms marginalised out; the sandwich keeps it honest when the noise is not the model's.
    Then the delta method for the products with xbar (and x_i / xbar).

    Observations are read in chunks, each adding its few entries (genes, guides, terms, their pairs) to sums
    by code: no work is dense over observations. What is dense is per block of a sample's genes (and, for
    the calls, their guides' x cells) that share observations (a paralog pair; every gene of a screen of all
    triples), up to joint_limit nodes; past it, each y cell's sd on its own and each interaction cell's own
    genes and guides re-solved.
    """
    import numpy as np
    x, y = np.asarray(a["x_m"]), np.asarray(a["y_m"])
    G, L = y.shape
    samples = np.asarray(samples)
    a = dict(a, samples=samples)
    control = np.isin(gene_of_guide, np.asarray(controls, dtype=np.int64))
    k, n = guides.shape[1], len(observed)
    scratch = Scratch()
    terms = Terms(a, G, int(np.asarray(a["term_count"]).sum()) * k, scratch)
    x_flat, x_v = x.ravel(), np.asarray(a["x_v"]).ravel()  # read at guide * L + sample, or at guide
    x_sums = np.zeros((2, x.size))
    # Of the expected log joint in each y cell (sum p (z e - Var z y)), and sum p Var z: its prior aside.
    gradient, spread = np.zeros((2, L * (G + 1)))
    parts = chunks(n, max(terms.width * k, k * k))

    def observations(at, spread=False):
        """Of the observations of slice `at`: genes, z, h, score, the fit's precision, which slots target (not
        empty (-1), not a control's: those carry no x y term) and, with spread, Var z."""
        targeting = (guides[at] >= 0) & ~control[np.maximum(guides[at], 0)]
        h, score, p = noise_weights(a, observed, weights, at)
        safe = np.maximum(guides[at], 0)
        cell = safe * L + samples[at][:, None] if x.ndim == 2 else safe
        if not spread:
            return (*observation_genes(guides[at], targeting, gene_of_guide, G, np.take(x_flat, cell)), h, score, p,
                    targeting)
        # Var z_g: each of g's guides' Var x times the square of how often the observation holds it (each of
        # its c slots adds c Var x).
        gene, z, z_v = observation_genes(guides[at], targeting, gene_of_guide, G, np.take(x_flat, cell),
                                         np.take(x_v, cell) * guide_counts(guides[at]))
        return gene, z, h, score, p, targeting, z_v

    n_guides = len(gene_of_guide)
    y_v = np.asarray(a["y_v"])
    coupling = EfficacyCoupling(terms.n_cells, n_guides, Sums((terms.n_cells + 1) * (n_guides + 1), 1,
                                                              int(np.asarray(a["term_count"]).sum()) * k))
    x_information = np.zeros(n_guides * L)  # per x cell (guide * L + sample): sum p k^2 <y^2>
    for at in parts:
        gene, z, h, score, p, targeting, z_v = observations(at, spread=True)
        cell, r, r_v = terms.of(at, spread=True)
        terms.add(gene, z, h, p, score, cell, r, r_v)
        guide, slope, slope2 = slot_columns(guides[at], targeting, samples[at], y, y_v, gene_of_guide, n_guides,
                                            guide_counts(guides[at]))
        coupling.add(guide, slope, p, cell, r)
        x_information += np.bincount((guide * L + samples[at]).ravel(), (p * slope2).ravel(),
                                     minlength=(n_guides + 1) * L)[:n_guides * L]
        add_x_precisions(x_sums, y, guides[at], targeting, samples[at], gene_of_guide, h, score ** 2, x.ndim == 2)
        node = (samples[at].astype(np.int64) * (G + 1) + gene).ravel()
        gradient += np.bincount(node, (score * z).ravel(), minlength=len(gradient))
        spread += np.bincount(node, (p * z_v).ravel(), minlength=len(spread))
    terms.done()
    # The y cells' sandwich (P, J: interaction terms marginalised) and the calls' Gauss-Newton precision over
    # each sample's y and x cells (local variables: its genes, then every guide's x cell there).
    V = G + n_guides
    pairs, diagonal = Sums(L * (G + 1) * (G + 1), 2, n * k * (k - 1) // 2), np.zeros((2, L * (G + 1)))
    joint_pairs, joint_diagonal = Sums(L * (V + 1) * (V + 1), 1, n * k * (2 * k - 1)), np.zeros((1, L * (V + 1)))
    for at in parts:
        gene, z, h, score, p, targeting = observations(at)
        zp = terms.profiled(gene, z, *terms.of(at))
        add_precisions(pairs, diagonal, gene, samples[at], G, (h, zp), (score ** 2, zp))
        guide, slope, _ = slot_columns(guides[at], targeting, samples[at], y, y_v, gene_of_guide, n_guides,
                                       guide_counts(guides[at]))
        add_precisions(joint_pairs, joint_diagonal, np.concatenate([np.where(gene < G, gene, V), G + guide]),
                       samples[at], V, (p, np.concatenate([z, slope])))
    node_a, node_b, sums = precision_entries(pairs, diagonal, G)
    gradient = gradient.reshape(L, G + 1)[:, :G].ravel()
    gradient -= spread.reshape(L, G + 1)[:, :G].ravel() * y.T.ravel() + p_y * (y.T.ravel() - mu_y)
    var_y = block_inverses(Blocks(node_a, node_b, L * G, joint_limit), node_a, node_b, sums, p_y).reshape(L, G).T
    cell_sample = np.asarray(a["cell_sample"]).astype(np.int64)
    x_cells = x_prior(a["x_v"], x_information.reshape(n_guides, L), p_x, float(a.get("q", math.inf)))
    prior = np.concatenate([np.full(L * G, float(p_y)), x_cells.ravel()])
    joint_a, joint_b, joint_sums = precision_entries(joint_pairs, joint_diagonal, V, x_node(G, L))
    blocks = Blocks(joint_a, joint_b, len(prior), joint_limit)
    gradient = np.concatenate([gradient, np.zeros(len(prior) - L * G)])
    store, solved = block_inverses(blocks, joint_a, joint_b, joint_sums, prior, gradient)
    y_coupling = (terms.u, cell_sample[terms.u] * G + terms.g, terms.a_fit)
    x_coupling = coupling.done(cell_sample, L, L * G)
    cells, nodes, values = (np.concatenate(pair) for pair in zip(y_coupling, x_coupling))
    order = np.lexsort((nodes, cells))
    slab, held, mean = joint_slab(terms, (cells[order], nodes[order], values[order]), blocks, store, solved,
                                  (joint_a, joint_b, joint_sums[0], gradient),
                                  np.asarray(a["s_w"], dtype=float) * np.asarray(a["s_mu"], dtype=float), prior)
    var_x, var_pooled = x_variance(x, x_sums, p_x, float(a.get("q", math.inf)))
    observed = np.zeros(len(gene_of_guide), bool)
    observed[guides[guides >= 0]] = True
    observed |= np.bincount(gene_of_guide, observed, minlength=G)[gene_of_guide] == 0  # a gene not screened
    return EffectSds(*delta_method(a, x, y, var_x, var_pooled, var_y, gene_of_guide, observed), slab, held, mean)


def delta_method(a, x, y, var_x, var_pooled, var_y, gene_of_guide, observed=None):
    """sd of each gene effect y_gl xbar_g (genes x samples) and of each guide's relative efficacy x_i / xbar_g
    from the variances of x (per cell and pooled) and of y (genes x samples). observed (per guide): the
    guides some observation holds; the others, at their prior, take no part in their gene's mean and get
    no sd (NaN)."""
    import numpy as np
    G = y.shape[0]
    held = np.ones(len(gene_of_guide)) if observed is None else np.asarray(observed, dtype=float)
    count = np.maximum(np.bincount(gene_of_guide, held, minlength=G), 1)
    # The gene's mean x (in each sample, with x per sample) for the gene effects; the pooled x for the guides.
    x_cells, var_cells = (x, var_x) if x.ndim == 2 else (x[:, None], var_x[:, None])
    mean = np.stack([np.bincount(gene_of_guide, held * x_cells[:, l], minlength=G)
                     for l in range(x_cells.shape[1])], axis=1)
    var_mean = np.stack([np.bincount(gene_of_guide, held * var_cells[:, l], minlength=G)
                         for l in range(x_cells.shape[1])], axis=1) / count[:, None] ** 2
    mean = mean / count[:, None]
    var_effect = mean ** 2 * var_y + y ** 2 * var_mean + var_y * var_mean
    x, var_x = np.asarray(a.get("xbar_m", x)) if x.ndim == 2 else x, var_pooled
    xbar = np.bincount(gene_of_guide, held * x, minlength=G) / count
    var_xbar = np.bincount(gene_of_guide, held * var_x, minlength=G) / count ** 2
    # x_i / xbar: var x_i / xbar^2 + x_i^2 var xbar / xbar^4 - 2 x_i cov(x_i, xbar) / xbar^3, cov = var x_i / k
    xb, k = xbar[gene_of_guide], count[gene_of_guide]
    var_ratio = var_x / xb ** 2 + x ** 2 * var_xbar[gene_of_guide] / xb ** 4 - 2 * x * var_x / (k * xb ** 3)
    return np.sqrt(var_effect), np.where(held > 0, np.sqrt(np.maximum(var_ratio, 0)), np.nan)


def interaction_interval(w, mu, sig, rbar, level=0.95):
    """sd and central interval of each interaction effect s rbar, s ~ w N(mu, sig) + (1 - w) delta_0.

    The interval holds the posterior's central `level` mass: the mixture's own quantiles (a normal
    interval would put mass where the spike has none), in closed form around the spike's jump at 0.
    """
    import numpy as np
    from statistics import NormalDist
    w, mu, sig, rbar = (np.asarray(v, dtype=float) for v in (w, mu, sig, rbar))
    sd = np.sqrt(sig)
    mean = w * mu
    var = w * (mu ** 2 + sig) - mean ** 2
    below_zero = w * normal_cdf(-mu / sd)  # mass below 0
    inverse = np.vectorize(NormalDist().inv_cdf, otypes=[float])

    def quantile(p):
        left, right = p < below_zero, p > below_zero + (1 - w)
        q = np.zeros_like(w)
        if left.any():
            q[left] = mu[left] + sd[left] * inverse(p / w[left])
        if right.any():
            q[right] = mu[right] + sd[right] * inverse((p - (1 - w[right])) / w[right])
        return q

    low, high = quantile((1 - level) / 2) * rbar, quantile((1 + level) / 2) * rbar
    return np.sqrt(np.maximum(var, 0)) * np.abs(rbar), np.minimum(low, high), np.maximum(low, high)
