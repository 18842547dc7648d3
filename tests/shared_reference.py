"""A plain NumPy reading of interactions shared within groups of samples, s[S,l] = a[S,g] + delta[S,l].

Written from docs/model.md (Shared blocks): each block (a gene set in one group's samples) is one joint
factor over the inclusion patterns z of a and its deltas; per pattern the Gaussian of the active terms has precision
Lambda_z = diag(prior precisions) + M' diag(A) M and mean Lambda_z^-1 M' b (M = [1 | I] on the active
terms), log q(z) = log prior(z) + m' Lambda m / 2 - log |Lambda| / 2 + sum log(prior precision) / 2 + const,
each solved with a dense matrix here. Small screens only.
"""
import itertools
import math

import numpy as np

from vb_reference import ScreenReference, best_scale, greedy_colours

LOG_2PI = math.log(2 * math.pi)


def block_posterior(A, b, prior, has_a):
    """Per pattern (a in?, deltas in) its probability and the mean and covariance of the active terms
    (a first); prior = (rho_a, p_a, rho_d, p_d)."""
    rho_a, p_a, rho_d, p_d = prior
    L = len(A)
    patterns = []
    for a_in in ((False, True) if has_a else (False,)):
        for d_in in itertools.product((False, True), repeat=L):
            columns = ([np.ones(L)] if a_in else []) + [np.eye(L)[l] for l in range(L) if d_in[l]]
            precisions = ([p_a] if a_in else []) + [p_d] * sum(d_in)
            log_prior = (math.log(rho_a if a_in else 1 - rho_a) if has_a else 0.0) + sum(
                math.log(rho_d if d else 1 - rho_d) for d in d_in)
            if columns:
                M = np.stack(columns, axis=1)
                Lam = np.diag(precisions) + M.T @ np.diag(A) @ M
                m = np.linalg.solve(Lam, M.T @ b)
                log_w = log_prior + m @ Lam @ m / 2 - np.linalg.slogdet(Lam)[1] / 2 + np.sum(np.log(precisions)) / 2
                patterns.append((a_in, d_in, log_w, m, np.linalg.inv(Lam), np.linalg.slogdet(Lam)[1]))
            else:
                patterns.append((a_in, d_in, log_prior, np.zeros(0), np.zeros((0, 0)), 0.0))
    logs = np.array([p[2] for p in patterns])
    q = np.exp(logs - np.logaddexp.reduce(logs))
    return [(qz,) + p for qz, p in zip(q, patterns)]


def block_moments(A, b, prior, has_a):
    """s's P(s != 0), mean and variance given that, per cell; the deltas' the same; a's the same; and
    sum over z of q (log q - H(q(theta | z)))."""
    L = len(A)
    s0, s1, s2 = np.zeros(L), np.zeros(L), np.zeros(L)
    d0, d1, d2 = np.zeros(L), np.zeros(L), np.zeros(L)
    a0 = a1 = a2 = neg_entropy = 0.0
    for q, a_in, d_in, _, m, V, log_det in block_posterior(A, b, prior, has_a):
        active = [("a", None)] * a_in + [("d", l) for l in range(L) if d_in[l]]
        if q > 0:
            neg_entropy += q * (math.log(q) - len(active) * (LOG_2PI + 1) / 2 + log_det / 2)
        # s = T theta: T maps the active terms to the cells
        T = np.zeros((L, len(active)))
        for j, (kind, l) in enumerate(active):
            if kind == "a":
                T[:, j] = 1
                a0 += q
                a1 += q * m[j]
                a2 += q * (m[j] ** 2 + V[j, j])
            else:
                T[l, j] = 1
                d0[l] += q
                d1[l] += q * m[j]
                d2[l] += q * (m[j] ** 2 + V[j, j])
        mean, cov = T @ m, T @ V @ T.T
        nonzero = T.any(axis=1)
        s0 += q * nonzero
        s1 += q * mean
        s2 += q * (mean ** 2 + np.diag(cov))

    def conditional(w, first, second, p):
        m = np.where(w > 0, first / np.where(w > 0, w, 1), 0.0)
        v = np.where(w > 0, second / np.where(w > 0, w, 1) - m ** 2, 1 / p)
        return w, m, np.maximum(v, 0.0)

    return (conditional(s0, s1, s2, prior[3]), conditional(d0, d1, d2, prior[3]),
            conditional(np.array(a0), np.array(a1), np.array(a2), prior[1]), neg_entropy)


