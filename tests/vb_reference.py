"""A plain NumPy reading of the variational model: the oracle of the variational engine.

Written from docs/model.md, not from the engine: one factor at a time, in the engine's order
(guides and cells one by one in colour order, which is what updating a colour at once computes),
with <f^2> formed as docs/model.md writes it (Model). Small screens only.
"""
import math

import numpy as np
from scipy.optimize import brentq
from scipy.special import digamma, gammaln, expit, logit, log_ndtr

LOG_2PI = math.log(2 * math.pi)


def first_appearance_codes(keys):
    codes, index = [], {}
    for key in keys:
        codes.append(index.setdefault(key, len(index)))
    return np.array(codes, dtype=np.int64), list(index)


def greedy_colours(n_items, item_slots):
    """item_slots: per observation, the item of each slot. Smallest colour no neighbour has."""
    neighbours = [set() for _ in range(n_items)]
    for slots in item_slots:
        for a in slots:
            neighbours[a].update(b for b in slots if b != a)
    colour = [-1] * n_items
    for i in range(n_items):
        used = {colour[j] for j in neighbours[i] if colour[j] >= 0}
        colour[i] = next(c for c in range(len(used) + 1) if c not in used)
    return [[i for i in range(n_items) if colour[i] == c] for c in range(max(colour, default=-1) + 1)]


def best_scale(a, b, k, c, d):
    """Minimises f(l) = a e^2l - b e^l + k l + c e^-2l - d e^-l; returns (l, f(l) < f(0))."""
    f = lambda l: a * math.exp(2 * l) - b * math.exp(l) + k * l + c * math.exp(-2 * l) - d * math.exp(-l)
    l, fl = 0.0, f(0.0)
    for _ in range(100):
        g = 2 * a * math.exp(2 * l) - b * math.exp(l) + k - 2 * c * math.exp(-2 * l) + d * math.exp(-l)
        h = 4 * a * math.exp(2 * l) - b * math.exp(l) + 4 * c * math.exp(-2 * l) - d * math.exp(-l)
        step = -g / h if h > 0 else -math.copysign(1.0, g)
        step = max(-1.0, min(1.0, step))
        if not (h > 0 and abs(step) < 1e-3):  # near the optimum f is flat to rounding: trust Newton
            for _ in range(60):
                if f(l + step) < fl:
                    break
                step /= 2
            else:
                break
        l += step
        fl = f(l)
        if abs(step) < 1e-14:
            break
    return l, fl < f(0.0)


def best_shift_scale(a, b, k, c, d):
    """Minimises f(l) = a (e^l - 1)^2 + b (e^l - 1) + k l + c (e^-2l - 1) - d (e^-l - 1), the x cells of
    one gene and sample moved given xbar, as f(l) - f(0) (in expm1: a is huge where q is); returns (l,
    f(l) < f(0))."""
    def f(l):
        g = math.expm1(l)
        return a * g * g + b * g + k * l + c * math.expm1(-2 * l) - d * math.expm1(-l)

    l, fl = 0.0, 0.0
    for _ in range(100):
        e, g, ei, ei2 = math.exp(l), math.expm1(l), math.exp(-l), math.exp(-2 * l)
        grad = 2 * a * g * e + b * e + k - 2 * c * ei2 + d * ei
        h = 2 * a * (2 * e * e - e) + b * e + 4 * c * ei2 - d * ei
        step = -grad / h if h > 0 else -math.copysign(1.0, grad)
        step = max(-1.0, min(1.0, step))
        if not (h > 0 and abs(step) < 1e-3):
            for _ in range(60):
                if f(l + step) < fl:
                    break
                step /= 2
            else:
                break
        if not f(l + step) < math.inf:
            break
        l += step
        fl = f(l)
        if abs(step) < 1e-14:
            break
    return l, fl < 0


SETTLED = 1e-3  # the least step in log q or log p_r taken


def best_log(evidence, lo, hi, start=None, step=0.5):
    """The log value in [lo, hi] where evidence(l) = (value, slope) is largest. From no start: the best
    point of a grid a half apart, then bisection on the slope between its neighbours; from a start:
    steps doubling along the slope until it turns, then bisection."""
    if start is not None:
        at = min(max(start, lo), hi)
        slope = evidence(at)[1]
        if slope == 0:
            return at
        direction = 1.0 if slope > 0 else -1.0
        a = b = at
        size = step
        while True:
            nxt = min(max(a + direction * size, lo), hi)
            if nxt == a:
                return a
            slope = evidence(nxt)[1]
            b = nxt
            if slope * direction <= 0:
                break
            a = nxt
            size *= 2
        a, b = min(a, b), max(a, b)
    else:
        grid = [min(lo + k * step, hi) for k in range(int(math.ceil((hi - lo) / step)) + 1)]
        best = grid[int(np.argmax([evidence(l)[0] for l in grid]))]
        slope = evidence(best)[1]
        a = b = best
        if slope > 0:
            b = min(best + step, hi)
        if slope < 0:
            a = max(best - step, lo)
    for _ in range(60):
        if not a < b:
            break
        mid = (a + b) / 2
        if evidence(mid)[1] > 0:
            a = mid
        else:
            b = mid
    return (a + b) / 2


def within(l, least, most):
    """e^l, exactly the bound where l is one (as the engine's exp_within)."""
    return most if l >= math.log(most) else least if l <= math.log(least) else min(max(math.exp(l), least), most)


class KeyPrior:
    """p_r by the evidence with every r integrated out, from each key's last D = sum T <s^2> and N = sum T
    <s> E (r_sums), within [1, 1e8]; kept only where the ELBO rises."""

    def r_evidence(self, log_p):
        p, mu = math.exp(log_p), self.pr["mu_r"]
        D, N = self.r_sums
        h = p * mu + N
        m = h / (p + D)
        return (np.sum(np.log(p / (p + D)) + h * m - p * mu * mu) / 2,
                np.sum(D / (p + D) - p * (m - mu) ** 2) / 2)

    def learn_p_r(self, elbo):
        if len(self.mr) == 0:
            return elbo
        lo, hi = math.log(1.0), math.log(1e8)
        l = best_log(self.r_evidence, lo, hi, math.log(self.pr["p_r"]) if getattr(self, "p_r_searched", False) else None)
        self.p_r_searched = True
        p = within(l, 1.0, 1e8)
        if abs(math.log(p) - math.log(self.pr["p_r"])) < SETTLED:
            return elbo
        kept = self.mr.copy(), self.vr.copy(), self.pr["p_r"]
        D, N = self.r_sums
        self.pr["p_r"] = p
        self.mr, self.vr = (p * self.pr["mu_r"] + N) / (p + D), 1 / (p + D)
        now = self.elbo()
        if now >= elbo:
            return now
        self.mr, self.vr, self.pr["p_r"] = kept
        return elbo


def truncated_moments(loc, var):
    """Of N(loc, var) truncated to [0, inf): (mean, variance, z, lambda = phi(z)/Phi(z), log Phi(z)).
    Below z = -20, z + lambda and 1 - lambda (lambda + z) cancel: there Phi(z) (-z) / phi(z) = 1 - f U,
    f = 1/z^2, U = sum_m (-f)^m (2m+1)!!, V = (1 - U) / f, and the moments follow without cancelling."""
    sd = np.sqrt(var)
    z = np.asarray(loc / sd, float)
    deep = z < -20
    zd = np.where(deep, z, -20.0)
    f = 1 / zd ** 2
    odd = np.array([math.prod(range(1, 2 * m + 2, 2)) for m in range(12)], float)
    powers = (-f[..., None]) ** np.arange(10)
    U, V = powers @ odd[:10], powers @ odd[1:11]
    S = 1 - f * U
    log_cdf = np.where(deep, -zd ** 2 / 2 - LOG_2PI / 2 - np.log(-zd) + np.log(S), log_ndtr(z))
    lam = np.where(deep, -zd / S, np.exp(-z * z / 2 - LOG_2PI / 2 - log_ndtr(z)))
    shift = np.where(deep, -U / (zd * S), z + lam)
    shrink = np.where(deep, f * (V - 2 * U + f * U * U) / S ** 2, np.maximum(1 - lam * (lam + z), 0.0))
    return sd * shift, var * shrink, z, lam, log_cdf


