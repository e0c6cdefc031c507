"""Graph selects through `query` beyond plain rows: WITH chains, the BM25 and ST_DWITHIN
filter functions, ORDER BY a score, SELECT graph, and the work budget of a whole query. The
WITH road is checked against the single-pattern road and a brute-force enumeration of the
walks on random small graphs."""
import collections
import json
import random

import pytest

from quorvel import DB

from match_graph import complete_graph, link_knows_cycle, put, rows
from test_match_aggregates import edge_walks


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


@pytest.fixture
def db():
    # ali -knows{since:2019}-> bea -knows-> cem -knows{since:2021}-> dan -knows-> ali,
    # ali -knows{since:2020}-> cem; likes: ali -> paris, bea -> rome, cem -> nowhere.
    d = DB()
    for key, name, age in [("ali", "Ali", 30), ("bea", "Bea", 25), ("cem", "Cem", 41),
                           ("dan", "Dan", None)]:
        fields = {"name": name} if age is None else {"name": name, "age": age}
        put(d, "people", key, **fields)
    put(d, "place", "rome", name="Rome", bio="eternal city rome", geometry=point(12.49, 41.9))
    put(d, "place", "paris", name="Paris", bio="city of light", geometry=point(2.35, 48.85))
    put(d, "place", "nowhere", name="Nowhere", bio="no city at all")
    link_knows_cycle(d)
    d.link("people/ali", "place/paris", "likes")
    d.link("people/bea", "place/rome", "likes")
    d.link("people/cem", "place/nowhere", "likes")
    d.execute("CREATE INDEX ON place USING bm25 (bio)")
    yield d
    d.close()


@pytest.mark.parametrize("sql, want", [
    ("SELECT c.name AS c FROM MATCH (a:people {_key: 'ali'})-[:knows]->(b) WITH b "
     "MATCH (b)-[:knows]->(c)", ["Cem", "Dan"]),
    ("SELECT c.name AS c FROM MATCH (a:people {_key: 'ali'}) WITH a MATCH (a)<-[:knows]-(c)",
     ["Dan"]),
    ("SELECT c.name AS c FROM MATCH (a:people {_key: 'bea'}) WITH a MATCH (a)-[:knows]-(c)",
     ["Cem", "Ali"]),
    ("SELECT c.name AS c FROM MATCH (a:people {_key: 'dan'}) WITH a MATCH (a)-[:knows*2..3]->(c)",
     ["Bea", "Cem", "Cem", "Dan"]),
    ("SELECT c.name AS c FROM MATCH (a:people) WITH a MATCH (a)-->(c:place)",
     ["Paris", "Rome", "Nowhere"]),
    # Conditions of a stage: on its hop target, against a WITH column.
    ("SELECT c.name AS c FROM MATCH (a:people) WITH a, a.age AS age MATCH (a)-[:knows]->(c) "
     "WHERE c.age > age", ["Cem", "Cem"]),
    ("SELECT c.name AS c FROM MATCH (a:people {_key: 'ali'})-[:likes]->(p) WITH p.name AS n "
     "MATCH (x:place WHERE name = n)<-[:likes]-(c)", ["Ali"]),
    # A filter function of the first pattern drops its rows before the stage.
    ("SELECT c.name AS c FROM MATCH (a:people)-[:likes]->(p) WHERE BM25(p.bio, 'rome') > 0 "
     "WITH a MATCH (a)-[:knows]->(c)", ["Cem"]),
])
def test_with_chains(db, sql, want):
    assert [r["c"] for r in rows(db, sql)] == want


