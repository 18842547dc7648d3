"""Synthetic screens drawn from the model: tables of log fold changes, and read counts of libraries of real shape."""
import itertools
import math
import numbers


def check_correlation(value):
    if not isinstance(value, numbers.Real) or isinstance(value, bool) or not 0 <= value <= 1:
        raise ValueError("efficacy_correlation must be a number from 0 to 1, not %r" % (value,))


def check_shares(dead_guides, combinations):
    if not isinstance(dead_guides, numbers.Real) or isinstance(dead_guides, bool) or not 0 <= dead_guides < 1:
        raise ValueError("dead_guides must be a number at least 0 and below 1, not %r" % (dead_guides,))
    if not isinstance(combinations, numbers.Real) or isinstance(combinations, bool) or not 0 < combinations <= 1:
        raise ValueError("combinations must be a number above 0 and at most 1, not %r" % (combinations,))


DEAD = 0.05  # a dead guide's efficacy, against the live ones' uniform 0.4..1.2, before a gene's mean is made 1


def efficacy(rng, shape, dead_guides):
    """Raw efficacy draws (before a gene's mean is made 1) and the dead guides' mask, flat. Without dead guides
    the draws of old (uniform 0.5..1), so that a screen drawn before is drawn again bit for bit."""
    import numpy as np
    n = int(np.prod(shape))
    if dead_guides == 0:
        return rng.uniform(0.5, 1.0, shape).reshape(-1), None
    x = rng.uniform(0.4, 1.2, n)
    dead = np.zeros(n, dtype=bool)
    dead[rng.permutation(n)[:round(dead_guides * n)]] = True  # the share exactly, not a binomial draw of it
    x[dead] = DEAD
    return x, dead


def kept_combinations(count, combinations):
    """How many of a gene set's `count` guide combinations a share `combinations` keeps: at least one."""
    return count if combinations == 1 else max(1, round(combinations * count))


def by_sample(x, gene_of_guide, n_samples, correlation, seed, dead=None):
    """Efficacy per guide and sample (guides x samples) from efficacy per guide x (each uniform on 0.5..1
    before its gene's mean was made 1): x in every sample at correlation 1; below it each sample mixes
    in a draw of its own, so that a guide's efficacy correlates `correlation` between samples. The
    draws come from a stream of their own: every other draw of the screen is the same at any
    correlation. A dead guide (mask `dead`) keeps its x in every sample: it works in no line.
    Normalised to mean 1 over a gene's guides in every sample."""
    import numpy as np
    if correlation == 1:
        return np.repeat(x[:, None], n_samples, axis=1)
    own = np.random.default_rng([seed, 1]).uniform(0.5, 1.0, (len(x), n_samples))
    mixed = 0.75 + math.sqrt(correlation) * (x[:, None] - 0.75) + math.sqrt(1 - correlation) * (own - 0.75)
    if dead is not None:
        mixed[dead] = x[dead, None]
    count = np.bincount(gene_of_guide)
    mean = np.stack([np.bincount(gene_of_guide, mixed[:, l]) for l in range(n_samples)], axis=1) / \
        np.maximum(count, 1)[:, None]
    return mixed / mean[gene_of_guide]


def x_by_sample(guides, genes, samples, x_l):
    import pandas as pd
    return pd.DataFrame({"guide": pd.Series(list(guides)).repeat(len(samples)).to_numpy(),
                         "gene": pd.Series(list(genes)).repeat(len(samples)).to_numpy(),
                         "sample": list(samples) * len(guides), "x": x_l.ravel()})


