"""Counting and grouping graph matches through `query`: COUNT(*), COUNT(DISTINCT …), SUM, AVG,
MIN and MAX over nodes and edges, GROUP BY either end or several variables, and the answers
checked against a brute-force enumeration of the walks on random graphs."""
import collections
import itertools
import json
import os
import random
import tempfile

import pytest

from quorvel import DB

from match_graph import complete_graph, link_knows_cycle, put, rows
from value_order import value_key


@pytest.fixture
def db():
    # ali -knows{since:2019}-> bea -knows-> cem -knows{since:2021}-> dan -knows-> ali,
    # ali -knows{since:2020}-> cem, bea -likes-> city/rome. dan has no age and a null city.
    d = DB()
    for key, age, city in [("ali", 30, "rome"), ("bea", 25, "oslo"), ("cem", 41, "rome"),
                           ("dan", None, None)]:
        fields = {"name": key.title(), "city": city}
        if age is not None:
            fields["age"] = age
        put(d, "people", key, **fields)
    put(d, "city", "rome", name="Rome")
    link_knows_cycle(d)
    d.link("people/bea", "city/rome", "likes")
    yield d
    d.close()


@pytest.mark.parametrize("sql, want", [
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows*1..3]->(b)", [{"n": 18}]),
    # An empty start set and a pattern without matches still answer one row.
    ("SELECT COUNT(*) AS n FROM MATCH (people/zed)-->(b)", [{"n": 0}]),
    ("SELECT COUNT(*) AS n, SUM(b.age) AS s, AVG(b.age) AS a, MIN(b.age) AS lo, MAX(b.age) AS hi "
     "FROM MATCH (a:city)-->(b)", [{"n": 0, "s": 0.0, "a": None, "lo": None, "hi": None}]),
    ("SELECT b.city, COUNT(*) AS n FROM MATCH (a:city)-->(b) GROUP BY b.city", []),
    ("SELECT COUNT(*) AS n FROM MATCH (a:people)-->(b) LIMIT 0", []),
    # Edge properties; an edge without one is passed over by all but COUNT(*).
    ("SELECT COUNT(*) AS n, SUM(e.since) AS s, MAX(e.since) AS hi, MIN(e.since) AS lo, "
     "COUNT(e.since) AS c FROM MATCH (a:people)-[e:knows]->(b)",
     [{"n": 5, "s": 6060.0, "hi": 2021.0, "lo": 2019.0, "c": 3}]),
    # Groups in the order they were first reached; a missing field groups as null.
    ("SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-->(b) GROUP BY b.city",
     [{"b.city": "oslo", "n": 1}, {"b.city": "rome", "n": 3}, {"b.city": None, "n": 2}]),
    ("SELECT a.city, COUNT(*) AS n FROM MATCH (a:people)-->(b) WHERE b.age < 40 "
     "GROUP BY a.city", [{"a.city": "rome", "n": 1}, {"a.city": None, "n": 1}]),
    ("SELECT b.city, AVG(b.age) AS m, COUNT(DISTINCT a.name) AS d FROM MATCH "
     "(a:people)-[:knows]->(b) GROUP BY b.city",
     [{"b.city": "oslo", "m": 25.0, "d": 1}, {"b.city": "rome", "m": 37.333333333333336, "d": 3},
      {"b.city": None, "m": None, "d": 1}]),
    # Sorted and cut after grouping: LIMIT counts groups.
    ("SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY b.city "
     "ORDER BY n DESC LIMIT 2", [{"b.city": "rome", "n": 3}, {"b.city": "oslo", "n": 1}]),
    ("SELECT SUM(b.age) AS s FROM MATCH (a:people)-[:knows]->(b) LIMIT 1", [{"s": 137.0}]),
    # A bare variable counts the distinct nodes it binds: on the road over ids (a hop
    # target), over documents (the start), and after a WITH stage.
    ("SELECT COUNT(DISTINCT b) AS d, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)",
     [{"d": 4, "n": 5}]),
    ("SELECT COUNT(DISTINCT a) AS d FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c)",
     [{"d": 4}]),
    ("SELECT COUNT(DISTINCT b) AS d FROM MATCH (a:people)-[:knows]->(b) WHERE b.age > 26",
     [{"d": 2}]),
    ("SELECT COUNT(DISTINCT c) AS d, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) "
     "WITH b MATCH (b)-[:knows]->(c)", [{"d": 4, "n": 6}]),
    ("SELECT COUNT(DISTINCT b) AS d FROM MATCH (a:city)-->(b)", [{"d": 0}]),
])
def test_aggregate_answers(db, sql, want):
    assert rows(db, sql) == want


def test_count_distinct_nodes_with_equal_documents():
    # Two nodes whose documents hold the same fields are still two nodes.
    d = DB()
    try:
        for k in ("a", "b", "c"):
            d.put(f"n/{k}", json.dumps({"_collection": "n", "x": 1}))
        for a, b in [("a", "b"), ("a", "c"), ("b", "c")]:
            d.link(f"n/{a}", f"n/{b}", "t")
        assert rows(d, "SELECT COUNT(DISTINCT b) AS d FROM MATCH (a:n)-[:t]->(b)") == [{"d": 2}]
        assert rows(d, "SELECT COUNT(DISTINCT a) AS d FROM MATCH (a:n)-[:t]->(b)") == [{"d": 2}]
    finally:
        d.close()


@pytest.mark.parametrize("sql", [
    "SELECT SUM(b) AS s FROM MATCH (a:people)-[:knows]->(b)",
    "SELECT AVG(a) AS s FROM MATCH (a:people)-[:knows]->(b)",
    "SELECT MIN(e) AS s FROM MATCH (a:people)-[e:knows]->(b)",
    "SELECT b.city, MAX(b + 1) AS s FROM MATCH (a:people)-[:knows]->(b) GROUP BY b.city",
    "SELECT SUM(b) AS s FROM MATCH (a:people)-[:knows]->(b) WITH b MATCH (b)-[:knows]->(c)",
    "SELECT SUM(c) AS s FROM MATCH (a:people)-[:knows]->(b) WITH b MATCH (b)-[:knows]->(c)",
])
def test_value_aggregates_of_a_bare_variable_are_refused(db, sql):
    with pytest.raises(OSError, match="bare variable"):
        db.query(sql)


@pytest.mark.parametrize("sql", [
    "SELECT SUM(b.age) AS s FROM MATCH (a:city)-->(b)",
    "SELECT SUM(c.age) AS s FROM MATCH (a:city)-->(b) WITH b MATCH (b)-->(c)",
    "SELECT SUM(c.age) AS s FROM MATCH (a:people)-[:likes]->(b) WITH b MATCH (b)-->(c)",
])
def test_sum_over_no_rows_is_positive_zero_on_every_road(db, sql):
    assert [h.payload for h in db.query(sql)] == ['{"s":0.0}']


def test_group_keys_keep_their_kind(db):
    # 1 and 1.0, null and "null" are different keys; a field index does not merge them.
    for key, k in [("i", 1), ("f", 1.0), ("s", "null"), ("z", None)]:
        put(db, "n", key, k=k)
    put(db, "hub", "h")
    for key in ["i", "f", "s", "z", "i"]:
        db.link("hub/h", f"n/{key}", "has")
    sql = "SELECT b.k, COUNT(*) AS n FROM MATCH (a:hub)-->(b:n) GROUP BY b.k"
    want = [{"b.k": 1, "n": 2}, {"b.k": 1.0, "n": 1}, {"b.k": "null", "n": 1},
            {"b.k": None, "n": 1}]
    got = [h.payload for h in db.query(sql)]
    assert got[0] == '{"b.k":1,"n":2}' and got[1] == '{"b.k":1.0,"n":1}'
    assert rows(db, sql) == want
    db.execute("CREATE INDEX ON n USING btree (k)")
    assert [h.payload for h in db.query(sql)] == got


def test_work_budget_fails_the_query_promptly():
    # A ring walked a hundred thousand steps round: too much work on every road.
    d = DB()
    for i in range(1000):
        put(d, "k", str(i), g=i % 2)
    for i in range(1000):
        d.link(f"k/{i}", f"k/{(i + 1) % 1000}", "e")
    for sql in ["SELECT COUNT(*) AS n FROM MATCH (a:k)-[:e*1..100000]->(b)",
                "SELECT b.g, COUNT(*) AS n FROM MATCH (a:k)-[:e*1..100000]->(b) GROUP BY b.g",
                "SELECT a.g, COUNT(*) AS n FROM MATCH (a:k)-[:e*1..100000]->(b) GROUP BY a.g",
                "SELECT SUM(b.g) AS s FROM MATCH (a:k)-[:e*1..100000]->(b)"]:
        # The budget counts walk steps, not seconds: the error, not a clock, shows the
        # query stopped at it.
        with pytest.raises(OSError, match="work budget"):
            d.query(sql)
    d.close()


# ---- brute force over random graphs

G_VALUES = ["x", "y", 1, 1.0, None, True, 2.5, "missing"]
# The aggregated member holds numbers mostly, and now and then what no aggregate counts.
V_OTHERS = [None, "2", True]
# Edge metadata: w a number, null, a text, or absent (another member, or no metadata). A
# boolean is left out: a column of numbers keeps it as 0 or 1.
W_METAS = [{"w": None}, {"w": "3"}, {"u": 1}]


def random_meta(rnd):
    r = rnd.random()
    if r < 0.4:
        return {"w": rnd.randint(0, 6)}
    return rnd.choice(W_METAS) if r < 0.55 else None


def random_layout(rnd):
    """A small multigraph as data: (documents by slug, edges (from, to, type, meta) in link
    order, the slug removed at the end or None). Self-loops, parallel edges, an edge to a
    node never written and a removed node are all likely."""
    n = rnd.randint(6, 11)
    docs = {}
    for i in range(n):
        coll = "q" if i % 3 == 0 else "p"
        doc = {"_collection": coll, "_key": f"n{i}"}
        g = rnd.choice(G_VALUES)
        if g != "missing":
            doc["g"] = g
        if rnd.random() < 0.8:
            doc["v"] = rnd.choice([0, 1, 2, 3, 2.5] + V_OTHERS)
        docs[f"{coll}/n{i}"] = doc
    slugs = list(docs)
    edges = []
    for _ in range(rnd.randint(n, 3 * n)):
        a = rnd.choice(slugs)
        b = a if rnd.random() < 0.2 else rnd.choice(slugs)
        if rnd.random() < 0.1:
            b = "p/ghost"  # never written
        t = rnd.choice(["T", "U"])
        meta = random_meta(rnd)
        reps = 2 if rnd.random() < 0.15 else 1  # parallel edges
        edges.extend([(a, b, t, meta)] * reps)
    gone = rnd.choice(slugs) if rnd.random() < 0.5 else None
    return docs, edges, gone


