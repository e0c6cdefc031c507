"""Randomized differential test of the rows of MATCH selects and of joins against walks and
products enumerated by brute force here.

Small random graphs (documents of two collections whose members are missing, null, small
and big integers, floats, -0.0, strings of several scripts, booleans, arrays and objects; a
few documents filed under another collection's slug, some put again, now and then into the
other collection, and a few removed after the edges are linked; typed edges, parallel edges and
self-loops, some edges with metadata) are queried with random patterns (one to three hops,
with or without edge type and target label, outgoing, incoming and undirected, variable
length, edge variables, a variable named again to close a cycle, the start picked by its
key or key list, property maps), random conditions of every shape the two grammars accept,
projections, DISTINCT, ORDER BY and LIMIT, UNIONs of two MATCH selects, and WITH stages
that carry one or two variables and a member's value into a second pattern (from a carried
node, or from its own start); a quarter of the queries pass their
values as parameters. Every query runs on three roads: a database
without indexes, one with sorted indexes on some of the queried members, and a
checkpointed database opened paged.

Conditions of MATCH selects and joins compare strictly, as the README says: a member the
document lacks fails every operator, `!=` included; a value of another kind than the
literal fails every operator too, except that null and a non-null literal are unequal
(`!=` holds); numbers compare as doubles (so 2^53 and 2^53 + 1 are equal, and so are 0 and
-0.0); strings compare by their UTF-8 bytes. A projected member the document lacks shows as
null. An edge's metadata member reads back as written, except that a whole float below
2^53 in size reads as an integer (3.0 as 3). Rows sort in the one
order of values (missing < null < false < true < numbers < strings < arrays and objects);
DISTINCT and UNION tell values apart by their JSON text.

An error is never agreement: every generated query has an answer, so a query that raises
fails the test. (Shapes the grammars rightly refuse are not generated: OR, NOT, IN and IS
NULL in these WHERE clauses, BETWEEN in a join, a condition other than `=` in a join's MATCH
item, DISTINCT in a join, an edge variable of a variable-length hop, a WITH stage starting
from `()` or from a node with a property map; and a join's WHERE never follows a MATCH
item, whose own WHERE it would be.) A query whose walks or product
could pass a few thousand rows is not asked.

Answers are compared as multisets; where ORDER BY decides the order the engine's rows must
be sorted and, under a LIMIT, carry the sort keys of the reference's first rows. Seeded,
ROUNDS rounds (QV_MATCHREF_SECONDS=<n> soaks n seconds; QV_MATCHREF_SEED picks the seed).
A failure is shrunk to a few documents and edges and the simplest query that still fails,
and printed as a reproduction. Shown to fail by letting a member a document lacks pass `!=`
in the engine's MATCH filter: the first two seconds found it."""
import collections
import itertools
import json
import math
import os
import random
import time

import pytest

from like_pattern import like_match
from quorvel import DB
from case_rounds import rounds
from raised import Raised
from value_order import MISSING, rank, value_key

SEED = int(os.environ.get("QV_MATCHREF_SEED", "20261216"))
ROUNDS = 120

COLLS = ["p", "q"]
FIELDS = ["a", "b"]
TYPES = ["T", "U"]

BIG = [2**53, 2**53 + 1, -(2**53) - 1, 2**63 - 1, -(2**63), 2**64 - 1]
STRINGS = ["", "a", "ab", "B", "b", "é", "É", "日本", "a%b", "zz", "😀", "Ab", "1"]
FLOATS = [0.5, -0.0, 0.0, 1.0, -1.5, 2.5, 3.0]


def random_value(rng, nested=True):
    r = rng.random()
    if r < 0.28:
        return rng.choice([0, 1, 2, 3, -1, -2])
    if r < 0.36:
        return rng.choice(BIG)
    if r < 0.48:
        return rng.choice(FLOATS)
    if r < 0.66:
        return rng.choice(STRINGS)
    if r < 0.73:
        return rng.choice([True, False])
    if r < 0.80:
        return None
    if r < 0.93 or not nested:
        return MISSING
    if r < 0.965:
        return [v for v in (random_value(rng, False) for _ in range(rng.randrange(3)))
                if v is not MISSING]
    # A nested member under a queried name: only the top-level one may be read.
    return {"a": rng.choice([1, "x", None]), "z": rng.choice([0, 2])}


