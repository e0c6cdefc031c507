"""Multi-FROM joins: each item's rows are the rows its pattern gives as a MATCH select,
conditions on one item narrow that item before the product, and a long FROM list or a
product past the row cap ends with a query error instead of taking the process down."""
import json
import os

import pytest

from quorvel import DB

from match_graph import put, rows


@pytest.fixture(scope="module")
def db():
    # ali (pro) owns d1 and d2, bob (free) owns d3, cem (free) owns nothing; d2 is a tablet
    # in room r1, d1 sits in r1 and r2.
    d = DB()
    put(d, "users", "ali", plan="pro", age=30)
    put(d, "users", "bob", plan="free", age=25)
    put(d, "users", "cem", plan="free", age=41)
    put(d, "devices", "d1", model="D1", kind="phone")
    put(d, "devices", "d2", model="D2", kind="tablet")
    put(d, "devices", "d3", model="D3", kind="phone")
    put(d, "rooms", "r1", floor=1)
    put(d, "rooms", "r2", floor=2)
    put(d, "teams", "t1", name="T1")
    d.link_meta("users/ali", "devices/d1", "OWNS", '{"since": 2019}')
    d.link_meta("users/ali", "devices/d2", "OWNS", '{"since": 2021}')
    d.link_meta("users/bob", "devices/d3", "OWNS", '{"since": 2021}')
    d.link("devices/d1", "rooms/r1", "SITS")
    d.link("devices/d1", "rooms/r2", "SITS")
    d.link("devices/d2", "rooms/r1", "SITS")
    d.link("users/bob", "users/ali", "KNOWS")
    yield d
    d.close()


# Each pattern as a join item must give exactly the rows it gives as a MATCH select.
PATTERNS = [
    ("(a:users {plan: 'free'})-[:OWNS]->(d:devices)", [("bob", "d3")]),
    ("(a:users)-[:OWNS]->(d:devices) WHERE d.model = 'D1'", [("ali", "d1")]),
    ("(a:users)-[:OWNS]->(d:devices {kind: 'phone'})", [("ali", "d1"), ("bob", "d3")]),
    ("(a:users)-[e:OWNS {since: 2021}]->(d:devices)", [("ali", "d2"), ("bob", "d3")]),
    ("(a:users)-[e:OWNS]->(d:devices) WHERE e.since = 2019", [("ali", "d1")]),
    ("(a:users)-[:OWNS]->(d:devices) WHERE a._key = 'bob'", [("bob", "d3")]),
    ("(a:users)-[:OWNS]->(d:devices) WHERE d._key = 'd2'", [("ali", "d2")]),
    ("(a:users)-[:OWNS]->(d:devices) WHERE a.plan = 'pro' AND d.kind = 'phone'",
     [("ali", "d1")]),
    ("(a:users)-[:KNOWS]->(b)-[:OWNS]->(d:devices) WHERE b.plan = 'pro'",
     [("bob", "d1"), ("bob", "d2")]),
    ("(a:users)-[:OWNS*1..2]->(d:devices) WHERE a.plan = 'free'", [("bob", "d3")]),
    ("(a:users)-[:OWNS]->(d:devices)-[:SITS]->(r:rooms {floor: 2})", [("ali", "d1")]),
    ("(a:users)-[:OWNS]->(d:devices)-[:SITS]->(r:rooms) WHERE r.floor = 1",
     [("ali", "d1"), ("ali", "d2")]),
    ("(a:users)-[:OWNS]->(d:devices)-[:SITS]->(r:rooms)", [("ali", "d1")] * 2 + [("ali", "d2")]),
    ("(a:users)-[:OWNS]->(d:devices)<-[:OWNS]-(b:users {plan: 'pro'})",
     [("ali", "d1"), ("ali", "d2")]),
]


