"""A collection SELECT gives the answer its query asks for, whichever road runs it: spatial
filters after other conditions, the one order of values over documents, groups, DISTINCT
and UNION rows, ORDER BY keys named by alias or source field, HAVING with and without
GROUP BY, sorted indexes on the fields a put fills in, the `_key` lookup, -0.0 beside 0,
output keys as written, and the query docstring's own examples."""
import json
import re

import pytest

from quorvel import DB
from value_order import MISSING, rank, value_key

SQUARE = {"type": "Polygon", "coordinates": [[[2, 48], [3, 48], [3, 49], [2, 49], [2, 48]]]}
ROUTE = {"type": "LineString", "coordinates": [[2.1, 48.1], [2.9, 48.9]]}


def put(db, slug, **doc):
    db.put(slug, json.dumps(doc))


def keys(rows):
    return [json.loads(r.payload).get("_key") if r.payload else r.slug for r in rows]


def payloads(rows):
    return [json.loads(r.payload) for r in rows]


def everything(db):
    """Every document of every collection, by slug: what a write must leave alone."""
    out = {}
    for coll in ("parks", "other", "c"):
        for r in db.query(f"SELECT * FROM {coll}"):
            out[r.slug] = json.loads(r.payload)
    return out


# ---- a spatial step filters; it never refills an empty set

SPATIAL = [
    "ST_CONTAINS(geometry, POINT(2.5 48.5))",
    "ST_CONTAINS(geometry, POLYGON((2.4 48.4, 2.6 48.4, 2.6 48.6)))",
    "ST_WITHIN(geometry, POLYGON((1 47, 4 47, 4 50, 1 50)))",
    "ST_INTERSECTS(geometry, POLYGON((2.4 48.4, 2.6 48.4, 2.6 48.6, 2.4 48.6)))",
    "ST_DWITHIN(geometry, POINT(2.5 48.5), 100000)",
    "ST_DISTANCE(geometry, POINT(2.5 48.5), 100000)",
    "ST_LENGTH(route, 10)",
    "ST_PERIMETER(geometry, 10)",
    "ST_AREA(geometry, 10)",
]


def spatial_db(grid):
    db = DB()
    if grid:
        db.execute("CREATE INDEX ON parks USING spatial (geometry)")
    for coll in ("parks", "other", "c"):
        for i in range(3):
            put(db, f"{coll}/{coll}{i}", _collection=coll, name=f"{coll}{i}", x=i,
                geometry=SQUARE, route=ROUTE)
    return db


@pytest.mark.parametrize("grid", [False, True], ids=["no-grid", "grid"])
def test_a_spatial_step_after_an_empty_set_keeps_it_empty(grid):
    db = spatial_db(grid)
    before = everything(db)
    for pred in SPATIAL:
        # Each predicate matches every document alone, so only the other condition empties.
        assert len(db.query(f"SELECT * FROM parks WHERE {pred}")) == 3, pred
        assert db.query(f"SELECT * FROM parks WHERE name = 'nobody' AND {pred}") == [], pred
        assert db.query(f"SELECT * FROM nowhere WHERE {pred}") == [], pred
        assert db.execute(f"DELETE FROM c WHERE x = 99 AND {pred}") == 0, pred
        assert db.execute(f"UPDATE c SET y = 1 WHERE x = 99 AND {pred}") == 0, pred
        assert everything(db) == before, pred
    # A spatial step after a filter that keeps some documents narrows them.
    assert db.execute(f"DELETE FROM c WHERE x = 1 AND {SPATIAL[0]}") == 1
    assert sorted(everything(db)) == sorted(set(before) - {"c/c1"})


# ---- one order of values for every sort of rows

# Each value once per kind's representative; ints and floats of one value (0 and -0.0, 1.0
# and the 1 of [1]) differ in kind, so that each is its own group and its own DISTINCT row.
ORDER_VALUES = [7, "b", None, [1], True, -0.0, "a", 2.5, False, {"k": 1}, 0, -3, "B", 1.0, MISSING]


def first_of_each(values):
    firsts = {}
    for v in values:
        firsts.setdefault(value_key(v), v)
    return list(firsts.values())


def expected_order(values, descending):
    # Python's sort is stable in both directions, like the engine's.
    return sorted(values, key=rank, reverse=descending)


def shown(v):
    return MISSING if v is MISSING else v