def build(d, layout):
    """Writes the layout into the database; the nodes that remain, by slug."""
    docs, edges, gone = layout
    for slug, doc in docs.items():
        d.put(slug, json.dumps(doc))
    for a, b, t, meta in edges:
        if meta is None:
            d.link(a, b, t)
        else:
            d.link_meta(a, b, t, json.dumps(meta))
    if gone is not None:
        d.remove(gone)
    return {s: doc for s, doc in docs.items() if s != gone}


def random_graph(rnd):
    """(db, nodes, edges): nodes slug -> document, edges (from, to, type, meta) in link order."""
    layout = random_layout(rnd)
    d = DB()
    return d, build(d, layout), layout[1]


def steps(nodes, edges, at, etype, backward, undirected):
    """(peer, edge meta) for one step from `at`, peers that exist."""
    out = []
    for a, b, t, meta in edges:
        if etype is not None and t != etype:
            continue
        if (undirected or not backward) and a == at and b in nodes:
            out.append((b, meta))
        if (undirected or backward) and b == at and a in nodes:
            out.append((a, meta))
    return out


def walks(nodes, edges, start_coll, hops, starts=None):
    """Every binding: (start, [node per hop], [edge meta per single hop]), from every node of
    the collection, or from `starts` when given."""
    found = []
    for s in nodes if starts is None else starts:
        if start_coll is not None and nodes[s]["_collection"] != start_coll:
            continue
        partial = [(s, [], [])]
        for etype, lo, hi, backward, undirected, label in hops:
            nxt = []
            for start, bound, metas in partial:
                at = bound[-1] if bound else start
                frontier = [at]
                for depth in range(1, hi + 1):
                    fresh = []
                    for node in frontier:
                        for peer, meta in steps(nodes, edges, node, etype, backward, undirected):
                            fresh.append(peer)
                            fits = label is None or nodes[peer]["_collection"] == label
                            if depth >= lo and fits:
                                nxt.append((start, bound + [peer], metas + [meta]))
                    frontier = fresh
            partial = nxt
        found.extend(partial)
    return found


def num(v):
    """The number an aggregate reads from a value: None for one that is not a number
    (missing, null, text, boolean), which the aggregate passes over."""
    return float(v) if type(v) in (int, float) else None


def zero(v):
    """The number a plain arithmetic value reads: 0 for one that is not a number."""
    x = num(v)
    return 0.0 if x is None else x


def numbers(xs):
    return [x for x in xs if x is not None]


def present(v):
    """Counted by COUNT(DISTINCT …): present and not null."""
    return v is not None


def canon(rows_):
    return sorted(json.dumps(r, sort_keys=True) for r in rows_)


def key_text(doc, field):
    return value_key(doc.get(field) if doc else None)


def group_count(bindings, key_of):
    groups = collections.OrderedDict()
    for b in bindings:
        k, values = key_of(b)
        groups.setdefault(k, [values, 0])[1] += 1
    return groups


# (sql, brute force over (nodes, edges) giving the expected rows)
def q_count(nodes, edges):
    return [{"n": len(walks(nodes, edges, "p", [("T", 1, 3, False, False, None)]))}]


def q_count_mixed(nodes, edges):
    hops = [("U", 1, 1, True, False, None), ("T", 1, 2, False, False, "p")]
    return [{"n": len(walks(nodes, edges, "q", hops))}]


def q_count_undirected(nodes, edges):
    return [{"n": len(walks(nodes, edges, "p", [(None, 1, 1, False, True, "q")]))}]


def q_edges(nodes, edges):
    found = walks(nodes, edges, "p", [("T", 1, 1, False, False, None)])
    metas = [m for _, _, ms in found for m in ms]
    ws = numbers(num((m or {}).get("w")) for m in metas)
    return [{"n": len(metas), "s": float(sum(ws)), "a": sum(ws) / len(ws) if ws else None,
             "lo": min(ws) if ws else None, "hi": max(ws) if ws else None, "c": len(ws)}]


def q_end_group(nodes, edges):
    bs = [b for b in walks(nodes, edges, "p", [(None, 1, 2, False, False, "q")])
          if type(nodes[b[1][-1]].get("v")) in (int, float) and nodes[b[1][-1]]["v"] > 1]
    g = group_count(bs, lambda b: (key_text(nodes[b[1][-1]], "g"), nodes[b[1][-1]].get("g")))
    return [{"b.g": v, "n": n} for v, n in g.values()]


def q_start_group(nodes, edges):
    bs = [b for b in walks(nodes, edges, "p", [("T", 1, 1, False, False, None)])
          if num(nodes[b[0]].get("v")) is not None and nodes[b[0]]["v"] >= 1]
    g = group_count(bs, lambda b: (key_text(nodes[b[0]], "g"), nodes[b[0]].get("g")))
    return [{"a.g": v, "n": n} for v, n in g.values()]


def q_tuple_group(nodes, edges):
    bs = walks(nodes, edges, "p",
               [(None, 1, 1, False, False, None), ("T", 1, 2, False, False, None)])

    def key(b):
        d1, d2 = nodes[b[1][0]], nodes[b[1][1]]
        return key_text(d1, "g") + "\0" + key_text(d2, "g"), (d1.get("g"), d2.get("g"))
    g = group_count(bs, key)
    return [{"b.g": v[0], "c.g": v[1], "n": n} for v, n in g.values()]


def q_aggregate_road(nodes, edges):
    bs = walks(nodes, edges, "p",
               [("T", 1, 1, False, False, None), (None, 1, 2, False, False, None)])
    groups = collections.OrderedDict()
    for b in bs:
        bd, cd = nodes[b[1][0]], nodes[b[1][1]]
        gr = groups.setdefault(key_text(bd, "g"),
                               {"key": bd.get("g"), "cv": [], "cg": set(), "bv": []})
        gr["cv"].append(num(cd.get("v")))
        gr["bv"].append(num(bd.get("v")))
        if present(cd.get("g")):
            gr["cg"].add(value_key(cd["g"]))
    out = []
    for gr in groups.values():
        cv, bv = numbers(gr["cv"]), numbers(gr["bv"])
        out.append({"b.g": gr["key"], "s": float(sum(cv)), "d": len(gr["cg"]),
                    "lo": min(bv, default=None), "m": sum(cv) / len(cv) if cv else None,
                    "c": len(bv)})
    return out


BRUTE = [
    ("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:T*1..3]->(b)", q_count),
    ("SELECT COUNT(*) AS n FROM MATCH (a:q)<-[:U]-(b)-[:T*1..2]->(c:p)", q_count_mixed),
    ("SELECT COUNT(*) AS n FROM MATCH (a:p)-[]-(b:q)", q_count_undirected),
    ("SELECT COUNT(*) AS n, SUM(e.w) AS s, AVG(e.w) AS a, MIN(e.w) AS lo, MAX(e.w) AS hi, "
     "COUNT(e.w) AS c FROM MATCH (a:p)-[e:T]->(b)", q_edges),
    ("SELECT b.g, COUNT(*) AS n FROM MATCH (a:p)-[*1..2]->(b:q) WHERE b.v > 1 GROUP BY b.g",
     q_end_group),
    ("SELECT a.g, COUNT(*) AS n FROM MATCH (a:p)-[:T]->(b) WHERE a.v >= 1 GROUP BY a.g",
     q_start_group),
    ("SELECT b.g, c.g, COUNT(*) AS n FROM MATCH (a:p)-->(b)-[:T*1..2]->(c) GROUP BY b.g, c.g",
     q_tuple_group),
    ("SELECT b.g, SUM(c.v) AS s, COUNT(DISTINCT c.g) AS d, MIN(b.v) AS lo, AVG(c.v) AS m, "
     "COUNT(b.v) AS c FROM MATCH (a:p)-[:T]->(b)-[*1..2]->(c) GROUP BY b.g", q_aggregate_road),
]


@pytest.mark.parametrize("seed", range(12))
def test_every_road_matches_brute_force(seed):
    rnd = random.Random(seed)
    d, nodes, edges = random_graph(rnd)
    try:
        for indexed in (False, True):
            if indexed:
                d.execute("CREATE INDEX ON p USING btree (g)")
                d.execute("CREATE INDEX ON q USING btree (g, v)")
            for sql, brute in BRUTE:
                assert canon(rows(d, sql)) == canon(brute(nodes, edges)), (seed, indexed, sql)
    finally:
        d.close()


# ---- random patterns on every road against the brute force

VAR_NAMES = ["a", "b", "c", "d"]


def random_hop(rnd):
    """(type, lo, hi, backward, undirected, label) of one hop. A variable-length hop is
    directed: the brute force walks may step straight back, which an undirected range does
    not."""
    etype = rnd.choice([None, "T", "U"])
    label = rnd.choice([None, None, "p", "q"])
    if rnd.random() < 0.3:
        lo = rnd.randint(1, 2)
        return (etype, lo, rnd.randint(lo, 3), rnd.random() < 0.3, False, label)
    r = rnd.random()
    return (etype, 1, 1, r < 0.25, 0.25 <= r < 0.45, label)


def hop_sql(hop, target):
    etype, lo, hi, backward, undirected, label = hop
    edge = "[" + (f":{etype}" if etype else "") + ("" if hi == 1 else f"*{lo}..{hi}") + "]"
    node = f"({target}:{label})" if label else f"({target})"
    if undirected:
        return f"-{edge}-{node}"
    return f"<-{edge}-{node}" if backward else f"-{edge}->{node}"


