"""Filters on "_key" and "_id" read the members as SELECT shows them, also where a document
holds a "_key" or "_id" of its own that its slug does not say ("a/x" holding "_key": "y")."""
import json

import pytest

from quorvel import DB

# "a/x" keeps the caller's own "_key" and "_id"; "a/y" has the key "y" from its slug, so a
# filter on 'y' finds both; "b/v" is a member of "a" under another collection's slug.
DOCS = [
    ("a/x", {"_collection": "a", "_key": "y", "_id": "zz", "n": 1}),
    ("a/y", {"_collection": "a", "n": 2}),
    ("a/z", {"_collection": "a", "n": 3}),
    ("b/v", {"_collection": "a", "_key": "z", "n": 4}),
]

# Each filter with what it keeps, read from the members a whole scan shows.
FILTERS = [
    ("_key = 'y'", lambda d: d.get("_key") == "y"),
    ("_key = 'x'", lambda d: d.get("_key") == "x"),
    ("_key = 'z'", lambda d: d.get("_key") == "z"),
    ("_key = 'v'", lambda d: d.get("_key") == "v"),
    ("_key IN ('y', 'q')", lambda d: d.get("_key") in ("y", "q")),
    ("_key = 'y' AND n = 1", lambda d: d.get("_key") == "y" and d.get("n") == 1),
    ("_id = 'a/x'", lambda d: d.get("_id") == "a/x"),
    ("_id = 'zz'", lambda d: d.get("_id") == "zz"),
    ("_id = 'a/y'", lambda d: d.get("_id") == "a/y"),
]


def check_filters(db, table="a"):
    rows = {r.slug: json.loads(r.payload) for r in db.query(f"SELECT * FROM {table}")}
    assert rows, "the fixture's collection is empty"
    for f, keeps in FILTERS:
        want = sorted(s for s, d in rows.items() if keeps(d))
        got = sorted(r.slug for r in db.query(f"SELECT * FROM {table} WHERE {f}"))
        assert got == want, f
    # The fixture does reach the shortcut's blind spot: 'y' names two documents.
    assert len(db.query(f"SELECT * FROM {table} WHERE _key = 'y'")) == 2


def fill(db):
    for slug, doc in DOCS:
        db.put(slug, json.dumps(doc))


def reopened(tmp_path, compact, paged=False):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db)
        if compact:
            db.compact()
    return DB.open_paged(path) if paged else DB(path)


@pytest.mark.parametrize("mode", ["memory", "indexed", "log", "checkpoint", "paged",
                                  "paged_log", "batch"])
def test_key_and_id_filters_read_the_members(tmp_path, mode):
    if mode == "memory":
        db = DB()
        fill(db)
    elif mode == "indexed":
        db = DB()
        fill(db)
        db.execute("CREATE INDEX ON a USING btree (_key)")
        db.execute("CREATE INDEX ON a USING btree (_id)")
    elif mode == "batch":
        db = DB()
        db.put_many([(s, json.dumps(d)) for s, d in DOCS])
    elif mode == "paged_log":
        # The odd document put since the checkpoint the paged open serves from.
        path = str(tmp_path / "db")
        with DB(path) as first:
            for slug, doc in DOCS[1:]:
                first.put(slug, json.dumps(doc))
            first.compact()
            first.put(*(lambda s, d: (s, json.dumps(d)))(*DOCS[0]))
        db = DB.open_paged(path)
    else:
        db = reopened(tmp_path, compact=mode != "log", paged=mode == "paged")
    with db:
        check_filters(db)


@pytest.mark.parametrize("paged", [False, True])
def test_a_collection_gains_its_odd_document_after_being_asked(tmp_path, paged):
    path = str(tmp_path / "db")
    with DB(path) as db:
        for slug, doc in DOCS[1:]:
            db.put(slug, json.dumps(doc))
        db.compact()
    with (DB.open_paged(path) if paged else DB(path)) as db:
        assert [r.slug for r in db.query("SELECT * FROM a WHERE _key = 'y'")] == ["a/y"]
        db.put("a/x", json.dumps(DOCS[0][1]))
        check_filters(db)
        # A removal leaves the answers right whether or not another odd document remains.
        db.remove("a/x")
        assert [r.slug for r in db.query("SELECT * FROM a WHERE _key = 'y'")] == ["a/y"]
        # Each collection below is asked while it holds no odd document. A batch larger
        # than what the node table remembers of its changes:
        db.put("c/y", json.dumps({"_collection": "c"}))
        db.put("d/n5", json.dumps({"_collection": "d"}))
        assert len(db.query("SELECT * FROM c WHERE _key = 'y'")) == 1
        assert len(db.query("SELECT * FROM d WHERE _key = 'n5'")) == 1
        batch = [(f"c/n{i}", json.dumps({"_collection": "c", "n": i})) for i in range(600)]
        batch.insert(300, ("c/q", json.dumps({"_collection": "c", "_key": "y"})))
        db.put_many(batch)
        want = ["c/q", "c/y"]
        assert sorted(r.slug for r in db.query("SELECT * FROM c WHERE _key = 'y'")) == want
        # A checkpoint, then a write.
        db.compact()
        assert sorted(r.slug for r in db.query("SELECT * FROM c WHERE _key = 'y'")) == want
        db.put("d/r", json.dumps({"_collection": "d", "_key": "n5"}))
        assert sorted(r.slug for r in db.query("SELECT * FROM d WHERE _key = 'n5'")) == [
            "d/n5", "d/r"]


def test_rename_keeps_the_odd_documents_found():
    db = DB()
    db.execute("CREATE TABLE t (n INTEGER)")
    db.put("t/x", json.dumps({"_collection": "t", "_key": "y", "n": 1}))
    db.put("t/y", json.dumps({"_collection": "t", "n": 2}))
    assert len(db.query("SELECT * FROM t WHERE _key = 'y'")) == 2
    assert db.query("SELECT * FROM s WHERE _key = 'y'") == []  # known empty before the rename
    db.execute("ALTER TABLE t RENAME TO s")
    rows = {json.loads(r.payload)["n"] for r in db.query("SELECT * FROM s WHERE _key = 'y'")}
    assert rows == {1, 2}


@pytest.mark.parametrize("in_transaction", [False, True])
def test_update_and_delete_by_key_reach_every_document_with_that_member(in_transaction):
    db = DB()
    fill(db)

    def run(sql):
        if in_transaction:
            db.execute("BEGIN")
            db.execute(sql)
            db.execute("COMMIT")
        else:
            db.execute(sql)

    run("UPDATE a SET m = 1 WHERE _key = 'y'")
    marked = sorted(r.slug for r in db.query("SELECT * FROM a WHERE m = 1"))
    assert marked == ["a/x", "a/y"]
    run("UPDATE a SET m = 2 WHERE _key = 'x'")
    assert db.query("SELECT * FROM a WHERE m = 2") == []
    run("DELETE FROM a WHERE _key = 'x'")
    assert db.contains("a/x")
    run("DELETE FROM a WHERE _key = 'y'")
    assert not db.contains("a/x") and not db.contains("a/y")
    assert sorted(r.slug for r in db.query("SELECT * FROM a")) == ["a/z", "b/v"]


def test_prepared_key_lookup_reads_the_member():
    db = DB()
    fill(db)
    stmt = db.prepare("SELECT * FROM a WHERE _key = $1")
    assert sorted(r.slug for r in db.query_prepared(stmt, ["y"])) == ["a/x", "a/y"]
    assert db.query_prepared(stmt, ["x"]) == []