def simulate(n_genes=12, guides_per_gene=3, n_samples=3, noise=0.2, interaction_rate=0.2, outliers=0.0,
             inefficient=0.0, design=1.0, same_gene=0.0, seed=0, efficacy_correlation=1.0, dead_guides=0.0,
             combinations=1.0, double_offset=0.0):
    """A screen table, its guide annotation and the truth it was drawn from.

    Observation of guides (i, j, k) in sample l: x_i y_gl + x_j y_hl + x_k y_fl + s_ghfl + noise, with
    x the guide efficacy relative to its gene (mean 1 over the gene's guides), y the gene effect
    (normal around -1, sd 0.5) and s the interaction of the gene triple in the sample: on a fraction
    interaction_rate of the gene triples, normal with sd 1 in every sample; 0 elsewhere.

    noise: sd of the Gaussian noise. outliers: fraction of observations given an extra error drawn
    from Student's t with 2 degrees of freedom. inefficient: fraction of guides that work at a
    tenth of the efficacy of their gene's others. design: fraction of the guide triples (three
    guides of three genes) that are screened. same_gene: triples with two guides of one gene, as a
    fraction of the others, added to the design. efficacy_correlation: below 1, a guide's efficacy
    differs by sample (x_il in place of x_i, mean 1 over the gene's guides in each sample),
    correlating that much between samples, as real guides' efficacy does between cell lines.
    dead_guides: that share of the guides (rounded) at efficacy 0.05 in every sample, the others
    uniform on 0.4..1.2 (before a gene's mean is made 1; 0: uniform on 0.5..1, no dead guide).
    combinations: the share of each gene triple's guide triples kept (of those `design` screens;
    rounded, at least one), as in libraries that screen a few guide combinations per gene set.
    double_offset: a departure from additivity, added to every construct that targets two or more genes
    (here every one: each triple holds two genes at least), in every sample and apart from its cells'
    interactions (observations' offset column).

    Returns (table, guides, truth): table with columns guide1, guide2, guide3, sample, lfc; guides
    with guide, gene; truth a dict of DataFrames: x (guide, gene, x: its mean over samples),
    x_by_sample (guide, gene, sample, x), y (gene, sample, y),
    interaction (gene1, gene2, gene3, sample, effect; every screened cell, 0 where none) and
    observations (main, interaction, outlier per table row).
    """
    import numpy as np
    import pandas as pd

    check_correlation(efficacy_correlation)
    check_shares(dead_guides, combinations)
    check_double_offset(double_offset)
    rng = np.random.default_rng(seed)
    genes = ["G%d" % g for g in range(1, n_genes + 1)]
    guide_gene = {"%sg%d" % (gene, k): gene for gene in genes for k in range(1, guides_per_gene + 1)}
    guides = list(guide_gene)
    samples = ["S%d" % s for s in range(1, n_samples + 1)]

    x, dead = efficacy(rng, len(guides), dead_guides)
    x[rng.random(len(guides)) < inefficient] *= 0.1
    x = x.reshape(n_genes, guides_per_gene)
    x = (x / x.mean(axis=1, keepdims=True)).reshape(-1)
    gene_index = {g: k for k, g in enumerate(genes)}
    guide_index = {g: k for k, g in enumerate(guides)}
    y = rng.normal(-1.0, 0.5, (n_genes, n_samples))

    triples = [t for t in itertools.combinations(guides, 3) if len({guide_gene[g] for g in t}) == 3]
    keep = rng.random(len(triples)) < design
    triples = [t for t, k in zip(triples, keep) if k]
    if combinations < 1:
        by_set = {}
        for k, t in enumerate(triples):
            by_set.setdefault(tuple(sorted(guide_gene[g] for g in t)), []).append(k)
        keep = np.zeros(len(triples), dtype=bool)
        for members in by_set.values():
            members = np.asarray(members)
            keep[members[rng.permutation(len(members))[:kept_combinations(len(members), combinations)]]] = True
        triples = [t for t, k in zip(triples, keep) if k]
    if same_gene > 0:
        pairs = [t for t in itertools.combinations(guides, 3) if len({guide_gene[g] for g in t}) == 2]
        chosen = rng.random(len(pairs)) < same_gene * len(triples) / max(len(pairs), 1)
        triples += [t for t, c in zip(pairs, chosen) if c]

    sets = sorted({tuple(sorted(guide_gene[g] for g in t)) for t in triples})
    interacting = {s: rng.random() < interaction_rate for s in sets}
    effect = {(s, l): (rng.normal(0.0, 1.0) if interacting[s] else 0.0) for s in sets for l in range(n_samples)}

    t_guides = np.array([[guide_index[g] for g in t] for t in triples], dtype=np.int64).reshape(-1, 3)
    n_obs = len(triples) * n_samples
    rows = np.repeat(np.arange(len(triples)), n_samples)
    sample = np.tile(np.arange(n_samples), len(triples))
    g_obs = t_guides[rows]
    gene_of = np.array([gene_index[guide_gene[g]] for g in guides])
    x_l = by_sample(x, gene_of, n_samples, efficacy_correlation, seed, dead)
    main = (x_l[g_obs, sample[:, None]] * y[gene_of[g_obs], sample[:, None]]).sum(axis=1)
    set_of = [tuple(sorted(guide_gene[g] for g in t)) for t in triples]
    inter = np.array([effect[(set_of[t], l)] for t, l in zip(rows, sample)]) if n_obs else np.zeros(0)
    outlier = rng.random(n_obs) < outliers
    lfc = main + inter + rng.normal(0.0, noise, n_obs) + np.where(outlier, rng.standard_t(2, n_obs), 0.0)
    offset = np.full(n_obs, float(double_offset))
    lfc = lfc + offset if double_offset else lfc  # as without, bit for bit, at 0

    table = pd.DataFrame({"guide1": [guides[i] for i in g_obs[:, 0]], "guide2": [guides[i] for i in g_obs[:, 1]],
                          "guide3": [guides[i] for i in g_obs[:, 2]], "sample": [samples[l] for l in sample],
                          "lfc": lfc})
    annotation = pd.DataFrame({"guide": guides, "gene": [guide_gene[g] for g in guides]})
    truth = dict(
        x=pd.DataFrame({"guide": guides, "gene": annotation.gene, "x": x if efficacy_correlation == 1 else x_l.mean(axis=1)}),
        x_by_sample=x_by_sample(guides, annotation.gene, samples, x_l),
        y=pd.DataFrame([(g, samples[l], y[k, l]) for k, g in enumerate(genes) for l in range(n_samples)],
                       columns=["gene", "sample", "y"]),
        interaction=pd.DataFrame([(*s, samples[l], v) for (s, l), v in effect.items()],
                                 columns=["gene1", "gene2", "gene3", "sample", "effect"]),
        observations=pd.DataFrame({"main": main, "interaction": inter, "offset": offset, "outlier": outlier}),
    )
    return table, annotation, truth


