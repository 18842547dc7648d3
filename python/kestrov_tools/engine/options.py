"""The variational engine's options, defaults and bounds as the extension declares them, and what fit adds to them.

The extension holds the one declaration of each option (kestrov.variational_options()) and of the bounds it keeps
learned values within (kestrov.variational_bounds()); everything here is read from those on first use, so that
importing the package or running `kestrov-fit --help` stays cheap and an option added to the engine needs no
second declaration here.
"""
import functools

# Options fit sets from the screen or from arguments of its own, never passed through by name.
SET_BY_FIT = ("x", "y", "max_iterations", "callback", "trace", "scale", "controls", "weights", "groups")
# fit's own noise model beyond the engine's: the contaminated model, which holds both others as limits.
AUTO_NOISE = "auto"


@functools.lru_cache(maxsize=None)
def declarations():
    """name -> the extension's declaration of that option (kind, default, range, choices, help)."""
    import kestrov
    return {option["name"]: option for option in kestrov.variational_options()}


@functools.lru_cache(maxsize=None)
def _derived():
    import kestrov
    options, bounds = declarations(), kestrov.variational_bounds()
    default = {name: option["default"] for name, option in options.items()}
    return dict(
        ENGINE_OPTIONS=tuple(name for name in options if name not in SET_BY_FIT),
        NOISE_MODELS=(AUTO_NOISE,) + tuple(sorted(options["noise"]["choices"])),
        INTERACTION_MODELS=tuple(options["interactions"]["choices"]),
        EFFICACY_MODELS=tuple(options["efficacy"]["choices"]),
        # the engine's own defaults of the options the calls read again (fit passes them only when given)
        PRIOR_DEFAULTS={name: default[name] for name in ("p_x", "p_y", "learn_rho", "learn_p_s")},
        # what kestrov-fit records for the engine options it offers, when not given
        COMMAND_LINE_DEFAULTS=dict(interactions=default["interactions"], tol=default["tol"], noise=AUTO_NOISE,
                                   efficacy=default["efficacy"]),
        DEFAULT_ITERATIONS=default["max_iterations"],
        # bounds the engine holds its learned parameters within; the calls learn them again within the same
        OUTLIER_SHAPE=bounds["nu"] / 2,  # of the Gamma prior on an outlier's precision scale
        LEAST_SHARE=bounds["pi"][0], MOST_SHARE=bounds["pi"][1],  # each sample's outlier share pi
        K_BOUNDS=tuple(bounds["k"]),  # k, the outliers' mean precision relative to the rest's
        RHO_LOW=bounds["rho"][0], RHO_HIGH=bounds["rho"][1],  # rho, rho_a, rho_d
        LEAST_Q=bounds["q"][0], MOST_Q=bounds["q"][1],  # the efficacies' pooling precision q
        P_S_CAP=bounds["p_s_cap"],  # p_s, p_a and p_d at most this over the variance of the values
    )


def __getattr__(name):
    try:
        value = _derived()[name]
    except KeyError:
        raise AttributeError("module %r has no attribute %r" % (__name__, name)) from None
    globals()[name] = value
    return value
