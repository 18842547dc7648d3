"""Calls that one outlying observation cannot make: each thin cell's inclusion with its observations'
outlier indicators enumerated."""
import math
from typing import NamedTuple

from kestrov_tools.engine.options import K_BOUNDS, LEAST_SHARE, MOST_SHARE, OUTLIER_SHAPE
from kestrov_tools.numeric import normal_cdf

# Cells of at most this many observations are judged with every pattern of outliers among them (2^n);
# past it one outlier cannot carry a cell alone, and the fit's own outlier probabilities serve. (At 8 the
# patterns cost 3x a whole fit on a triple screen whose cells hold 6 to 11 observations.)
MOST_OBSERVATIONS = 4


def cell_terms(a, n_cells):
    """Per interaction term of every observation: its observation, cell and key, the cells' sizes."""
    import numpy as np
    count = np.asarray(a["term_count"]).astype(np.int64)
    obs = np.repeat(np.arange(len(count)), count)
    within = np.arange(count.sum()) - np.repeat(np.cumsum(count) - count, count)
    key = np.asarray(a["term_keys"])[np.repeat(np.asarray(a["term_key_at"], dtype=np.int64), count) + within]
    cell = np.asarray(a["term_cells"])[np.repeat(np.asarray(a["term_cell_at"], dtype=np.int64), count) + within]
    return obs, cell.astype(np.int64), key.astype(np.int64), np.bincount(cell, minlength=n_cells)


def log_t2(e, precision):
    """log density at e of Student's t with 2 degrees of freedom and scale 1 / sqrt(precision): the
    marginal of N(0, 1 / (lambda T)) with lambda ~ Gamma(1, 1 / k), precision = k T (the engine's
    outliers)."""
    import numpy as np
    return 0.5 * np.log(precision) - 1.5 * math.log(2.0) - 1.5 * np.log1p(precision * e * e / 2.0)


class OutlierOdds(NamedTuple):
    """What outlier_odds gives per interaction cell: log R, the weight of "no outlier" in the slab's mixture, the
    other patterns' shares of its mean, second moment and probability of a positive effect; and the outlier
    shares per sample and k learned from the thin cells (None where none were judged)."""

    log_r: "object"
    none: "object"
    mean: "object"
    second: "object"
    positive: "object"
    pi: "object"
    k: "object"


