"""The calibrated sds as first written, dense per sample: the oracle the sparse ones in
kestrov_tools.uncertainty are checked against, and the "before" of benchmarks/sds_time.py; and each
interaction cell solved densely from a fit's observations table (joint_cells), the oracle of the calls."""
import math


def noise_weights(a, observed, weights=None):
    """kestrov_tools.uncertainty.noise_weights written apart, over whole arrays: h, the score scale t e and
    the fit's precision of every observation (see there for the three noise models)."""
    import numpy as np
    tau = np.asarray(a["alpha"]) / np.asarray(a["beta"])
    e = observed - np.asarray(a["fitted"])
    n = len(observed)
    w = np.ones(n) if weights is None else np.asarray(weights, dtype=float)
    if "outlier" in a:
        r, lam, T = np.asarray(a["outlier"]), np.asarray(a["outlier_precision"]), w * tau[a["samples"]]
        A, b = 1.5, 1 / a["k"]
        h = 1 - r + r * lam
        return ((1 - r) * T + r * lam * T * (2 * b * lam / A - 1) - (T * e) ** 2 * r * (1 - r) * (1 - lam) ** 2,
                T * h * e, T * h)
    if len(tau) == n:
        a0, b0, half = np.asarray(a["alpha"])[0] - 0.5, a["b0"], w * e ** 2 / 2
        h = w * (a0 + 0.5) * (b0 - half) / (b0 + half) ** 2
    else:
        tau = tau[a["samples"]]
        h = w * tau
    return h, w * tau * e, w * tau


def slot_pairs(guides, targeting, x_slot, gene_of_guide, n_genes, v_slot=None):
    """(observation, gene, z, Var z): z the sum of x over the observation's targeting slots of that gene
    (x_slot, v_slot: the x and Var x of every slot; Var z sums each guide's Var x times its count squared)."""
    import numpy as np
    n, k = guides.shape
    rows = np.repeat(np.arange(n, dtype=np.int64), k)[targeting.ravel()]
    slots = guides.ravel()[targeting.ravel()]
    key, inverse = np.unique(rows * n_genes + gene_of_guide[slots], return_inverse=True)
    z = np.bincount(inverse.ravel(), x_slot.ravel()[targeting.ravel()], minlength=len(key))
    v_z = np.zeros(len(key))
    if v_slot is not None:
        _, first, count = np.unique(rows * (guides.max() + 1) + slots, return_index=True, return_counts=True)
        np.add.at(v_z, inverse.ravel()[first], v_slot.ravel()[targeting.ravel()][first] * count ** 2)
    return key // n_genes, key % n_genes, z, v_z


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
    """What the interaction terms hold of the y cells: per (cell u, gene g) entry a_ug, and h_u, with the
    information h (for the y sds) and with the fit's precision p and <r^2> (for the calls); each cell's score
    sum r p e and sum p Var r.
    An observation may hold several terms (one per gene subset); each is marginalised on its own."""

    def __init__(self, obs, gene, z, h, p, score, a):
        import numpy as np
        self.t_obs, key, self.t_cell = term_entries(a)
        self.t_r, r_v = np.asarray(a["r_m"])[key], np.asarray(a["r_v"])[key]
        self.w = np.asarray(a["s_w"])
        self.G = int(gene.max()) + 1 if len(gene) else 1
        p_s = np.asarray(a["p_s"], dtype=float).reshape(-1)
        self.p_s = p_s[np.asarray(a["cell_order"]).astype(np.int64) - 2] if p_s.size > 1 else np.full(len(self.w), p_s[0])
        self.h_u = self.p_s + np.bincount(self.t_cell, h[self.t_obs] * self.t_r ** 2, minlength=len(self.w))
        self.h_fit = self.p_s + np.bincount(self.t_cell, p[self.t_obs] * (self.t_r ** 2 + r_v), minlength=len(self.w))
        self.spread = np.bincount(self.t_cell, p[self.t_obs] * r_v, minlength=len(self.w))
        self.score = np.bincount(self.t_cell, score[self.t_obs] * self.t_r, minlength=len(self.w))
        # (term, slot pair) entries: every term of an observation against every gene slot of it
        starts = np.searchsorted(obs, self.t_obs, side="left")
        ends = np.searchsorted(obs, self.t_obs, side="right")
        per = ends - starts
        self.e_term = np.repeat(np.arange(len(self.t_obs)), per)
        self.e_pair = np.repeat(starts, per) + (np.arange(per.sum()) - np.repeat(np.cumsum(per) - per, per))
        u = self.t_cell[self.e_term]
        key, self.inverse = np.unique(u * self.G + gene[self.e_pair], return_inverse=True)
        self.inverse = self.inverse.ravel()
        self.a, self.a_fit = (np.bincount(self.inverse, weight[self.t_obs[self.e_term]] * self.t_r[self.e_term] *
                                          z[self.e_pair], minlength=len(key)) for weight in (h, p))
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


