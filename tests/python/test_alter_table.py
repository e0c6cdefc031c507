"""ALTER TABLE through execute: counts, refusals, rewritten documents, indexes that follow a
renamed column or table, and the same state after a reopen and after COMPACT."""
import json
import os

import pytest

from quorvel import DB

TIMES = ("_created_unix", "_updated_unix")


def seed(db):
    db.execute("CREATE TABLE t (a TEXT, b INTEGER, c TEXT)")
    db.execute("INSERT INTO t (_key, a, b, c) VALUES ('1', 'x', 1, 'brown fox')")
    db.execute("INSERT INTO t (_key, a, d) VALUES ('2', 'y', 'w')")
    db.execute("INSERT INTO t (_key, b, d, c) VALUES ('3', 3, 'only', 'brown cow')")
    db.execute("CREATE INDEX ON t USING btree (a)")
    db.execute("CREATE INDEX ON t USING btree (b)")
    db.execute("CREATE INDEX ON t USING gin (c)")
    db.execute("CREATE INDEX ON t USING bm25 (c)")
    db.execute("CREATE TABLE other (x TEXT)")
    db.execute("INSERT INTO loose (_key) VALUES ('1')")


def docs(db, prefix="t/"):
    out = {}
    for slug in sorted(db.all_slugs()):
        if slug.startswith(prefix):
            doc = json.loads(db.get(slug))
            for k in TIMES:
                doc.pop(k, None)
            out[slug] = doc
    return out


def rows(db, sql):
    return sorted(h.slug for h in db.query(sql))


def uses_index(db, sql):
    return any(json.loads(h.payload).get("step") == "Index Scan" for h in db.explain(sql))


@pytest.mark.parametrize("sql, count, changed", [
    ("ALTER TABLE t ADD COLUMN e TEXT", 0, {}),
    ("ALTER TABLE t DROP COLUMN a", 2, {"t/1": {"a": None}, "t/2": {"a": None}}),
    ("ALTER TABLE t DROP COLUMN IF EXISTS zz", 0, {}),
    # t/2 holds a and d: one d with a's value; t/3 holds only d and keeps it.
    ("ALTER TABLE t RENAME COLUMN a TO d", 2,
     {"t/1": {"a": None, "d": "x"}, "t/2": {"a": None, "d": "y"}}),
    ("ALTER TABLE t ALTER COLUMN b TYPE TEXT", 0, {}),
])
def test_column_operations(sql, count, changed):
    db = DB()
    seed(db)
    before = docs(db)
    assert db.execute(sql) == count
    expected = json.loads(json.dumps(before))
    for slug, edits in changed.items():
        for key, value in edits.items():
            if value is None:
                expected[slug].pop(key, None)
            else:
                expected[slug][key] = value
    assert docs(db) == expected


def test_rename_column_moves_the_sorted_index():
    db = DB()
    seed(db)
    db.execute("ALTER TABLE t RENAME COLUMN a TO d")
    assert uses_index(db, "SELECT * FROM t WHERE d = 'x'")
    assert rows(db, "SELECT * FROM t WHERE d = 'x'") == ["t/1"]
    # t/3 held only d: the moved index has it under its own value.
    assert rows(db, "SELECT * FROM t WHERE d = 'only'") == ["t/3"]
    assert rows(db, "SELECT * FROM t WHERE d = 'y'") == ["t/2"]


@pytest.mark.parametrize("commit", [False, True])
def test_rename_column_renames_it_in_generated_columns(tmp_path, commit):
    """A generated column that reads a renamed column goes on reading it under its new name,
    live, inside a transaction and after a reopen from the log or a checkpoint; the old name
    is text no document holds any more."""
    path = str(tmp_path / "db")

    def labels(db):
        return {h.slug: json.loads(h.payload).get("label") for h in
                db.query("SELECT * FROM g")}

    with DB(path) as db:
        db.execute("CREATE TABLE g (b TEXT, n TEXT, label TEXT GENERATED AS "
                   "(CONCAT_WS('-', UPPER(b), COALESCE(n, b))))")
        db.execute("INSERT INTO g (_key, b, n) VALUES ('1', 'ab', 'x')")
        if commit:
            db.execute("BEGIN")
        db.execute("ALTER TABLE g RENAME COLUMN b TO c")
        if commit:
            db.execute("COMMIT")
        db.execute("INSERT INTO g (_key, c) VALUES ('2', 'cd')")
        db.execute("UPDATE g SET c = 'ef' WHERE _key = '1'")
        want = {"g/1": "EF-x", "g/2": "CD-cd"}
        assert labels(db) == want
    with DB(path) as db:
        db.execute("INSERT INTO g (_key, c) VALUES ('3', 'gh')")
        want["g/3"] = "GH-gh"
        assert labels(db) == want
        db.compact()
    with DB(path) as db:
        db.execute("UPDATE g SET n = 'y' WHERE _key = '2'")
        want["g/2"] = "CD-y"
        assert labels(db) == want


