"""A field's vector keeps the word of the value written over it: a value that is no vector
(text, number, null, another kind of array) removes the vector, a new numeric array replaces
it, a declared VECTOR column compares at the 32-bit precision it stores and takes nothing
but vectors, and an integer buffer is a vector parameter as it is put_vector's data. Each is
checked live, after a log replay, after a checkpoint reopen and through a paged open, with
the vectors both still in the log and already in the files when they are replaced."""
import json
from array import array

import numpy as np
import pytest

from quorvel import DB
from roads import on_every_road

SHOES = {"s1": [38, 39, 40], "s2": [41, 42, 43], "s3": [36, 37, 38], "s4": [1, 2, 3],
         "s5": [4, 5, 6], "s6": [7, 8, 9], "s7": [10, 11, 12], "s8": [13, 14, 15]}


def doc(db, slug):
    text = db.get(slug)
    return None if text is None else json.loads(text)


def keys(hits):
    return sorted(h.slug.split("/")[1] for h in hits)


def near(db, table, field, query, k=20):
    return keys(db.query(f"SELECT _key FROM {table} WHERE VECTOR_NEAR({field}, $1, {k})", [query]))


def load_replaced(db):
    for key, sizes in SHOES.items():
        db.execute("INSERT INTO shoes (_key, model, sizes) VALUES ($1, 'm', $2)", [key, sizes])
    # A vector put beside a document that has no such member: no value of a row speaks of it.
    db.put("shoes/p", json.dumps({"_collection": "shoes", "model": "m"}))
    db.put_vector("shoes/p", "sizes", [0.0, 0.0, 1.0])
    db.execute("CREATE TABLE items (name TEXT, meta JSON)")
    db.execute("INSERT INTO items (_key, name, meta) VALUES ('a', 'x', [1, 2]), ('b', 'y', [3, 4])")


def replace(db):
    assert db.execute("UPDATE shoes SET sizes = 'none' WHERE _key = 's1'") == 1
    assert db.execute("UPDATE shoes SET sizes = 7 WHERE _key = 's2'") == 1
    assert db.execute("UPDATE shoes SET sizes = NULL WHERE _key = 's3'") == 1
    assert db.execute("UPDATE shoes SET sizes = $1 WHERE _key = 's4'", [["a", "b"]]) == 1
    assert db.execute("UPDATE shoes SET sizes = [20, 21, 22] WHERE _key = 's5'") == 1
    # An INSERT over an existing key: the row's value, or its lack of the member.
    assert db.execute("INSERT INTO shoes (_key, model, sizes) VALUES ('s6', 'm', 'gone')") == 1
    assert db.execute("INSERT INTO shoes (_key, model) VALUES ('s7', 'n'), ('s8', 'n')") == 2
    assert db.execute("INSERT INTO shoes (_key, model) VALUES ('p', 'n')") == 1
    # A JSON column's array made a vector too, and inside a transaction.
    db.execute("BEGIN")
    db.execute("UPDATE items SET meta = 'text' WHERE _key = 'a'")
    assert db.execute("COMMIT") == 1


def check_replaced(db, road):
    expected = {"s1": "none", "s2": 7, "s3": None, "s4": ["a", "b"], "s5": [20, 21, 22],
                "s6": "gone", "s7": "missing", "s8": "missing", "p": "missing"}
    for key, value in expected.items():
        assert doc(db, f"shoes/{key}").get("sizes", "missing") == value, (road, key)
    kept = {"s5": [20.0, 21.0, 22.0], "p": [0.0, 0.0, 1.0]}
    for key in expected:
        assert db.get_vector(f"shoes/{key}", "sizes") == kept.get(key), (road, key)
    assert near(db, "shoes", "sizes", [38.0, 39.0, 40.0]) == ["p", "s5"], road
    rows = {json.loads(h.payload)["_key"]: json.loads(h.payload).get("d") for h in db.query(
        "SELECT _key, VECTOR_L2(sizes, [38.0, 39.0, 40.0]) AS d FROM shoes")}
    assert rows["s1"] is None and rows["s5"] is not None, road
    assert db.get_vector("items/a", "meta") is None and db.get_vector("items/b", "meta") == [3.0, 4.0], road
    assert near(db, "items", "meta", [1.0, 2.0]) == ["b"], road


@pytest.mark.parametrize("in_files", [False, True], ids=["in the log", "in the files"])
def test_a_value_that_replaces_an_array_replaces_its_vector(tmp_path, in_files):
    on_every_road(tmp_path, load_replaced, replace, check_replaced, compact_between=in_files)


