"""Looking at a database with SHOW from Python: its collections and sizes, edge counts, the
fields of a collection, the CREATE TABLE text, the errors a user sees, and the same answers
from a database opened paged."""
import json

import pytest

from quorvel import DB


def put(db, coll, key, **fields):
    db.put(f"{coll}/{key}", json.dumps({"_collection": coll, "_key": key, **fields}))


def fill(db):
    put(db, "people", "ali", tags=[], score=1.5, n=-3, meta={"a": 1}, note=None)
    put(db, "people", "bo", note="x", mix=[1, "x"])
    put(db, "clubs", "chess")
    db.link("people/ali", "people/bo", "knows")
    db.link("people/ali", "clubs/chess", "member")
    db.link("people/bo", "clubs/chess", "member")
    db.link("people/ali", "ghosts/x", "haunts")  # a target without a document


def rows(hits):
    assert all(h.slug == "" for h in hits)
    return [json.loads(h.payload) for h in hits]


@pytest.fixture
def db():
    d = DB()
    fill(d)
    yield d
    d.close()


def test_tables_edges_and_fields(db):
    tables = rows(db.show("SHOW TABLES"))
    assert [(t["name"], t["count"]) for t in tables] == [("clubs", 1), ("people", 2)]
    assert all(t["size_bytes"] > 0 for t in tables)
    assert rows(db.show("SHOW EDGES")) == [
        {"from": "people", "type": "knows", "to": "people", "count": 1},
        {"from": "people", "type": "member", "to": "clubs", "count": 2},
    ]
    assert rows(db.show("SHOW EDGES FROM people")) == [
        {"from": "people", "type": "haunts", "count": 1},
        {"from": "people", "type": "knows", "count": 1},
        {"from": "people", "type": "member", "count": 2},
    ]
    assert rows(db.show("SHOW EDGES FROM people TO clubs")) == [
        {"from": "people", "type": "member", "to": "clubs", "count": 2}
    ]
    assert rows(db.show("show people")) == [
        {"field": "_key", "type": "TEXT", "source": "inferred"},
        {"field": "meta", "type": "JSON", "source": "inferred"},
        {"field": "mix", "type": "JSON", "source": "inferred"},
        {"field": "n", "type": "INTEGER", "source": "inferred"},
        {"field": "note", "type": "TEXT", "source": "inferred"},
        {"field": "score", "type": "REAL", "source": "inferred"},
        {"field": "tags", "type": "VECTOR", "source": "inferred"},
    ]
    assert rows(db.show("SHOW People")) == []
    assert rows(db.show("SHOW CREATE TABLE people")) == [
        {"ddl": "-- no CREATE TABLE declared for 'people'"}
    ]
    assert db.schema_ddl("people") is None
    # The query road sends SHOW texts to the same answers.
    assert rows(db.query("  show edges from people")) == rows(db.show("SHOW EDGES FROM people"))


