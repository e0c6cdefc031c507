"""A query for its nearest 1 walks the graph as wide as one for its nearest 10: both at the
default breadth of 50, so the first answer for k 1 is never farther from the query than the first
for k 10. Uniform vectors of 256 values, above the field size below which a query ranks
exactly, where a walk at breadth 50 misses some of the vectors searched for themselves: a
narrower walk for k 1 answered some of those with another document where the walk for k 10
found the vector itself."""
import json
import math
import random

from quorvel import DB

N, DIM = 5000, 256


def cosine_distance(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return 1.0 - dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


def test_the_first_for_one_neighbour_is_never_worse_than_the_first_of_ten():
    rng = random.Random(11)
    vectors = [[rng.random() for _ in range(DIM)] for _ in range(N)]
    db = DB()
    db.execute("CREATE TABLE v (i INTEGER, emb VECTOR)")
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.put_many([(f"v/{i}", json.dumps({"_collection": "v", "i": i})) for i in range(N)])
    for i in range(N):
        db.put_vector(f"v/{i}", "emb", vectors[i])
    worse, self_one, self_ten = [], 0, 0
    for i in range(N):
        firsts = []
        for k in (1, 10):
            hits = db.query(f"SELECT i FROM v WHERE VECTOR_NEAR(emb, $1, {k})", [vectors[i]])
            assert len(hits) == k
            firsts.append(int(hits[0].slug[len("v/"):]))
        one, ten = (cosine_distance(vectors[i], vectors[j]) for j in firsts)
        if one > ten:
            worse.append((i, firsts))
        self_one += firsts[0] == i
        self_ten += firsts[1] == i
    assert worse == []
    assert self_one >= self_ten
    # The walk does miss some of its own vectors: the comparison is not between two exact
    # rankings, which would agree whatever the breadth.
    assert self_ten < N
