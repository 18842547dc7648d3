"""Calls of interactions shared by a group's samples, s = a + delta: the exact posterior of each gene set's block."""
import math

from kestrov_tools.engine.options import RHO_HIGH, RHO_LOW
from kestrov_tools.numeric import log_normal_tail, order_index

# Elements of one chunk's (blocks x patterns x cells) arrays: bounded memory at any number of blocks.
CHUNK = 1 << 20


def _lse(x, axis):
    """log sum exp along axis; -inf where every term is -inf."""
    import numpy as np
    top = np.max(x, axis=axis, keepdims=True)
    top = np.where(np.isfinite(top), top, 0.0)
    with np.errstate(divide="ignore"):
        return np.squeeze(top, axis) + np.log(np.sum(np.exp(x - top), axis=axis))


def patterns(L):
    """The 2^L inclusion patterns of L deviations, one row each (the empty one first)."""
    import numpy as np
    return ((np.arange(1 << L)[:, None] >> np.arange(L)) & 1).astype(bool)


def _mixture(log_q, nonzero, mean, var, tails):
    """P(nonzero), mean and variance given nonzero, and (tails) log lfsr of a mixture of point masses at 0
    and normals: weights exp(log_q) (normalised; broadcast against the others), nonzero the components
    that are normal. The lfsr is exact: the normals' mass on the side opposite the mixture's mean, plus
    the mass at 0."""
    import numpy as np
    masked = np.where(nonzero, log_q, -np.inf)
    log_w = _lse(masked, 1)
    with np.errstate(invalid="ignore"):
        given = np.exp(masked - np.expand_dims(log_w, 1))  # weights given nonzero: defined where w underflows
        m = np.sum(given * mean, axis=1)
        v = np.sum(given * ((mean - np.expand_dims(m, 1)) ** 2 + var), axis=1)
    if not tails:
        return np.minimum(np.exp(log_w), 1.0), m, v, None
    up = np.expand_dims(np.where(m >= 0, 1.0, -1.0), 1)
    z = np.broadcast_to(up * mean / np.sqrt(var), masked.shape)
    wrong = np.full(masked.shape, -np.inf)
    alive = np.isfinite(masked)
    wrong[alive] = masked[alive] + log_normal_tail(z[alive])
    log_lfsr = np.logaddexp(_lse(wrong, 1), _lse(np.where(nonzero, -np.inf, log_q), 1))
    return np.minimum(np.exp(log_w), 1.0), m, v, np.minimum(log_lfsr, 0.0)


def _weights(A, b, rho_a, p_a, rho_d, p_d):
    """log q of every pattern (n, 2M: a off, then on; M = 2^L patterns of the deltas, rows of Z), the mean and
    variance of a under each pattern with a on (n, M), and A, b, p_d + A, p_d / (p_d + A), Z."""
    import numpy as np
    A, b = np.asarray(A, dtype=float), np.asarray(b, dtype=float)
    n, L = A.shape
    rho_a, p_a, rho_d, p_d = (np.asarray(v, dtype=float).reshape(n, 1) for v in (rho_a, p_a, rho_d, p_d))
    b = np.where(A > 0, b, 0.0)  # no data on s (its precision rounded to 0): no score either
    Z = patterns(L).astype(float)  # (M, L)
    with np.errstate(divide="ignore"):
        log_no_a, log_a = np.log1p(-rho_a), np.log(rho_a)
    count = Z.sum(axis=1)
    prior_d = count * np.log(rho_d) + (L - count) * np.log1p(-rho_d)  # (n, M)
    pA = p_d + A
    shrink = p_d / pA
    # Each pattern's evidence relative to the data's best fit, sum_l b_l^2 / (2 A_l): a sum of the cells'
    # squared distances from their own estimate e_l = b_l / A_l, with an active delta integrated out
    # (precision A_l p_d / (p_d + A_l) left for a). No term is a difference of large ones, so the
    # probabilities keep their digits at any score.
    e = np.divide(b, A, out=np.zeros_like(b), where=A > 0)
    on = Z[None, :, :].astype(bool)
    A_left = np.where(on, (A * shrink)[:, None, :], A[:, None, :])  # (n, M, L)
    P = p_a + A_left.sum(axis=2)
    ma, va = (A_left * e[:, None, :]).sum(axis=2) / P, 1 / P
    spread0 = (A_left * e[:, None, :] ** 2).sum(axis=2)
    spread1 = (A_left * (e[:, None, :] - ma[:, :, None]) ** 2).sum(axis=2) + p_a * ma * ma
    log_det = (0.5 * np.log(shrink)) @ Z.T
    log0 = log_no_a + prior_d + log_det - spread0 / 2
    log1 = log_a + prior_d + log_det + 0.5 * np.log(p_a / P) - spread1 / 2
    log_q = np.concatenate([log0, log1], axis=1)
    log_evidence = _lse(log_q, 1)  # each block's, less sum_l b_l^2 / (2 A_l) (the same at any priors)
    log_q -= np.expand_dims(log_evidence, 1)
    return log_q, ma, va, A, b, pA, shrink, Z, log_evidence


