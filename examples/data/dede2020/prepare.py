"""Writes constructs.csv and guides.csv of this screen from the construct names of counts.txt.gz.

    python examples/data/dede2020/prepare.py

The GENE column names each slot `GENE.k` (gene and guide number); the non-essential genes are the controls.
"""
import os

import pandas as pd

from kestrov_tools.library import constructs_from_names

HERE = os.path.dirname(os.path.abspath(__file__))

if __name__ == "__main__":
    counts = pd.read_csv(os.path.join(HERE, "counts.txt.gz"), sep="\t", usecols=["GENE"])
    controls = pd.read_csv(os.path.join(HERE, "pan-species-control-nonessentials-50genes.txt.gz"), sep="\t")["Human"]
    constructs, guides = constructs_from_names(counts["GENE"], controls=controls)
    constructs.to_csv(os.path.join(HERE, "constructs.csv.gz"), index=False)
    guides.assign(control=guides.control.map({True: "yes", False: ""})).to_csv(os.path.join(HERE, "guides.csv"),
                                                                                 index=False)
    print("%d constructs, %d guides, %d of them controls" % (len(constructs), len(guides), guides.control.sum()))
