"""Statements through DB.execute: rows affected, transactions that commit whole or not at
all, the log settings, and the messages of misuse."""
import json
import os
import re

import pytest

from quorvel import DB

KINDS = ("INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, "
         "or ROLLBACK")


def seed(db, n=5):
    for i in range(n):
        db.put(f"u/{i}", json.dumps({"_collection": "u", "age": i}))
    db.link_meta("u/0", "u/1", "knows", '{"w": 1}')
    db.link("u/1", "u/2", "knows")


def slugs(db):
    return sorted(h.slug for h in db.query("SELECT * FROM u"))


def edges(db):
    out = []
    for s in db.all_slugs():
        out += [(h.from_slug, h.to_slug, h.edge_type, h.meta_json) for h in db.edges_from(s)]
    return sorted(out, key=repr)


def state(db):
    return slugs(db), edges(db)


@pytest.mark.parametrize("sql, params, rows", [
    ("DELETE FROM u WHERE age >= $1", [3], 2),
    ("DELETE FROM u", None, 5),
    ("DELETE FROM nothing", None, 0),
    ("INSERT ('u/0')-[:likes]->('u/3'), ('u/1')-[:likes {x: 1}]->('u/3')", None, 2),
    ("DELETE ('u/3')-[:knows]->('u/4')", None, 1),
    ("UPDATE ('u/0')-[:knows]->('u/1') SET w = $1", [7], 1),
    ("UPDATE ('u/3')-[:knows]->('u/4') SET w = 7", None, 0),
    ("MATCH (p:u) WHERE p.age >= 1 INSERT (p)-[:likes]->('u/0')", None, 4),
    ("MATCH (p:u) WHERE p.age > 100 INSERT (p)-[:likes]->('u/0')", None, 0),
    ("COMPACT", None, 0),
    ("SET WAL_FORMAT = json", None, 0),
    ("SET WAL_SYNC = os", None, 0),
])
def test_rows_affected(sql, params, rows):
    db = DB()
    seed(db)
    assert db.execute(sql, params) == rows


def whole_table(db, other, search, body_of=lambda i: f"word{i} common"):
    if search:
        db.execute("CREATE INDEX ON u USING search (body)")
    for i in range(40):
        db.put(f"u/{i}", json.dumps({"_collection": "u", "_key": str(i), "body": body_of(i)}))
    if other == "collection":
        db.put("v/0", json.dumps({"_collection": "v", "body": "common"}))
    elif other == "no collection":
        db.put("w", json.dumps({"body": "common"}))


@pytest.mark.parametrize("other", [None, "collection", "no collection"])
@pytest.mark.parametrize("search", [False, True])
@pytest.mark.parametrize("in_transaction", [False, True])
def test_delete_of_a_whole_table_leaves_no_trace(other, search, in_transaction):
    # A table that is the whole database empties at once; beside anything else, or inside a
    # transaction, row by row. Both must leave the same database behind.
    db = DB()
    whole_table(db, other, search)
    if in_transaction:
        db.execute("BEGIN")
        db.execute("DELETE FROM u")  # counted at COMMIT
        db.execute("COMMIT")
    else:
        assert db.execute("DELETE FROM u") == 40
    left = {None: [], "collection": ["v/0"], "no collection": ["w"]}[other]
    assert sorted(db.all_slugs()) == left
    assert db.node_count() == len(left)
    assert db.get("u/3") is None and not db.contains("u/3")
    assert db.query("SELECT * FROM u WHERE _key = '3'") == []
    assert db.query("SELECT COUNT(*) AS n FROM u")[0].payload == '{"n":0}'
    assert db.collection_names() == (["v"] if other == "collection" else [])
    if search:
        assert db.query("SELECT * FROM u WHERE SEARCH('common')") == []
    assert db.execute("DELETE FROM u") == 0
    # The table fills again from nothing, its old keys among the new rows.
    db.put("u/3", json.dumps({"_collection": "u", "_key": "3", "body": "again common"}))
    db.execute("INSERT INTO u (_key, body) VALUES ('x', 'new common')")
    assert slugs(db) == ["u/3", "u/x"]
    assert db.query("SELECT * FROM u WHERE _key = '3'")[0].slug == "u/3"
    if search:
        assert sorted(h.slug for h in db.query("SELECT * FROM u WHERE SEARCH('common')")) == [
            "u/3", "u/x"]
    assert db.execute("DELETE FROM u") == 2
    assert sorted(db.all_slugs()) == left


