"""Transactions keep their word: a COMMIT whose statement fails leaves the database as it was
before BEGIN (documents, vectors, catalog, index answers), in memory, after a reopen and after
COMPACT and a reopen; and the statements of a COMMIT see what the earlier ones wrote."""
import json
import os
import random
import re
import subprocess
import sys

import pytest

from quorvel import DB
from shrinking import drop_while_failing
from case_rounds import rounds

SEED = [
    "CREATE TABLE people (name TEXT, bio TEXT, age INTEGER, emb VECTOR)",
    "INSERT INTO people (_key, name, bio, age, emb) VALUES "
    "('p1', 'Ann', 'quick brown fox', 30, [1, 0]), ('p2', 'Bob', 'lazy dog', 40, [0, 1]), "
    "('p3', 'Cy', 'fox and dog', 50, [1, 1])",
    "INSERT INTO other (_key, note) VALUES ('o1', 'fox den')",
    "CREATE INDEX ON people USING bm25 (bio)",
    "CREATE INDEX ON people USING btree (age)",
    "CREATE INDEX ON people USING hnsw (emb)",
    "CREATE INDEX ON people USING gist (bio)",
    "INSERT ('people/p1')-[:knows]->('people/p2'), ('people/p1')-[:knows]->('people/p3'), "
    "('people/p2')-[:knows]->('people/p1')",
]

QUERIES = [
    "SELECT * FROM people WHERE BM25(bio, 'fox') > 0",
    "SELECT * FROM people WHERE BM25(name, 'ann') > 0",
    "SELECT * FROM people WHERE bio LIKE '%fox%'",
    "SELECT * FROM people WHERE name ILIKE '%b%'",
    "SELECT * FROM people WHERE age >= 40",
    "SELECT * FROM people ORDER BY age DESC LIMIT 2",
    "SELECT * FROM people WHERE VECTOR_NEAR(emb, [1.0, 0.1], 2)",
    "SELECT * FROM other WHERE note LIKE '%fox%'",
    "SELECT * FROM mv",
]

TABLES = ("people", "other", "newt", "mv")


def scan_order(db):
    """The members of the tables in their order, which is the scan order."""
    return [[h.slug for h in db.query(f"SELECT * FROM {t}")] for t in ("people", "folk")]


def witness(db):
    slugs = sorted(db.all_slugs())
    return {
        # Parsed: a checkpoint may store a document's members in another order.
        "docs": {s: json.loads(db.get(s)) for s in slugs},
        "vectors": {s: db.get_vector(s, "emb") for s in slugs},
        # Sizes are left out: a checkpoint compacts the payloads.
        "tables": sorted((r["name"], r["count"]) for r in
                         (json.loads(h.payload) for h in db.show("SHOW TABLES"))),
        "ddl": [db.schema_ddl(t) for t in TABLES],
        "answers": [sorted(h.slug for h in db.query(q)) for q in QUERIES],
        "bm25": [s for s, _ in db.bm25_search("bio", "fox", 10)],
        "bm25 name": [s for s, _ in db.bm25_search("name", "ann", 10)],
        # Sorted: a checkpoint may write a node's edges in another order.
        "edges": {s: sorted(e) for s, e in edge_lists(db).items()},
    }


def edge_lists(db):
    """The outgoing and incoming edges of the people the statements link, in list order."""
    names = ("people/p1", "people/p2", "people/p3", "people/p4", "people/p9", "other/o1")
    out = {s: [(h.to_slug, h.edge_type) for h in db.edges_from(s)] for s in names}
    out.update({"to " + s: [(h.from_slug, h.edge_type) for h in db.edges_to(s)] for s in names})
    return out


