"""Learned values that ended at a bound the engine keeps them within: said as such, never as learned."""
import math

from kestrov_tools.engine import options


def _at(value, bound):
    return math.isfinite(value) and abs(value - bound) <= 1e-9 * abs(bound)


def at_bounds(hyperparameters, outlier_share, efficacy_variation, value_variance=math.nan):
    """(name, value, which bound) of every learned value at one of its bounds, in the summary's order
    (value_variance: of the values fitted, which sets p_s's cap)."""
    found = []
    ranges = [("k", options.K_BOUNDS)]
    ranges += [(name, (options.RHO_LOW, options.RHO_HIGH)) for name in hyperparameters
               if name.split("_")[0] == "rho"]
    for name, (low, high) in ranges:
        value = hyperparameters.get(name)
        if value is None:
            continue
        for bound, side in ((low, "lower"), (high, "upper")):
            if _at(float(value), bound):
                found.append((name, float(value), side))
    cap = options.P_S_CAP / value_variance if value_variance > 0 else math.nan
    for name, value in hyperparameters.items():
        if name.startswith(("p_s_", "p_a_", "p_d_")) and float(value) >= cap * (1 - 1e-9):
            found.append((name, float(value), "upper"))
    for sample, share in outlier_share.items():
        for bound, side in ((options.LEAST_SHARE, "lower"), (options.MOST_SHARE, "upper")):
            if _at(float(share), bound):
                found.append(("pi (%s)" % sample, float(share), side))
    q = (efficacy_variation or {}).get("q", math.inf)
    for bound, side in ((options.LEAST_Q, "lower"), (options.MOST_Q, "upper")):
        if _at(float(q), bound):
            found.append(("q", float(q), side))
    return found


def bound_lines(hyperparameters, outlier_share, efficacy_variation, value_variance=math.nan):
    """One line naming every learned value at a bound (none: no line)."""
    found = at_bounds(hyperparameters, outlier_share, efficacy_variation, value_variance)
    if not found:
        return []
    return ["At a bound, not learned from the data (the data only push it there): %s."
            % "; ".join("%s at its %s bound, %.3g" % (name, side, value) for name, value, side in found)]