def efficacy_columns(guides, targeting, samples, y, y_v, gene_of_guide):
    """(observation, guide, k y, k^2 <y^2>) once per distinct targeting guide of each observation: the
    prediction's derivative in the guide's x cell there (k the slots it fills, y its gene's cell)."""
    import numpy as np
    n, k = guides.shape
    rows = np.repeat(np.arange(n, dtype=np.int64), k)[targeting.ravel()]
    slots = guides.ravel()[targeting.ravel()]
    key, count = np.unique(rows * len(gene_of_guide) + slots, return_counts=True)
    obs, guide = key // len(gene_of_guide), key % len(gene_of_guide)
    cell = (gene_of_guide[guide], samples[obs])
    return obs, guide, count * y[cell], count ** 2 * (y[cell] ** 2 + y_v[cell])


def joint_precision(obs, gene, z, columns, p, samples, x_v, p_x, p_y, q, n_genes, n_samples, joint_limit):
    """Per sample, the calls' Gauss-Newton precision over its y cells and every guide's x cell there (genes
    first): F = prior + sum p J J^T, J = z for a y cell and k y for an x cell; the x cell's prior the precision
    1 / x_v less its own sample's data (sum p k^2 <y^2>), at least 1 / (1/q + 1/p_x); and which nodes sit in
    a component past joint_limit. Also each observation's J as (observation, local node, value)."""
    import numpy as np
    o_x, guide, slope, slope2 = columns
    n_guides = len(x_v)
    information = np.zeros((n_guides, n_samples))
    np.add.at(information, (guide, samples[o_x]), p[o_x] * slope2)
    cells = x_v if np.ndim(x_v) == 2 else np.repeat(np.asarray(x_v)[:, None], n_samples, axis=1)
    floor = 1 / (1 / q + 1 / p_x) if math.isfinite(q) else p_x
    x_prior = np.maximum(1 / cells - information, floor)
    entries = (np.r_[obs, o_x], np.r_[gene, n_genes + guide], np.r_[z, slope])
    order = np.argsort(entries[0], kind="stable")
    entries = tuple(v[order] for v in entries)
    n_local, per_sample = n_genes + n_guides, {}
    for l in range(n_samples):
        at = np.flatnonzero(samples[entries[0]] == l)
        F = gram(entries[0][at], entries[1][at], entries[2][at], p, n_local)
        large = components(F != 0) > joint_limit
        per_sample[l] = F + np.diag(np.r_[np.full(n_genes, p_y), x_prior[:, l]]), large
    return per_sample, entries


def joint_slab(terms, joint, entries, p, gradients, cell_sample, s_mean, n_genes):
    """Var s_u with its genes' effects and its guides' efficacies integrated out, the share f of its
    information they hold, and its mean given inclusion: 1 / (h_u - a^T F^-1 a) and <s_u> + (g_u - a^T F^-1 g)
    / (h_u - a^T F^-1 a), with F the sample's whole Gauss-Newton precision over y and x cells (joint_precision),
    a = sum p r J over u's observations, g the y cells' gradients and 0 for x, or for nodes in a component past
    the limit, F on the cell's own nodes there (see kestrov_tools.calls.posterior_sds.joint_slab)."""
    import numpy as np
    n = len(terms.w)
    q, along = np.zeros(n), np.zeros(n)
    o, node, value = entries
    inverses = {l: np.linalg.inv(F) for l, (F, _) in joint.items()}
    for u in range(n):
        l = int(cell_sample[u])
        (F, large), F_inv = joint[l], inverses[l]
        gradient = np.r_[gradients[l], np.zeros(len(F) - n_genes)]
        mine = np.isin(o, terms.t_obs[terms.t_cell == u])
        r_of = np.bincount(terms.t_obs[terms.t_cell == u], terms.t_r[terms.t_cell == u], minlength=len(p))
        a = np.bincount(node[mine], p[o[mine]] * r_of[o[mine]] * value[mine], minlength=len(F))
        held = np.unique(node[mine])
        own = held[large[held]]
        joint_nodes = held[~large[held]]
        q[u] = a[joint_nodes] @ F_inv[np.ix_(joint_nodes, joint_nodes)] @ a[joint_nodes]
        along[u] = a[joint_nodes] @ F_inv[joint_nodes] @ gradient
        if len(own):
            inverse = np.linalg.inv(F[np.ix_(own, own)])
            q[u] += a[own] @ inverse @ a[own]
            along[u] += a[own] @ inverse @ gradient[own]
    info = np.maximum(terms.h_fit - q, terms.p_s)
    return 1 / info, q / terms.h_fit, s_mean + (terms.score - (terms.p_s + terms.spread) * s_mean - along) / info


