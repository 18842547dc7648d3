"""The variational engine's options, their defaults as fit and kestrov-fit give them, and the engine's bounds.

These mirror the extension (src/vb): keep them equal to it. They are held here and nowhere else in Python, so
that once the extension declares its options and bounds, this module reads them from it alone.
"""

# Keyword options of kestrov.fit_variational that fit passes through.
ENGINE_OPTIONS = ("mu_x", "p_x", "mu_y", "p_y", "mu_r", "p_r", "a0", "rho", "p_s", "b0", "learn_rho", "learn_p_s",
                  "learn_b0", "noise", "warmup", "tol", "interactions", "max_order", "intercept", "p_b", "efficacy",
                  "q", "learn_q", "pi", "k", "learn_pi", "learn_k", "accelerate", "learn_p_r")
NOISE_MODELS = ("auto", "contaminated", "observation", "sample")
INTERACTION_MODELS = ("orders", "set")
EFFICACY_MODELS = ("sample", "guide")
# The engine's own defaults of the options the calls read again (fit passes them only when given).
PRIOR_DEFAULTS = dict(p_x=1.0, p_y=0.1, learn_rho=True, learn_p_s=True)
# What kestrov-fit records for the engine options it offers, when not given.
COMMAND_LINE_DEFAULTS = dict(interactions="orders", tol=1e-6, noise="auto", efficacy="sample")
DEFAULT_ITERATIONS = 500

# Bounds the engine holds its learned parameters within; the calls learn them again within the same.
OUTLIER_SHAPE = 1.0  # nu / 2 of the prior on an outlier's precision scale (nu = 2)
LEAST_SHARE, MOST_SHARE = 1e-5, 0.5  # each sample's outlier share pi
K_BOUNDS = (1e-4, 0.25)  # k, the outliers' mean precision relative to the rest's
RHO_LOW, RHO_HIGH = 1e-12, 1 - 1e-12  # rho, rho_a, rho_d
MOST_Q = 1e12  # the efficacies' pooling precision q