@pytest.mark.parametrize("where, want", [
    ("BM25(p.bio, 'rome') > 0", ["Bea"]),
    ("BM25(p.bio, 'rome') <= 0", ["Ali", "Cem"]),
    ("BM25(p.name, 'rome') > 0", []),  # no index on the field: every node scores 0
    ("ST_DWITHIN(p.geometry, POINT(2.35 48.85), 1000)", ["Ali"]),
    ("ST_DWITHIN(p.geometry, POINT(2.35 48.85), 5000000)", ["Ali", "Bea"]),  # Nowhere has none
])
@pytest.mark.parametrize("label", ["", ":place"])
def test_filter_functions_with_and_without_label(db, where, want, label):
    sql = f"SELECT a.name AS a FROM MATCH (a:people)-[:likes]->(p{label}) WHERE {where}"
    assert [r["a"] for r in rows(db, sql)] == want


@pytest.mark.parametrize("where", ["BM25(p.bio, 'city') > 0", "BM25(p.bio, 'rome') > 0",
                                   "ST_DWITHIN(p.geometry, POINT(2.35 48.85), 5000000)"])
def test_filter_functions_before_aggregates(db, where):
    # Grouping sees only the bindings the filter keeps, as the row road does.
    pattern = f"FROM MATCH (a:people)-[:likes]->(p) WHERE {where}"
    kept = [r["a"] for r in rows(db, f"SELECT a.name AS a {pattern}")]
    assert rows(db, f"SELECT COUNT(*) AS n {pattern}") == [{"n": len(kept)}]
    grouped = rows(db, f"SELECT a.name AS a, COUNT(*) AS n {pattern} GROUP BY a.name")
    assert grouped == [{"a": a, "n": 1} for a in kept]


def test_order_by_score_and_hidden_columns(db):
    base = "SELECT a.name AS a FROM MATCH (a:people)-[:likes]->(p) "
    assert rows(db, base + "ORDER BY BM25(p.bio, 'rome') DESC") == [
        {"a": "Bea"}, {"a": "Ali"}, {"a": "Cem"}]  # the two zero scores keep their order
    assert rows(db, base + "ORDER BY BM25(p.bio, 'rome')") == [
        {"a": "Ali"}, {"a": "Cem"}, {"a": "Bea"}]
    # Sorting on a field that is not selected leaves no trace of its hidden column.
    assert rows(db, base + "ORDER BY p.name DESC LIMIT 2") == [{"a": "Bea"}, {"a": "Ali"}]
    # DISTINCT ignores the hidden key and keeps the first of equal rows (Cem reached from
    # ali at 30, not from bea at 25); a missing key sorts first.
    assert rows(db, "SELECT DISTINCT b.name AS b FROM MATCH (a:people)-[:knows]->(b) "
                    "ORDER BY a.age LIMIT 2") == [{"b": "Ali"}, {"b": "Bea"}]


def test_variable_length_edge_variable(db):
    got = rows(db, "SELECT b.name AS b, r, PATH_SUM(r.since) AS s FROM "
                   "MATCH (a:people {_key: 'ali'})-[r:knows*2]->(b)")
    assert got == [{"b": "Cem", "r": {"since": [2019, None]}, "s": 2019.0},
                   {"b": "Dan", "r": {"since": [2020, 2021]}, "s": 4041.0}]


def test_graph_export(db):
    [g] = rows(db, "SELECT graph FROM MATCH (a:people)-[:knows]->(b:people) WHERE b.age > 35")
    assert sorted(g) == ["edges", "nodes"]
    assert [n["slug"] for n in g["nodes"]] == ["people/ali", "people/cem", "people/bea"]
    ali = g["nodes"][0]
    assert (ali["collection"], ali["key"], ali["payload"]["name"]) == ("people", "ali", "Ali")
    assert g["edges"] == [
        {"attrs": {"since": 2020}, "from": "people/ali", "to": "people/cem", "type": "knows"},
        {"attrs": {}, "from": "people/bea", "to": "people/cem", "type": "knows"}]
    # Nodes and edges met on several paths are listed once.
    [g] = rows(db, "SELECT graph FROM MATCH (a:people)-[:knows*1..4]->(b)")
    assert len(g["nodes"]) == 4 and len(g["edges"]) == 5
    assert rows(db, "SELECT graph FROM MATCH (a:nobody)-->(b)") == [{"edges": [], "nodes": []}]