class RandomQuery:
    """One random graph select: 1 to 3 hops, fixed or variable length, an optional WHERE,
    an optional WITH stage, and one output shape; `brute` answers it from the data."""

    def __init__(self, rnd):
        self.start = rnd.choice(["p", "q"])
        self.hops = [random_hop(rnd) for _ in range(rnd.randint(1, 3))]
        self.names = VAR_NAMES[:len(self.hops) + 1]
        self.where = rnd.choice(self.names + [None, None])
        self.with_hop = random_hop(rnd) if rnd.random() < 0.3 else None
        last = self.names[-1]
        self.out_names = [last, "w"] if self.with_hop else self.names
        self.kind = rnd.choice(["rows", "count", "distinct", "group", "sum"])
        self.x = rnd.choice(self.out_names)

    def sql(self):
        text = f"(a:{self.start})" + "".join(
            hop_sql(h, n) for h, n in zip(self.hops, self.names[1:]))
        if self.where:
            text += f" WHERE {self.where}.v > 1"
        if self.with_hop:
            last = self.names[-1]
            text += f" WITH {last} MATCH ({last}){hop_sql(self.with_hop, 'w')}"
        x = self.x
        if self.kind == "rows":
            items = ", ".join(f"{v}._key AS k{i}" for i, v in enumerate(self.out_names))
            return f"SELECT {items} FROM MATCH {text}"
        if self.kind == "count":
            return f"SELECT COUNT(*) AS n FROM MATCH {text}"
        if self.kind == "distinct":
            return f"SELECT COUNT(DISTINCT {x}) AS n FROM MATCH {text}"
        if self.kind == "group":
            return f"SELECT {x}.g, COUNT(*) AS n FROM MATCH {text} GROUP BY {x}.g"
        return (f"SELECT SUM({x}.v) AS s, MIN({x}.v) AS lo, AVG({x}.v) AS av, COUNT({x}.v) AS c, "
                f"COUNT(DISTINCT {x}.v) AS d FROM MATCH {text}")

    def brute(self, nodes, edges):
        rows = [dict(zip(self.names, [s] + bound))
                for s, bound, _ in walks(nodes, edges, self.start, self.hops)]
        if self.where:
            rows = [r for r in rows if type(nodes[r[self.where]].get("v")) in (int, float)
                    and nodes[r[self.where]]["v"] > 1]
        if self.with_hop:
            last = self.names[-1]
            rows = [{last: r[last], "w": bound[0]} for r in rows
                    for _, bound, _ in walks(nodes, edges, None, [self.with_hop], [r[last]])]
        x = self.x
        if self.kind == "rows":
            return [{f"k{i}": nodes[r[v]]["_key"] for i, v in enumerate(self.out_names)}
                    for r in rows]
        if self.kind == "count":
            return [{"n": len(rows)}]
        if self.kind == "distinct":
            return [{"n": len({r[x] for r in rows})}]
        if self.kind == "group":
            g = group_count(rows, lambda r: (key_text(nodes[r[x]], "g"), nodes[r[x]].get("g")))
            return [{f"{x}.g": v, "n": n} for v, n in g.values()]
        vs = numbers(num(nodes[r[x]].get("v")) for r in rows)
        distinct = {value_key(nodes[r[x]]["v"]) for r in rows if present(nodes[r[x]].get("v"))}
        return [{"s": float(sum(vs)), "lo": min(vs, default=None),
                 "av": sum(vs) / len(vs) if vs else None, "c": len(vs), "d": len(distinct)}]


ROADS = ["memory", "reopen", "paged"]


def road_db(road, layout, where):
    """The layout written on one road: in memory, reopened from its log, or opened paged
    from its compacted files. `where` is a fresh directory."""
    if road == "memory":
        d = DB()
        build(d, layout)
        return d
    path = os.path.join(where, "db")
    d = DB(path)
    build(d, layout)
    d.close()
    d = DB(path)
    if road == "reopen":
        return d
    d.compact()
    d.close()
    return DB.open_paged(path)


def mismatch(road, layout, query):
    """The engine's rows and the brute force's when they differ on the road, else None."""
    docs, edges, gone = layout
    nodes = {s: doc for s, doc in docs.items() if s != gone}
    with tempfile.TemporaryDirectory() as where:
        d = road_db(road, layout, where)
        try:
            got = canon(rows(d, query.sql()))
        finally:
            d.close()
    want = canon(query.brute(nodes, edges))
    return None if got == want else (got, want)


def shrink(road, layout, query):
    """Drops edges, then nodes, one at a time while the mismatch stays."""
    docs, edges, gone = layout
    changed = True
    while changed:
        changed = False
        for i in range(len(edges)):
            smaller = (docs, edges[:i] + edges[i + 1:], gone)
            if mismatch(road, smaller, query):
                docs, edges, gone = smaller
                changed = True
                break
        if changed:
            continue
        for slug in list(docs):
            kept = {s: doc for s, doc in docs.items() if s != slug}
            smaller = (kept, edges, None if gone == slug else gone)
            if mismatch(road, smaller, query):
                docs, edges, gone = smaller
                changed = True
                break
    return docs, edges, gone


# About 20 seconds by default; more seeds behind the variable.
SEEDS = int(os.environ.get("QV_MATCH_RANDOM_SEEDS", "60"))


def first_mismatch(d, queries, nodes, edges):
    """The first query whose rows differ from the brute force's, or None."""
    return next((q for q in queries
                 if canon(rows(d, q.sql())) != canon(q.brute(nodes, edges))), None)


def fail_shrunk(road, seed, layout, failed):
    small = shrink(road, layout, failed)
    got, want = mismatch(road, small, failed)
    pytest.fail(f"road {road}, seed {seed}\n{failed.sql()}\nspec = {small!r}\n"
                f"got  {got}\nwant {want}")


def has_counts(rows_):
    """Whether an answer holds something besides zeros and nulls."""
    return any(v not in (0, None) for r in rows_ for v in r.values())


def queries_with_answers(qrnd, nodes, edges, least=12, counted=3, most=60):
    """At least `least` random queries, drawn on until `counted` of them have an answer with
    counts in it (or `most` are drawn): a layout whose first queries all answer nothing would
    compare only empty answers."""
    queries, found = [], 0
    while (len(queries) < least or found < counted) and len(queries) < most:
        queries.append(RandomQuery(qrnd))
        found += has_counts(queries[-1].brute(nodes, edges))
    assert found >= counted, f"{found} of {len(queries)} queries have counts"
    return queries


@pytest.mark.parametrize("seed", range(SEEDS))
def test_random_patterns_match_the_brute_force_on_every_road(tmp_path, seed):
    layout = random_layout(random.Random(seed))
    docs, edges, gone = layout
    nodes = {s: doc for s, doc in docs.items() if s != gone}
    qrnd = random.Random(10_000 + seed)
    queries = queries_with_answers(qrnd, nodes, edges)
    for road in ROADS:
        d = road_db(road, layout, str(tmp_path / road))
        try:
            failed = first_mismatch(d, queries, nodes, edges)
        finally:
            d.close()
        if failed is not None:
            fail_shrunk(road, seed, layout, failed)


# ---- chains of single hops: counts and group order, and graph changes between queries

def directed_chain(rnd):
    """1 to 3 single directed hops, each forward or backward, with or without type and
    label: the bindings' order is then the brute force's walk order."""
    return [(rnd.choice([None, "T", "U"]), 1, 1, rnd.random() < 0.3, False,
             rnd.choice([None, None, "p", "q"])) for _ in range(rnd.randint(1, 3))]


def chain_queries(hops, keys=None):
    """(sql, brute force) of the three counting shapes over the chain from (a:p), or from
    the listed keys of p in their order."""
    names = VAR_NAMES[:len(hops) + 1]
    text = "(a:p)" + "".join(hop_sql(h, n) for h, n in zip(hops, names[1:]))
    if keys:
        text += " WHERE a._key IN (" + ", ".join(f"'{k}'" for k in keys) + ")"
    last = names[-1]

    def found_walks(nodes, edges):
        starts = None if keys is None else [f"p/{k}" for k in keys if f"p/{k}" in nodes]
        return walks(nodes, edges, "p", hops, starts)

    def count(nodes, edges):
        return [{"n": len(found_walks(nodes, edges))}]

    def by(var_at):
        def brute(nodes, edges):
            found = found_walks(nodes, edges)
            g = group_count(found, lambda b: (key_text(nodes[var_at(b)], "g"),
                                              nodes[var_at(b)].get("g")))
            return [{f"{'a' if var_at is start_of else last}.g": v, "n": n}
                    for v, n in g.values()]
        return brute

    def start_of(b):
        return b[0]

    return [(f"SELECT COUNT(*) AS n FROM MATCH {text}", count),
            (f"SELECT a.g, COUNT(*) AS n FROM MATCH {text} GROUP BY a.g", by(start_of)),
            (f"SELECT {last}.g, COUNT(*) AS n FROM MATCH {text} GROUP BY {last}.g",
             by(lambda b: b[1][-1]))]


@pytest.mark.parametrize("seed", range(40))
def test_single_hop_chains_count_and_order_as_the_walks(seed):
    # Each document put once, so members are in put order and lists in link order: the
    # groups come in the order the brute force's walks first reach them.
    rnd = random.Random(seed)
    layout = random_layout(rnd)
    d = DB()
    nodes = build(d, layout)
    edges = layout[1]
    try:
        for _ in range(6):
            hops = directed_chain(rnd)
            # From every node of p, then from two of them: the counts gather from a
            # level's entries or follow them, depending on how many the level has.
            for keys in (None, ["n4", "n1"]):
                for sql, brute in chain_queries(hops, keys):
                    assert rows(d, sql) == brute(nodes, edges), (seed, sql)
    finally:
        d.close()


def model_link(a, b, t):
    def change(d, nodes, edges):
        d.link(a, b, t)
        edges.append((a, b, t, None))
    return change


def model_unlink(a, b, t):
    def change(d, nodes, edges):
        d.unlink(a, b, t)
        edges[:] = [e for e in edges if e[:3] != (a, b, t)]
    return change


def model_remove(slug, how):
    def change(d, nodes, edges):
        if how == "sql":
            coll, key = slug.split("/")
            d.execute(f"DELETE FROM {coll} WHERE _key = '{key}'")
        else:
            d.remove(slug)
        nodes.pop(slug, None)
        edges[:] = [e for e in edges if slug not in e[:2]]
    return change


