"""A plain Python reading of the inference algorithm, used as the oracle of the tests.

Written for clarity, not speed: every selection scans all tau keys, every read goes through
the key maps. Sums use the same blocks and combination tree as the extension, so results
agree bit for bit; console text is collected and returned.
"""
import math
from decimal import Decimal

BLOCK = 1024


class Failure(Exception):
    """A failure after conversion: the extension raises its panic exception with this text."""


def fmt(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return format(Decimal(repr(v)).normalize(), "f")


def quoted_list(keys):
    def quote(s):
        out = []
        for ch in s:
            c = ord(ch)
            if ch in '"\\':
                out.append("\\" + ch)
            elif ch == "\n":
                out.append("\\n")
            elif ch == "\r":
                out.append("\\r")
            elif ch == "\t":
                out.append("\\t")
            elif c < 0x20 or 0x7F <= c <= 0x9F:
                out.append("\\u%04x" % c)
            else:
                out.append(ch)
        return '"' + "".join(out) + '"'

    return "[" + ", ".join(quote(k) for k in keys) + "]"


def div(a, b):
    if b != 0 or math.isnan(b):
        return a / b
    if a == 0 or math.isnan(a):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def combine(partials):
    if not partials:
        return 0.0
    if len(partials) == 1:
        return partials[0]
    half = len(partials) // 2
    return combine(partials[:half]) + combine(partials[half:])


def psum(values):
    partials = []
    for begin in range(0, len(values), BLOCK):
        s = 0.0
        for v in values[begin:begin + BLOCK]:
            s += v
        partials.append(s)
    return combine(partials)


STAGES = {
    "x": ("update x : ", "Error collect_all_x_keys", "Error find_s_keys in collect_all_x_keys",
          "Error find_r_keys in collect_all_x_keys"),
    "y": ("update y : ", "Error collect_all_keys in collect_all_y_keys", "Error find_s_keys in collect_all_y_keys",
          "Error find_r_keys in collect_all_y_keys"),
    "r": ("update r : ", "Error collect_all_keys in collect_all_r_keys", "Error find_s_keys in collect_all_r_keys",
          "Error find_r_keys in collect_all_r_keys"),
    "s": ("update s : ", "Error collect_all_s_keys", "Error find_s_keys in collect_all_s_keys",
          "Error find_r_keys in collect_all_s_keys"),
    "tau": ("update tau : ", "Error collect_all_tau_keys", "Error find_s_keys in collect_all_tau_keys",
            "Error find_r_keys in collect_all_tau_keys"),
    "mae": ("update mae : ", "Error collect_all_mae_keys", "Error find_s_keys in collect_all_mae_keys",
            "Error find_r_keys in collect_all_mae_keys"),
}

ARRAYS = {  # array -> (position map, shape parameters)
    "all_x": ("hash_x", ("all_x_nrow",)), "all_xx": ("hash_x", ("all_x_nrow",)),
    "all_y": ("hash_y", ("all_y_nrow", "all_y_ncol")), "all_yy": ("hash_y", ("all_y_nrow", "all_y_ncol")),
    "all_r": ("hash_r", ("all_r_nrow",)), "all_rr": ("hash_r", ("all_r_nrow",)),
    "all_s": ("hash_s", ("all_s_nrow", "all_s_ncol")), "all_ss": ("hash_s", ("all_s_nrow", "all_s_ncol")),
    "all_tau": ("hash_td", ("all_tau_nrow", "all_tau_ncol")), "all_alpha": ("hash_td", ("all_tau_nrow", "all_tau_ncol")),
    "all_beta": ("hash_td", ("all_tau_nrow", "all_tau_ncol")), "all_D": ("hash_td", ("all_tau_nrow", "all_tau_ncol")),
}
RESULT_ORDER = ["MAE", "all_x", "all_xx", "all_y", "all_yy", "all_r", "all_rr", "all_s", "all_ss", "all_tau",
                "all_alpha", "all_beta"]


class Model:
    def __init__(self, args):
        self.a = dict(args)
        for name in ARRAYS:
            self.a[name] = [float(v) for v in args[name]]
        self.a["MAE"] = [float(v) for v in args["MAE"]]
        self.text = []

    def out(self, text):
        self.text.append(text)

    # Keys and records

    def guide_to_gene(self, guide):
        if guide not in self.a["guide_to_gene_map"]:
            raise Failure("Failed to map guide to gene")
        return self.a["guide_to_gene_map"][guide]

    def gene_to_guides(self, gene):
        if gene not in self.a["gene_to_guide_map"]:
            raise Failure("Failed to map gene to guides")
        return list(self.a["gene_to_guide_map"][gene])

    def find_r_keys(self, a, b, c):
        hash_r = self.a["hash_r"]
        if not hash_r:
            return None
        if "_".join((a, b, c)) in hash_r:
            return "_".join((a, b, c))
        for key in hash_r:
            p = key.split("_")
            if len(p) != 3:
                raise Failure("Error find_r_key in utility")
            if tuple(p) in [(a, b, c), (b, a, c), (a, c, b), (c, a, b), (b, c, a), (c, b, a)]:
                return key
        return None

    def find_s_keys(self, a, b, c, d):
        hash_s = self.a["hash_s"]
        if not hash_s:
            return None
        if "_".join((a, b, c, d)) in hash_s:
            return "_".join((a, b, c, d))
        for key in hash_s:
            p = key.split("_")
            if len(p) != 4:
                raise Failure("Error find_s_key in utility")
            if p[3] == d and tuple(p[:3]) in [(a, b, c), (b, a, c), (a, c, b), (c, a, b), (b, c, a), (c, b, a)]:
                return key
        return None

    def index_record(self, tau_key, stage):
        _, m_split, m_s, m_r = STAGES[stage]
        p = tau_key.split("_")
        if len(p) != 4:
            raise Failure(m_split)
        i, j, k, l = p
        g, h, f = self.guide_to_gene(i), self.guide_to_gene(j), self.guide_to_gene(k)
        s = self.find_s_keys(g, h, f, l)
        if s is None:
            raise Failure(m_s)
        r = self.find_r_keys(i, j, k)
        if r is None:
            raise Failure(m_r)
        rec = {"t": tau_key, "gi": i, "hj": j, "fk": k, "l": l}
        for tag, gene in (("gl", g), ("hl", h), ("fl", f)):
            key = gene + "_" + l
            if key not in self.a["hash_y"]:
                raise Failure('missing value: hash_y holds no key "%s" (needed by tau key "%s")' % (key, tau_key))
            rec[tag] = key
        rec["r"], rec["s"] = r, s
        return rec

    # Lookup building

    def tau_parts(self, message):
        out = []
        for t in self.a["hash_td"]:
            p = t.split("_")
            if len(p) != 4:
                raise Failure(message)
            out.append((t, p))
        return out

    def collect(self, stage, keys_and_selections):
        label = STAGES[stage][0]
        family = {}
        for key, select in keys_and_selections:
            selected = select()
            if self.a["debug"]:
                self.out(label + quoted_list(selected) + "\n")
            family[key] = [self.index_record(t, stage) for t in selected]
        return family

    def build_lookup(self):
        a = self.a
        if a["verbose"]:
            self.out("Extracting references for speed up.\n")
        lookup = {}

        if a["verbose"]:
            self.out("Extracting x values.\n")

        def select_x(key):
            return [t for t, p in self.tau_parts("Error collect_all_x_keys") if key in p[:3]]

        lookup["x"] = self.collect("x", [(k, lambda k=k: select_x(k)) for k in a["hash_x"]])

        if a["verbose"]:
            self.out("Extracting y values.\n")

        def select_y(key):
            p = key.split("_")
            if len(p) != 2:
                raise Failure("Error collect_all_y_keys.")
            selected = []
            for guide in self.gene_to_guides(p[0]):
                selected += [t for t, q in self.tau_parts("Error collect_all_keys in collect_all_y_keys") if guide in q[:3]]
            return selected

        lookup["y"] = self.collect("y", [(k, lambda k=k: select_y(k)) for k in a["hash_y"]])

        if a["verbose"]:
            self.out("Extracting r values.\n")

        def select_r(key):
            p = key.split("_")
            if len(p) != 3:
                raise Failure("Error collect_all_r_keys")
            return [t for t, q in self.tau_parts("Error collect_all_r_keys") if all(x in p for x in q[:3])]

        lookup["r"] = self.collect("r", [(k, lambda k=k: select_r(k)) for k in a["hash_r"]])

        if a["verbose"]:
            self.out("Extracting s values.\n")

        def select_s(key):
            p = key.split("_")
            if len(p) != 4:
                raise Failure("Error collect_all_s_keys")
            u = self.gene_to_guides(p[0]) + self.gene_to_guides(p[1]) + self.gene_to_guides(p[2])
            return [t for t, q in self.tau_parts("Error collect_all_s_keys") if all(x in u for x in q[:3]) and q[3] == p[3]]

        lookup["s"] = self.collect("s", [(k, lambda k=k: select_s(k)) for k in a["hash_s"]])

        if a["verbose"]:
            self.out("Extracting tau values.\n")
        lookup["tau"] = self.collect("tau", [(k, lambda k=k: [k]) for k in a["hash_td"]])
        if a["verbose"]:
            self.out("Extracting mae values.\n")
        lookup["mae"] = self.collect("mae", [("all", lambda: list(a["hash_td"]))])
        self.lookup = lookup

    # Keyed reads and term functions

    def offset(self, array, key, record=None, tag=None):
        map_name, shape = ARRAYS[array]
        position = self.a[map_name].get(key)
        if position is None:
            raise Failure('missing value: hash_x holds no key "%s" (tag "%s" of tau key "%s")' % (key, tag, record["t"]))
        dims = [self.a[s] for s in shape]
        if len(dims) == 1:
            ok, flat = position < dims[0], position
        else:
            ok, flat = position[0] < dims[0] and position[1] < dims[1], position[0] * dims[1] + position[1]
        if not ok:
            if record is None:
                raise Failure('missing value: the position of key "%s" lies outside %s' % (key, array))
            raise Failure('missing value: the position of tag "%s" of tau key "%s" lies outside %s' % (tag, record["t"], array))
        return flat

    def read(self, R, tag, array):
        return self.a[array][self.offset(array, R[tag], R, tag)]

    def terms(self, family, R):
        rd = lambda tag, array: self.read(R, tag, array)
        if family == "x":
            tau, ygl, d = rd("t", "all_tau"), rd("gl", "all_y"), rd("t", "all_D")
            xhj, yhl, xfk, yfl, r, s = rd("hj", "all_x"), rd("hl", "all_y"), rd("fk", "all_x"), rd("fl", "all_y"), rd("r", "all_r"), rd("s", "all_s")
            w = tau * ygl
            e = d - xhj * yhl
            e = e - xfk * yfl
            e = e - r * s
            return e * w, rd("t", "all_tau") * rd("gl", "all_yy")
        if family == "y":
            tau, xgi, d = rd("t", "all_tau"), rd("gi", "all_x"), rd("t", "all_D")
            xhj, yhl, xfk, yfl, r, s = rd("hj", "all_x"), rd("hl", "all_y"), rd("fk", "all_x"), rd("fl", "all_y"), rd("r", "all_r"), rd("s", "all_s")
            w = tau * xgi
            e = d - xhj * yhl
            e = e - xfk * yfl
            e = e - r * s
            return e * w, rd("t", "all_tau") * rd("gi", "all_xx")
        if family == "r":
            tau, s, d = rd("t", "all_tau"), rd("s", "all_s"), rd("t", "all_D")
            xhj, yhl, xfk, yfl, xgi, ygl = rd("hj", "all_x"), rd("hl", "all_y"), rd("fk", "all_x"), rd("fl", "all_y"), rd("gi", "all_x"), rd("gl", "all_y")
            w = tau * s
            e = d - xhj * yhl
            e = e - xfk * yfl
            e = e - xgi * ygl
            return e * w, rd("t", "all_tau") * rd("s", "all_ss")
        tau, r, d = rd("t", "all_tau"), rd("r", "all_r"), rd("t", "all_D")
        xhj, yhl, xfk, yfl, xgi, ygl = rd("hj", "all_x"), rd("hl", "all_y"), rd("fk", "all_x"), rd("fl", "all_y"), rd("gi", "all_x"), rd("gl", "all_y")
        w = tau * r
        e = d - xhj * yhl
        e = e - xfk * yfl
        e = e - xgi * ygl
        return e * w, rd("t", "all_tau") * rd("r", "all_rr")

    # Passes

    PASSES = [("x", "all_x", "x", "xgi"), ("x", "all_xx", "xx", "xxgi"), ("y", "all_y", "y", "ygl"),
              ("y", "all_yy", "yy", "yygl"), ("r", "all_r", "r", "r"), ("r", "all_rr", "rr", "rr"),
              ("s", "all_s", "s", "s"), ("s", "all_ss", "ss", "ss")]

    def family_pass(self, family, array, name, label):
        a = self.a
        if a["verbose"]:
            self.out("Updating %s values\n" % name)
        mu, tau = a["prio_mu_" + name], a["prio_tau_" + name]
        for key, records in self.lookup[family].items():
            terms = [self.terms(family, R) for R in records]
            sn, sm = psum([t[0] for t in terms]), psum([t[1] for t in terms])
            if a["debug"]:
                self.out("Old %s %s.\n" % (label, fmt(a[array][self.offset(array, key)])))
            at = self.offset(array, key)
            x = tau * mu
            x = x + sn
            a[array][at] = div(x, tau + sm)
            if a["debug"]:
                self.out("New %s %s.\n" % (label, fmt(a[array][at])))

    def tau_beta(self, R):
        rd = lambda tag, array: self.read(R, tag, array)
        b0, d = rd("t", "all_beta"), rd("t", "all_D")
        xgi, ygl, xhj, yhl = rd("gi", "all_x"), rd("gl", "all_y"), rd("hj", "all_x"), rd("hl", "all_y")
        xfk, yfl, r, s = rd("fk", "all_x"), rd("fl", "all_y"), rd("r", "all_r"), rd("s", "all_s")
        xxgi, yygl, xxhj, yyhl = rd("gi", "all_xx"), rd("gl", "all_yy"), rd("hj", "all_xx"), rd("hl", "all_yy")
        rr, ss = rd("r", "all_rr"), rd("s", "all_ss")
        acc = b0 + (d * 0.5) * (d * 0.5)
        acc = acc - (d * xgi) * ygl
        acc = acc - (d * xhj) * yhl
        acc = acc - (d * xfk) * yfl
        acc = acc - (d * r) * s
        acc = acc + xxgi * yygl
        acc = acc + ((xgi * ygl) * xhj) * yhl
        acc = acc + ((xgi * ygl) * xfk) * yfl
        acc = acc + (((2 * xgi) * ygl) * r) * s
        acc = acc + (xxhj * 0.5) * yyhl
        acc = acc + ((xhj * yhl) * xfk) * yfl
        acc = acc + ((xhj * yhl) * r) * s
        acc = acc + (rr * 0.5) * ss
        return acc

    def update_tau(self):
        a = self.a
        if a["verbose"]:
            self.out("Updating tau values\n")
        for key, records in self.lookup["tau"].items():
            if len(records) != 1:
                raise Failure("Wrong length of indices in update_tau")
            R = records[0]
            alpha = self.read(R, "t", "all_alpha") + 0.5
            at = self.offset("all_alpha", key)
            a["all_alpha"][at] = alpha
            a["all_beta"][at] = self.tau_beta(R)
            tau = div(a["all_alpha"][at], a["all_beta"][at])
            if a["debug"]:
                self.out("Old tau %s.\n" % fmt(a["all_tau"][at]))
            a["all_tau"][at] = tau
            if a["debug"]:
                self.out("New tau %s.\n" % fmt(a["all_tau"][at]))

    def record_error(self, R):
        rd = lambda tag, array: self.read(R, tag, array)
        d, xgi, ygl, xhj, yhl = rd("t", "all_D"), rd("gi", "all_x"), rd("gl", "all_y"), rd("hj", "all_x"), rd("hl", "all_y")
        xfk, yfl, r, s = rd("fk", "all_x"), rd("fl", "all_y"), rd("r", "all_r"), rd("s", "all_s")
        e = d - xgi * ygl
        e = e - xhj * yhl
        e = e - xfk * yfl
        return e - r * s

    def update_mae(self):
        a = self.a
        if a["verbose"]:
            self.out("Updating MAE value\n")
        errors = [self.record_error(R) for R in self.lookup["mae"]["all"]]
        a["MAE"].append(div(psum([abs(e) for e in errors]), float(len(errors))))
        if a["debug"]:
            self.out("New MAE %s.\n" % fmt(a["MAE"][-1]))

    def last_two(self):
        history = self.a["MAE"]
        if len(history) < 2:
            raise Failure("index out of range: the error history holds %d value(s), and the stop rules compare "
                          "the last two (pass at least one initial MAE value)" % len(history))
        return history[-1], history[-2]

    def start_cavi(self):
        a = self.a
        self.build_lookup()
        counter = 0
        while counter <= a["MAX_ITERATIONS"]:
            for p in self.PASSES:
                self.family_pass(*p)
            self.update_tau()
            self.update_mae()
            counter += 1
            if a["verbose"]:
                self.out("Iteration %d complete.\n" % counter)
                self.out("MAE at %s.\n" % fmt(a["MAE"][-1]))
            if not a["force"]:
                newest, previous = self.last_two()
                if newest > previous:
                    self.out("Breaking CAVI: MAE increased with step. \n Init model with force=True if you want to keep going.\n")
                    return
            newest, previous = self.last_two()
            if a["MAE_THRESHOLD"] >= abs(newest - previous):
                self.out("Breaking CAVI: MAE_THRESHOLD reached.\n")
                return


def run(args):
    """Returns (result, console text), or raises Failure with the console text so far in .text."""
    model = Model(args)
    try:
        model.start_cavi()
    except Failure as failure:
        failure.text = "".join(model.text)
        raise
    return [list(model.a[name]) for name in RESULT_ORDER], "".join(model.text)
