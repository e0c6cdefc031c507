"""Declared tables and SQL writes: CREATE TABLE with a UUID default and a generated column, INSERT,
UPDATE, DELETE, ALTER TABLE and DROP TABLE. Checks its own answers."""
import json
from typing import Any

from quorvel import DB

print(__doc__)


def doc(text: str | None) -> Any:
    """A row's or document's JSON text as a value; the examples only read texts that exist."""
    assert text is not None
    return json.loads(text)


def rows(db: DB, sql: str, params: list[Any] | None = None) -> list[Any]:
    return [doc(h.payload) for h in db.query(sql, params)]


with DB() as db:
    # A table declares columns; documents may still carry fields of their own.
    db.execute("CREATE TABLE books (title TEXT, year INTEGER, stock INTEGER, "
               "ref TEXT DEFAULT UUIDV4(), slug TEXT GENERATED AS (LOWER(title)))")
    added = db.execute("INSERT INTO books (_key, title, year, stock) VALUES ('b1', 'Dune', "
                       "1965, 0), ('b2', 'Emma', 1815, 0), ('b3', 'Ulysses', 1922, 0)")
    print("inserted:", added)
    assert added == 3
    assert db.execute("INSERT INTO books (_key, title, year, stock) VALUES ($1, $2, $3, $4)",
                      ["b4", "Beloved", 1987, 5]) == 1

    dune = doc(db.get("books/b1"))
    print("a UUID default and a generated column:", dune["ref"], dune["slug"])
    assert len(dune["ref"]) == 36 and dune["slug"] == "dune"

    # UPDATE and DELETE return how many documents they changed.
    assert db.execute("UPDATE books SET stock = 2 WHERE year < 1950") == 2
    assert db.execute("DELETE FROM books WHERE title = 'Emma'") == 1
    stock = rows(db, "SELECT title, stock FROM books ORDER BY title")
    print("stock:", stock)
    assert stock == [{"title": "Beloved", "stock": 5}, {"title": "Dune", "stock": 0},
                     {"title": "Ulysses", "stock": 2}]

    # ALTER TABLE rewrites the stored documents where the change touches them.
    db.execute("ALTER TABLE books ADD COLUMN author TEXT")
    db.execute("ALTER TABLE books RENAME COLUMN year TO published")
    assert rows(db, "SELECT title FROM books WHERE published > 1950 ORDER BY title") == [
        {"title": "Beloved"}, {"title": "Dune"}]
    # RENAME TO moves the documents to the new collection; their slugs stay as they were.
    db.execute("ALTER TABLE books RENAME TO novels")
    print("after RENAME TO:", sorted(db.collection_names()))
    (dune,) = db.query("SELECT * FROM novels WHERE title = 'Dune'")
    assert dune.slug == "books/b1" and doc(dune.payload)["_collection"] == "novels"
    print(db.schema_ddl("novels"))
    assert "author" in (db.schema_ddl("novels") or "")

    assert db.execute("DROP TABLE novels") >= 0
    assert db.query("SELECT * FROM novels") == []
print("tables: ok")