def test_rename_table():
    db = DB()
    seed(db)
    assert db.execute("ALTER TABLE t RENAME TO n") == 3
    assert sorted(db.all_slugs()) == ["loose/1", "t/1", "t/2", "t/3"]  # slugs stay
    assert {d["_collection"] for d in docs(db).values()} == {"n"}
    assert rows(db, "SELECT * FROM n WHERE b = 3") == ["t/3"]
    assert uses_index(db, "SELECT * FROM n WHERE b = 3")
    assert rows(db, "SELECT * FROM t") == []
    assert db.schema_ddl("t") is None
    assert db.schema_ddl("n").startswith("CREATE TABLE n (")


@pytest.mark.parametrize("sql, message", [
    ("ALTER TABLE t ADD COLUMN a TEXT", "column 'a' already exists in 't'"),
    ("ALTER TABLE t DROP COLUMN zz", "column 'zz' does not exist in 't'"),
    ("ALTER TABLE t DROP COLUMN d", "column 'd' does not exist in 't'"),  # held, not declared
    ("ALTER TABLE t RENAME COLUMN a TO a", "column 'a' already exists in 't'"),
    ("ALTER TABLE t RENAME COLUMN q TO r", "column 'q' does not exist in 't'"),
    ("ALTER TABLE t RENAME TO other", "table 'other' already exists"),
    ("ALTER TABLE t RENAME TO loose", "table 'loose' already exists"),
    ("ALTER TABLE t ALTER COLUMN zz TYPE TEXT", "column 'zz' does not exist in 't'"),
    ("ALTER TABLE nope ADD COLUMN e TEXT", "table 'nope' does not exist"),
    ("ALTER TABLE t DROP COLUMN _key",
     "column '_key' is kept by the system and cannot be dropped or renamed"),
    ("ALTER TABLE t RENAME COLUMN _created_unix TO born",
     "column '_created_unix' is kept by the system and cannot be dropped or renamed"),
])
def test_refusals_change_nothing_and_log_nothing(tmp_path, sql, message):
    with DB(str(tmp_path / "db")) as db:
        seed(db)
        before = docs(db)
        ddl = db.schema_ddl("t")
        size = os.path.getsize(tmp_path / "db" / "wal.log")
        with pytest.raises(OSError) as err:
            db.execute(sql)
        assert str(err.value) == f"invalid value: {message}"
        assert os.path.getsize(tmp_path / "db" / "wal.log") == size
        assert docs(db) == before
        assert db.schema_ddl("t") == ddl


def text_answers(db, field, table="t"):
    return (db.bm25_search(field, "brown", 10),
            rows(db, f"SELECT * FROM {table} WHERE {field} LIKE '%brown%'"),
            rows(db, f"SELECT * FROM {table} WHERE {field} ILIKE '%COW%'"))


def test_rename_column_text_indexes_answer_as_a_fresh_build():
    db = DB()
    seed(db)
    assert db.execute("ALTER TABLE t RENAME COLUMN c TO body") == 2
    fresh = DB()
    fresh.execute("CREATE TABLE t (a TEXT, b INTEGER, body TEXT)")
    for slug, doc in docs(db).items():
        fresh.put(slug, json.dumps(doc))
    fresh.execute("CREATE INDEX ON t USING gin (body)")
    fresh.execute("CREATE INDEX ON t USING bm25 (body)")
    got = text_answers(db, "body")
    assert got == text_answers(fresh, "body")
    assert sorted(slug for slug, _ in got[0]) == ["t/1", "t/3"]
    assert got[1] == ["t/1", "t/3"] and got[2] == ["t/3"]
    # Nothing declares c any more: its index went with the declaration.
    assert db.bm25_search("c", "brown", 10) == []


def state(db):
    return (docs(db, ""), db.schema_ddl("t"), db.schema_ddl("n"),
            text_answers(db, "c") if db.schema_ddl("t") and "c TEXT" in db.schema_ddl("t") else None,
            rows(db, "SELECT * FROM t WHERE b >= 1"), rows(db, "SELECT * FROM n WHERE b >= 1"))


@pytest.mark.parametrize("paged", [False, True], ids=["plain", "paged"])
@pytest.mark.parametrize("sql", [
    "ALTER TABLE t ADD COLUMN e TEXT",
    "ALTER TABLE t DROP COLUMN c",
    "ALTER TABLE t RENAME COLUMN a TO d",
    "ALTER TABLE t RENAME TO n",
    "ALTER TABLE t ALTER COLUMN b TYPE TEXT",
])
def test_each_operation_survives_reopen_and_compact(tmp_path, sql, paged):
    path = str(tmp_path / "db")
    with DB(path) as db:
        seed(db)
        db.compact()  # the documents then lie in the files a paged open maps
    opener = DB.open_paged if paged else DB
    with opener(path) as db:
        db.execute(sql)
        expected = state(db)
    with DB(path) as db:
        assert state(db) == expected
        db.compact()
    with opener(path) as db:
        assert state(db) == expected