@pytest.mark.parametrize("pattern,want", PATTERNS)
def test_join_item_rows_are_its_match_rows(db, pattern, want):
    alone = rows(db, f"SELECT a._key AS a, d._key AS d FROM MATCH {pattern}")
    joined = rows(db, f"SELECT a._key AS a, d._key AS d, t.name AS t "
                      f"FROM MATCH {pattern}, teams AS t")
    assert sorted((r["a"], r["d"]) for r in alone) == sorted(want)
    assert all(r.pop("t") == "T1" for r in joined)
    assert sorted(json.dumps(r, sort_keys=True) for r in joined) == \
        sorted(json.dumps(r, sort_keys=True) for r in alone)
    # The item also keeps its rows when it is the second of the product.
    second = rows(db, f"SELECT a._key AS a, d._key AS d FROM teams AS t, MATCH {pattern}")
    assert sorted((r["a"], r["d"]) for r in second) == sorted(want)


def test_a_node_only_item_binds_its_nodes(db):
    alone = rows(db, "SELECT a._key AS a FROM MATCH (a:users {plan: 'free'})")
    joined = rows(db, "SELECT a._key AS a, t.name AS t FROM MATCH (a:users {plan: 'free'}), "
                      "teams AS t")
    assert sorted(r["a"] for r in alone) == ["bob", "cem"]
    assert sorted(r["a"] for r in joined) == ["bob", "cem"]


def test_conditions_across_items_test_the_combined_rows(db):
    got = rows(db, "SELECT a._key AS a, u._key AS u FROM MATCH (a:users)-[:OWNS]->(d:devices), "
                   "users AS u WHERE d.kind = 'tablet' AND u.plan = 'free' ORDER BY u")
    assert got == [{"a": "ali", "u": "bob"}, {"a": "ali", "u": "cem"}]


def test_aggregates_read_each_name_where_the_combined_row_does(db):
    # The aggregates and the plain output, which reads the first combined row, each read
    # their own item's document.
    got = rows(db, "SELECT SUM(r.floor) AS s, SUM(u.age) AS a, COUNT(DISTINCT u._key) AS n, "
                   "r._key AS k FROM users AS u, rooms AS r")
    assert got == [{"s": 9.0, "a": 192.0, "n": 3, "k": "r1"}]
    # A shortest path is an item of one row, or of none.
    path = "MATCH SHORTEST (a:users)-[p]->(d:devices) WHERE a._key = '{}' AND d._key = '{}'"
    assert rows(db, f"SELECT COUNT(*) AS c, MAX(r.floor) AS m, p.length AS n "
                    f"FROM {path.format('bob', 'd1')}, rooms AS r") == [{"c": 2, "m": 2.0, "n": 2}]
    assert rows(db, f"SELECT COUNT(*) AS c, MAX(r.floor) AS m "
                    f"FROM {path.format('cem', 'd1')}, rooms AS r") == [{"c": 0, "m": None}]

# (query, the name it reads that no FROM item binds): a typo must be refused, not read as
# missing, on every road a join answers by (rows, the fold, the count of the product).
UNBOUND = [
    ("SELECT z.plan AS x, u.plan AS y FROM users AS u, teams AS t", "z"),
    ("SELECT z AS x FROM users AS u, teams AS t", "z"),
    ("SELECT users.plan AS p FROM users AS u, teams AS t", "users"),
    ("SELECT LOWER(z.plan) AS x FROM users AS u, teams AS t", "z"),
    ("SELECT CONCAT(u.plan, z.name) AS x FROM users AS u, teams AS t", "z"),
    ("SELECT CASE WHEN z.age = 30 THEN 1 ELSE 0 END AS x FROM users AS u, teams AS t", "z"),
    ("SELECT SUM(z.age) AS s FROM users AS u, teams AS t", "z"),
    ("SELECT COUNT(*) AS c, MAX(u.age * z.age) AS m FROM users AS u, teams AS t", "z"),
    ("SELECT COUNT(DISTINCT z.age) AS c FROM users AS u, teams AS t", "z"),
    ("SELECT u._key AS k FROM users AS u, teams AS t WHERE u.age > 1 AND z.age = 30", "z"),
    ("SELECT COUNT(*) AS c FROM users AS u, teams AS t WHERE z.age = 30", "z"),
    ("SELECT SUM(u.age) AS s FROM users AS u, teams AS t WHERE z.age = 30", "z"),
    # A pattern binds its node and edge variables only, and the other items see none of the
    # names a MATCH item's own WHERE tests.
    ("SELECT x._key AS k FROM MATCH (a:users)-[:OWNS]->(d:devices), teams AS t", "x"),
    ("SELECT e.since AS s FROM MATCH (a:users)-[:OWNS]->(d:devices), teams AS t", "e"),
    ("SELECT COUNT(*) AS c FROM MATCH (a:users)-[:OWNS]->(d), teams AS t WHERE r.floor = 1",
     "r"),
    ("SELECT p.length AS n FROM MATCH SHORTEST (a:users)-[q]->(d:devices) "
     "WHERE a._key = 'bob' AND d._key = 'd1', rooms AS r", "p"),
]