def block_moments(A, b, rho_a, p_a, rho_d, p_d):
    """What the priors' EM step needs of each block: P(a != 0) and E[a^2; a != 0] (n,), and P(delta_l != 0) and
    E[delta_l^2; delta_l != 0] (n, L); each pattern's square formed before mixing, so that no sum cancels;
    and the sum of the blocks' log evidence (up to a constant of the data), which EM raises."""
    import numpy as np
    log_q, ma, va, A, b, pA, shrink, Z, log_evidence = _weights(A, b, rho_a, p_a, rho_d, p_d)
    q = np.exp(log_q)
    M = len(Z)
    q0, q1 = q[:, :M], q[:, M:]
    e = np.divide(b, A, out=np.zeros_like(b), where=A > 0)
    # delta_l given an active pattern: a off, mean b / pA; a on, mean A (e - a) / pA, a ~ N(ma, va)
    off = (b / pA) ** 2 + 1 / pA
    on = (A[:, None, :] * (e[:, None, :] - ma[:, :, None]) / pA[:, None, :]) ** 2 + \
        (A * A / (pA * pA))[:, None, :] * va[:, :, None] + (1 / pA)[:, None, :]
    second_d = (q0 @ Z) * off + np.einsum("nm,nml,ml->nl", q1, on, Z)
    return q1.sum(axis=1), (q1 * (ma * ma + va)).sum(axis=1), q0 @ Z + q1 @ Z, second_d, log_evidence.sum()


