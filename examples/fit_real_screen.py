"""The main job: a published enCas12a paralog pair screen from read counts to pair interactions per cell line.

    python examples/fit_real_screen.py [output directory, default out/] [--shared]

Data: Dede, McLaughlin, Kim and Hart (2020), Genome Biology 21:262 (examples/data/dede2020, see its README):
12,328 two-guide arrays, three cell lines in triplicate against the plasmid, non-essential genes as controls.
Prints what was dropped and the QC of every library, the fit, the strongest pair interactions of each cell
line, and how the essential and non-essential control genes come out; writes the tables and plots.
With --shared, each pair's interaction is shared by the three lines with a deviation per line: the summary
then counts the shared and the line-specific pairs, and differential.csv holds every deviation.
"""
import os
import sys

import pandas as pd

from kestrov_tools import fit
from kestrov_tools.calls.error_rates import magnitude
from kestrov_tools.report.plots import plot_all

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "dede2020")


def gene_list_file(kind):
    return os.path.join(DATA, "pan-species-control-%s-50genes.txt.gz" % kind)


def gene_list(kind):
    return set(pd.read_csv(gene_list_file(kind), sep="\t").Human)


if __name__ == "__main__":
    arguments = [a for a in sys.argv[1:] if a != "--shared"]
    shared = "--shared" in sys.argv[1:]
    out = arguments[0] if arguments else "out"
    result = fit(os.path.join(DATA, "counts.txt.gz"), os.path.join(DATA, "guides.csv"),
                 samples=os.path.join(DATA, "samples.csv"),
                 counts_options=dict(constructs=os.path.join(DATA, "constructs.csv.gz"), construct_column="GENE"),
                 shared=shared, essentials=gene_list_file("essentials"),
                 nonessentials=gene_list_file("nonessentials"))
    print(result.fold_changes.summary())
    print()
    print(result.summary(top=0))

    pairs = result.pairs
    columns = ["gene1", "gene2", "effect", "sd", "low", "high", "lfsr"]
    pairs = pairs.assign(lfsr=pairs.log10_lfsr.map(magnitude))  # to its magnitude, past what a double holds
    for sample, table in pairs[pairs.hit].groupby("sample", sort=False):
        negative = (table.effect < 0).sum()
        print("\n%s: %d pair interactions called (%d negative, i.e. the double knockout is worse than its two "
              "singles), the strongest:" % (sample, len(table), negative))
        print(table.head(10)[columns].to_string(index=False, float_format=lambda v: "%.3g" % v))

    genes = result.genes
    essential, non_essential = gene_list("essentials"), gene_list("nonessentials")
    medians = pd.DataFrame({
        "essential genes": genes[genes.gene.isin(essential)].groupby("sample").effect.median(),
        "other genes": genes[~genes.gene.isin(essential | non_essential)].groupby("sample").effect.median()})
    print("\nMedian single-gene effect (log2 fold change; the non-essential genes are the controls, at 0):")
    print(medians.round(2).to_string())

    os.makedirs(out, exist_ok=True)
    for name in ("pairs", "genes", "gene_summary", "qc", "dropped") + (("differential",) if shared else ()):
        getattr(result, name).to_csv(os.path.join(out, name + ".csv"), index=False)
    paths = plot_all(result, out)
    if not any(path.endswith("qc.png") for path in paths):
        from kestrov_tools.report.qc_plots import plot_qc
        paths.append(os.path.join(out, "qc.png"))
        plot_qc(result.fold_changes, paths[-1])
    print("\nWrote pairs.csv, genes.csv, gene_summary.csv, qc.csv, dropped.csv%s and %s in %s"
          % (", differential.csv" if shared else "", ", ".join(os.path.basename(p) for p in paths), out))