@pytest.mark.parametrize("sql,name", UNBOUND)
def test_a_name_no_from_item_binds_is_refused(db, sql, name):
    message = f'invalid value: variable "{name}" is not bound by any FROM item'
    with pytest.raises(OSError) as err:
        db.query(sql)
    assert str(err.value) == message
    # A prepared query is refused as well, and EXPLAIN too: nothing of it runs.
    stmt = db.prepare(sql)
    with pytest.raises(OSError) as err:
        db.query_prepared(stmt)
    assert str(err.value) == message
    with pytest.raises(OSError) as err:
        db.explain(sql)
    assert str(err.value) == message


# (query, the name two of its FROM items bind): the later item's binding would hide the
# earlier one, which no output or condition could reach.
REPEATED = [
    ("SELECT COUNT(*) AS n FROM users AS x, teams AS x WHERE x.plan = 'pro'", "x"),
    ("SELECT COUNT(*) AS n FROM users, teams AS users", "users"),
    ("SELECT COUNT(*) AS n FROM rooms, users AS rooms", "rooms"),
    ("SELECT u._key AS k FROM users AS u, teams AS t, rooms AS u", "u"),
    ("SELECT SUM(u.age) AS s FROM users AS u, rooms AS u", "u"),
    ("SELECT a._key AS k FROM MATCH (a:users)-[:OWNS]->(d:devices), teams AS a", "a"),
    ("SELECT t.name AS k FROM teams AS d, MATCH (a:users)-[:OWNS]->(d:devices)", "d"),
    ("SELECT e.since AS s FROM MATCH (a:users)-[e:OWNS]->(d:devices), rooms AS e", "e"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:users)-[:OWNS]->(d:devices), "
     "MATCH (b:users)-[:KNOWS]->(a:users)", "a"),
    ("SELECT p.length AS n FROM MATCH SHORTEST (a:users)-[p]->(d:devices) "
     "WHERE a._key = 'bob' AND d._key = 'd1', rooms AS p", "p"),
]


@pytest.fixture(params=[(False, False), (True, False), (False, True), (True, True)],
                ids=["plain-live", "btree-live", "plain-reopened", "btree-reopened"])
def joined(request, tmp_path):
    indexed, reopen = request.param
    path = str(tmp_path / "db")
    d = DB(path)
    if indexed:
        d.execute("CREATE INDEX ON users USING btree (plan)")
        d.execute("CREATE INDEX ON rooms USING btree (floor)")
    put(d, "users", "ali", plan="pro", age=30)
    put(d, "users", "bob", plan="free", age=25)
    put(d, "devices", "d1", model="D1")
    put(d, "rooms", "r1", floor=1)
    put(d, "rooms", "r2", floor=2)
    put(d, "teams", "t1", name="T1")
    d.link_meta("users/ali", "devices/d1", "OWNS", '{"since": 2019}')
    d.link("users/bob", "users/ali", "KNOWS")
    if reopen:
        d.close()
        d = DB(path)
    yield d
    d.close()


