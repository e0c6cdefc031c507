"""Counting and grouping graph matches through `query`: COUNT(*), COUNT(DISTINCT …), SUM, AVG,
MIN and MAX over nodes and edges, GROUP BY either end or several variables, and the answers
checked against a brute-force enumeration of the walks on random graphs."""
import collections
import itertools
import json
import random
import time

import pytest

from quorvel import DB

from match_graph import link_knows_cycle, put, rows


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
    # Edge properties; a missing one counts 0.
    ("SELECT COUNT(*) AS n, SUM(e.since) AS s, MAX(e.since) AS hi, MIN(e.since) AS lo "
     "FROM MATCH (a:people)-[e:knows]->(b)", [{"n": 5, "s": 6060.0, "hi": 2021.0, "lo": 0.0}]),
    # Groups in the order they were first reached; a missing field groups as null.
    ("SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-->(b) GROUP BY b.city",
     [{"b.city": "oslo", "n": 1}, {"b.city": "rome", "n": 3}, {"b.city": None, "n": 2}]),
    ("SELECT a.city, COUNT(*) AS n FROM MATCH (a:people)-->(b) WHERE b.age < 40 "
     "GROUP BY a.city", [{"a.city": "rome", "n": 1}, {"a.city": None, "n": 1}]),
    ("SELECT b.city, AVG(b.age) AS m, COUNT(DISTINCT a.name) AS d FROM MATCH "
     "(a:people)-[:knows]->(b) GROUP BY b.city",
     [{"b.city": "oslo", "m": 25.0, "d": 1}, {"b.city": "rome", "m": 37.333333333333336, "d": 3},
      {"b.city": None, "m": 0.0, "d": 1}]),
    # Sorted and cut after grouping: LIMIT counts groups.
    ("SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY b.city "
     "ORDER BY n DESC LIMIT 2", [{"b.city": "rome", "n": 3}, {"b.city": "oslo", "n": 1}]),
    ("SELECT SUM(b.age) AS s FROM MATCH (a:people)-[:knows]->(b) LIMIT 1", [{"s": 137.0}]),
])
def test_aggregate_answers(db, sql, want):
    assert rows(db, sql) == want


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
        t0 = time.perf_counter()
        with pytest.raises(OSError, match="work budget"):
            d.query(sql)
        assert time.perf_counter() - t0 < 10, sql
    d.close()


# ---- brute force over random graphs

G_VALUES = ["x", "y", 1, 1.0, None, True, 2.5, "missing"]


def random_graph(rnd):
    """(db, nodes, edges): nodes slug -> document, edges (from, to, type, meta) in link order."""
    d = DB()
    n = rnd.randint(6, 11)
    nodes = {}
    for i in range(n):
        coll = "q" if i % 3 == 0 else "p"
        doc = {"_collection": coll, "_key": f"n{i}"}
        g = rnd.choice(G_VALUES)
        if g != "missing":
            doc["g"] = g
        if rnd.random() < 0.8:
            doc["v"] = rnd.choice([0, 1, 2, 3, 2.5])
        nodes[f"{coll}/n{i}"] = doc
        d.put(f"{coll}/n{i}", json.dumps(doc))
    slugs = list(nodes)
    edges = []
    for _ in range(rnd.randint(n, 3 * n)):
        a = rnd.choice(slugs)
        b = a if rnd.random() < 0.2 else rnd.choice(slugs)
        if rnd.random() < 0.1:
            b = "p/ghost"  # never written
        t = rnd.choice(["T", "U"])
        meta = {"w": rnd.randint(0, 6)} if rnd.random() < 0.5 else None
        reps = 2 if rnd.random() < 0.15 else 1  # parallel edges
        for _ in range(reps):
            if meta is None:
                d.link(a, b, t)
            else:
                d.link_meta(a, b, t, json.dumps(meta))
            edges.append((a, b, t, meta))
    if rnd.random() < 0.5:
        gone = rnd.choice(slugs)
        d.remove(gone)
        del nodes[gone]
    return d, nodes, edges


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


def walks(nodes, edges, start_coll, hops):
    """Every binding: (start, [node per hop], [edge meta per single hop])."""
    found = []
    for s in nodes:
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
    return float(v) if type(v) in (int, float) else 0.0


def canon(rows_):
    return sorted(json.dumps(r, sort_keys=True) for r in rows_)


def key_text(doc, field):
    return json.dumps(doc.get(field) if doc else None)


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
    ws = [num((m or {}).get("w")) for _, _, ms in found for m in ms]
    return [{"n": len(ws), "s": float(sum(ws)), "a": sum(ws) / len(ws) if ws else None,
             "lo": min(ws) if ws else None, "hi": max(ws) if ws else None}]


def q_end_group(nodes, edges):
    bs = [b for b in walks(nodes, edges, "p", [(None, 1, 2, False, False, "q")])
          if type(nodes[b[1][-1]].get("v")) in (int, float) and nodes[b[1][-1]]["v"] > 1]
    g = group_count(bs, lambda b: (key_text(nodes[b[1][-1]], "g"), nodes[b[1][-1]].get("g")))
    return [{"b.g": v, "n": n} for v, n in g.values()]


def q_start_group(nodes, edges):
    bs = [b for b in walks(nodes, edges, "p", [("T", 1, 1, False, False, None)])
          if nodes[b[0]].get("v") is not None and nodes[b[0]]["v"] >= 1]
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
        if "g" in cd:
            gr["cg"].add(json.dumps(cd["g"]))
    return [{"b.g": gr["key"], "s": float(sum(gr["cv"])), "d": len(gr["cg"]), "lo": min(gr["bv"])}
            for gr in groups.values()]


BRUTE = [
    ("SELECT COUNT(*) AS n FROM MATCH (a:p)-[:T*1..3]->(b)", q_count),
    ("SELECT COUNT(*) AS n FROM MATCH (a:q)<-[:U]-(b)-[:T*1..2]->(c:p)", q_count_mixed),
    ("SELECT COUNT(*) AS n FROM MATCH (a:p)-[]-(b:q)", q_count_undirected),
    ("SELECT COUNT(*) AS n, SUM(e.w) AS s, AVG(e.w) AS a, MIN(e.w) AS lo, MAX(e.w) AS hi "
     "FROM MATCH (a:p)-[e:T]->(b)", q_edges),
    ("SELECT b.g, COUNT(*) AS n FROM MATCH (a:p)-[*1..2]->(b:q) WHERE b.v > 1 GROUP BY b.g",
     q_end_group),
    ("SELECT a.g, COUNT(*) AS n FROM MATCH (a:p)-[:T]->(b) WHERE a.v >= 1 GROUP BY a.g",
     q_start_group),
    ("SELECT b.g, c.g, COUNT(*) AS n FROM MATCH (a:p)-->(b)-[:T*1..2]->(c) GROUP BY b.g, c.g",
     q_tuple_group),
    ("SELECT b.g, SUM(c.v) AS s, COUNT(DISTINCT c.g) AS d, MIN(b.v) AS lo FROM MATCH "
     "(a:p)-[:T]->(b)-[*1..2]->(c) GROUP BY b.g", q_aggregate_road),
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