@pytest.fixture(scope="module")
def order_db():
    db = DB()
    for i, v in enumerate(ORDER_VALUES):
        doc = {"_collection": "t", "i": i, "arm": i % 2}
        if v is not MISSING:
            doc["f"] = v
        db.put(f"t/d{i:02d}", json.dumps(doc))
    db.put("one/o", json.dumps({"_collection": "one"}))  # the other side of a join
    return db


def values_of(rows, field="f"):
    out = []
    for r in rows:
        p = json.loads(r.payload)
        out.append(p[field] if field in p else MISSING)
    return out


def same(got, want):
    """Equal lists, telling 1 from 1.0 and -0.0 from 0 apart."""
    return [json.dumps(x) if x is not MISSING else "<missing>" for x in got] == [
        json.dumps(x) if x is not MISSING else "<missing>" for x in want]


@pytest.mark.parametrize("descending", [False, True], ids=["asc", "desc"])
@pytest.mark.parametrize("road", ["rows", "groups", "distinct", "union", "match", "join"])
def test_every_sort_of_rows_uses_the_one_order(order_db, road, descending):
    d = "DESC" if descending else "ASC"
    if road == "rows":
        got = values_of(order_db.query(f"SELECT f FROM t ORDER BY f {d}"))
        want = expected_order(ORDER_VALUES, descending)
    elif road == "groups":
        got = values_of(order_db.query(f"SELECT f, COUNT(*) AS n FROM t GROUP BY f ORDER BY f {d}"))
        # A missing key groups with null; the group shows its first document's value.
        want = expected_order(first_of_each(None if v is MISSING else v for v in ORDER_VALUES),
                              descending)
    elif road == "distinct":
        got = values_of(order_db.query(f"SELECT DISTINCT f FROM t ORDER BY f {d}"))
        want = expected_order(first_of_each(ORDER_VALUES), descending)
    elif road in ("match", "join"):
        source = "MATCH (a:t)" if road == "match" else "t AS a, one AS o"
        got = values_of(order_db.query(f"SELECT a.f AS f, a.i AS i FROM {source} ORDER BY f {d}"))
        # A graph row shows a missing property as null.
        want = expected_order([None if v is MISSING else v for v in ORDER_VALUES], descending)
    else:
        got = values_of(order_db.query(
            "SELECT a.f AS f, a.i AS i FROM MATCH (a:t) WHERE a.arm = 0 "
            "UNION SELECT a.f AS f, a.i AS i FROM MATCH (a:t) WHERE a.arm = 1 "
            f"ORDER BY f {d}"))
        # A graph select shows a missing property as null; the arms' rows keep their order
        # where the values tie.
        arms = [v for i, v in enumerate(ORDER_VALUES) if i % 2 == 0] + [
            v for i, v in enumerate(ORDER_VALUES) if i % 2 == 1]
        want = expected_order([None if v is MISSING else v for v in arms], descending)
    assert same(got, want), (got, want)


@pytest.mark.parametrize("descending", [False, True], ids=["asc", "desc"])
def test_group_rows_sort_by_an_aggregate_across_kinds(descending):
    db = DB()
    for i, (city, price) in enumerate([("a", 5.0), ("b", None), ("c", 1.0), ("a", 5.0)]):
        put(db, f"t/{i}", _collection="t", city=city, price=price)
    d = "DESC" if descending else "ASC"
    rows = payloads(db.query(
        f"SELECT city, AVG(price) AS avg_price FROM t GROUP BY city ORDER BY avg_price {d}"))
    cities = [r["city"] for r in rows]
    # AVG over only nulls is null, which sorts before every number.
    assert cities == (["a", "c", "b"] if descending else ["b", "c", "a"])
    put(db, "t/9", _collection="t", city=1, price=0)
    rows = payloads(db.query(f"SELECT city, COUNT(*) AS n FROM t GROUP BY city ORDER BY city {d}"))
    # Keys of two kinds: numbers before strings.
    assert [r["city"] for r in rows] == (["c", "b", "a", 1] if descending else [1, "a", "b", "c"])


# ---- ORDER BY never ignores a key

@pytest.fixture(scope="module")
def people():
    db = DB()
    for i, (name, age) in enumerate([("cy", 30), ("al", 50), ("bo", 40), ("di", 40)]):
        put(db, f"t/p{i}", _collection="t", name=name, age=age)
    return db