# Each transaction ends in a statement that fails, so its COMMIT takes everything back.
FAILING = {
    "create table": ["CREATE TABLE newt (a TEXT)", "INSERT INTO newt (_key, a) VALUES ('n', 'x')"],
    "redeclare table": ["CREATE TABLE people (name TEXT)"],
    "create indexes": [
        "CREATE INDEX ON people USING gin (name)",
        "CREATE INDEX ON people USING bm25 (name)",
        "CREATE INDEX ON people USING search (name, bio)",
        "CREATE INDEX ON people USING btree (name)",
        "CREATE INDEX ON people USING hnsw (emb2)",
        "CREATE INDEX ON other USING gist (note)",
        "CREATE INDEX ON newt USING spatial (loc)",
    ],
    "reindex": ["REINDEX ON people USING bm25 (name)", "REINDEX ON people USING bm25 (bio)"],
    "drop indexes": [
        "DROP INDEX ON people USING bm25 (bio)",
        "DROP INDEX ON people USING btree (age)",
        "DROP INDEX ON people USING hnsw (emb)",
        "DROP INDEX ON people USING gist (bio)",
    ],
    "drop table": ["DROP TABLE people"],
    # Links append to lists that held edges before BEGIN, to new ones, and to lists that
    # other edge and row statements then change in the middle.
    "links only": ["INSERT ('people/p1')-[:likes]->('people/p2')",
                   "INSERT ('people/p4')-[:likes]->('people/p1'), ('people/p1')-[:likes]->('people/p9')",
                   # A run of single plain links, kept by their parts, over two types.
                   "INSERT ('people/p2')-[:likes]->('people/p3')",
                   "INSERT ('people/p9')-[:likes]->('people/p2')",
                   "INSERT ('people/p3')-[:knows]->('people/p1')"],
    "links then changes": [
        "INSERT ('people/p1')-[:likes]->('people/p2'), ('people/p3')-[:knows]->('people/p1')",
        "DELETE ('people/p1')-[:knows]->('people/p2')",
        "INSERT ('people/p2')-[:likes]->('people/p9')",
        "DELETE FROM people WHERE _key = 'p3'",
        "INSERT ('people/p1')-[:likes]->('people/p3')",
    ],
    # Edges taken out and linked again, twice over (parallel entries), a self-loop, and a
    # row removal that takes a just-linked edge with it.
    "links removed and added again": [
        "DELETE ('people/p1')-[:knows]->('people/p2')",
        "INSERT ('people/p1')-[:knows]->('people/p2'), ('people/p1')-[:knows]->('people/p2')",
        "INSERT ('people/p2')-[:knows]->('people/p2')",
        "DELETE ('people/p2')-[:knows]->('people/p1')",
        "INSERT ('people/p2')-[:knows]->('people/p1')",
        "DELETE ('people/p2')-[:knows]->('people/p2')",
        "INSERT ('people/p2')-[:knows]->('people/p2'), ('people/p3')-[:knows]->('people/p2')",
        "DELETE FROM people WHERE _key = 'p3'",
        "INSERT ('people/p1')-[:knows]->('people/p3')",
    ],
    "delete rows with vectors": ["DELETE FROM people WHERE _key = 'p1'"],
    # A row without edges removed, put back, linked both ways and removed again.
    "edgeless row linked between removals": [
        "DELETE FROM other WHERE _key = 'o1'",
        "INSERT INTO other (_key, note) VALUES ('o1', 'back')",
        "INSERT ('other/o1')-[:knows]->('people/p1'), ('people/p2')-[:knows]->('other/o1')",
        "DELETE FROM other WHERE _key = 'o1'",
    ],
    "view": ["CREATE MATERIALIZED VIEW mv AUTOINDEX AS SELECT * FROM people WHERE age >= 40"],
    # The member lists the rows' writes touch and those a rename saves, in both orders.
    "rewrite then rename": [
        "DELETE FROM people WHERE _key = 'p1'",
        "INSERT INTO people (_key, name) VALUES ('p1', 'Ann 2')",
        "ALTER TABLE people RENAME TO folk",
        "INSERT INTO folk (_key, name) VALUES ('p9', 'Flo')",
    ],
    "rename then rewrite": [
        "ALTER TABLE people RENAME TO folk",
        "DELETE FROM folk WHERE _key = 'p2'",
        "INSERT INTO folk (_key, name) VALUES ('p2', 'Bob 2')",
        "ALTER TABLE folk RENAME TO people",
        "DELETE FROM people WHERE _key = 'p1'",
    ],
    "mixed": [
        "INSERT INTO people (_key, name, bio, age, emb) VALUES ('p4', 'Di', 'fox', 60, [2, 2])",
        "CREATE INDEX ON people USING bm25 (name)",
        "UPDATE people SET bio = 'no more' WHERE BM25(bio, 'fox') > 0",
        "DROP INDEX ON people USING bm25 (bio)",
        "ALTER TABLE people ADD COLUMN extra TEXT",
        "DELETE FROM people WHERE age = 30",
        "DROP TABLE people",
        "CREATE TABLE people (x TEXT)",
    ],
}