def test_budget_on_a_cyclic_graph():
    # Four parallel edges around a triangle: 4^d walks of length d.
    d = DB()
    for k in "abc":
        put(d, "n", k)
    for x, y in [("a", "b"), ("b", "c"), ("c", "a")]:
        for _ in range(4):
            d.link(f"n/{x}", f"n/{y}", "T")
    for sql in [
        "SELECT c._key AS c FROM MATCH (a:n {_key: 'a'}) WITH a MATCH (a)-[:T*1..30]->(c)",
        "SELECT graph FROM MATCH (a:n {_key: 'a'})-[:T*1..30]->(c)",
        "SELECT b._key AS b FROM MATCH (a:n)-[:T*1..30]->(b) WHERE BM25(b.x, 'y') >= 0",
    ]:
        # Whichever budget the walks pass first, work or held rows, ends the query: both
        # count steps and bytes, not seconds, so a loaded machine cannot make this pass
        # or fail (the walks are 4^30 long, so only a budget ends them).
        with pytest.raises(OSError, match="work budget|memory budget"):
            d.query(sql)
    d.close()


def test_with_stage_aggregates_fold_hundreds_of_thousands_of_walks():
    # 465,948 walks of documents of 2 KB: held as rows, a stage's input ran past the memory
    # budget. Each stage now folds its walks as they are made, in the select's own pattern
    # and after a WITH stage that extends the rows.
    d, walks = complete_graph(2000)
    n = len(walks)
    w = [i + 0.5 for i in range(n)]
    # Per start a: every (b, z) with the walks a->b times b->z.
    by_start = [{"k": f"n{a}", "c": sum(walks[a][b] * walks[b][z] for b in range(n)
                                        for z in range(n)),
                 "s": sum(walks[a][b] * walks[b][z] * w[z] for b in range(n) for z in range(n)),
                 "lo": min(w[z] for b in range(n) if walks[a][b] for z in range(n)
                           if walks[b][z])} for a in range(n)]
    # Per end z: every (a, b), b's weight summed.
    by_end = [{"k": f"n{z}", "c": sum(walks[a][b] * walks[b][z] for a in range(n)
                                      for b in range(n)),
               "s": sum(walks[a][b] * walks[b][z] * w[b] for a in range(n) for b in range(n))}
              for z in range(n)]
    assert sum(r["c"] for r in by_start) == 465_948
    try:
        got = rows(d, "SELECT a._key AS k, c AS c, s AS s, lo AS lo FROM MATCH "
                      "(a:p)-[:T*1..3]->(b)-[:T*1..3]->(z) WITH a, COUNT(*) AS c, SUM(z.w) AS s, "
                      "MIN(z.w) AS lo MATCH (a)")
        assert got == by_start
        got = rows(d, "SELECT z._key AS k, c AS c, s AS s FROM MATCH (a:p)-[:T*1..3]->(b) "
                      "WITH b MATCH (b)-[:T*1..3]->(z) WITH z, COUNT(*) AS c, SUM(b.w) AS s "
                      "MATCH (z)")
        assert sorted(got, key=lambda r: r["k"]) == by_end
        # A stage over no walk makes no row, so the select answers none.
        assert rows(d, "SELECT c AS c FROM MATCH (a:p)-[:U]->(b) WITH COUNT(*) AS c "
                       "MATCH (x:p)") == []
    finally:
        d.close()


