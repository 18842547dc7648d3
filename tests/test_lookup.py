"""Which observations each parameter sums over, and the failures of lookup building."""
import kestrov
import pytest

from conftest import assert_agrees_with_reference, debug_lists, outcome, screens

GENES = {"i1": "G1", "i2": "G2", "i3": "G3", "i10": "G1", "i4": "G4", "a": "A", "b": "B", "c": "C", "d": "D"}


def lists(args, capfd, label):
    _, message, text = assert_agrees_with_reference(args, capfd)
    assert message is None
    return debug_lists(text, label)


def test_x_selects_whole_guide_parts_only(capfd):
    # substring matching would give i1 the observations of i10 and of sample "xi1"
    args = screens.from_keys(["i1_i2_i3_L1", "i10_i2_i3_L1", "i2_i3_i10_xi1"], GENES)
    assert args["hash_x"] == {"i1": 0, "i2": 1, "i3": 2, "i10": 3}
    assert lists(args, capfd, "x") == [
        ["i1_i2_i3_L1"],
        ["i1_i2_i3_L1", "i10_i2_i3_L1", "i2_i3_i10_xi1"],
        ["i1_i2_i3_L1", "i10_i2_i3_L1", "i2_i3_i10_xi1"],
        ["i10_i2_i3_L1", "i2_i3_i10_xi1"],
    ]


def test_x_key_naming_no_guide_gets_an_empty_list(capfd):
    args = screens.from_keys(["i1_i2_i3_L1"], GENES, hash_x={"i1": 0, "i2": 1, "i3": 2, "i4": 3, "": 4})
    assert lists(args, capfd, "x")[3:] == [[], []]


def test_y_lists_cover_every_sample_once_per_guide_occurrence(capfd):
    keys = ["i1_i2_i3_L1", "i1_i10_i3_L2", "i2_i3_i4_L1"]
    args = screens.from_keys(keys, GENES)
    y = dict(zip(args["hash_y"], lists(args, capfd, "y")))
    assert y["G1_L1"] == y["G1_L2"] == ["i1_i2_i3_L1", "i1_i10_i3_L2", "i1_i10_i3_L2"]
    assert y["G4_L1"] == ["i2_i3_i4_L1"]


def test_r_selects_by_membership_of_each_part(capfd):
    keys = ["a_b_c_L1", "c_b_a_L2", "a_a_b_L1", "a_b_d_L1", "d_d_d_L1"]
    args = screens.from_keys(keys, GENES, hash_r={"a_b_c": 0, "a_b_d": 1, "d_d_d": 2, "b_d_d": 3, "a_a_b": 4})
    assert lists(args, capfd, "r") == [["a_b_c_L1", "c_b_a_L2", "a_a_b_L1"], ["a_a_b_L1", "a_b_d_L1", "d_d_d_L1"],
                                       ["d_d_d_L1"], ["d_d_d_L1"], ["a_a_b_L1"]]


def test_s_selects_guides_of_its_genes_in_its_sample(capfd):
    genes = {"a1": "A", "a2": "A", "b1": "B", "c1": "C"}
    keys = ["a1_a2_b1_L1", "a1_b1_c1_L1", "a1_b1_c1_L2", "a2_a1_a2_L1"]
    hash_s = {"A_B_C_L1": (0, 0), "A_A_B_L1": (1, 0), "C_B_A_L2": (2, 0), "A_A_A_L1": (3, 0)}
    args = screens.from_keys(keys, genes, hash_s=hash_s)
    assert lists(args, capfd, "s") == [
        ["a1_a2_b1_L1", "a1_b1_c1_L1", "a2_a1_a2_L1"], ["a1_a2_b1_L1", "a2_a1_a2_L1"], ["a1_b1_c1_L2"],
        ["a2_a1_a2_L1"]]


def test_tau_and_mae_lists(capfd):
    keys = ["i1_i2_i3_L1", "i3_i2_i1_L1", "i1_i2_i3_L2"]
    args = screens.from_keys(keys, GENES)
    _, _, text = assert_agrees_with_reference(args, capfd)
    assert debug_lists(text, "tau") == [[k] for k in keys]
    assert debug_lists(text, "mae") == [keys]


