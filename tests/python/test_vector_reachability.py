"""Every document with a vector is found by a search for its own vector: after live puts into a
field under an hnsw index, after many re-puts of changed vectors and removals, after a reopen
(the graph rebuilt) and after compact (the graph read back as written). A node that no nearby
list names is passed by the searches for it even when some far list leads to it; the engine's
tests build the larger graphs where that happened, this one follows the same roads through
DB.query."""
import json
import os
import random

import pytest

from quorvel import DB

DIM = 64
LONG = bool(os.environ.get("QV_LONG_TESTS"))
# Above the field size below which a query ranks every vector exactly, and a breadth far below
# the field: every search here walks the graph.
N = 20000 if LONG else 5000
EF = 200


def make_vectors(n, clustered, rng):
    if not clustered:
        return [[rng.random() for _ in range(DIM)] for _ in range(n)]
    centres = [[rng.random() for _ in range(DIM)] for _ in range(100)]
    out = []
    for _ in range(n):
        c = centres[rng.randrange(100)]
        out.append([x + rng.gauss(0.0, 0.08) for x in c])
    return out


def literal(v):
    return "[" + ",".join(f"{x:.9f}" for x in v) + "]"


def not_found(db, vectors, live):
    db.set_hnsw_ef_search(EF)
    lost = []
    for i in sorted(live):
        hits = db.query(f"SELECT i FROM v WHERE VECTOR_NEAR(emb, {literal(vectors[i])}, 1)")
        if not hits or hits[0].slug != f"v/{i}":
            lost.append(i)
    return lost


def fill_and_churn(db, clustered, seed):
    """N live puts, then N/2 changes: re-puts of a changed vector, removals and puts again."""
    rng = random.Random(seed)
    vectors = make_vectors(N, clustered, rng)
    fresh = make_vectors(N, clustered, rng)
    db.execute("CREATE TABLE v (i INTEGER, emb VECTOR)")
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.put_many([(f"v/{i}", json.dumps({"_collection": "v", "i": i})) for i in range(N)])
    for i in range(N):
        db.put_vector(f"v/{i}", "emb", vectors[i])
    live = set(range(N))
    for r in range(N // 2):
        i = rng.randrange(N)
        if rng.random() < 0.15 and i in live:
            db.remove(f"v/{i}")
            live.discard(i)
            continue
        vectors[i] = fresh[r]
        if i not in live:
            db.put(f"v/{i}", json.dumps({"_collection": "v", "i": i}))
            live.add(i)
        db.put_vector(f"v/{i}", "emb", vectors[i])
    return vectors, live


@pytest.mark.parametrize("clustered", [False, True], ids=["random", "clustered"])
def test_every_vector_is_found_after_reputs_removals_reopen_and_compact(tmp_path, clustered):
    path = str(tmp_path / "d")
    db = DB(path)
    db.execute("SET WAL_SYNC = os")
    vectors, live = fill_and_churn(db, clustered, seed=3)
    assert not_found(db, vectors, live) == [], "live"
    db.close()
    with DB(path) as db:
        assert not_found(db, vectors, live) == [], "reopen"
        db.compact()
    with DB(path) as db:
        assert not_found(db, vectors, live) == [], "after compact"
