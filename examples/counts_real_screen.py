"""The published enCas12a paralog pair screen from read counts to the fit's columns, with its QC page.

    python examples/counts_real_screen.py [out]

Prints what was kept and dropped, the per-library QC (reads, replicate correlation) and the noise
behind the weights, the median log fold change of essential and non-essential genes' constructs
(each with a control partner) per cell line, and the shape of the columns the engine fits; writes
out/qc.png and out/lfc.csv.
"""
import os
import sys

import pandas as pd

from kestrov_tools import engine_columns, lfc
from kestrov_tools.report.qc_plots import plot_qc

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "dede2020")

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "out"
    os.makedirs(out, exist_ok=True)
    guides = os.path.join(DATA, "guides.csv")
    fold_changes = lfc(os.path.join(DATA, "counts.txt.gz"), os.path.join(DATA, "samples.csv"), guides=guides,
                       constructs=os.path.join(DATA, "constructs.csv.gz"), construct_column="GENE")
    print(fold_changes.summary())

    table = fold_changes.table
    gene = pd.read_csv(guides).set_index("guide").gene
    first, second = (table[c].astype(str).map(gene) for c in ("guide1", "guide2"))
    lists = {kind: set(pd.read_csv(os.path.join(DATA, "pan-species-control-%s-50genes.txt.gz" % kind), sep="\t").Human)
             for kind in ("essentials", "nonessentials")}
    with_control = first.isin(lists["nonessentials"]) | second.isin(lists["nonessentials"])
    essential = with_control & (first.isin(lists["essentials"]) | second.isin(lists["essentials"]))
    kind = pd.Series("other gene + control", index=table.index).where(~essential, "essential gene + control")
    medians = table.lfc[with_control].groupby([table["sample"][with_control], kind[with_control]],
                                              observed=True).median().unstack()
    print("\nMedian log2 fold change of gene + control constructs:\n%s" % medians.round(2).to_string())

    columns = engine_columns(fold_changes, guides)
    print("\nEngine columns: %d observations x %d slots, %d guides of %d genes (%d control gene%s), samples %s"
          % (columns.guides.shape + (len(columns.guide_names), len(columns.gene_names), len(columns.controls),
                                     "s" * (len(columns.controls) != 1), ", ".join(columns.sample_names))))
    plot_qc(fold_changes, os.path.join(out, "qc.png"))
    table.to_csv(os.path.join(out, "lfc.csv"), index=False)
    print("\nWrote %s and %s" % (os.path.join(out, "qc.png"), os.path.join(out, "lfc.csv")))