def load_photos(db):
    db.execute("CREATE TABLE ph (album TEXT, emb VECTOR)")
    db.execute("CREATE INDEX ON ph USING hnsw (emb)")
    db.execute("INSERT INTO ph (_key, album, emb) VALUES ('p1', 'a', [1.0, 0.0]), "
               "('p2', 'b', [0.0, 1.0]), ('p3', 'c', [0.6, 0.8])")
    db.execute("INSERT INTO loose (_key, emb) VALUES ('l1', [1.0, 0.0]), ('l2', [0.0, 1.0])")


def clear(db):
    assert db.execute("UPDATE ph SET emb = NULL WHERE _key = 'p1'") == 1
    assert db.execute("UPDATE loose SET emb = NULL WHERE _key = 'l1'") == 1
    # A rolled back clearing keeps the vector.
    db.execute("BEGIN")
    db.execute("UPDATE ph SET emb = NULL WHERE _key = 'p3'")
    db.execute("ROLLBACK")
    # Cleared and written again in one transaction: the last write holds.
    db.execute("BEGIN")
    db.execute("UPDATE ph SET emb = NULL WHERE _key = 'p2'")
    db.execute("UPDATE ph SET emb = [0.0, 2.0] WHERE _key = 'p2'")
    db.execute("COMMIT")


def check_cleared(db, road):
    assert doc(db, "ph/p1")["emb"] is None, road
    assert db.get_vector("ph/p1", "emb") is None, road
    assert db.get_vector("ph/p2", "emb") == [0.0, 2.0] and "emb" not in doc(db, "ph/p2"), road
    assert db.get_vector("ph/p3", "emb") == [pytest.approx(0.6), pytest.approx(0.8)], road
    assert keys(db.query("SELECT _key FROM ph WHERE emb IS NULL")) == ["p1"], road
    assert keys(db.query("SELECT _key FROM ph WHERE emb IS NOT NULL")) == ["p2", "p3"], road
    assert near(db, "ph", "emb", [1.0, 0.0], 3) == ["p2", "p3"], road
    assert db.query("SELECT emb FROM ph WHERE _key = 'p1'")[0].payload == '{"emb":null}', road
    assert doc(db, "loose/l1")["emb"] is None and db.get_vector("loose/l1", "emb") is None, road
    assert near(db, "loose", "emb", [1.0, 0.0]) == ["l2"], road


@pytest.mark.parametrize("in_files", [False, True], ids=["in the log", "in the files"])
def test_a_null_written_into_a_vector_column_removes_the_vector(tmp_path, in_files):
    on_every_road(tmp_path, load_photos, clear, check_cleared, compact_between=in_files)


def test_a_cleared_vector_leaves_the_graph_at_a_size_it_searches(tmp_path):
    # Enough vectors that VECTOR_NEAR walks the graph rather than ranking every vector.
    rng = np.random.default_rng(7)
    vectors = rng.normal(size=(3000, 8)).astype(np.float32)

    def load(db):
        db.execute("CREATE TABLE big (emb VECTOR)")
        db.execute("CREATE INDEX ON big USING hnsw (emb)")
        db.begin_bulk()
        for i, v in enumerate(vectors):
            db.execute("INSERT INTO big (_key, emb) VALUES ($1, $2)", [f"k{i}", v])
        db.end_bulk()

    def change(db):
        assert db.execute("UPDATE big SET emb = NULL WHERE _key IN ('k0', 'k1', 'k2')") == 3

    def check(db, road):
        for i in range(3):
            found = [h.slug for h in db.query(
                "SELECT _key FROM big WHERE VECTOR_NEAR(emb, $1, 5)", [vectors[i]])]
            assert len(found) == 5 and f"big/k{i}" not in found, (road, i)

    on_every_road(tmp_path, load, change, check)


def load_precise(db):
    db.execute("CREATE TABLE ph (album TEXT, emb VECTOR)")
    db.execute("INSERT INTO ph (_key, album, emb) VALUES ('a', 'x', [3.0, 0.1]), ('b', 'y', [1.0, 0.5])")
    # The same name as a member of an undeclared collection keeps its 64-bit numbers.
    db.execute("INSERT INTO other (_key, emb) VALUES ('o', [3.0, 0.1])")


def compare_and_write(db):
    assert db.execute("UPDATE ph SET album = 'hit' WHERE emb = [3.0, 0.1]") == 1
    assert db.execute("DELETE FROM ph WHERE emb = $1", [[1.0, 0.5]]) == 1