def test_debug_lines_escape_quotes_and_control_characters(capfd):
    odd = 'q"\\\n\t\x01\x7f\u0085é'
    keys = ["i1_i2_i3_" + odd]
    args = screens.from_keys(keys, GENES)
    _, _, text = assert_agrees_with_reference(args, capfd)
    assert 'update tau : ["i1_i2_i3_q\\"\\\\\\n\\t\\u0001\\u007f\\u0085é"]\n' in text


def test_verbose_lines_and_silence(capfd):
    args = screens.from_keys(["i1_i2_i3_L1"], GENES, verbose=True, debug=False)
    _, _, text = assert_agrees_with_reference(args, capfd)
    assert text.startswith("Extracting references for speed up.\nExtracting x values.\nExtracting y values.\n"
                           "Extracting r values.\nExtracting s values.\nExtracting tau values.\n"
                           "Extracting mae values.\nUpdating x values\n")
    quiet = dict(args, verbose=False, debug=False)
    assert outcome(lambda: kestrov.start_inference(**quiet), capfd)[2] == ""


def test_lists_follow_the_callers_dict_order(capfd):
    keys = ["i1_i2_i3_L1", "i2_i1_i3_L2", "i3_i1_i2_L1"]
    forward = screens.from_keys(keys, GENES)
    backward = screens.from_keys(list(reversed(keys)), GENES)
    assert lists(forward, capfd, "x")[0] == keys
    assert lists(backward, capfd, "x")[0] == list(reversed(keys))


# (case, changes to a well-formed screen, expected failure)
FAILURES = [
    ("tau key of three parts met by the x stage", dict(extra="i1_i2_i3"), "Error collect_all_x_keys"),
    ("of five parts", dict(extra="i1_i2_i3_L1_x"), "Error collect_all_x_keys"),
    ("empty part", dict(extra="i1__i2_i3_L1"), "Error collect_all_x_keys"),
    ("met by the y stage", dict(extra="i1_i2_i3", hash_x={}), "Error collect_all_keys in collect_all_y_keys"),
    ("met by the r stage", dict(extra="i1_i2_i3", hash_x={}, empty_genes=True), "Error collect_all_r_keys"),
    ("met by the s stage", dict(extra="i1_i2_i3", hash_x={}, empty_genes=True, hash_r={}), "Error collect_all_s_keys"),
    ("met by the tau stage", dict(extra="i1_i2_i3", first=True, hash_x={}, hash_y={}, hash_r={}, hash_s={}),
     "Error collect_all_tau_keys"),
    ("guide without gene", dict(extra="i1_i2_zz_L1"), "Failed to map guide to gene"),
    ("no r key", dict(drop_r="i1_i2_i3"), "Error find_r_keys in collect_all_x_keys"),
    ("no s key", dict(drop_s="G1_G2_G3_L1"), "Error find_s_keys in collect_all_x_keys"),
    ("no s key and no r key: s first", dict(drop_s="G1_G2_G3_L1", drop_r="i1_i2_i3"),
     "Error find_s_keys in collect_all_x_keys"),
    ("no r key, found by the y stage", dict(drop_r="i1_i2_i3", hash_x={}), "Error find_r_keys in collect_all_y_keys"),
    ("no r key, found by the r stage", dict(extra="i1_i1_i2_L1", drop_r="i1_i1_i2", hash_x={}, empty_genes=True),
     "Error find_r_keys in collect_all_r_keys"),
    ("no r key, found by the tau stage", dict(drop_r="i1_i2_i3", hash_x={}, hash_r={}, empty_genes=True),
     "Error find_r_keys in collect_all_tau_keys"),
    ("no s key, found by the tau stage", dict(drop_s="G1_G2_G3_L1", hash_x={}, hash_r={}, empty_genes=True),
     "Error find_s_keys in collect_all_tau_keys"),
    ("malformed r key before a match", dict(drop_r="i1_i2_i3", extra_r={"i1_i2": 7, "i3_i2_i1": 8}),
     "Error find_r_key in utility"),
    ("malformed r key after the exact key", dict(extra_r={"i1_i2": 7}), "Error collect_all_r_keys"),
    ("malformed s key before a match", dict(drop_s="G1_G2_G3_L1", extra_s={"G1_G2": (5, 0), "G3_G2_G1_L1": (6, 0)}),
     "Error find_s_key in utility"),
    ("gene_sample key missing", dict(drop_y="G2_L1"),
     'missing value: hash_y holds no key "G2_L1" (needed by tau key "i1_i2_i3_L1")'),
    ("gene_sample key and r key missing", dict(drop_y="G2_L1", drop_r="i1_i2_i3"), "Error find_r_keys in collect_all_x_keys"),
    ("y key of three parts", dict(extra_y={"G1_L1_x": (0, 0)}), "Error collect_all_y_keys."),
    ("y key of an unknown gene", dict(extra_y={"G9_L1": (0, 0)}), "Failed to map gene to guides"),
    ("r key of two parts", dict(hash_x={}, empty_genes=True, extra_r={"i1_i2": 3}), "Error collect_all_r_keys"),
    ("s key of three parts", dict(extra_s={"G1_G2_L1": (3, 0)}), "Error collect_all_s_keys"),
    ("s key of an unknown gene", dict(extra_s={"G1_G9_G3_L1": (3, 0)}), "Failed to map gene to guides"),
]


