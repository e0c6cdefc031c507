"""Vectors: stored per document and field, searched with VECTOR_NEAR (through an hnsw index
when one is declared) and ranked with the VECTOR_* distances. A distance orders descending
unless ASC is written. Checks its own answers."""
import json

from quorvel import DB, Hit

print(__doc__)


def keys(hits: list[Hit]) -> list[str]:
    return [h.slug.split("/")[1] for h in hits]


with DB() as db:
    colours = {"red": [1.0, 0.0, 0.0], "orange": [1.0, 0.5, 0.0], "yellow": [1.0, 1.0, 0.0],
               "green": [0.0, 1.0, 0.0], "blue": [0.0, 0.0, 1.0], "purple": [0.5, 0.0, 1.0]}
    for name, rgb in colours.items():
        db.put(f"colours/{name}", json.dumps({"_collection": "colours", "name": name}))
        db.put_vector(f"colours/{name}", "rgb", rgb)
    print("stored:", db.get_vector("colours/orange", "rgb"))
    assert db.get_vector("colours/orange", "rgb") == [1.0, 0.5, 0.0]

    # VECTOR_NEAR(field, vector, k): the k nearest documents (cosine), through the hnsw index.
    db.execute("CREATE INDEX ON colours USING hnsw (rgb)")
    near = db.query("SELECT name FROM colours WHERE VECTOR_NEAR(rgb, [1.0, 0.2, 0.0], 2)")
    print("nearest two to a red-orange:", sorted(keys(near)))
    assert sorted(keys(near)) == ["orange", "red"]

    # Vectors can also be written as columns of an INSERT.
    db.execute("INSERT INTO colours (_key, name, rgb) VALUES ('teal', 'teal', [0.0, 0.5, 0.5])")
    assert db.get_vector("colours/teal", "rgb") == [0.0, 0.5, 0.5]

    # A distance is a score: ORDER BY it sorts descending (farthest first) unless ASC is
    # written.
    query = ("SELECT name, VECTOR_L2(rgb, [0.0, 0.0, 0.9]) AS d FROM colours "
             "ORDER BY VECTOR_L2(rgb, [0.0, 0.0, 0.9])")
    nearest = db.query(query + " ASC LIMIT 2")
    farthest = db.query(query + " LIMIT 2")
    print("ASC (nearest first):", keys(nearest), " default (farthest first):", keys(farthest))
    assert keys(nearest) == ["blue", "purple"]
    assert keys(farthest) == ["yellow", "orange"]
print("vectors: ok")