def test_with_stage_projections_hold_only_the_members_read_later():
    # The same 465,948 walks carried through a stage that only projects: rows holding the
    # whole 2 KB documents ran past the memory budget; they now hold the members the later
    # stages and outputs read (the names a stage starts from, the fields read after it).
    d, walks = complete_graph(2000)
    n = len(walks)
    ends = [sum(walks[a][b] * walks[b][z] for a in range(n) for b in range(n))
            for z in range(n)]
    pattern = "FROM MATCH (a:p)-[:T*1..3]->(b)-[:T*1..3]->(z)"
    try:
        got = rows(d, f"SELECT z.w AS w, COUNT(*) AS n {pattern} WITH z MATCH (z) GROUP BY z.w")
        assert sorted(got, key=lambda r: r["w"]) == [{"w": z + 0.5, "n": ends[z]}
                                                     for z in range(n)]
        # Ends linked on to n0: every end but n0 itself.
        got = rows(d, f"SELECT COUNT(*) AS n, SUM(z.w) AS s {pattern} WITH a, z "
                      "MATCH (z)-[:T]->(y:p) WHERE y._key = 'n0'")
        assert got == [{"n": sum(ends[1:]), "s": sum(ends[z] * (z + 0.5) for z in range(1, n))}]
        got = rows(d, f"SELECT COUNT(*) AS n {pattern} WITH a.w AS x, z.w AS y MATCH ('p/n0')")
        assert got == [{"n": sum(ends)}]
    finally:
        d.close()


# ---- the WITH road against the single pattern and a brute-force walk enumeration

HOPS = [  # (SQL, direction, min, max)
    ("-[:T]->", "out", 1, 1),
    ("<-[:T]-", "in", 1, 1),
    ("-[:T]-", "both", 1, 1),
    ("-[:T*1..2]->", "out", 1, 2),
    ("<-[:T*2..3]-", "in", 2, 3),
    ("-[:T*1..2]-", "both", 1, 2),
    ("-[:U]->", "out", 1, 1),
]


class Graph:
    def __init__(self, rnd):
        self.nodes = {}  # key -> (collection, v)
        self.edges = []  # (from key, to key, type)
        for i in range(rnd.randrange(3, 8)):
            self.nodes[f"k{i}"] = (rnd.choice(["n", "m"]), rnd.randrange(5))
        keys = list(self.nodes)
        for _ in range(rnd.randrange(4, 20)):
            # Self-loops and parallel edges come up by chance.
            self.edges.append((rnd.choice(keys), rnd.choice(keys), rnd.choice("TTU")))
        self.removed = set(rnd.sample(keys, rnd.randrange(0, 2)))

    def load(self):
        db = DB()
        for k, (coll, v) in self.nodes.items():
            put(db, coll, k, v=v)
        for a, b, t in self.edges:
            db.link(self.slug(a), self.slug(b), t)
        for k in self.removed:
            db.remove(self.slug(k))
        return db

    def slug(self, k):
        return f"{self.nodes[k][0]}/{k}"

    def alive(self, k):
        return k not in self.removed

    def steps(self, node, direction, etype):
        if direction in ("out", "both"):
            yield from (b for a, b, t in self.edges if a == node and t == etype)
        if direction in ("in", "both"):
            yield from (a for a, b, t in self.edges if b == node and t == etype)

    def ends(self, start, hop, label):
        sql, direction, lo, hi = hop
        etype = "U" if ":U" in sql else "T"
        out = []
        if hi == 1:
            for p in self.steps(start, direction, etype):
                if self.alive(p) and (label is None or self.nodes[p][0] == label):
                    out.append(p)
            return out
        frontier = [(start, start)]  # (node, previous node)
        for depth in range(1, hi + 1):
            fresh = []
            for node, prev in frontier:
                for p in self.steps(node, direction, etype):
                    # A walk both ways never steps straight back.
                    if direction == "both" and p == prev:
                        continue
                    if self.alive(p):
                        fresh.append((p, node))
            if depth >= lo:
                out += [p for p, _ in fresh if label is None or self.nodes[p][0] == label]
            frontier = fresh
        return out

    def brute(self, hop1, hop2, label, min_v):
        got = []
        for a in self.nodes:
            if not self.alive(a) or self.nodes[a][0] != "n":
                continue
            for b in self.ends(a, hop1, None):
                for c in self.ends(b, hop2, label):
                    if self.nodes[c][1] > min_v:
                        got.append((a, b, c))
        return collections.Counter(got)


