"""put_vector inside begin_bulk/end_bulk into a field under an hnsw index: the vectors join the
graph when the scope ends (a large batch by one parallel build), queries inside the scope
still rank every stored vector, and a checkpoint inside the scope writes a graph that holds
them. The fields hold more vectors than a query ranks exactly (4,096), so that the searches
after the scope walk the graph they check."""
import json
import math
import random

import pytest

from quorvel import DB

DIM = 8


def vec(rng):
    return [rng.uniform(-1, 1) for _ in range(DIM)]


def cosine_distance(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return 1 - dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


def literal(v):
    return "[" + ",".join(f"{x:.9f}" for x in v) + "]"


def nearest(db, q, k):
    return [h.slug for h in db.query(f"SELECT i FROM v WHERE VECTOR_NEAR(emb, {literal(q)}, {k})")]


def exact(stored, q, k):
    return sorted(stored, key=lambda s: cosine_distance(stored[s], q))[:k]


def declare(db, n, rng):
    db.execute("CREATE TABLE v (i INTEGER, emb VECTOR)")
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.put_many([(f"v/{i}", json.dumps({"_collection": "v", "i": i})) for i in range(n)])


def every_one_found(db, stored):
    db.set_hnsw_ef_search(400)
    return [s for s, v in stored.items() if nearest(db, v, 1) != [s]]


# (vectors before the scope, vectors put inside it): an empty graph, a graph the batch grows by
# half (rebuilt) and one it grows by a little (inserted one by one).
@pytest.mark.parametrize("before,inside", [(0, 4500), (3000, 1500), (4500, 150)])
@pytest.mark.parametrize("durable", [False, True], ids=["memory", "durable"])
def test_bulk_vectors_join_the_graph_and_are_seen_inside_the_scope(tmp_path, before, inside,
                                                                   durable):
    rng = random.Random(before + inside)
    path = str(tmp_path / "d")
    db = DB(path) if durable else DB()
    n = before + inside
    declare(db, n, rng)
    stored = {}
    for i in range(before):
        stored[f"v/{i}"] = vec(rng)
        db.put_vector(f"v/{i}", "emb", stored[f"v/{i}"])
    db.begin_bulk()
    for i in range(before, n):
        stored[f"v/{i}"] = vec(rng)
        db.put_vector(f"v/{i}", "emb", stored[f"v/{i}"])
    # Re-puts and a removal inside the scope, of old and new vectors alike.
    for i in (0, n - 1, n // 2):
        if f"v/{i}" in stored:
            stored[f"v/{i}"] = vec(rng)
            db.put_vector(f"v/{i}", "emb", stored[f"v/{i}"])
    db.remove(f"v/{n - 2}")
    del stored[f"v/{n - 2}"]
    for _ in range(5):
        q = vec(rng)
        assert nearest(db, q, 7) == exact(stored, q, 7)
    db.end_bulk()
    assert every_one_found(db, stored) == []
    if durable:
        db.close()
        db = DB(path)
        assert every_one_found(db, stored) == []
    db.close()


def test_a_checkpoint_inside_the_scope_writes_the_pending_vectors_into_the_graph(tmp_path):
    rng = random.Random(7)
    path = str(tmp_path / "d")
    db = DB(path)
    declare(db, 5000, rng)
    stored = {}
    for i in range(5000):
        if i == 3000:
            db.begin_bulk()
        stored[f"v/{i}"] = vec(rng)
        db.put_vector(f"v/{i}", "emb", stored[f"v/{i}"])
    # The graph holds the 3,000 put before the scope; the checkpoint flushes the other 2,000
    # into it (a batch that large rebuilds it), and the searches after it walk that graph.
    graph_before = db.memory_report()["hnsw_graph (fat)"]
    db.compact()
    graph_after = db.memory_report()["hnsw_graph (fat)"]
    assert graph_after > graph_before * 1.4, (graph_before, graph_after)
    assert every_one_found(db, stored) == []
    db.close()  # the scope never ended
    # The snapshot's graph is read as written: the log after it changed nothing.
    with DB(path) as db:
        assert db.memory_report()["hnsw_graph (fat)"] > 0
        assert every_one_found(db, stored) == []