@pytest.mark.parametrize("sql,name", REPEATED)
def test_two_from_items_of_one_name_are_refused(joined, sql, name):
    message = (f'invalid value: two FROM items are named "{name}"; give each its own name '
               "(… AS name)")
    for run in (lambda: joined.query(sql), lambda: joined.explain(sql),
                lambda: joined.query_prepared(joined.prepare(sql))):
        with pytest.raises(OSError) as err:
            run()
        assert str(err.value) == message


def test_items_of_distinct_names_answer(joined):
    assert rows(joined, "SELECT u._key AS u, v._key AS v FROM users AS u, users AS v "
                        "WHERE u.plan = 'pro' ORDER BY v") == [{"u": "ali", "v": "ali"},
                                                               {"u": "ali", "v": "bob"}]
    assert rows(joined, "SELECT COUNT(*) AS n FROM users, rooms WHERE rooms.floor = 2") == \
        [{"n": 2}]
    # Unnamed nodes and edges are no one's name, whichever items they stand in; a pattern
    # may name its own node twice.
    assert rows(joined, "SELECT a._key AS a, b._key AS b FROM MATCH (a:users)-[:OWNS]->(), "
                        "MATCH (b:users)-[]->()") == [{"a": "ali", "b": "ali"},
                                                      {"a": "ali", "b": "bob"}]
    cycle = "MATCH (a:users)-[:KNOWS]->(b)<-[:KNOWS]-(a)"
    alone = rows(joined, f"SELECT COUNT(*) AS n FROM {cycle}")[0]["n"]
    assert alone > 0
    assert rows(joined, f"SELECT COUNT(*) AS n FROM {cycle}, rooms AS r") == [{"n": 2 * alone}]


def test_names_every_item_kind_binds_are_read(db):
    # A collection alias, a pattern's node and edge variables, a shortest path's end nodes
    # and path, read by plain outputs, expressions, aggregates and WHERE.
    items = ("FROM MATCH (a:users)-[e:OWNS]->(d:devices), MATCH SHORTEST (x:users)-[p]->"
             "(y:devices) WHERE x._key = 'bob' AND y._key = 'd1', rooms AS r "
             "WHERE d.kind = 'phone' AND e.since > 0 AND y.kind = 'phone' AND r.floor >= 1")
    got = rows(db, "SELECT a._key AS a, e.since AS s, LOWER(d.model) AS m, x._key AS x, "
                   f"y._key AS y, p.length AS n, r.floor AS f {items} ORDER BY s")
    assert sorted(tuple(g[k] for k in "asmxynf") for g in got) == sorted(
        (a, s, m, "bob", "d1", 2, f) for a, s, m in [("ali", 2019, "d1"), ("bob", 2021, "d3")]
        for f in (1, 2))
    assert [g["s"] for g in got] == [2019, 2019, 2021, 2021]
    got = rows(db, "SELECT COUNT(*) AS c, SUM(e.since) AS s, MAX(r.floor * p.length) AS m, "
                   f"COUNT(DISTINCT a._key) AS k, CASE WHEN y.kind = 'phone' THEN 1 END AS w "
                   f"{items}")
    assert got == [{"c": 4, "s": 8080.0, "m": 4.0, "k": 2, "w": 1}]


def test_single_item_conditions_narrow_before_the_product():
    d = DB()
    try:
        d.put_many([(f"a/{i}", json.dumps({"_collection": "a", "i": i})) for i in range(216)])
        # 216^3 combined rows pass the join's row cap, so a product formed before the
        # conditions narrow its items would be refused like the unnarrowed one below.
        got = rows(d, "SELECT x.i AS i, y.i AS j, z.i AS k FROM a AS x, a AS y, a AS z "
                      "WHERE x.i = 1 AND y.i = 2 AND z.i = 3")
        assert got == [{"i": 1, "j": 2, "k": 3}]
        # Without narrowing conditions the product is refused, not built.
        with pytest.raises(OSError, match="join"):
            d.query("SELECT x.i AS i FROM a AS x, a AS y, a AS z, a AS w")
    finally:
        d.close()