@pytest.mark.parametrize("seed", range(40))
def test_with_road_equals_single_pattern_and_brute_force(seed):
    rnd = random.Random(seed)
    g = Graph(rnd)
    db = g.load()
    if rnd.random() < 0.5:
        db.execute("CREATE INDEX ON m USING btree (v)")
        db.execute("CREATE INDEX ON n USING btree (v)")
    try:
        for _ in range(6):
            hop1, hop2 = rnd.choice(HOPS), rnd.choice(HOPS)
            label = rnd.choice([None, "n", "m"])
            min_v = rnd.randrange(-1, 4)
            c = f"c:{label}" if label else "c"
            single = (f"SELECT a._key AS a, b._key AS b, c._key AS c FROM MATCH (a:n){hop1[0]}(b)"
                      f"{hop2[0]}({c}) WHERE c.v > {min_v}")
            chained = (f"SELECT a, b._key AS b, c._key AS c FROM MATCH (a:n){hop1[0]}(b) "
                       f"WITH a._key AS a, b MATCH (b){hop2[0]}({c}) WHERE c.v > {min_v}")
            want = g.brute(hop1, hop2, label, min_v)
            for sql in (single, chained):
                got = collections.Counter((r["a"], r["b"], r["c"]) for r in rows(db, sql))
                assert got == want, (sql, g.nodes, g.edges, g.removed)
            # Ordered by a distinct key, both roads give the same sequence.
            order = " ORDER BY c._key DESC"
            by_single = [r["c"] for r in rows(db, single.replace("a._key AS a, ", "") + order)]
            by_chain = [r["c"] for r in rows(db, chained.replace("a, ", "", 1) + order)]
            assert by_single == by_chain == sorted(by_single, reverse=True)
            # Grouped after a stage carrying b alone, the rows are folded as ids; carrying a
            # too, they are folded as rows. Both give the same groups in the same order, and
            # the brute force's counts.
            grouped = ("SELECT c.v AS v, COUNT(*) AS n, SUM(b.v) AS s, "
                       "COUNT(DISTINCT b.v) AS d FROM MATCH (a:n){}(b) WITH {} MATCH (b){}({}) "
                       "WHERE c.v > {} GROUP BY c.v")
            as_ids = rows(db, grouped.format(hop1[0], "b", hop2[0], c, min_v))
            as_rows = rows(db, grouped.format(hop1[0], "b, a", hop2[0], c, min_v))
            assert as_ids == as_rows, (hop1, hop2, label, min_v, g.nodes, g.edges, g.removed)
            per_v = collections.Counter()
            for (a, b, k), n in want.items():
                per_v[g.nodes[k][1]] += n
            assert {r["v"]: r["n"] for r in as_ids} == dict(per_v)
    finally:
        db.close()


def complete_walks(n, lengths):
    """Per pair of nodes of a complete graph of n, the walks whose length is in `lengths`."""
    return edge_walks(n, [(i, j) for i in range(n) for j in range(n) if i != j], lengths)