def random_graph(rng):
    """(docs, edges, earlier): docs maps slug to its document as last put, edges are (from,
    to, type, metadata or None) in the order they are linked, earlier maps some slugs to a
    first version put before the edges are linked: the one in docs replaces it after, and a
    slug docs does not hold is removed after."""
    docs = {}
    for i in range(rng.randrange(3, 10)):
        coll = rng.choice(COLLS)
        # Now and then a document filed under another collection's slug.
        prefix = coll if rng.random() < 0.9 else rng.choice(COLLS + ["r"])
        doc = {"_collection": coll}
        for f in FIELDS:
            v = random_value(rng)
            if v is not MISSING:
                doc[f] = v
        docs[f"{prefix}/k{i}"] = doc
    slugs = list(docs)
    edges = []
    for _ in range(rng.randrange(len(slugs) // 2, 4 * len(slugs) + 1)):
        src = rng.choice(slugs)
        dst = src if rng.random() < 0.08 else rng.choice(slugs)
        typ = rng.choice(TYPES)
        meta = None
        if rng.random() < 0.4:
            meta = {}
            for f in ["w", "a"]:
                v = random_value(rng, False)
                if v is not MISSING:
                    meta[f] = v
        edges.append((src, dst, typ, meta))
    # A parallel edge now and then.
    if edges and rng.random() < 0.3:
        edges.append(rng.choice(edges))
    earlier = {}
    for slug in slugs:
        if rng.random() < 0.15:
            doc = {"_collection": rng.choice(COLLS)}
            for f in FIELDS:
                v = random_value(rng)
                if v is not MISSING:
                    doc[f] = v
            earlier[slug] = doc
    # Now and then a document is removed after its edges are linked: they lead nowhere.
    for slug in slugs[1:]:
        if rng.random() < 0.08:
            earlier[slug] = docs.pop(slug)
    return docs, edges, earlier


def meta_as_read(meta):
    """Edge metadata as an edge variable reads it: as written, but a whole float below 2^53
    in size reads as an integer."""
    out = {}
    for k, v in meta.items():
        if isinstance(v, float) and v.is_integer() and abs(v) < 2**53 and str(v) != "-0.0":
            v = int(v)
        out[k] = v
    return out


def graph_values(graph):
    """The scalar values the graph's documents and edges hold, for literals that match."""
    docs, edges, _ = graph
    out = [v for d in docs.values() for f, v in d.items() if f != "_collection"]
    out += [v for e in edges if e[3] for v in e[3].values()]
    return [v for v in out if not isinstance(v, (list, dict))]


def stored(slug, doc):
    """The members a query sees: the document with its key and id."""
    out = dict(doc)
    out["_key"] = slug.split("/", 1)[1]
    out["_id"] = slug
    return out


# ---- SQL text of values

def literal(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, list):
        return "[" + ", ".join(literal(x) for x in v) + "]"
    if isinstance(v, float):
        assert math.isfinite(v) and "e" not in repr(v)
        return repr(v)
    return str(v)


_params = None  # while a query with parameters is written: the values of $1, $2, …


def lit(v):
    """A value in a query's text: the literal, or the next parameter."""
    if _params is None:
        return literal(v)
    _params.append(v)
    return f"${len(_params)}"


def query_text(q):
    """(SQL, parameters) of the query: every value a parameter when q asks for them."""
    global _params
    _params = [] if q.get("params") else None
    try:
        sql = query_sql(q)
        return sql, _params
    finally:
        _params = None


def random_literal(rng, seen=()):
    """A literal, half the time one of the values the graph holds."""
    if seen and rng.random() < 0.5:
        return rng.choice(seen)
    while True:
        v = random_value(rng, False)
        if v is not MISSING:
            return v


ILIKE_PATTERNS = ["a", "A%", "%b%", "é", "É", "%", "ab", "日", "%1"]


# ---- patterns

def random_pattern(rng, names, edge_names, seen, join_item=False):
    """A pattern: start (var, label, property map), hops. `names` hands out node variable
    names, `edge_names` edge variable names."""
    start_var = next(names)
    pat = {"start": (start_var, rng.choice(COLLS + [None] * (0 if join_item else 1)), []),
           "hops": [], "keys": []}
    if pat["start"][1] is None:
        pat["start"] = (None, None, [])  # () starts from every document
        if not join_item and rng.random() < 0.3:
            # ('slug') starts from that one document, if there is one.
            pat["slug"] = f"{rng.choice(COLLS + ['r'])}/k{rng.randrange(9)}"
    elif rng.random() < 0.15:
        pat["start"][2].append((rng.choice(FIELDS), random_literal(rng, seen)))
    bound = [pat["start"][0]] if pat["start"][0] else []
    for i in range(rng.choice([1, 1, 2, 2, 3])):
        hop = {"dir": rng.choice(["out", "out", "in", "both"]),
               "type": rng.choice(TYPES + [None, None]), "range": None, "edge": None}
        if rng.random() < 0.25:
            lo = rng.choice([0, 1, 1, 2])
            hop["range"] = (lo, rng.choice([x for x in [1, 2, 3] if x >= max(lo, 1)]))
        elif rng.random() < 0.4:
            hop["edge"] = next(edge_names)
        r = rng.random()
        if bound and r < 0.08:
            hop["target"], hop["label"] = rng.choice(bound), None  # closes a cycle
        elif r < 0.2:
            hop["target"], hop["label"] = None, rng.choice(COLLS + [None, None])
        else:
            hop["target"] = next(names)
            hop["label"] = rng.choice(COLLS + [None, None, None])
            bound.append(hop["target"])
        # Property maps: equalities on the target and on the edge of a single hop.
        hop["props"] = [(rng.choice(FIELDS), random_literal(rng, seen))
                        for _ in range(rng.random() < 0.12)]
        hop["eprops"] = [(rng.choice(["w", "a"]), random_literal(rng, seen))
                         for _ in range(hop["range"] is None and rng.random() < 0.12)]
        pat["hops"].append(hop)
    return pat


def pattern_sql(pat):
    var, label, props = pat["start"]
    if pat.get("slug"):
        return pattern_sql({**pat, "start": (None, None, []), "slug": None}).replace(
            "()", f"({literal(pat['slug'])})", 1)
    inner = (var or "") + (f":{label}" if label else "")
    if props:
        inner += " {" + ", ".join(f"{f}: {lit(v)}" for f, v in props) + "}"
    text = f"({inner})"
    for hop in pat["hops"]:
        body = (hop["edge"] or "") + (f":{hop['type']}" if hop["type"] else "")
        if hop["range"]:
            body += f"*{hop['range'][0]}..{hop['range'][1]}"
        if hop["eprops"]:
            body += " {" + ", ".join(f"{f}: {lit(v)}" for f, v in hop["eprops"]) + "}"
        edge = f"[{body}]"
        text += {"out": f"-{edge}->", "in": f"<-{edge}-", "both": f"-{edge}-"}[hop["dir"]]
        target = (hop["target"] or "") + (f":{hop['label']}" if hop["label"] else "")
        if hop["props"]:
            target += " {" + ", ".join(f"{f}: {lit(v)}" for f, v in hop["props"]) + "}"
        text += f"({target})"
    return text


def node_vars(pat):
    out = [pat["start"][0]] if pat["start"][0] else []
    for hop in pat["hops"]:
        if hop["target"] and hop["target"] not in out:
            out.append(hop["target"])
    return out


def edge_vars(pat):
    return [h["edge"] for h in pat["hops"] if h["edge"]]


# ---- the reference: walks

def steps(graph, node, hop):
    """(peer, metadata) of every edge a single step of the hop takes from node, in the
    order of the directions."""
    docs, edges, _ = graph
    out = []
    dirs = {"out": ["out"], "in": ["in"], "both": ["out", "in"]}[hop["dir"]]
    for d in dirs:
        for src, dst, typ, meta in edges:
            if hop["type"] and typ != hop["type"]:
                continue
            peer = dst if d == "out" and src == node else src if d == "in" and dst == node else None
            if peer in docs:  # an edge to a removed document leads nowhere
                out.append((peer, meta))
    return out


def hop_ends(graph, node, hop):
    """(end, metadata) of every walk the hop makes from node: one per walk, not per end."""
    if hop["range"] is None or hop["range"][1] == 1:
        return steps(graph, node, hop)  # a hop of at most one edge is a single step
    lo, hi = hop["range"]
    ends, frontier = [], [(node, node)]
    for depth in range(1, hi + 1):
        nxt = []
        for at, prev in frontier:
            for peer, _ in steps(graph, at, hop):
                # An undirected walk never steps straight back to the node it just left.
                if hop["dir"] == "both" and peer == prev:
                    continue
                nxt.append((peer, at))
        if depth >= max(lo, 1):
            ends += [(n, None) for n, _ in nxt]
        frontier = nxt
        if not frontier:
            break
    return ends


def start_nodes(graph, pat):
    docs = graph[0]
    var, label, _ = pat["start"]
    if pat.get("slug"):
        return [pat["slug"]] if pat["slug"] in docs else []
    out = [s for s, d in docs.items() if label is None or d["_collection"] == label]
    keys = None
    for k in pat["keys"]:
        # Every key condition of the start narrows it: they all hold at once.
        keys = set(k) if keys is None else keys & set(k)
    if keys is not None:
        out = [s for s in out if s.split("/", 1)[1] in keys]
    return out


def walk_bound(graph, pat):
    """At least as many as the pattern's walks, counted per end node without making them."""
    counts = collections.Counter(start_nodes(graph, pat))
    for hop in pat["hops"]:
        nxt = collections.Counter()
        for node, n in counts.items():
            for end, m in hop_ends_bound(graph, node, hop).items():
                nxt[end] += n * m
        counts = nxt
    return sum(counts.values())


def hop_ends_bound(graph, node, hop):
    if hop["range"] is None or hop["range"][1] == 1:
        return collections.Counter(end for end, _ in steps(graph, node, hop))
    # Every walk of up to the longest length, per end: the undirected rule only removes walks.
    ends, frontier = collections.Counter(), collections.Counter([node])
    for depth in range(1, hop["range"][1] + 1):
        nxt = collections.Counter()
        for at, n in frontier.items():
            for peer, _ in steps(graph, at, hop):
                nxt[peer] += n
        ends.update(nxt)
        frontier = nxt
    return ends


def too_many_rows(graph, q, most=4000):
    """Whether the bindings or the product may pass `most`: such a query is not asked."""
    if q["kind"] == "union":
        return any(too_many_rows(graph, arm, most) for arm in q["arms"])
    if q["kind"] == "with":
        anywhere = {**q["stage"], "start": (None, None, []), "slug": None}
        return walk_bound(graph, q["pattern"]) * walk_bound(graph, anywhere) > most
    if q["kind"] == "match":
        return walk_bound(graph, q["pattern"]) > most
    total = 1
    for item in q["items"]:
        if item[0] == "coll":
            total *= sum(d["_collection"] == item[1] for d in graph[0].values())
        else:
            total *= walk_bound(graph, item[1])
        if total > most:
            return True
    return False


def walks(graph, pat):
    """Bindings of the pattern: dicts from variable to ("node", slug) or ("edge", meta)."""
    docs = graph[0]
    var, label, props = pat["start"]
    bindings = []
    for s in start_nodes(graph, pat):
        if all(cmp_op("=", stored(s, docs[s]).get(f, MISSING), v) for f, v in props):
            bindings.append(({var: ("node", s)} if var else {}, s))
    for hop in pat["hops"]:
        nxt = []
        for b, at in bindings:
            for end, meta in hop_ends(graph, at, hop):
                if hop["label"] and docs[end]["_collection"] != hop["label"]:
                    continue
                if not all(cmp_op("=", stored(end, docs[end]).get(f, MISSING), v)
                           for f, v in hop["props"]):
                    continue
                if not all(cmp_op("=", meta_as_read(meta or {}).get(f, MISSING), v)
                           for f, v in hop["eprops"]):
                    continue
                t = hop["target"]
                if t and t in b and b[t] != ("node", end):
                    continue
                nb = dict(b)
                if t:
                    nb[t] = ("node", end)
                if hop["edge"]:
                    nb[hop["edge"]] = ("edge", meta_as_read(meta or {}))
                nxt.append((nb, end))
        bindings = nxt
    return [b for b, _ in bindings]


def member(graph, binding, var, field, full=None):
    """The member, MISSING when there is none; field "*" is the whole value, a document as
    `full` (slug to the document as `get` gives it, system members included) holds it."""
    kind, x = binding[var]
    if field == "*" and kind != "value":
        return full[x] if kind == "node" else x
    if kind == "node":
        return stored(x, graph[0][x]).get(field, MISSING)
    if kind == "value":
        return x  # a WITH item's value: field is None
    return x.get(field, MISSING)


class Ref:
    """A condition's other side that names a WITH item instead of a literal."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def ilike(text, pattern):
    return like_match(text.lower(), pattern.lower())


def cmp_op(op, left, right):
    """A condition on a member: strict about kinds, a missing member fails every operator."""
    neq = op in ("!=", "<>")
    if left is MISSING:
        return False
    if left is None:
        return (op == "=") if right is None else neq
    if right is None:
        return neq
    if isinstance(left, bool):
        if not isinstance(right, bool):
            return False
        return {"=": left == right}.get(op, left != right if neq else False)
    if is_num(left):
        if not is_num(right):
            return False
        a, b = left, right  # Python compares int and float by exact value, as the engine does
        return {"=": a == b, "!=": a != b, "<>": a != b, "<": a < b, ">": a > b,
                "<=": a <= b, ">=": a >= b, "ILIKE": False}[op]
    if isinstance(left, str):
        if not isinstance(right, str):
            return False
        if op == "ILIKE":
            return ilike(left, right)
        a, b = left.encode(), right.encode()
        return {"=": a == b, "!=": a != b, "<>": a != b, "<": a < b, ">": a > b,
                "<=": a <= b, ">=": a >= b}[op]
    return False  # arrays and objects equal nothing, not even themselves


def holds(graph, binding, cond):
    var, field, op, value = cond
    v = member(graph, binding, var, field)
    if op == "BETWEEN":
        return cmp_op(">=", v, value[0]) and cmp_op("<=", v, value[1])
    if isinstance(value, Ref):
        value = binding[value.name][1]
    return cmp_op(op, v, value)


# ---- queries

def random_condition(rng, var, is_edge, seen, join=False):
    field = rng.choice(["w", "a"] if is_edge else FIELDS * 3 + ["_key", "_id", "_collection"])
    r = rng.random()
    if field == "_key":
        return (var, field, rng.choice(["=", "!=", "<", ">="]), f"k{rng.randrange(9)}")
    if field == "_id":
        slug = f"{rng.choice(COLLS + ['r'])}/k{rng.randrange(9)}"
        return (var, field, rng.choice(["=", "!=", ">"]), slug)
    if field == "_collection":
        return (var, field, rng.choice(["=", "!="]), rng.choice(COLLS + ["r"]))
    if r < 0.45:
        return (var, field, rng.choice(["=", "!=", "<>"]), random_literal(rng, seen))
    if r < 0.80:
        return (var, field, rng.choice(["<", ">", "<=", ">="]), random_literal(rng, seen))
    if r < 0.88 and not join:
        lo, hi = random_literal(rng, seen), random_literal(rng, seen)
        if is_num(lo) and is_num(hi) and lo > hi:
            lo, hi = hi, lo
        return (var, field, "BETWEEN", (lo, hi))
    return (var, field, "ILIKE", rng.choice(ILIKE_PATTERNS))


def cond_sql(c):
    var, field, op, value = c
    if op == "BETWEEN":
        return f"{var}.{field} BETWEEN {lit(value[0])} AND {lit(value[1])}"
    return f"{var}.{field} {op} {value.name if isinstance(value, Ref) else lit(value)}"


def random_columns(rng, nvars, evars, order_var):
    pool = [(v, f) for v in nvars for f in FIELDS + ["_key"]] + [(e, f) for e in evars
                                                                  for f in ["w", "a"]]
    pool += [(v, "*") for v in nvars + evars if rng.random() < 0.15]  # whole values
    cols = rng.sample(pool, min(len(pool), rng.randrange(1, 4)))
    if order_var and (order_var, "_id") not in cols:
        cols.append((order_var, "_id"))  # tells which node a row sorts by
    return cols


def fresh_names(lead):
    return (f"{lead}{i}" for i in itertools.count())


def random_match_query(rng, seen):
    while True:
        names, edges = fresh_names("n"), fresh_names("e")
        pat = random_pattern(rng, names, edges, seen)
        nvars, evars = node_vars(pat), edge_vars(pat)
        if nvars:
            break
    start = pat["start"][0]
    if start and rng.random() < 0.25:
        for _ in range(rng.choice([1, 1, 2])):
            pat["keys"].append(sorted({f"k{rng.randrange(9)}"
                                       for _ in range(rng.choice([1, 1, 2]))}))
    conds = []
    for _ in range(rng.choice([0, 0, 1, 1, 2, 3])):
        if evars and rng.random() < 0.25:
            conds.append(random_condition(rng, rng.choice(evars), True, seen))
        else:
            conds.append(random_condition(rng, rng.choice(nvars), False, seen))
    q = {"kind": "match", "pattern": pat, "where": conds, "distinct": rng.random() < 0.2,
         "order": None, "limit": None}
    return with_order_columns_limit(rng, q, nvars, evars)


def with_order_columns_limit(rng, q, nvars, evars):
    """q with an ORDER BY now and then, its columns, and a LIMIT now and then."""
    if rng.random() < 0.35:
        q["order"] = (rng.choice(nvars), rng.choice(FIELDS + ["_key"]), rng.random() < 0.5)
    q["cols"] = random_columns(rng, nvars, evars, q["order"][0] if q["order"] else None)
    if rng.random() < 0.3:
        q["limit"] = rng.randrange(0, 6)
    return q


def random_join_query(rng, seen):
    names, edges = fresh_names("m"), fresh_names("f")
    items = []
    aliases = fresh_names("t")
    for _ in range(rng.choice([2, 2, 3])):
        if rng.random() < 0.3:
            pat = random_pattern(rng, names, edges, seen, join_item=True)
            pat["hops"] = pat["hops"][:2]
            # A MATCH item's own WHERE takes equalities on its variables.
            own = [(v, rng.choice(FIELDS), "=", random_literal(rng, seen))
                   for v in node_vars(pat) if rng.random() < 0.2]
            items.append(("match", pat, own))
        else:
            items.append(("coll", rng.choice(COLLS), next(aliases)))
    if items[-1][0] == "match":
        # A WHERE right after a MATCH item is that item's own.
        items.append(("coll", rng.choice(COLLS), next(aliases)))
    nvars, evars = join_vars(items)
    conds = []
    for _ in range(rng.choice([0, 0, 1, 1, 2, 3])):
        if evars and rng.random() < 0.2:
            conds.append(random_condition(rng, rng.choice(evars), True, seen, join=True))
        else:
            conds.append(random_condition(rng, rng.choice(nvars), False, seen, join=True))
    q = {"kind": "join", "items": items, "where": conds, "distinct": False, "order": None,
         "limit": None}
    return with_order_columns_limit(rng, q, nvars, evars)


def random_with_query(rng, seen):
    """A MATCH select, a WITH of one or two of its node variables and a second pattern from
    the first of them; the outputs read the carried variables and the second pattern's."""
    names, edges = fresh_names("n"), fresh_names("e")
    while True:
        pat = random_pattern(rng, names, edges, seen)
        # A plainer first pattern, so that the stage after it has rows to start from.
        pat["hops"] = [{**h, "props": [], "eprops": [], "label": None}
                       for h in pat["hops"][:rng.choice([1, 1, 2])]]
        if node_vars(pat):
            break
    first = node_vars(pat)
    conds = [random_condition(rng, rng.choice(first), False, seen)
             for _ in range(rng.choice([0, 0, 1, 2]))]
    carry = rng.sample(first, min(len(first), rng.choice([1, 1, 2])))
    stage = random_pattern(rng, names, edges, seen)
    var, label, _ = stage["start"]
    if rng.random() < 0.8:
        stage["start"] = (carry[0], None, [])  # from the carried node
        stage.pop("slug", None)
    elif label:
        stage["start"] = (var, label, [])  # a stage's own start takes no property map
    elif not stage.get("slug"):
        stage["slug"] = f"{rng.choice(COLLS)}/k{rng.randrange(9)}"  # nor () alone
    stage["hops"] = stage["hops"][:rng.choice([1, 1, 2])]
    nvars = carry + [v for v in node_vars(stage) if v not in carry]
    evars = edge_vars(stage)
    stage_vars = node_vars(stage)
    swhere = []
    for _ in range(rng.choice([0, 0, 1, 2]) if stage_vars else 0):
        if evars and rng.random() < 0.25:
            swhere.append(random_condition(rng, rng.choice(evars), True, seen))
        else:
            swhere.append(random_condition(rng, rng.choice(stage_vars), False, seen))
    # A WITH item carrying a member's value, which a stage condition may compare with.
    items = []
    if rng.random() < 0.4:
        items.append(("x0", rng.choice(first), rng.choice(FIELDS)))
        if stage_vars and rng.random() < 0.6:
            swhere.append((rng.choice(stage_vars), rng.choice(FIELDS),
                           rng.choice(["=", "!=", "<", ">="]), Ref("x0")))
    q = {"kind": "with", "pattern": pat, "where": conds, "carry": carry, "items": items,
         "stage": stage, "swhere": swhere, "distinct": rng.random() < 0.2, "order": None,
         "limit": None}
    if rng.random() < 0.35:
        q["order"] = (rng.choice(nvars), rng.choice(FIELDS + ["_key"]), rng.random() < 0.5)
    q["cols"] = random_columns(rng, nvars, evars, q["order"][0] if q["order"] else None)
    if items and rng.random() < 0.5:
        q["cols"].append(("x0", None))
    if rng.random() < 0.3:
        q["limit"] = rng.randrange(0, 6)
    return q


def random_union_query(rng, seen):
    """Two MATCH selects of as many columns, deduplicated together, sorted by a column."""
    arms = [random_match_query(rng, seen) for _ in range(2)]
    width = min(len(a["cols"]) for a in arms)
    arms = [{**a, "cols": a["cols"][:width], "order": None, "limit": None, "distinct": False}
            for a in arms]
    q = {"kind": "union", "arms": arms, "where": [], "distinct": True, "order": None,
         "limit": None, "cols": arms[0]["cols"]}
    if rng.random() < 0.5:
        q["order"] = (f"c{rng.randrange(width)}", None, rng.random() < 0.5)
    if rng.random() < 0.3:
        q["limit"] = rng.randrange(0, 6)
    return q


def join_vars(items):
    nvars, evars = [], []
    for item in items:
        if item[0] == "coll":
            nvars.append(item[2])
        else:
            nvars += node_vars(item[1])
            evars += edge_vars(item[1])
    return nvars, evars


def query_sql(q):
    if q["kind"] == "union":
        sql = " UNION ".join(query_sql(arm) for arm in q["arms"])
        if q["order"]:
            sql += f" ORDER BY {q['order'][0]} {'ASC' if q['order'][2] else 'DESC'}"
        if q["limit"] is not None:
            sql += f" LIMIT {q['limit']}"
        return sql
    cols = ", ".join(f"{v}{'.' + f if f and f != '*' else ''} AS c{i}"
                     for i, (v, f) in enumerate(q["cols"]))
    head = "SELECT " + ("DISTINCT " if q["distinct"] else "") + cols
    if q["kind"] in ("match", "with"):
        sql = f"{head} FROM MATCH {pattern_sql(q['pattern'])}"
        start = q["pattern"]["start"][0]
        where = [f"{start}._key = {lit(k[0])}" if len(k) == 1 else
                 f"{start}._key IN ({', '.join(lit(x) for x in k)})"
                 for k in q["pattern"]["keys"]]
    else:
        parts = []
        for item in q["items"]:
            if item[0] == "coll":
                parts.append(f"{item[1]} AS {item[2]}")
            else:
                text = f"MATCH {pattern_sql(item[1])}"
                if item[2]:
                    text += " WHERE " + " AND ".join(cond_sql(c) for c in item[2])
                parts.append(text)
        sql = f"{head} FROM " + ", ".join(parts)
        where = []
    where += [cond_sql(c) for c in q["where"]]
    if where:
        sql += " WHERE " + " AND ".join(where)
    if q["kind"] == "with":
        carried = q["carry"] + [f"{v}.{f} AS {name}" for name, v, f in q["items"]]
        sql += f" WITH {', '.join(carried)} MATCH {pattern_sql(q['stage'])}"
        if q["swhere"]:
            sql += " WHERE " + " AND ".join(cond_sql(c) for c in q["swhere"])
    if q["order"]:
        var, field, asc = q["order"]
        sql += f" ORDER BY {var}.{field} {'ASC' if asc else 'DESC'}"
    if q["limit"] is not None:
        sql += f" LIMIT {q['limit']}"
    return sql


# ---- the reference answer

def bindings_of(graph, q):
    if q["kind"] == "match":
        return walks(graph, q["pattern"])
    if q["kind"] == "with":
        out = []
        for b in walks(graph, q["pattern"]):
            if not all(holds(graph, b, c) for c in q["where"]):
                continue
            carried = {v: b[v] for v in q["carry"]}
            for name, v, f in q["items"]:
                carried[name] = ("value", shown(member(graph, b, v, f)))
            # The stage starts from the carried node itself, or from its own start.
            stage = q["stage"]
            if stage["start"][0] in carried:
                stage = {**stage, "slug": carried[stage["start"][0]][1]}
            for b2 in walks(graph, stage):
                row = {**carried, **b2}
                if all(holds(graph, row, c) for c in q["swhere"]):
                    out.append(row)
        return out
    rows = [{}]
    for item in q["items"]:
        if item[0] == "coll":
            part = [{item[2]: ("node", s)} for s, d in graph[0].items()
                    if d["_collection"] == item[1]]
        else:
            part = [b for b in walks(graph, item[1])
                    if all(holds(graph, b, c) for c in item[2])]
        rows = [{**r, **b} for r in rows for b in part]
    return rows


def shown(v):
    return None if v is MISSING else v


def reference(graph, q, full):
    """[(row, sort key)] of the query without its LIMIT, in no particular order unless it is
    sorted. A union's rows sort by the column they show."""
    out = []
    if q["kind"] == "union":
        out = [(row, rank(row[q["order"][0]]) if q["order"] else None)
               for arm in q["arms"] for row, _ in reference(graph, arm, full)]
    for b in bindings_of(graph, q) if q["kind"] != "union" else ():
        if q["kind"] != "with" and not all(holds(graph, b, c) for c in q["where"]):
            continue
        row = {f"c{i}": shown(member(graph, b, v, f, full)) for i, (v, f) in enumerate(q["cols"])}
        key = rank(member(graph, b, q["order"][0], q["order"][1])) if q["order"] else None
        out.append((row, key))
    if q["distinct"]:
        seen, kept = set(), []
        for row, key in out:
            k = tuple(value_key(row[c]) for c in sorted(row))
            if k not in seen:
                seen.add(k)
                kept.append((row, key))
        out = kept
    return out


def canon(row, distinct):
    if distinct:
        row = json.loads(value_key(row))  # -0.0 and 0.0 are one value: either may show
    return json.dumps(row, sort_keys=True)


def engine_rows(db, q):
    try:
        sql, params = query_text(q)
        hits = db.query(sql) if params is None else db.query(sql, params)
        return [json.loads(h.payload) for h in hits]
    except OSError as e:
        return Raised(str(e))


def documents(db, graph):
    """Every document as `get` gives it, system members included."""
    return {slug: json.loads(db.get(slug)) for slug in graph[0]}


def mismatch(graph, q, got, full):
    """Why the engine's rows are not an answer the reference allows; None when they are."""
    if isinstance(got, Raised):
        return repr(got)
    want = reference(graph, q, full)
    distinct = q["distinct"]
    want_rows = collections.Counter(canon(r, distinct) for r, _ in want)
    got_rows = collections.Counter(canon(r, distinct) for r in got)
    limit = q["limit"]
    if limit is None:
        if got_rows != want_rows:
            return f"rows differ: missing {want_rows - got_rows}, extra {got_rows - want_rows}"
    else:
        if len(got) != min(limit, len(want)) or got_rows - want_rows:
            return (f"{len(got)} rows under LIMIT {limit} of {len(want)}; not in the answer: "
                    f"{got_rows - want_rows}")
    if distinct and max(got_rows.values(), default=1) > 1:
        return "DISTINCT rows repeat"
    if q["order"]:
        var, field, asc = q["order"]
        if q["kind"] == "union":
            keys = [rank(r[var]) for r in got]
        else:
            idc = f"c{q['cols'].index((var, '_id'))}"
            keys = [rank(stored(r[idc], graph[0][r[idc]]).get(field, MISSING))
                    if r[idc] in graph[0] else None for r in got]
        if None in keys:
            return "a row names no document"
        if keys != sorted(keys, reverse=not asc):
            return f"rows out of order: sort keys {keys}"
        want_keys = sorted((k for _, k in want), reverse=not asc)
        if limit is not None and keys != want_keys[:limit]:
            return f"sort keys {keys}, want the first {limit} of {want_keys}"
    return None


# ---- roads

ROADS = ["plain", "btree", "paged"]


def road_script(road, graph):
    """The road's setup as Python lines: `db` holds the graph at the end."""
    docs, edges, earlier = graph

    def put(slug, doc):
        text = json.dumps(json.dumps(doc, ensure_ascii=False), ensure_ascii=False)
        return f"db.put({slug!r}, {text})"
    lines = [put(slug, earlier.get(slug, doc)) for slug, doc in docs.items()]
    lines += [put(slug, doc) for slug, doc in earlier.items() if slug not in docs]
    for src, dst, typ, meta in edges:
        if meta is None:
            lines.append(f"db.link({src!r}, {dst!r}, {typ!r})")
        else:
            lines.append(f"db.link_meta({src!r}, {dst!r}, {typ!r}, {json.dumps(json.dumps(meta))})")
    lines += [put(slug, docs[slug]) if slug in docs else f"db.remove({slug!r})"
              for slug in earlier]
    if road == "plain":
        return ["db = DB()"] + lines
    if road == "btree":
        # Some members indexed in one collection only: a variable that binds nodes of both
        # must be judged alike wherever it lands.
        index = [f"db.execute('CREATE INDEX ON {c} USING btree ({f})')"
                 for c, f in [("p", "a"), ("p", "b"), ("p", "_key"), ("q", "a")]]
        return ["db = DB()"] + index + lines
    return (["with DB(path) as db:"] + ["    " + line for line in lines + ["db.compact()"]]
            + ["db = DB.open_paged(path)"])


def open_road(road, graph, path):
    scope = {"DB": DB, "path": path}
    exec("\n".join(road_script(road, graph)), scope)  # the very lines a reproduction prints
    return scope["db"]


def fails(graph, q, road, tmp):
    db = open_road(road, graph, os.path.join(tmp, f"s{time.monotonic_ns()}"))
    try:
        return mismatch(graph, q, engine_rows(db, q), documents(db, graph))
    finally:
        db.close()


# ---- shrinking

def referenced(q):
    names = {c[0] for c in q["where"]} | {v for v, _ in q["cols"]}
    if q["kind"] == "with":
        names |= set(q["carry"]) | {c[0] for c in q["swhere"]}
        names |= {c[3].name for c in q["swhere"] if isinstance(c[3], Ref)}
    if q["order"]:
        names.add(q["order"][0])
    if q["kind"] == "join":
        for item in q["items"]:
            if item[0] == "match":
                names |= {c[0] for c in item[2]}
    return names


def simpler_hops(pat):
    """The pattern with one hop made plainer: no label, no type, no range, outgoing, or no
    property maps (a hop with an edge variable keeps its range)."""
    for i, hop in enumerate(pat["hops"]):
        for change in ({"label": None}, {"type": None}, {"range": None}, {"dir": "out"},
                       {"props": []}, {"eprops": []}):
            k, v = next(iter(change.items()))
            if hop[k] != v and not (k == "range" and hop["edge"]):
                hops = pat["hops"][:i] + [{**hop, k: v}] + pat["hops"][i + 1:]
                yield {**pat, "hops": hops}


def simpler_queries(q):
    if q.get("params"):
        yield {**q, "params": False}
    if q["kind"] == "union":
        for k in ("order", "limit"):
            if q[k] is not None:
                yield {**q, k: None}
        for i, arm in enumerate(q["arms"]):
            yield {**arm, "params": q.get("params")}
            for simpler in simpler_queries(arm):
                if len(simpler["cols"]) == len(arm["cols"]) and not simpler["order"]:
                    arms = q["arms"][:i] + [simpler] + q["arms"][i + 1:]
                    yield {**q, "arms": arms}
        return
    for i in range(len(q["where"])):
        yield {**q, "where": q["where"][:i] + q["where"][i + 1:]}
    for k in ("order", "limit"):
        if q[k] is not None:
            yield {**q, k: None}
    if q["distinct"]:
        yield {**q, "distinct": False}
    keep = {(q["order"][0], "_id")} if q["order"] else set()
    for i, col in enumerate(q["cols"]):
        if len(q["cols"]) > 1 and col not in keep:
            yield {**q, "cols": q["cols"][:i] + q["cols"][i + 1:]}
    if q["kind"] == "with":
        if q["items"] and "x0" not in referenced(q):
            yield {**q, "items": []}
        for i in range(len(q["swhere"])):
            yield {**q, "swhere": q["swhere"][:i] + q["swhere"][i + 1:]}
        if len(q["carry"]) > 1 and q["carry"][1] not in {v for v, _ in q["cols"]} | {
                c[0] for c in q["swhere"]} and not (q["order"] and q["order"][0] == q["carry"][1]):
            yield {**q, "carry": q["carry"][:1]}
        for key in ("pattern", "stage"):
            for pat in simpler_hops(q[key]):
                yield {**q, key: pat}
    if q["kind"] == "match":
        pat = q["pattern"]
        for i in range(len(pat["keys"])):
            yield {**q, "pattern": {**pat, "keys": pat["keys"][:i] + pat["keys"][i + 1:]}}
        if pat["start"][2]:
            yield {**q, "pattern": {**pat, "start": pat["start"][:2] + ([],)}}
        last = pat["hops"][-1]
        later = {last["target"], last["edge"]} - set(node_vars({**pat, "hops": pat["hops"][:-1]}))
        if len(pat["hops"]) > 1 and not (later & referenced(q)):
            yield {**q, "pattern": {**pat, "hops": pat["hops"][:-1]}}
        for simpler in simpler_hops(pat):
            yield {**q, "pattern": simpler}
    if q["kind"] == "join":
        for i, item in enumerate(q["items"]):
            if item[0] == "match" and item[2]:
                for j in range(len(item[2])):
                    own = item[2][:j] + item[2][j + 1:]
                    yield {**q, "items": q["items"][:i] + [(item[0], item[1], own)]
                           + q["items"][i + 1:]}
            names = {item[2]} if item[0] == "coll" else set(node_vars(item[1]) + edge_vars(item[1]))
            last = i == len(q["items"]) - 1 or (i == len(q["items"]) - 2 and
                                                q["items"][-1][0] == "match")
            if len(q["items"]) > 2 and not (names & referenced(q)) and not (
                    last and q["items"][i - 1][0] == "match" and q["where"]):
                yield {**q, "items": q["items"][:i] + q["items"][i + 1:]}


def simpler_graphs(graph):
    docs, edges, earlier = graph
    for i in range(len(edges)):
        yield docs, edges[:i] + edges[i + 1:], earlier
    for slug in docs:
        rest = {s: d for s, d in docs.items() if s != slug}
        yield (rest, [e for e in edges if slug not in (e[0], e[1])],
               {s: d for s, d in earlier.items() if s != slug})
    for slug in earlier:
        yield (docs, [e for e in edges if slug in docs or slug not in (e[0], e[1])],
               {s: d for s, d in earlier.items() if s != slug})
    for slug, doc in docs.items():
        for f in FIELDS:
            if f in doc:
                yield {**docs, slug: {k: v for k, v in doc.items() if k != f}}, edges, earlier
    for i, e in enumerate(edges):
        if e[3] is not None:
            yield docs, edges[:i] + [e[:3] + (None,)] + edges[i + 1:], earlier


def shrink(graph, q, road, tmp):
    changed = True
    while changed:
        changed = False
        for simpler in simpler_queries(q):
            if fails(graph, simpler, road, tmp):
                q, changed = simpler, True
                break
        for smaller in simpler_graphs(graph):
            if smaller[0] and fails(smaller, q, road, tmp):
                graph, changed = smaller, True
                break
    return graph, q


def reproduction(graph, q, road, tmp):
    why = fails(graph, q, road, tmp)
    lines = ["import json, tempfile", "from quorvel import DB",
             "path = tempfile.mkdtemp() + '/db'"] + road_script(road, graph)
    sql, params = query_text(q)
    lines.append(f"print(db.query({sql!r}))" if params is None else
                 f"print(db.query({sql!r}, {params!r}))")
    # Whole documents shown without the clock members a run stamps.
    want = [r for r, _ in reference(graph, q, {s: stored(s, d) for s, d in graph[0].items()})]
    return (f"road {road}: {why}\n" + "\n".join(lines) +
            f"\n# the reference's rows (any order, before LIMIT): {want}")


def test_match_and_join_rows_match_the_brute_force(tmp_path):
    rng = random.Random(SEED)
    tmp = str(tmp_path)
    done = queries = 0
    kinds = collections.Counter()
    for _ in rounds(ROUNDS, "QV_MATCHREF_SECONDS"):
        graph = random_graph(rng)
        dbs = {road: open_road(road, graph, os.path.join(tmp, f"r{done}-{road}"))
               for road in ROADS}
        seen = graph_values(graph)
        full = {road: documents(db, graph) for road, db in dbs.items()}
        # Whole-document columns are read against `get`; `get` itself must give the graph's
        # documents, or a road that lost a member would be held only to itself.
        for road, docs in full.items():
            for slug, doc in docs.items():
                plain = {k: v for k, v in doc.items() if k not in ("_created_unix", "_updated_unix")}
                assert plain == stored(slug, graph[0][slug]), (road, slug, doc)
        try:
            for _ in range(40):
                r = rng.random()
                q = (random_match_query(rng, seen) if r < 0.5 else
                     random_join_query(rng, seen) if r < 0.72 else
                     random_union_query(rng, seen) if r < 0.86 else random_with_query(rng, seen))
                if too_many_rows(graph, q):
                    continue
                q["params"] = rng.random() < 0.25
                queries += 1
                kinds[q["kind"]] += 1
                kinds[q["kind"], "rows"] += bool(reference(graph, q, full["plain"]))
                for road in ROADS:
                    if mismatch(graph, q, engine_rows(dbs[road], q), full[road]):
                        small_graph, small_q = shrink(graph, q, road, tmp)
                        pytest.fail(reproduction(small_graph, small_q, road, tmp))
        finally:
            for db in dbs.values():
                db.close()
        done += 1
    assert queries >= 40
    # A floor, well below the default run's share (about a fifth of the MATCH and WITH
    # queries, a third of the joins and unions): roads agreeing on no rows do not pass.
    for kind in ("match", "join", "union", "with"):
        assert kinds[kind, "rows"] >= max(1, kinds[kind] // 20), (kind, dict(kinds))


# ---- cases the random test found, kept as plain tests

@pytest.fixture
def people():
    d = DB()
    for key in ["ali", "bea", "cem"]:
        d.put(f"people/{key}", json.dumps({"_collection": "people", "name": key.title()}))
    d.link("people/ali", "people/bea", "knows")
    d.link("people/bea", "people/cem", "knows")
    d.link("people/cem", "people/ali", "knows")
    yield d
    d.close()


@pytest.mark.parametrize("start, where, want", [
    # Two key conditions on the start hold together, whichever form each takes.
    ("(a:people)", "a._key = 'ali' AND a._key = 'bea'", []),
    ("(a:people)", "a._key = 'ali' AND a._key = 'ali'", ["ali"]),
    ("(a:people)", "a._key IN ('ali', 'bea') AND a._key = 'bea'", ["bea"]),
    ("(a:people)", "a._key = 'cem' AND a._key IN ('ali', 'bea')", []),
    ("(a:people)", "a._key IN ('ali', 'bea', 'cem') AND a._key IN ('cem', 'bea')", ["cem", "bea"]),
    ("(a:people {_key: 'ali'})", "a._key = 'bea'", []),
    ("(a:people {_key: 'bea'})", "a._key IN ('ali', 'bea')", ["bea"]),
    ("(a)", "a._key = 'people/ali' AND a._key = 'people/bea'", []),
    ("(a)", "a._key = 'people/ali' AND a._key IN ('people/ali')", ["ali"]),
])
def test_key_conditions_of_the_start_all_hold(people, start, where, want):
    sql = f"SELECT a._key AS k FROM MATCH {start}-[:knows]->(b) WHERE {where}"
    assert [json.loads(h.payload)["k"] for h in people.query(sql)] == want
    # A join's MATCH item and a WITH stage's start read their key conditions alike.
    if " IN " not in where:
        join = (f"SELECT a._key AS k FROM MATCH {start}-[:knows]->(b) WHERE {where}, "
                "people AS t WHERE t._key = 'ali'")
        assert [json.loads(h.payload)["k"] for h in people.query(join)] == want
    if start == "(a:people)" and " IN " not in where:
        stage = (f"SELECT a._key AS k FROM MATCH (x:people) WHERE x._key = 'ali' WITH x "
                 f"MATCH (a:people) WHERE {where}")
        assert [json.loads(h.payload)["k"] for h in people.query(stage)] == want


def test_a_missing_member_sorts_before_null(people):
    # cem has no age, bea a null one: missing < null < numbers, in both directions, whether
    # the key is the member, the alias of its column or a member not shown.
    people.put("people/ali", json.dumps({"_collection": "people", "name": "Ali", "age": 3}))
    people.put("people/bea", json.dumps({"_collection": "people", "name": "Bea", "age": None}))
    for order, want in [("ASC", ["cem", "bea", "ali"]), ("DESC", ["ali", "bea", "cem"])]:
        for cols, key in [("a._key AS k, a.age AS n", "a.age"), ("a._key AS k, a.age AS n", "n"),
                          ("a._key AS k", "a.age")]:
            sql = f"SELECT {cols} FROM MATCH (a:people)-[:knows]->(b) ORDER BY {key} {order}"
            assert [json.loads(h.payload)["k"] for h in people.query(sql)] == want, sql
            # After a WITH stage too.
            sql = (f"SELECT {cols} FROM MATCH (x:people)-[:knows]->(a) WITH a "
                   f"MATCH (a)-[:knows]->(b) ORDER BY {key} {order}")
            assert [json.loads(h.payload)["k"] for h in people.query(sql)] == want, sql


def test_edge_metadata_keeps_its_kind(people):
    people.link_meta("people/ali", "people/cem", "rates", '{"w": 2}')
    people.link_meta("people/bea", "people/ali", "rates", '{"w": false}')
    people.link_meta("people/cem", "people/bea", "rates", '{"w": 7}')
    got = [h.payload for h in people.query(
        "SELECT a._key AS k, e.w AS w FROM MATCH (a:people)-[e:rates]->(b) ORDER BY a._key")]
    # As text: 0 == False in Python.
    assert got == ['{"k":"ali","w":2}', '{"k":"bea","w":false}', '{"k":"cem","w":7}']


def test_a_join_sorts_a_missing_member_before_null(people):
    people.put("people/ali", json.dumps({"_collection": "people", "name": "Ali", "age": 3}))
    people.put("people/bea", json.dumps({"_collection": "people", "name": "Bea", "age": None}))
    people.put("city/rome", json.dumps({"_collection": "city"}))
    for order, want in [("ASC", ["cem", "bea", "ali"]), ("DESC", ["ali", "bea", "cem"])]:
        for cols, key in [("a._key AS k, a.age AS n", "a.age"), ("a._key AS k, a.age AS n", "n"),
                          ("a._key AS k", "a.age")]:
            sql = f"SELECT {cols} FROM people AS a, city AS c ORDER BY {key} {order}"
            assert [json.loads(h.payload)["k"] for h in people.query(sql)] == want, sql


@pytest.mark.parametrize("where", [
    "a._key = 'ali' AND a._key = 'bea' AND b._key = 'cem'",
    "a._key = 'ali' AND b._key = 'cem' AND b._key = 'bea'",
])
def test_shortest_refuses_two_different_keys_of_one_end(people, where):
    # SHORTEST walks from one named node to another: a second, different key of an end
    # cannot be met and must not silently replace the first.
    path = f"MATCH SHORTEST (a:people)-[p]->(b:people) WHERE {where}"
    for sql in [f"SELECT length(p) AS n FROM {path}",
                f"SELECT p.length AS n, t._key AS t FROM {path}, people AS t"]:
        with pytest.raises(OSError, match="two different _key"):
            people.query(sql)
    # The same key twice is one end.
    same = "a._key = 'ali' AND a._key = 'ali' AND b._key = 'cem'"
    assert [h.payload for h in people.query(
        f"SELECT length(p) AS n FROM MATCH SHORTEST (a:people)-[p]->(b:people) WHERE {same}")] \
        == ['{"n":2}']


def test_a_with_stage_starts_from_the_carried_document_under_its_own_slug():
    # r/c is a member of p filed under another collection's slug; p/c is another document
    # whose collection and key read the same.
    d = DB()
    for slug in ["p/a", "r/c", "p/c", "q/d", "p/e"]:
        d.put(slug, json.dumps({"_collection": "p" if slug != "q/d" else "q", "n": slug}))
    d.link("p/a", "r/c", "T")
    d.link("r/c", "q/d", "U")
    d.link("p/c", "p/e", "U")
    try:
        got = [json.loads(h.payload) for h in d.query(
            "SELECT b.n AS b, c.n AS c FROM MATCH (a:p)-[:T]->(b) WHERE a._key = 'a' "
            "WITH b MATCH (b)-[:U]->(c)")]
        assert got == [{"b": "r/c", "c": "q/d"}]
    finally:
        d.close()


def test_a_key_condition_on_a_carried_stage_start_filters_the_rows(people):
    # The stage starts from each carried a; a key condition on it keeps the rows whose a has
    # that key, and never starts the stage elsewhere.
    base = "SELECT a._key AS a, c._key AS c FROM MATCH (a:people)-[:knows]->(b) WITH a " \
           "MATCH (a)-[:knows]->(c) WHERE "
    for where, want in [("a._key = 'bea'", [{"a": "bea", "c": "cem"}]),
                        ("a._key = 'nobody'", []),
                        ("a._key = 'bea' AND a._key = 'ali'", [])]:
        assert [json.loads(h.payload) for h in people.query(base + where)] == want, where


def test_a_join_shows_a_bare_variable_whole(people):
    people.link_meta("people/ali", "people/cem", "rates", '{"w": 2}')
    got = [json.loads(h.payload) for h in people.query(
        "SELECT t AS doc, e, b._key AS k FROM MATCH (a:people)-[e:rates]->(b), people AS t "
        "WHERE t._key = 'bea'")]
    assert len(got) == 1 and got[0]["e"] == {"w": 2} and got[0]["k"] == "cem"
    assert got[0]["doc"] == json.loads(people.get("people/bea"))
