"""A table of log fold changes and its guide annotation coded as the variational engine takes them."""
from dataclasses import dataclass

from kestrov_tools.reading.annotation import Annotation, control_list  # noqa: F401  (earlier importers)
from kestrov_tools.reading.annotation import read_annotation
from kestrov_tools.reading.screen_table import read_screen_table


@dataclass
class CodedScreen:
    """A screen coded as the engine fits it (integer codes and values), with the names that label its results."""

    guides: "object"  # (n, K) int64 guide codes, -1 for an empty slot; control guides keep their codes
    samples: "object"  # (n,) int64 sample codes
    values: "object"  # (n,) float64 log fold changes
    gene_of_guide: "object"  # (guides,) int64 gene code of each guide code
    controls: "object"  # int64 codes of the control genes, sorted
    weights: "object"  # (n,) float64, mean 1 when they come from counts
    guide_names: list
    gene_names: list
    sample_names: list

    def targeted_genes(self):
        """(n, K) gene code of each slot that targets a gene, -1 for an empty or control slot."""
        import numpy as np
        genes = np.where(self.guides >= 0, self.gene_of_guide[np.maximum(self.guides, 0)], -1)
        genes[np.isin(genes, self.controls)] = -1
        return genes

    def arguments(self):
        """The columns as keyword arguments of kestrov.fit_variational."""
        return dict(guides=self.guides, samples=self.samples, values=self.values, genes=self.gene_of_guide,
                    controls=self.controls, weights=self.weights)


def engine_columns(table, guides, controls=None, guide_columns=None, sample_column="sample", value_column="lfc",
                   weight_column="weight", guide_column="guide", gene_column="gene", control_column="control"):
    """The coded screen of a table of log fold changes (a FoldChanges, a DataFrame or a file).

    table: guide columns guide1..guideK (K <= 4; an empty cell or NaN is an empty slot), sample,
    lfc and, optionally, weight (default 1 each). Replicates are separate rows. guides: the guide
    annotation (see read_annotation; an Annotation already read serves as it is); controls: control genes
    beside those it flags. Raises ValueError naming the file, its lines and the values at fault.
    """
    import numpy as np
    import pandas as pd
    annotation = read_annotation(guides, controls, guide_column, gene_column, control_column)
    read = read_screen_table(table, annotation, guide_columns, sample_column, value_column, weight_column)
    gene_codes, gene_names = pd.factorize(annotation.genes.to_numpy())
    controls = np.sort(pd.Index(gene_names).get_indexer(annotation.control_genes)).astype(np.int64)
    return CodedScreen(read.guides, read.samples, read.values, gene_codes.astype(np.int64), controls, read.weights,
                       list(annotation.genes.index), list(gene_names), read.sample_names)


def needs_intercept(screen):
    """Whether an offset per sample can be fitted. It is told apart from the level of the genes' effects by
    constructs with no targeting guide, or by constructs of different numbers of targeting genes (shifting the
    offset then moves every interaction cell, which the spike holds at 0). Where every construct targets as
    many genes, it would leave that level to the priors. ValueError where no construct targets a gene."""
    import numpy as np
    gene_of_slot = np.sort(screen.targeted_genes(), axis=1)
    if (gene_of_slot < 0).all():
        raise ValueError(no_targets(screen))
    distinct = ((gene_of_slot[:, 1:] != gene_of_slot[:, :-1]) & (gene_of_slot[:, 1:] >= 0)).sum(axis=1) + \
        (gene_of_slot[:, 0] >= 0)
    return bool(distinct.min() == 0 or distinct.min() != distinct.max())


def no_targets(screen):
    names = [screen.gene_names[k] for k in screen.controls]
    return "no construct targets a gene: every guide is of a control gene (%s) or an empty slot; nothing to fit" % (
        ", ".join(names))


Columns = CodedScreen  # its earlier name
