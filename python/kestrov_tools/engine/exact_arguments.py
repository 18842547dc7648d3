"""The 54 arguments of the exact estimator, kestrov.start_inference, built from a screen table."""
import math

from kestrov_tools.reading.annotation import read_annotation, read_controls
from kestrov_tools.reading.screen_table import GUIDES, read_screen

# Chosen on simulated screens (README, "What a fit recovers"): the update rules are not stable
# from naive priors; strong priors holding x and xx near 1 keep the error bounded.
DEFAULT_PRIORS = dict(
    prio_mu_x=1.0, prio_tau_x=1e3, prio_mu_xx=1.0, prio_tau_xx=1e3,
    prio_mu_y=0.0, prio_tau_y=0.1, prio_mu_yy=1.0, prio_tau_yy=1.0,
    prio_mu_r=0.0, prio_tau_r=10.0, prio_mu_rr=0.1, prio_tau_rr=10.0,
    prio_mu_s=0.0, prio_tau_s=10.0, prio_mu_ss=0.1, prio_tau_ss=10.0,
)


def prepare(table, guides, guide_columns=GUIDES, sample_column="sample", value_column="lfc",
            max_iterations=50, threshold=1e-4, verbose=False, debug=False, force=False, **priors):
    """The 54 keyword arguments of kestrov.start_inference for a screen table.

    table: one row per observation, with three guide columns, a sample and a value (log fold change).
    guides: guide -> gene annotation (see read_guides). priors: any prio_* to override.

    Starting values: guide efficacies x = 1; gene effects y = the mean observation of the gene's
    guides in the sample divided by 3 (each observation is the sum of three guide effects);
    interactions r = 0 and s = 0 with second moments 0.1; precisions tau = 1 / variance of the
    data, with alpha = 1 and beta = variance.
    """
    import numpy as np
    import pandas as pd

    unknown_priors = set(priors) - set(DEFAULT_PRIORS)
    if unknown_priors:
        raise ValueError("unknown prior %s" % ", ".join(sorted(unknown_priors)))
    prior = dict(DEFAULT_PRIORS, **priors)
    annotation = read_annotation(guides, None, control_column=None)  # read once, for both
    screen = read_screen(table, annotation, guide_columns, sample_column, value_column, key_safe=True)
    control_genes, control_guides = read_controls(annotation)
    names = np.asarray(screen.guide_names, dtype=object)
    g1, g2, g3 = (pd.Series(names[screen.guides[:, p]]) for p in range(3))
    sample = pd.Series(np.asarray(screen.sample_names, dtype=object)[screen.samples])
    values = screen.values
    keys = g1.str.cat([g2, g3, sample], sep="_")
    guide_to_gene = dict(zip(screen.guide_names, np.asarray(screen.gene_names, dtype=object)[screen.gene_of_guide]))

    # Integer codes: guides in order of first use, samples likewise, genes of the used guides.
    guide_codes, used = pd.factorize(pd.concat([g1, g2, g3], ignore_index=True))
    used = used.tolist()
    n = len(g1)
    codes = guide_codes.reshape(3, n).T  # (observation, position)
    gene_codes, genes = pd.factorize(pd.Series([guide_to_gene[g] for g in used]))
    genes = genes.tolist()
    gene_of_guide = np.asarray(gene_codes)
    sample_codes, sample_names = pd.factorize(sample)
    sample_names = sample_names.tolist()
    n_samples = len(sample_names)

    # rows of the tau arrays: guide triples in order of first appearance; columns: samples
    guides_count = max(len(used), 1)
    triple_code = (codes[:, 0] * guides_count + codes[:, 1]) * guides_count + codes[:, 2]
    rows, _ = pd.factorize(triple_code)
    n_rows = int(rows.max()) + 1
    hash_td = dict(zip(keys.tolist(), zip(rows.tolist(), sample_codes.tolist())))
    triple_keys = g1.str.cat([g2, g3], sep="_").to_numpy()

    # one r key per set of guides, in its first order
    members = np.sort(codes, axis=1)
    _, first = np.unique((members[:, 0] * guides_count + members[:, 1]) * guides_count + members[:, 2],
                         return_index=True)
    first.sort()
    hash_r = {k: i for i, k in enumerate(triple_keys[first].tolist())}

    # one s key per set of genes and sample, in its first order; rows: gene sets
    gene_pos = gene_of_guide[codes]
    gene_set = np.sort(gene_pos, axis=1)
    genes_count = max(len(genes), 1)
    set_code = (gene_set[:, 0] * genes_count + gene_set[:, 1]) * genes_count + gene_set[:, 2]
    _, first_s = np.unique(set_code * n_samples + sample_codes, return_index=True)
    first_s.sort()
    s_rows, _ = pd.factorize(set_code[first_s])
    gene_array = np.array(genes, dtype=object)
    s_keys = (pd.Series(gene_array[gene_pos[first_s, 0]]) + "_" + gene_array[gene_pos[first_s, 1]] + "_"
              + gene_array[gene_pos[first_s, 2]] + "_" + sample.to_numpy()[first_s])
    hash_s = dict(zip(s_keys.tolist(), zip(s_rows.tolist(), sample_codes[first_s].tolist())))
    n_s_rows = int(s_rows.max()) + 1

    d = np.zeros(n_rows * n_samples)
    d[rows * n_samples + sample_codes] = values
    variance = float(np.var(values)) if len(values) > 1 else 1.0
    variance = variance if variance > 0 else 1.0

    # y: mean observation per gene and sample over the observations holding the gene's guides, / 3
    y = np.zeros(len(genes) * n_samples)
    counts = np.zeros_like(y)
    for position in range(3):
        at = gene_pos[:, position] * n_samples + sample_codes
        y += np.bincount(at, values, len(y))
        counts += np.bincount(at, None, len(y))
    y = np.where(counts > 0, y / np.maximum(counts, 1) / 3.0, 0.0)

    n_obs_cells = n_rows * n_samples
    return dict(
        verbose=verbose, debug=debug, force=force, MAX_ITERATIONS=max(int(max_iterations) - 1, 0),
        MAE_THRESHOLD=float(threshold), ncgenes=control_genes, ncguides=control_guides, sample_names=sample_names,
        MAE=[math.inf], unique_guides=used, unique_genes=genes,
        guide_to_gene_map={g: guide_to_gene[g] for g in used},
        gene_to_guide_map={gene: [g for g in used if guide_to_gene[g] == gene] for gene in genes},
        **prior,
        hash_x={g: i for i, g in enumerate(used)}, all_x=[1.0] * len(used), all_xx=[1.0] * len(used),
        all_x_nrow=len(used),
        hash_y={"%s_%s" % (g, s): (gi, si) for gi, g in enumerate(genes) for si, s in enumerate(sample_names)},
        all_y=y.tolist(), all_yy=(y * y + 0.1).tolist(), all_y_nrow=len(genes), all_y_ncol=n_samples,
        hash_r=hash_r, all_r=[0.0] * len(hash_r), all_rr=[0.1] * len(hash_r), all_r_nrow=len(hash_r),
        hash_s=hash_s, all_s=[0.0] * (n_s_rows * n_samples), all_ss=[0.1] * (n_s_rows * n_samples),
        all_s_nrow=n_s_rows, all_s_ncol=n_samples,
        hash_td=hash_td, all_tau=[1.0 / variance] * n_obs_cells, all_tau_nrow=n_rows, all_tau_ncol=n_samples,
        all_alpha=[1.0] * n_obs_cells, all_beta=[variance] * n_obs_cells, all_D=d.tolist(),
    )
