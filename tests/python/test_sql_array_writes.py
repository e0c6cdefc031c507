"""Numeric arrays and vectors written by SQL read back as written: an array stays a member of
the document (and a vector of its field, as VECTOR_NEAR needs), a declared VECTOR column keeps
its vectors, a TEXT column refuses an array, and a vector value that is not all finite 32-bit
floats is refused on every road before anything is logged. Each is checked live, after a log
replay, after a checkpoint and through a paged open."""
import json
import math
import os
from array import array

import numpy as np
import pytest

from every_open import on_every_open
from quorvel import DB

NOT_FINITE = "vector components must be finite numbers"


def members(db, slug, *names):
    doc = json.loads(db.get(slug))
    return {n: doc.get(n, "missing") for n in names}


def payloads(hits):
    return [json.loads(h.payload) for h in hits]


def write_arrays(db):
    # An undeclared collection: literals, parameters, several rows, a transaction, and an
    # UPDATE over a member a put wrote.
    assert db.execute("INSERT INTO shoes (_key, model, sizes) VALUES ('s1', 'Runner', [38, 39, 40])") == 1
    db.put("shoes/s2", json.dumps({"_collection": "shoes", "model": "Road", "sizes": [41, 42]}))
    assert db.execute("UPDATE shoes SET sizes = [43, 44, 45] WHERE _key = 's2'") == 1
    assert db.execute("INSERT INTO shoes (_key, model, sizes) VALUES ($1, $2, $3)",
                      ["s3", "Trail", [36.5, 37, 38]]) == 1
    assert db.execute("INSERT INTO shoes (_key, sizes) VALUES ('s4', [1, 2, 3]), ('s5', [4.25, 5, 6])") == 2
    db.execute("BEGIN")
    db.execute("INSERT INTO shoes (_key, sizes) VALUES ('s6', [7, 8, 9])")
    db.execute("UPDATE shoes SET sizes = $1 WHERE _key = 's5'", [[10, 11, 12.5]])
    assert db.execute("COMMIT") == 2
    # A declared table: VECTOR keeps its vectors apart, JSON keeps the array as a member.
    db.execute("CREATE TABLE items (name TEXT, emb VECTOR, meta JSON)")
    assert db.execute("INSERT INTO items (_key, name, emb, meta) VALUES ('a', 'x', [1.0, 0.0], [1, 2])") == 1
    assert db.execute("INSERT INTO items (_key, name, emb, meta) VALUES ('b', 'y', [0.0, 1.0], [5, 6])") == 1
    assert db.execute("UPDATE items SET meta = [3, 4] WHERE _key = 'a'") == 1
    assert db.execute("UPDATE items SET emb = [0.6, 0.8] WHERE _key = 'b'") == 1
    # Refusals change nothing: a TEXT column, and arrays that do not fit the field's vectors.
    refusals = [
        ("INSERT INTO items (_key, name) VALUES ('c', [1, 2])", "field 'name': expected Text, got [1,2]"),
        ("UPDATE items SET name = [1, 2] WHERE _key = 'a'", "field 'name': expected Text, got [1,2]"),
        ("INSERT INTO shoes (_key, sizes) VALUES ('bad', [1, 2])", "vector has 2 components; this field's vectors have 3"),
        ("UPDATE shoes SET sizes = [1, 2] WHERE _key = 's1'", "vector has 2 components; this field's vectors have 3"),
        ("INSERT INTO shoes (_key, sizes) VALUES ('bad', [1, 2, 3]), ('bad2', [1, 2])", "has 2 components"),
    ]
    for sql, message in refusals:
        with pytest.raises(OSError, match=message.replace("[", r"\[").replace("]", r"\]")):
            db.execute(sql)


