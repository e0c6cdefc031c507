"""Durability: DB(path) keeps a directory guarded by a write-ahead log. Every write is in the
log before it returns; closing does not checkpoint, so the next open replays the log;
compact() writes the data files and starts an empty log. Checks its own answers."""
import json
import os
import tempfile
from typing import Any

from quorvel import DB

print(__doc__)


def doc(text: str | None) -> Any:
    """A row's or document's JSON text as a value; the examples only read texts that exist."""
    assert text is not None
    return json.loads(text)


def count(db: DB) -> Any:
    return doc(db.query("SELECT COUNT(*) AS n FROM notes")[0].payload)["n"]


with tempfile.TemporaryDirectory() as path:
    with DB(path) as db:
        db.put_many([(f"notes/n{i}", json.dumps({"_collection": "notes", "i": i}))
                     for i in range(100)])
        db.link("notes/n1", "notes/n2", "next")
        db.execute("CREATE INDEX ON notes USING btree (i)")
    print("files after the first session:", sorted(os.listdir(path)))
    assert "wal.log" in os.listdir(path)

    # The second open replays the log: nothing written is lost.
    with DB(path) as db:
        assert count(db) == 100 and db.edge_count() == 1
        db.remove("notes/n99")
        log_before = os.path.getsize(os.path.join(path, "wal.log"))
        db.compact()  # checkpoint: data files rewritten, the log starts empty
        log_after = os.path.getsize(os.path.join(path, "wal.log"))
        print(f"wal.log: {log_before} bytes before compact, {log_after} after")
        assert log_after < log_before
    print("files after compact:", sorted(os.listdir(path)))
    assert "snapshot.json" in os.listdir(path)

    with DB(path) as db:  # loads the checkpoint; the log has nothing to replay
        print("documents after reopen:", count(db))
        assert count(db) == 99 and not db.contains("notes/n99")
        assert [e.to_slug for e in db.edges_from("notes/n1")] == ["notes/n2"]

        # One writer at a time: a second DB(path) is refused while this one is open.
        try:
            DB(path)
            raise AssertionError("a second writer should be refused")
        except OSError as e:
            print("second writer:", e)
print("durability: ok")