def test_a_long_from_list_is_answered_or_refused():
    d = DB()
    try:
        put(d, "a", "only", i=7)
        for n in (2000, 30000):
            sql = "SELECT x0.i AS i FROM " + ", ".join(f"a AS x{k}" for k in range(n))
            try:
                got = rows(d, sql)
            except OSError as e:
                assert "FROM" in str(e), e
            else:
                assert got == [{"i": 7}]
        assert rows(d, "SELECT x.i AS i FROM a AS x, a AS y") == [{"i": 7}]
    finally:
        d.close()


@pytest.fixture(scope="module")
def product_db():
    """Two collections as documents and as sqlite3 tables of the same rows."""
    import random
    import sqlite3
    rng = random.Random(5)
    r = [{"i": i, "g": rng.randrange(3), "v": rng.randrange(100)} for i in range(3000)]
    s = [{"k": k, "g": rng.randrange(3)} for k in range(40)]
    # s/k -L-> r/(7k) and r/(7k + 1): the rows of the MATCH items below.
    links = [(k, 7 * k + j) for k in range(40) for j in range(2)]
    d = DB()
    d.put_many([(f"r/{x['i']}", json.dumps({"_collection": "r", **x})) for x in r])
    d.put_many([(f"s/{x['k']}", json.dumps({"_collection": "s", **x})) for x in s])
    for k, i in links:
        d.link(f"s/{k}", f"r/{i}", "L")
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE r (i, g, v)")
    con.execute("CREATE TABLE s (k, g)")
    con.execute("CREATE TABLE l (k, i)")
    con.executemany("INSERT INTO r VALUES (?, ?, ?)", [(x["i"], x["g"], x["v"]) for x in r])
    con.executemany("INSERT INTO s VALUES (?, ?)", [(x["k"], x["g"]) for x in s])
    con.executemany("INSERT INTO l VALUES (?, ?)", links)
    yield d, con
    con.close()
    d.close()


@pytest.mark.parametrize("body", [
    "FROM r AS a, r AS b",
    "FROM r AS a, r AS b WHERE a.g = 1",
    "FROM r AS a, s AS b WHERE a.v < 10 AND b.g != 2 AND a.g >= 1",
    "FROM s AS a, r AS b, s AS c WHERE b.v > 97 AND c.k <= 3",
    "FROM r AS a, r AS b WHERE a.v > 1000",
])
def test_count_of_a_product_is_the_count_of_its_rows(product_db, body):
    # 3,000 x 3,000 combined rows pass the join's row cap: the count never forms them.
    d, con = product_db
    want = con.execute(f"SELECT COUNT(*) {body}").fetchone()[0]
    assert rows(d, f"SELECT COUNT(*) AS n {body}") == [{"n": want}]
    assert rows(d, f"SELECT COUNT(*) AS n, COUNT(*) AS m {body} LIMIT 5") == [{"n": want,
                                                                              "m": want}]
    assert rows(d, f"SELECT COUNT(*) AS n {body} LIMIT 0") == []


def test_count_of_a_product_without_rows_or_past_64_bits(product_db):
    d, _ = product_db
    # An item with no rows empties the product.
    assert rows(d, "SELECT COUNT(*) AS n FROM r AS a, nothing AS b") == [{"n": 0}]
    assert rows(d, "SELECT COUNT(*) AS n FROM r AS a, MATCH (x:s)-[:T]->(y)") == [{"n": 0}]
    with pytest.raises(OSError, match="join row count exceeds"):
        d.query("SELECT COUNT(*) AS n FROM " + ", ".join(f"r AS a{i}" for i in range(6)))


# Every aggregate at once, so that each answer is folded beside the others over one product.
AGGREGATES = ("COUNT(*) AS c, SUM(a.v) AS sa, MAX(b.g) AS mb, MIN(a.i) AS ni, AVG(b.g) AS ab, "
              "COUNT(DISTINCT b.g) AS db, SUM(a.v + b.g) AS x")
