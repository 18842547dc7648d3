"""Small synthetic screens as the 54 keyword arguments of start_inference."""
import itertools
import random

PARAMETERS = [
    "verbose", "debug", "force", "MAX_ITERATIONS", "MAE_THRESHOLD", "ncgenes", "ncguides", "sample_names", "MAE",
    "unique_guides", "unique_genes", "guide_to_gene_map", "gene_to_guide_map", "prio_mu_x", "prio_tau_x",
    "prio_mu_xx", "prio_tau_xx", "prio_mu_y", "prio_tau_y", "prio_mu_yy", "prio_tau_yy", "prio_mu_r", "prio_tau_r",
    "prio_mu_rr", "prio_tau_rr", "prio_mu_s", "prio_tau_s", "prio_mu_ss", "prio_tau_ss", "hash_x", "all_x", "all_xx",
    "all_x_nrow", "hash_y", "all_y", "all_yy", "all_y_nrow", "all_y_ncol", "hash_r", "all_r", "all_rr", "all_r_nrow",
    "hash_s", "all_s", "all_ss", "all_s_nrow", "all_s_ncol", "hash_td", "all_tau", "all_tau_nrow", "all_tau_ncol",
    "all_alpha", "all_beta", "all_D",
]


def screen(seed=0, genes=3, guides_per_gene=2, samples=2, observations=None, permute_stored=False,
           spare_r_keys=0, reverse=False, zero_priors=False, empty=False, **overrides):
    """A screen with guides g1, g2, ... (so g1 is a substring of g10), genes G1, ... and samples L1, ...

    observations: how many guide triples (all samples each) to keep, at random; None keeps all.
    permute_stored: store r and s keys with their parts in another order than the tau keys'.
    spare_r_keys: r keys of guide triples that have no observation.
    reverse: every dict in reversed insertion order.
    """
    rng = random.Random(seed)
    gene_names = ["G%d" % (i + 1) for i in range(genes)]
    guide_to_gene = {}
    gene_to_guides = {}
    n = 0
    for gene in gene_names:
        gene_to_guides[gene] = []
        for _ in range(guides_per_gene):
            n += 1
            guide_to_gene["g%d" % n] = gene
            gene_to_guides[gene].append("g%d" % n)
    guides = list(guide_to_gene)
    sample_names = ["L%d" % (i + 1) for i in range(samples)]

    triples = list(itertools.permutations(guides, 3))
    rng.shuffle(triples)
    triples = triples[: (observations if observations is not None else len(triples))]
    if empty:
        triples = []

    hash_x = {g: i for i, g in enumerate(guides)}
    hash_y = {"%s_%s" % (g, l): (gi, li) for gi, g in enumerate(gene_names) for li, l in enumerate(sample_names)}
    hash_td, hash_r, hash_s = {}, {}, {}
    r_sets = {}
    for ti, triple in enumerate(triples):
        for li, l in enumerate(sample_names):
            hash_td["_".join(triple) + "_" + l] = (ti, li)
        key = frozenset(triple)
        if key not in r_sets:
            stored = list(triple)
            if permute_stored:
                rng.shuffle(stored)
            r_sets[key] = "_".join(stored)
            hash_r[r_sets[key]] = len(hash_r)
        gene_triple = [guide_to_gene[g] for g in triple]
        for l in sample_names:
            stored = list(gene_triple)
            if permute_stored:
                rng.shuffle(stored)
            skey = "_".join(stored) + "_" + l
            if not any(sorted(k.split("_")[:3]) == sorted(gene_triple) and k.endswith("_" + l) for k in hash_s):
                hash_s[skey] = (len(hash_s) // samples, sample_names.index(l))
    unused = [t for t in itertools.combinations(guides, 3) if frozenset(t) not in r_sets]
    for t in unused[:spare_r_keys]:
        hash_r["_".join(t)] = len(hash_r)

    def values(count, mean, spread):
        return [mean + spread * rng.gauss(0, 1) for _ in range(count)]

    s_rows = (len(hash_s) + samples - 1) // samples if hash_s else 0
    tau_rows = len(triples)
    args = dict(
        verbose=True, debug=True, force=True, MAX_ITERATIONS=1, MAE_THRESHOLD=-1.0,
        ncgenes=[], ncguides=[], sample_names=sample_names, MAE=[100.0],
        unique_guides=guides, unique_genes=gene_names,
        guide_to_gene_map=guide_to_gene, gene_to_guide_map=gene_to_guides,
        prio_mu_x=1.0, prio_tau_x=2.0, prio_mu_xx=1.0, prio_tau_xx=3.0,
        prio_mu_y=0.0, prio_tau_y=1.0, prio_mu_yy=0.5, prio_tau_yy=1.0,
        prio_mu_r=0.0, prio_tau_r=1.0, prio_mu_rr=0.1, prio_tau_rr=2.0,
        prio_mu_s=0.0, prio_tau_s=1.0, prio_mu_ss=0.2, prio_tau_ss=2.0,
        hash_x=hash_x, all_x=values(len(guides), 1, 0.1), all_xx=values(len(guides), 1, 0.1), all_x_nrow=len(guides),
        hash_y=hash_y, all_y=values(genes * samples, 0, 1), all_yy=values(genes * samples, 1, 0.1),
        all_y_nrow=genes, all_y_ncol=samples,
        hash_r=hash_r, all_r=values(len(hash_r), 0, 0.5), all_rr=values(len(hash_r), 1, 0.1), all_r_nrow=len(hash_r),
        hash_s=hash_s, all_s=values(s_rows * samples, 0, 0.5), all_ss=values(s_rows * samples, 1, 0.1),
        all_s_nrow=s_rows, all_s_ncol=samples,
        hash_td=hash_td, all_tau=[1.0] * (tau_rows * samples), all_tau_nrow=tau_rows, all_tau_ncol=samples,
        all_alpha=[1.0] * (tau_rows * samples), all_beta=[1.0] * (tau_rows * samples),
        all_D=values(tau_rows * samples, 0, 1),
    )
    if zero_priors:
        for name in PARAMETERS:
            if name.startswith("prio_tau"):
                args[name] = 0.0
    if reverse:
        for name, value in args.items():
            if isinstance(value, dict):
                args[name] = dict(reversed(list(value.items())))
    args.update(overrides)
    return args


def positional(args):
    return [args[name] for name in PARAMETERS]


def from_keys(tau_keys, gene_of, hash_r=None, hash_s=None, hash_y=None, hash_x=None, gene_to_guides=None, **overrides):
    """A screen from explicit tau keys; each map not given is derived from the keys.

    gene_of maps guides to genes. Derived r keys hold each guide set once (in its first order),
    derived s keys each gene triple and sample once, y keys every gene with every sample.
    """
    parts = [k.split("_") for k in tau_keys]
    well_formed = [p for p in parts if len(p) == 4]
    guides = list(dict.fromkeys(g for p in well_formed for g in p[:3]))
    samples = list(dict.fromkeys(p[3] for p in well_formed))
    genes = list(dict.fromkeys(gene_of.values()))
    if gene_to_guides is None:
        gene_to_guides = {gene: [g for g, owner in gene_of.items() if owner == gene] for gene in genes}
    if hash_x is None:
        hash_x = {g: i for i, g in enumerate(guides)}
    if hash_y is None:
        hash_y = {"%s_%s" % (g, l): (i, j) for i, g in enumerate(genes) for j, l in enumerate(samples)}
    if hash_r is None:
        hash_r = {}
        for p in well_formed:
            if not any(sorted(k.split("_")) == sorted(p[:3]) for k in hash_r):
                hash_r["_".join(p[:3])] = len(hash_r)
    if hash_s is None:
        hash_s = {}
        for p in well_formed:
            gs = [gene_of.get(g, "?") for g in p[:3]]
            if not any(sorted(k.split("_")[:3]) == sorted(gs) and k.split("_")[3] == p[3] for k in hash_s):
                hash_s["_".join(gs + [p[3]])] = (len(hash_s), 0)

    def size(m):
        if not m:
            return 1, 1
        values = list(m.values())
        if isinstance(values[0], tuple):
            return max(v[0] for v in values) + 1, max(v[1] for v in values) + 1
        return max(values) + 1, 1

    hash_td = {k: (i, 0) for i, k in enumerate(tau_keys)}
    (nx, _), (ny, my), (nr, _), (ns, ms), (nt, mt) = size(hash_x), size(hash_y), size(hash_r), size(hash_s), size(hash_td)

    def values(n, start):
        return [start + 0.125 * ((7 * i) % 11) for i in range(n)]

    args = dict(
        verbose=False, debug=True, force=True, MAX_ITERATIONS=0, MAE_THRESHOLD=-1.0,
        ncgenes=[], ncguides=[], sample_names=samples, MAE=[10.0], unique_guides=guides, unique_genes=genes,
        guide_to_gene_map=gene_of, gene_to_guide_map=gene_to_guides,
        prio_mu_x=1.0, prio_tau_x=1.0, prio_mu_xx=1.0, prio_tau_xx=1.0, prio_mu_y=0.0, prio_tau_y=1.0,
        prio_mu_yy=1.0, prio_tau_yy=1.0, prio_mu_r=0.0, prio_tau_r=1.0, prio_mu_rr=1.0, prio_tau_rr=1.0,
        prio_mu_s=0.0, prio_tau_s=1.0, prio_mu_ss=1.0, prio_tau_ss=1.0,
        hash_x=hash_x, all_x=values(nx, 0.5), all_xx=values(nx, 1.0), all_x_nrow=nx,
        hash_y=hash_y, all_y=values(ny * my, -0.5), all_yy=values(ny * my, 1.0), all_y_nrow=ny, all_y_ncol=my,
        hash_r=hash_r, all_r=values(nr, 0.0), all_rr=values(nr, 1.0), all_r_nrow=nr,
        hash_s=hash_s, all_s=values(ns * ms, 0.0), all_ss=values(ns * ms, 1.0), all_s_nrow=ns, all_s_ncol=ms,
        hash_td=hash_td, all_tau=[1.0] * (nt * mt), all_tau_nrow=nt, all_tau_ncol=mt,
        all_alpha=[1.0] * (nt * mt), all_beta=[1.0] * (nt * mt), all_D=values(nt * mt, -1.0),
    )
    args.update(overrides)
    return args