class XbarDensity:
    """q(xbar) = N(xbar; a, 1/Lam) prod_l Phi((mu0_l + beta_l xbar) / sd_l) / C on a Gauss-Legendre
    grid over where it is within 60 nats of its top (split at the mode and at sharp truncation
    edges): nodes t, normalised weights w, log C."""

    NODES = np.polynomial.legendre.leggauss(64)

    def __init__(self, a, lam, mu0, beta, var):
        self.a, self.lam = a, lam
        self.mu0, self.beta, self.sd = np.asarray(mu0, float), np.asarray(beta, float), np.sqrt(np.asarray(var, float))
        g = self.log_density
        slope = lambda t: -lam * (t - a) + np.sum(self.beta / self.sd * truncated_moments(self.z(t), 1.0)[3])
        hi = a + 1 / math.sqrt(lam)
        while slope(hi) > 0:
            hi = a + 2 * (hi - a)
        mode = brentq(slope, a, hi, xtol=1e-15, rtol=1e-15) if slope(a) > 0 else a
        top, h = g(mode), 1e-6 / math.sqrt(lam)

        def reach(step):
            t = mode + step
            while g(t) > top - 60:
                step *= 2
                t = mode + step
            return t
        width = self.sd / self.beta
        scale = max(min(np.min(width), 1 / math.sqrt(lam)), 1e-300)
        lo, hi = reach(-scale), reach(scale)
        cuts = [lo, mode, hi]
        for e, wd in zip(-self.mu0 / self.beta, width):
            if wd < (hi - lo) / 16:
                cuts += [c for c in (e - 8 * wd, e, e + 8 * wd) if lo < c < hi]
        cuts = np.unique(cuts)
        x, w = self.NODES
        half, mid = np.diff(cuts) / 2, (cuts[1:] + cuts[:-1]) / 2
        self.t = (mid[:, None] + half[:, None] * x).ravel()
        logs = self.log_density(self.t)
        raw = (half[:, None] * w).ravel() * np.exp(logs - top)
        self.log_c = math.log(lam) / 2 - 0.5 * math.log(2 * math.pi) + top + math.log(raw.sum())
        self.w = raw / raw.sum()
        self.log_q = logs - (self.log_c - math.log(lam) / 2 + 0.5 * math.log(2 * math.pi))

    def z(self, t):
        return (self.mu0 + self.beta * np.asarray(t, float)[..., None]) / self.sd

    def log_density(self, t):
        return -self.lam * (np.asarray(t, float) - self.a) ** 2 / 2 + np.sum(truncated_moments(self.z(t), 1.0)[4], axis=-1)

    def cell(self, l):
        """x_l given each node: mean, variance, z, lambda, log Phi(z)."""
        if not hasattr(self, "cells"):
            self.cells = truncated_moments(self.mu0 + self.beta * self.t[:, None], self.sd ** 2)
        return tuple(v[:, l] for v in self.cells)