LIBRARIES = {"pairs": 2, "triples": 3, "quads": 4}


def check_double_offset(double_offset):
    if not isinstance(double_offset, numbers.Real) or isinstance(double_offset, bool) or \
            not math.isfinite(double_offset):
        raise ValueError("double_offset must be a finite number, not %r" % (double_offset,))


def check_sharing(shared_share, sample_spread):
    if shared_share is not None and (not isinstance(shared_share, numbers.Real) or isinstance(shared_share, bool)
                                     or not 0 <= shared_share <= 1):
        raise ValueError("shared_share must be None or a number from 0 to 1, not %r" % (shared_share,))
    if not isinstance(sample_spread, numbers.Real) or isinstance(sample_spread, bool) or \
            not math.isfinite(sample_spread) or sample_spread < 0:
        raise ValueError("sample_spread must be a finite number >= 0, not %r" % (sample_spread,))
    if shared_share is None and sample_spread != 0:
        raise ValueError("sample_spread needs shared_share: without it every sample's effect is drawn on its own")


def shared_or_not(rng, hit, share, spread, effect_sd, n_samples):
    """(kind, common effect, effect per sample) of one gene set."""
    import numpy as np
    if not hit:
        return "none", 0.0, np.zeros(n_samples)
    if rng.random() < share:
        common = rng.normal(0.0, effect_sd)
        return "shared", common, common + rng.normal(0.0, spread, n_samples)
    effect = np.zeros(n_samples)
    effect[rng.integers(n_samples)] = rng.normal(0.0, effect_sd)
    return "one sample", 0.0, effect