# sqlite3's TOTAL is its SUM that answers 0.0 over no row, as ours does.
LITE_AGGREGATES = ("COUNT(*), TOTAL(a.v), MAX(b.g), MIN(a.i), AVG(b.g), COUNT(DISTINCT b.g), "
                   "TOTAL(a.v + b.g)")
# (ours, sqlite3's): no WHERE, a WHERE on one item, on both, an item left empty, three items,
# and MATCH items (y bound by the pattern, b by a collection, or both by patterns).
AGGREGATE_BODIES = [
    ("FROM r AS a, r AS b", "FROM r AS a, r AS b"),
    ("FROM r AS a, r AS b WHERE a.g = 1", "FROM r AS a, r AS b WHERE a.g = 1"),
    ("FROM r AS a, s AS b WHERE a.v < 10 AND b.g != 2 AND a.g >= 1",
     "FROM r AS a, s AS b WHERE a.v < 10 AND b.g != 2 AND a.g >= 1"),
    ("FROM r AS a, r AS b WHERE a.v > 1000", "FROM r AS a, r AS b WHERE a.v > 1000"),
    ("FROM r AS a, s AS b WHERE b.g = 7", "FROM r AS a, s AS b WHERE b.g = 7"),
    ("FROM s AS c, r AS a, s AS b WHERE a.v > 97 AND c.k <= 3",
     "FROM s AS c, r AS a, s AS b WHERE a.v > 97 AND c.k <= 3"),
    ("FROM MATCH (b:s)-[:L]->(a:r), r AS z WHERE z.g = 2",
     "FROM l, s AS b, r AS a, r AS z WHERE b.k = l.k AND a.i = l.i AND z.g = 2"),
    ("FROM r AS a, MATCH (b:s)-[:L]->(y:r) WHERE b.g = 1",
     "FROM r AS a, l, s AS b WHERE b.k = l.k AND b.g = 1"),
    ("FROM MATCH (a:r)<-[:L]-(p:s) WHERE a.g = 0, MATCH (b:s)-[:L]->(y:r)",
     "FROM l AS l1, r AS a, l AS l2, s AS b WHERE a.i = l1.i AND b.k = l2.k AND a.g = 0"),
]


@pytest.mark.parametrize("body,lite_body", AGGREGATE_BODIES)
def test_aggregates_over_a_product_answer_one_row(product_db, body, lite_body):
    d, con = product_db
    want = con.execute(f"SELECT {LITE_AGGREGATES} {lite_body}").fetchone()
    got = rows(d, f"SELECT {AGGREGATES} {body}")
    assert len(got) == 1, got[:3]
    row = got[0]
    names = ("c", "sa", "mb", "ni", "ab", "db", "x")
    assert sorted(row) == sorted(names)
    for name, w in zip(names, want):
        assert row[name] == (pytest.approx(w) if isinstance(w, float) else w), (name, row)
    # COUNT and COUNT DISTINCT are integers, the value aggregates floats (null over no row).
    assert all(type(row[n]) is int for n in ("c", "db"))
    assert all(row[n] is None or type(row[n]) is float for n in ("sa", "mb", "ni", "ab", "x"))
    # One row, ordered by anything, and none under LIMIT 0.
    assert rows(d, f"SELECT {AGGREGATES} {body} ORDER BY c DESC LIMIT 3") == got
    assert rows(d, f"SELECT SUM(a.v) AS s {body} ORDER BY a.i LIMIT 1") == [{"s": row["sa"]}]
    assert rows(d, f"SELECT {AGGREGATES} {body} LIMIT 0") == []