@pytest.mark.parametrize("reopened", [False, True])
def test_a_stage_keeps_each_carried_node_once_after_a_multi_segment_pattern(tmp_path, reopened):
    # 1,229,312 walks of two ranged segments over eight documents, carried into a stage: the
    # stage held a row per walk past the memory budget. It keeps each carried node once with
    # the walks that carry it, wherever the node sits in the first pattern.
    n = 8
    d = complete_p(n, str(tmp_path / "db") if reopened else None)
    seg = complete_walks(n, {2, 3})
    into = [sum(seg[a][b] * seg[b][c] for a in range(n) for b in range(n)) for c in range(n)]
    through = [sum(seg[a][b] for a in range(n)) * sum(seg[b]) for b in range(n)]
    first = "MATCH (a:p)-[:T*2..3]->(b)-[:T*2..3]->(c)"
    try:
        assert sum(into) == 1_229_312
        assert rows(d, f"SELECT COUNT(*) AS n FROM {first} WITH c MATCH (c)-[:T]->(z)") == [
            {"n": 7 * sum(into)}]
        assert rows(d, f"SELECT COUNT(DISTINCT z.w) AS n FROM {first} WITH c "
                       "MATCH (c)-[:T]->(z)") == [{"n": n}]
        # Grouped after the stage: each z is reached from the seven other carried nodes.
        got = rows(d, f"SELECT z._key AS k, COUNT(*) AS n, SUM(z.w) AS s, AVG(c.w) AS m "
                      f"FROM {first} WITH c MATCH (c)-[:T]->(z) GROUP BY z._key")
        want = {f"n{z}": (sum(into[c] for c in range(n) if c != z),
                          sum(into[c] * (z + 0.5) for c in range(n) if c != z),
                          sum(into[c] * (c + 0.5) for c in range(n) if c != z))
                for z in range(n)}
        assert {r["k"]: (r["n"], r["s"], r["m"] * r["n"]) for r in got} == want
        # The middle node and the start carried, and a ranged pattern after the stage.
        got = rows(d, f"SELECT COUNT(*) AS n FROM {first} WITH b MATCH (b)-[:T*1..2]->(z)")
        assert got == [{"n": sum(through) * (7 + 49)}]
        got = rows(d, f"SELECT z._key AS k, COUNT(*) AS n FROM {first} WITH a "
                      "MATCH (a)<-[:T]-(z) GROUP BY z._key")
        per_start = sum(seg[0][b] * sum(seg[b]) for b in range(n))
        assert sorted((r["k"], r["n"]) for r in got) == [(f"n{z}", 7 * per_start)
                                                        for z in range(n)]
        # Whatever follows the stage: no pattern, two carried nodes, a second stage carrying
        # the end on, or one that aggregates before the select.
        assert rows(d, f"SELECT COUNT(*) AS n FROM {first} WITH c MATCH (c)") == [
            {"n": sum(into)}]
        assert rows(d, f"SELECT COUNT(*) AS n FROM {first} WITH b, c MATCH (c)-[:T]->(z)") == [
            {"n": 7 * sum(into)}]
        assert rows(d, f"SELECT COUNT(*) AS n, SUM(y.w) AS s FROM {first} WITH c "
                       "MATCH (c)-[:T]->(z) WITH z MATCH (z)-[:T]->(y)") == [
            {"n": 49 * sum(into), "s": 49 * sum(into) * sum(i + 0.5 for i in range(n)) / n}]
        got = rows(d, f"SELECT z._key AS k, m AS m FROM {first} WITH c MATCH (c)-[:T]->(z) "
                      "WITH z, COUNT(*) AS m MATCH (z)")
        assert sorted((r["k"], r["m"]) for r in got) == sorted(
            (k, v[0]) for k, v in want.items())
    finally:
        d.close()


def complete_p(n, path=None):
    """n documents p/n0.. (w = i + 0.5), each linked to every other by T; reopened from its
    log when a path is given."""
    d = DB(path) if path else DB()
    d.put_many([(f"p/n{i}", json.dumps({"_collection": "p", "_key": f"n{i}", "w": i + 0.5}))
                for i in range(n)])
    d.link_many([(f"p/n{i}", f"p/n{j}", "T") for i in range(n) for j in range(n) if i != j])
    if path:
        d.close()
        d = DB(path)
    return d


def walking_on(d, walks, rest):
    """What a stage carrying the node of each row of `walks` ({"k": its key}, in walk order)
    into the pattern `rest` (ending on z) must give, made of the single-pattern road: per
    walk, the rows {"s": the walk's key, "k": z's key} of `rest` walked from that node."""
    after = {}
    out = []
    for w in walks:
        if w["k"] not in after:
            after[w["k"]] = rows(d, f"SELECT x._key AS s, z._key AS k FROM MATCH "
                                    f"(x:p {{_key: '{w['k']}'}}){rest}")
        out.extend(after[w["k"]])
    return out


