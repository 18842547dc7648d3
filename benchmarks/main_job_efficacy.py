"""The main job's fit with given options: its pair calls, their sign and agreement with the naive score.

    python benchmarks/pair_scores.py --write NAIVE.csv            (once: the naive score of every pair cell)
    python benchmarks/main_job_efficacy.py NAIVE.csv ['{"nonnegative_efficacy": true}']

Prints one JSON line: the ELBO, pair calls and how many are positive, the Spearman correlation of the pair
effects with the naive score per sample, x cells below 0, the range of guides.csv's efficacies and each
sample's intercept b. Run it under PYTHONPATH of the version to measure.
"""
import json
import os
import sys
import warnings

import numpy as np
import pandas as pd

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "data", "dede2020")


def main(naive_table, options):
    from kestrov_tools import fit
    warnings.simplefilter("ignore")
    result = fit(os.path.join(DATA, "counts.txt.gz"), os.path.join(DATA, "guides.csv"),
                 samples=os.path.join(DATA, "samples.csv"), progress=False,
                 counts_options=dict(constructs=os.path.join(DATA, "constructs.csv.gz"), construct_column="GENE"),
                 **options)
    naive = pd.read_csv(naive_table)[["gene1", "gene2", "sample", "naive"]]
    pairs = result.pairs.merge(naive, on=["gene1", "gene2", "sample"])
    efficacy = result.guides[[c for c in result.guides.columns if c.startswith("efficacy_")]].to_numpy(float)
    spearman = pairs.groupby("sample").apply(lambda d: d.effect.corr(d.naive, method="spearman"))
    print(json.dumps(dict(
        options=options, elbo=round(float(result.raw["elbo"][-1]), 1), hits=int(pairs.hit.sum()),
        positive=int((pairs.effect[pairs.hit] > 0).sum()), spearman=[round(float(v), 3) for v in spearman],
        x_below_0=int((np.asarray(result.raw["x_m"]) < 0).sum()),
        guides_efficacy=[round(float(np.nanmin(efficacy)), 3), round(float(np.nanmax(efficacy)), 3)],
        b=[round(float(v), 3) for v in np.asarray(result.raw["intercept_m"])])))


if __name__ == "__main__":
    main(sys.argv[1], json.loads(sys.argv[2]) if len(sys.argv) > 2 else {})
