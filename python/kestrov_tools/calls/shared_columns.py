"""The shared model's columns of the interactions table, the differential table and the hit rule."""
import math

from kestrov_tools.calls.error_rates import LN10, MOST_OWN_RATE, log10_svalues, with_error_rates


def shared_columns(calls, mean_r, group_names, threshold, hit_by, confounded=None):
    """Columns per cell (in cell order): group, shared, shared_sd, shared_lfsr, shared_svalue, shared_hit; and the
    deviation of each cell (deviation, sd, low, high, log10 lfsr) with its call.

    The shared call rests on one piece of evidence for all cells of its gene set in its group, so its s-value
    is counted once per (gene set, group) within each order. Deviation s-values within each order over the
    cells of groups of two or more samples; a sample alone in its group has no shared effect, and its cells'
    deviations (their totals) are ranked among themselves.
    """
    import numpy as np
    from kestrov_tools.calls.posterior_sds import interaction_interval
    block, mean_r = calls.block, np.asarray(mean_r, dtype=float)
    alone = calls.size == 1
    n_blocks = len(alone)
    log10_a = calls.log_lfsr_a / LN10
    log10_d = calls.log_lfsr_d / LN10
    if confounded is not None and np.any(confounded):  # genes seen only together: no call of their terms
        log10_d = np.where(confounded, math.log10(0.5), log10_d)
        every = np.bincount(block, confounded, minlength=n_blocks) == np.bincount(block, minlength=n_blocks)
        log10_a = np.where(every, math.log10(0.5), log10_a)
    log10_a = np.minimum(log10_a, 0.0)
    svalue_a = np.full(n_blocks, np.nan)
    if (~alone).any():
        svalue_a[~alone] = 10.0 ** log10_svalues(log10_a[~alone], calls.order[~alone])
    lfsr_a = 10.0 ** log10_a
    hit_a = ((svalue_a if hit_by == "svalue" else lfsr_a) < threshold) & (lfsr_a <= MOST_OWN_RATE) & ~alone
    on_cells = np.where(alone[block], np.nan, 1.0)
    shared_sd, _, _ = interaction_interval(np.nan_to_num(calls.w_a[block]), np.nan_to_num(calls.m_a[block]),
                                           np.nan_to_num(calls.v_a[block], nan=1.0), mean_r)
    columns = {"group": np.asarray(group_names, dtype=object)[calls.group[block]],
               "shared": calls.w_a[block] * calls.m_a[block] * mean_r,
               "shared_sd": shared_sd * on_cells, "shared_lfsr": lfsr_a[block],
               "shared_svalue": svalue_a[block], "shared_hit": hit_a[block]}
    sd, low, high = interaction_interval(calls.w_d, calls.m_d, calls.v_d, mean_r)
    deviation = {"deviation": calls.w_d * calls.m_d * mean_r, "sd": sd, "low": low, "high": high}
    log10_d = np.minimum(log10_d, 0.0)
    families = np.asarray(calls.order)[block] * 2 + alone[block]
    svalue_d = 10.0 ** log10_svalues(log10_d, families)
    hit_d = ((svalue_d if hit_by == "svalue" else 10.0 ** log10_d) < threshold) & (10.0 ** log10_d <= MOST_OWN_RATE)
    return columns, deviation, log10_d, hit_d


def differential(gene_columns, order, sample, deviation, log10_d, alone, threshold, hit_by):
    """The deviation of each cell of a group of two or more samples from its gene set's shared effect, with its
    own error rates (s-values within each order), from the strongest call."""
    import numpy as np
    import pandas as pd
    keep = ~np.asarray(alone)
    table = pd.DataFrame({**{k: v[keep] for k, v in gene_columns.items()}, "order": order[keep],
                          "sample": sample[keep], **{k: v[keep] for k, v in deviation.items()}})
    table = table.rename(columns={"deviation": "effect"})
    table = with_error_rates(table, log10_d[keep], threshold, hit_by, families=table.order)
    return table.rename(columns={"effect": "deviation"})
