"""The calibrated sds as first written, dense per sample: the oracle the sparse ones in
kestrov_tools.uncertainty are checked against, and the "before" of benchmarks/sds_time.py."""
import math


def noise_weights(a, observed, weights=None):
    """kestrov_tools.uncertainty.noise_weights written apart, over whole arrays: h and the score scale t e
    of every observation (see there for the three noise models)."""
    import numpy as np
    tau = np.asarray(a["alpha"]) / np.asarray(a["beta"])
    e = observed - np.asarray(a["fitted"])
    n = len(observed)
    w = np.ones(n) if weights is None else np.asarray(weights, dtype=float)
    if "outlier" in a:
        r, lam, T = np.asarray(a["outlier"]), np.asarray(a["outlier_precision"]), w * tau[a["samples"]]
        A, b = 1.5, 1 / a["k"]
        h = 1 - r + r * lam
        return (1 - r) * T + r * lam * T * (2 * b * lam / A - 1) - (T * e) ** 2 * r * (1 - r) * (1 - lam) ** 2, T * h * e
    if len(tau) == n:
        a0, b0, half = np.asarray(a["alpha"])[0] - 0.5, a["b0"], w * e ** 2 / 2
        h = w * (a0 + 0.5) * (b0 - half) / (b0 + half) ** 2
    else:
        tau = tau[a["samples"]]
        h = w * tau
    return h, w * tau * e


def slot_pairs(guides, targeting, x_slot, gene_of_guide, n_genes):
    """(observation, gene, z): z the sum of x over the observation's targeting slots of that gene
    (x_slot: the x of every slot)."""
    import numpy as np
    n, k = guides.shape
    rows = np.repeat(np.arange(n, dtype=np.int64), k)[targeting.ravel()]
    slots = guides.ravel()[targeting.ravel()]
    key, inverse = np.unique(rows * n_genes + gene_of_guide[slots], return_inverse=True)
    z = np.bincount(inverse.ravel(), x_slot.ravel()[targeting.ravel()], minlength=len(key))
    return key // n_genes, key % n_genes, z


def term_entries(a):
    """Per interaction term of every observation: (observation, key, cell), from the engine's counts
    and offsets into its term tables."""
    import numpy as np
    count = np.asarray(a["term_count"]).astype(np.int64)
    obs = np.repeat(np.arange(len(count)), count)
    within = np.arange(len(obs)) - np.repeat(np.cumsum(count) - count, count)
    key = np.asarray(a["term_keys"])[np.asarray(a["term_key_at"], dtype=np.int64)[obs] + within].astype(np.int64)
    cell = np.asarray(a["term_cells"])[np.asarray(a["term_cell_at"], dtype=np.int64)[obs] + within].astype(np.int64)
    return obs, key, cell


class Terms:
    """What the interaction terms hold of the y cells: per (cell u, gene g) entry a_ug, and h_u.
    An observation may hold several terms (one per gene subset); each is marginalised on its own."""

    def __init__(self, obs, gene, z, h, a):
        import numpy as np
        self.t_obs, key, self.t_cell = term_entries(a)
        self.t_r = np.asarray(a["r_m"])[key]
        self.w = np.asarray(a["s_w"])
        self.G = int(gene.max()) + 1 if len(gene) else 1
        p_s = np.asarray(a["p_s"], dtype=float).reshape(-1)
        p_s = p_s[np.asarray(a["cell_order"]).astype(np.int64) - 2] if p_s.size > 1 else np.full(len(self.w), p_s[0])
        self.h_u = p_s + np.bincount(self.t_cell, h[self.t_obs] * self.t_r ** 2, minlength=len(self.w))
        # (term, slot pair) entries: every term of an observation against every gene slot of it
        starts = np.searchsorted(obs, self.t_obs, side="left")
        ends = np.searchsorted(obs, self.t_obs, side="right")
        per = ends - starts
        self.e_term = np.repeat(np.arange(len(self.t_obs)), per)
        self.e_pair = np.repeat(starts, per) + (np.arange(per.sum()) - np.repeat(np.cumsum(per) - per, per))
        u = self.t_cell[self.e_term]
        key, self.inverse = np.unique(u * self.G + gene[self.e_pair], return_inverse=True)
        self.inverse = self.inverse.ravel()
        self.a = np.bincount(self.inverse, h[self.t_obs[self.e_term]] * self.t_r[self.e_term] * z[self.e_pair],
                             minlength=len(key))
        self.u, self.g = key // self.G, key % self.G


