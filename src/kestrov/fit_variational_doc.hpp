// The docstring of fit_variational; its first lines are the signature help() shows.
#pragma once

namespace kestrov {

// Holds the help text of the variational fit as one string literal, which the compiler joins from
// adjacent pieces. CPython splits a built-in's docstring at the first ")\n--\n\n": what stands
// before it, starting with the function's own name and "(", becomes the signature that inspect and
// help() show, and the rest becomes __doc__. Keep the name, the bracket and that marker exact, or
// the signature turns into plain text. The bare * marks what follows as keyword-only. The defaults
// and ranges are typed out by hand, so a change to an option's default does not reach this text by
// itself.
constexpr const char* kFitVariationalDoc =
    "fit_variational(guides, samples, values, genes, *, mu_x=1.0, p_x=1.0, mu_y=0.0, p_y=0.1, mu_r=1.0, "
    "p_r=10.0, a0=1.0, rho=0.5, p_s=1.0, b0=None, learn_rho=True, learn_p_s=True, learn_b0=True, "
    "noise='observation', x=None, y=None, max_iterations=500, warmup=50, tol=1e-06, callback=None, trace=False, scale=None)\n"
    "--\n\n"
    "Mean-field variational fit of a triple-guide screen from columns.\n\n"
    "Model: values[o] = sum_p x[guide] y[gene, sample] + r[guide triple] s[gene triple, sample] + noise,\n"
    "with Student-t noise (one Gamma precision per observation, or per sample with noise='sample')\n"
    "and a spike-and-slab prior on s. Coordinate ascent raises the evidence lower bound (ELBO) at\n"
    "every step; results are the same bits on any number of threads. The GIL is released while it\n"
    "computes; Ctrl-C stops it with KeyboardInterrupt.\n\n"
    "Columns (anything with the buffer protocol; integer codes of any integer type):\n"
    "  guides   (n, 3) guide codes of each observation\n"
    "  samples  (n,)   sample code of each observation\n"
    "  values   (n,)   finite floats (read in place when C-contiguous float64)\n"
    "  genes    (number of guides,) gene code of each guide\n\n"
    "Priors: x ~ N(mu_x, 1/p_x), y ~ N(mu_y, 1/p_y), r ~ N(mu_r, 1/p_r); s is 0 with probability\n"
    "1 - rho, else N(0, 1/p_s); tau ~ Gamma(a0, b0). rho, p_s and b0 are learned from their given\n"
    "starting values unless learn_* is False (b0=None starts at a0 times the variance of values).\n"
    "Scale: the values are fitted as values / scale (default: their standard deviation), so the\n"
    "priors of y and s are stated in that unit and fitting values times c gives effects times c and\n"
    "the same calls. Results, b0, starting means and the ELBO are in the unit of the values.\n"
    "x, y: starting means of x (one per guide) and y (shape genes x samples). The fit runs on x, y and tau\n"
    "alone for at most `warmup` iterations (until the ELBO settles), then on every factor, and\n"
    "stops when the ELBO gain of an iteration per observation falls below tol, or after\n"
    "max_iterations iterations in all. callback(iteration, elbo, mae) is called after each one;\n"
    "an exception it raises ends the fit. trace=True records the ELBO after every step.\n"
    "A fit whose ELBO leaves the finite numbers raises FloatingPointError; flags take True,\n"
    "False, 0 or 1; every option error names its option.\n\n"
    "Returns a dict: x_m, x_v (per guide); y_m, y_v (genes x samples); r_m, r_v (per guide triple);\n"
    "s_w, s_mu, s_sig (per interaction cell: probability of an interaction, slab mean and variance);\n"
    "alpha, beta (precisions); fitted, main, interaction (per observation); triple and\n"
    "interaction_cell (codes of each observation), triple_guides, cell_genes, cell_sample (what\n"
    "the codes stand for); rho, p_s, b0; scale (the unit used); elbo and mae per iteration; n_iterations,\n"
    "warmup_iterations, converged; trace_elbo and trace_steps. Arrays are memoryviews that\n"
    "numpy.asarray wraps without copying.";

}  // namespace kestrov