def block_posterior(A, b, rho_a, p_a, rho_d, p_d, tails=True):
    """The exact posterior of n blocks of L cells, s_l = a + delta_l, over their 2^(L+1) inclusion patterns.

    A, b (n, L): each cell's data precision and score of s_l (the data contribute exp(b s - A s^2 / 2));
    rho_a, p_a, rho_d, p_d (n,): the block's priors (rho_a = 0: no shared effect, each cell its own spike
    and slab). Returns a dict of w (P(!= 0)), m and v (mean and variance given != 0) and, with tails,
    log_lfsr (natural log) of a (keys *_a, shape (n,)), of each delta (*_d) and of each total s (*_s),
    (n, L); m_a and v_a are NaN where rho_a = 0.
    """
    import numpy as np
    log_q, ma, va, A, b, pA, shrink, Z, _ = _weights(A, b, rho_a, p_a, rho_d, p_d)
    n, L = A.shape
    a_on = np.repeat([False, True], len(Z))
    zeros = np.zeros((n, len(Z)))
    out = {}
    out["w_a"], out["m_a"], out["v_a"], out["log_lfsr_a"] = _mixture(
        log_q, a_on[None, :], np.concatenate([zeros, ma], 1), np.concatenate([zeros + 1, va], 1), tails)
    # Per cell (axis 2): delta_l and s_l under each pattern.
    lq = log_q[:, :, None]
    on = np.concatenate([Z, Z])[None, :, :].astype(bool)  # delta_l active, for a off and on
    ma3, va3 = np.concatenate([zeros, ma], 1)[:, :, None], np.concatenate([zeros, va], 1)[:, :, None]
    A3, b3, pA3 = A[:, None, :], b[:, None, :], pA[:, None, :]
    d_mean = A3 * (np.divide(b, A, out=np.zeros_like(b), where=A > 0)[:, None, :] - ma3) / pA3
    d_var = A3 * A3 * va3 / (pA3 * pA3) + 1 / pA3
    out["w_d"], out["m_d"], out["v_d"], out["log_lfsr_d"] = _mixture(lq, on, d_mean, d_var, tails)
    k3 = shrink[:, None, :]
    s_mean = np.where(on, k3 * ma3 + b3 / pA3, ma3)
    s_var = np.where(on, k3 * k3 * va3 + 1 / pA3, va3)
    s_var = np.where(s_var > 0, s_var, 1.0)  # the point mass (a and delta_l inactive): its variance unused
    out["w_s"], out["m_s"], out["v_s"], out["log_lfsr_s"] = _mixture(lq, on | a_on[None, :, None], s_mean, s_var,
                                                                     tails)
    return out


def blocks_of(cell_genes, cell_sample, groups):
    """Block index of each cell (gene set and its sample's group), and the block's group."""
    import numpy as np
    genes = np.asarray(cell_genes, dtype=np.int64)
    genes = np.sort(genes.reshape(len(cell_sample), -1) if genes.size else np.zeros((0, 1), np.int64), axis=1)
    group = np.asarray(groups, dtype=np.int64)[np.asarray(cell_sample, dtype=np.int64)]
    keys, block = np.unique(np.column_stack([group, genes]), axis=0, return_inverse=True)
    return block.reshape(-1), keys[:, 0]


def data_and_score(raw, mean, slab):
    """Each cell's data precision of s and its score with its genes' effects integrated out, as collapsed_slab
    reads them from the slab's mean and variance formed with the engine's p_s; and each cell's order index."""
    import numpy as np
    p_s = np.asarray(raw["p_s"], dtype=float).reshape(-1)
    mean, slab = np.asarray(mean, dtype=float), np.asarray(slab, dtype=float)
    order = order_index(raw["cell_order"], p_s, len(mean))
    return np.maximum(1 / slab - p_s[order], 0.0), mean / slab, order


def _starts(raw, n_groups, orders):
    """rho_a, p_a, rho_d, p_d per (group, order index): the engine's where it gave them, else rho_a 0.1 and the
    engine's per-sample rho and p_s (the deltas' own where a is absent: where the data hardly tell a slab
    from 0, EM stays where it starts, and there the per-sample calls' start is theirs)."""
    import numpy as np

    def per_order(name):
        values = np.asarray(raw[name], dtype=float).reshape(-1)
        return np.resize(values, 3) if values.size < 3 else values[:3]

    p_s, rho = per_order("p_s"), per_order("rho")
    start = {"rho_a": np.full((n_groups, 3), 0.1), "p_a": np.tile(p_s, (n_groups, 1)),
             "rho_d": np.tile(rho, (n_groups, 1)), "p_d": np.tile(p_s, (n_groups, 1))}
    for name in start:
        if name in raw:
            given = np.asarray(raw[name], dtype=float).reshape(n_groups, -1)
            start[name][:, :given.shape[1]] = np.where(np.isfinite(given), given, start[name][:, :given.shape[1]])
    for name in ("rho_a", "rho_d"):
        start[name] = np.clip(start[name], RHO_LOW, RHO_HIGH)
    return start