def profile_interactions(obs, z, terms):
    """z less what each observation's interaction terms absorb of it.

    Marginalising s_u (slab, weight w_u) out of the joint Gaussian of the y cells and s takes
    w_u a_u a_u^T / h_u off the y precision, with a_u = sum over u's observations of h r z and
    h_u = p_s + sum h r^2; the same as replacing z_o by z_o - w_u r_o a_u / h_u (summed over the
    observation's terms).
    """
    import numpy as np
    u = terms.t_cell[terms.e_term]
    taken = terms.w[u] * terms.t_r[terms.e_term] * terms.a[terms.inverse] / terms.h_u[u]
    return z - np.bincount(terms.e_pair, taken, minlength=len(z))


def slab_variance(terms, y_precision_inverse, cell_sample, sig):
    """Var s_u with the sample's y cells marginalised: 1 / (h_u - a_u^T P^-1 a_u), P the y precision
    with s fixed (the mean-field sig ignores how much of u's signal its genes' effects could carry)."""
    import numpy as np
    width = np.bincount(terms.u, minlength=len(terms.w)).max(initial=1)
    first = np.searchsorted(terms.u, terms.u, side="left")
    slot = np.arange(len(terms.u)) - first
    A = np.zeros((len(terms.w), width))
    Gs = np.zeros((len(terms.w), width), dtype=np.int64)
    A[terms.u, slot], Gs[terms.u, slot] = terms.a, terms.g
    q = np.zeros(len(terms.w))
    for l, Pinv in y_precision_inverse.items():
        cells = np.flatnonzero(cell_sample == l)
        if Pinv.ndim == 1:  # cell by cell: its diagonal
            q[cells] = (A[cells] ** 2 * Pinv[Gs[cells]]).sum(axis=1)
        else:
            g = Gs[cells]
            q[cells] = np.einsum("ui,uj,uij->u", A[cells], A[cells], Pinv[g[:, :, None], g[:, None, :]])
    info = terms.h_u - q
    return np.where(info > 0, 1 / np.maximum(info, 1e-300), sig), np.where(info > 0, q / terms.h_u, 0.0)


def y_variance(obs, gene, z, z_fixed_s, h, score, samples, n_genes, n_samples, p_y, joint_limit):
    """Var of every y cell (genes x samples) given x: the sandwich P^-1 (J + p_y I) P^-1 of the sample's
    cells jointly (P = p_y I + sum h z z^T, J = sum score^2 z z^T), cell by cell past joint_limit genes."""
    import numpy as np
    var = np.empty((n_genes, n_samples))
    fixed_s_inverse = {}  # per sample: the inverse y precision with s fixed (its diagonal past the limit)
    sample = samples[obs]
    for l in range(n_samples):
        at = np.flatnonzero(sample == l)
        o, g, zz = obs[at], gene[at], z[at]
        if n_genes <= joint_limit:
            prior = p_y * np.eye(n_genes)
            P = gram(o, g, zz, h, n_genes) + prior
            J = gram(o, g, zz, score ** 2, n_genes) + prior
            Pinv = np.linalg.inv(P)
            var[:, l] = np.einsum("ij,jk,ki->i", Pinv, J, Pinv)
            fixed_s_inverse[l] = np.linalg.inv(gram(o, g, z_fixed_s[at], h, n_genes) + prior)
        else:
            P = np.bincount(g, h[o] * zz ** 2, minlength=n_genes) + p_y
            J = np.bincount(g, score[o] ** 2 * zz ** 2, minlength=n_genes) + p_y
            var[:, l] = J / P ** 2
            fixed_s_inverse[l] = 1 / (np.bincount(g, h[o] * z_fixed_s[at] ** 2, minlength=n_genes) + p_y)
    return var, fixed_s_inverse


