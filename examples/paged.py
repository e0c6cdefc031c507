"""Paged open: DB.open_paged serves documents and the graph from the checkpoint's files,
mapped into memory, so a large database opens quickly and stays small in memory. Its SQL
answers are those of a full open. Checks its own answers."""
import json
import tempfile
from typing import Any

from quorvel import DB

print(__doc__)


def doc(text: str | None) -> Any:
    """A row's or document's JSON text as a value; the examples only read texts that exist."""
    assert text is not None
    return json.loads(text)


QUERIES = [
    "SELECT COUNT(*) AS n FROM stops",
    "SELECT name FROM stops WHERE zone = 2 ORDER BY name LIMIT 3",
    "SELECT b.name FROM MATCH (a:stops)-[:line]->(b:stops) WHERE a._key = 's10'",
    "SELECT length(p) AS hops FROM MATCH SHORTEST (a:stops)-[p]->(b:stops) "
    "WHERE a._key = 's0' AND b._key = 's40'",
]

with tempfile.TemporaryDirectory() as path:
    with DB(path) as db:
        db.put_many([(f"stops/s{i}", json.dumps({"_collection": "stops", "name": f"stop {i:03d}",
                                                 "zone": i % 3})) for i in range(300)])
        db.link_many([(f"stops/s{i}", f"stops/s{i + 1}", "line") for i in range(299)])
        full = {q: [h.payload for h in db.query(q)] for q in QUERIES}
        db.compact()  # a paged open reads the files a checkpoint wrote

    with DB.open_paged(path) as paged:
        for q in QUERIES:
            got = [h.payload for h in paged.query(q)]
            print(f"{q[:60]:60} -> {got[:3]}")
            assert got == full[q], q
        assert doc(paged.get("stops/s7"))["name"] == "stop 007"
print("paged: ok")