def model_put(slug, coll, g, how):
    def change(d, nodes, edges):
        doc = {"_collection": coll, "_key": slug.split("/")[1], "g": g}
        if how == "put":
            d.put(slug, json.dumps(doc))
        elif how == "put_many":
            d.put_many([(slug, json.dumps(doc))])
        else:
            d.execute(f"INSERT INTO {coll} (_key, g) VALUES ('{doc['_key']}', '{g}')")
        nodes[slug] = doc
    return change


# Each change alters the answers of CHANGE_QUERIES; several keep the number of documents or
# of edges, so that nothing but the graph's version can tell the copy is stale.
GRAPH_CHANGES = [
    ("link", model_link("p/b", "p/c", "T")),
    ("unlink", model_unlink("p/a", "p/b", "T")),
    ("remove", model_remove("p/b", "api")),
    ("delete statement", model_remove("p/b", "sql")),
    ("put of a linked node", model_put("p/ghost", "p", "z", "put")),
    ("put_many of a linked node", model_put("p/ghost", "p", "z", "put_many")),
    ("insert of a linked node", model_put("p/ghost", "p", "z", "sql")),
    ("put into another collection", model_put("p/b", "q", "x", "put")),
    ("put_many into another collection", model_put("p/c", "q", "y", "put_many")),
]

CHANGE_QUERIES = [
    ("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:T]->(b:p)-[:T]->(c)",
     [("T", 1, 1, False, False, "p"), ("T", 1, 1, False, False, None)]),
    ("SELECT a.g, COUNT(*) AS n FROM MATCH (a:p)-[:T]->(b)-[:T]->(c:p) GROUP BY a.g",
     [("T", 1, 1, False, False, None), ("T", 1, 1, False, False, "p")]),
    ("SELECT c.g, COUNT(*) AS n FROM MATCH (a:p)-[:T]->(b:p)-[:T]->(c) GROUP BY c.g",
     [("T", 1, 1, False, False, "p"), ("T", 1, 1, False, False, None)]),
]


def change_world(d):
    """a -> b -> c -> d, a -> c, b -> ghost -> d (ghost has no document), all of type T."""
    nodes = {}
    for key, g in [("a", "x"), ("b", "y"), ("c", "x"), ("d", "y")]:
        nodes[f"p/{key}"] = {"_collection": "p", "_key": key, "g": g}
        d.put(f"p/{key}", json.dumps(nodes[f"p/{key}"]))
    edges = [("p/a", "p/b", "T", None), ("p/b", "p/c", "T", None), ("p/c", "p/d", "T", None),
             ("p/a", "p/c", "T", None), ("p/b", "p/ghost", "T", None),
             ("p/ghost", "p/d", "T", None)]
    for a, b, t, _ in edges:
        d.link(a, b, t)
    return nodes, edges


def answers(nodes, edges):
    out = []
    for sql, hops in CHANGE_QUERIES:
        found = walks(nodes, edges, "p", hops)
        if "GROUP BY a.g" in sql:
            g = group_count(found, lambda b: (key_text(nodes[b[0]], "g"), nodes[b[0]].get("g")))
            out.append(canon({"a.g": v, "n": n} for v, n in g.values()))
        elif "GROUP BY" in sql:
            g = group_count(found, lambda b: (key_text(nodes[b[1][-1]], "g"),
                                              nodes[b[1][-1]].get("g")))
            out.append(canon({"c.g": v, "n": n} for v, n in g.values()))
        else:
            out.append(canon([{"n": len(found)}]))
    return out


@pytest.mark.parametrize("name, change", GRAPH_CHANGES, ids=[c[0] for c in GRAPH_CHANGES])
def test_counts_follow_a_graph_change_between_queries(name, change):
    d = DB()
    nodes, edges = change_world(d)
    try:
        before = answers(nodes, edges)
        assert [canon(rows(d, sql)) for sql, _ in CHANGE_QUERIES] == before
        change(d, nodes, edges)
        after = answers(nodes, edges)
        assert after != before, name  # the change must show in the answers
        assert [canon(rows(d, sql)) for sql, _ in CHANGE_QUERIES] == after, name
    finally:
        d.close()


def test_counts_follow_a_rolled_back_transaction():
    d = DB()
    nodes, edges = change_world(d)
    try:
        before = answers(nodes, edges)
        assert [canon(rows(d, sql)) for sql, _ in CHANGE_QUERIES] == before
        d.execute("BEGIN")
        d.execute("DELETE FROM p WHERE _key = 'b'")
        d.execute("ROLLBACK")
        assert [canon(rows(d, sql)) for sql, _ in CHANGE_QUERIES] == before
    finally:
        d.close()


