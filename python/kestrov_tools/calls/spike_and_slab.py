"""Each interaction cell's spike-and-slab call with its genes' effects integrated out, and the priors learned again."""
from typing import NamedTuple

from kestrov_tools.calls.error_rates import log10_spike_and_slab_lfsr
from kestrov_tools.engine.options import RHO_HIGH, RHO_LOW
from kestrov_tools.numeric import LN10, log_normal_tail, log_sigmoid, order_index


class SlabCalls(NamedTuple):
    """Per interaction cell: inclusion w, the slab's mean and variance given inclusion, log10 lfsr; and the rho and
    p_s per order they used."""

    w: "object"
    mean: "object"
    variance: "object"
    log10_lfsr: "object"
    rho: "object"
    p_s: "object"


def collapsed_slab(raw, w, mean, slab, learn=(True, True), rounds=200, outliers=None):
    """w, mu, sig and log10 lfsr of each interaction cell with its genes' effects integrated out.

    Mean field decides w with the genes' effects at their means, and where w is small they have taken up
    the part of the cell's signal they can: the cell's own evidence looks weaker than it is. In the joint
    Gaussian of the cell's slab and its genes' effects (the rest held), the slab's mean given inclusion
    (`mean`) and its variance (`slab`) have the genes' effects integrated out (see posterior_sds.joint_slab);
    w from the same Bayes factor as the engine's update. rho and p_s of each order are learned again as the
    engine learns them (where it learns them: `learn`), from these w: learned from mean field's w, which
    leave moderate cells in the spike, rho came out at half the rate of interacting cells on simulated
    paralog libraries. Returns w, mu, sig, log10 lfsr and the rho and p_s per order they used.

    With y integrated out, the data hold of s a precision D = 1 / slab - p_s and a score B = mean / slab
    (p_s the engine's, with which both were formed); the expected log likelihood being a sum of weighted
    squares, B^2 <= D E (E: those squares' sum at s = 0). So with any p_s the mean B / (D + p_s) is shrunk
    from the data's own B / D, and where D -> 0 (the genes' effects hold all of the cell's information) it
    goes to 0: such a cell adds rho / p_s to the sums that learn p_s, as the prior alone would, and cannot
    drive p_s down and the effects up.

    outliers (thin_cells.outlier_odds, with contaminated noise): where a cell has few observations, the
    chance that some are outliers multiplies the odds of an interaction by R, and given inclusion the slab
    is a mixture over which of them are: "none" (the solve above) and the other patterns' shares of the
    mean, second moment and probability of a positive effect. The slab's mean and variance returned are
    the mixture's; the lfsr is the mixture's own.
    """
    import numpy as np
    rho, p_s = np.asarray(raw["rho"], dtype=float).reshape(-1), np.asarray(raw["p_s"], dtype=float).reshape(-1)
    w, mean, slab = (np.asarray(v, dtype=float) for v in (w, mean, slab))
    order = order_index(raw["cell_order"], rho, len(w))
    if not (len(w) and np.all((0 < rho[order]) & (rho[order] < 1) & (p_s[order] > 0))):
        return SlabCalls(w, mean, slab, log10_spike_and_slab_lfsr(w, mean, slab), rho, p_s)
    # The data's part of each slab: its precision with the genes' effects integrated out (at least 0 but
    # for rounding), and its score.
    data, score = np.maximum(1 / slab - p_s[order], 0.0), mean / slab
    orders = np.unique(order)

    log_r, none, mean_rest, second_rest, positive_rest = outliers[:5] if outliers is not None else (0.0, 1.0, 0.0, 0.0, 0.0)

    def posterior(rho, p_s):
        sig = 1 / (data + p_s[order])
        m = score * sig
        with np.errstate(divide="ignore"):
            logit_w = np.log(rho[order] / (1 - rho[order])) + np.log(p_s[order] * sig) / 2 + m * m / (2 * sig)
        logit_w = logit_w + log_r
        # the slab's mixture over the patterns of outliers, as one mean and variance
        mixed = none * m + mean_rest
        second = none * (m * m + sig) + second_rest
        return 1 / (1 + np.exp(-np.clip(logit_w, -700, 700))), mixed, np.maximum(second - mixed * mixed, 0), logit_w

    learned = rho.copy(), p_s.copy()
    for _ in range(rounds):
        w_c, m, sig, _ = posterior(*learned)
        rho_new, p_s_new = learned[0].copy(), learned[1].copy()
        for k in orders:
            at = order == k
            if learn[0]:  # bounded as the engine bounds it
                rho_new[k] = min(max(w_c[at].mean(), RHO_LOW), RHO_HIGH)
            if learn[1]:
                p_s_new[k] = w_c[at].sum() / (w_c[at] * (m[at] ** 2 + sig[at])).sum()
        if not (np.all((0 < rho_new[orders]) & (rho_new[orders] < 1)) and np.all(np.isfinite(p_s_new[orders]))
                and np.all(p_s_new[orders] > 0)):
            learned = rho, p_s  # degenerate (every cell in the spike, say): mean field's own
            break
        done = np.allclose(rho_new, learned[0], rtol=1e-8, atol=0) and np.allclose(p_s_new, learned[1], rtol=1e-8, atol=0)
        learned = rho_new, p_s_new
        if done:
            break
    w_c, m, sig, logit_w = posterior(*learned)
    if outliers is None:
        return SlabCalls(w_c, m, sig, log10_spike_and_slab_lfsr(w_c, m, sig, logit_w), *learned)
    # The lfsr of the mixture: the spike, and the slab's mass on the side opposite its mean.
    sig_none = 1 / (data + learned[1][order])
    m_none = score * sig_none
    up = m >= 0
    with np.errstate(divide="ignore"):
        tail = np.log(none) + log_normal_tail(np.where(up, 1, -1) * m_none / np.sqrt(sig_none))
        rest = np.where(up, (1 - none) - positive_rest, positive_rest)
        wrong = np.logaddexp(tail, np.log(np.maximum(rest, 0)))
    log_lfsr = np.logaddexp(log_sigmoid(-logit_w), log_sigmoid(logit_w) + wrong)
    return SlabCalls(w_c, m, sig, np.minimum(log_lfsr, 0.0) / LN10, *learned)
