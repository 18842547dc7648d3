"""The guide annotation: guide -> gene, and which genes are controls."""
from dataclasses import dataclass

from kestrov_tools.reading.tables import Source, _read, _require_columns, name_text, read_table

# What a control column says of a control guide's row.
YES = ("1", "true", "yes", "y")


def read_guides(guides, guide_column="guide", gene_column="gene"):
    """A guide annotation (DataFrame, file path, or dict guide -> gene) as a guide -> gene Series."""
    import pandas as pd
    if isinstance(guides, dict):
        guides = pd.DataFrame({guide_column: list(guides), gene_column: list(guides.values())})
    return _checked_guides(_read(guides, "one row per guide"), guide_column, gene_column)


def _checked_guides(source, guide_column, gene_column):
    """The guide -> gene Series of an annotation as read; ValueError naming its rows at fault."""
    import numpy as np
    import pandas as pd
    _require_columns(source, (guide_column, gene_column), "the guide annotation")
    frame = source.frame
    if len(frame) == 0:
        raise ValueError("%s has no guides" % source.label("the guide annotation"))
    names, genes = name_text(frame[guide_column]).to_numpy(), name_text(frame[gene_column]).to_numpy()
    for column, values in ((guide_column, names), (gene_column, genes)):
        empty = values == ""
        if empty.any():
            raise ValueError("%s: %s is empty" % (source.where(empty), column))
    repeated = pd.Series(names).duplicated(keep=False).to_numpy()
    if repeated.any():
        raise ValueError("%s: guide %r is listed more than once" % (source.where(repeated), names[np.argmax(repeated)]))
    return pd.Series(genes, index=pd.Index(names, name=guide_column), name=gene_column)


@dataclass
class Annotation:
    """A checked guide annotation: guide -> gene, and which genes are controls."""

    genes: "object"  # pandas Series guide -> gene, index in annotation order
    control_genes: list
    source: Source
    columns: tuple = ("guide", "gene", "control")  # the columns it was read by

    def control_guides(self, guide_names):
        """Boolean per name: is it a guide of a control gene (unknown names: False)."""
        import pandas as pd
        genes = self.genes.reindex(pd.Index(guide_names))
        return genes.isin(self.control_genes).to_numpy()


def read_annotation(guides, controls=None, guide_column="guide", gene_column="gene", control_column="control"):
    """The guide annotation (file, DataFrame, or dict guide -> gene) with its control genes; an Annotation
    already read is returned as it is (its controls were given when it was read).

    Control genes: those of the guides flagged in `control_column` (1, true, yes or y) and the
    genes listed in `controls`; each listed gene must be the gene of some guide. control_column None: no
    guide is flagged.
    """
    import pandas as pd
    if isinstance(guides, Annotation):
        return guides
    listed = [str(gene).strip() for gene in control_list(controls)]
    if isinstance(guides, dict):
        guides = pd.DataFrame({guide_column: list(guides), gene_column: list(guides.values())})
    source = _read(guides, "one row per guide")  # read once: its errors name the file
    genes = _checked_guides(source, guide_column, gene_column)
    flagged = set()
    if control_column is not None and control_column in source.frame.columns:
        raw = source.frame[control_column]
        flags = raw.to_numpy(dtype=bool) if pd.api.types.is_bool_dtype(raw) else \
            name_text(raw).str.lower().isin(YES).to_numpy()
        values = genes.to_numpy()
        mixed = pd.Series(values).isin(values[flags]).to_numpy() & ~flags
        if mixed.any():
            raise ValueError("%s: gene %r has control and non-control guides (column %s)" % (
                source.where(mixed), values[mixed][0], control_column))
        flagged = set(values[flags])
    known = set(genes.to_numpy())
    for gene in listed:
        if gene not in known:
            raise ValueError("control gene %r is not the gene of any guide in %s" % (
                gene, source.label("the guide annotation")))
    return Annotation(genes, sorted(flagged | set(listed)), source, (guide_column, gene_column, control_column))


def control_list(controls):
    """controls as a list of gene names: None, one name, or an iterable of names; TypeError otherwise."""
    if controls is None:
        return []
    if isinstance(controls, str):
        return [controls]
    try:
        listed = list(controls) if not isinstance(controls, (bytes, bytearray, memoryview)) else None
    except TypeError:
        listed = None
    if listed is None:
        raise TypeError("controls must be a gene name or a list of gene names, not %r" % (controls,))
    return listed


def read_controls(guides, guide_column="guide", gene_column="gene", control_column="control"):
    """Control genes and control guides of an annotation with an optional control column (the exact estimator's
    rule: the flags alone). guides: as read_annotation takes it, or an Annotation it read."""
    import pandas as pd
    if isinstance(guides, (dict, pd.Series)):
        return [], []
    frame = guides.source.frame if isinstance(guides, Annotation) else \
        guides if isinstance(guides, pd.DataFrame) else read_table(guides)
    if control_column not in frame.columns:
        return [], []
    flags = name_text(frame[control_column]).str.lower().isin(YES).to_numpy()
    names, genes = name_text(frame[guide_column]).to_numpy(), name_text(frame[gene_column]).to_numpy()
    return sorted(set(genes[flags])), list(names[flags])