def first_walks(d, first, carried, limit=None):
    return rows(d, f"SELECT {carried}._key AS k FROM MATCH {first}"
                   + (f" LIMIT {limit}" if limit else ""))


@pytest.mark.parametrize("reopened", [False, True])
def test_rows_after_a_stage_come_a_first_pattern_walk_at_a_time(tmp_path, reopened):
    # A row select after a stage held every one of the 1,229,312 first-pattern walks as a
    # row before the first row came out, past the memory budget even under a LIMIT. Each
    # walk now goes on through the stage as it is met, so a LIMIT stops the walk early and
    # what is held is the rows that come out.
    d = complete_p(8, str(tmp_path / "db") if reopened else None)
    first = "(a:p)-[:T*2..3]->(b)-[:T*2..3]->(c)"
    try:
        got = rows(d, f"SELECT z._key FROM MATCH {first} WITH c MATCH (c)-[:T]->(z) LIMIT 3")
        assert got == [{"z._key": "n1"}, {"z._key": "n2"}, {"z._key": "n3"}]
        # Each walk's carried node walking on, in walk order: a single hop (as the single
        # pattern walking on from c gives them too), a ranged one, from the middle node. Every
        # walk gives a row, so the first `limit` walks are enough.
        for carried, rest, limit in [("c", "-[:T]->(z)", 40), ("c", "-[:T*1..2]->(z)", 100),
                                     ("b", "<-[:T*2]-(z)", 70)]:
            got = rows(d, f"SELECT {carried}._key AS s, z._key AS k FROM MATCH {first} "
                          f"WITH {carried} MATCH ({carried}){rest} LIMIT {limit}")
            want = walking_on(d, first_walks(d, first, carried, limit), rest)[:limit]
            assert got == want, (carried, rest)
        single = rows(d, f"SELECT c._key AS s, z._key AS k FROM MATCH {first}-[:T]->(z) LIMIT 40")
        assert single == walking_on(d, first_walks(d, first, "c", 40), "-[:T]->(z)")[:40]
        # A first pattern of one node, each carried into 137,256 walks.
        got = rows(d, "SELECT a._key AS s, z._key AS k FROM MATCH (a:p) WITH a "
                      "MATCH (a)-[:T*1..6]->(z) LIMIT 5")
        assert got == rows(d, "SELECT x._key AS s, z._key AS k FROM MATCH "
                              "(x:p {_key: 'n0'})-[:T*1..6]->(z) LIMIT 5")
        # A value carried beside the node, each walk carried into 137,256 walks.
        got = rows(d, "SELECT x AS s, z._key AS k FROM MATCH (a:p)-[:T]->(c) WITH c, "
                      "c._key AS x MATCH (c)-[:T*1..6]->(z) LIMIT 5")
        assert got == rows(d, "SELECT x._key AS s, z._key AS k FROM MATCH "
                              "(x:p {_key: 'n1'})-[:T*1..6]->(z) LIMIT 5")
        # Through a second stage.
        got = rows(d, f"SELECT z._key AS s, y._key AS k FROM MATCH {first} WITH c "
                      "MATCH (c)-[:T]->(z) WITH z MATCH (z)-[:T]->(y) LIMIT 9")
        zs = walking_on(d, first_walks(d, first, "c", 9), "-[:T]->(z)")
        assert got == walking_on(d, zs, "-[:T]->(z)")[:9]
        # Ordered after the stage under a LIMIT: the rows of the greatest (or least) key, ties
        # in walk order, without holding every row.
        for order, end in [("z._key DESC", "n7"), ("z.w", "n0")]:
            got = rows(d, f"SELECT c._key AS s, z._key AS k FROM MATCH {first} WITH c "
                          f"MATCH (c)-[:T]->(z) ORDER BY {order} LIMIT 3")
            carried = [w["k"] for w in first_walks(d, first, "c", 20) if w["k"] != end]
            assert got == [{"s": s, "k": end} for s in carried[:3]], order
        # Without a LIMIT, the rows of one carried node alone: the walks ending on n1, the
        # only node with an edge of type U.
        d.link("p/n1", "p/n5", "U")
        got = rows(d, f"SELECT z._key AS k, c.w AS w FROM MATCH {first} WITH c "
                      "MATCH (c)-[:U]->(z)")
        seg = complete_walks(8, {2, 3})
        into_n1 = sum(seg[a][b] * seg[b][1] for a in range(8) for b in range(8))
        assert into_n1 == 153_664
        assert got == [{"k": "n5", "w": 1.5}] * into_n1
    finally:
        d.close()