@pytest.mark.parametrize("where", ["WHERE b.g = 2", "WHERE b.i < 0", ""])
def test_an_aggregate_join_answers_as_the_match_select_over_its_bindings(product_db, where):
    # Joined with a one-row item, r's rows are the combined rows: the answer, its value forms
    # and a plain output's value (the first binding's) must be the MATCH select's, byte for
    # byte, with rows and without.
    d, _ = product_db
    d.put("one/x", json.dumps({"_collection": "one", "w": 1}))
    outputs = ("COUNT(*) AS c, b.g AS g, SUM(b.v) AS s, MIN(b.v) AS lo, MAX(b.i) AS hi, "
               "AVG(b.v) AS av, COUNT(DISTINCT b.g) AS dg, SUM(b.v / (b.g - 1)) AS q, "
               "b AS whole")
    alone = [h.payload for h in d.query(f"SELECT {outputs} FROM MATCH (b:r) {where}")]
    joined = [h.payload for h in d.query(f"SELECT {outputs} FROM r AS b, one AS o {where}")]
    first = [h.payload for h in d.query(f"SELECT {outputs} FROM one AS o, r AS b {where}")]
    assert len(alone) == 1
    assert joined == alone
    assert first == alone


def test_a_plain_output_beside_aggregates_reads_the_first_combined_row(product_db):
    d, con = product_db
    body = "FROM r AS a, r AS b WHERE a.g = 2 AND b.v > 50"
    lead = rows(d, f"SELECT a.i AS an, b.i AS bn {body} LIMIT 1")
    got = rows(d, f"SELECT COUNT(*) AS c, a.i AS an, b.i AS bn {body}")
    want = con.execute(f"SELECT COUNT(*) {body}").fetchone()[0]
    assert got == [{"c": want, **lead[0]}]


# ---- random aggregate joins against a brute-force product

def _num(doc, field):
    """The number an aggregate reads: None for a value that is not one, which it passes
    over."""
    v = doc.get(field)
    return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else None


OPS = {"=": lambda x, y: x == y, "!=": lambda x, y: x != y, "<": lambda x, y: x < y,
       ">": lambda x, y: x > y}


# Now and then a member holds what no aggregate counts.
OTHER_VALUES = [None, "1", True, 1.5]


def random_value(rnd):
    return rnd.choice(OTHER_VALUES) if rnd.random() < 0.25 else rnd.randrange(-2, 4)


def random_join(rnd):
    """(collections, items, conditions, outputs): a few small collections of documents whose
    v and w are small integers, missing, or now and then null, a text, a boolean or a
    float, and whose k is a small integer or missing; two to four items over them,
    conditions on single items' k, and aggregate outputs reading one item or two."""
    colls = {name: [{**{k: random_value(rnd) for k in "vw" if rnd.random() < 0.8},
                     **({"k": rnd.randrange(-2, 4)} if rnd.random() < 0.8 else {})}
                    for _ in range(rnd.choice([0, 1, 2, 3, 5, 8]))] for name in "pqr"}
    aliases = "abcd"[:rnd.randrange(2, 5)]
    items = [(rnd.choice("pqr"), a) for a in aliases]
    conds = [(rnd.choice(aliases), "k", rnd.choice(list(OPS)), rnd.randrange(-2, 4))
             for _ in range(rnd.randrange(0, 3))]
    x, y = rnd.choice(aliases), rnd.choice(aliases)
    pool = ["COUNT(*)", f"SUM({x}.v)", f"AVG({y}.w)", f"MIN({x}.w)", f"MAX({y}.v)",
            f"COUNT(DISTINCT {x}.v)", f"SUM({x}.v * {y}.w)", f"MAX({x}.v - {y}.w)",
            f"COUNT({y}.w)", f"AVG({x}.v - {y}.w)"]
    outputs = rnd.sample(pool, rnd.randrange(1, 5))
    return colls, items, conds, outputs


def join_sql(items, conds, outputs):
    sql = "SELECT " + ", ".join(f"{o} AS o{i}" for i, o in enumerate(outputs))
    sql += " FROM " + ", ".join(f"{c} AS {a}" for c, a in items)
    if conds:
        sql += " WHERE " + " AND ".join(f"{a}.{f} {op} {v}" for a, f, op, v in conds)
    return sql


