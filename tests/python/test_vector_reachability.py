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


def test_a_search_for_one_neighbour_answers_as_the_first_of_ten():
    """At the default breadth a query for its nearest 1 walks as wide as one for its nearest 10
    (the breadth of both is 50): the first answer of each is the same document. Uniform vectors
    of 256 values put live, over the field size below which a query ranks exactly, where the
    walk at breadth 50 misses some of its own vectors: a narrower walk for k 1 answers those
    with another document where the walk for k 10 finds the vector itself."""
    n, dim = 5000, 256
    rng = random.Random(11)
    vectors = [[rng.random() for _ in range(dim)] for _ in range(n)]
    db = DB()
    db.execute("CREATE TABLE v (i INTEGER, emb VECTOR)")
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.put_many([(f"v/{i}", json.dumps({"_collection": "v", "i": i})) for i in range(n)])
    for i in range(n):
        db.put_vector(f"v/{i}", "emb", vectors[i])
    apart, self_one, self_ten = [], 0, 0
    for i in range(n):
        firsts = []
        for k in (1, 10):
            hits = db.query(f"SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, {k})", [vectors[i]])
            assert len(hits) == k
            firsts.append(hits[0].slug)
        self_one += firsts[0] == f"v/{i}"
        self_ten += firsts[1] == f"v/{i}"
        if firsts[0] != firsts[1]:
            apart.append((i, firsts))
    assert apart == []
    assert self_one == self_ten
    # The walk does miss some: the comparison above is not between two exact rankings.
    assert self_one < n
