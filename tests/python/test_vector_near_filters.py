"""VECTOR_NEAR with its FROM collection and other conditions: the k nearest documents that
match, so that fewer than k rows come back only when fewer than k documents match; with
collections sharing the vector field, with and without the hnsw index, in memory, after a
reopen and under open_paged."""
import json
import math
import random

import pytest

from quorvel import DB

DIM = 6


def cosine_distance(q, v):
    dot = sum(a * b for a, b in zip(q, v))
    nq = math.sqrt(sum(a * a for a in q))
    nv = math.sqrt(sum(b * b for b in v))
    if nq == 0 or nv == 0:
        return 1.0
    return 1.0 - max(-1.0, min(1.0, dot / (nq * nv)))


def fill(db, sizes, seed):
    """Documents of each collection, all with a vector under "emb" except every 7th, which
    has none; returns {slug: (collection, n, vector)} of those with a vector."""
    rng = random.Random(seed)
    docs = {}
    rows = []
    vecs = []
    for name, count in sizes.items():
        for i in range(count):
            slug = f"{name}/{i}"
            rows.append((slug, json.dumps({"_collection": name, "n": i, "odd": i % 2 == 1})))
            if i % 7 == 3:
                continue
            v = [rng.gauss(0, 1) for _ in range(DIM)]
            # Unit length: the compact index's codes rank by L2, the field by cosine.
            norm = math.sqrt(sum(x * x for x in v))
            vecs.append((slug, [x / norm for x in v]))
    db.put_many(rows)
    for slug, v in vecs:
        db.put_vector(slug, "emb", v)
        name, i = slug.split("/")
        docs[slug] = (name, int(i), db.get_vector(slug, "emb"))
    return docs


def expected(docs, collection, q, k, keep):
    hits = [(cosine_distance(q, v), slug) for slug, (c, n, v) in docs.items()
            if c == collection and keep(n)]
    return [slug for _, slug in sorted(hits)[:k]]


# (collection sizes, queried collection, WHERE besides VECTOR_NEAR, its Python test)
CASES = [
    ({"v": 50, "w": 3000}, "v", "", lambda n: True),
    ({"v": 50, "w": 3000}, "w", "", lambda n: True),
    ({"a": 2600, "b": 2600, "c": 40}, "a", "", lambda n: True),
    ({"a": 2600, "b": 2600, "c": 40}, "c", "", lambda n: True),
    ({"a": 2600, "b": 2600, "c": 40}, "b", "n > 2000 AND ", lambda n: n > 2000),
    ({"a": 2600, "b": 2600, "c": 40}, "a", "odd = true AND n < 600 AND ",
     lambda n: n % 2 == 1 and n < 600),
    ({"a": 2600, "b": 2600, "c": 40}, "c", "n > 9999 AND ", lambda n: False),
]


def run_case(db, docs, collection, where, keep, queries):
    for q in queries:
        text = ", ".join(repr(x) for x in q)
        for k in (1, 5, 60, 5000):
            got = [h.slug for h in db.query(
                f"SELECT n FROM {collection} WHERE {where}VECTOR_NEAR(emb, [{text}], {k})")]
            want = expected(docs, collection, q, k, keep)
            # Far down a long ranking, f32 and f64 distances can order near-ties apart.
            assert got[:60] == want[:60], (collection, where, k, len(got), len(want))
            assert sorted(got) == sorted(want), (collection, where, k)


@pytest.mark.parametrize("sizes, collection, where, keep", CASES)
@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "hnsw"])
def test_vector_near_returns_the_k_nearest_matching_documents(tmp_path, sizes, collection,
                                                               where, keep, indexed):
    rng = random.Random(11)
    queries = [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(3)]
    path = str(tmp_path / "db")
    with DB(path) as db:
        docs = fill(db, sizes, 3)
        if indexed:
            # Declared on one collection, the graph holds the field's vectors of every one.
            db.execute(f"CREATE INDEX ON {collection} USING hnsw (emb)")
            # A breadth past the node count makes the graph's answers the exact ones.
            db.set_hnsw_ef_search(20000)
        run_case(db, docs, collection, where, keep, queries)
    with DB(path) as db:
        if indexed:
            db.set_hnsw_ef_search(20000)
        run_case(db, docs, collection, where, keep, queries)
        db.compact()
    with DB.open_paged(path) as db:
        if indexed:
            db.set_hnsw_ef_search(20000)
        run_case(db, docs, collection, where, keep, queries)


