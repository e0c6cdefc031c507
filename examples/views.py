"""Materialized views: a SELECT whose rows are stored as documents of their own collection,
queried like any other, brought up to date by REFRESH VIEW and removed by DROP VIEW. Checks
its own answers."""
import json
from typing import Any

from quorvel import DB

print(__doc__)


def doc(text: str | None) -> Any:
    """A row's or document's JSON text as a value; the examples only read texts that exist."""
    assert text is not None
    return json.loads(text)


def rows(db: DB, sql: str) -> list[Any]:
    return [doc(h.payload) for h in db.query(sql)]


with DB() as db:
    for key, name, score in [("p1", "ana", 12), ("p2", "ben", 4), ("p3", "cy", 9)]:
        db.put(f"players/{key}", json.dumps({"_collection": "players", "name": name,
                                             "score": score}))

    # The view keeps each row under the source document's key; a projection names its key
    # with an `id` (or `_key`) column.
    made = db.execute("CREATE MATERIALIZED VIEW board AS SELECT * FROM players WHERE score >= 5")
    print("rows in the view:", made)
    assert made == 2
    board = rows(db, "SELECT name, score FROM board ORDER BY score DESC")
    print("board:", board)
    assert board == [{"name": "ana", "score": 12}, {"name": "cy", "score": 9}]

    # A view is a snapshot: it changes at REFRESH, not with every write to its source.
    db.put("players/p2", json.dumps({"_collection": "players", "name": "ben", "score": 20}))
    assert [r["name"] for r in rows(db, "SELECT name FROM board ORDER BY name")] == ["ana", "cy"]
    assert db.execute("REFRESH VIEW board") == 3
    refreshed = rows(db, "SELECT name FROM board ORDER BY name")
    print("after REFRESH:", refreshed)
    assert [r["name"] for r in refreshed] == ["ana", "ben", "cy"]

    names = db.execute("CREATE MATERIALIZED VIEW by_name AS SELECT name AS id, score FROM players")
    assert names == 3 and doc(db.get("by_name/ben"))["score"] == 20

    # DROP VIEW (or DROP TABLE of its name) removes the rows and the definition.
    assert db.execute("DROP VIEW by_name") == 3
    assert rows(db, "SELECT * FROM by_name") == []
    try:
        db.execute("REFRESH VIEW by_name")
        raise AssertionError("a dropped view refreshed")
    except OSError as e:
        print("after DROP VIEW:", e)
print("views: ok")