@pytest.mark.parametrize(
    "text, message",
    [
        ("TABLES", "expected SHOW, got `Ident(\"TABLES\")`"),
        ("SHOW", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `Eof`"),
        ("SHOW CREATE INDEX x", "expected TABLE, got `Kw(Index)`"),
        ("SHOW EDGES FROM", "unexpected end of input, expected identifier"),
        ("SHOW EDGES TO clubs", "expected FROM, got `Kw(To)`"),
    ],
)
def test_errors(db, text, message):
    with pytest.raises(OSError) as e:
        db.show(text)
    assert str(e.value) == message


def test_a_paged_database_answers_alike(tmp_path):
    path = str(tmp_path / "db")
    texts = ["SHOW TABLES", "SHOW EDGES", "SHOW EDGES FROM people",
             "SHOW EDGES FROM people TO clubs", "SHOW people", "SHOW clubs"]
    with DB(path) as db:
        fill(db)
        db.compact()
        expected = {t: rows(db.show(t)) for t in texts}
        count = db.node_count()
    with DB.open_paged(path) as db:
        assert db.node_count() == count  # served from the mapped files, counted alike
        for t in texts:
            assert rows(db.show(t)) == expected[t], t


def test_a_declared_table_through_execute_and_show(tmp_path):
    path = str(tmp_path / "db")
    ddl = "CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT, age INTEGER, loc GEO)"
    with DB(path) as db:
        assert db.execute(ddl) == 1
        assert db.execute("INSERT INTO people (_key, name, age) VALUES ($1, $2, $3), ('bo', 'Bo', 5)",
                          ["ali", "[1, 2]", 31]) == 2
        # A string parameter stays a string, even when it reads as JSON.
        assert json.loads(db.get("people/ali"))["name"] == "[1, 2]"
        fields = rows(db.show("SHOW people"))
        assert [(f["field"], f["type"], f["source"]) for f in fields] == [
            ("_key", "TEXT", "declared"), ("name", "TEXT", "declared"),
            ("age", "INTEGER", "declared"), ("loc", "GEO", "declared"),
            ("_created_unix", "INTEGER", "declared"), ("_updated_unix", "INTEGER", "declared"),
        ]
        shown = rows(db.show("SHOW CREATE TABLE people"))[0]["ddl"]
        assert shown == db.schema_ddl("people")
        assert rows(db.show("SHOW TABLES"))[0]["count"] == 2
    # The printed DDL declares the same table again, after a reopen too.
    with DB(path) as db:
        assert rows(db.show("SHOW CREATE TABLE people"))[0]["ddl"] == shown
        other = DB()
        other.execute(shown)
        assert other.schema_ddl("people") == shown
        assert rows(other.show("SHOW people")) == rows(db.show("SHOW people"))


@pytest.mark.parametrize("sql, message", [
    # Trailing text ends a statement with an error instead of widening it.
    ("DELETE FROM people WERE age > 3", "expected end of statement, got `Ident(\"WERE\")`"),
    ("UPDATE people SET age = 1 WHER _key = 'x'", "expected end of statement, got `Ident(\"WHER\")`"),
    ("INSERT INTO people (_key) VALUES ('a'); DELETE FROM people",
     "expected end of statement, got `Kw(Delete)`"),
    ("DROP TABLE people now", "expected end of statement, got `Ident(\"now\")`"),
    # Names that would build ambiguous slugs, and system columns.
    ('CREATE TABLE "a/b" (x TEXT)', "invalid value: invalid table name: a/b"),
    ("INSERT INTO \"a/b\" (_key) VALUES ('x')", "invalid value: invalid table name: a/b"),
    ("CREATE TABLE t (_id TEXT)", "invalid value: column _id is set by the system"),
    ("MATCH (p:people) INSERT (p)-[:member]->(:clubs)",
     "expected named target like (classroom/C) or (:label {_key: val}), "
     "got `label 'clubs' without a string _key`"),
])
def test_refused_statements_change_nothing(sql, message):
    db = DB()
    db.execute("CREATE TABLE people (name TEXT, age INTEGER)")
    db.execute("INSERT INTO people (_key, age) VALUES ('x', 4)")
    before = {s: db.get(s) for s in db.all_slugs()}
    with pytest.raises(OSError) as err:
        db.execute(sql)
    assert str(err.value) == message
    assert {s: db.get(s) for s in db.all_slugs()} == before
    assert db.edges_from("people/x") == []
    assert db.schema_ddl("t") is None


def test_a_table_declared_without_columns_shows_its_inferred_fields():
    # An index on an undeclared collection declares its table with no columns; the fields
    # stay what the documents hold, as before the index.
    db = DB()
    db.put("dishes/a", json.dumps({"_collection": "dishes", "x": 1}))
    db.put("dishes/b", json.dumps({"_collection": "dishes", "x": 2, "name": "soup"}))
    before = rows(db.show("SHOW dishes"))
    assert [(f["field"], f["type"], f["source"]) for f in before] == [
        ("_key", "TEXT", "inferred"), ("name", "TEXT", "inferred"), ("x", "INTEGER", "inferred")]
    db.execute("CREATE INDEX ON dishes USING btree (x)")
    assert db.schema_ddl("dishes") == "CREATE TABLE dishes ()"
    assert rows(db.show("SHOW dishes")) == before
    db.close()