def failing_screen(extra=None, first=False, drop_r=None, drop_s=None, drop_y=None, extra_r=None, extra_s=None,
                   extra_y=None, empty_genes=False, **maps):
    keys = ["i1_i2_i3_L1", "i3_i4_i10_L1"]
    if extra:
        keys.insert(0 if first else len(keys), extra)
    genes = dict(GENES)
    args = screens.from_keys(keys, genes)
    for name, drop, add in [("hash_r", drop_r, extra_r), ("hash_s", drop_s, extra_s), ("hash_y", drop_y, extra_y)]:
        table = {k: v for k, v in args[name].items() if k != drop}
        table.update(add or {})
        args[name] = table
    if empty_genes:
        args["gene_to_guide_map"] = {g: [] for g in args["gene_to_guide_map"]}
    args.update(maps)
    return args


@pytest.mark.parametrize("changes, message", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_lookup_failures(capfd, changes, message):
    _, got, _ = assert_agrees_with_reference(failing_screen(**changes), capfd)
    assert got == message


def test_failed_lookup_prints_up_to_the_failure(capfd):
    args = failing_screen(drop_r="i3_i4_i10")
    _, message, text = assert_agrees_with_reference(args, capfd)
    assert message == "Error find_r_keys in collect_all_x_keys"
    assert text.splitlines()[-1].startswith("update x : ")  # the list with the failing record was printed


def test_find_r_and_s_keys_accept_other_orders(capfd):
    # stored in another order, or twice (then the exact key, else the first in map order, wins)
    cases = [
        dict(hash_r={"i2_i3_i1": 0, "i3_i4_i10": 1}),
        dict(hash_r={"i1_i2_i3": 0, "i2_i1_i3": 1, "i3_i4_i10": 2}),
        dict(hash_r={"i2_i1_i3": 0, "i1_i3_i2": 1, "i3_i4_i10": 2}),
        dict(hash_s={"G2_G3_G1_L1": (0, 0), "G1_G1_G3_L1": (1, 0), "G3_G1_G4_L1": (2, 0)}),
        dict(hash_s={"G3_G1_G4_L1": (0, 0), "G2_G1_G3_L1": (1, 0), "G3_G2_G1_L1": (2, 0), "G4_G3_G1_L1": (3, 0)}),
    ]
    for changes in cases:
        args = screens.from_keys(["i1_i2_i3_L1", "i3_i4_i10_L1"], GENES, MAX_ITERATIONS=1, **changes)
        assert_agrees_with_reference(args, capfd)


def test_guides_of_several_genes_and_genes_listing_guides_twice(capfd):
    owners = {"G1": ["i1", "i1", "i10", "i2"], "G2": ["i2"], "G3": ["i3"], "G4": ["i4"]}
    keys = ["i1_i2_i3_L1", "i2_i2_i1_L1", "i10_i2_i4_L1", "i3_i4_i1_L1"]
    args = screens.from_keys(keys, GENES, gene_to_guides=owners, MAX_ITERATIONS=1)
    args["hash_s"]["G1_G1_G1_L1"] = (len(args["hash_s"]), 0)
    args["all_s_nrow"] += 1
    args["all_s"] += [0.5]
    args["all_ss"] += [1.5]
    assert_agrees_with_reference(args, capfd)
