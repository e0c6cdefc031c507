"""INSERT, UPDATE, CREATE TABLE, the index statements and DROP TABLE through DB.execute."""
import json
import os
import re
import time

import pytest

from quorvel import DB


TIME_KEYS = ("_created_unix", "_updated_unix")


def doc(db, slug, strip_times=True):
    text = db.get(slug)
    if text is None:
        return None
    d = json.loads(text)
    if strip_times:
        for k in TIME_KEYS:
            d.pop(k, None)
    return d


def docs(db):
    return {s: doc(db, s) for s in sorted(db.all_slugs())}


ROWS = [
    # (declaration, INSERT, slug, stored document without time keys, or the error text)
    (None, "INSERT INTO t (_key, a) VALUES ('x', 1)", "t/x",
     {"_collection": "t", "_id": "t/x", "_key": "x", "a": 1.0}),
    (None, "INSERT INTO t (a) VALUES (1)", None, "INSERT requires a `_key` field"),
    (None, "INSERT INTO t (_key, _collection) VALUES ('x', 'other')", "t/x",
     {"_collection": "t", "_id": "t/x", "_key": "x"}),
    ("CREATE TABLE t (name TEXT, _key TEXT GENERATED AS (LOWER(name)))",
     "INSERT INTO t (name) VALUES ('Ann')", "t/ann",
     {"_collection": "t", "_id": "t/ann", "_key": "ann", "name": "Ann"}),
    ("CREATE TABLE t (a TEXT, b TEXT GENERATED AS (UPPER(a)))",
     "INSERT INTO t (_key, a, b) VALUES ('x', 'q', 'given')", "t/x",
     {"_collection": "t", "_id": "t/x", "_key": "x", "a": "q", "b": "Q"}),
    ("CREATE TABLE t (u TEXT DEFAULT UUIDV4())", "INSERT INTO t (_key, u) VALUES ('x', NULL)",
     "t/x", {"_collection": "t", "_id": "t/x", "_key": "x", "u": None}),
    ("CREATE TABLE t (loc GEO)", "INSERT INTO t (_key, loc) VALUES ('x', [5, 6])", "t/x",
     {"_collection": "t", "_id": "t/x", "_key": "x", "loc": [5.0, 6.0]}),
    ("CREATE TABLE t (a INTEGER)", "INSERT INTO t (_key, a) VALUES ('x', 'one')", None,
     "field 'a': expected Integer, got \"one\""),
    ("CREATE TABLE t (a BOOL)", "INSERT INTO t (_key, a) VALUES ('x', 2)", None,
     "field 'a': expected Bool, got 2"),
]


@pytest.mark.parametrize("ddl,sql,slug,want", ROWS)
def test_insert_row_completion(ddl, sql, slug, want):
    db = DB()
    if ddl:
        assert db.execute(ddl) == 1
    if slug is None:
        with pytest.raises(OSError) as err:
            db.execute(sql)
        assert want in str(err.value)
        assert db.all_slugs() == []
    else:
        assert db.execute(sql) == 1
        assert doc(db, slug) == want


def test_uuid_default_gives_the_key_and_parameters_bind():
    db = DB()
    db.execute("CREATE TABLE p (name TEXT)")
    assert db.execute("INSERT INTO p (name) VALUES ($1), ($2)", ["a", "b"]) == 2
    for slug in db.all_slugs():
        d = doc(db, slug)
        assert slug == "p/" + d["_key"] and len(d["_key"]) == 36


def test_upserts_keep_created_time():
    db = DB()
    db.execute("INSERT INTO t (_key, a) VALUES ('x', 1)")
    created = doc(db, "t/x", strip_times=False)["_created_unix"]
    db.execute("INSERT INTO t (_key, a) VALUES ('x', 2), ('y', 3)")
    after = doc(db, "t/x", strip_times=False)
    assert after["_created_unix"] == created and after["a"] == 2.0


def test_a_batch_keeps_the_created_time_of_a_compacted_version(tmp_path):
    path = str(tmp_path / "db")
    db = DB(path)
    db.execute("INSERT INTO t (_key, a) VALUES ('x', 1)")
    created = doc(db, "t/x", strip_times=False)["_created_unix"]
    db.compact()
    db.close()
    time.sleep(0.01)
    db = DB(path)
    db.execute("INSERT INTO t (_key, a) VALUES ('x', 2), ('y', 3)")
    after = doc(db, "t/x", strip_times=False)
    assert after["_created_unix"] == created and after["a"] == 2.0
    assert after["_updated_unix"] > created