def test_order_by_names_an_output_column_or_a_source_field(people):
    col = lambda rows, k: [r[k] for r in payloads(rows)]  # noqa: E731
    assert col(people.query("SELECT name AS n FROM t ORDER BY n"), "n") == ["al", "bo", "cy", "di"]
    assert col(people.query("SELECT name AS n FROM t ORDER BY n DESC LIMIT 2"), "n") == ["di", "cy"]
    # A computed column sorts by the value it shows.
    assert col(people.query(
        "SELECT CASE WHEN age > 35 THEN 'old' ELSE 'young' END AS tier, name FROM t "
        "ORDER BY tier DESC, name"), "name") == ["cy", "al", "bo", "di"]
    assert col(people.query(
        "SELECT age AS years, COUNT(*) AS c FROM t GROUP BY age ORDER BY age DESC"), "years") == [
        50, 40, 30]
    assert col(people.query(
        "SELECT COUNT(*) AS c FROM t GROUP BY name ORDER BY name DESC"), "c") == [1, 1, 1, 1]
    rows = payloads(people.query("SELECT COUNT(*) AS c FROM t GROUP BY age ORDER BY age DESC"))
    assert rows == [{"c": 1}, {"c": 2}, {"c": 1}]
    rows = payloads(people.query(
        "SELECT x.name AS a, y.name AS b FROM t AS x, t AS y WHERE x.age = 40 AND y.age = 50 "
        "ORDER BY x.name DESC"))
    assert rows == [{"a": "di", "b": "al"}, {"a": "bo", "b": "al"}]
    rows = payloads(people.query(
        "SELECT y.name AS b FROM t AS x, t AS y WHERE y.age = 40 ORDER BY x.name DESC LIMIT 3"))
    assert rows == [{"b": "bo"}, {"b": "di"}, {"b": "bo"}]


@pytest.mark.parametrize("sql, key", [
    ("SELECT COUNT(*) AS c FROM t GROUP BY name ORDER BY age", "age"),
    ("SELECT name, COUNT(*) AS c FROM t GROUP BY name ORDER BY nothing", "nothing"),
    ("SELECT x.name AS a FROM t AS x, t AS y ORDER BY z.name", "z.name"),
    ("SELECT x.name AS a FROM t AS x, t AS y ORDER BY nothing", "nothing"),
])
def test_an_order_by_key_that_names_nothing_is_refused(people, sql, key):
    with pytest.raises(OSError, match=re.escape(key)):
        people.query(sql)


# ---- HAVING is never dropped

def test_having_applies_with_and_without_group_by(people):
    assert people.query("SELECT COUNT(*) AS n FROM t HAVING COUNT(*) > 100") == []
    assert payloads(people.query("SELECT COUNT(*) AS n FROM t HAVING COUNT(*) > 3")) == [{"n": 4}]
    assert payloads(people.query("SELECT COUNT(*) AS n FROM t HAVING n = 4")) == [{"n": 4}]
    # An aggregate only HAVING names is computed, and not shown.
    assert payloads(people.query("SELECT COUNT(*) AS n FROM t HAVING SUM(age) = 160")) == [{"n": 4}]
    assert people.query("SELECT COUNT(*) AS n FROM t HAVING SUM(age) > 160") == []
    assert people.query("SELECT COUNT(*) AS n FROM t WHERE age > 99 HAVING COUNT(*) > 0") == []
    assert payloads(people.query(
        "SELECT COUNT(*) AS n FROM t WHERE age > 99 HAVING COUNT(*) = 0")) == [{"n": 0}]
    assert payloads(people.query(
        "SELECT age, COUNT(*) AS n FROM t GROUP BY age HAVING age > 35 ORDER BY age")) == [
        {"age": 40, "n": 2}, {"age": 50, "n": 1}]


@pytest.mark.parametrize("sql, field", [
    ("SELECT COUNT(*) AS n FROM t HAVING age > 0", "age"),
    ("SELECT name, COUNT(*) AS n FROM t GROUP BY name HAVING age > 0", "age"),
    ("SELECT name, COUNT(*) AS n FROM t GROUP BY name HAVING NOT (age > 0)", "age"),
    ("SELECT * FROM t HAVING COUNT(*) > 0", "*"),
])
def test_having_on_what_a_group_does_not_know_is_refused(people, sql, field):
    message = f'column "{field}" must appear in the GROUP BY clause'
    with pytest.raises(OSError, match=re.escape(message)):
        people.query(sql)