def test_edge_statements_change_the_graph():
    db = DB()
    seed(db)
    db.execute("DELETE ('u/0')-[:knows {w: 2}]->('u/1')")
    assert len(db.edges_from("u/0")) == 1
    db.execute("UPDATE ('u/0')-[:knows]->('u/1') SET w = 5, tag = 'x'")
    assert json.loads(db.edges_from("u/0")[0].meta_json) == {"w": 5, "tag": "x"}
    db.execute("DELETE ('u/0')-[:knows {w: 5}]->('u/1')")
    assert db.edges_from("u/0") == []
    db.execute("MATCH (p:u) WHERE p.age >= 3 INSERT (p)-[:likes {s: 1}]->('u/0')")
    assert sorted(h.from_slug for h in db.edges_to("u/0")) == ["u/3", "u/4"]


@pytest.mark.parametrize("sql, message", [
    ("SELECT * FROM u", f"expected {KINDS}, got `Kw(Select)`"),
    ("", f"unexpected end of input, expected {KINDS}"),
    ("COMMIT", "transaction error: COMMIT without an active transaction"),
    ("ROLLBACK", "transaction error: ROLLBACK without an active transaction"),
    ("ALTER TABLE t DROP COLUMN a", "invalid value: table 't' does not exist"),
])
def test_messages(sql, message):
    with pytest.raises(OSError) as err:
        DB().execute(sql)
    assert str(err.value) == message


class Text(str):
    pass


@pytest.mark.parametrize("value, stored", [
    ("x", "x"), (Text("y"), "y"), ("", ""), (1.5, 1.5), (float("nan"), None),
    (float("-inf"), None), (None, None), (True, True), (7, 7), (2**64 - 1, 2**64 - 1),
])
def test_parameters_are_stored_as_their_json_values(value, stored):
    db = DB()
    assert db.execute("INSERT INTO p (_key, v) VALUES ('k', $1)", [value]) == 1
    assert json.loads(db.get("p/k"))["v"] == stored


def test_a_text_run_again_binds_its_new_parameters():
    db = DB()
    sql = "INSERT INTO r (_key, n) VALUES ($1, $2)"
    for i in range(3):
        db.execute(sql, [f"k{i}", i])
    for i in range(40):  # more texts than are kept at once, then the first one again
        db.execute(f"INSERT INTO r (_key, n) VALUES ('t{i}', {i})")
    db.execute(sql, ["k9", 9])
    got = {json.loads(h.payload)["_key"]: json.loads(h.payload)["n"]
           for h in db.query("SELECT * FROM r WHERE n < 10")}
    assert got == {"k0": 0, "k1": 1, "k2": 2, "k9": 9, **{f"t{i}": i for i in range(10)}}
    for _ in range(2):
        with pytest.raises(OSError, match=r"^parameter \$2 out of range \(only 1"):
            db.execute("INSERT INTO r (_key) VALUES ($2)", ["a"])
    view = "CREATE MATERIALIZED VIEW v AS SELECT * FROM r WHERE n < 2"
    assert [db.execute(view) for _ in range(2)] == [4, 4]
    db.execute("DELETE FROM r WHERE n = 0")
    assert [db.execute("REFRESH VIEW v") for _ in range(2)] == [2, 2]


def test_transaction_buffers_counts_and_refuses_nesting():
    db = DB()
    seed(db)
    assert db.execute("BEGIN") == 0
    assert db.execute("DELETE FROM u WHERE age >= 2") == 0
    assert db.execute("INSERT ('u/0')-[:x]->('u/1'), ('u/1')-[:x]->('u/0')") == 0
    assert db.execute("DROP TABLE nope") == 0  # its error waits for COMMIT
    with pytest.raises(OSError, match=r"^transaction error: BEGIN inside an active transaction "
                                      r"\(nested BEGIN not supported\)$"):
        db.execute("BEGIN")
    assert slugs(db) == ["u/0", "u/1", "u/2", "u/3", "u/4"]
    db.execute("ROLLBACK")
    db.execute("BEGIN")
    db.execute("DELETE FROM u WHERE age >= 2")
    db.execute("INSERT ('u/0')-[:x]->('u/1'), ('u/1')-[:x]->('u/0')")
    assert db.execute("COMMIT") == 5
    assert slugs(db) == ["u/0", "u/1"]