def test_inside_a_transaction_it_runs_at_commit():
    db = DB()
    seed(db)
    db.execute("BEGIN")
    assert db.execute("ALTER TABLE t DROP COLUMN a") == 0
    assert "a" in docs(db)["t/1"]
    assert db.execute("COMMIT") == 2
    assert "a" not in docs(db)["t/1"]


@pytest.mark.parametrize("sql", ["ALTER TABLE t DROP COLUMN a", "ALTER TABLE t RENAME TO n",
                                 "ALTER TABLE t RENAME COLUMN c TO body"])
def test_a_failed_commit_takes_the_alter_back(tmp_path, sql):
    with DB(str(tmp_path / "db")) as db:
        seed(db)
        before = (docs(db), db.schema_ddl("t"), text_answers(db, "c"),
                  rows(db, "SELECT * FROM t WHERE a = 'x'"))
        db.execute("BEGIN")
        db.execute(sql)
        db.execute("DROP TABLE nope")
        with pytest.raises(OSError):
            db.execute("COMMIT")
        after = (docs(db), db.schema_ddl("t"), text_answers(db, "c"),
                 rows(db, "SELECT * FROM t WHERE a = 'x'"))
        assert after == before
        assert db.schema_ddl("n") is None
    with DB(str(tmp_path / "db")) as db:
        assert docs(db) == before[0]


def twin_and_compacted(tmp_path, load):
    """An in-memory twin and a durable database, both loaded by `load`; the durable one
    compacted, so that its documents lie in its files. Returns (twin, path)."""
    twin = DB()
    load(twin)
    path = str(tmp_path / "db")
    with DB(path) as db:
        load(db)
        db.compact()
    return twin, path


def test_drop_column_over_compacted_documents_leaves_what_it_leaves_in_memory(tmp_path):
    """After COMPACT the documents are stored in their binary form; dropping a column from
    them must leave the documents, the count and the geometry answers that dropping it from
    the documents as first written does."""
    area = {"type": "Polygon", "coordinates": [[[0, 0], [0, 2], [2, 2], [2, 0], [0, 0]]]}
    bodies = {
        "t/1": {"g": area, "n": 1, "s": "kept", "deep": {"g": 5}},
        "t/2": {"n": 2, "s": "no g here"},
        "t/3": {"g": "a string", "n": 3.5, "s": "ünïcode", "list": [1, "two", None, True]},
        "t/4": {"g": None, "z": {"type": "Point", "coordinates": [1, 1]}},
        "u/1": {"g": area},  # another table: untouched
    }

    def load(db):
        db.execute("CREATE TABLE t (g GEO, n REAL, s TEXT)")
        db.execute("CREATE TABLE u (g GEO)")
        for slug, body in bodies.items():
            db.put(slug, json.dumps(dict(body, _collection=slug.split("/")[0])))

    def seen(db):
        return (docs(db, ""),
                rows(db, "SELECT * FROM t WHERE ST_DWITHIN(g, POINT(1 1), 1000)"),
                rows(db, "SELECT * FROM t WHERE ST_DWITHIN(z, POINT(1 1), 1000)"),
                rows(db, "SELECT * FROM u WHERE ST_DWITHIN(g, POINT(1 1), 1000)"))

    twin, path = twin_and_compacted(tmp_path, load)
    with DB(path) as db:
        assert db.execute("ALTER TABLE t DROP COLUMN g") == twin.execute(
            "ALTER TABLE t DROP COLUMN g") == 3
        assert seen(db) == seen(twin)
        assert "g" not in docs(db)["t/1"] and docs(db, "u/")["u/1"]["g"] == area
    with DB(path) as db:
        assert seen(db) == seen(twin)
        db.compact()
    with DB.open_paged(path) as db:
        assert seen(db) == seen(twin)