# ---- ORDER BY and LIMIT after the last UNION arm apply to the union

def test_union_order_and_limit_apply_to_the_union(people):
    union = ("SELECT a.name AS n FROM MATCH (a:t) WHERE a.age = 40 "
             "UNION SELECT a.name AS n FROM MATCH (a:t) WHERE a.age = 30 ")
    n = lambda rows: [r["n"] for r in payloads(rows)]  # noqa: E731
    assert n(people.query(union + "ORDER BY n")) == ["bo", "cy", "di"]
    assert n(people.query(union + "ORDER BY a.name DESC")) == ["di", "cy", "bo"]
    assert n(people.query(union + "ORDER BY n DESC LIMIT 2")) == ["di", "cy"]
    assert n(people.query(union + "LIMIT 2")) == ["bo", "di"]
    with pytest.raises(OSError, match="ORDER BY age after UNION names no output column"):
        people.query(union + "ORDER BY age")


# ---- a sorted index on a field the put fills in answers like the documents

SYSTEM_QUERIES = [
    "SELECT _key FROM c WHERE _key IN ('k1', 'k2') ORDER BY _key",
    "SELECT _key FROM c WHERE _key <> 'k1' ORDER BY _key",
    "SELECT _key FROM c WHERE _key = 'k3'",
    "SELECT _key FROM c ORDER BY _key DESC LIMIT 1",
    "SELECT _key FROM c WHERE _id = 'c/k2'",
    "SELECT _key FROM c ORDER BY _id DESC LIMIT 2",
    "SELECT COUNT(*) AS n FROM c WHERE _created_unix > 0",
    "SELECT COUNT(*) AS n FROM c WHERE _updated_unix > 0",
    "SELECT _key FROM c WHERE _created_unix > 0 ORDER BY _key",
]


@pytest.mark.parametrize("field", ["_key", "_id", "_created_unix", "_updated_unix"])
def test_a_sorted_index_on_a_system_field_answers_like_the_documents(tmp_path, field):
    plain = DB()
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute(f"CREATE INDEX ix ON c USING btree ({field})")
        for target in (plain, db):
            for k in ("k1", "k2", "k3"):
                put(target, f"c/{k}", _collection="c", v=1)
            put(target, "c/k2", _collection="c", v=2)  # a second version of one
        want = [keys(plain.query(q)) if "COUNT" not in q else payloads(plain.query(q))
                for q in SYSTEM_QUERIES]
        got = lambda d: [keys(d.query(q)) if "COUNT" not in q else payloads(d.query(q))  # noqa: E731
                         for q in SYSTEM_QUERIES]
        assert got(db) == want
        db.compact()  # the checkpoint writes the index's entries to its file
    with DB(path) as db:
        assert got(db) == want
        db.execute("DELETE FROM c WHERE _key = 'k1'")
        plain.execute("DELETE FROM c WHERE _key = 'k1'")
        assert got(db) == [keys(plain.query(q)) if "COUNT" not in q else payloads(plain.query(q))
                           for q in SYSTEM_QUERIES]


# ---- the _key lookup keeps to the FROM collection

def test_the_key_lookup_keeps_only_members_of_the_collection():
    db = DB()
    put(db, "users/zed", _collection="teams", v=1)
    put(db, "users/amy", _collection="users", v=2)
    assert keys(db.query("SELECT _key FROM users")) == ["amy"]
    assert db.query("SELECT _key FROM users WHERE _key = 'zed'") == []
    assert db.execute("DELETE FROM users WHERE _key = 'zed'") == 0
    assert db.execute("UPDATE users SET v = 9 WHERE _key = 'zed'") == 0
    assert json.loads(db.get("users/zed"))["v"] == 1
    assert keys(db.query("SELECT _key FROM teams")) == ["zed"]
    # A document that names its own key is found by it, not by its slug's.
    put(db, "users/bob", _collection="users", _key="robert")
    assert keys(db.query("SELECT _key FROM users WHERE _key = 'bob'")) == []


FOREIGN_ROADS = ["memory", "put_many", "log", "checkpoint", "paged", "paged-then-put"]