@pytest.mark.parametrize("statements", FAILING.values(), ids=FAILING.keys())
def test_failed_commit_leaves_the_state_before_begin(tmp_path, statements):
    path = str(tmp_path / "db")
    db = DB(path)
    for sql in SEED:
        db.execute(sql)
    before = witness(db)
    order = scan_order(db)
    edges = edge_lists(db)
    log_size = os.path.getsize(os.path.join(path, "wal.log"))
    db.execute("BEGIN")
    for sql in statements:
        db.execute(sql)
    db.execute("DROP TABLE nope")
    with pytest.raises(OSError, match="^invalid value: table 'nope' does not exist$"):
        db.execute("COMMIT")
    assert witness(db) == before
    assert scan_order(db) == order
    assert edge_lists(db) == edges
    assert os.path.getsize(os.path.join(path, "wal.log")) == log_size
    with pytest.raises(OSError, match="^invalid value: no materialized view named 'mv'$"):
        db.execute("REFRESH VIEW mv")
    db.close()
    for compact in (False, True):
        db = DB(path)
        assert witness(db) == before
        if compact:
            db.compact()
            db.close()
            db = DB(path)
            assert witness(db) == before
        db.close()


def fox_rows(db, where):
    return sorted(h.slug for h in db.query(f"SELECT * FROM notes WHERE {where}"))


@pytest.mark.parametrize("index, where", [
    ("bm25", "BM25(body, 'fox') > 0"),
    ("gin", "body LIKE '%fox%'"),
    ("gist", "body ILIKE '%FOX%'"),
])
def test_statements_of_a_commit_see_what_earlier_ones_wrote(index, where):
    db = DB()
    db.execute("CREATE TABLE notes (body TEXT)")
    db.execute(f"CREATE INDEX ON notes USING {index} (body)")
    db.execute("INSERT INTO notes (_key, body) VALUES ('a', 'fox one'), ('b', 'fox two')")
    db.execute("BEGIN")
    db.execute("INSERT INTO notes (_key, body) VALUES ('c', 'fox three'), ('d', 'fox four')")
    db.execute("INSERT INTO notes (_key, body) VALUES ('e', 'no match')")
    db.execute(f"UPDATE notes SET seen = TRUE WHERE {where}")
    db.execute("UPDATE notes SET body = 'fox at last' WHERE _key = 'e'")
    db.execute(f"MATCH (n:notes) WHERE n.seen = TRUE INSERT (n)-[:tagged]->('tags/fox')")
    db.execute(f"DELETE FROM notes WHERE {where}")
    # 2 + 1 inserted, 4 updated, 1 updated, 4 linked, 5 deleted (their edges with them).
    assert db.execute("COMMIT") == 17
    assert db.all_slugs() == []


def like_answers(db):
    return [sorted(h.slug for h in db.query(f"SELECT * FROM t WHERE {w}")) for w in (
        "bio LIKE '%fox%'", "bio ILIKE '%FOX%'", "bio LIKE 'beta%'", "bio LIKE '%gamma%'",
        "bio ILIKE '%again'")]


WRITES = [
    "INSERT INTO t (_key, bio) VALUES ('b', 'beta fox'), ('c', 'gamma')",
    "INSERT INTO t (_key, bio) VALUES ('d', 'delta')",
    "UPDATE t SET bio = 'fox again' WHERE _key = 'c'",
    "INSERT INTO t (_key, bio) VALUES ('a', 'gamma ray'), ('e', 'fox den')",
    "DELETE FROM t WHERE _key = 'e'",
    "ALTER TABLE t ADD COLUMN note TEXT",
]


