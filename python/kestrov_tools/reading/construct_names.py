"""Constructs named by their guides (e.g. `GENE1.k:GENE2.m`) as a construct table and a guide annotation."""


def constructs_from_names(names, separator=":", number_separator=".", controls=()):
    """(constructs, guides) of construct names that list their guides, each guide named gene + number.

    names: e.g. ["AARS.1:CDX4.2", ...]: slots separated by `separator`, each slot `gene.k` (the
    gene is everything before the last `number_separator`). constructs: construct, guide1..guideK
    (empty where a construct has fewer slots); guides: guide, gene, control (the genes in
    `controls`). Raises ValueError naming the construct that does not parse.
    """
    import numpy as np
    import pandas as pd
    from kestrov_tools.reading.counts import MAX_GUIDES
    names = pd.Index(pd.unique(np.asarray(names, dtype=object))).astype(str)
    slots = names.str.split(separator)
    width = int(slots.str.len().max()) if len(names) else 0
    if width > MAX_GUIDES:
        bad = names[slots.str.len() > MAX_GUIDES][0]
        raise ValueError("construct %r has more than %d guides" % (bad, MAX_GUIDES))
    frame = pd.DataFrame(slots.tolist(), columns=["guide%d" % (p + 1) for p in range(width)]).fillna("")
    guides = pd.unique(frame.to_numpy().ravel())
    guides = np.asarray([g for g in guides if g != ""], dtype=object)
    parts = pd.Series(guides).str.rpartition(number_separator)
    bad = (parts[0] == "") | (parts[2] == "")
    if bad.any():
        raise ValueError("guide %r of the construct names is not gene%snumber" % (guides[bad.to_numpy()][0],
                                                                                  number_separator))
    genes = parts[0].to_numpy()
    controls = set(map(str, controls))
    annotation = pd.DataFrame({"guide": guides, "gene": genes, "control": pd.Series(genes).isin(controls).to_numpy()})
    frame.insert(0, "construct", np.asarray(names))
    return frame, annotation