def check_precise(db, road):
    assert keys(db.query("SELECT _key FROM ph")) == ["a"], road
    assert doc(db, "ph/a")["album"] == "hit", road
    cases = [("emb = [3.0, 0.1]", None, ["a"]), ("emb = $1", [[3.0, 0.1]], ["a"]),
             ("emb <> [3.0, 0.1]", None, []), ("emb <> $1", [[3.0, 0.2]], ["a"]),
             ("emb IN ([1.0, 2.0], [3.0, 0.1])", None, ["a"]), ("emb IN ($1)", [[3.0, 0.1]], ["a"]),
             ("emb NOT IN ([3.0, 0.1])", None, []), ("NOT (emb = [3.0, 0.1])", None, []),
             ("emb = [3.0, 0.1] OR album = 'none'", None, ["a"]),
             # The stored number itself compares equal as well; a near one does not.
             ("emb = [3.0, 0.10000000149011612]", None, ["a"]), ("emb = [3.0, 0.1000001]", None, [])]
    for where, params, expected in cases:
        assert keys(db.query(f"SELECT _key FROM ph WHERE {where}", params)) == expected, (road, where)
    assert keys(db.query("SELECT _key FROM other WHERE emb = [3.0, 0.1]")) == ["o"], road
    assert keys(db.query("SELECT _key FROM other WHERE emb = [3.0, 0.10000000149011612]")) == [], road


def test_a_vector_column_is_compared_at_the_precision_it_stores(tmp_path):
    on_every_road(tmp_path, load_precise, compare_and_write, check_precise)


def test_a_vector_column_takes_only_vectors():
    db = DB()
    db.execute("CREATE TABLE ph (album TEXT, emb VECTOR)")
    db.execute("INSERT INTO ph (_key, album, emb) VALUES ('a', 'x', [1.0, 0.0])")
    before = [(h.slug, h.payload) for h in db.query("SELECT * FROM ph")]
    values = [(np.zeros((2, 2)), "[[0.0,0.0],[0.0,0.0]]"), ([[1.0, 2.0]], "[[1.0,2.0]]"),
              (["a", "b"], '["a","b"]'), ([True, False], "[true,false]"), ([], "[]"),
              ([1.0, None], "[1.0,null]"), ("text", '"text"')]
    for value, shown in values:
        message = f"field 'emb': expected Vector, got {shown}".replace("[", r"\[").replace("]", r"\]")
        for sql, params in [("INSERT INTO ph (_key, album, emb) VALUES ('z', 'b', $1)", [value]),
                            ("INSERT INTO ph (_key, album, emb) VALUES ('y', 'b', [0.0, 1.0]), "
                             "('z', 'b', $1)", [value]),
                            ("INSERT INTO ph (_key, album, emb) VALUES ('a', 'b', $1)", [value]),
                            ("UPDATE ph SET emb = $1", [value])]:
            with pytest.raises(OSError, match=message):
                db.execute(sql, params)
    assert [(h.slug, h.payload) for h in db.query("SELECT * FROM ph")] == before
    assert db.get_vector("ph/a", "emb") == [1.0, 0.0] and db.get("ph/z") is None


@pytest.mark.parametrize("buffer", [
    memoryview(array("i", [1, 0])), memoryview(array("h", [1, 0])), memoryview(array("q", [1, 0])),
    memoryview(array("B", [1, 0])), memoryview(np.array([1, 0], dtype=np.int32)),
    memoryview(np.array([1, 0], dtype=np.uint64))], ids=lambda b: f"{b.format}{b.itemsize}")
def test_an_integer_buffer_is_a_vector_parameter_as_put_vector_takes_it(buffer):
    db = DB()
    db.execute("CREATE TABLE ph (emb VECTOR)")
    db.put("ph/a", json.dumps({"_collection": "ph"}))
    db.put_vector("ph/a", "emb", buffer)
    assert db.execute("INSERT INTO ph (_key, emb) VALUES ('b', $1)", [buffer]) == 1
    assert db.get_vector("ph/a", "emb") == db.get_vector("ph/b", "emb") == [1.0, 0.0]
    assert db.execute("INSERT INTO ph (_key, emb) VALUES ('c', [0.0, 1.0])") == 1
    assert keys(db.query("SELECT _key FROM ph WHERE VECTOR_NEAR(emb, $1, 2)", [buffer])) == ["a", "b"]
    assert keys(db.query("SELECT _key FROM ph WHERE emb = $1", [buffer])) == ["a", "b"]