def check_arrays(db, road):
    sizes = {"s1": [38, 39, 40], "s2": [43, 44, 45], "s3": [36.5, 37, 38], "s4": [1, 2, 3],
             "s5": [10, 11, 12.5], "s6": [7, 8, 9]}
    for key, want in sizes.items():
        slug = f"shoes/{key}"
        assert members(db, slug, "sizes") == {"sizes": want}, (road, key)
        assert db.get_vector(slug, "sizes") == [float(x) for x in want], (road, key)
    assert payloads(db.query("SELECT model, sizes FROM shoes WHERE _key = 's1'")) == [
        {"model": "Runner", "sizes": [38, 39, 40]}], road
    got = {h.slug: json.loads(h.payload)["sizes"] for h in db.query("SELECT * FROM shoes")}
    assert got == {f"shoes/{k}": v for k, v in sizes.items()}, road
    assert [h.slug for h in db.query("SELECT _key FROM shoes WHERE sizes @> 39")] == ["shoes/s1"], road
    assert [h.slug for h in db.query("SELECT _key FROM shoes WHERE VECTOR_NEAR(sizes, [43, 44, 45], 1)")] == [
        "shoes/s2"], road
    assert payloads(db.query("SELECT a.sizes FROM MATCH (a:shoes) WHERE a._key = 's2'")) == [
        {"a.sizes": [43, 44, 45]}], road
    assert not db.contains("shoes/bad") and not db.contains("shoes/bad2") and not db.contains("items/c"), road
    # items: the VECTOR column shows its vector in rows, the JSON column its member.
    assert members(db, "items/a", "name", "emb", "meta") == {"name": "x", "emb": "missing", "meta": [3, 4]}, road
    assert db.get_vector("items/a", "emb") == [1.0, 0.0] and db.get_vector("items/b", "emb") == [
        pytest.approx(0.6), pytest.approx(0.8)], road
    assert db.get_vector("items/a", "meta") == [3.0, 4.0], road
    rows = {h.slug: json.loads(h.payload) for h in db.query("SELECT _key, emb, meta FROM items")}
    assert rows == {"items/a": {"_key": "a", "emb": [1.0, 0.0], "meta": [3, 4]},
                    "items/b": {"_key": "b", "emb": [pytest.approx(0.6), pytest.approx(0.8)], "meta": [5, 6]}}, road
    assert [h.slug for h in db.query("SELECT _key FROM items WHERE VECTOR_NEAR(emb, [1.0, 0.0], 1)")] == [
        "items/a"], road


def test_numeric_arrays_written_by_sql_stay_members_and_vectors(tmp_path):
    on_every_open(tmp_path, write_arrays, check_arrays)


def wal_size(path):
    return os.path.getsize(os.path.join(path, "wal.log"))


# (statement, its parameters): each writes a vector value with a component that is no finite
# 32-bit float, into a VECTOR column or an undeclared collection's member.
NON_FINITE_WRITES = [
    ("INSERT INTO items (_key, emb) VALUES ($1, $2)", ["n", [0.9, math.nan]]),
    ("INSERT INTO items (_key, emb) VALUES ($1, $2)", ["n", [math.inf, 1.0]]),
    ("INSERT INTO items (_key, emb) VALUES ($1, $2)", ["n", np.array([0.5, np.nan])]),
    ("INSERT INTO items (_key, emb) VALUES ($1, $2)", ["n", np.array([-np.inf, 0.5], dtype=np.float32)]),
    ("INSERT INTO items (_key, emb) VALUES ($1, $2)", ["n", [1e39, 0.5]]),
    ("INSERT INTO items (_key, emb) VALUES ('n', [1.0, 1000000000000000000000000000000000000000000.0])", None),
    ("INSERT INTO items (_key, emb) VALUES ('n', $1), ('m', $2)", [[1.0, 0.0], [math.nan, 0.0]]),
    ("INSERT INTO loose (_key, v) VALUES ('n', $1)", [[0.25, math.nan]]),
    ("UPDATE items SET emb = $1 WHERE _key = 'a'", [[math.nan, 1.0]]),
    ("UPDATE items SET emb = $1", [np.array([1.0, np.inf])]),
    ("UPDATE loose SET v = $1 WHERE _key = 'a'", [[math.nan, 1.0]]),
]