def test_rows_after_a_stage_without_a_limit_are_the_rows_walk_by_walk():
    # 5,184 first-pattern walks over four documents: every row, in the order the walks and
    # then the pattern after the stage give them.
    d = complete_p(4)
    first = "(a:p)-[:T*2..3]->(b)-[:T*2..3]->(c)"
    try:
        for carried, rest in [("c", "-[:T]->(z)"), ("c", "-[:T*1..2]-(z)"), ("a", "<-[:T]-(z)")]:
            got = rows(d, f"SELECT {carried}._key AS s, z._key AS k FROM MATCH {first} "
                          f"WITH {carried} MATCH ({carried}){rest}")
            want = walking_on(d, first_walks(d, first, carried), rest)
            assert len(got) == len(want) and got == want, (carried, rest)
            # Ordered after the stage: the same rows sorted, ties in walk order; under a
            # LIMIT, the first of them.
            for tail, cut in [("", None), (" LIMIT 7", 7)]:
                got = rows(d, f"SELECT {carried}._key AS s, z._key AS k FROM MATCH {first} "
                              f"WITH {carried} MATCH ({carried}){rest} ORDER BY z._key DESC"
                              + tail)
                assert got == sorted(want, key=lambda r: r["k"], reverse=True)[:cut]
    finally:
        d.close()


def test_a_stage_carrying_one_node_folds_its_rows_as_ids():
    # 1,500 documents of 40 KB and 30,000 edges: the rows after `WITH b MATCH (b)-[:e]->(c)`
    # each held c's text, past the memory budget; now each document is read once and the
    # rows are folded as ids, as the same count without the stage is.
    rnd = random.Random(5)
    n, pad = 1500, 40_000
    d = DB()
    d.put_many([(f"k/n{i}", json.dumps({"_collection": "k", "_key": f"n{i}", "g": i % 2,
                                        "h": i % 3, "w": i,
                                        "txt": f"{i % 1000}:" + "x" * pad}))
                for i in range(n)])
    edges = set()
    while len(edges) < 30_000:
        edges.add((rnd.randrange(n), rnd.randrange(n)))
    d.link_many([(f"k/n{x}", f"k/n{y}", "e") for x, y in edges])
    into, out = collections.defaultdict(list), collections.defaultdict(list)
    for x, y in edges:
        into[y].append(x)
        out[x].append(y)
    texts = {c % 1000 for b in range(n) if into[b] for c in out[b]}
    count, total = collections.Counter(), collections.Counter()
    for b in range(n):
        ways = sum(1 for a in into[b] if a % 2 == 1)
        for c in out[b]:
            if ways and c % 3 == 0:
                count[c % 2] += ways
                total[c % 2] += b * ways
    try:
        assert rows(d, "SELECT COUNT(DISTINCT c.txt) AS n FROM MATCH (a:k)-[:e]->(b) WITH b "
                       "MATCH (b)-[:e]->(c)") == [{"n": len(texts)}]
        got = rows(d, "SELECT c.g, COUNT(*) AS n, SUM(b.w) AS s FROM MATCH (a:k)-[:e]->(b) "
                      "WHERE a.g = 1 WITH b MATCH (b)-[:e]->(c) WHERE c.h = 0 GROUP BY c.g")
        assert sorted((r["c.g"], r["n"], r["s"]) for r in got) == sorted(
            (g, count[g], float(total[g])) for g in count)
    finally:
        d.close()