def foreign_slugs_db(road, path):
    """Members of teams under slugs that name users, no collection, or teams itself; the
    road decides how they reach the database that answers."""
    docs = [("users/zed", {"_collection": "teams", "v": 1}),
            ("zed", {"_collection": "teams", "v": 2}),
            ("teams/zed", {"_collection": "teams", "v": 3}),
            ("users/amy", {"_collection": "teams", "v": 4}),
            ("users/bo", {"_collection": "users", "v": 5}),
            ("users/cy", {"_collection": "teams", "v": 6}),
            ("teams/dee", {"_collection": "users", "v": 7})]
    # Moved back to its slug's collection: the lookup of teams must forget it.
    docs.append(("users/cy", {"_collection": "users", "v": 8}))
    if road in ("memory", "put_many"):
        db = DB()
        if road == "put_many":
            db.put_many([(slug, json.dumps(doc)) for slug, doc in docs])
        else:
            for slug, doc in docs:
                put(db, slug, **doc)
        return db
    with DB(path) as db:
        late = docs[-2:] if road == "paged-then-put" else []
        for slug, doc in docs[:len(docs) - len(late)]:
            put(db, slug, **doc)
        if road != "log":
            db.compact()
    db = DB.open_paged(path) if road.startswith("paged") else DB(path)
    for slug, doc in late:
        put(db, slug, **doc)
    return db


@pytest.mark.parametrize("road", FOREIGN_ROADS)
def test_the_key_lookup_finds_members_under_any_slug(tmp_path, road):
    db = foreign_slugs_db(road, str(tmp_path / "db"))
    scan = lambda sql: sorted(  # noqa: E731
        (r.slug for r in db.query(sql)))
    teams_zed = ["teams/zed", "users/zed", "zed"]
    for sql, want in [
        ("SELECT _key FROM teams WHERE _key = 'zed'", teams_zed),
        ("SELECT _key FROM teams WHERE _key = 'zed' AND v > 1", ["teams/zed", "zed"]),
        ("SELECT _key FROM teams WHERE _key IN ('zed', 'amy')", teams_zed + ["users/amy"]),
        ("SELECT _key FROM teams WHERE _key = 'amy'", ["users/amy"]),
        ("SELECT _key FROM teams WHERE _key = 'cy'", []),
        ("SELECT _key FROM teams WHERE _key = 'dee'", []),
        ("SELECT _key FROM users WHERE _key = 'zed'", []),
        ("SELECT _key FROM users WHERE _key = 'cy'", ["users/cy"]),
        ("SELECT _key FROM users WHERE _key = 'dee'", ["teams/dee"]),
    ]:
        assert scan(sql) == sorted(want), sql
    # Rows come in member order, as the scan gives them.
    members = [r.slug for r in db.query("SELECT _key FROM teams")]
    assert [r.slug for r in db.query("SELECT _key FROM teams WHERE _key = 'zed'")] == [
        s for s in members if s in teams_zed]
    assert db.execute("UPDATE teams SET w = 1 WHERE _key = 'amy'") == 1
    assert json.loads(db.get("users/amy"))["w"] == 1
    assert db.execute("DELETE FROM teams WHERE _key = 'zed' AND v < 3") == 2
    assert scan("SELECT _key FROM teams WHERE _key = 'zed'") == ["teams/zed"]
    assert db.get("users/zed") is None and db.get("zed") is None
    db.close()


# Documents whose text and slug disagree on the key or the collection, or whose key is no
# plain string: a keyed DELETE or UPDATE (the key as a parameter or written in the text)
# writes exactly the documents the keyed SELECT finds.
KEYED_TEXTS = [
    ("users/bob", '{"_collection":"users","_key":"robert","v":1}'),
    ("users/robert", '{"_collection":"users","v":2}'),
    ("users/twice", '{"_collection":"users","_key":"once","_key":"twice","v":3}'),
    ("users/5", '{"_collection":"users","_key":5,"v":4}'),
    ("users/teamed", '{"_collection":"teams","_key":"teamed","v":5}'),
    ("users/nokey", '{"_collection":"users","v":6}'),
    ("users/plain", '{"_collection":"users","_key":"plain","v":7}'),
    ("users/", '{"_collection":"users","_key":"","v":8}'),
]


