"""Genes seen only together: found, reported with their shared effect split and no call, whatever the row order."""
import numpy as np
import pandas as pd
import pytest

from kestrov_tools import engine_columns, fit
from kestrov_tools.design.aliasing import aliased_cells, groups_text

EFFECTS = {"G1": -0.8, "G2": 0.0, "C": -1.0, "D": 0.0, "E": 0.5, "F": 0.0}


@pytest.fixture(scope="module")
def screen():
    """Every construct of G1 is G1gk + G2gk; the other genes are paired every way, with controls too."""
    rng = np.random.default_rng(5)
    guides = pd.DataFrame([(g + "g%d" % k, g) for g in EFFECTS for k in (1, 2)] + [("NT1", "NT"), ("NT2", "NT")],
                          columns=["guide", "gene"]).assign(control=lambda f: np.where(f.gene == "NT", "yes", ""))
    named = {g: [g + "g1", g + "g2"] for g in EFFECTS}
    named["NT"] = ["NT1", "NT2"]
    others = ["C", "D", "E", "F", "NT"]
    pairs = [("G1g1", "G2g1"), ("G1g2", "G2g2")] + [(named[a][k], named[b][1 - k]) for a in others for b in others
                                                    if a < b or a == b == "NT" for k in (0, 1)]
    rows = [(g1, g2, s, sum(EFFECTS.get(g[:-2], 0.0) for g in (g1, g2)) + rng.normal(0, 0.2))
            for s in ("S1", "S2") for _ in range(3) for g1, g2 in pairs]
    return pd.DataFrame(rows, columns=["guide1", "guide2", "sample", "lfc"]), guides


def test_cells_seen_only_together_are_grouped(screen):
    table, guides = screen
    # In S2 one construct holds G1 beside C: there G1 and G2 are told apart, in S1 not.
    extra = pd.DataFrame([("G1g1", "Cg1", "S2", -1.8), ("Dg1", "Dg2", "S1", 0.1), ("Eg1", "Fg1", "S3", 0.4)],
                         columns=table.columns)
    columns = engine_columns(pd.concat([table, extra], ignore_index=True), guides)
    group = aliased_cells(columns)
    cells = group.reshape(len(columns.gene_names), len(columns.sample_names))
    at = {g: k for k, g in enumerate(columns.gene_names)}
    s1, s2, s3 = (columns.sample_names.index(s) for s in ("S1", "S2", "S3"))
    assert cells[at["G1"], s1] == cells[at["G2"], s1] >= 0
    assert cells[at["G1"], s2] == cells[at["G2"], s2] == -1
    assert cells[at["E"], s3] == cells[at["F"], s3] >= 0  # seen once, together
    assert (np.delete(group, [at["G1"] * 3 + s1, at["G2"] * 3 + s1, at["E"] * 3 + s3, at["F"] * 3 + s3]) == -1).all()
    assert groups_text(group, columns.gene_names, columns.sample_names) == "E = F (S3); G1 = G2 (S1)"


def test_a_screen_without_aliasing_has_no_group(screen):
    table, guides = screen
    apart = table.assign(guide2=table.guide2.where(table.index % 36 != 0, "Cg1"))  # G1 with C once per replicate
    assert (aliased_cells(engine_columns(apart, guides)) == -1).all()


def test_genes_seen_only_together_are_split_evenly_whatever_the_annotation_order(screen):
    table, guides = screen
    # converged well past the default: a null gene's sd settles slowly along its x-y scale ridge
    results = [fit(table, g, noise="sample", max_iterations=3000, tol=1e-8, progress=False) for g in (guides, guides[::-1])]
    tables = [r.genes.sort_values(["gene", "sample"]).reset_index(drop=True) for r in results]
    # the fit of every gene moves a little with the order of its updates; the split of G1 and G2 no more than that
    pd.testing.assert_frame_equal(tables[0], tables[1], rtol=0, atol=0.01)
    summaries = [r.gene_summary.sort_values("gene").reset_index(drop=True).drop(columns="rank") for r in results]
    pd.testing.assert_frame_equal(summaries[0].drop(columns=["lfsr", "log10_lfsr", "svalue"]),
                                  summaries[1].drop(columns=["lfsr", "log10_lfsr", "svalue"]), rtol=0, atol=0.01)
    for result in results:
        genes = result.genes.set_index(["gene", "sample"])
        for sample in ("S1", "S2"):
            g1, g2 = genes.loc[("G1", sample)], genes.loc[("G2", sample)]
            assert g1.effect == g2.effect and g1.sd == g2.sd
            # the sum is known, not its split
            assert g1.effect == pytest.approx(EFFECTS["G1"] / 2, abs=0.1) and g1.sd > 0.5
        summary = result.gene_summary.set_index("gene")
        assert not summary.loc[["G1", "G2"]].hit.any() and (summary.loc[["G1", "G2"]].lfsr == 0.5).all()
        assert summary.loc["C"].hit and summary.loc["E"].hit  # the others are fitted as ever
        pairs = result.interactions
        assert not pairs[(pairs.gene1 == "G1") & (pairs.gene2 == "G2")].hit.any()
        assert result.aliased == "G1 = G2 (S1, S2)" and result.unidentified == ["G1", "G2"]
        assert ("Genes seen only together, which no observation tells apart: G1 = G2 (S1, S2); each is given an "
                "equal share of their summed effect with a wide sd, and none is called alone.") in result.summary()
