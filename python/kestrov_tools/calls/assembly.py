"""The interaction calls of a fit, per-sample spike and slab or the shared model: the one place they part."""
from collections import namedtuple

from kestrov_tools.calls.shared_calls import shared_calls
from kestrov_tools.calls.spike_and_slab import SlabCalls, collapsed_slab
from kestrov_tools.calls.thin_cells import outlier_odds
from kestrov_tools.numeric import LN10


# Per interaction cell: a spike-and-slab call's fields (SlabCalls: w, mean, variance, log10 lfsr, and the rho and
# p_s per order used; in the shared model its first group's deltas'), and shared: the shared model's calls, else None.
InteractionCalls = namedtuple("InteractionCalls", SlabCalls._fields + ("shared",), defaults=(None,))


def interaction_calls(engine, screen, slab_mean, slab, learn, weighted):
    """The calls of every interaction cell from its slab with its genes' effects integrated out. The shared
    model takes its blocks' exact posterior; otherwise each cell's spike and slab, with the outlier patterns of
    thin cells where the noise is contaminated (the shared model's cells enter as one precision and score)."""
    if engine.shared:
        calls = shared_calls(engine.fields, slab_mean, slab, engine.groups, learn)
        return InteractionCalls(calls.w, calls.m, calls.v, calls.log_lfsr / LN10, calls.hyper["rho_d"][0],
                                calls.hyper["p_d"][0], calls)
    outliers = outlier_odds(engine.fields, screen.values, screen.weights if weighted else None, screen.samples,
                            engine.p_s, engine.order_index, rho=engine.rho) if engine.contaminated else None
    return InteractionCalls(*collapsed_slab(engine.fields, engine.arrays["s_w"], slab_mean, slab, learn,
                                            outliers=outliers), shared=None)