def test_signature_index_follows_every_write_and_dropping_it_changes_no_answer():
    plain, indexed = DB(), DB()
    for db in (plain, indexed):
        db.execute("CREATE TABLE t (bio TEXT)")
        db.execute("INSERT INTO t (_key, bio) VALUES ('a', 'alpha fox')")
    indexed.execute("CREATE INDEX ON t USING gist (bio)")
    for sql in WRITES:
        for db in (plain, indexed):
            db.execute(sql)
        assert like_answers(indexed) == like_answers(plain), sql
    indexed.execute("DROP INDEX ON t USING gist (bio)")
    assert like_answers(indexed) == like_answers(plain)
    for sql in WRITES:
        for db in (plain, indexed):
            db.execute(sql.replace("fox", "cat").replace("note", "remark"))
        assert like_answers(indexed) == like_answers(plain), sql


def test_drop_table_of_the_last_bm25_table_removes_its_index(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.execute("CREATE TABLE a (body TEXT)")
        db.execute("CREATE INDEX ON a USING bm25 (body)")
        db.execute("INSERT INTO a (_key, body) VALUES ('1', 'fox')")
        db.put("other/x", '{"_collection": "other", "body": "fox"}')
        db.execute("DROP TABLE a")
        answers = (db.bm25_search("body", "fox", 5),
                   [h.slug for h in db.query("SELECT * FROM other WHERE BM25(body, 'fox') > 0")])
        assert answers == ([], [])
    with DB(path) as db:
        assert (db.bm25_search("body", "fox", 5),
                [h.slug for h in db.query("SELECT * FROM other WHERE BM25(body, 'fox') > 0")]
                ) == answers


CRASHING_COMMIT = """
import sys
from quorvel import DB
db = DB(sys.argv[1])
db.execute("CREATE TABLE notes (body TEXT)")
db.execute("CREATE INDEX ON notes USING bm25 (body)")
db.execute("INSERT INTO notes (_key, body) VALUES ('a', 'red fox')")
db.compact()
db.execute("BEGIN")
db.execute("INSERT INTO notes (_key, body) VALUES ('b', 'grey fox')")
db.execute("UPDATE notes SET body = 'calm' WHERE _key = 'a'")
db.execute("DELETE FROM notes WHERE _key = 'none'")
db.execute("COMMIT")
"""


def run_script(path, **env):
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    return subprocess.run([sys.executable, "-c", CRASHING_COMMIT, str(path)], env=full,
                          capture_output=True, text=True, timeout=60)


def test_a_crash_inside_commit_leaves_index_files_of_committed_text(tmp_path):
    trace = tmp_path / "trace"
    assert run_script(tmp_path / "traced", QV_CRASH_TRACE=str(trace)).returncode == 0
    writes = trace.read_text().split().count("wal.write")
    # The last log write is the COMMIT's: the crash comes before any of it is in the file,
    # after the querying statements brought the BM25 index up to the uncommitted text.
    path = tmp_path / "db"
    crashed = run_script(path, QV_CRASH_AT=f"wal.write:{writes}")
    assert crashed.returncode == 86, crashed.stderr
    for open_db in (DB.open_read_only, DB):
        with open_db(str(path)) as db:
            assert json.loads(db.get("notes/a"))["body"] == "red fox"
            assert db.get("notes/b") is None
            assert [s for s, _ in db.bm25_search("body", "fox", 5)] == ["notes/a"]
            assert fox_rows(db, "BM25(body, 'fox') > 0") == ["notes/a"]


# Single-row and multi-row INSERTs (literal and with parameters, so that the second of a text
# runs its template) into declared and undeclared tables, keys written again, rows with a
# vector and one without a key, between statements of other kinds; DELETEs by key (runs of
# them from one table and from two in turn) of rows with edges and vectors, of a row written
# earlier in the transaction, of keys no row or another table's row has, of the key a
# document of another name claims for the table, of a key whose document stores another
# "_key", of one stored with an escape, of one key twice, and of a key that is no string.
INTERLEAVED = [
    ("INSERT INTO loose (_key, a) VALUES ($1, $2)", ["x", 1]),
    ("INSERT INTO loose (_key, a) VALUES ($1, $2)", ["y", 2]),
    ("INSERT INTO typed (_key, name, age) VALUES ('k1', 'Ann', 30)", None),
    ("INSERT INTO loose (_key, a) VALUES ($1, $2)", ["x", 3]),
    ("UPDATE loose SET b = 'seen' WHERE a >= 2", None),
    ("INSERT INTO other (_key, note) VALUES ('o1', 'first')", None),
    ("INSERT INTO loose (_key, a, emb) VALUES ('v', 4, [1, 2])", None),
    ("INSERT INTO typed (name, age) VALUES ($1, $2)", ["Keyless", 41]),
    ("DELETE FROM loose WHERE _key = 'y'", None),
    ("INSERT INTO loose (_key, a) VALUES ($1, $2)", ["y", 5]),
    ("INSERT INTO loose (_key, a) VALUES ('z', 6), ('w', 7)", None),
    ("INSERT INTO loose (_key, a) VALUES ($1, $2), ($3, $4)", ["z", 8, "u", 9]),
    ("INSERT INTO typed (_key, name, age) VALUES ('k3', 'Di', 20), ('k4', 'Ed', 21)", None),
    ("INSERT INTO loose (_key, a, emb) VALUES ('m1', 1, [3, 4]), ('m2', 2, NULL)", None),
    ("INSERT INTO other (_key, note) VALUES ('o1', 'second')", None),
    ("INSERT ('loose/x')-[:next]->('loose/y')", None),
    # Plain single edges, kept by their parts whichever road reads them: a run of one type,
    # another type, a quote doubled in a slug, and a text only the full parse reads.
    ("INSERT ('loose/x')-[:next]->('loose/u')", None),
    ("INSERT ('loose/u')-[:prev]->('loose/x')", None),
    ("insert ('loose/it''s')-[:prev]->('loose/x')", None),
    ("INSERT ('loose/x')-[:next]->('loose/it''s') -- and back", None),
    ("INSERT INTO typed (_key, name, age) VALUES ($1, $2, $3)", ["k2", "Bob", 50]),
    ("INSERT INTO typed (_key, name, age) VALUES ($1, $2, $3)", ["k1", "Cy", 60]),
    ("DELETE FROM loose WHERE _key = $1", ["y"]),
    ("DELETE FROM loose WHERE _key = $1", ["m1"]),
    ("DELETE FROM typed WHERE _key = $1", ["k2"]),
    ("DELETE FROM loose WHERE _key = $1", ["nope"]),
    ("DELETE FROM loose WHERE _key = $1", ["k3"]),
    ("DELETE FROM typed WHERE _key = $1", ["k3"]),
    ("DELETE FROM loose WHERE _key = $1", ["claimed"]),
    ("DELETE FROM loose WHERE _key = $1", ["renamed"]),
    ("DELETE FROM loose WHERE _key = $1", ["esc"]),
    ("DELETE FROM loose WHERE _key = $1", ["m2"]),
    ("DELETE FROM loose WHERE _key = $1", ["m2"]),
    ("INSERT INTO loose (_key, a) VALUES ($1, $2)", ["y", 10]),
    ("DELETE FROM loose WHERE _key = 'z'", None),
    ("INSERT ('loose/y')-[:next]->('loose/x'), ('loose/x')-[:next]->('loose/w')", None),
    ("DELETE FROM loose WHERE _key = $1", ["x"]),
    ("DELETE FROM loose WHERE _key = $1", [6]),
    ("DELETE FROM loose WHERE _key = $1", ["w", "unused"]),
]


def written(db):
    """Documents (without their times; the keyless row's generated key hidden), vectors and
    edges."""
    docs, edges = {}, []
    for slug in db.all_slugs():
        d = json.loads(db.get(slug))
        for k in ("_created_unix", "_updated_unix"):
            d.pop(k, None)
        vector = db.get_vector(slug, "emb")
        links = [(e.to_slug, e.edge_type) for e in db.edges_from(slug)]
        if d.get("name") == "Keyless":
            slug = d["_key"] = d["_id"] = "<generated>"
        docs[slug] = (d, vector)
        edges.append((slug, links))
    return docs, sorted(edges)


def test_a_commit_writes_what_the_same_statements_write_one_by_one():
    dbs = []
    for in_transaction in (False, True):
        db = DB()
        db.execute("CREATE TABLE typed (name TEXT, age INTEGER)")
        db.put("misc/a", json.dumps({"_collection": "loose", "_key": "claimed", "a": 0}))
        db.put("loose/renamed", json.dumps({"_collection": "loose", "_key": "other"}))
        db.put("loose/esc", '{"_collection": "loose", "_key": "\\u0065sc"}')
        if in_transaction:
            db.execute("BEGIN")
        counts = [db.execute(sql, params) for sql, params in INTERLEAVED]
        if in_transaction:
            assert counts == [0] * len(INTERLEAVED)
            counts = db.execute("COMMIT")
        else:
            counts = sum(counts)
        dbs.append((counts, written(db)))
    assert dbs[0] == dbs[1]
    # The key filters read the "_key" member: the document of another name that claims
    # "claimed" for the table is deleted by it, on both roads.
    assert dbs[1][0] == 40
    assert "misc/a" not in dbs[1][1][0]


@pytest.mark.parametrize("refused, params", [
    ("INSERT INTO typed (_key, age) VALUES ($1, $2)", ["bad", "old"]),
    ("INSERT INTO typed (_key, age) VALUES ('b1', 1), ('b2', 'old')", None),
    ("INSERT INTO loose (_key, a) VALUES ('twice', 1), ('twice', 2)", None),
])
def test_a_refused_insert_fails_its_commit_with_the_error_it_fails_alone(refused, params):
    db = DB()
    db.execute("CREATE TABLE typed (name TEXT, age INTEGER)")
    db.execute("INSERT INTO loose (_key, a) VALUES ('keep', 1)")
    with pytest.raises(OSError) as alone:
        db.execute(refused, params)
    db.execute("BEGIN")
    for i in range(3):
        db.execute("INSERT INTO loose (_key, a) VALUES ($1, $2)", [f"n{i}", i])
    db.execute("INSERT INTO loose (_key, a) VALUES ('m1', 1), ('m2', 2)")
    db.execute(refused, params)
    db.execute("INSERT INTO loose (_key, a) VALUES ($1, $2)", ["after", 9])
    with pytest.raises(OSError) as in_commit:
        db.execute("COMMIT")
    assert str(in_commit.value) == str(alone.value)
    assert db.all_slugs() == ["loose/keep"]


def test_a_refused_edge_in_a_run_of_edges_fails_its_commit_with_its_error_alone():
    db = DB()
    db.execute("INSERT ('a/1')-[:t]->('a/2')")
    refused = "INSERT ('a/2')-[:" + "t" * 65536 + "]->('a/3')"
    with pytest.raises(OSError) as alone:
        db.execute(refused)
    db.execute("BEGIN")
    for i in range(3, 6):
        db.execute(f"INSERT ('a/{i}')-[:t]->('a/1')")
    db.execute(refused)
    db.execute("INSERT ('a/1')-[:t]->('a/9')")
    with pytest.raises(OSError) as in_commit:
        db.execute("COMMIT")
    assert str(in_commit.value) == str(alone.value)
    assert db.edge_count() == 1
    assert db.edges_to("a/1") == []
    assert [h.edge_type for h in db.edges_from("a/1")] == ["t"]


def test_a_repeated_insert_text_buffers_what_each_statement_would():
    # The text comes back: from its third execute on, its rows are bound into its template.
    sql = "INSERT INTO loose (_key, a, emb) VALUES ($1, $2, $3)"
    params = [["r0", 0, None], ["r1", 1, [1.0, 2.0]], ["r2", "two", None], ["r3", 3, [0.5, 1.5]],
              ["r1", 11, None], [7, 4, None], ["r5", 5, None]]
    states = []
    for in_transaction in (False, True):
        db = DB()
        if in_transaction:
            db.execute("BEGIN")
        errors = []
        for p in params:
            try:
                db.execute(sql, p)
            except OSError as e:
                errors.append((p[0], type(e).__name__, str(e)))
        if in_transaction:
            assert db.all_slugs() == []
            assert db.execute("COMMIT") == len(params) - len(errors)
        docs = {}
        for slug in db.all_slugs():
            d = json.loads(db.get(slug))
            for k in ("_created_unix", "_updated_unix"):
                d.pop(k)
            docs[slug] = (d, db.get_vector(slug, "emb"))
        states.append((errors, docs, [h.slug for h in db.query("SELECT * FROM loose")]))
    assert states[0] == states[1]
    errors, docs, order = states[1]
    # The key that is not a string is refused when its statement runs, inside the
    # transaction too; the rows around it stay buffered.
    assert errors == [(7, "OSError", "invalid value: _key must be a string, got 7")]
    # The null written over r1's array removes the vector that array made.
    assert docs["loose/r1"] == ({"_collection": "loose", "_id": "loose/r1", "_key": "r1",
                                 "a": 11, "emb": None}, None)
    assert order == ["loose/r0", "loose/r2", "loose/r3", "loose/r1", "loose/r5"]


class Text(str):
    pass


class Count(int):
    pass


# Parameters of every kind the binding reads in place, and of kinds it hands to the general
# conversion (a str or int subclass, an int past 64 signed bits, a surrogate that has no
# UTF-8 form, a list longer than it reads in place).
PARAM_KINDS = [
    "text", "", "ünï € 𝄞", 'quote " back \\ slash \n \x01 \x7f', "[1, 2]", "{\"a\": 1}",
    "long " * 40 + "é",
    0, -1, 2**63 - 1, -2**63, 2**63, 2**64, 1.5, -0.0, 1e300, float("nan"), float("inf"),
    True, False, None, Text("sub"), Count(7), "\ud800",
]


def raw_documents(db):
    """Each document's stored text, its write times cut out."""
    return {slug: re.sub(r',?"_(created|updated)_unix":[^,}]*', "", db.get(slug))
            for slug in db.all_slugs()}


def test_plain_parameters_buffer_the_bytes_each_statement_stores_alone():
    sql = "INSERT INTO loose (_key, v, w) VALUES ($1, $2, $3)"
    wide = "INSERT INTO loose (_key, a, b, c, d, e, f, g, h) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"
    runs = []
    for in_transaction in (False, True):
        db = DB()
        if in_transaction:
            db.execute("BEGIN")
        outcomes = []
        # Each text three times first, so that the rows after are bound into its template.
        for i, v in enumerate(["w", "w", "w"] + PARAM_KINDS):
            for n, (text, params) in enumerate([
                    (sql, [f"k{i}", v, i]),
                    (sql, (f"t{i}", i, v)),
                    (wide, [f"m{i}", v, 1, 2, 3, 4, 5, 6, v])]):
                try:
                    outcomes.append(db.execute(text, params))
                except (OSError, ValueError, TypeError) as e:
                    outcomes.append((n, i, type(e).__name__, str(e)))
        if in_transaction:
            outcomes.append(db.execute("COMMIT"))
        runs.append((outcomes, raw_documents(db)))
    (alone, alone_docs), (buffered, buffered_docs) = runs
    assert buffered_docs == alone_docs
    # The surrogate is refused when its statement runs, inside the transaction too.
    assert [o for o in buffered if isinstance(o, tuple)] == [o for o in alone if isinstance(o, tuple)]
    refused = [o for o in alone if isinstance(o, tuple)]
    assert [o[2] for o in refused] == ["UnicodeEncodeError"] * 3
    assert buffered[-1] == alone.count(1)
    surrogate = PARAM_KINDS.index("\ud800") + 3
    assert len(alone_docs) == 3 * (len(PARAM_KINDS) + 3) - len(refused)
    assert f"loose/k{surrogate}" not in buffered_docs
    assert buffered_docs["loose/k3"] == '{"_collection":"loose","_id":"loose/k3","_key":"k3","v":"text","w":3}'
    assert buffered_docs[f"loose/t{PARAM_KINDS.index(2**63) + 3}"].endswith('"w":9223372036854775808}')


# ---- a COMMIT of single-row INSERTs against the same rows run one statement at a time ----

INSERT_TABLES = ("loose", "other", "typed")
TXN_INSERT_CASES = 60
# The one refusal random_inserts means to provoke: a text where typed declares an INTEGER.
TYPED_REFUSAL = "invalid value: field 'age': expected Integer, got \"old\""


def random_inserts(rng, n):
    """Single-row INSERTs (sql, params) in runs over a few tables: keys repeat (in a run and
    across runs), stored documents are replaced, and now and then a row is refused."""
    rows = []
    while len(rows) < n:
        table = rng.choice(INSERT_TABLES)
        for _ in range(rng.randint(1, 12)):
            key = f"k{rng.randint(0, 15)}"
            if table == "typed" and rng.random() < 0.04:
                rows.append(("INSERT INTO typed (_key, age) VALUES ($1, $2)", [key, "old"]))
            elif rng.random() < 0.2:
                # Nested deeper than the text road takes: such a row goes the value road.
                deep = rng.randint(0, 9)
                for _ in range(34):
                    deep = [deep]
                rows.append((f"INSERT INTO {table} (_key, deep) VALUES ($1, $2)", [key, deep]))
            else:
                rows.append((f"INSERT INTO {table} (_key, name, age) VALUES ($1, $2, $3)",
                             [key, rng.choice(["Ann", "Bob", "Cy"]), rng.randint(0, 99)]))
    return rows[:n]


def insert_state(db):
    docs = {}
    for slug in db.all_slugs():
        d = json.loads(db.get(slug))
        for k in ("_created_unix", "_updated_unix"):
            d.pop(k, None)
        docs[slug] = d
    order = [[h.slug for h in db.query(f"SELECT * FROM {t}")] for t in INSERT_TABLES]
    return docs, order


def commit_differs(rows, base, tally=None):
    """How a COMMIT of `rows` differs from running them one at a time, or None. A tally, when
    given, counts the cases that committed and those that ended in the refusal."""
    outcomes = []
    for in_transaction in (False, True):
        path = os.path.join(base, f"txn{int(in_transaction)}")
        db = DB(path)
        db.execute("CREATE TABLE typed (name TEXT, age INTEGER)")
        for i in range(0, 16, 3):
            for t in INSERT_TABLES:
                db.execute(f"INSERT INTO {t} (_key, name) VALUES ($1, 'stored')", [f"k{i}"])
        before = insert_state(db)
        error = None
        if in_transaction:
            db.execute("BEGIN")
            for sql, params in rows:
                db.execute(sql, params)
            try:
                db.execute("COMMIT")
            except OSError as e:
                error = str(e)
        else:
            for sql, params in rows:
                try:
                    db.execute(sql, params)
                except OSError as e:
                    error = str(e)
                    break
        state = insert_state(db)
        db.close()
        db = DB(path)
        reopened = insert_state(db)
        db.close()
        if reopened != state:
            return f"in_transaction={in_transaction}: reopen reads {reopened}, not {state}"
        outcomes.append((error, state, before))
    (error_a, state_a, _), (error_b, state_b, before) = outcomes
    if error_a != error_b:
        return f"errors differ: one by one {error_a!r}, in COMMIT {error_b!r}"
    # The same error on both ways is no agreement unless it is the refusal the rows were made
    # to meet.
    if error_a is not None and error_a != TYPED_REFUSAL:
        return f"both ways raised {error_a!r}, which no generated row should"
    if tally is not None:
        tally["refused" if error_a else "committed"] += 1
    # A failing COMMIT leaves what was there before BEGIN.
    want = before if error_b else state_a
    return None if state_b == want else f"states differ:\n  want {want}\n  got  {state_b}"


def test_a_commit_of_single_row_inserts_matches_them_run_one_by_one(tmp_path):
    seed = int(os.environ.get("QV_TXN_INSERT_SEED", "51"))
    rng = random.Random(seed)
    case = 0
    tally = {"committed": 0, "refused": 0}
    for _ in rounds(TXN_INSERT_CASES, "QV_TXN_INSERT_SECONDS"):
        case += 1
        rows = random_inserts(rng, rng.randint(2, 60))

        def fails(candidate, _n=[0]):
            _n[0] += 1
            base = tmp_path / f"c{case}-{_n[0]}"
            return commit_differs(candidate, str(base)) is not None

        base = tmp_path / f"c{case}"
        why = commit_differs(rows, str(base), tally)
        if why is not None:
            small = drop_while_failing(rows, fails)
            pytest.fail(f"seed {seed}, case {case}: {why}\nsmallest failing rows: {small}")
    # Floors, not targets: the default run commits about 280 cases and refuses about 120;
    # fewer commits mean the rows no longer reach a COMMIT that writes.
    assert tally["committed"] >= 20 and tally["committed"] > tally["refused"], tally