@pytest.mark.parametrize("durable", [False, True], ids=["memory", "log"])
@pytest.mark.parametrize("how", ["param", "literal"])
def test_keyed_writes_take_what_the_keyed_select_finds(tmp_path, durable, how):
    asked = ["bob", "robert", "once", "twice", "5", "teamed", "nokey", "plain", "", "ghost"]
    for write in ("DELETE FROM users", "UPDATE users SET w = 1"):
        db = DB(str(tmp_path / ("db" + write[:6]))) if durable else DB()
        for slug, text in KEYED_TEXTS:
            db.put(slug, text)
        for k in asked:
            found = sorted(r.slug for r in db.query("SELECT * FROM users WHERE _key = $1", [k]))
            if how == "param":
                n = db.execute(write + " WHERE _key = $1", [k])
            else:
                n = db.execute(write + " WHERE _key = " + json.dumps(k).replace('"', "'"))
            assert n == len(found), (write, k)
            for slug in found:
                doc = db.get(slug)
                assert (doc is None) if write.startswith("DELETE") else json.loads(doc)["w"] == 1
        db.close()


@pytest.mark.parametrize("reopen", [False, True], ids=["memory", "log"])
def test_the_key_lookup_finds_the_members_of_a_renamed_table(tmp_path, reopen):
    path = str(tmp_path / "db")
    db = DB(path)
    db.execute("CREATE TABLE teams (name TEXT)")
    db.execute("INSERT INTO teams (_key, name) VALUES ('dee', 'D'), ('eve', 'E')")
    db.execute("ALTER TABLE teams RENAME TO squads")
    if reopen:
        db.close()
        db = DB(path)
    # The slugs still name teams.
    assert [r.slug for r in db.query("SELECT _key FROM squads WHERE _key = 'dee'")] == [
        "teams/dee"]
    assert db.execute("DELETE FROM squads WHERE _key = 'eve'") == 1
    assert [r.slug for r in db.query("SELECT _key FROM squads")] == ["teams/dee"]
    db.close()


def graph_db(indexed):
    db = DB()
    if indexed:
        db.execute("CREATE INDEX ON q USING btree (n)")
    for i in range(6):
        put(db, f"p/s{i}", _collection="p", i=i)
    put(db, "q/x", _collection="q", name="X", n=1)
    # Linked in an order unlike the starts' own.
    for i in (4, 1, 5, 0, 3):
        db.link(f"p/s{i}", "q/x", "r")
    for slug, n in (("q/z", 0), ("q/m", -0.0), ("q/neg", -1), ("q/pos", 2)):
        put(db, slug, _collection="q", n=n)
        db.link("p/s0", slug, "r")
    return db


@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "index"])
def test_match_key_lookup_and_zero_answer_like_full_expansion(indexed):
    db = graph_db(indexed)
    by_key = "SELECT a.i AS i FROM MATCH (a:p)-[:r]->(b:q) WHERE b._key = 'x'"
    by_name = "SELECT a.i AS i FROM MATCH (a:p)-[:r]->(b:q) WHERE b.name = 'X'"
    full = [r["i"] for r in payloads(db.query(by_name))]
    assert sorted(full) == [0, 1, 3, 4, 5]
    assert [r["i"] for r in payloads(db.query(by_key))] == full
    assert [r["i"] for r in payloads(db.query(by_key + " LIMIT 2"))] == full[:2]
    ends = lambda cond: sorted({r["k"] for r in payloads(db.query(  # noqa: E731
        f"SELECT b._key AS k FROM MATCH (a:p)-[:r]->(b:q) WHERE {cond}"))})
    assert ends("b.n = 0") == ["m", "z"]
    assert ends("b.n < 0") == ["neg"]
    assert ends("b.n <= 0") == ["m", "neg", "z"]
    assert ends("b.n > 0") == ["pos", "x"]
    assert ends("b.n >= 0") == ["m", "pos", "x", "z"]


# ---- -0.0 and 0.0 are one value to groups, DISTINCT and UNION; numbers of two kinds are two

EQUAL_NUMBERS = [-0.0, 0, 1, 1.0, 0.0, 2, "x", 2**53 + 1, 2**53, 2.0**53]