def components(pattern):
    """The size of the connected component of each node of a symmetric boolean matrix."""
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import connected_components
    import numpy as np
    _, label = connected_components(csr_matrix(pattern), directed=False)
    return np.bincount(label)[label]


def y_variance(obs, gene, z, z_fixed_s, v_z, h, score, p, samples, n_genes, n_samples, p_y, y, joint_limit,
               mu_y=0.0):
    """Var of every y cell (genes x samples) given x: the sandwich P^-1 (J + p_y I) P^-1 of the sample's
    cells jointly (P = p_y I + sum h z z^T, J = sum score^2 z z^T), and per sample the fit's y precision
    with s fixed (F = p_y I + sum p <z z^T>), the gradient of the log joint in each y cell and which cells
    sit in a block of more than joint_limit genes sharing observations, whose sd is each cell's own."""
    import numpy as np
    var = np.empty((n_genes, n_samples))
    fixed_s = {}
    sample = samples[obs]
    for l in range(n_samples):
        at = np.flatnonzero(sample == l)
        o, g, zz = obs[at], gene[at], z[at]
        prior = p_y * np.eye(n_genes)
        P, J, F = (gram(o, g, left, weight, n_genes) for left, weight in ((zz, h), (zz, score ** 2),
                                                                          (z_fixed_s[at], p)))
        large = components((P != 0) | (J != 0) | (F != 0)) > joint_limit
        spread = np.bincount(g, p[o] * v_z[at], minlength=n_genes)
        P, J, F = P + prior, J + prior, F + prior + np.diag(spread)
        Pinv = np.linalg.inv(P)
        var[:, l] = np.where(large, np.diag(J) / np.diag(P) ** 2, np.einsum("ij,jk,ki->i", Pinv, J, Pinv))
        gradient = np.bincount(g, score[o] * z_fixed_s[at], minlength=n_genes) - spread * y[:, l] - p_y * (y[:, l] - mu_y)
        fixed_s[l] = F, np.linalg.inv(F), gradient, large
    return var, fixed_s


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


def effect_sds(a, guides, samples, observed, gene_of_guide, p_x, p_y, weights=None, controls=(), joint_limit=2000,
               mu_y=0.0):
    """sd of each gene effect y_gl xbar_g (genes x samples) and of each guide's relative efficacy x_i / xbar_g,
    and of each interaction cell, with its genes' effects integrated out: its slab's variance, the share of
    its information they hold and its slab's mean (see kestrov_tools.uncertainty.joint_slab).

    y given x: the y cells of a sample share observations, so their posterior is a joint Gaussian, with the
    interaction terms marginalised out; the sandwich keeps it honest when the noise is not the model's.
    Then the delta method for the products with xbar (and x_i / xbar).
    """
    import numpy as np
    x, y = np.asarray(a["x_m"]), np.asarray(a["y_m"])
    G, L = y.shape
    h, score, p = noise_weights(dict(a, samples=samples), observed, weights)
    # Empty slots (-1) and control guides carry no x y term.
    targeting = (guides >= 0) & ~np.isin(gene_of_guide[np.maximum(guides, 0)], np.asarray(controls, dtype=np.int64))
    safe = np.maximum(guides, 0)
    x_slot, v_slot = (v[safe, samples[:, None]] if x.ndim == 2 else v[safe] for v in (x, np.asarray(a["x_v"])))
    obs, gene, z, v_z = slot_pairs(guides, targeting, x_slot, gene_of_guide, G, v_slot)
    terms = Terms(obs, gene, z, h, p, score, a)
    var_y, fixed_s = y_variance(obs, gene, profile_interactions(obs, z, terms), z, v_z, h, score, p, samples, G, L, p_y,
                                y, joint_limit, mu_y)
    s_mean = np.asarray(a["s_w"], dtype=float) * np.asarray(a["s_mu"], dtype=float)
    columns = efficacy_columns(guides, targeting, samples, y, np.asarray(a["y_v"]), gene_of_guide)
    joint, entries = joint_precision(obs, gene, z, columns, p, samples, np.asarray(a["x_v"]), p_x, p_y,
                                     float(a.get("q", math.inf)), G, L, joint_limit)
    slab, held, mean = joint_slab(terms, joint, entries, p, {l: fixed_s[l][2] for l in fixed_s},
                                  np.asarray(a["cell_sample"]), s_mean, G)
    var_x, var_pooled = x_variance(x, y, guides, targeting, samples, gene_of_guide, h, score, p_x,
                                   float(a.get("q", math.inf)))
    # The delta method from these variances is the package's own: the dense parts are what this checks.
    from kestrov_tools.calls.posterior_sds import delta_method
    return (*delta_method(a, x, y, var_x, var_pooled, var_y, gene_of_guide), slab, held, mean)