@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_batch_replacing_documents_lists_each_once(tmp_path, in_transaction):
    # The replaced records come from everywhere a document can live: the paged topology
    # files, the node table, the node table under another collection.
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("INSERT INTO p (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)")
        db.compact()
    with DB.open_paged(path) as db:
        db.put("p/d", '{"_collection": "p", "n": 4}')
        db.put("p/o", '{"_collection": "q", "n": 5}')
        statements = ["INSERT INTO p (_key, n) VALUES ('b', 20), ('d', 40), ('o', 50), ('e', 60)",
                      "INSERT INTO p (_key, n) VALUES ('d', 41), ('a', 10)"]
        if in_transaction:
            statements = ["BEGIN"] + statements + ["COMMIT"]
        for sql in statements:
            db.execute(sql)

        def listed(table):
            rows = db.query(f"SELECT _key, n FROM {table}")
            return sorted((json.loads(r.payload)["_key"], json.loads(r.payload)["n"]) for r in rows)

        want = [("a", 10), ("b", 20), ("c", 3), ("d", 41), ("e", 60), ("o", 50)]
        assert listed("p") == want and listed("q") == []
        assert db.query("SELECT COUNT(*) AS n FROM p")[0].payload == '{"n":6}'
        db.compact()
        assert listed("p") == want and listed("q") == []
    with DB(path) as db:
        assert listed("p") == want and listed("q") == []


def test_refused_batch_leaves_nothing(tmp_path):
    path = str(tmp_path / "db")
    db = DB(path)
    db.execute("CREATE TABLE t (a INTEGER)")
    size = os.path.getsize(os.path.join(path, "wal.log"))
    for sql, text in [
        ("INSERT INTO t (_key, a) VALUES ('p', 1), ('q', 'x')", "field 'a': expected Integer"),
        ("INSERT INTO t (_key, a) VALUES ('p', 1), ('p', 2)",
         "key 't/p' appears more than once in one INSERT"),
    ]:
        with pytest.raises(OSError, match=text):
            db.execute(sql)
    assert os.path.getsize(os.path.join(path, "wal.log")) == size
    assert db.all_slugs() == []
    db.close()


def test_update_paths_and_counts():
    db = DB()
    db.execute("INSERT INTO t (_key, n, s) VALUES ('a', 1, 'x'), ('b', 2, 'y'), ('c', 3, 'z')")
    assert db.execute("UPDATE t SET s = 'w', extra = TRUE WHERE n >= 2") == 2
    assert doc(db, "t/b") == {"_collection": "t", "_id": "t/b", "_key": "b", "n": 2.0, "s": "w",
                              "extra": True}
    assert db.execute("UPDATE t SET s = 'none' WHERE n > 10") == 0
    db.execute("CREATE TABLE t (n INTEGER, low TEXT GENERATED AS (LOWER(s)))")
    with pytest.raises(OSError, match="field 'n': expected Integer, got \"q\""):
        db.execute("UPDATE t SET n = 'q'")
    assert db.execute("UPDATE t SET s = 'UP' WHERE n = 1") == 1
    assert doc(db, "t/a")["low"] == "up"


def test_index_statements():
    db = DB()
    db.execute("INSERT INTO notes (_key, body) VALUES ('1', 'apple pie'), ('2', 'pear')")
    assert db.execute("CREATE INDEX ON notes USING bm25 (body)") == 1
    assert [s for s, _ in db.bm25_search("body", "apple", 5)] == ["notes/1"]
    assert db.execute("REINDEX ON notes USING gin (body)") == 1
    assert db.execute("DROP INDEX ON notes USING bm25 (body)") == 1
    assert db.bm25_search("body", "apple", 5) == []
    assert db.execute("DROP INDEX IF EXISTS ON notes USING bm25 (body)") == 0
    with pytest.raises(OSError, match="index on 'body' does not exist for table 'notes'"):
        db.execute("DROP INDEX ON notes USING bm25 (body)")