def gram(obs, gene, z, weight, n_genes):
    """sum_o weight_o z_o z_o^T (n_genes x n_genes) from the few (obs, gene, z) entries of each observation,
    grouped by observation: a product per pair of entries, not a dense row per observation."""
    import numpy as np
    first = np.flatnonzero(np.r_[True, obs[1:] != obs[:-1]])
    width = int(np.diff(np.r_[first, len(obs)]).max(initial=1))
    slot = np.arange(len(obs)) - np.repeat(first, np.diff(np.r_[first, len(obs)]))
    row = np.repeat(np.arange(len(first)), np.diff(np.r_[first, len(obs)]))
    genes = np.zeros((len(first), width), dtype=np.int64)
    values = np.zeros((len(first), width))
    genes[row, slot], values[row, slot] = gene, z
    wz = values * weight[obs[first]][:, None]
    key = (genes[:, :, None] * n_genes + genes[:, None, :]).ravel()
    return np.bincount(key, (wz[:, :, None] * values[:, None, :]).ravel(), minlength=n_genes * n_genes).reshape(
        n_genes, n_genes)


def x_variance(x, y, guides, targeting, samples, gene_of_guide, h, score, p_x, q=math.inf):
    """Var x given y, the sandwich of its own precision, and that of the pooled x. x per guide: both
    per guide. x per guide and sample (guides x samples): xbar from every sample's information P
    shrunk by q / (P + q), as the pooled update weighs it, and x_il = (N + q xbar) / (P + q)."""
    import numpy as np
    safe = np.where(targeting, guides, 0)
    slot_y2 = np.where(targeting, y[gene_of_guide[safe], samples[:, None]] ** 2, 0.0)
    if x.ndim == 1:
        P = np.bincount(safe.ravel(), (slot_y2 * h[:, None]).ravel(), minlength=len(x)) + p_x
        J = np.bincount(safe.ravel(), (slot_y2 * (score ** 2)[:, None]).ravel(), minlength=len(x)) + p_x
        return J / P ** 2, J / P ** 2
    I, L = x.shape
    cell = (safe * L + samples[:, None]).ravel()
    P = np.bincount(cell, (slot_y2 * h[:, None]).ravel(), minlength=I * L).reshape(I, L)
    J = np.bincount(cell, (slot_y2 * (score ** 2)[:, None]).ravel(), minlength=I * L).reshape(I, L)
    share = np.ones_like(P) if not math.isfinite(q) else q / (P + q)
    var_xbar = (p_x + (share ** 2 * J).sum(axis=1)) / (p_x + (share * P).sum(axis=1)) ** 2
    var_x = share ** 2 * var_xbar[:, None] + (0.0 if not math.isfinite(q) else J / (P + q) ** 2)
    return var_x, var_xbar


def effect_sds(a, guides, samples, observed, gene_of_guide, p_x, p_y, weights=None, controls=(), joint_limit=2000):
    """sd of each gene effect y_gl xbar_g (genes x samples) and of each guide's relative efficacy x_i / xbar_g,
    and the slab variance of each interaction cell with its genes' effects marginalised.

    y given x: the y cells of a sample share observations, so their posterior is a joint Gaussian, with the
    interaction terms marginalised out; the sandwich keeps it honest when the noise is not the model's.
    Then the delta method for the products with xbar (and x_i / xbar).
    """
    import numpy as np
    x, y = np.asarray(a["x_m"]), np.asarray(a["y_m"])
    G, L = y.shape
    h, score = noise_weights(dict(a, samples=samples), observed, weights)
    # Empty slots (-1) and control guides carry no x y term.
    targeting = (guides >= 0) & ~np.isin(gene_of_guide[np.maximum(guides, 0)], np.asarray(controls, dtype=np.int64))
    safe = np.maximum(guides, 0)
    x_slot = x[safe, samples[:, None]] if x.ndim == 2 else x[safe]
    obs, gene, z = slot_pairs(guides, targeting, x_slot, gene_of_guide, G)
    terms = Terms(obs, gene, z, h, a)
    var_y, fixed_s_inverse = y_variance(obs, gene, profile_interactions(obs, z, terms), z, h, score, samples, G, L, p_y,
                                        joint_limit)
    slab, held = slab_variance(terms, fixed_s_inverse, np.asarray(a["cell_sample"]), np.asarray(a["s_sig"]))
    var_x, var_pooled = x_variance(x, y, guides, targeting, samples, gene_of_guide, h, score, p_x,
                                   float(a.get("q", math.inf)))
    # The delta method from these variances is the package's own: the dense parts are what this checks.
    from kestrov_tools.uncertainty import delta_method
    return (*delta_method(a, x, y, var_x, var_pooled, var_y, gene_of_guide), slab, held)