def outlier_odds(a, observed, weights, samples, p_s, order, rho=None, rounds=30):
    """Per interaction cell, where its observations are few (nothing elsewhere): log R, the factor by
    which the chance that some of its observations are outliers changes the odds of an interaction, and
    the slab's mixture given inclusion: the weight of "no outlier", and the other patterns' share of the
    mean, of the second moment and of the probability that the effect is positive.

    With the rest of the fit held, observation o of cell u has the residual e_o = d_o - fitted_o +
    <r_o><s_u> (the cell's own term put back), precision T_o = w_o <tau_l> as an inlier and, as an
    outlier (probability pi_l), a t error of precision k T_o that carries nothing on s. For each pattern
    z of outliers among the cell's n observations (2^n of them):
        C_z  = prod_{o in z} pi t(e_o) prod_{o not in z} (1 - pi) N(e_o; 0, 1 / T_o)
        BF_z = sqrt(p_s / (p_s + A_z)) exp(B_z^2 / (2 (p_s + A_z))),  A_z, B_z = sum_{o not in z} T r^2, T r e
    (the slab's Bayes factor on the inliers), and the odds of an interaction are rho sum C_z BF_z /
    ((1 - rho) sum C_z): against the fit's, whose inclusion treats every observation as an inlier, the
    factor R = (sum C_z BF_z / sum C_z) / BF_none. Given inclusion, s is a mixture over z of
    N(B_z / (p_s + A_z), 1 / (p_s + A_z)) with weights proportional to C_z BF_z.

    pi_l and k are learned again from these cells (rho given: the engine's per order), as the engine learns
    them: pi_l the mean over sample l's observations of their probability of being an outlier, where the
    cell's interaction and its observations' patterns are judged jointly (elsewhere the fit's), k the mean
    precision scale of those outliers. The fit's own share runs low where cells are thin: there the
    interaction takes up a moderate outlier before the noise model sees it. Returns also those pi_l and k.
    """
    import numpy as np
    n_cells = len(np.asarray(a["s_w"]))
    log_r, none = np.zeros(n_cells), np.ones(n_cells)
    mean, second, positive = np.zeros(n_cells), np.zeros(n_cells), np.zeros(n_cells)
    # Where the fit found no outliers (each sample's share at its floor) the cells stand as it judged them.
    found = np.any(np.asarray(a.get("pi", []), dtype=float) > LEAST_SHARE * (1 + 1e-9))
    if "outlier" not in a or n_cells == 0 or not found:
        return OutlierOdds(log_r, none, mean, second, positive, None, None)
    obs, cell, key, size = cell_terms(a, n_cells)
    # Only the terms of cells judged here take part: each round reads these few, not every observation.
    held = np.flatnonzero(size[cell] <= MOST_OBSERVATIONS)
    held = held[np.argsort(cell[held], kind="stable")]  # each judged cell's terms side by side
    obs, cell, key = obs[held], cell[held], key[held]
    r = np.asarray(a["r_m"], dtype=float)[key]
    s_mean = (np.asarray(a["s_w"], dtype=float) * np.asarray(a["s_mu"], dtype=float))[cell]
    e = np.asarray(observed, dtype=float)[obs] - np.asarray(a["fitted"], dtype=float)[obs] + r * s_mean
    sample = np.asarray(samples)[obs]
    T = (np.asarray(a["alpha"], dtype=float) / np.asarray(a["beta"], dtype=float))[sample]
    if weights is not None:
        T = T * np.asarray(weights, dtype=float)[obs]
    prior = np.asarray(p_s, dtype=float).reshape(-1)[np.asarray(order)]
    first = np.r_[0, np.flatnonzero(np.diff(cell)) + 1] if len(cell) else np.zeros(0, np.int64)
    n_obs, n_samples = len(np.asarray(observed)), len(np.asarray(a["pi"]))
    sample_of = np.asarray(samples)
    # The fit's outlier probability of every observation not judged here, summed per sample; a judged one's
    # is the mean over its judged terms of theirs.
    judged = np.zeros(n_obs, bool)
    judged[obs] = True
    fitted_share = np.bincount(sample_of[~judged], np.asarray(a["outlier"], dtype=float)[~judged], n_samples)
    count = np.maximum(np.bincount(sample_of, minlength=n_samples), 1)
    terms_of_obs = np.bincount(obs, minlength=n_obs)
    judged_obs = np.flatnonzero(judged)
    pi_l = np.asarray(a["pi"], dtype=float)
    log_rho = None if rho is None else (np.log(rho) - np.log1p(-rho))[np.asarray(order)]
    k = float(a["k"])

    def judge(pi_l, k, keep):
        pi = pi_l[sample]
        inlier = np.log1p(-pi) + 0.5 * np.log(T / (2 * math.pi)) - T * e * e / 2
        outlier = np.log(pi) + log_t2(e, k * T)
        share = np.zeros(len(obs))  # per judged term: its observation's probability of being an outlier
        n_of = size[cell[first]]
        for n in range(1, MOST_OBSERVATIONS + 1):
            starts = first[n_of == n]
            if not len(starts):
                continue
            cells = cell[starts]
            rows = starts[:, None] + np.arange(n)  # (cells, n) terms
            out = ((np.arange(2 ** n)[:, None] >> np.arange(n)) & 1).astype(bool)[None]  # pattern 0: none
            log_c = np.where(out, outlier[rows][:, None, :], inlier[rows][:, None, :]).sum(axis=2)
            A = np.where(out, 0.0, (T * r * r)[rows][:, None, :]).sum(axis=2)
            B = np.where(out, 0.0, (T * r * e)[rows][:, None, :]).sum(axis=2)
            p = prior[cells][:, None]
            log_bf = 0.5 * (np.log(p) - np.log(p + A)) + B * B / (2 * (p + A))
            joint = log_c + log_bf
            total = np.logaddexp.reduce(joint, axis=1, keepdims=True)
            if log_rho is not None:  # inclusion and pattern together: which observations are outliers
                both = np.logaddexp(log_rho[cells][:, None] + joint, log_c)
                both = np.exp(both - np.logaddexp.reduce(both, axis=1, keepdims=True))
                share[rows] = (both[:, :, None] * out).sum(axis=1)
            if keep:
                log_r[cells] = total[:, 0] - np.logaddexp.reduce(log_c, axis=1) - log_bf[:, 0]
                weight = np.exp(joint - total)
                m, v = B / (p + A), 1 / (p + A)
                none[cells] = weight[:, 0]
                mean[cells] = (weight * m)[:, 1:].sum(axis=1)
                second[cells] = (weight * (m * m + v))[:, 1:].sum(axis=1)
                positive[cells] = (weight * normal_cdf(m / np.sqrt(v)))[:, 1:].sum(axis=1)
        return share

    for _ in range(rounds if log_rho is not None and len(obs) else 0):
        share = judge(pi_l, k, False)
        per_obs = np.bincount(obs, share, n_obs)[judged_obs] / terms_of_obs[judged_obs]
        new = np.clip((fitted_share + np.bincount(sample_of[judged_obs], per_obs, n_samples)) / count, LEAST_SHARE, MOST_SHARE)
        # k as the engine learns it (the mean of an outlier's precision scale), from these cells' outliers
        w = share / terms_of_obs[obs]
        lam = (OUTLIER_SHAPE + 0.5) / (OUTLIER_SHAPE / k + T * e * e / 2)
        k_new = float(np.clip((w * lam).sum() / w.sum(), *K_BOUNDS)) if w.sum() > 0 else k
        done = np.allclose(new, pi_l, rtol=1e-4, atol=0) and abs(k_new - k) <= 1e-4 * k
        pi_l, k = new, k_new
        if done:
            break
    judge(pi_l, k, True)
    return OutlierOdds(log_r, none, mean, second, positive, pi_l, k)