def test_vector_near_in_memory_ranks_within_the_collection():
    db = DB()
    docs = fill(db, {"v": 30, "w": 6000}, 8)
    db.execute("CREATE INDEX ON w USING hnsw (emb)")
    db.set_hnsw_ef_search(20000)
    rng = random.Random(2)
    queries = [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(3)]
    run_case(db, docs, "v", "", lambda n: True, queries)
    run_case(db, docs, "w", "n < 3000 AND ", lambda n: n < 3000, queries)
    # Without the high breadth the graph still answers k rows of the collection.
    db.set_hnsw_ef_search(None)
    for q in queries:
        text = ", ".join(repr(x) for x in q)
        rows = db.query(f"SELECT n FROM w WHERE n < 300 AND VECTOR_NEAR(emb, [{text}], 40)")
        assert len(rows) == 40
        assert all(r.slug.startswith("w/") and json.loads(r.payload)["n"] < 300 for r in rows)


def test_delete_and_update_take_the_nearest_matching_documents():
    db = DB()
    for i in range(6):
        db.put(f"v/{i}", json.dumps({"_collection": "v", "n": i}))
        db.put_vector(f"v/{i}", "emb", [float(i), 1.0])
        db.put(f"w/{i}", json.dumps({"_collection": "w", "n": i}))
        db.put_vector(f"w/{i}", "emb", [float(i), 1.0])
    # [4, 1] is nearest v/4 and w/4; of the documents with n < 3, v/2 is.
    assert db.execute("UPDATE v SET hit = true WHERE VECTOR_NEAR(emb, [4.0, 1.0], 1) "
                      "AND n < 3") == 1
    assert [h.slug for h in db.query("SELECT n FROM v WHERE hit = true")] == ["v/2"]
    assert db.execute("DELETE FROM v WHERE n < 3 AND VECTOR_NEAR(emb, [4.0, 1.0], 2)") == 2
    assert sorted(db.collection_names()) == ["v", "w"]
    assert sorted(h.slug for h in db.query("SELECT n FROM v")) == ["v/0", "v/3", "v/4", "v/5"]
    assert len(db.query("SELECT n FROM w")) == 6


def test_documents_moved_between_collections_rank_in_their_new_one():
    """A re-put that changes a document's "_collection" (same slug) or makes it a number moves
    it out of the collection it was in: through the graph and the exact scan alike."""
    db = DB()
    rows = [(f"v/{i}", json.dumps({"_collection": "v", "n": i})) for i in range(3000)]
    db.put_many(rows)
    for i in range(3000):
        db.put_vector(f"v/{i}", "emb", [math.cos(i / 500.0), math.sin(i / 500.0)])
    # The nearest of [1, 0] are v/0, v/1, ... : move two of them out.
    db.put("v/1", json.dumps({"_collection": "w", "n": 1}))
    db.put("v/2", json.dumps({"_collection": 7, "n": 2}))
    q = "SELECT n FROM {} WHERE VECTOR_NEAR(emb, [1.0, 0.0], {})"
    for indexed in (False, True):
        if indexed:
            db.execute("CREATE INDEX ON v USING hnsw (emb)")
            db.set_hnsw_ef_search(5000)
        assert [h.slug for h in db.query(q.format("v", 3))] == ["v/0", "v/3", "v/4"], indexed
        assert [h.slug for h in db.query(q.format("w", 3))] == ["v/1"], indexed


def test_small_indexed_collection_answers_through_the_graph_at_a_low_breadth():
    """A collection of fewer than a few thousand members is ranked exactly unless the breadth
    asked for makes the graph search the cheaper road. Then the graph answers, and a search that
    meets other collections' vectors first widens until k of its own come back, though the
    collection has more members than the field has vectors."""
    rng = random.Random(5)
    db = DB()
    db.put_many([(f"a/{i}", json.dumps({"_collection": "a", "n": i})) for i in range(1500)]
                + [(f"b/{i}", json.dumps({"_collection": "b", "n": i})) for i in range(300)])
    # 1,000 of a's 1,500 members and all of b's 300 have a vector: 1,300 in the field.
    docs = {}
    for slug in [f"a/{i}" for i in range(1500) if i % 3 != 2] + [f"b/{i}" for i in range(300)]:
        db.put_vector(slug, "emb", [rng.gauss(0, 1) for _ in range(DIM)])
        docs[slug] = (slug[0], 0, db.get_vector(slug, "emb"))
    db.execute("CREATE INDEX ON a USING hnsw (emb)")
    queries = [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(40)]
    k = 10
    found = 0
    for ef in (None, 8):
        db.set_hnsw_ef_search(ef)
        for q in queries:
            text = ", ".join(repr(x) for x in q)
            got = [h.slug for h in db.query(
                f"SELECT n FROM a WHERE VECTOR_NEAR(emb, [{text}], {k})")]
            want = expected(docs, "a", q, k, lambda n: True)
            assert len(set(got)) == len(got) == k, ef
            assert all(s in docs and s[0] == "a" for s in got), ef
            if ef is None:
                # The default breadth would measure more vectors than the exact ranking.
                assert got == want
            found += len(set(got) & set(want))
    # The graph's answers at breadth 8 are near the exact ones (recall well above chance).
    assert found >= 0.8 * 2 * len(queries) * k