class SharedCalls:
    """The block posterior of every cell and block, and the priors it used.

    Per cell (arrays by cell): block, w, m, v, log_lfsr (of the total s), w_d, m_d, v_d, log_lfsr_d (delta).
    Per block: group, size (samples in its group), w_a, m_a, v_a, log_lfsr_a (NaN where the group has one sample).
    hyper: rho_a, p_a, rho_d, p_d per (group, order index 0..2), NaN where the group has no cell of the order.
    """

    def __init__(self, **arrays):
        self.__dict__.update(arrays)


def shared_calls(raw, mean, slab, groups, learn=(True, True), rounds=200):
    """Calls of the shared model from each cell's slab mean and variance with its genes' effects integrated out
    (posterior_sds.effect_sds; formed with the engine's p_s), groups: the group code of each sample.

    rho_a, p_a, rho_d, p_d of each (group, order) are learned again over these blocks by EM, as collapsed_slab
    relearns rho and p_s (learn: the rhos, the precisions). A group of one sample has no shared effect: its
    cells are the per-sample spike and slab with rho_d and p_d. Outlier patterns of thin cells are not applied.
    """
    import numpy as np
    groups = np.asarray(groups, dtype=np.int64)
    n_groups = int(groups.max()) + 1 if len(groups) else 0
    D, B, order = data_and_score(raw, mean, slab)
    cell_sample = np.asarray(raw["cell_sample"], dtype=np.int64)
    block, block_group = blocks_of(raw["cell_genes"], cell_sample, groups)
    n_blocks = len(block_group)
    block_order = np.zeros(n_blocks, np.int64)
    block_order[block] = order
    group_size = np.bincount(groups, minlength=n_groups)
    alone = group_size[block_group] == 1
    hyper = _starts(raw, n_groups, order)

    # Blocks of the same number of cells together: the cells of each in one row, by sample.
    by_cell = np.lexsort((cell_sample, block))
    size = np.bincount(block, minlength=n_blocks)
    first = np.concatenate([[0], np.cumsum(size)[:-1]])
    sizes = {}
    for L in np.unique(size):
        rows = np.flatnonzero(size == L)
        sizes[int(L)] = (rows, by_cell[first[rows][:, None] + np.arange(L)])

    def chunks(h):
        for L, (rows, cells) in sizes.items():
            step = max(1, CHUNK // ((2 << L) * L))
            for at in range(0, len(rows), step):
                r, c = rows[at:at + step], cells[at:at + step]
                g, k = block_group[r], block_order[r]
                rho_a = np.where(alone[r], 0.0, h["rho_a"][g, k])
                yield r, c, (D[c], B[c], rho_a, h["p_a"][g, k], h["rho_d"][g, k], h["p_d"][g, k])

    def evaluate(h):
        out = {key: np.full(len(D), np.nan) for key in ("w", "m", "v", "log_lfsr", "w_d", "m_d", "v_d",
                                                         "log_lfsr_d")}
        out.update({key: np.full(n_blocks, np.nan) for key in ("w_a", "m_a", "v_a", "log_lfsr_a")})
        for r, c, arguments in chunks(h):
            post = block_posterior(*arguments)
            for key, name in (("w", "w_s"), ("m", "m_s"), ("v", "v_s"), ("log_lfsr", "log_lfsr_s"),
                              ("w_d", "w_d"), ("m_d", "m_d"), ("v_d", "v_d"), ("log_lfsr_d", "log_lfsr_d")):
                out[key][c] = post[name]
            for key in ("w_a", "m_a", "v_a", "log_lfsr_a"):
                out[key][r] = post[key]
        for key in ("w_a", "m_a", "v_a", "log_lfsr_a"):
            out[key][alone] = np.nan
        return out

    def moments(h):
        w_a, a2, w_d, d2 = np.zeros(n_blocks), np.zeros(n_blocks), np.zeros(len(D)), np.zeros(len(D))
        evidence = 0.0
        for r, c, arguments in chunks(h):
            w_a[r], a2[r], w_d[c], d2[c], part = block_moments(*arguments)
            evidence += part
        return w_a, a2, w_d, d2, evidence

    cell_group = groups[cell_sample]
    shared_blocks = ~alone
    parts_of = []  # per (group, order): its cells, and its blocks with a shared effect
    for g in range(n_groups):
        for k in np.unique(order[cell_group == g]):
            own = (block_group == g) & (block_order == k) & shared_blocks
            parts_of.append((g, k, (cell_group == g) & (order == k), own if own.any() else None))

    def em_step(h):
        """One EM step from h: the priors that maximise the expected log prior, and the evidence at h."""
        w_a, a2, w_d, d2, evidence = moments(h)
        new = {key: value.copy() for key, value in h.items()}
        for g, k, cells, own in parts_of:
            for name, w, second in [("d", w_d[cells], d2[cells])] + ([] if own is None else [("a", w_a[own], a2[own])]):
                if learn[0]:  # bounded as the engine bounds rho
                    new["rho_" + name][g, k] = min(max(w.mean(), RHO_LOW), RHO_HIGH)
                if learn[1] and second.sum() > 0:
                    new["p_" + name][g, k] = w.sum() / second.sum()
        return new, evidence

    keys = sorted(hyper)

    def unconstrained(h):
        with np.errstate(divide="ignore"):
            return np.concatenate([(np.log(h[k]) - np.log1p(-h[k]) if k.startswith("rho") else np.log(h[k])).ravel()
                                   for k in keys])

    def constrained(t):
        out, at = {}, 0
        for k in keys:
            part = t[at:at + hyper[k].size].reshape(hyper[k].shape)
            at += hyper[k].size
            out[k] = np.clip(1 / (1 + np.exp(-part)), RHO_LOW, RHO_HIGH) if k.startswith("rho") else np.exp(part)
        return out

    def valid(h):
        return all(np.all(np.isfinite(v)) and np.all(v > 0) for v in h.values())

    def settled(a, b):
        return all(np.allclose(a[key], b[key], rtol=1e-8, atol=0) for key in a)

    # EM crawls where the data hardly tell the priors apart (about 100 steps on six samples): SQUAREM
    # (Varadhan and Roland 2008) extrapolates two steps, kept where the evidence after it is at least
    # that where they began (EM itself never lowers it), then one plain step.
    learned, steps = {key: value.copy() for key, value in hyper.items()}, 0
    while any(learn) and steps < rounds:
        h1, evidence0 = em_step(learned)
        steps += 1
        if not valid(h1):
            learned = hyper  # degenerate: the starting values
            break
        if settled(h1, learned):
            learned = h1
            break
        h2, _ = em_step(h1)
        steps += 1
        if not valid(h2) or settled(h2, h1):
            learned = h2 if valid(h2) else h1
            break
        t0, t1, t2 = unconstrained(learned), unconstrained(h1), unconstrained(h2)
        r, v = t1 - t0, t2 - 2 * t1 + t0
        finite = np.isfinite(r) & np.isfinite(v)
        r, v = np.where(finite, r, 0.0), np.where(finite, v, 0.0)
        alpha = -max(1.0, math.sqrt(r @ r) / math.sqrt(v @ v)) if v @ v > 0 else -1.0
        jumped = constrained(np.where(finite, t0 - 2 * alpha * r + alpha * alpha * v, t2))
        h3, evidence = em_step(jumped) if valid(jumped) else (None, -math.inf)
        steps += 1
        learned = h3 if evidence >= evidence0 and h3 is not None and valid(h3) else h2
    post = evaluate(learned)
    # The priors per (group, order) that have cells; a only in groups of two or more samples.
    used = np.zeros((n_groups, 3), bool)
    used[cell_group, order] = True
    report = {key: np.where(used, value, np.nan) for key, value in learned.items()}
    for key in ("rho_a", "p_a"):
        report[key][group_size == 1] = np.nan
    return SharedCalls(block=block, group=block_group, order=block_order, size=group_size[block_group],
                       hyper=report, **post)