def test_drop_table():
    db = DB()
    db.execute("INSERT INTO t (_key) VALUES ('1'), ('2')")
    db.execute("CREATE TABLE e (a TEXT)")
    assert db.execute("DROP TABLE t") == 2
    assert db.execute("DROP TABLE e") == 0
    assert db.execute("DROP TABLE IF EXISTS e") == 0
    with pytest.raises(OSError, match="table 'e' does not exist"):
        db.execute("DROP TABLE e")
    assert db.all_slugs() == []


def witness(db):
    return (docs(db), db.schema_ddl("people"), db.schema_ddl("gone"),
            [s for s, _ in db.bm25_search("bio", "rust", 10)])


@pytest.mark.parametrize("wal_mode", ["PHYSICAL", "LOGICAL"])
def test_effects_survive_reopen_and_compaction(tmp_path, wal_mode):
    path = str(tmp_path / "db")
    db = DB(path)
    db.execute(f"SET WAL_MODE = {wal_mode}")
    db.execute("CREATE TABLE people (name TEXT, age INTEGER)")
    db.execute("INSERT INTO people (_key, name, age, bio) VALUES "
               "('a', 'Ann', 30, 'rust and go'), ('b', 'Bob', 40, 'rust'), ('c', 'Cy', 50, 'c')")
    db.execute("INSERT INTO people (_key, name, bio) VALUES ('d', 'Di', 'zig')")
    db.execute("CREATE INDEX ON people USING bm25 (bio)")
    db.execute("CREATE INDEX ON people USING btree (age)")
    db.execute("UPDATE people SET bio = 'rust too' WHERE age = 50")
    db.execute("DROP INDEX ON people USING btree (age)")
    db.execute("INSERT INTO gone (_key) VALUES ('1'), ('2')")
    db.execute("CREATE TABLE gone (x TEXT)")
    db.execute("DROP TABLE gone")
    before = witness(db)
    db.close()
    db = DB(path)
    assert witness(db) == before
    db.compact()
    db.close()
    db = DB(path)
    assert witness(db) == before
    db.close()