def simulate_counts(library="pairs", n_genes=12, guides_per_gene=3, n_controls=4, n_samples=2, replicates=3,
                    interaction_rate=None, effect_sd=1.0, noise=0.1, depth=500, reference_depth=1000, plasmid_sd=0.5,
                    dispersion=0.05, reference_dispersion=0.0, guide_sets=9, fills=2, control_constructs=None,
                    families=False, seed=0, efficacy_correlation=1.0, outliers=0.0, dead_guides=0.0,
                    combinations=1.0, shared_share=None, sample_spread=0.0, null_genes=0.0, double_offset=0.0):
    """Read counts of a library of real shape, its sample sheet, guide annotation and the truth behind them.

    library: "pairs" (two-guide constructs), "triples" or "quads" (four-guide arrays). For every
    order k from 1 to K (K the library's guides per construct), every gene set of size k is
    screened with up to `guide_sets` of its guide combinations (one guide per gene), each in `fills`
    constructs whose other K - k slots hold random control guides (gene-control pairs; pairs and
    singles through controls in triples); plus `control_constructs` (default 5 % of the others, at least 50)
    constructs of controls only. Slots are shuffled within each construct. families=True: the genes
    come in families of K (G1-G2, G3-G4, ... in a pair library, as paralogs are screened), and only
    gene sets within a family are screened at orders of two and more. efficacy_correlation: below 1,
    a guide's efficacy differs by sample, correlating that much between samples (as in simulate).
    outliers: the share of constructs in each replicate whose growth takes an extra error drawn from
    Student's t with 2 degrees of freedom, cut at +-5 (log2 scale: a jackpot or a dropout; uncut, one
    construct could take most of a library's reads), from a stream of its own, so that the screen
    and its truth are the same as without. dead_guides: that share of the guides (rounded) at
    efficacy 0.05 in every sample, the others uniform on 0.4..1.2 (before a gene's mean is made 1;
    0: uniform on 0.5..1, no dead guide). combinations: the share of each gene set's guide
    combinations screened at orders of two and more (rounded, at least one; still at most
    `guide_sets`), as in libraries that screen a few of them; every guide keeps its constructs with
    controls. shared_share: how interactions vary across samples (None: an independent Normal(0,
    effect_sd) in every sample). A number from 0 to 1: that share of the interacting gene sets (each
    by its own draw) acts in every sample, with a common effect a ~ Normal(0, effect_sd) and in each
    sample a + Normal(0, sample_spread); the others act in one sample only, chosen at random, with
    Normal(0, effect_sd) there and 0 elsewhere. Which sets interact, and every other draw of the
    screen, are as with shared_share=None. null_genes: that share of the genes (rounded) with no effect
    in any sample (y = 0), as most genes of a genome-wide screen; the rest of the screen is as without.
    double_offset: a departure from additivity, added to the true log2 fold change of every construct
    that targets two or more genes, in every sample and apart from its cells' interactions (the
    observations' offset column); singles and control-only constructs keep theirs.

    True log2 fold change of construct o in sample l: sum over its non-control guides of x_i y_gl
    (x: efficacy, mean 1 over a gene's guides; y ~ Normal(-0.5, 0.5)) plus s_Sl for every gene set S of
    at least two of its genes (on a fraction interaction_rate of the sets of each order, a float or
    {order: rate}, default {2: 0.12, 3: 0.04, 4: 0.02}; Normal(0, effect_sd) in every sample; 0 elsewhere).

    Counts: plasmid abundance f_o ~ lognormal(0, plasmid_sd); the reference read at
    NB(reference_depth n f_o / sum f, reference_dispersion); replicate r of sample l grows to
    f_o 2^(lfc_ol + e_olr), e ~ Normal(0, noise), read at NB(depth n a_o / sum a, dispersion)
    (mean depth reads per construct). NB(mu, d): Poisson with a Gamma rate of mean mu and squared
    coefficient of variation d (0: Poisson). The reference's error is shared by every library
    compared with it, which is why its default is plain sampling: the bottlenecks are in growth.

    Returns (counts, samples, guides, truth): counts with guide1..guideK (every slot filled), one
    column per library (S1_r1, ..., plasmid); samples: library, sample, replicate, reference;
    guides: guide, gene, control ("yes" for control guides, gene "CTRL"); truth: x (guide, gene,
    x), y (gene, sample, y), interactions (order, gene1..geneK sorted, empty past the order,
    sample, effect; every screened cell; with shared_share also kind: "shared", "one sample" or
    "none", and common: the set's common effect, 0 unless shared) and observations (guide1..guideK, sample, main,
    interaction, lfc: the truth of each count table row in each sample); x_by_sample (guide, gene,
    sample, x), truth x being each guide's mean over samples.
    """
    import numpy as np
    import pandas as pd

    if library not in LIBRARIES:
        raise ValueError("library must be one of %s, not %r" % (", ".join(map(repr, LIBRARIES)), library))
    for name, value, least in (("n_genes", n_genes, 1), ("guides_per_gene", guides_per_gene, 1),
                               ("n_controls", n_controls, 1), ("n_samples", n_samples, 1),
                               ("replicates", replicates, 1), ("guide_sets", guide_sets, 1), ("fills", fills, 1)):
        if not isinstance(value, numbers.Integral) or isinstance(value, bool) or value < least:
            raise ValueError("%s must be an integer >= %d, not %r" % (name, least, value))
    for name, value, positive in (("depth", depth, True), ("reference_depth", reference_depth, True),
                                  ("plasmid_sd", plasmid_sd, False), ("dispersion", dispersion, False),
                                  ("reference_dispersion", reference_dispersion, False),
                                  ("noise", noise, False), ("effect_sd", effect_sd, False)):
        if not isinstance(value, numbers.Real) or not math.isfinite(value) or value < 0 or (positive and value == 0):
            raise ValueError("%s must be a finite number %s 0, not %r" % (name, ">" if positive else ">=", value))
    check_correlation(efficacy_correlation)
    check_shares(dead_guides, combinations)
    if not isinstance(outliers, numbers.Real) or isinstance(outliers, bool) or not 0 <= outliers <= 1:
        raise ValueError("outliers must be a number from 0 to 1, not %r" % (outliers,))
    if not isinstance(null_genes, numbers.Real) or isinstance(null_genes, bool) or not 0 <= null_genes <= 1:
        raise ValueError("null_genes must be a number from 0 to 1, not %r" % (null_genes,))
    check_sharing(shared_share, sample_spread)
    check_double_offset(double_offset)
    width = LIBRARIES[library]
    rates = {2: 0.12, 3: 0.04, 4: 0.02} if interaction_rate is None else interaction_rate \
        if isinstance(interaction_rate, dict) else {k: interaction_rate for k in range(2, 5)}
    rng = np.random.default_rng(seed)
    genes = ["G%d" % g for g in range(1, n_genes + 1)]
    guide_names = ["%sg%d" % (gene, k) for gene in genes for k in range(1, guides_per_gene + 1)]
    control_names = ["CTRLg%d" % k for k in range(1, n_controls + 1)]
    n_guides = len(guide_names)

    x, dead = efficacy(rng, (n_genes, guides_per_gene), dead_guides)
    x = x.reshape(n_genes, guides_per_gene)
    x = (x / x.mean(axis=1, keepdims=True)).reshape(-1)
    y = rng.normal(-0.5, 0.5, (n_genes, n_samples))
    if null_genes:  # chosen from a stream of their own: the rest of the screen is drawn as without
        y[np.random.default_rng([seed, 4]).permutation(n_genes)[:int(round(null_genes * n_genes))]] = 0.0

    rows, effects, kinds = [], {}, {}
    # which interactions are shared, and their effects, come from a stream of their own: the rest of the
    # screen is drawn as without sharing
    sharing = None if shared_share is None else np.random.default_rng([seed, 3])
    for order in range(1, width + 1):
        for gene_set in itertools.combinations(range(n_genes), order):
            if order >= 2 and families and len({g // width for g in gene_set}) > 1:
                continue
            if order >= 2:
                hit = rng.random() < rates.get(order, 0.0)
                effects[gene_set] = rng.normal(0.0, effect_sd, n_samples) if hit else np.zeros(n_samples)
                if sharing is not None:
                    kinds[gene_set] = shared_or_not(sharing, hit, shared_share, sample_spread, effect_sd,
                                                    n_samples)
                    effects[gene_set] = kinds[gene_set][2]
            combos = list(itertools.product(range(guides_per_gene), repeat=order))
            chosen = rng.permutation(len(combos))[:guide_sets if order == 1 else
                                                  min(guide_sets, kept_combinations(len(combos), combinations))]
            for c in chosen:
                guides = [g * guides_per_gene + k for g, k in zip(gene_set, combos[c])]
                for _ in range(fills if order < width else 1):
                    rows.append(guides + list(n_guides + rng.integers(0, n_controls, width - order)))
    # the centring's median needs a few dozen control-only constructs to be steady
    for _ in range(max(50, len(rows) // 20) if control_constructs is None else control_constructs):
        rows.append(list(n_guides + rng.integers(0, n_controls, width)))
    constructs = np.array(rows, dtype=np.int64)
    constructs = np.take_along_axis(constructs, rng.random(constructs.shape).argsort(axis=1), axis=1)
    n = len(constructs)

    targeting = constructs < n_guides
    gene_of = np.where(targeting, constructs // guides_per_gene, -1)
    x_l = by_sample(x, np.arange(n_guides) // guides_per_gene, n_samples, efficacy_correlation, seed, dead)
    main = np.stack([(np.where(targeting, x_l[np.minimum(constructs, n_guides - 1), l], 0.0) *
                      np.where(targeting, y[np.maximum(gene_of, 0), l], 0.0)).sum(axis=1)
                     for l in range(n_samples)], axis=1)
    interaction = np.zeros((n, n_samples))
    for o in range(n):
        present = sorted(set(gene_of[o][targeting[o]]))
        for order in range(2, len(present) + 1):
            for gene_set in itertools.combinations(present, order):
                interaction[o] += effects[gene_set]
    n_targeted = np.array([len(set(gene_of[o][targeting[o]])) for o in range(n)], dtype=np.int64)
    offset = np.where(n_targeted >= 2, float(double_offset), 0.0)
    truth_lfc = main + interaction + offset[:, None] if double_offset else main + interaction

    plasmid = rng.lognormal(0.0, plasmid_sd, n)
    plasmid /= plasmid.sum()

    def reads(mean, dispersion):
        rate = mean if dispersion <= 0 else rng.gamma(1.0 / dispersion, mean * dispersion)
        return rng.poisson(rate)

    names = np.array(guide_names + control_names, dtype=object)
    table = pd.DataFrame({"guide%d" % (p + 1): names[constructs[:, p]] for p in range(width)})
    sheet = []
    wild = np.random.default_rng([seed, 2])
    for l in range(n_samples):
        for r in range(replicates):
            error = rng.normal(0.0, noise, n)
            if outliers > 0:
                error += np.where(wild.random(n) < outliers, np.clip(wild.standard_t(2, n), -5.0, 5.0), 0.0)
            grown = plasmid * np.exp2(truth_lfc[:, l] + error)
            library_name = "S%d_r%d" % (l + 1, r + 1)
            table[library_name] = reads(depth * n * grown / grown.sum(), dispersion)
            sheet.append((library_name, "S%d" % (l + 1), "r%d" % (r + 1), "plasmid"))
    table["plasmid"] = reads(reference_depth * n * plasmid, reference_dispersion)
    samples = pd.DataFrame(sheet, columns=["library", "sample", "replicate", "reference"])
    annotation = pd.DataFrame({"guide": guide_names + control_names,
                               "gene": [g for g in genes for _ in range(guides_per_gene)] + ["CTRL"] * n_controls,
                               "control": [""] * n_guides + ["yes"] * n_controls})

    sample_names = ["S%d" % (l + 1) for l in range(n_samples)]
    gene_columns = ["gene%d" % (p + 1) for p in range(width)]
    cells = [(len(s),) + tuple(sorted(genes[g] for g in s)) + ("",) * (width - len(s)) + (sample_names[l], v[l])
             for s, v in effects.items() for l in range(n_samples)]
    observations = pd.concat([table[["guide%d" % (p + 1) for p in range(width)]].assign(
        sample=sample_names[l], main=main[:, l], interaction=interaction[:, l], offset=offset, lfc=truth_lfc[:, l])
        for l in range(n_samples)], ignore_index=True)
    truth = dict(
        x=pd.DataFrame({"guide": guide_names, "gene": annotation.gene[:n_guides],
                        "x": x if efficacy_correlation == 1 else x_l.mean(axis=1)}),
        x_by_sample=x_by_sample(guide_names, annotation.gene[:n_guides], sample_names, x_l),
        y=pd.DataFrame([(g, sample_names[l], y[k, l]) for k, g in enumerate(genes) for l in range(n_samples)],
                       columns=["gene", "sample", "y"]),
        interactions=pd.DataFrame(cells, columns=["order"] + gene_columns + ["sample", "effect"]),
        observations=observations,
    )
    if sharing is not None:
        truth["interactions"]["kind"] = [kinds[s][0] for s in effects for _ in range(n_samples)]
        truth["interactions"]["common"] = [kinds[s][1] for s in effects for _ in range(n_samples)]
    return table, samples, annotation, truth