@pytest.fixture(scope="module", params=[False, True], ids=["scan", "index"])
def numbers_db(request):
    db = DB()
    if request.param:
        db.execute("CREATE INDEX ON t USING btree (f)")
    db.put("u/1", json.dumps({"_collection": "u"}))
    for i, v in enumerate(EQUAL_NUMBERS):
        db.put(f"t/{i:02d}", json.dumps({"_collection": "t", "f": v, "arm": i % 2}))
        db.link("u/1", f"t/{i:02d}", "r")
    return db


# Each road's rows as (shown value, count): the float zeros meet, showing the first one met;
# an integer and a float of one value stay two, as their JSON texts are two.
WANT_GROUPS = [(-0.0, 2), (0, 1), (1, 1), (1.0, 1), (2, 1), ("x", 1), (2**53 + 1, 1),
               (2**53, 1), (2.0**53, 1)]
MATCH_ARMS = ("SELECT a.f AS f FROM MATCH (a:t) WHERE a.arm = 0 UNION "
              "SELECT a.f AS f FROM MATCH (a:t) WHERE a.arm = 1")


@pytest.mark.parametrize("sql, counted", [
    ("SELECT f, COUNT(*) AS n FROM t GROUP BY f", True),
    ("SELECT a.f AS f, COUNT(*) AS n FROM MATCH (a:t) GROUP BY a.f", True),
    ("SELECT a.f AS f, COUNT(*) AS n FROM MATCH (u:u)-[:r]->(a) GROUP BY a.f", True),
    ("SELECT DISTINCT f FROM t", False),
    ("SELECT DISTINCT a.f AS f FROM MATCH (a:t)", False),
    ("SELECT a.f AS f FROM MATCH (a:t) UNION SELECT a.f AS f FROM MATCH (a:t)", False),
])
def test_float_zeros_are_one_group_and_one_row(numbers_db, sql, counted):
    rows = payloads(numbers_db.query(sql))
    assert same([r["f"] for r in rows], [v for v, _ in WANT_GROUPS]), (sql, rows)
    if counted:
        assert [r["n"] for r in rows] == [n for _, n in WANT_GROUPS], (sql, rows)


def test_union_arms_meet_on_the_float_zero(numbers_db):
    # The first arm holds the even documents, the second the odd ones: 0.0 meets the -0.0
    # of its own arm; no value of the second arm meets one of the first.
    got = [r["f"] for r in payloads(numbers_db.query(MATCH_ARMS))]
    assert same(got, [-0.0, 1, "x", 2**53, 0, 1.0, 2, 2**53 + 1, 2.0**53]), got


@pytest.mark.parametrize("sql", [
    "SELECT COUNT(DISTINCT f) AS n FROM t",
    "SELECT COUNT(DISTINCT a.f) AS n FROM MATCH (a:t)",
    "SELECT COUNT(DISTINCT a.f) AS n FROM MATCH (u:u)-[:r]->(a)",
])
def test_count_distinct_counts_the_float_zeros_once(numbers_db, sql):
    assert payloads(numbers_db.query(sql)) == [{"n": len(WANT_GROUPS)}]


# ---- output keys are what the query wrote

def test_output_keys_are_the_columns_as_written():
    db = DB()
    put(db, "t/a", _collection="t", name="ann", first_name="Ann", __CASE__z=5)
    rows = payloads(db.query(
        "SELECT CONCAT(name, '!'), UPPER(first_name), SUBSTRING(name, 1, 2), \"__CASE__z\" FROM t"))
    assert rows == [{"__FUNC__CONCAT__name__!": "ann!", "__FUNC__UPPER__first_name": "ANN",
                     "__FUNC__SUBSTRING__name__1_2": "an", "__CASE__z": 5}]
    assert payloads(db.query("SELECT DISTINCT CONCAT(name, '!') FROM t")) == [
        {"__FUNC__CONCAT__name__!": "ann!"}]


# ---- the query docstring's examples run

def test_the_query_docstring_examples_run():
    doc = DB.query.__doc__
    calls = re.findall(r'db\.query\((""".*?"""|"[^"\n]*")(?:, (\[[^\]]*\]))?\)', doc, re.S)
    assert len(calls) >= 8
    db = DB()
    # SHORTEST refuses a start node that does not exist; the examples' places do.
    for key in ("seminyak", "uluwatu"):
        db.put(f"places/{key}", json.dumps({"_collection": "places"}))
    for sql, params in calls:
        text = sql.strip('"')
        args = [json.loads(params)] if params else []
        db.query(text, *args)  # raises when the parser refuses the example