def test_vectors_in_insert_and_update(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE TABLE t (a INTEGER)")
        db.execute("CREATE INDEX ON t USING hnsw (emb)")
        assert db.execute("INSERT INTO t (_key, a, emb) VALUES ('x', 1, [1, 0])") == 1
        assert db.execute("INSERT INTO t (_key, emb) VALUES ('y', [0, 1]), ('z', [1, 1])") == 2
        assert db.execute("UPDATE t SET emb = [2, 2] WHERE _key = 'z'") == 1
        # emb is no declared VECTOR column: the document keeps the array as a member too.
        assert json.loads(db.get("t/x"))["emb"] == [1, 0]
        assert json.loads(db.get("t/z"))["emb"] == [2, 2]
        with pytest.raises(OSError, match="^invalid value: vector has 3 components; this "
                                          "field's vectors have 2$"):
            db.execute("INSERT INTO t (_key, emb) VALUES ('w', [1, 2, 3])")
        assert db.get("t/w") is None
    with DB(path) as db:
        assert db.get_vector("t/x", "emb") == [1.0, 0.0]
        assert db.get_vector("t/z", "emb") == [2.0, 2.0]


def test_failed_commit_takes_back_inserts_and_updates(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE TABLE t (a INTEGER)")
        db.execute("INSERT INTO t (_key, a, emb) VALUES ('x', 1, [1, 0]), ('y', 2, [0, 1])")
        before = {s: db.get(s) for s in db.all_slugs()}
        by_a = [h.slug for h in db.query("SELECT * FROM t WHERE a = 1")]
        db.execute("BEGIN")
        db.execute("INSERT INTO t (_key, a) VALUES ('n', 5)")              # new
        db.execute("INSERT INTO t (_key, a, emb) VALUES ('x', 7, [9, 9]), ('m', 1, [3, 3])")
        db.execute("UPDATE t SET a = 1 WHERE _key = 'y'")                  # fast path
        db.execute("UPDATE t SET emb = [4, 4] WHERE _key = 'y'")           # slow path
        db.execute("DROP TABLE nope")
        with pytest.raises(OSError, match="^invalid value: table 'nope' does not exist$"):
            db.execute("COMMIT")
        assert {s: db.get(s) for s in db.all_slugs()} == before
        assert [h.slug for h in db.query("SELECT * FROM t WHERE a = 1")] == by_a
        assert db.get_vector("t/x", "emb") == [1.0, 0.0]
        assert db.get_vector("t/m", "emb") is None
    with DB(path) as db:
        assert sorted(db.all_slugs()) == sorted(before)
        assert db.get_vector("t/y", "emb") == [0.0, 1.0]
        assert db.get_vector("t/m", "emb") is None


def test_updates_in_memory_shrink_grow_and_roll_back():
    # An in-memory update writes a text that fits over the old bytes: the indexes, later
    # updates and a failed commit must still see each document's own text.
    db = DB()
    db.execute("CREATE INDEX ON t USING btree (s)")
    db.execute("INSERT INTO t (_key, n, s) VALUES " +
               ", ".join(f"('{i}', {i}, 'start {i}')" for i in range(6)))
    want = {str(i): f"start {i}" for i in range(6)}
    for sql, keys, value in [
        ("UPDATE t SET s = 'x' WHERE n < 3", "012", "x"),                    # shorter
        ("UPDATE t SET s = 'a much longer text' WHERE n >= 2", "2345", "a much longer text"),
        ("UPDATE t SET s = 'y'", "012345", "y"),
        ("UPDATE t SET s = 'z'", "012345", "z"),                             # same length
    ]:
        assert db.execute(sql) == len(keys)
        want.update({k: value for k in keys})
        assert {k: doc(db, f"t/{k}")["s"] for k in want} == want
        for v in set(want.values()) | {"start 4"}:
            got = sorted(h.slug for h in db.query(f"SELECT * FROM t WHERE s = '{v}'"))
            assert got == sorted(f"t/{k}" for k, w in want.items() if w == v)
    before = {k: db.get(f"t/{k}") for k in want}
    db.execute("BEGIN")
    db.execute("UPDATE t SET s = '' WHERE n < 4")
    db.execute("DROP TABLE nope")
    with pytest.raises(OSError, match="^invalid value: table 'nope' does not exist$"):
        db.execute("COMMIT")
    assert {k: db.get(f"t/{k}") for k in want} == before
    assert sorted(h.slug for h in db.query("SELECT * FROM t WHERE s = 'z'")) == \
        sorted(f"t/{k}" for k in want)


def test_fast_update_takes_geometry_out_of_the_grid():
    db = DB()
    db.put("places/a", json.dumps({"_collection": "places", "n": 1,
                                   "geometry": {"type": "Point", "coordinates": [2.35, 48.85]}}))
    db.put("places/b", json.dumps({"_collection": "places", "n": 2}))
    near = "SELECT * FROM places WHERE ST_DWITHIN(geometry, POINT(2.35 48.85), 3000)"
    assert [h.slug for h in db.query(near)] == ["places/a"]
    db.execute("UPDATE places SET tag = 'x'")  # the geometry stays where it was
    assert [h.slug for h in db.query(near)] == ["places/a"]
    db.execute("UPDATE places SET geometry = NULL WHERE n = 1")
    assert db.query(near) == []


@pytest.mark.parametrize("sql, message", [
    ("UPDATE a/b SET n = 2 WHERE _key = 'c'", "invalid value: invalid table name: a/b"),
    ("DELETE FROM a/b WHERE _key = 'c'", "invalid value: invalid table name: a/b"),
    ("UPDATE a SET _key = 'z' WHERE n = 1",
     "invalid value: column '_key' is kept by the system and cannot be dropped or renamed"),
    ("UPDATE a SET n = 3, _collection = 'other'",
     "invalid value: column '_collection' is kept by the system and cannot be dropped or renamed"),
    ("INSERT INTO a (_key, _key) VALUES ('x', 'y')", "invalid value: column '_key' is named twice"),
    ("INSERT INTO a (_key, n, n) VALUES ('x', 1, 2)", "invalid value: column 'n' is named twice"),
    ("MATCH (p) WHERE p.n = 1 INSERT (p)-[:likes]->('a/b/c')",
     "invalid value: MATCH ... INSERT needs a label on its source, like (p:people)"),
    ("CREATE MATERIALIZED VIEW a/v AS SELECT * FROM a",
     "invalid value: invalid view name: a/v (a view name cannot hold \"/\")"),
])
def test_statements_that_would_break_what_a_slug_names(sql, message):
    db = DB()
    db.put("a/b/c", '{"_collection": "a", "n": 1}')
    before = docs(db)
    with pytest.raises(OSError) as err:
        db.execute(sql)
    assert str(err.value) == message
    assert docs(db) == before
    assert [h.slug for h in db.query("SELECT * FROM a")] == ["a/b/c"]


def test_time_keys_stay_as_written_across_reopen_and_compaction(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE TABLE t (n INTEGER, emb VECTOR)")
        db.put("t/p", '{"_collection": "t", "n": 0, "_updated_unix": 5}')
        db.put_many([("t/q", '{"_collection": "t", "n": 1}'), ("u/r", '{"x": 1}')])
        db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
        db.execute("INSERT INTO t (_key, n) VALUES ('b', 2), ('c', 3)")
        time.sleep(0.005)
        db.execute("UPDATE t SET n = 10 WHERE n >= 2")
        db.execute("UPDATE t SET emb = [1, 0] WHERE _key = 'a'")
        db.execute("SET WAL_MODE = logical")
        time.sleep(0.005)
        db.execute("UPDATE t SET n = 20 WHERE _key = 'q'")
        db.execute("UPDATE t SET tag = 'moved', n = 30 WHERE _key = 'p'")
        db.execute("SET WAL_MODE = physical")
        db.execute("BEGIN")
        db.execute("INSERT INTO t (_key, n) VALUES ('d', 4)")
        db.execute("UPDATE t SET n = 40 WHERE _key = 'd'")
        db.execute("COMMIT")
        db.execute("CREATE MATERIALIZED VIEW big AS SELECT * FROM t WHERE n >= 10")
        written = {s: json.loads(db.get(s)) for s in db.all_slugs()}
    for compact in (False, False, True, False):
        time.sleep(0.005)
        with DB(path) as db:
            assert {s: json.loads(db.get(s)) for s in db.all_slugs()} == written
            if compact:
                db.compact()


STORED_PARAMS = [0, -1, 2**63 - 1, -2**63, 2**64 - 1, 0.5, -0.0, 3.0, 1e16, 1e300, 5e-324,
                 "plain", 'q"uo\\te\n\t\u0001 é 😀', "[1, 2]", None, True, False, [0.5, 2.0]]
# Text literals that read as JSON are stored as that JSON, however deep the reader allows.
STORED_LITERALS = ["'x'", "'[1, 2.0, -0.0, 1e300]'", """'{"b": [1, {"c": "d\\u00e9"}], "a": null}'""",
                   "'[]'", "'{}'"] + ["'" + "[" * n + "1" + "]" * n + "'" for n in (30, 40, 126, 127)]


def _value_text(text):
    """A stored text without its system keys: what the row's values became."""
    return re.sub(r'"_(collection|id|key|created_unix|updated_unix)":("[^"]*"|-?\d+),?', "", text)


@pytest.mark.parametrize("literal", STORED_LITERALS)
def test_an_undeclared_table_stores_values_as_a_declared_one_does(literal):
    # An undeclared table's row is stored as the parser wrote it, a declared table's is
    # parsed and written again: the same values must give the same text, refusals included.
    db = DB()
    db.execute("CREATE TABLE typed (v JSON)")
    for i, value in enumerate(STORED_PARAMS):
        outcomes = []
        for table in ("loose", "typed"):  # names of one length: errors give columns
            sql = f"INSERT INTO {table} (_key, v, w) VALUES ($1, $2, {literal})"
            for _ in range(2):  # the second runs the text's template
                try:
                    db.execute(sql, [f"k{i}", value])
                    outcomes.append(_value_text(db.get(f"{table}/k{i}")))
                except (ValueError, OSError) as e:
                    outcomes.append(f"{type(e).__name__}: {e}")
        assert len(set(outcomes)) == 1, (value, outcomes)


COLUMN_TYPES = ["TEXT", "INTEGER", "REAL", "BOOL", "TIMESTAMPTZ", "GEO", "VECTOR", "JSON"]
COLUMN_VALUES = ["'text'", "'it''s \"q\" é'", "7", "-2.5", "TRUE", "FALSE", "NULL", "[1, 2]",
                 "'[1, 2]'", """'{"a": [1, {"b": null}]}'"""]


@pytest.mark.parametrize("ty", COLUMN_TYPES)
def test_a_declared_row_stores_and_refuses_as_the_completed_road_does(ty):
    # A row that fits a table whose columns fill nothing in is stored as its text; a table
    # with a generated column parses and completes every row. Both must store the same
    # values and refuse the same misfits with the same message, alone, in a multi-row
    # INSERT and inside a transaction.
    db = DB()
    db.execute(f"CREATE TABLE aa (v {ty})")
    db.execute(f"CREATE TABLE bb (v {ty}, zz TEXT GENERATED AS (LOWER(_key)))")

    def outcome(table, key, sql_rows, begin):
        try:
            if begin:
                db.execute("BEGIN")
            db.execute(f"INSERT INTO {table} (_key, v) VALUES {sql_rows}")
            if begin:
                db.execute("COMMIT")
        except (ValueError, OSError) as e:
            if begin:
                try:  # a refused COMMIT has ended the transaction already
                    db.execute("ROLLBACK")
                except OSError:
                    pass
            assert db.get(f"{table}/{key}") is None
            return f"{type(e).__name__}: {e}"
        d = doc(db, f"{table}/{key}")
        d.pop("zz", None)
        d.pop("_collection")
        d.pop("_id")
        return d

    for i, value in enumerate(COLUMN_VALUES):
        for begin in (False, True):
            single = [outcome(t, f"s{i}{begin}", f"('s{i}{begin}', {value})", begin)
                      for t in ("aa", "bb")]
            many = [outcome(t, f"m{i}{begin}", f"('m{i}{begin}', {value}), ('n{i}{begin}', NULL)",
                            begin) for t in ("aa", "bb")]
            assert single[0] == single[1], (ty, value, begin, single)
            assert many[0] == many[1], (ty, value, begin, many)


def test_a_row_without_its_defaulted_key_still_takes_the_default():
    db = DB()
    db.execute("CREATE TABLE t (name TEXT)")  # _key takes a UUID when the row has none
    assert db.execute("INSERT INTO t (name) VALUES ('a'), ('b')") == 2
    db.execute("BEGIN")
    db.execute("INSERT INTO t (name) VALUES ($1)", ["c"])
    db.execute("COMMIT")
    keys = [json.loads(h.payload)["_key"] for h in db.query("SELECT _key FROM t")]
    assert len(keys) == 3 and all(re.fullmatch(r"[0-9a-f-]{36}", k) for k in keys), keys


# Every road that replaces a stored document stamps "_created_unix" as put does: the stored
# value is kept when it is an integer, a value the new version gives itself stays, and
# anything else takes the time of the write. A declared table's rows take the road that
# writes them as their text.
def created_after(road, stored, given, declared):
    db = DB()
    if declared:
        db.execute("CREATE TABLE t (a INTEGER)")
    old = {"_collection": "t", "_key": "x", "a": 1}
    if stored is not None:
        old["_created_unix"] = stored[0]
    # A put with "_created_unix" given keeps it, so the stored value is exactly this one;
    # without one the first put stamps its own time, which any later road keeps: both are
    # times of this call's writes, so they read alike as "now" whichever millisecond they fell in.
    start = int(time.time() * 1000)
    db.put("t/x", json.dumps(old))
    new = {"_collection": "t", "_key": "x", "a": 2}
    cols, vals = "_key, a", "'x', 2"
    if given is not None:
        new["_created_unix"] = given
        cols, vals = cols + ", _created_unix", f"{vals}, {given}"
    if road == "put":
        db.put("t/x", json.dumps(new))
    elif road == "put_many":
        db.put_many([("t/x", json.dumps(new)), ("t/y", '{"_collection": "t"}')])
    elif road == "insert one":
        db.execute(f"INSERT INTO t ({cols}) VALUES ({vals})")
    else:
        db.execute(f"INSERT INTO t ({cols}) VALUES ({vals}), ('y', 3)"
                   if given is None else f"INSERT INTO t ({cols}) VALUES ({vals}), ('y', 3, 4)")
    after = json.loads(db.get("t/x"))
    assert after["a"] == 2
    created = after["_created_unix"]
    if isinstance(created, int) and created >= start and created != given:
        return "now"
    return created


@pytest.mark.parametrize("stored", [None, (7,), ("x",), (1.5,), (None,), ([1],)])
@pytest.mark.parametrize("given", [None, 5])
@pytest.mark.parametrize("declared", [False, True])
def test_every_road_stamps_a_replaced_documents_creation_as_put_does(stored, given, declared):
    want = created_after("put", stored, given, declared)
    assert want == (given if given is not None else 7 if stored == (7,) else "now")
    for road in ("put_many", "insert one", "insert many"):
        assert created_after(road, stored, given, declared) == want, road