def test_concurrent_first_counts_share_one_copy():
    # Threads that all count at once on a graph whose copy is not made yet: each must get the
    # whole copy, made once, and the same answers as one thread alone.
    import threading
    rnd = random.Random(5)
    d = DB()
    n = 3000
    d.put_many([(f"p/n{i}", json.dumps({"_collection": "p", "_key": f"n{i}", "g": i % 7}))
                for i in range(n)])
    d.link_many([(f"p/n{rnd.randrange(n)}", f"p/n{rnd.randrange(n)}", "T")
                 for _ in range(6 * n)])
    sqls = [sql for sql, _ in CHANGE_QUERIES]
    try:
        for round_ in range(3):
            if round_:
                d.link(f"p/n{round_}", f"p/n{round_ + 1}", "T")
            barrier = threading.Barrier(6)
            got = [None] * 6

            def run(i):
                barrier.wait()
                got[i] = [rows(d, sql) for sql in (sqls[i % 3:] + sqls[:i % 3])]

            threads = [threading.Thread(target=run, args=(i,)) for i in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            want = [rows(d, sql) for sql in sqls]
            for i, g in enumerate(got):
                assert g == want[i % 3:] + want[:i % 3], (round_, i)
    finally:
        d.close()


# ---- GROUP BY aliases, key lookups and documents filed under another collection's slug,
# and names that must be refused, on every road against the brute force

def refiled_layout(rnd):
    """A random layout where about a third of the documents are filed under the other
    collection's slug ("q/n4" holding a member of p): labels follow "_collection"."""
    docs, edges, gone = random_layout(rnd)
    moved = {}
    for slug, doc in docs.items():
        if rnd.random() < 0.35:
            other = "q" if doc["_collection"] == "p" else "p"
            moved[slug] = f"{other}/{doc['_key']}"
    rename = lambda s: moved.get(s, s)  # noqa: E731
    return ({rename(s): d for s, d in docs.items()},
            [(rename(a), rename(b), t, m) for a, b, t, m in edges],
            None if gone is None else rename(gone))


class AliasQuery:
    """A random graph select that groups by an output alias or lists rows, its start chosen
    by a label and maybe a key lookup (=, IN or a property map)."""

    def __init__(self, rnd):
        self.start = rnd.choice(["p", "q"])
        self.hops = [random_hop(rnd) for _ in range(rnd.randint(0, 2))]
        self.names = VAR_NAMES[:len(self.hops) + 1]
        self.keys = None
        if rnd.random() < 0.6:
            self.keys = [f"n{rnd.randrange(11)}" for _ in range(rnd.randint(1, 2))]
            self.key_form = rnd.choice(["eq", "in", "map"]) if len(self.keys) == 1 else "in"
        self.kind = rnd.choice(["group", "rows"])
        self.x = rnd.choice(self.names)

    def sql(self):
        start = f"(a:{self.start})"
        where = ""
        if self.keys and self.key_form == "map":
            start = f"(a:{self.start} {{_key: '{self.keys[0]}'}})"
        elif self.keys and self.key_form == "eq":
            where = f" WHERE a._key = '{self.keys[0]}'"
        elif self.keys:
            where = " WHERE a._key IN (" + ", ".join(f"'{k}'" for k in self.keys) + ")"
        text = start + "".join(hop_sql(h, n) for h, n in zip(self.hops, self.names[1:])) + where
        if self.kind == "group":
            return f"SELECT {self.x}.g AS k, COUNT(*) AS n FROM MATCH {text} GROUP BY k"
        items = ", ".join(f"{v}._key AS k{i}" for i, v in enumerate(self.names))
        return f"SELECT {items} FROM MATCH {text}"

    def brute(self, nodes, edges):
        starts = None
        if self.keys:
            starts = [s for s in nodes if nodes[s]["_key"] in self.keys]
        rows = [dict(zip(self.names, [s] + bound))
                for s, bound, _ in walks(nodes, edges, self.start, self.hops, starts)]
        if self.kind == "group":
            g = group_count(rows, lambda r: (key_text(nodes[r[self.x]], "g"),
                                             nodes[r[self.x]].get("g")))
            return [{"k": v, "n": n} for v, n in g.values()]
        return [{f"k{i}": nodes[r[v]]["_key"] for i, v in enumerate(self.names)} for r in rows]


def refused_selects(rnd, names):
    """(sql, the refusal's words) of selects that name a variable no pattern binds, or show
    two columns under one key. `names`: two or more, the first the start's."""
    a, b = names[0], names[-1]
    hops = "".join(hop_sql(("T", 1, 1, False, False, None), n) for n in names[1:])
    text = f"(a:p){hops}"
    return rnd.choice([
        (f"SELECT z.g AS k FROM MATCH {text}", 'variable "z" is not bound'),
        (f"SELECT {a}.g AS k FROM MATCH {text} WHERE z.v > 1", 'variable "z" is not bound'),
        (f"SELECT z.g, COUNT(*) AS n FROM MATCH {text} GROUP BY z.g", 'variable "z" is not bound'),
        (f"SELECT {b}.g AS k FROM MATCH {text} ORDER BY z.v", 'variable "z" is not bound'),
        (f"SELECT SUM(z.v) AS s FROM MATCH {text}", 'variable "z" is not bound'),
        (f"SELECT {a}.g AS k FROM MATCH {text} WITH {b} MATCH ({b})-[:T]->(w)",
         f'variable "{a}" is not bound'),
        (f"SELECT MIN({a}.v), MIN({b}.g) FROM MATCH {text}", 'two output columns have the key "min"'),
        (f"SELECT {a}.g AS k, {b}.v AS k FROM MATCH {text}", 'two output columns have the key "k"'),
        (f"SELECT COUNT(*), COUNT(DISTINCT {b}) FROM MATCH {text}",
         'two output columns have the key "count"'),
        (f"SELECT {b}.g, COUNT(*) AS n FROM MATCH {text} GROUP BY n", "GROUP BY n names an aggregate"),
    ])


@pytest.mark.parametrize("seed", range(SEEDS // 2))
def test_aliases_key_lookups_and_refused_names_on_every_road(tmp_path, seed):
    # Shown to fail with key lookups no longer kept to the collection's members: seed 0 took
    # "q/n5", a member of p, as the start of (a:q) WHERE a._key IN ('n5', 'n3').
    layout = refiled_layout(random.Random(seed))
    docs, edges, gone = layout
    nodes = {s: doc for s, doc in docs.items() if s != gone}
    qrnd = random.Random(20_000 + seed)
    queries = [AliasQuery(qrnd) for _ in range(10)]
    refusals = [refused_selects(qrnd, VAR_NAMES[:qrnd.randint(2, 3)]) for _ in range(4)]
    for road in ROADS:
        d = road_db(road, layout, str(tmp_path / road))
        try:
            failed = first_mismatch(d, queries, nodes, edges)
            for sql, words in refusals:
                with pytest.raises(OSError, match=words):
                    d.query(sql)
        finally:
            d.close()
        if failed is not None:
            fail_shrunk(road, seed, layout, failed)


# ---- aggregates over hundreds of thousands of walks against a counting brute force

def dense_layout(rnd):
    """A small dense multigraph as data (documents, edges, no removed slug): 6 or 7 nodes
    with nearly every ordered pair linked, self-loops included and some pairs twice, so that
    two ranged hops of up to three edges give hundreds of thousands of walks. Numbers are
    multiples of 0.5, so that every sum is exact in any order."""
    n = rnd.randint(6, 7)
    docs = {}
    for i in range(n):
        coll = "q" if i % 4 == 3 else "p"
        doc = {"_collection": coll, "_key": f"n{i}"}
        g = rnd.choice(G_VALUES)
        if g != "missing":
            doc["g"] = g
        if rnd.random() < 0.85:
            doc["v"] = rnd.choice([0, 1, 2, 3, 2.5, -1.5] + V_OTHERS)
        docs[f"{coll}/n{i}"] = doc
    edges = []
    for a in docs:
        for b in docs:
            if rnd.random() < 0.8:
                t = rnd.choice(["T", "U"])
                meta = random_meta(rnd)
                edges.extend([(a, b, t, meta)] * (2 if rnd.random() < 0.15 else 1))
    return docs, edges, None


def hop_ends(nodes, edges, at, hop):
    """(end, walks, edge meta) of the ways one hop leads from `at`: a single hop edge by
    edge, a ranged hop as the number of its walks per end node."""
    etype, lo, hi, backward, undirected, label = hop

    def fits(node):
        return label is None or nodes[node]["_collection"] == label
    if hi == 1:
        return [(p, 1, m) for p, m in steps(nodes, edges, at, etype, backward, undirected)
                if fits(p)]
    ends = collections.Counter()
    frontier = collections.Counter({at: 1})
    for depth in range(1, hi + 1):
        fresh = collections.Counter()
        for node, walks_there in frontier.items():
            for p, _ in steps(nodes, edges, node, etype, backward, undirected):
                fresh[p] += walks_there
        if depth >= lo:
            for p, c in fresh.items():
                if fits(p):
                    ends[p] += c
        frontier = fresh
    return [(p, c, None) for p, c in ends.items()]


def counted_bindings(nodes, edges, start_coll, hops):
    """Every distinct binding with the number of walks that make it: ([node per variable],
    walks, meta of the last hop's edge)."""
    cache = {}

    def ends(i, at):
        if (i, at) not in cache:
            cache[i, at] = hop_ends(nodes, edges, at, hops[i])
        return cache[i, at]
    out = []

    def extend(bound, walks_so_far, meta):
        i = len(bound) - 1
        if i == len(hops):
            out.append((bound, walks_so_far, meta))
            return
        for p, c, m in ends(i, bound[-1]):
            extend(bound + [p], walks_so_far * c, m)
    for s in nodes:
        if nodes[s]["_collection"] == start_coll:
            extend([s], 1, None)
    return out


class DenseQuery:
    """Aggregates over two ranged hops, then perhaps a single hop naming its edge `e`, with
    an optional condition; `brute` answers from the walk counts."""

    def __init__(self, rnd):
        self.hops = [(rnd.choice([None, None, "T"]), 1, 3, False, False, None),
                     (rnd.choice([None, "T", "U"]), rnd.randint(1, 2), 3, rnd.random() < 0.3,
                      False, rnd.choice([None, None, "p"]))]
        if rnd.random() < 0.5:
            r = rnd.random()
            self.hops.append((rnd.choice([None, "T"]), 1, 1, r < 0.25, 0.25 <= r < 0.45,
                              rnd.choice([None, "p", "q"])))
        self.names = VAR_NAMES[:len(self.hops) + 1]
        self.where = rnd.choice(self.names + [None])
        self.kind = rnd.choice(["values", "group", "distinct", "product"] +
                               (["edge"] if len(self.hops) == 3 else []))
        self.x, self.y = rnd.choice(self.names), rnd.choice(self.names)

    def sql(self):
        text = "(a:p)"
        for i, (hop, name) in enumerate(zip(self.hops, self.names[1:])):
            part = hop_sql(hop, name)
            text += part.replace("[", "[e", 1) if i == 2 else part
        if self.where:
            text += f" WHERE {self.where}.v > 1"
        x, y = self.x, self.y
        items = {
            "values": f"SUM({x}.v) AS s, AVG({y}.v) AS m, MIN({x}.v) AS lo, MAX({y}.v) AS hi, "
                      f"COUNT(*) AS n, COUNT({y}.v) AS c",
            "group": f"{x}.g, SUM({y}.v) AS s, COUNT(DISTINCT {y}.g) AS d, COUNT(*) AS n",
            "distinct": f"COUNT(DISTINCT {x}) AS d, COUNT(DISTINCT {y}.v) AS e",
            "product": f"SUM({x}.v * {y}.v + 1) AS s, MAX({x}.v - {y}.v) AS hi",
            "edge": f"SUM(e.w) AS s, MIN(e.w) AS lo, MAX({x}.v) AS hi, COUNT(*) AS n, "
                    "COUNT(e.w) AS c",
        }[self.kind]
        group = f" GROUP BY {x}.g" if self.kind == "group" else ""
        return f"SELECT {items} FROM MATCH {text}{group}"

    def brute(self, nodes, edges):
        found = []
        for bound, c, meta in counted_bindings(nodes, edges, "p", self.hops):
            row = dict(zip(self.names, bound))
            if self.where:
                v = nodes[row[self.where]].get("v")
                if type(v) not in (int, float) or v <= 1:
                    continue
            found.append((row, c, meta))

        def v_of(row, var):
            return num(nodes[row[var]].get("v"))
        x, y = self.x, self.y
        n = sum(c for _, c, _ in found)
        # (walks, number) of the bindings whose value is a number, the others passed over.
        xs = [(c, v_of(r, x)) for r, c, _ in found if v_of(r, x) is not None]
        ys = [(c, v_of(r, y)) for r, c, _ in found if v_of(r, y) is not None]
        if self.kind == "values":
            cy = sum(c for c, _ in ys)
            return [{"s": float(sum(c * v for c, v in xs)),
                     "m": sum(c * v for c, v in ys) / cy if cy else None, "n": n, "c": cy,
                     "lo": min((v for _, v in xs), default=None),
                     "hi": max((v for _, v in ys), default=None)}]
        if self.kind == "distinct":
            return [{"d": len({r[x] for r, _, _ in found}),
                     "e": len({value_key(nodes[r[y]]["v"]) for r, _, _ in found
                               if present(nodes[r[y]].get("v"))})}]
        both = [(c, v_of(r, x), v_of(r, y)) for r, c, _ in found
                if v_of(r, x) is not None and v_of(r, y) is not None]
        if self.kind == "product":
            return [{"s": float(sum(c * (vx * vy + 1) for c, vx, vy in both)),
                     "hi": max((vx - vy for _, vx, vy in both), default=None)}]
        if self.kind == "edge":
            ws = [(c, num((meta or {}).get("w"))) for _, c, meta in found]
            ws = [(c, w) for c, w in ws if w is not None]
            return [{"s": float(sum(c * w for c, w in ws)),
                     "lo": min((w for _, w in ws), default=None),
                     "hi": max((v for _, v in xs), default=None), "n": n,
                     "c": sum(c for c, _ in ws)}]
        groups = {}
        for r, c, _ in found:
            doc = nodes[r[x]]
            g = groups.setdefault(key_text(doc, "g"),
                                  {f"{x}.g": doc.get("g"), "s": 0.0, "d": set(), "n": 0})
            if v_of(r, y) is not None:
                g["s"] += c * v_of(r, y)
            g["n"] += c
            if present(nodes[r[y]].get("g")):
                g["d"].add(value_key(nodes[r[y]]["g"]))
        return [dict(g, d=len(g["d"])) for g in groups.values()]


def dense_mismatch(layout, query):
    docs, edges, _ = layout
    d = DB()
    try:
        nodes = build(d, layout)
        got = canon(rows(d, query.sql()))
    finally:
        d.close()
    want = canon(query.brute(nodes, edges))
    return None if got == want else (got, want)


# A few seconds by default; more seeds behind the variable.
DENSE_SEEDS = int(os.environ.get("QV_MATCH_DENSE_SEEDS", "8"))
# The expansion's default work budget: it charges each binding, so a pattern with more
# bindings than this ends with the work budget error, the one error these tests admit.
WORK_BUDGET = 10_000_000


def ends_on_the_work_budget(layout, query):
    """True when the query has more bindings than the work budget, after checking that it
    ends with that error; False when it must answer."""
    docs, edges, _ = layout
    if sum(c for _, c, _ in counted_bindings(docs, edges, "p", query.hops)) <= WORK_BUDGET:
        return False
    with pytest.raises(OSError, match="work budget"):
        dense_mismatch(layout, query)
    return True


def large_dense_layout(rnd):
    """A dense layout of the size these tests are for: at least 100,000 walks of both
    ranged hops, untyped (drawn again until it is)."""
    wide = [(None, 1, 3, False, False, None)] * 2
    while True:
        layout = dense_layout(rnd)
        docs, edges, _ = layout
        if sum(c for _, c, _ in counted_bindings(docs, edges, "p", wide)) >= 100_000:
            return layout


def shrunk_by_edges(layout, query):
    """The layout with edges dropped one at a time while the answers still differ."""
    docs, edges, _ = layout
    changed = True
    while changed:
        changed = False
        for i in range(len(edges)):
            smaller = (docs, edges[:i] + edges[i + 1:], None)
            if dense_mismatch(smaller, query):
                layout, edges, changed = smaller, smaller[1], True
                break
    return layout


def compare_dense(seed, layout, queries, describe=repr):
    """Each query that must answer is checked against the brute force; a mismatch fails,
    shown on the layout shrunk by edges (`describe` writes it). Queries past the work budget
    only check its error, so some must be answered and compared."""
    compared = 0
    for query in queries:
        if ends_on_the_work_budget(layout, query):
            continue
        compared += 1
        if dense_mismatch(layout, query) is None:
            continue
        small = shrunk_by_edges(layout, query)
        got, want = dense_mismatch(small, query)
        pytest.fail(f"seed {seed}\n{query.sql()}\nspec = {describe(small)}\n"
                    f"got  {got}\nwant {want}")
    assert compared > 0, f"seed {seed}: every query ran past the work budget"


@pytest.mark.parametrize("seed", range(DENSE_SEEDS))
def test_aggregates_over_hundreds_of_thousands_of_walks_match_the_brute_force(seed):
    rnd = random.Random(seed)
    layout = large_dense_layout(rnd)
    compare_dense(seed, layout, (DenseQuery(rnd) for _ in range(4)))


class DenseWithQuery:
    """A WITH stage that aggregates the walks of two ranged hops, both in the select's own
    pattern or the second in a WITH stage before it, grouped by a bare variable, a field, an
    arithmetic value or nothing; the rows then go on from a node. `brute` answers from the
    walk counts."""

    def __init__(self, rnd):
        self.hops = [(rnd.choice([None, None, "T"]), 1, 3, False, False, None),
                     (rnd.choice([None, None, "T", "U"]), rnd.randint(1, 2), 3,
                      rnd.random() < 0.3, False, rnd.choice([None, None, "p"]))]
        self.split = rnd.random() < 0.4
        self.where = rnd.choice(["a", "b", "c", None])
        self.key = rnd.choice(["name", "field", "expr", None])
        self.x, self.y = rnd.choice("abc"), rnd.choice("abc")

    def sql(self):
        x, y = self.x, self.y
        cond = f" WHERE {self.where}.v > 1" if self.where else ""
        first, second = hop_sql(self.hops[0], "b"), hop_sql(self.hops[1], "c")
        if self.split:
            # A condition on c belongs to the stage that binds it.
            early, late = ("", cond) if self.where == "c" else (cond, "")
            text = f"(a:p){first}{early} WITH a, b MATCH (b){second}{late}"
        else:
            text = f"(a:p){first}{second}{cond}"
        plain = {"name": f"{x}, ", "field": f"{x}.g AS k, ", "expr": f"{x}.v * 2 + 1 AS k, ",
                 None: ""}[self.key]
        items = (f"{plain}COUNT(*) AS n, SUM({y}.v) AS s, AVG({x}.v * {y}.v) AS m, "
                 f"MIN({y}.v) AS lo, MAX({x}.v - {y}.v) AS hi")
        if self.key == "name":
            go_on, k = f"MATCH ({x})", f"{x}._key AS k, "
        else:
            go_on, k = "MATCH (t:q) WHERE t._key = 'n3'", "k AS k, " if self.key else ""
        return (f"SELECT {k}n AS n, s AS s, m AS m, lo AS lo, hi AS hi "
                f"FROM MATCH {text} WITH {items} {go_on}")

    def brute(self, nodes, edges):
        x, y = self.x, self.y
        groups = {}
        for bound, c, _ in counted_bindings(nodes, edges, "p", self.hops):
            row = dict(zip("abc", bound))
            if self.where:
                v = nodes[row[self.where]].get("v")
                if type(v) not in (int, float) or v <= 1:
                    continue
            vx, vy = num(nodes[row[x]].get("v")), num(nodes[row[y]].get("v"))
            doc = nodes[row[x]]
            # The key's arithmetic is a plain value: what is not a number reads 0 there.
            kx = zero(nodes[row[x]].get("v")) * 2 + 1
            key, k = {"name": (row[x], doc["_key"]),
                      "field": (key_text(doc, "g"), doc.get("g")),
                      "expr": (kx, kx), None: (None, None)}[self.key]
            g = groups.setdefault(key, {"k": k, "n": 0, "s": 0.0, "m": 0.0, "cm": 0,
                                        "lo": None, "hi": None})
            g["n"] += c
            if vy is not None:
                g["s"] += c * vy
                g["lo"] = vy if g["lo"] is None else min(g["lo"], vy)
            if vx is not None and vy is not None:
                g["m"] += c * vx * vy
                g["cm"] += c
                g["hi"] = vx - vy if g["hi"] is None else max(g["hi"], vx - vy)
        out = []
        for g in groups.values():
            g["m"] = g["m"] / g["cm"] if g["cm"] else None
            del g["cm"]
            if not self.key:
                del g["k"]
            out.append(g)
        return out


@pytest.mark.parametrize("seed", range(DENSE_SEEDS))
def test_with_stage_aggregates_over_hundreds_of_thousands_of_walks_match_the_brute_force(seed):
    # The stage folds the walks as they are made: held as rows of these padded documents,
    # they ran past the memory budget.
    rnd = random.Random(50_000 + seed)
    plain, edges, _ = large_dense_layout(rnd)
    docs = {s: dict(doc, pad="x" * 1500) for s, doc in plain.items()}
    compare_dense(seed, (docs, edges, None), (DenseWithQuery(rnd) for _ in range(3)),
                  lambda small: f"{(plain, small[1], None)!r} (each document padded with "
                                f"1,500 bytes)")


def dense_hop(rnd, lo_max=2, hi_max=3, backward=0.3):
    """A ranged directed hop of a dense layout: (type, lo, hi, backward, False, label)."""
    lo = rnd.randint(1, lo_max)
    return (rnd.choice([None, None, "T", "U"]), lo, rnd.randint(lo, hi_max),
            rnd.random() < backward, False, rnd.choice([None, None, "p"]))


def weighted_problem(layout, query):
    """What is wrong with the query's rows over the layout, None when they are right (or end
    in the work budget where its walks pass it)."""
    docs, edges, _ = layout
    d = DB()
    try:
        nodes = build(d, layout)
        try:
            got = rows(d, query.sql())
        except OSError as e:
            if "work budget" in str(e) and query.walks(nodes, edges) > WORK_BUDGET // 4:
                return None
            return f"error {e}"
        if hasattr(query, "observe"):
            query.observe(d)
    finally:
        d.close()
    return query.check(got, nodes, edges)


def weighted_answers(d, queries, layout):
    """Each query's rows against its `check` over the layout; the work budget is the one error
    a query may end in, and only where its walks pass it. A mismatch fails, shown on the
    layout shrunk by edges; gives how many queries were compared."""
    docs, edges, _ = layout
    nodes = {s: doc for s, doc in docs.items()}
    compared = 0
    for query in queries:
        try:
            got = rows(d, query.sql())
        except OSError as e:
            assert "work budget" in str(e) and query.walks(nodes, edges) > WORK_BUDGET // 4, (
                f"{query.sql()}: {e}")
            continue
        if hasattr(query, "observe"):
            query.observe(d)
        if query.check(got, nodes, edges):
            small, changed = layout, True
            while changed:
                changed = False
                for i in range(len(small[1])):
                    smaller = (small[0], small[1][:i] + small[1][i + 1:], None)
                    if weighted_problem(smaller, query):
                        small, changed = smaller, True
                        break
            pytest.fail(f"{query.sql()}\nspec = {small!r}\n{weighted_problem(small, query)}")
        compared += 1
    return compared


class DenseStartQuery:
    """Grouped by the start over one to three segments, the first two ranged: COUNT alone,
    DISTINCT of start members, or the groups ordered by their count and cut by a LIMIT; an
    optional condition on the start or on a later node. Answered by counting the walks."""

    def __init__(self, rnd, wide=False):
        self.hops = [dense_hop(rnd)]
        if wide:
            # Untyped and unlabelled: millions of walks, counted.
            self.hops = [(None, 1, 5, False, False, None), (None, 1, 3, rnd.random() < 0.5,
                                                            False, None)]
        elif rnd.random() < 0.7:
            self.hops.append(dense_hop(rnd, hi_max=rnd.choice([2, 3])))
        if rnd.random() < 0.5:
            r = rnd.random()
            self.hops.append((rnd.choice([None, "T"]), 1, 1, r < 0.3, 0.3 <= r < 0.5,
                              rnd.choice([None, "p", "q"])))
        self.names = VAR_NAMES[:len(self.hops) + 1]
        self.where = rnd.choice(["a", None, None] + ([] if wide else [self.names[-1]]))
        self.kind = rnd.choice(["count", "distinct", "top"])
        self.key = rnd.choice(["g", "v", "_key"])
        self.top = rnd.randint(1, 3)

    def pattern(self):
        text = "(a:p)" + "".join(hop_sql(h, n) for h, n in zip(self.hops, self.names[1:]))
        return text + (f" WHERE {self.where}.v > 1" if self.where else "")

    def sql(self):
        k = self.key
        if self.kind == "distinct":
            return f"SELECT DISTINCT a.{k} AS k FROM MATCH {self.pattern()}"
        tail = f" ORDER BY n DESC LIMIT {self.top}" if self.kind == "top" else ""
        return (f"SELECT a.{k} AS k, COUNT(*) AS n FROM MATCH {self.pattern()} "
                f"GROUP BY a.{k}{tail}")

    def walks(self, nodes, edges):
        return sum(c for _, c, _ in counted_bindings(nodes, edges, "p", self.hops))

    def groups(self, nodes, edges):
        out = {}
        for bound, c, _ in counted_bindings(nodes, edges, "p", self.hops):
            if self.where:
                v = nodes[bound[self.names.index(self.where)]].get("v")
                if type(v) not in (int, float) or v <= 1:
                    continue
            doc = nodes[bound[0]]
            g = out.setdefault(key_text(doc, self.key), [doc.get(self.key), 0])
            g[1] += c
        return out

    def check(self, got, nodes, edges):
        groups = self.groups(nodes, edges)
        if self.kind == "distinct":
            want = [{"k": k} for k, _ in groups.values()]
        else:
            want = [{"k": k, "n": n} for k, n in groups.values()]
        if self.kind != "top":
            return None if canon(got) == canon(want) else f"got  {got}\nwant {want}"
        # Ties on the count may be cut either way: the counts must be the largest ones, each
        # row one of the groups.
        counts = sorted((r["n"] for r in want), reverse=True)[:self.top]
        ok = [r["n"] for r in got] == counts and all(
            json.dumps(r, sort_keys=True) in canon(want) for r in got)
        return None if ok else f"got  {got}\nwant the top {self.top} of {want}"


class DenseCarryQuery:
    """A first pattern of two ranged segments (and perhaps a single hop) whose walks a WITH
    stage carries as one or two of its nodes into a pattern from one of them, perhaps through
    a second stage carrying the end on; then COUNT, COUNT DISTINCT and SUM, grouped or not, or
    a stage that aggregates before the select. Answered from the walks counted per carried
    tuple."""

    def __init__(self, rnd, wide=False):
        self.hops = [dense_hop(rnd, lo_max=1), dense_hop(rnd, hi_max=2)]
        if wide:
            self.hops = [(None, 1, 3, False, False, None), (None, 2, 4, False, False, None)]
        elif rnd.random() < 0.4:
            self.hops.append((rnd.choice([None, "T"]), 1, 1, rnd.random() < 0.3, False, None))
        self.names = VAR_NAMES[:len(self.hops) + 1]
        self.where = rnd.choice([None, None] + self.names)
        self.carried = rnd.sample(self.names, rnd.choice([1, 1, 2]))
        self.next_hop = rnd.choice([(None, 1, 1, False, False, None), ("T", 1, 1, True, False, None),
                                    ("U", 1, 2, False, False, None)])
        self.second = rnd.random() < 0.3
        self.kind = rnd.choice(["plain", "group", "staged"])

    def sql(self):
        text = "(a:p)" + "".join(hop_sql(h, n) for h, n in zip(self.hops, self.names[1:]))
        if self.where:
            text += f" WHERE {self.where}.v > 1"
        go = self.carried[0]
        text += f" WITH {', '.join(self.carried)} MATCH ({go}){hop_sql(self.next_hop, 'z')}"
        if self.second:
            text += " WITH z MATCH (z)-[:T]->(y)"
        end = "y" if self.second else "z"
        if self.kind == "staged":
            return (f"SELECT n AS n, s AS s FROM MATCH {text} WITH COUNT(*) AS n, "
                    f"SUM({end}.v) AS s MATCH (t:q) WHERE t._key = 'n3'")
        items = f"COUNT(*) AS n, COUNT(DISTINCT {end}.g) AS d, SUM({end}.v) AS s"
        if self.kind == "group":
            return f"SELECT {end}.g AS k, {items} FROM MATCH {text} GROUP BY {end}.g"
        return f"SELECT {items} FROM MATCH {text}"

    def walks(self, nodes, edges):
        return sum(c for _, c, _ in counted_bindings(nodes, edges, "p", self.hops))

    def carried_walks(self, nodes, edges):
        """The walks of the first pattern that carry each node, past the stage's filter."""
        carried = collections.Counter()
        for bound, c, _ in counted_bindings(nodes, edges, "p", self.hops):
            row = dict(zip(self.names, bound))
            if self.where:
                v = nodes[row[self.where]].get("v")
                if type(v) not in (int, float) or v <= 1:
                    continue
            carried[row[self.carried[0]]] += c
        return carried

    def answer(self, nodes, edges):
        carried = self.carried_walks(nodes, edges)
        ends = collections.Counter()
        for node, c in carried.items():
            for z, cz, _ in hop_ends(nodes, edges, node, self.next_hop):
                if not self.second:
                    ends[z] += c * cz
                    continue
                for y, cy, _ in hop_ends(nodes, edges, z, ("T", 1, 1, False, False, None)):
                    ends[y] += c * cz * cy
        if self.kind == "staged":
            if "q/n3" not in nodes or not ends:
                return []
            vs = [(c, num(nodes[e].get("v"))) for e, c in ends.items()]
            return [{"n": sum(ends.values()),
                     "s": float(sum(c * v for c, v in vs if v is not None))}]
        groups = {}
        for e, c in ends.items():
            doc = nodes[e]
            key = key_text(doc, "g") if self.kind == "group" else None
            g = groups.setdefault(key, {"k": doc.get("g"), "n": 0, "d": set(), "s": 0.0})
            g["n"] += c
            if present(doc.get("g")):
                g["d"].add(value_key(doc["g"]))
            if num(doc.get("v")) is not None:
                g["s"] += c * num(doc["v"])
        out = [dict(g, d=len(g["d"])) for g in groups.values()]
        if self.kind != "group":
            out = [{k: v for k, v in g.items() if k != "k"} for g in out] or [
                {"n": 0, "d": 0, "s": 0.0}]
        return out

    def check(self, got, nodes, edges):
        want = self.answer(nodes, edges)
        return None if canon(got) == canon(want) else f"got  {got}\nwant {want}"


class DenseCarryRowQuery(DenseCarryQuery):
    """The rows themselves after the stage, cut by a LIMIT: the carried node and the node the
    rows end on. Each first-pattern walk gives the rows of its carried node walking on, in
    walk order, so the carried column follows the walks of the select's own pattern (read
    from the database by `observe`), each repeated as often as the brute force counts rows
    from it; the rows are as many as the brute force gives, up to the LIMIT, each one of
    its rows."""

    def __init__(self, rnd, wide=False):
        super().__init__(rnd, wide)
        if wide:
            # Millions of walks: the first ones, read for the order, must come without
            # binding them all, which a condition on the walks would ask.
            self.where = None
        self.limit = rnd.choice([1, 3, 20, 200, 5000])
        self.first_walks = None

    def first(self):
        text = "(a:p)" + "".join(hop_sql(h, n) for h, n in zip(self.hops, self.names[1:]))
        return text + (f" WHERE {self.where}.v > 1" if self.where else "")

    def sql(self):
        go = self.carried[0]
        text = (f"{self.first()} WITH {', '.join(self.carried)} "
                f"MATCH ({go}){hop_sql(self.next_hop, 'z')}")
        end = "z"
        if self.second:
            text += f" WITH z, {go} MATCH (z)-[:T]->(y)"
            end = "y"
        return f"SELECT {go}._key AS s, {end}._key AS k FROM MATCH {text} LIMIT {self.limit}"

    def observe(self, d):
        # Enough walks for the LIMIT where each walk gives a row; fewer rows per walk leave
        # the order of the carried column unchecked past them.
        self.first_walks = [r["s"] for r in rows(
            d, f"SELECT {self.carried[0]}._key AS s FROM MATCH {self.first()} "
               f"LIMIT {self.limit}")]

    def rows_from(self, nodes, edges):
        """Per carried node (by slug), the rows (s, k) it walks on to, with their counts."""
        out = {}
        for bound, _, _ in counted_bindings(nodes, edges, "p", self.hops):
            node = dict(zip(self.names, bound))[self.carried[0]]
            if node in out:
                continue
            made = collections.Counter()
            for z, cz, _ in hop_ends(nodes, edges, node, self.next_hop):
                if not self.second:
                    made[nodes[node]["_key"], nodes[z]["_key"]] += cz
                    continue
                for y, cy, _ in hop_ends(nodes, edges, z, ("T", 1, 1, False, False, None)):
                    made[nodes[node]["_key"], nodes[y]["_key"]] += cz * cy
            out[node] = made
        return out

    def check(self, got, nodes, edges):
        per_node = self.rows_from(nodes, edges)
        everything = collections.Counter()
        carried = self.carried_walks(nodes, edges)
        for node, c in carried.items():
            for pair, n in per_node[node].items():
                everything[pair] += c * n
        pairs = collections.Counter((r["s"], r["k"]) for r in got)
        want_len = min(self.limit, sum(everything.values()))
        if len(got) != want_len or pairs - everything:
            return (f"got {len(got)} rows, {pairs - everything} beyond the brute force's; "
                    f"want {want_len}")
        by_key = {nodes[n]["_key"]: sum(m.values()) for n, m in per_node.items()}
        order = []
        for s in self.first_walks:
            order.extend([s] * by_key.get(s, 0))
        if len(order) >= len(got) and [r["s"] for r in got] != order[:len(got)]:
            return f"carried column {[r['s'] for r in got][:20]}…, walks give {order[:20]}…"
        return None


@pytest.mark.parametrize("seed", range(DENSE_SEEDS))
def test_start_groups_and_carried_nodes_over_millions_of_walks_match_the_brute_force(seed):
    # Start-grouped counts and DISTINCT starts were held a row per walk; so were a WITH
    # stage's carried nodes after a pattern of several segments. Both now hold a count per
    # node, whatever the pattern's shape and whatever follows the stage.
    rnd = random.Random(70_000 + seed)
    layout = large_dense_layout(rnd)
    d = DB()
    try:
        nodes = build(d, layout)
        queries = ([DenseStartQuery(rnd, wide=True)] + [DenseStartQuery(rnd) for _ in range(3)]
                   + [DenseCarryQuery(rnd, wide=True)] + [DenseCarryQuery(rnd)
                                                          for _ in range(3)]
                   + [DenseCarryRowQuery(rnd, wide=True)]
                   + [DenseCarryRowQuery(rnd) for _ in range(2)])
        most = max(q.walks(nodes, layout[1]) for q in queries)
        compared = weighted_answers(d, queries, layout)
    finally:
        d.close()
    assert compared >= 4, f"seed {seed}: only {compared} queries answered"
    assert most >= 1_000_000, f"seed {seed}: at most {most} walks"


def test_a_path_read_off_each_group_does_not_hold_a_row_per_walk():
    # The path is read from each group's first binding only: the 465,948 walks of 2 KB
    # documents are folded as ids, and the first bindings walked again with their paths.
    # Held as rows with their paths, they ran past the memory budget.
    d, walks = complete_graph(2000)
    n = len(walks)
    per_start = sum(walks[0][b] * walks[b][z] for b in range(n) for z in range(n))
    try:
        got = rows(d, "SELECT a._key AS k, length(p) AS l, nodes(p) AS ns, COUNT(*) AS n "
                      "FROM MATCH p = (a:p)-[:T*1..3]->(b)-[:T*1..3]->(z) GROUP BY a._key")
        # Each group's first walk: a step to the first other node, then to its first other.
        first = [1 if a == 0 else 0 for a in range(n)]
        assert got == [{"k": f"n{a}", "l": 2, "n": per_start,
                        "ns": [f"p/n{a}", f"p/n{first[a]}", f"p/n{first[first[a]]}"]}
                       for a in range(n)]
    finally:
        d.close()


def edge_walks(n, edges, lengths):
    """walks[x][y]: the walks from x to y along `edges` (pairs of node numbers below n) whose
    length is in `lengths`."""
    one = [[0] * n for _ in range(n)]
    for x, y in edges:
        one[x][y] += 1
    out, power = [[0] * n for _ in range(n)], one
    for k in range(1, max(lengths) + 1):
        if k in lengths:
            out = [[out[i][j] + power[i][j] for j in range(n)] for i in range(n)]
        power = [[sum(power[i][m] * one[m][j] for m in range(n)) for j in range(n)]
                 for i in range(n)]
    return out


def walk_powers(n, lengths):
    """Per pair of nodes of a complete graph of n, the walks whose length is in `lengths`."""
    return edge_walks(n, [(i, j) for i in range(n) for j in range(n) if i != j], lengths)


@pytest.mark.parametrize("where, c_ok", [("", lambda c: True),
                                         (" WHERE c.v = 1", lambda c: c % 3 == 1)])
def test_count_only_groups_and_distinct_members_fold_over_millions_of_walks(where, c_ok):
    # 2,985,984 walks of a complete graph of 9 nodes: a COUNT-only group and a DISTINCT of a
    # member are counted per node tuple as the walks come, not held a row per walk (both
    # ran past the memory budget); a condition is tested on the walks in passing.
    n = 9
    d = DB()
    d.put_many([(f"p/n{i}", json.dumps({"_collection": "p", "_key": f"n{i}", "v": i % 3,
                                        "w": i + 0.5})) for i in range(n)])
    d.link_many([(f"p/n{i}", f"p/n{j}", "T") for i in range(n) for j in range(n) if i != j])
    two, one_two = walk_powers(n, {2}), walk_powers(n, {1, 2})
    want = collections.Counter()
    for b in range(n):
        into_b = sum(two[a][b] for a in range(n))
        on = sum(one_two[b][c] * sum(one_two[c]) for c in range(n) if c_ok(c))
        if into_b * on:
            want[b % 3] += into_b * on
    pattern = "MATCH (a:p)-[:T*2]->(b)-[:T*1..2]->(c)-[:T*1..2]->(d)" + where
    try:
        got = rows(d, f"SELECT b.v, COUNT(*) AS n FROM {pattern} GROUP BY b.v")
        assert sorted((r["b.v"], r["n"]) for r in got) == sorted(want.items())
        got = rows(d, f"SELECT DISTINCT b.v FROM {pattern}")
        assert sorted(r["b.v"] for r in got) == sorted(want)
    finally:
        d.close()


def complete_nine(path=None):
    """Nine documents p/n0..p/n8 (v = i % 3), each linked to every other by T; reopened from
    its log when a path is given."""
    d = DB(path) if path else DB()
    d.put_many([(f"p/n{i}", json.dumps({"_collection": "p", "_key": f"n{i}", "v": i % 3}))
                for i in range(9)])
    d.link_many([(f"p/n{i}", f"p/n{j}", "T") for i in range(9) for j in range(9) if i != j])
    if path:
        d.close()
        d = DB(path)
    return d


@pytest.mark.parametrize("reopened", [False, True])
def test_start_grouped_counts_and_distinct_starts_fold_over_millions_of_walks(tmp_path,
                                                                             reopened):
    # 2,696,328 walks of one segment, 3,069,504 of two: grouped by the start with COUNT alone,
    # or DISTINCT of start members, they were held a row per walk past the memory budget.
    d = complete_nine(str(tmp_path / "db") if reopened else None)
    one = walk_powers(9, set(range(1, 7)))
    two = walk_powers(9, {1, 2, 3})
    per_start_one = sum(one[0])
    per_start_two = sum(two[0][b] * sum(two[b]) for b in range(9))
    try:
        for pattern, per_start in [("(a:p)-[:T*1..6]->(b)", per_start_one),
                                   ("(a:p)-[:T*1..3]->(b)-[:T*1..3]->(c)", per_start_two),
                                   ("(a:p)<-[:T*1..2]-(b)-[:T]->(c)<-[:T*2..3]-(z)",
                                    sum(walk_powers(9, {1, 2})[0][b] * 8 *
                                        sum(walk_powers(9, {2, 3})[0]) for b in range(9)))]:
            got = rows(d, f"SELECT a.v AS g, COUNT(*) AS n FROM MATCH {pattern} GROUP BY a.v")
            assert got == [{"g": g, "n": 3 * per_start} for g in range(3)], pattern
            got = rows(d, f"SELECT DISTINCT a.v AS g FROM MATCH {pattern}")
            assert got == [{"g": g} for g in range(3)], pattern
            # Ties on the count keep the groups' order; the LIMIT cuts the sorted groups.
            got = rows(d, f"SELECT a._key AS k, COUNT(*) AS n FROM MATCH {pattern} "
                          f"GROUP BY a._key ORDER BY n DESC LIMIT 2")
            assert got == [{"k": "n0", "n": per_start}, {"k": "n1", "n": per_start}], pattern
    finally:
        d.close()


def test_distinct_after_a_with_stage_folds_as_the_groups_of_its_columns():
    # 2.8 million rows after the stage, 49 distinct: held a row each, they ran past the
    # memory budget.
    d, _ = complete_graph(0)
    n = 7
    first, second = walk_powers(n, {1, 2, 3}), walk_powers(n, {1, 2, 3, 4})
    want = {(b + 0.5, z + 0.5) for b in range(n) if any(first[a][b] for a in range(n))
            for z in range(n) if second[b][z]}
    sql = ("SELECT DISTINCT b.w, z.w FROM MATCH (a:p)-[:T*1..3]->(b) WITH b "
           "MATCH (b)-[:T*1..4]->(z)")
    try:
        got = [(r["b.w"], r["z.w"]) for r in rows(d, sql)]
        assert len(got) == len(set(got)) and set(got) == want
        # The LIMIT counts distinct rows: the first ones met.
        assert [(r["b.w"], r["z.w"]) for r in rows(d, sql + " LIMIT 3")] == got[:3]
    finally:
        d.close()


def test_distinct_of_path_values_keeps_its_distinct_rows_not_a_row_per_walk():
    # 465,948 walks of 2 KB documents with their paths, 5 distinct lengths: held a row per
    # walk, they ran past the memory budget.
    d, _ = complete_graph(2000)
    n = 7
    try:
        got = rows(d, "SELECT DISTINCT length(p) AS l "
                      "FROM MATCH p = (a:p)-[:T*1..3]->(b)-[:T*1..3]->(z)")
        assert got == [{"l": k} for k in range(2, 7)]
        # The paths themselves, through a variable-length hop and a single hop after it.
        got = rows(d, "SELECT DISTINCT nodes(p) AS ns, length(p) AS l, relationships(p) AS rs "
                      "FROM MATCH p = (a:p {_key: 'n0'})-[:T*1..2]->(b)-[:T]->(z)")
        want = set()
        for x in range(n):
            for y in range(n):
                if x != 0 and y != x:
                    want.add((0, x, y))
                for z in range(n):
                    if x != 0 and y != x and z != y:
                        want.add((0, x, y, z))
        assert len(got) == len(want)
        assert {tuple(int(s[3:]) for s in r["ns"]) for r in got} == want
        assert all(r["l"] == len(r["ns"]) - 1 == len(r["rs"]) for r in got)
    finally:
        d.close()


def test_a_sum_over_segments_whose_partial_walks_are_too_many_to_hold():
    # (a)<-[:T*2..3]-(b)<-[*3]-(c)<-[:U*2..3]-(d) over 10 documents: 2.7 million partial walks
    # of the first two segments, 673,920 whole walks. The partial walks were held while the
    # last segment expanded, past the memory budget; now each depth of it walks them again.
    n = 10
    d = DB()
    d.put_many([(f"q/n{i}", json.dumps({"_collection": "q", "_key": f"n{i}", "w": i}))
                for i in range(n)])
    t_edges = [(i, j) for i in range(9) for j in range(9) if i != j]
    u_edges = [(9, 8), (8, 9)]
    d.link_many([(f"q/n{x}", f"q/n{y}", "T") for x, y in t_edges]
                + [(f"q/n{x}", f"q/n{y}", "U") for x, y in u_edges])

    seg1 = edge_walks(n, t_edges, {2, 3})
    seg2 = edge_walks(n, t_edges + u_edges, {3})
    seg3 = edge_walks(n, u_edges, {2, 3})
    per_d, ends = collections.Counter(), set()
    for b in range(n):
        into_a = sum(seg1[b])
        for c in range(n):
            for e in range(n):
                per_d[e] += b * into_a * seg2[c][b] * seg3[e][c]
                if into_a * seg2[c][b] * seg3[e][c]:
                    ends.add(e)
    pattern = "MATCH (a:q)<-[:T*2..3]-(b)<-[*3]-(c)<-[:U*2..3]-(d)"
    try:
        assert rows(d, f"SELECT SUM(b.w) AS s FROM {pattern}") == [{"s": sum(per_d.values())}]
        got = rows(d, f"SELECT d._key AS k, SUM(b.w) AS s FROM {pattern} GROUP BY d._key")
        assert sorted((r["k"], r["s"]) for r in got) == sorted(
            (f"n{e}", float(per_d[e])) for e in ends)
    finally:
        d.close()
