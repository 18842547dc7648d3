"""The same iteration written with NumPy, as well as we could: the baseline kestrov is compared with.

Preparation builds every index from the caller's dicts. x and y keys are visited one after
another (later keys read earlier stores); xx, yy, r, s, tau and the error are vectorised
with segment sums. For the synthetic screens of synthetic.py (three distinct genes per
observation, every r and s key stored in the observations' own order) the r and s lists are
the groups of observations sharing a guide set, or a gene set and a sample; the baseline
relies on that and checks nothing else.
"""
import numpy as np


class Baseline:
    def __init__(self, a):
        keys = list(a["hash_td"])
        n = len(keys)
        parts = [k.split("_") for k in keys]
        guides = {g: i for i, g in enumerate(a["hash_x"])}
        gi = np.array([[guides[p[0]], guides[p[1]], guides[p[2]]] for p in parts])
        x_pos = np.array(list(a["hash_x"].values()))
        self.xo = x_pos[gi]  # (n, 3) positions of x at gi, hj, fk
        ncol_y = a["all_y_ncol"]
        y_pos = {k: r * ncol_y + c for k, (r, c) in a["hash_y"].items()}
        g2g = a["guide_to_gene_map"]
        self.yo = np.array([[y_pos[g2g[p[q]] + "_" + p[3]] for q in range(3)] for p in parts])
        ncol_t = a["all_tau_ncol"]
        self.to = np.array([r * ncol_t + c for r, c in a["hash_td"].values()])
        self.ro = np.array([a["hash_r"]["_".join(p[:3])] for p in parts])
        ncol_s = a["all_s_ncol"]
        s_pos = {k: r * ncol_s + c for k, (r, c) in a["hash_s"].items()}
        self.so = np.array([s_pos["_".join([g2g[g] for g in p[:3]] + [p[3]])] for p in parts])
        # x lists: observations per guide, in key order of hash_x
        self.x_lists = [np.flatnonzero((gi == g).any(axis=1)) for g in range(len(guides))]
        self.x_keys = x_pos
        genes = {}
        for key, (r, c) in a["hash_y"].items():
            genes.setdefault(key.split("_")[0], []).append(r * ncol_y + c)
        by_guide = self.x_lists
        self.y_lists = []
        gene_list, self.y_list_of = {}, []
        for key in a["hash_y"]:
            gene = key.split("_")[0]
            if gene not in gene_list:
                gene_list[gene] = len(gene_list)
                self.y_lists.append(np.concatenate([by_guide[guides[g]] for g in a["gene_to_guide_map"][gene]]))
            self.y_list_of.append(gene_list[gene])
        self.y_list_of = np.array(self.y_list_of)
        self.y_keys = np.array(list(y_pos.values()))
        # segment sums: y lists repeat per sample; r and s lists are groups
        self.y_flat = np.concatenate(self.y_lists)
        self.y_seg = np.repeat(np.arange(len(self.y_lists)), [len(l) for l in self.y_lists])
        self.x_flat = np.concatenate(self.x_lists)
        self.x_seg = np.repeat(np.arange(len(self.x_lists)), [len(l) for l in self.x_lists])
        self.x_bounds = np.concatenate([[0], np.cumsum([len(l) for l in self.x_lists])])
        self.y_bounds = np.concatenate([[0], np.cumsum([len(l) for l in self.y_lists])])
        self.n = n
        self.v = {k: np.array(a[k], dtype=float) for k in
                  ["all_x", "all_xx", "all_y", "all_yy", "all_r", "all_rr", "all_s", "all_ss", "all_tau", "all_alpha",
                   "all_beta", "all_D"]}
        self.a = a
        self.mae = list(a["MAE"])

    def _x_terms(self, idx):
        v, xo, yo, t = self.v, self.xo[idx], self.yo[idx], self.to[idx]
        w = v["all_tau"][t] * v["all_y"][yo[:, 0]]
        e = v["all_D"][t] - v["all_x"][xo[:, 1]] * v["all_y"][yo[:, 1]]
        e = e - v["all_x"][xo[:, 2]] * v["all_y"][yo[:, 2]]
        e = e - v["all_r"][self.ro[idx]] * v["all_s"][self.so[idx]]
        return e * w, v["all_tau"][t] * v["all_yy"][yo[:, 0]]

    def _y_terms(self, idx):
        v, xo, yo, t = self.v, self.xo[idx], self.yo[idx], self.to[idx]
        w = v["all_tau"][t] * v["all_x"][xo[:, 0]]
        e = v["all_D"][t] - v["all_x"][xo[:, 1]] * v["all_y"][yo[:, 1]]
        e = e - v["all_x"][xo[:, 2]] * v["all_y"][yo[:, 2]]
        e = e - v["all_r"][self.ro[idx]] * v["all_s"][self.so[idx]]
        return e * w, v["all_tau"][t] * v["all_xx"][xo[:, 0]]

    def _store(self, name, at, sn, sm):
        a, mu, tau = self.v[name], self.a["prio_mu_" + name[4:]], self.a["prio_tau_" + name[4:]]
        a[at] = (tau * mu + sn) / (tau + sm)

    def _sequential(self, flat, seg_bounds, keys, list_of, own, name):
        """x or y: per key in turn; what the pass does not change is gathered once, in list order."""
        v, xo, yo, t = self.v, self.xo[flat], self.yo[flat], self.to[flat]
        tau, rs = v["all_tau"][t], v["all_r"][self.ro[flat]] * v["all_s"][self.so[flat]]
        c = v["all_D"][t]
        if own == "all_x":  # x changes: x at hj and fk are read afresh per key
            w, den = tau * v["all_y"][yo[:, 0]], tau * v["all_yy"][yo[:, 0]]
            a1, a2, p1, p2 = v["all_y"][yo[:, 1]], v["all_y"][yo[:, 2]], xo[:, 1], xo[:, 2]
        else:  # y changes: y at hl and fl are read afresh per key
            w, den = tau * v["all_x"][xo[:, 0]], tau * v["all_xx"][xo[:, 0]]
            a1, a2, p1, p2 = v["all_x"][xo[:, 1]], v["all_x"][xo[:, 2]], yo[:, 1], yo[:, 2]
        arr = v[own]
        mu, prior = self.a["prio_mu_" + name], self.a["prio_tau_" + name]
        dens = np.add.reduceat(den, seg_bounds[:-1]) if len(den) else np.zeros(len(keys))
        for k in range(len(keys)):
            list_ = list_of[k]
            lo, hi = seg_bounds[list_], seg_bounds[list_ + 1]
            e = ((c[lo:hi] - arr[p1[lo:hi]] * a1[lo:hi]) - arr[p2[lo:hi]] * a2[lo:hi]) - rs[lo:hi]
            arr[keys[k]] = (prior * mu + np.dot(e, w[lo:hi])) / (prior + dens[list_])

    def iterate(self):
        v = self.v
        self._sequential(self.x_flat, self.x_bounds, self.x_keys, np.arange(len(self.x_keys)), "all_x", "x")
        n_, m_ = self._x_terms(self.x_flat)
        self._store("all_xx", self.x_keys, np.bincount(self.x_seg, n_, len(self.x_lists)),
                    np.bincount(self.x_seg, m_, len(self.x_lists)))
        self._sequential(self.y_flat, self.y_bounds, self.y_keys, self.y_list_of, "all_y", "y")
        n_, m_ = self._y_terms(self.y_flat)  # the sums of a gene's list serve all its y keys
        sn, sm = np.bincount(self.y_seg, n_, len(self.y_lists)), np.bincount(self.y_seg, m_, len(self.y_lists))
        self._store("all_yy", self.y_keys, sn[self.y_list_of], sm[self.y_list_of])
        xo, yo, t = self.xo, self.yo, self.to
        p1 = v["all_x"][xo[:, 1]] * v["all_y"][yo[:, 1]]
        p2 = v["all_x"][xo[:, 2]] * v["all_y"][yo[:, 2]]
        p0 = v["all_x"][xo[:, 0]] * v["all_y"][yo[:, 0]]
        rest = ((v["all_D"][t] - p1) - p2) - p0
        tau = v["all_tau"][t]
        for name, own, other, pos, nrow in [("r", "all_r", "all_s", self.ro, len(v["all_r"])),
                                            ("s", "all_s", "all_r", self.so, len(v["all_s"]))]:
            sn = np.bincount(pos, rest * tau * v[other][self.so if name == "r" else self.ro], nrow)
            sm = np.bincount(pos, tau * v[other + other[-1]][self.so if name == "r" else self.ro], nrow)
            present = np.bincount(pos, None, nrow) > 0
            for target in (own, own + own[-1]):
                at = np.flatnonzero(present)
                self._store(target, at, sn[at], sm[at])
        # tau
        xgi, ygl, xhj, yhl = v["all_x"][xo[:, 0]], v["all_y"][yo[:, 0]], v["all_x"][xo[:, 1]], v["all_y"][yo[:, 1]]
        xfk, yfl, r, s = v["all_x"][xo[:, 2]], v["all_y"][yo[:, 2]], v["all_r"][self.ro], v["all_s"][self.so]
        d = v["all_D"][t]
        v["all_alpha"][t] += 0.5
        acc = v["all_beta"][t] + (d * 0.5) * (d * 0.5)
        acc = acc - (d * xgi) * ygl - (d * xhj) * yhl - (d * xfk) * yfl - (d * r) * s
        acc = acc + v["all_xx"][xo[:, 0]] * v["all_yy"][yo[:, 0]] + ((xgi * ygl) * xhj) * yhl
        acc = acc + ((xgi * ygl) * xfk) * yfl + (((2 * xgi) * ygl) * r) * s
        acc = acc + (v["all_xx"][xo[:, 1]] * 0.5) * v["all_yy"][yo[:, 1]] + ((xhj * yhl) * xfk) * yfl
        acc = acc + ((xhj * yhl) * r) * s + (v["all_rr"][self.ro] * 0.5) * v["all_ss"][self.so]
        v["all_beta"][t] = acc
        v["all_tau"][t] = v["all_alpha"][t] / acc
        e = d - xgi * ygl - xhj * yhl - xfk * yfl - r * s
        self.mae.append(np.abs(e).sum() / self.n)

    def result(self):
        v = self.v
        return [self.mae] + [v[k].tolist() for k in ["all_x", "all_xx", "all_y", "all_yy", "all_r", "all_rr", "all_s",
                                                      "all_ss", "all_tau", "all_alpha", "all_beta"]]