def test_failed_commit_leaves_nothing_and_later_writes_survive(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        seed(db)
        before = state(db)
        log_size = os.path.getsize(os.path.join(path, "wal.log"))
        db.execute("BEGIN")
        db.execute("DELETE FROM u WHERE age >= 3")
        db.execute("INSERT ('u/0')-[:x]->('u/4')")
        db.execute("UPDATE ('u/0')-[:knows]->('u/1') SET w = 9")
        db.execute("DROP TABLE nope")
        db.execute("DELETE FROM u")
        with pytest.raises(OSError, match="^invalid value: table 'nope' does not exist$"):
            db.execute("COMMIT")
        assert state(db) == before
        assert os.path.getsize(os.path.join(path, "wal.log")) == log_size
        with pytest.raises(OSError, match="COMMIT without an active transaction"):
            db.execute("COMMIT")
        db.execute("DELETE FROM u WHERE age = 4")
        after = state(db)
    with DB(path) as db:
        assert state(db) == after
        db.execute("COMPACT")
    with DB(path) as db:
        assert state(db) == after


def test_committed_and_open_transactions_across_reopen(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        seed(db)
        db.execute("BEGIN")
        db.execute("DELETE FROM u WHERE age = 0")
        db.execute("INSERT ('u/1')-[:x]->('u/3')")
        assert db.execute("COMMIT") == 2
        committed = state(db)
        db.execute("BEGIN")
        db.execute("DELETE FROM u")  # still open at close
    with DB(path) as db:
        assert state(db) == committed


def test_read_only_database(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        seed(db)
    db = DB.open_read_only(path)
    for sql in ["DELETE FROM u", "INSERT ('u/0')-[:x]->('u/1')", "COMPACT", "SET WAL_FORMAT = json",
                "SET WAL_MODE = logical", "SET WAL_SYNC = os", "BEGIN"]:
        with pytest.raises(OSError, match="^database is read-only$"):
            db.execute(sql)
    with pytest.raises(OSError, match="COMMIT without an active transaction"):
        db.execute("COMMIT")
    assert len(slugs(db)) == 5
    db.close()


def test_set_wal_format_rewrites_the_log_header(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        seed(db)
        assert db.execute("set wal_format = JSON") == 0
        with open(os.path.join(path, "wal.log"), "rb") as f:
            assert f.read(4) == b"QVWJ"
        assert db.execute("SET WAL_FORMAT = binary") == 0
        with open(os.path.join(path, "wal.log"), "rb") as f:
            assert f.read(8) == b"QVWB\x01\x00\x00\x00"
        db.execute("DELETE FROM u WHERE age = 1")
    with DB(path) as db:
        assert slugs(db) == ["u/0", "u/2", "u/3", "u/4"]


def test_execute_on_closed_db_and_bad_arguments():
    db = DB()
    with pytest.raises(TypeError):
        db.execute(5)
    db.close()
    with pytest.raises(OSError, match="^DB is closed$"):
        db.execute("BEGIN")


@pytest.mark.parametrize("sql, word", [
    ("BEGIN; DELETE FROM u", "Kw(Delete)"),
    ("COMMIT; DELETE FROM u", "Kw(Delete)"),
    ("ROLLBACK DELETE FROM u", "Kw(Delete)"),
    ("COMPACT; DROP TABLE u", "Kw(Drop)"),
])
def test_nothing_follows_a_one_word_statement(sql, word):
    db = DB()
    seed(db)
    with pytest.raises(OSError, match=f"^expected end of statement, got `{re.escape(word)}`$"):
        db.execute(sql)
    assert len(slugs(db)) == 5
    assert db.execute("BEGIN TRANSACTION;") == 0
    assert db.execute("ROLLBACK WORK") == 0


def test_a_parenthesised_view_query_populates():
    db = DB()
    seed(db)
    assert db.execute("CREATE MATERIALIZED VIEW old AS(SELECT * FROM u WHERE age >= 3)") == 2
    assert db.execute("CREATE MATERIALIZED VIEW young AS ( (SELECT * FROM u WHERE age < 1) )") == 1
    db.put("u/9", json.dumps({"_collection": "u", "age": 9}))
    assert db.execute("REFRESH VIEW old") == 3


def test_printed_ddl_reads_back_to_the_same_schema(tmp_path):
    db = DB()
    db.execute("CREATE TABLE t (a TEXT, n INTEGER)")
    with pytest.raises(OSError, match="^invalid value: column 'id' cannot be a PRIMARY KEY: "
                                      "a table's key is _key$"):
        db.execute("ALTER TABLE t ADD COLUMN id TEXT PRIMARY KEY")
    db.execute("ALTER TABLE t ADD COLUMN id TEXT NOT NULL")
    ddl = db.schema_ddl("t")
    other = DB()
    assert other.execute(ddl) == 1
    assert other.schema_ddl("t") == ddl
