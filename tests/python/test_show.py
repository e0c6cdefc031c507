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
    with DB.open_paged(path) as db:
        assert db.node_count() == 0  # the graph is served from the mapped files
        for t in texts:
            assert rows(db.show(t)) == expected[t], t