def joint_cells(result, gene_names, p_y=0.1, p_x=1.0, priors="calls"):
    """Every interaction cell solved on its own, densely, from the observations table: in its sample, every
    y cell, every guide's x cell and the cell's s jointly Gaussian, the prediction linearised at the fit's
    means (Gauss-Newton), with priors N(0, 1/p_y) (on the engine's scale), N(0, 1/p_s) and for an x cell the
    precision of its fit less its own sample's data (at least 1 / (1/q + 1/p_x)), each observation's value
    less its intercept (and order offset) and the other cells' terms (w mu r), of precision weight times the
    table's precision,
    r as the fit has it (Var(r) s^2 added to each squared residual); one Newton step from the fit's means,
    with the y cells' gradient of the expected log likelihood (Var(z_g) y_g^2 in each squared residual) and
    the x cells' 0. gene_names: the fit's gene of each code (kestrov_tools.columns). priors: p_s and rho of each
    order, the calls' (result.hyperparameters, "calls") or the engine's ("engine").

    Returns gene1..gene3 (sorted names, empty past the cell's order), sample, f (the share of the cell's
    information its genes' effects and guides' efficacies hold: a^T F^-1 a / h_u), var and mean of its slab,
    and w (the Bayes factor of the cell's s against none in that model)."""
    import numpy as np
    import pandas as pd
    raw, obs = result.raw, result.observations
    guide_names = list(result.guides.guide)
    gene_of = dict(zip(result.guides.guide, result.guides.gene))
    guide_index = {g: i for i, g in enumerate(guide_names)}
    targeted = set(result.genes.gene)  # control genes have no row
    samples = list(result.genes["sample"].unique())
    sample_of = obs["sample"].map({s: l for l, s in enumerate(samples)}).to_numpy()
    x, x_v = np.asarray(raw["x_m"]), np.asarray(raw["x_v"])
    genes = sorted(targeted)
    column = {g: j for j, g in enumerate(genes)}
    slots = [c for c in obs.columns if c.startswith("guide") and c[5:].isdigit()]
    code = {name: c for c, name in enumerate(gene_names)}
    y, y_v = (np.asarray(raw[name]) for name in ("y_m", "y_v"))
    Z, Z_v = np.zeros((2, len(obs), len(genes)))
    X, X2 = np.zeros((2, len(obs), len(guide_names)))  # k y and k^2 <y^2> of each guide's x cell
    for o, row in enumerate(obs[slots].itertuples(index=False)):
        held = [g for g in row if g and gene_of[g] in targeted]
        for guide in set(held):
            i, j, times = guide_index[guide], column[gene_of[guide]], held.count(guide)
            Z[o, j] += times * (x[i, sample_of[o]] if x.ndim == 2 else x[i])
            Z_v[o, j] += times ** 2 * (x_v[i, sample_of[o]] if x.ndim == 2 else x_v[i])
            y_cell = (code[gene_of[guide]], sample_of[o])
            X[o, i], X2[o, i] = times * y[y_cell], times ** 2 * (y[y_cell] ** 2 + y_v[y_cell])
    t_obs, key, t_cell = term_entries(raw)
    r, r_v = np.asarray(raw["r_m"])[key], np.asarray(raw["r_v"])[key]
    s_bar = np.asarray(raw["s_w"]) * np.asarray(raw["s_mu"])
    target = (obs.observed - obs.get("intercept", 0.0) - obs.get("offset", 0.0)).to_numpy() - np.bincount(t_obs, s_bar[t_cell] * r,
                                                                                 minlength=len(obs))
    precision = obs.precision.to_numpy() * (obs.weight.to_numpy() if "weight" in obs else 1.0)
    p_y = p_y / raw["scale"] ** 2
    order = np.asarray(raw["cell_order"]).astype(np.int64)
    engine_p_s, engine_rho = (np.asarray(raw[name], dtype=float).reshape(-1) for name in ("p_s", "rho"))
    q = float(raw.get("q", math.inf))
    floor = 1 / (1 / q + 1 / p_x) if math.isfinite(q) else p_x
    per_sample = {}
    for l in range(len(samples)):
        mine = np.flatnonzero(sample_of == l)
        seen = np.flatnonzero(np.any(Z[mine] != 0, axis=0))  # the other y cells stand apart, at their prior
        Z_l, W = Z[np.ix_(mine, seen)], precision[mine]
        F = Z_l.T @ (W[:, None] * Z_l) + np.diag(p_y + W @ Z_v[np.ix_(mine, seen)])
        # The calls' Gaussian: x cells beside the y cells, the prediction linearised (no Var z on F's diagonal),
        # each x cell's prior its fit precision less its own sample's data, the gradient that of the y cells.
        y_l = np.array([y[code[genes[j]], l] for j in seen])
        g_y = Z_l.T @ (W * target[mine]) - F @ y_l
        guided = np.flatnonzero(np.any(X[mine] != 0, axis=0))
        J = np.hstack([Z_l, X[np.ix_(mine, guided)]])
        cells = x_v[guided, l] if x_v.ndim == 2 else x_v[guided]
        x_prior = np.maximum(1 / cells - W @ X2[np.ix_(mine, guided)], floor)
        F_joint = J.T @ (W[:, None] * J) + np.diag(np.r_[np.full(len(seen), p_y), x_prior])
        per_sample[l] = mine, J, W, F_joint, np.r_[g_y, np.zeros(len(guided))], y_l
    rows = []
    for u in range(len(s_bar)):
        k = int(order[u])
        of_order = k - 2 if engine_p_s.size > 1 else 0
        prior_s, prior_in = ((result.hyperparameters["p_s_%d" % k], result.hyperparameters["rho_%d" % k])
                             if priors == "calls" else (engine_p_s[of_order], engine_rho[of_order]))
        mine, J, W, F, g, y_l = per_sample[int(raw["cell_sample"][u])]
        r_u, v_u = (np.bincount(t_obs, np.where(t_cell == u, v, 0.0), minlength=len(obs))[mine] for v in (r, r_v))
        e = target[mine] + r_u * s_bar[u]
        a, h_data = J.T @ (W * r_u), r_u @ (W * r_u) + W @ v_u
        M = np.block([[F, a[:, None]], [a[None, :], np.array([[h_data + prior_s]])]])
        g_s = r_u @ (W * e) - a[:len(y_l)] @ y_l - (h_data + prior_s) * s_bar[u]
        cov = np.linalg.inv(M)
        mean, var = s_bar[u] + (cov @ np.r_[g, g_s])[-1], cov[-1, -1]
        log_bf = 0.5 * np.log(prior_s * var) + mean ** 2 / (2 * var)
        w = 1 / (1 + np.exp(-(np.log(prior_in / (1 - prior_in)) + log_bf)))
        # f with the engine's p_s in h_u, as the tables' slab was first formed
        f = a @ np.linalg.solve(F, a) / (h_data + engine_p_s[of_order])
        names = sorted(gene_names[g] for g in np.asarray(raw["cell_genes"])[u] if g >= 0)
        rows.append(names + [""] * (3 - len(names)) + [samples[raw["cell_sample"][u]], f, var, mean, w])
    return pd.DataFrame(rows, columns=["gene1", "gene2", "gene3", "sample", "f", "var", "mean", "w"])