def combined_rows(colls, items, conds):
    import itertools
    combined = []
    for docs in itertools.product(*(colls[c] for c, _ in items)):
        row = {a: d for (_, a), d in zip(items, docs)}
        if all(f in row[a] and OPS[op](row[a][f], v) for a, f, op, v in conds):
            combined.append(row)
    return combined


def brute_join(colls, items, conds, outputs):
    combined = combined_rows(colls, items, conds)
    out = {}
    for i, o in enumerate(outputs):
        fn, arg = o[:-1].split("(", 1)
        if fn == "COUNT" and arg == "*":
            out[f"o{i}"] = len(combined)
            continue
        if arg.startswith("DISTINCT "):
            a, f = arg[len("DISTINCT "):].split(".")
            out[f"o{i}"] = len({json.dumps(r[a][f]) for r in combined
                                if r[a].get(f) is not None})
            continue
        terms = arg.split(" ")

        def value(r):
            nums = [_num(r[t.split(".")[0]], t.split(".")[1]) for t in terms[::2]]
            if None in nums:
                return None
            return nums[0] if len(nums) == 1 else (
                nums[0] * nums[1] if terms[1] == "*" else nums[0] - nums[1])
        xs = [x for x in map(value, combined) if x is not None]
        if fn == "COUNT":
            out[f"o{i}"] = len(xs)
        elif fn == "SUM":
            out[f"o{i}"] = float(sum(xs))
        elif fn == "AVG":
            out[f"o{i}"] = sum(xs) / len(xs) if xs else None
        else:
            out[f"o{i}"] = float((max if fn == "MAX" else min)(xs)) if xs else None
    return out


def join_mismatch(case):
    colls, items, conds, outputs = case
    d = DB()
    try:
        for name, docs in colls.items():
            d.put_many([(f"{name}/{k}", json.dumps({"_collection": name, **doc}))
                        for k, doc in enumerate(docs)])
        sql = join_sql(items, conds, outputs)
        try:
            got = rows(d, sql)
        except OSError as e:  # every generated join has an answer: an error is a mismatch
            got = f"error: {e}"
    finally:
        d.close()
    want = brute_join(colls, items, conds, outputs)
    return None if got == [want] else (sql, got, want)


def shrink_join(case):
    """The case with documents, conditions, outputs and items taken away while it still
    fails."""
    colls, items, conds, outputs = case
    smaller = True
    while smaller:
        smaller = False
        tries = [({**colls, n: docs[:k] + docs[k + 1:]}, items, conds, outputs)
                 for n, docs in colls.items() for k in range(len(docs))]
        tries += [(colls, items, conds[:k] + conds[k + 1:], outputs) for k in range(len(conds))]
        tries += [(colls, items, conds, outputs[:k] + outputs[k + 1:])
                  for k in range(len(outputs)) if len(outputs) > 1]
        tries += [(colls, items[:k] + items[k + 1:], conds, outputs)
                  for k in range(len(items)) if len(items) > 2
                  and not any(items[k][1] in t for t in outputs + [c[0] for c in conds])]
        for t in tries:
            if join_mismatch(t):
                colls, items, conds, outputs = t
                smaller = True
                break
    return colls, items, conds, outputs


JOIN_SEEDS = int(os.environ.get("QV_JOIN_RANDOM_SEEDS", "150"))


def test_random_aggregate_joins_match_the_brute_force():
    import random
    with_rows = 0
    for seed in range(JOIN_SEEDS):
        case = random_join(random.Random(seed))
        if join_mismatch(case):
            small = shrink_join(case)
            sql, got, want = join_mismatch(small)
            pytest.fail(f"seed {seed}: documents {small[0]}\n{sql}\ngives {got}\nwant [{want}]")
        with_rows += bool(combined_rows(*case[:3]))
    # An empty product answers COUNT 0 and nulls whatever the join does wrong. A floor, not a
    # target: 67 of the 150 default seeds combine some rows.
    assert with_rows >= JOIN_SEEDS // 4, with_rows