@pytest.mark.parametrize("forced", ["0", "1"], ids=["morsels_per_core", "morsels_of_three"])
def test_rewrites_read_what_the_rewrite_before_them_wrote(tmp_path, monkeypatch, forced):
    """Each ALTER below rewrites documents the one before it appended past the file's map,
    more of them than one read of the file takes in, one larger than such a read, and
    documents of another table among them; every document must come out as in memory. The
    documents are rewritten on every core, each morsel reading the file on its own."""
    monkeypatch.setenv("QV_FORCE_PARALLEL_SCAN", forced)
    def load(db):
        db.execute("CREATE TABLE t (a TEXT, b INTEGER, c TEXT)")
        pairs = []
        for i in range(2500):
            pairs.append((f"t/{i}", json.dumps({"_collection": "t", "a": f"a{i}", "b": i,
                                                "c": f"{i} " + "word " * 120})))
            if i % 7 == 0:
                pairs.append((f"u/{i}", json.dumps({"_collection": "u", "a": f"u{i}"})))
        pairs.append(("t/big", json.dumps({"_collection": "t", "a": "big", "c": "x" * 1_200_000})))
        db.put_many(pairs)

    steps = ["ALTER TABLE t RENAME COLUMN a TO d", "ALTER TABLE t DROP COLUMN b",
             "ALTER TABLE t RENAME TO n", "ALTER TABLE n DROP COLUMN d"]
    twin, path = twin_and_compacted(tmp_path, load)
    with DB(path) as db:
        for sql in steps:
            assert db.execute(sql) == twin.execute(sql)
            assert docs(db, "") == docs(twin, "")
    with DB(path) as db:
        assert docs(db, "") == docs(twin, "")
        big = docs(db, "")["t/big"]
        assert big["_collection"] == "n" and "d" not in big and len(big["c"]) == 1_200_000


def on_every_road(path, make, check):
    """`make` on a durable directory, then `check` live, after an open that replays the log,
    and after a checkpoint and an open."""
    with DB(path) as db:
        make(db)
        check(db)
    with DB(path) as db:
        check(db)
        db.compact()
    with DB(path) as db:
        check(db)


def test_a_column_a_generated_column_reads_cannot_be_dropped(tmp_path):
    def make(db):
        db.execute("CREATE TABLE people (first TEXT, last TEXT, "
                   "full TEXT GENERATED AS (CONCAT_WS(' ', first, last)), "
                   "shout TEXT GENERATED AS (UPPER(last)))")
        db.execute("INSERT INTO people (_key, first, last) VALUES ('ada', 'Ada', 'Lovelace')")
        assert db.execute("ALTER TABLE people DROP COLUMN shout") == 1  # nothing reads it

    def check(db):
        for column in ("last", "first"):
            with pytest.raises(OSError) as err:
                db.execute(f"ALTER TABLE people DROP COLUMN {column}")
            assert str(err.value) == (f"invalid value: cannot drop column '{column}' of 'people': "
                                      "generated column 'full' reads it")
        assert "last TEXT" in db.schema_ddl("people")
        db.execute("UPDATE people SET first = 'Ada2' WHERE _key = 'ada'")
        doc = json.loads(db.get("people/ada"))
        assert (doc["full"], "shout" in doc) == ("Ada2 Lovelace", False)
        db.execute("UPDATE people SET first = 'Ada' WHERE _key = 'ada'")
    on_every_road(str(tmp_path / "db"), make, check)


LONG_BODY = "start of the long body " + "y" * 70_000  # kept as checked JSON text


@pytest.mark.parametrize("sql", [
    "ALTER TABLE t DROP COLUMN body",
    "ALTER TABLE t RENAME COLUMN body TO text",
    "ALTER TABLE t RENAME TO t2",
    "CREATE MATERIALIZED VIEW mv AS SELECT _key, body FROM t",
])
def test_a_statement_a_damaged_document_refuses_leaves_nothing_in_the_log(tmp_path, sql):
    """The statement reads the damaged document and raises: an open with the file mended
    (restored from a copy) must not apply it from the log."""
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.execute("CREATE TABLE t (body TEXT, n INTEGER)")
        for i in range(5):
            body = LONG_BODY if i == 2 else f"body {i}"
            db.put(f"t/k{i}", json.dumps({"_collection": "t", "body": body, "n": i}))
        db.compact()
        ddl = db.schema_ddl("t")
    good = (path / "payloads.bin").read_bytes()
    data = bytearray(good)
    data[data.index(b"start of the long body") + 30] ^= 0x01
    (path / "payloads.bin").write_bytes(bytes(data))

    def unchanged(db):
        assert (db.schema_ddl("t"), db.schema_ddl("t2")) == (ddl, None)
        with pytest.raises(OSError, match="no materialized view named 'mv'"):
            db.execute("REFRESH VIEW mv")
        assert db.query("SELECT * FROM mv") == []

    with DB(str(path)) as db:
        with pytest.raises(OSError, match="document 't/k2' is damaged"):
            db.execute(sql)
        unchanged(db)
    (path / "payloads.bin").write_bytes(good)
    for compact in (True, False):
        with DB(str(path)) as db:
            unchanged(db)
            assert [json.loads(db.get(f"t/k{i}"))["body"][:6] for i in range(5)] == [
                "body 0", "body 1", "start ", "body 3", "body 4"]
            if compact:
                db.compact()