@pytest.mark.parametrize("sql,params", NON_FINITE_WRITES)
@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_vector_that_is_not_all_finite_is_refused_before_anything_is_logged(
        tmp_path, sql, params, in_transaction):
    path = str(tmp_path / "db")

    def write(db):
        db.execute("CREATE TABLE items (name TEXT, emb VECTOR)")
        db.execute("INSERT INTO items (_key, name, emb) VALUES ('a', 'x', [0.0, 1.0])")
        db.execute("INSERT INTO loose (_key, v) VALUES ('a', [0.5, 0.5])")
        before = wal_size(path)
        with pytest.raises(OSError, match=NOT_FINITE):
            if in_transaction:
                db.execute("BEGIN")
                db.execute(sql, params)
                db.execute("COMMIT")
            else:
                db.execute(sql, params)
        if in_transaction:
            try:
                db.execute("ROLLBACK")
            except OSError:
                pass  # the failed COMMIT already ended the transaction
        assert wal_size(path) == before

    def check(db, road):
        assert not db.contains("items/n") and not db.contains("items/m") and not db.contains("loose/n"), road
        assert db.get_vector("items/a", "emb") == [0.0, 1.0], road
        assert db.get_vector("loose/a", "v") == [0.5, 0.5], road
        assert members(db, "loose/a", "v") == {"v": [0.5, 0.5]}, road
        assert payloads(db.query("SELECT emb FROM items")) == [{"emb": [0.0, 1.0]}], road

    on_every_open(tmp_path, write, check)


QUERY_ROADS = [
    "SELECT _key FROM items WHERE VECTOR_NEAR(emb, $1, 1)",
    "SELECT _key FROM items ORDER BY emb <-> $1 LIMIT 1",
    "SELECT _key, VECTOR_L2(emb, $1) AS d FROM items",
]


def test_a_query_vector_that_is_not_all_finite_gets_the_put_vector_refusal():
    db = DB()
    db.execute("CREATE TABLE items (emb VECTOR)")
    db.execute("INSERT INTO items (_key, emb) VALUES ('a', [1.0, 0.0]), ('b', [0.0, 1.0])")
    for sql in QUERY_ROADS:
        stmt = db.prepare(sql)
        for q in ([math.nan, 1.0], [1.0, -math.inf], np.array([np.nan, 1.0]), [1e300, 1.0]):
            with pytest.raises(OSError, match=NOT_FINITE):
                db.query(sql, [q])
            with pytest.raises(OSError, match=NOT_FINITE):
                db.query_prepared(stmt, [q])
    with pytest.raises(OSError, match=NOT_FINITE):
        db.query("SELECT _key FROM items WHERE VECTOR_NEAR(emb, [1.0, 1000000000000000000000000000000000000000000.0], 1)")
    # A list holding a NaN that is not read as a vector still compares as before.
    assert db.query("SELECT _key FROM items WHERE emb = $1", [[math.nan, 1.0]]) == []


def test_a_float_buffer_is_a_vector_wherever_put_vector_takes_one():
    db = DB()
    db.execute("CREATE TABLE items (emb VECTOR)")
    db.put("items/a", json.dumps({"_collection": "items"}))
    db.put_vector("items/a", "emb", memoryview(array("f", [1.0, 0.0])))
    db.execute("INSERT INTO items (_key, emb) VALUES ($1, $2)", ["b", memoryview(array("d", [0.0, 1.0]))])
    assert db.get_vector("items/b", "emb") == [0.0, 1.0]
    for sql in QUERY_ROADS:
        for q in (memoryview(array("f", [0.9, 0.1])), memoryview(array("d", [0.9, 0.1]))):
            assert db.query(sql, [q])[0].slug == "items/a", sql
            assert db.query_prepared(db.prepare(sql), [q])[0].slug == "items/a", sql
    with pytest.raises(OSError, match=NOT_FINITE):
        db.query(QUERY_ROADS[0], [memoryview(array("f", [math.nan, 0.0]))])
    for binary in (b"\x00\x00\x80\x3f\x00\x00\x00\x00", bytearray(8), memoryview(b"\x01\x02")):
        with pytest.raises(TypeError, match="parameter must be"):
            db.query(QUERY_ROADS[0], [binary])
        with pytest.raises(TypeError, match="parameter must be"):
            db.execute("INSERT INTO items (_key, emb) VALUES ('c', $1)", [binary])
    assert not db.contains("items/c")