def spike_slab_log_prior(w, second, rho, p):
    with np.errstate(divide="ignore", invalid="ignore"):
        inclusion = np.where(w > 0, w * np.log(rho), 0.0) + np.where(w < 1, (1 - w) * np.log(1 - rho), 0.0)
    return np.sum(inclusion + w * (math.log(p) - LOG_2PI) / 2 - p * second / 2)


class SharedReference(ScreenReference):
    """ScreenReference with each gene set's cells in a group's samples one block; groups: a code per sample."""

    def __init__(self, *args, groups, **options):
        super().__init__(*args, **options)
        codes = np.unique(groups)
        self.group = np.searchsorted(codes, groups)
        self.has_a = np.bincount(self.group) >= 2
        rho = float(np.clip(options.get("rho", 0.5), 1e-12, 1 - 1e-12))
        p_s = float(options.get("p_s", 1.0))
        self.prior = {(g, k): [rho, p_s, rho, p_s] for g in range(len(codes)) for k in range(2, 5)}
        self.blocks = []  # (set, group, cells)
        for S in range(len(self.set_genes)):
            for g in range(len(codes)):
                cells = [u for u in range(len(self.cell_set)) if self.cell_set[u] == S and self.group[self.cell_sample[u]] == g]
                if cells:
                    self.blocks.append((S, g, cells))
        set_colours = greedy_colours(len(self.set_genes), [[self.cell_set[u] for _, u in ts] for ts in self.terms])
        self.block_colours = [[j for S in sets for j, block in enumerate(self.blocks) if block[0] == S]
                              for sets in set_colours]
        U = len(self.cell_set)
        self.dw, self.dm, self.dv = np.zeros(U), np.zeros(U), np.zeros(U)
        B = len(self.blocks)
        self.aw, self.am, self.av, self.ah = np.zeros(B), np.zeros(B), np.zeros(B), np.zeros(B)
        self.scale = np.ones(B)  # the block's terms are scale times those of the q made from its data
        self.formed = {key: list(value) for key, value in self.prior.items()}
        self.A, self.bs = np.zeros(U), np.zeros(U)
        for j in range(B):
            self.set_block(j)

    def set_block(self, j):
        S, g, cells = self.blocks[j]
        (sw, smu, ssig), (dw, dm, dv), (aw, am, av), h = block_moments(
            self.A[cells], self.bs[cells], self.formed[(g, self.set_order[S])], self.has_a[g])
        c = self.scale[j]  # theta = c theta': log q falls by log c per active term
        active = (aw if self.has_a[g] else 0.0) + dw.sum()
        self.w[cells], self.mu[cells], self.sig[cells] = np.minimum(sw, 1.0), c * smu, c * c * ssig
        self.dw[cells], self.dm[cells], self.dv[cells] = dw, c * dm, c * c * dv
        self.aw[j], self.am[j], self.av[j], self.ah[j] = aw, c * am, c * c * av, h - math.log(c) * active

    def update_blocks(self, colour, first):
        if first:
            self.formed = {key: list(value) for key, value in self.prior.items()}
        tau, main, b = self.etau(), self.main(), self.b()
        es = self.es()
        for j in colour:
            for u in self.blocks[j][2]:
                self.A[u], self.bs[u] = self.cell_sums(u, tau, main, b, es)
            self.scale[j] = 1.0
            self.set_block(j)

    def learn_shared(self):
        sums = {}
        for j, (S, g, cells) in enumerate(self.blocks):
            s = sums.setdefault((g, self.set_order[S]), np.zeros(6))
            if self.has_a[g]:
                s[:3] += self.aw[j], self.aw[j] * (self.am[j] ** 2 + self.av[j]), 1
            s[3:] += self.dw[cells].sum(), (self.dw[cells] * (self.dm[cells] ** 2 + self.dv[cells])).sum(), len(cells)
        for key, s in sums.items():
            P = self.prior[key]
            if self.learn["rho"]:
                if s[2] > 0:
                    P[0] = float(np.clip(s[0] / s[2], 1e-12, 1 - 1e-12))
                P[2] = float(np.clip(s[3] / s[5], 1e-12, 1 - 1e-12))
            if self.learn["p_s"]:
                if s[0] > 0:
                    P[1] = s[0] / s[1]
                if s[3] > 0:
                    P[3] = s[3] / s[4]

    def kl_s(self):
        total = 0.0
        for j, (S, g, cells) in enumerate(self.blocks):
            rho_a, p_a, rho_d, p_d = self.prior[(g, self.set_order[S])]
            total += self.ah[j]
            if self.has_a[g]:
                total -= spike_slab_log_prior(self.aw[j], self.aw[j] * (self.am[j] ** 2 + self.av[j]), rho_a, p_a)
            total -= spike_slab_log_prior(self.dw[cells], self.dw[cells] * (self.dm[cells] ** 2 + self.dv[cells]),
                                          rho_d, p_d)
        return total

    def elbo(self):
        # the per-cell spike and slab's KL, taken out, and the blocks' in its place
        w, rho, p_s = self.w, self.rho[self.cell_order], self.p_s[self.cell_order]
        with np.errstate(divide="ignore", invalid="ignore"):
            ent = np.where(w > 0, w * np.log(w / rho), 0.0) + np.where(w < 1, (1 - w) * np.log((1 - w) / (1 - rho)), 0.0)
            cell_kl = np.sum(w * (p_s * (self.sig + self.mu ** 2) - 1 - np.log(p_s * self.sig)) / 2 + ent)
        return super().elbo() + cell_kl - self.kl_s()

    def rescale(self, with_sets):
        """A gene set's keys' r times c and its blocks' terms over c: the per-sample move, with the blocks'
        expected number of active terms for sum w and sum p E[theta^2] for p_s C."""
        pr = self.pr
        self.rescale_genes()
        if not with_sets:
            return
        for S in range(len(self.set_genes)):
            keys = np.nonzero(self.key_set == S)[0]
            mine = [j for j, block in enumerate(self.blocks) if block[0] == S]
            A, B = (self.vr[keys] + self.mr[keys] ** 2).sum(), self.mr[keys].sum()
            C = W = 0.0
            for j in mine:
                _, g, cells = self.blocks[j]
                rho_a, p_a, rho_d, p_d = self.prior[(g, self.set_order[S])]
                if self.has_a[g]:
                    C += p_a * self.aw[j] * (self.am[j] ** 2 + self.av[j])
                    W += self.aw[j]
                C += p_d * (self.dw[cells] * (self.dm[cells] ** 2 + self.dv[cells])).sum()
                W += self.dw[cells].sum()
            lam, better = best_scale(pr["p_r"] * A / 2, pr["p_r"] * pr["mu_r"] * B, W - len(keys), C / 2, 0.0)
            if better:
                c = math.exp(lam)
                self.mr[keys] *= c
                self.vr[keys] *= c * c
                for j in mine:
                    self.scale[j] /= c
                    self.set_block(j)
        self.step("rescale gene sets")

    def interaction_pass(self):
        """Each colour's blocks, then the priors of every group and order."""
        for c, colour in enumerate(self.block_colours):
            self.update_blocks(colour, c == 0)
            self.step("s")
        if self.learn["rho"] or self.learn["p_s"]:
            self.learn_shared()
            self.step("shared priors")

    def per_order(self):
        """rho and p_s per order as the engine reports them: the deviations' of the first group with cells."""
        rho, p_s = self.rho.copy(), self.p_s.copy()
        for k in range(2, 5):
            groups = sorted({g for S, g, _ in self.blocks if self.set_order[S] == k})
            if groups:
                rho[k], p_s[k] = self.prior[(groups[0], k)][2], self.prior[(groups[0], k)][3]
        return rho, p_s
