"""Many exact copies of one vector under an hnsw index: every document is found by a search for
its own vector. With more copies than a list holds, lists of copies only made each group a place
a search could enter and never leave, and the copies that came late were named by no list: 1,410
of 8,000 documents (200 vectors x 40 copies, put live) were missing from their own vector's
nearest 40 at any breadth before the selection kept a way out and spread its picks of copies.

"Found by its own vector": the k nearest of a copy's vector, k the number of its copies, are
exactly its copies. They all lie at one distance, nearer than any other vector, so no other
document may stand among them and no copy may be missing; with a smaller k which of the tied
copies come first is not defined. The sizes are above the exact-ranking threshold and k is far
below a quarter of the field, so every query searches the graph at the default breadth."""
import json
import random

import pytest

from quorvel import DB

DIM = 64


def literal(v):
    return "[" + ",".join(f"{x:.9f}" for x in v) + "]"


def fill(db, distinct, copies, bulk, seed):
    rng = random.Random(seed)
    base = [[rng.random() for _ in range(DIM)] for _ in range(distinct)]
    n = distinct * copies
    order = list(range(n))
    rng.shuffle(order)
    db.execute("CREATE TABLE v (i INTEGER, emb VECTOR)")
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.put_many([(f"v/{i}", json.dumps({"_collection": "v", "i": i})) for i in range(n)])
    if bulk:
        db.begin_bulk()
    for i in order:
        db.put_vector(f"v/{i}", "emb", base[i % distinct])
    if bulk:
        db.end_bulk()
    return base


def missing(db, base, copies):
    """Per vector, the copies its own search leaves out (and anything else it returns)."""
    distinct = len(base)
    out = {}
    for g, v in enumerate(base):
        hits = [h.slug for h in db.query(f"SELECT i FROM v WHERE VECTOR_NEAR(emb, {literal(v)}, {copies})")]
        want = {f"v/{i}" for i in range(g, distinct * copies, distinct)}
        wrong = sorted(want.symmetric_difference(hits))
        if wrong or len(hits) != copies:
            out[g] = wrong
    return out


# 200 x 40 put live, in bulk and read back after a reopen; 20 x 1,000, where each list meets
# far more copies than it may pick, live and in bulk. Before the picks ranked a pair of copies
# alike from either end, the larger case left 5 to 40 of its 20,000 documents named by no list.
@pytest.mark.parametrize("distinct,copies", [(200, 40), (20, 1000)])
@pytest.mark.parametrize("bulk", [False, True], ids=["live", "bulk"])
def test_every_copy_is_found_by_its_own_vector(tmp_path, distinct, copies, bulk):
    path = str(tmp_path / "d")
    # The smaller case is reopened too, which reads the same graph back.
    durable = copies == 40
    db = DB(path) if durable else DB()
    if durable:
        db.execute("SET WAL_SYNC = os")
    base = fill(db, distinct, copies, bulk, seed=distinct)
    assert missing(db, base, copies) == {}
    db.close()
    if durable:
        with DB(path) as db:
            assert missing(db, base, copies) == {}