class PooledX:
    """Efficacies held at or above zero. x per guide and sample: x[i,l] ~ N(xbar_i, 1/q), xbar_i ~
    N(mu_x, 1/p_x), on the orthant where every x >= 0; one block per guide over xbar_i and all L of its
    cells: q(xbar) = N(mbar, vbar) prod_l Phi(z_l) / C and x_il | xbar ~ N(x0 + sx xbar, vu) on [0,
    inf). mx, vx are x's moments (and tm, tv xbar's), made afresh from the parameters. One x per guide:
    x ~ N(x0, vu) on [0, inf). Shared by both readings; x cell of (guide i, sample l) is i XL + l (XL =
    1: one x per guide)."""

    def setup_x(self, start, efficacy, q, learn_q, used_cells):
        self.XL = self.L if efficacy == "sample" and self.L > 1 else 1
        self.pooled = self.XL > 1
        self.q, self.learn_q_ = q, learn_q
        self.dens = [None] * self.I
        p_x = self.pr["p_x"]
        start = np.full(self.I, self.pr["mu_x"], float) if start is None else np.array(start, float)
        if not self.pooled:
            self.x0, self.vu = start, np.full(self.I, 1e-4 / p_x)
        else:
            self.mbar, self.vbar = start.copy(), np.full(self.I, 1e-4 / p_x)
            self.vu = np.full(self.I * self.L, 1e-4 / q)
            self.sx = np.ones(self.I * self.L)
            self.x0 = np.zeros(self.I * self.L)
            self.used = np.zeros(self.I * self.L, bool)
            self.used[np.asarray(used_cells, dtype=np.int64)] = True
            self.x_sums = {}  # x cell: (P, N) of its last pass
        self.refresh_x()

    def xc(self, i, l):
        return i * self.XL + (l if self.pooled else 0)

    def density(self, g):
        cells = slice(g * self.L, (g + 1) * self.L)
        return XbarDensity(self.mbar[g], 1 / self.vbar[g], self.x0[cells], self.sx[cells], self.vu[cells])

    def refresh_x(self, guides=None):
        if not self.pooled:
            self.mx, self.vx = truncated_moments(self.x0, self.vu)[:2] if self.orthant else (self.x0.copy(), self.vu.copy())
            return
        if not self.orthant:  # the Gaussian block: moments in closed form
            g = self.guide_of_cells()
            self.tm, self.tv = self.mbar.copy(), self.vbar.copy()
            self.mx = self.x0 + self.sx * self.mbar[g]
            self.vx = self.sx ** 2 * self.vbar[g] + self.vu
            return
        if guides is None:
            self.mx, self.vx = np.zeros(self.I * self.L), np.zeros(self.I * self.L)
            self.tm, self.tv = np.zeros(self.I), np.zeros(self.I)
            self.dens = [None] * self.I
            guides = range(self.I)
        for g in guides:
            q = self.dens[g] = self.density(g)
            self.tm[g] = q.w @ q.t
            self.tv[g] = q.w @ (q.t - self.tm[g]) ** 2
            for l in range(self.L):
                m, v = q.cell(l)[:2]
                x = g * self.L + l
                self.mx[x] = q.w @ m
                self.vx[x] = q.w @ (v + (m - self.mx[x]) ** 2)

    def solve_guide(self, g, sums):
        """Guide g's factor at the ELBO's maximiser given the data's P, N of each used x cell (sums {x
        cell: (P, N)}): the exact posterior of xbar_g and its x cells on the orthant."""
        pr = self.pr
        if not self.pooled:
            (x, (P, N)), = sums.items()
            self.vu[x], self.x0[x] = 1 / (pr["p_x"] + P), (pr["p_x"] * pr["mu_x"] + N) / (pr["p_x"] + P)
            self.refresh_x()
            return
        self.x_sums.update(sums)
        self.set_guide(g, sums, self.q)

    def set_guide(self, g, sums, q):
        pr = self.pr
        prec, num = pr["p_x"], pr["p_x"] * pr["mu_x"]
        for x in range(g * self.L, (g + 1) * self.L):
            P, N = sums.get(x, (0.0, 0.0))
            prec += q / (P + q) * P
            num += q / (P + q) * N
            self.sx[x], self.x0[x], self.vu[x] = q / (P + q), N / (P + q), 1 / (P + q)
        self.mbar[g], self.vbar[g] = num / prec, 1 / prec
        self.refresh_x([g])

    def guide_of_cells(self):
        return np.repeat(np.arange(self.I), self.L)

    def evidence(self, log_q):
        """The log evidence of every guide's last P, N with its efficacies integrated out over the whole
        line (terms that depend on q), and its slope in log q: log Z_i(q) of docs/model.md (Efficacy),
        summed: the proposal of q's step."""
        q, pr = math.exp(log_q), self.pr
        value = slope = 0.0
        for g in range(self.I):
            cells = [(self.x_sums[x]) for x in range(g * self.L, (g + 1) * self.L) if self.used[x]]
            if not cells:
                continue
            P, N = np.array(cells).T
            lam = pr["p_x"] + np.sum(q * P / (P + q))
            h = pr["p_x"] * pr["mu_x"] + np.sum(q * N / (P + q))
            value += (np.sum(np.log(q / (P + q)) + N ** 2 / (P + q)) + h * h / lam - math.log(lam)) / 2
            m = h / lam
            slope += np.sum(P / (P + q) - q * ((N - m * P) ** 2 + P ** 2 / lam) / (P + q) ** 2) / 2
        return value, slope

    def learn_q(self, elbo):
        """q proposed at the evidence's maximum in [1e-12, 1e12] (a grid a half apart in log q, then
        bisection on the slope), every guide's factor set for it; kept only where the ELBO rises."""
        lo, hi = math.log(1e-12), math.log(1e12)
        l = best_log(self.evidence, lo, hi, math.log(self.q) if getattr(self, "q_searched", False) else None)
        self.q_searched = True
        q = within(l, 1e-12, 1e12)
        if abs(math.log(q) - math.log(self.q)) < SETTLED:
            return elbo
        kept = [v.copy() for v in (self.mx, self.vx, self.sx, self.vu, self.x0, self.mbar, self.vbar, self.tm, self.tv)]
        kept += [self.q, list(self.dens)]
        self.q = q
        for g in range(self.I):
            self.set_guide(g, {x: self.x_sums[x] for x in range(g * self.L, (g + 1) * self.L) if self.used[x]}, q)
        now = self.elbo()
        if now >= elbo:
            return now
        self.mx, self.vx, self.sx, self.vu, self.x0, self.mbar, self.vbar, self.tm, self.tv, self.q, self.dens = kept
        return elbo

    def kl_x(self, kl_n):
        """KL of each guide's factor to its prior, from the definition: E log q - E log p over the nodes,
        the prior's density normalised by the orthant's mass (without the orthant: the Gaussians' KL)."""
        pr = self.pr
        p, mu = pr["p_x"], pr["mu_x"]
        if not self.orthant:
            if not self.pooled:
                return kl_n(self.x0, self.vu, mu, p)
            d, _ = self.cell_moments(np.arange(self.I * self.L) // self.L, np.arange(self.I * self.L) % self.L)
            return kl_n(self.mbar, self.vbar, mu, p) + np.sum(self.q * d - 1 - np.log(self.q * self.vu)) / 2
        if not self.pooled:
            m, v, z, lam, log_cdf = truncated_moments(self.x0, self.vu)
            e_log_q = -log_cdf - np.log(2 * math.pi * self.vu) / 2 - (1 - z * lam) / 2
            e_log_p = np.log(p / (2 * math.pi)) / 2 - p * (v + (m - mu) ** 2) / 2 - log_ndtr(mu * math.sqrt(p))
            return float(np.sum(e_log_q - e_log_p))
        orthant = XbarDensity(mu, p, np.zeros(self.L), np.ones(self.L), np.full(self.L, 1 / self.q)).log_c
        total = 0.0
        for g in range(self.I):
            d = self.dens[g]
            per_node = d.log_q - (math.log(p / (2 * math.pi)) / 2 - p * (d.t - mu) ** 2 / 2)
            for l in range(self.L):
                m, v, z, lam, log_cdf = d.cell(l)
                var = self.vu[g * self.L + l]
                e_log_q = -log_cdf - math.log(2 * math.pi * var) / 2 - (1 - z * lam) / 2
                e_log_p = math.log(self.q / (2 * math.pi)) / 2 - self.q * (v + (m - d.t) ** 2) / 2
                per_node = per_node + e_log_q - e_log_p
            total += d.w @ per_node + orthant
        return total

    def seen_guides(self):
        """The guides some observation holds in a targeting slot: the others stay at their prior, out of
        their gene's moves."""
        seen = np.zeros(self.I, bool)
        for s in self.slots:
            seen[list(s)] = True
        return seen

    def cell_moments(self, g, l):
        """E (x - xbar)^2, E (x - xbar) xbar of cell (g, l) (arrays of them without the orthant)."""
        if not self.orthant:
            x = g * self.L + l
            off, lean = self.x0[x] + (self.sx[x] - 1) * self.mbar[g], self.sx[x] - 1
            return off ** 2 + lean ** 2 * self.vbar[g] + self.vu[x], off * self.mbar[g] + lean * self.vbar[g]
        d = self.dens[g]
        m, v = d.cell(l)[:2]
        return d.w @ (v + (m - d.t) ** 2), d.w @ ((m - d.t) * d.t)

    def rescale_genes(self):
        pr, L = self.pr, self.L
        seen = self.seen_guides()
        for g in range(self.G):
            guides = np.nonzero((self.gene == g) & seen)[0]
            if len(guides) == 0:
                continue
            cells = np.arange(g * L, (g + 1) * L)
            C, D = (self.vy[cells] + self.my[cells] ** 2).sum(), self.my[cells].sum()
            if not self.pooled:
                A, B = (self.vx[guides] + self.mx[guides] ** 2).sum(), self.mx[guides].sum()
                a, k = pr["p_x"] * A / 2, len(cells) - len(guides)
            else:
                A, B = (self.tv[guides] + self.tm[guides] ** 2).sum(), self.tm[guides].sum()
                xs = (guides[:, None] * L + np.arange(L)).ravel()
                E = sum(self.cell_moments(x // L, x % L)[0] for x in xs)
                a = pr["p_x"] * A / 2 + self.q * E / 2
                k = len(cells) - len(guides) - len(xs)
            lam, better = best_scale(a, pr["p_x"] * pr["mu_x"] * B, k, pr["p_y"] * C / 2, pr["p_y"] * pr["mu_y"] * D)
            if better:
                s = math.exp(lam)
                if self.pooled:
                    self.mbar[guides] *= s
                    self.vbar[guides] *= s * s
                    xs = (guides[:, None] * L + np.arange(L)).ravel()
                    self.x0[xs] *= s
                    self.vu[xs] *= s * s
                    self.refresh_x(guides)
                else:
                    self.x0[guides] *= s
                    self.vu[guides] *= s * s
                    self.refresh_x()
                self.my[cells] /= s
                self.vy[cells] /= s * s
        self.step("rescale genes")
        if not self.pooled:
            return
        for g in range(self.G):
            guides = np.nonzero(self.gene == g)[0]
            for l in range(L):
                xs = guides * L + l
                keep = self.used[xs]
                xs, gs = xs[keep], guides[keep]
                if len(xs) == 0:
                    continue
                y = g * L + l
                A = np.sum(self.vx[xs] + self.mx[xs] ** 2)
                D1 = sum(sum(self.cell_moments(x // L, l)) for x in xs)
                lam, better = best_shift_scale(self.q * A / 2, self.q * D1, 1 - len(xs),
                                               pr["p_y"] * (self.vy[y] + self.my[y] ** 2) / 2,
                                               pr["p_y"] * pr["mu_y"] * self.my[y])
                if better:
                    s = math.exp(lam)
                    self.x0[xs] *= s
                    self.sx[xs] *= s
                    self.vu[xs] *= s * s
                    self.refresh_x(gs)
                    self.my[y] /= s
                    self.vy[y] /= s * s
        self.step("rescale gene samples")

    def x_results(self):
        """x_m, x_v as the engine reports them: (guides, samples), a cell not used holding its
        predictive; xbar_m, xbar_v (xbar's mean and variance); q."""
        if not self.pooled:
            return self.mx, self.vx, self.mx, self.vx, math.inf
        return self.mx.reshape(self.I, self.L), self.vx.reshape(self.I, self.L), self.tm, self.tv, self.q


class Reference(PooledX, KeyPrior):
    def __init__(self, guides, samples, values, genes, mu_x=1.0, p_x=1.0, mu_y=0.0, p_y=0.1, mu_r=1.0, p_r=10.0,
                 a0=1.0, rho=0.5, p_s=1.0, b0=None, learn_rho=True, learn_p_s=True, learn_b0=True,
                 noise="observation", x=None, y=None, efficacy="sample", q=10.0, learn_q=True,
                 learn_p_r=False, nonnegative_efficacy=False):
        self.orthant = nonnegative_efficacy
        self.i = np.asarray(guides, dtype=np.int64).reshape(-1, 3)
        self.l = np.asarray(samples, dtype=np.int64)
        self.d = np.asarray(values, dtype=float)
        self.gene = np.asarray(genes, dtype=np.int64)
        n = self.n = len(self.d)
        self.L = int(self.l.max()) + 1
        self.G = int(self.gene.max()) + 1
        self.I = len(self.gene)
        self.c = self.gene[self.i] * self.L + self.l[:, None]  # y cell of every slot
        self.t, triples = first_appearance_codes(tuple(sorted(row)) for row in self.i.tolist())
        self.triple_guides = np.array(triples, dtype=np.int64).reshape(-1, 3)
        gene_sets = [tuple(sorted(self.gene[list(row)])) for row in self.i.tolist()]
        gs_obs, self.sets = first_appearance_codes(gene_sets)
        self.u, cells = first_appearance_codes(zip(gs_obs.tolist(), self.l.tolist()))
        self.cell_set = np.array([s for s, _ in cells], dtype=np.int64)
        self.cell_sample = np.array([l for _, l in cells], dtype=np.int64)
        self.triple_set = np.zeros(len(triples), dtype=np.int64)
        self.triple_set[self.t] = gs_obs
        self.pr = dict(mu_x=mu_x, p_x=p_x, mu_y=mu_y, p_y=p_y, mu_r=mu_r, p_r=p_r, a0=a0)
        self.rho, self.p_s = rho, p_s
        var = float(np.var(self.d)) if n else 0.0
        self.b0 = b0 if b0 is not None else a0 * (var if var > 0 and math.isfinite(var) else 1.0)
        self.learn = dict(rho=learn_rho, p_s=learn_p_s, b0=learn_b0)
        self.noise = noise

        self.setup_x(x, efficacy, q, learn_q, (self.i * self.L + self.l[:, None]).ravel())
        self.learn_p_r_ = learn_p_r
        self.xi = self.xc(self.i, self.l[:, None])  # x cell of every slot
        self.slots, self.cells, self.xcells = self.i.tolist(), self.c.tolist(), self.xi.tolist()
        self.my = np.full(self.G * self.L, mu_y, float) if y is None else np.array(y, float).reshape(-1)
        self.vy = np.full(self.G * self.L, 1e-4 / p_y)
        T, U = len(triples), len(cells)
        self.mr, self.vr = np.full(T, mu_r), np.full(T, 1 / p_r)
        self.w, self.mu, self.sig = np.full(U, rho), np.zeros(U), np.full(U, 1 / p_s)
        if noise == "observation":
            self.alpha = np.full(n, a0 + 0.5)
        else:
            self.alpha = a0 + np.bincount(self.l, minlength=self.L) / 2
        self.beta = self.alpha * self.b0 / a0

        self.x_colours = greedy_colours(self.I, self.i.tolist())
        self.y_colours = greedy_colours(self.G * self.L, self.c.tolist())
        self.steps = []  # (name, ELBO) after every step when tracing
        self.trace = False

    # expectations
    def etau(self):
        e = self.alpha / self.beta
        return e if self.noise == "observation" else e[self.l]

    def es(self):
        return self.w * self.mu

    def es2(self):
        return self.w * (self.mu ** 2 + self.sig)

    def main(self):
        return (self.mx[self.xi] * self.my[self.c]).sum(axis=1)

    def rest_of_main(self):
        """d less every term but the main effect."""
        return self.d - self.mr[self.t] * self.es()[self.u]

    def moments(self):
        """F and F2 of every observation, as the page writes them."""
        rs = self.mr[self.t] * self.es()[self.u]
        F = self.main() + rs
        F2 = np.zeros(self.n)
        for p in range(3):
            for q in range(3):
                same_g = self.i[:, p] == self.i[:, q]
                same_c = self.c[:, p] == self.c[:, q]
                xx = self.mx[self.xi[:, p]] * self.mx[self.xi[:, q]] + same_g * self.vx[self.xi[:, p]]
                yy = self.my[self.c[:, p]] * self.my[self.c[:, q]] + same_c * self.vy[self.c[:, p]]
                F2 += xx * yy
        F2 += 2 * rs * self.main() + (self.mr[self.t] ** 2 + self.vr[self.t]) * self.es2()[self.u]
        return F, F2

    def R2(self):
        F, F2 = self.moments()
        return self.d ** 2 - 2 * self.d * F + F2

    # updates
    def update_x(self, colour):
        tau, rs = self.etau(), self.mr[self.t] * self.es()[self.u]
        for g in colour:
            sums = {}
            for o in np.nonzero((self.i == g).any(axis=1))[0]:
                slots = self.i[o] == g
                k = slots.sum()
                c = self.c[o][slots][0]
                ey, ey2 = self.my[c], self.my[c] ** 2 + self.vy[c]
                other = sum(self.mx[self.xi[o, q]] * (ey * self.my[self.c[o, q]] + (self.c[o, q] == c) * self.vy[c])
                            for q in range(3) if not slots[q])
                P, N = sums.get(self.xc(g, self.l[o]), (0.0, 0.0))
                sums[self.xc(g, self.l[o])] = (P + tau[o] * k * k * ey2, N + tau[o] * k * (ey * (self.d[o] - rs[o]) - other))
            self.solve_guide(g, sums or {self.xc(g, 0): (0.0, 0.0)} if not self.pooled else sums)

    def update_y(self, colour):
        tau, rs = self.etau(), self.mr[self.t] * self.es()[self.u]
        for c in colour:
            prec, num = self.pr["p_y"], self.pr["p_y"] * self.pr["mu_y"]
            for o in np.nonzero((self.c == c).any(axis=1))[0]:
                P = self.c[o] == c
                X = self.mx[self.xi[o][P]].sum()
                X2 = X ** 2 + sum(np.sum(self.xi[o][P] == x) ** 2 * self.vx[x] for x in set(self.xi[o][P].tolist()))
                rest = sum(self.mx[self.xi[o, q]] * self.my[self.c[o, q]] for q in range(3) if not P[q])
                prec += tau[o] * X2
                num += tau[o] * X * (self.d[o] - rest - rs[o])
            self.vy[c], self.my[c] = 1 / prec, num / prec

    def update_r(self):
        tau, main = self.etau(), self.main()
        D = np.bincount(self.t, tau * self.es2()[self.u], len(self.mr))
        N = np.bincount(self.t, tau * self.es()[self.u] * (self.d - main), len(self.mr))
        self.r_sums = D, N
        self.vr, self.mr = 1 / (self.pr["p_r"] + D), (self.pr["p_r"] * self.pr["mu_r"] + N) / (self.pr["p_r"] + D)

    def update_s(self):
        tau, main = self.etau(), self.main()
        er2 = self.mr ** 2 + self.vr
        self.sig = 1 / (self.p_s + np.bincount(self.u, tau * er2[self.t], len(self.w)))
        self.mu = self.sig * np.bincount(self.u, tau * self.mr[self.t] * (self.d - main), len(self.w))
        self.w = expit(logit(self.rho) + np.log(self.p_s * self.sig) / 2 + self.mu ** 2 / (2 * self.sig))

    def update_tau(self):
        R2 = self.R2()
        if self.noise == "observation":
            self.beta = self.b0 + R2 / 2
        else:
            self.beta = self.b0 + np.bincount(self.l, R2, self.L) / 2

    def learn_b0(self):
        e = self.alpha / self.beta
        self.b0 = len(e) * self.pr["a0"] / e.sum()

    def rescale(self, with_sets):
        pr = self.pr
        self.rescale_genes()
        if not with_sets:
            return
        for S in range(len(self.sets)):
            triples = np.nonzero(self.triple_set == S)[0]
            cells = np.nonzero(self.cell_set == S)[0]
            A, B = (self.vr[triples] + self.mr[triples] ** 2).sum(), self.mr[triples].sum()
            C = (self.w[cells] * (self.mu[cells] ** 2 + self.sig[cells])).sum()
            lam, better = best_scale(pr["p_r"] * A / 2, pr["p_r"] * pr["mu_r"] * B, self.w[cells].sum() - len(triples),
                                     self.p_s * C / 2, 0.0)
            if better:
                s = math.exp(lam)
                self.mr[triples] *= s
                self.vr[triples] *= s * s
                self.mu[cells] /= s
                self.sig[cells] /= s * s
        self.step("rescale gene sets")

    # ELBO
    def elbo(self):
        a0, b0 = self.pr["a0"], self.b0
        tau = self.etau()
        logtau = digamma(self.alpha) - np.log(self.beta)
        if self.noise != "observation":
            logtau = logtau[self.l]
        like = np.sum(logtau / 2 - LOG_2PI / 2 - tau * self.R2() / 2)
        a, b = self.alpha, self.beta
        kl_tau = np.sum((a - a0) * digamma(a) - gammaln(a) + gammaln(a0) + a0 * (np.log(b) - math.log(b0)) + a * (b0 - b) / b)

        def kl_n(m, v, mu, p):
            return np.sum((p * (v + (m - mu) ** 2) - 1 - np.log(p * v)) / 2)

        pr = self.pr
        kl = self.kl_x(kl_n) + kl_n(self.my, self.vy, pr["mu_y"], pr["p_y"]) \
            + kl_n(self.mr, self.vr, pr["mu_r"], pr["p_r"])
        w = self.w
        with np.errstate(divide="ignore", invalid="ignore"):
            ent = np.where(w > 0, w * np.log(w / self.rho), 0.0) + np.where(w < 1, (1 - w) * np.log((1 - w) / (1 - self.rho)), 0.0)
        kl_s = np.sum(w * (self.p_s * (self.sig + self.mu ** 2) - 1 - np.log(self.p_s * self.sig)) / 2 + ent)
        return like - kl_tau - kl - kl_s

    def mae(self):
        return float(np.mean(np.abs(self.d - self.moments()[0])))

    def step(self, name):
        if self.trace:
            self.steps.append((name, self.elbo()))

    def iterate(self, full):
        self.rescale(full)
        for colour in self.x_colours:
            self.update_x(colour)
            self.step("x")
        for colour in self.y_colours:
            self.update_y(colour)
            self.step("y")
        if full:
            self.update_r()
            self.step("r")
            self.update_s()
            self.step("s")
            if self.learn["rho"]:
                self.rho = float(np.clip(self.w.mean(), 1e-12, 1 - 1e-12))
                self.step("rho")
            if self.learn["p_s"] and self.w.sum() > 0:
                self.p_s = float(self.w.sum() / self.es2().sum())
                self.step("p_s")
        self.update_tau()
        self.step("tau")
        if self.learn["b0"]:
            self.learn_b0()
            self.step("b0")
        return self.by_evidence(full), self.mae()

    def by_evidence(self, full):
        """The iteration's end: q and p_r by their evidence where learned; the ELBO after."""
        elbo = self.elbo()
        if self.pooled and self.learn_q_:
            elbo = self.learn_q(elbo)
            self.step("q")
        if full and self.learn_p_r_:
            elbo = self.learn_p_r(elbo)
            self.step("p_r")
        return elbo

    def fit(self, max_iterations=500, warmup=50, tol=1e-6):
        elbo, history, full, warm = -math.inf, [], warmup == 0, 0
        while len(history) < max_iterations:
            new, mae = self.iterate(full)
            history.append((new, mae))
            gain = (new - elbo) / self.n
            elbo = new
            if not full:
                warm += 1
                if gain < tol or warm >= warmup:
                    full = True
            elif gain < tol:
                return history, True
        return history, False


def term_masks(m, every_order, max_order):
    """Subsets of m sorted genes that get a term, as bit masks in ascending order."""
    full = (1 << m) - 1
    return [mask for mask in range(1, 1 << m)
            if 2 <= bin(mask).count("1") <= max_order and (every_order or mask == full)]


class ScreenReference(Reference):
    """The model of screens as they are run: one to four guide slots (-1 empty), controls, weights,
    replicates, an intercept per sample, and interaction terms for every gene subset of two or more
    (interactions="orders") or for the whole gene set only ("set"), with rho and p_s per order."""

    def __init__(self, guides, samples, values, genes, controls=None, weights=None, intercept=True, p_b=1e-6,
                 interactions="orders", max_order=4, mu_x=1.0, p_x=1.0, mu_y=0.0, p_y=0.1, mu_r=1.0, p_r=10.0,
                 a0=1.0, rho=0.5, p_s=1.0, b0=None, learn_rho=True, learn_p_s=True, learn_b0=True,
                 noise="observation", x=None, y=None, pi=0.01, k=0.1, learn_pi=True, learn_k=True, efficacy="sample",
                 q=10.0, learn_q=True, learn_p_r=False, order_offsets=False, nonnegative_efficacy=False):
        self.orthant = nonnegative_efficacy
        rows = np.asarray(guides, dtype=np.int64)
        self.l = np.asarray(samples, dtype=np.int64)
        self.d = np.asarray(values, dtype=float)
        self.gene = np.asarray(genes, dtype=np.int64)
        n = self.n = len(self.d)
        self.L = int(self.l.max()) + 1
        self.G = int(self.gene.max()) + 1
        self.I = len(self.gene)
        control = np.zeros(self.G, bool)
        if controls is not None:
            control[np.asarray(controls, dtype=np.int64)] = True
        self.wt = np.ones(n) if weights is None else np.asarray(weights, dtype=float)
        self.intercept, self.p_b = intercept, p_b
        # targeting guides of every observation, in slot order; their y cells
        self.slots = [[i for i in row if i >= 0 and not control[self.gene[i]]] for row in rows.tolist()]
        self.cells = [[self.gene[i] * self.L + l for i in s] for s, l in zip(self.slots, self.l.tolist())]

        construct, constructs = first_appearance_codes(tuple(sorted(s)) for s in self.slots)
        group_index, self.set_genes, key_index, self.key_guides, self.key_set = {}, [], {}, [], []
        set_index, group_sets, construct_terms = {}, {}, []
        for guides_c in constructs:
            genes_c = sorted({int(self.gene[i]) for i in guides_c})
            masks = term_masks(len(genes_c), interactions == "orders", max_order)
            group = group_index.setdefault(tuple(genes_c), len(group_index))
            if group not in group_sets:
                group_sets[group] = []
                for mask in masks:
                    subset = tuple(g for p, g in enumerate(genes_c) if mask >> p & 1)
                    if subset not in set_index:
                        set_index[subset] = len(set_index)
                        self.set_genes.append(subset)
                    group_sets[group].append(set_index[subset])
            keys = []
            for j, mask in enumerate(masks):
                chosen = {g for p, g in enumerate(genes_c) if mask >> p & 1}
                key = tuple(sorted(i for i in guides_c if self.gene[i] in chosen))
                if key not in key_index:
                    key_index[key] = len(key_index)
                    self.key_guides.append(key)
                    self.key_set.append(group_sets[group][j])
                keys.append(key_index[key])
            construct_terms.append((group, keys))
        top, tops = first_appearance_codes((construct_terms[c][0], l) for c, l in zip(construct.tolist(), self.l.tolist()))
        cell_index, self.cell_set, self.cell_sample, top_cells = {}, [], [], []
        for group, l in tops:
            cells = []
            for s in group_sets[group]:
                if (s, l) not in cell_index:
                    cell_index[(s, l)] = len(cell_index)
                    self.cell_set.append(s)
                    self.cell_sample.append(l)
                cells.append(cell_index[(s, l)])
            top_cells.append(cells)
        # (key, cell) of every term of every observation
        self.terms = [list(zip(construct_terms[c][1], top_cells[v])) for c, v in zip(construct.tolist(), top.tolist())]
        self.key_set, self.cell_set = np.array(self.key_set, dtype=np.int64), np.array(self.cell_set, dtype=np.int64)
        self.cell_sample = np.array(self.cell_sample, dtype=np.int64)
        self.set_order = np.array([len(s) for s in self.set_genes], dtype=np.int64)
        self.cell_order = self.set_order[self.cell_set] if len(self.cell_set) else np.zeros(0, np.int64)

        self.pr = dict(mu_x=mu_x, p_x=p_x, mu_y=mu_y, p_y=p_y, mu_r=mu_r, p_r=p_r, a0=a0)
        self.rho, self.p_s = np.full(5, float(rho)), np.full(5, float(p_s))
        var = float(np.var(self.d))
        self.b0 = b0 if b0 is not None else a0 * (var if var > 0 and math.isfinite(var) else 1.0)
        self.learn = dict(rho=learn_rho, p_s=learn_p_s, b0=learn_b0)
        self.noise = noise
        self.setup_x(x, efficacy, q, learn_q, [i * self.L + l for s, l in zip(self.slots, self.l.tolist()) for i in s])
        self.learn_p_r_ = learn_p_r
        self.xcells = [[self.xc(i, l) for i in s] for s, l in zip(self.slots, self.l.tolist())]
        self.my = np.full(self.G * self.L, mu_y, float) if y is None else np.array(y, float).reshape(-1)
        self.vy = np.full(self.G * self.L, 1e-4 / p_y)
        K, U = len(self.key_guides), len(self.cell_set)
        self.mr, self.vr = np.full(K, mu_r), np.full(K, 1 / p_r)
        self.w, self.mu, self.sig = np.full(U, float(rho)), np.zeros(U), np.full(U, 1 / p_s)
        self.mb, self.vb = np.zeros(self.L), np.full(self.L, 1e-4 if intercept else 0.0)
        # offsets per sample and order (distinct targeted genes) 2..4 where the sample has control-only
        # constructs, singles and constructs of that order
        self.order = np.array([len({int(self.gene[i]) for i in s}) for s in self.slots], dtype=np.int64)
        seen = np.zeros((self.L, 5), bool)
        seen[self.l, self.order] = True
        self.fitted_o = seen & seen[:, :1] & seen[:, 1:2] & (np.arange(5) >= 2) & bool(intercept and order_offsets)
        self.mo, self.vo = np.zeros((self.L, 5)), np.where(self.fitted_o, 1e-4, 0.0)
        if noise == "observation":
            self.alpha = np.full(n, a0 + 0.5)
        else:
            self.alpha = a0 + np.bincount(self.l, minlength=self.L) / 2
        self.beta = self.alpha * self.b0 / a0
        # contaminated noise: q(z_o) = Bernoulli(r_o), z_o = 1 an outlier of precision lambda_o w tau_l,
        # lambda_o ~ Gamma(nu / 2, nu / (2 k)), q(lambda_o | z_o = 1) = Gamma(nu / 2 + 1/2, B_o) of mean lam;
        # r = 0 until the full model (h = 1: one precision per sample), q(lambda) the prior
        self.r, self.pi, self.k, self.nu = np.zeros(n), np.full(self.L, float(pi)), float(k), 2.0
        self.lam = np.full(n, float(k))
        self.learn.update(pi=learn_pi, k=learn_k)
        with_slots = np.array([len(s) > 0 for s in self.slots])
        counts = np.array([len(s) for s in self.slots], float)
        per = np.bincount(self.l, with_slots, self.L)
        self.m_slots = np.where(per > 0, np.bincount(self.l, counts, self.L) / np.maximum(per, 1), 0.0)

        self.x_colours = greedy_colours(self.I, self.slots)
        self.y_colours = greedy_colours(self.G * self.L, self.cells)
        self.key_colours = greedy_colours(K, [[t for t, _ in ts] for ts in self.terms])
        self.cell_colours = greedy_colours(U, [[u for _, u in ts] for ts in self.terms])
        self.steps, self.trace = [], False

    # expectations
    def etau(self):
        """w <tau> of every observation (w h <tau_l> with contaminated noise)."""
        e = self.alpha / self.beta
        return self.wt * (e if self.noise == "observation" else e[self.l]) * self.h()

    def h(self):
        """<lambda^z_o> = 1 - r + r <lambda | z = 1>: 1 but for contaminated noise."""
        return 1 - self.r + self.r * self.lam if self.noise == "contaminated" else np.ones(self.n)

    def lambda_prior(self):
        """a, A, b: the prior Gamma(a, b) of lambda and the shape A of an outlier's q(lambda)."""
        a = self.nu / 2
        return a, a + 0.5, a / self.k

    def update_outliers(self):
        """B = b + w <tau_l> R2 / 2, then r at its maximiser given that q(lambda | 1):
        logit r = logit pi_l + <log lambda> / 2 - (<lambda> - 1) w <tau_l> R2 / 2 - KL(q(lambda | 1) || p(lambda))."""
        a, A, b = self.lambda_prior()
        c = self.wt * (self.alpha / self.beta)[self.l] * self.R2() / 2
        B = b + c
        self.lam = A / B
        log_lam = digamma(A) - np.log(B)
        kl = (A - a) * digamma(A) - gammaln(A) + gammaln(a) + a * (np.log(B) - math.log(b)) + A * (b - B) / B
        self.r = expit(logit(self.pi[self.l]) + log_lam / 2 - (self.lam - 1) * c - kl)

    def learn_pi(self):
        count = np.bincount(self.l, minlength=self.L)
        mean = np.bincount(self.l, self.r, self.L) / np.maximum(count, 1)
        self.pi = np.where(count > 0, np.clip(mean, 1e-5, 0.5), self.pi)

    def learn_k(self):
        """k = a / b: b maximises sum r (a log b - b <lambda>)."""
        mass = self.r.sum()
        if mass > 0:
            self.k = float(np.clip((self.r * self.lam).sum() / mass, 1e-4, 0.25))

    def main(self):
        return np.array([sum(self.mx[x] * self.my[c] for x, c in zip(xs, cs)) for xs, cs in zip(self.xcells, self.cells)])

    def rest_of_main(self):
        return self.d - self.b() - self.rs()

    def term_means(self):
        es = self.es()
        return [[self.mr[t] * es[u] for t, u in ts] for ts in self.terms]

    def rs(self):
        return np.array([sum(v) for v in self.term_means()])

    def b(self):
        return self.mb[self.l] + self.mo[self.l, self.order] if self.intercept else np.zeros(self.n)

    def moments(self):
        """F and F2 = <f^2> of every observation: the main effect's moments as the first part
        writes them; the intercept and every term independent of each other and of x and y."""
        main, rs, b = self.main(), self.rs(), self.b()
        es, es2 = self.es(), self.es2()
        F = b + main + rs
        F2 = np.zeros(self.n)
        for o in range(self.n):
            s, c = self.xcells[o], self.cells[o]
            m2 = 0.0
            for p in range(len(s)):
                for q in range(len(s)):
                    xx = self.mx[s[p]] * self.mx[s[q]] + (s[p] == s[q]) * self.vx[s[p]]
                    yy = self.my[c[p]] * self.my[c[q]] + (c[p] == c[q]) * self.vy[c[p]]
                    m2 += xx * yy
            rest = b[o] + rs[o]
            rest2 = rest ** 2 + (self.vb[self.l[o]] + self.vo[self.l[o], self.order[o]] if self.intercept else 0.0) + sum(
                (self.mr[t] ** 2 + self.vr[t]) * es2[u] - (self.mr[t] * es[u]) ** 2 for t, u in self.terms[o])
            F2[o] = m2 + 2 * main[o] * rest + rest2
        return F, F2

    # updates
    def update_x(self, colour):
        tau, rs, b = self.etau(), self.rs(), self.b()
        for g in colour:
            sums = {}
            for o in range(self.n):
                s, cs, xs = self.slots[o], self.cells[o], self.xcells[o]
                if g not in s:
                    continue
                k = s.count(g)
                c = cs[s.index(g)]
                ey, ey2 = self.my[c], self.my[c] ** 2 + self.vy[c]
                other = sum(self.mx[x] * (ey * self.my[cq] + (cq == c) * self.vy[c]) for i, x, cq in zip(s, xs, cs) if i != g)
                x = self.xc(g, self.l[o])
                P, N = sums.get(x, (0.0, 0.0))
                sums[x] = (P + tau[o] * k * k * ey2, N + tau[o] * k * (ey * (self.d[o] - b[o] - rs[o]) - other))
            self.solve_guide(g, sums or {self.xc(g, 0): (0.0, 0.0)} if not self.pooled else sums)

    def update_y(self, colour):
        tau, rs, b = self.etau(), self.rs(), self.b()
        for c in colour:
            prec, num = self.pr["p_y"], self.pr["p_y"] * self.pr["mu_y"]
            for o in range(self.n):
                s, cs = self.xcells[o], self.cells[o]
                if c not in cs:
                    continue
                P = [x for x, cq in zip(s, cs) if cq == c]
                X = self.mx[P].sum()
                X2 = X ** 2 + sum(P.count(x) ** 2 * self.vx[x] for x in set(P))
                rest = sum(self.mx[x] * self.my[cq] for x, cq in zip(s, cs) if cq != c)
                prec += tau[o] * X2
                num += tau[o] * X * (self.d[o] - b[o] - rest - rs[o])
            self.vy[c], self.my[c] = 1 / prec, num / prec

    def shift_intercept(self):
        """b_l + delta against y[g, l] - delta / (m_l xbar_g): the ELBO's maximiser along that line."""
        kappa = np.zeros((self.G, self.L))
        for g in range(self.G):
            for l in range(self.L):
                xs = self.xc(np.nonzero((self.gene == g) & self.seen_guides())[0], l)
                if self.pooled:
                    xs = xs[self.used[xs]]
                xbar = self.mx[xs].mean() if len(xs) else 0.0
                if abs(xbar) > 1e-3 and self.m_slots[l] > 0:
                    kappa[g, l] = 1 / (self.m_slots[l] * xbar)
        tau, rs, main, b = self.etau(), self.rs(), self.main(), self.b()
        for l in range(self.L):
            gain = -self.p_b * self.mb[l] + self.pr["p_y"] * np.sum(kappa[:, l] * (self.my[l::self.L] - self.pr["mu_y"]))
            curve = self.p_b + self.pr["p_y"] * np.sum(kappa[:, l] ** 2)
            for o in np.nonzero(self.l == l)[0]:
                g, c = self.ridge_terms(o, l, kappa, 1.0, tau[o], self.d[o] - b[o] - main[o] - rs[o])
                gain, curve = gain + g, curve + c
            delta = gain / curve
            self.mb[l] += delta
            self.my[l::self.L] -= delta * kappa[:, l]
        if self.fitted_o.any():
            self.shift_offsets(kappa * self.m_slots)

    def ridge_terms(self, o, l, kappa, start, tau, e):
        """Observation o's part of a ridge move's gain and curve, h = start - sum_p <x_p> kappa_p."""
        s = self.slots[o]
        h = start - sum(self.mx[self.xc(i, l)] * kappa[self.gene[i], l] for i in s)
        v_gain = sum(s.count(i) ** 2 * self.vx[self.xc(i, l)] * self.my[self.gene[i] * self.L + l] *
                     kappa[self.gene[i], l] for i in set(s))
        v_curve = sum(s.count(i) ** 2 * self.vx[self.xc(i, l)] * kappa[self.gene[i], l] ** 2 for i in set(s))
        return tau * (e * h + v_gain), tau * (h * h + v_curve)

    def shift_offsets(self, kappa):
        """y[g, l] - delta / xbar_g against o_lk + k delta (fitted orders): the singles' level against the others'."""
        tau, rs, main, b = self.etau(), self.rs(), self.main(), self.b()
        for l in range(self.L):
            ks = np.nonzero(self.fitted_o[l])[0]
            gain = -self.p_b * np.sum(ks * self.mo[l, ks]) + self.pr["p_y"] * np.sum(kappa[:, l] * (self.my[l::self.L] - self.pr["mu_y"]))
            curve = self.p_b * np.sum(ks ** 2) + self.pr["p_y"] * np.sum(kappa[:, l] ** 2)
            for o in np.nonzero(self.l == l)[0]:
                k = self.order[o]
                g, c = self.ridge_terms(o, l, kappa, k if self.fitted_o[l, k] else 0, tau[o],
                                        self.d[o] - b[o] - main[o] - rs[o])
                gain, curve = gain + g, curve + c
            delta = gain / curve
            self.mo[l, ks] += ks * delta
            self.my[l::self.L] -= delta * kappa[:, l]

    def update_intercept(self):
        tau, rest = self.etau(), self.main() + self.rs()
        prec = self.p_b + np.bincount(self.l, tau, self.L)
        if not self.fitted_o.any():
            self.mb, self.vb = np.bincount(self.l, tau * (self.d - rest), self.L) / prec, 1 / prec
            return
        # b and the fitted offsets jointly: the normal equations of sum tau (d - rest - b - o_k)^2 with
        # ridges p_b, whose solution both coordinate updates keep
        for l in range(self.L):
            orders = np.nonzero(self.fitted_o[l])[0]
            at = self.l == l
            T = np.array([tau[at & (self.order == k)].sum() for k in orders])
            E = np.array([(tau * (self.d - rest))[at & (self.order == k)].sum() for k in orders])
            A = np.diag(np.concatenate([[prec[l]], self.p_b + T]))
            A[0, 1:] = A[1:, 0] = T
            z = np.linalg.solve(A, np.concatenate([[(tau * (self.d - rest))[at].sum()], E]))
            self.mb[l], self.vb[l] = z[0], 1 / prec[l]
            self.mo[l, orders], self.vo[l, orders] = z[1:], 1 / (self.p_b + T)

    def update_r(self, colour):
        tau, main, b, es, es2 = self.etau(), self.main(), self.b(), self.es(), self.es2()
        if not hasattr(self, "r_sums"):
            self.r_sums = np.zeros(len(self.mr)), np.zeros(len(self.mr))
        for t in colour:
            D = N = 0.0
            for o in range(self.n):
                for tt, u in self.terms[o]:
                    if tt == t:
                        others = sum(self.mr[k] * es[c] for k, c in self.terms[o] if k != t)
                        D += tau[o] * es2[u]
                        N += tau[o] * es[u] * (self.d[o] - b[o] - main[o] - others)
            self.r_sums[0][t], self.r_sums[1][t] = D, N
            p = self.pr["p_r"]
            self.vr[t], self.mr[t] = 1 / (p + D), (p * self.pr["mu_r"] + N) / (p + D)

    def cell_sums(self, u, tau, main, b, es):
        """The data's precision of cell u's s, sum T <r^2>, and its score, sum T <r> (d - <b> - main - the
        other terms)."""
        A = num = 0.0
        for o in range(self.n):
            for t, uu in self.terms[o]:
                if uu == u:
                    others = sum(self.mr[kk] * es[c] for kk, c in self.terms[o] if c != u)
                    A += tau[o] * (self.mr[t] ** 2 + self.vr[t])
                    num += tau[o] * self.mr[t] * (self.d[o] - b[o] - main[o] - others)
        return A, num

    def update_s(self, colour):
        tau, main, b = self.etau(), self.main(), self.b()
        for u in colour:
            k = self.cell_order[u]
            A, num = self.cell_sums(u, tau, main, b, self.es())
            prec = self.p_s[k] + A
            self.sig[u] = 1 / prec
            self.mu[u] = self.sig[u] * num
            self.w[u] = expit(logit(self.rho[k]) + np.log(self.p_s[k] * self.sig[u]) / 2 + self.mu[u] ** 2 / (2 * self.sig[u]))

    def learn_rho(self):
        for k in range(2, 5):
            if (self.cell_order == k).any():
                self.rho[k] = float(np.clip(self.w[self.cell_order == k].mean(), 1e-12, 1 - 1e-12))

    def learn_p_s(self):
        es2 = self.es2()
        for k in range(2, 5):
            at = self.cell_order == k
            if self.w[at].sum() > 0:
                self.p_s[k] = float(self.w[at].sum() / es2[at].sum())

    def update_tau(self):
        R2 = self.wt * self.h() * self.R2()
        if self.noise == "observation":
            self.beta = self.b0 + R2 / 2
        else:
            self.beta = self.b0 + np.bincount(self.l, R2, self.L) / 2

    def rescale(self, with_sets):
        pr = self.pr
        self.rescale_genes()
        if not with_sets:
            return
        for S in range(len(self.set_genes)):
            keys, cells = np.nonzero(self.key_set == S)[0], np.nonzero(self.cell_set == S)[0]
            A, B = (self.vr[keys] + self.mr[keys] ** 2).sum(), self.mr[keys].sum()
            C = (self.w[cells] * (self.mu[cells] ** 2 + self.sig[cells])).sum()
            lam, better = best_scale(pr["p_r"] * A / 2, pr["p_r"] * pr["mu_r"] * B, self.w[cells].sum() - len(keys),
                                     self.p_s[self.set_order[S]] * C / 2, 0.0)
            if better:
                s = math.exp(lam)
                self.mr[keys] *= s
                self.vr[keys] *= s * s
                self.mu[cells] /= s
                self.sig[cells] /= s * s
        self.step("rescale gene sets")

    def elbo(self):
        a0, b0 = self.pr["a0"], self.b0
        e = self.alpha / self.beta
        logtau = digamma(self.alpha) - np.log(self.beta)
        if self.noise != "observation":
            logtau, e = logtau[self.l], e[self.l]
        like = np.sum((np.log(self.wt) + logtau - LOG_2PI - self.wt * self.h() * e * self.R2()) / 2)
        if self.noise == "contaminated":
            r, pi = self.r, self.pi[self.l]
            with np.errstate(divide="ignore", invalid="ignore"):
                kl_z = np.where(r > 0, r * np.log(r / pi), 0.0) + np.where(r < 1, (1 - r) * np.log((1 - r) / (1 - pi)), 0.0)
            a, A, b = self.lambda_prior()
            B = A / self.lam
            kl_lam = (A - a) * digamma(A) - gammaln(A) + gammaln(a) + a * (np.log(B) - math.log(b)) + A * (b - B) / B
            like += np.sum(r * (digamma(A) - np.log(B))) / 2 - np.sum(r * kl_lam) - kl_z.sum()
        a, b = self.alpha, self.beta
        kl_tau = np.sum((a - a0) * digamma(a) - gammaln(a) + gammaln(a0) + a0 * (np.log(b) - math.log(b0)) + a * (b0 - b) / b)

        def kl_n(m, v, mu, p):
            return np.sum((p * (v + (m - mu) ** 2) - 1 - np.log(p * v)) / 2)

        pr = self.pr
        kl = self.kl_x(kl_n) + kl_n(self.my, self.vy, pr["mu_y"], pr["p_y"]) \
            + kl_n(self.mr, self.vr, pr["mu_r"], pr["p_r"])
        if self.intercept:
            kl += kl_n(self.mb, self.vb, 0.0, self.p_b) + kl_n(self.mo[self.fitted_o], self.vo[self.fitted_o], 0.0, self.p_b)
        w, rho, p_s = self.w, self.rho[self.cell_order], self.p_s[self.cell_order]
        with np.errstate(divide="ignore", invalid="ignore"):
            ent = np.where(w > 0, w * np.log(w / rho), 0.0) + np.where(w < 1, (1 - w) * np.log((1 - w) / (1 - rho)), 0.0)
        kl_s = np.sum(w * (p_s * (self.sig + self.mu ** 2) - 1 - np.log(p_s * self.sig)) / 2 + ent)
        return like - kl_tau - kl - kl_s

    def iterate(self, full):
        self.rescale(full)
        if self.intercept:
            self.shift_intercept()
            self.step("shift intercept")
        for colour in self.x_colours:
            self.update_x(colour)
            self.step("x")
        for colour in self.y_colours:
            self.update_y(colour)
            self.step("y")
        if self.intercept:
            self.update_intercept()
            self.step("intercept")
        if full:
            for colour in self.key_colours:
                self.update_r(colour)
                self.step("r")
            self.interaction_pass()
            if self.noise == "contaminated":
                self.update_outliers()
                self.step("outliers")
                if self.learn["pi"]:
                    self.learn_pi()
                    self.step("pi")
                if self.learn["k"]:
                    self.learn_k()
                    self.step("k")
        self.update_tau()
        self.step("tau")
        if self.learn["b0"]:
            self.learn_b0()
            self.step("b0")
        return self.by_evidence(full), self.mae()

    def interaction_pass(self):
        """s by colour, then rho and p_s of each order."""
        for colour in self.cell_colours:
            self.update_s(colour)
            self.step("s")
        if self.learn["rho"]:
            self.learn_rho()
            self.step("rho")
        if self.learn["p_s"]:
            self.learn_p_s()
            self.step("p_s")

    def cell_mean_r(self):
        pairs = {(t, u) for ts in self.terms for t, u in ts}
        total, count = np.zeros(len(self.w)), np.zeros(len(self.w))
        for t, u in pairs:
            total[u] += self.mr[t]
            count[u] += 1
        return np.where(count > 0, total / np.maximum(count, 1), 0.0)