# Every road a select can take to a declared VECTOR column, and the vector each row shows.
A, B = [1.0, 0.0], [0.6000000238418579, 0.800000011920929]
VECTOR_ROADS = [
    ("SELECT emb AS v FROM items WHERE _key = 'a'", [{"v": A}]),
    ("SELECT _key, emb AS v, emb FROM items WHERE _key = 'b'", [{"_key": "b", "v": B, "emb": B}]),
    ("SELECT a.emb FROM MATCH (a:items)-[:rel]->(b:items)", [{"a.emb": A}]),
    ("SELECT a.emb AS v, b.emb FROM MATCH (a:items)-[:rel]->(b:items)", [{"v": A, "b.emb": B}]),
    ("SELECT a.emb FROM MATCH (a:items) WHERE a._key = 'b'", [{"a.emb": B}]),
    ("SELECT a.name, a.emb FROM MATCH (a:items) ORDER BY a.name", [{"a.name": "x", "a.emb": A},
                                                                   {"a.name": "y", "a.emb": B}]),
    ("SELECT DISTINCT a.emb FROM MATCH (a:items) ORDER BY a.emb", [{"a.emb": A}, {"a.emb": B}]),
    ("SELECT c.emb FROM MATCH (a:items)-[:rel]->(b) WITH b MATCH (b)<-[:rel]-(c)", [{"c.emb": A}]),
    ("SELECT b.emb FROM MATCH SHORTEST (a:items)-[p]->(b:items) WHERE a._key = 'a' AND b._key = 'b'",
     [{"b.emb": B}]),
    ("SELECT x.emb, y.name FROM items AS x, items AS y WHERE x.name = 'x' AND y.name = 'y'",
     [{"x.emb": A, "y.name": "y"}]),
]


def test_a_vector_column_reads_the_same_on_every_road(tmp_path):
    def write(db):
        db.execute("CREATE TABLE items (name TEXT, emb VECTOR)")
        db.execute("INSERT INTO items (_key, name, emb) VALUES ('a', 'x', [1.0, 0.0]), ('b', 'y', [0.6, 0.8])")
        db.link("items/a", "items/b", "rel")

    def check(db, road):
        for sql, want in VECTOR_ROADS:
            assert payloads(db.query(sql)) == want, (road, sql)
        # No aggregate reads a vector as numbers: each road refuses it by name, as the
        # collection SELECT does.
        for sql in ("SELECT COUNT(emb) AS n FROM items",
                    "SELECT COUNT(a.emb) AS n FROM MATCH (a:items)-[:rel]->(b:items)",
                    "SELECT SUM(b.emb) AS n FROM MATCH (a:items)-[:rel]->(b)",
                    "SELECT COUNT(DISTINCT a.emb) AS n FROM MATCH (a:items)",
                    "SELECT COUNT(x.emb) AS n FROM items AS x, items AS y"):
            with pytest.raises(OSError, match="the VECTOR column emb cannot be aggregated"):
                db.query(sql)

    on_every_open(tmp_path, write, check)


def test_an_hnsw_index_made_before_any_vector_takes_the_vectors_as_they_come(tmp_path):
    graph = "hnsw_graph (fat)"

    def write(db):
        db.execute("CREATE TABLE items (emb VECTOR)")
        assert db.execute("CREATE INDEX ON items USING hnsw (emb)") == 1
        assert db.memory_report()[graph] == 0
        db.execute("INSERT INTO items (_key, emb) VALUES ('a', [1.0, 0.0]), ('b', [0.0, 1.0])")
        db.put("items/c", json.dumps({"_collection": "items"}))
        db.put_vector("items/c", "emb", [0.7, 0.7])

    def check(db, road):
        assert db.memory_report()[graph] > 0, road
        got = [h.slug for h in db.query("SELECT _key FROM items WHERE VECTOR_NEAR(emb, [0.6, 0.8], 3)")]
        assert got == ["items/c", "items/b", "items/a"], road

    on_every_open(tmp_path, write, check)
