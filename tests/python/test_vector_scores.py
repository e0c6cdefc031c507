"""The VECTOR_* score functions over documents that have no vector for the field: no score
(a null column, null arithmetic) and, under ORDER BY, after every scored document in either
direction, in the order `<->` leaves them."""
import json
import math
import random
import struct

import pytest

from quorvel import DB

Q = [1.0, -1.0]
EMB = {"a": [1.0, 0.0], "b": [0.0, 1.0], "f": [0.6, 0.8]}
OTHER = {"d": [1.0, 0.0], "f": [0.0, 1.0]}
# Member order; c has no vector, d one of another field only, e had one and lost it.
KEYS = ["a", "c", "b", "d", "f", "e"]
UNSCORED = ["c", "d", "e"]


def fill(db):
    for k in KEYS:
        db.put(f"p/{k}", json.dumps({"_collection": "p", "_key": k, "x": 1}))
        for field, vectors in (("emb", EMB), ("other", OTHER)):
            if k in vectors:
                db.put_vector(f"p/{k}", field, vectors[k])
    db.put_vector("p/e", "emb", [1.0, -1.0])  # the nearest of all, until it is removed
    db.remove("p/e")
    db.put("p/e", json.dumps({"_collection": "p", "_key": "e", "x": 1}))
    assert db.get_vector("p/e", "emb") is None


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def dot(u, v):
    return sum(a * b for a, b in zip(u, v))


METRICS = {
    "VECTOR_L2": lambda q, v: sum((a - b) ** 2 for a, b in zip(q, v)),
    "VECTOR_L1": lambda q, v: sum(abs(a - b) for a, b in zip(q, v)),
    "VECTOR_DOT": dot,
    "VECTOR_COSINE": lambda q, v: dot(q, v) / math.sqrt(dot(q, q) * dot(v, v)),
}
# Each shape moves where a made-up 0 would land: first under ASC for the distances, first
# under DESC once subtracted from 10, between the real scores for dot and cosine.
SHAPES = {
    "plain": ("{f}(emb, {q})", lambda s: s),
    "arith": ("{f}(emb, {q}) * -1 + 10", lambda s: 10 - s),
}


def expected(metric, shape, direction, vectors=EMB):
    """(key, score) pairs in answer order: scored keys by score, ties in member order, then
    the unscored ones in member order."""
    value = SHAPES[shape][1]
    scored = [(k, value(METRICS[metric](Q, vectors[k]))) for k in KEYS if k in vectors]
    scored.sort(key=lambda p: p[1], reverse=direction == "DESC")  # stable
    return scored + [(k, None) for k in KEYS if k not in vectors]


def rows(hits, column="s"):
    out = []
    for h in hits:
        doc = json.loads(h.payload)
        out.append((doc["_key"] if "_key" in doc else doc["k"], doc.get(column, "absent")))
    return out


def assert_rows(got, want):
    assert [k for k, _ in got] == [k for k, _ in want]
    for (key, g), (_, w) in zip(got, want):
        if w is None:
            assert g is None, key
        else:
            assert g == pytest.approx(w, rel=1e-6), key


@pytest.fixture(scope="module")
def db():
    d = DB()
    fill(d)
    yield d
    d.close()


@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("direction", ["ASC", "DESC"])
@pytest.mark.parametrize("metric", sorted(METRICS))
def test_unscored_documents_have_a_null_score_and_sort_last(db, metric, direction, shape):
    expr = SHAPES[shape][0].format(f=metric, q=Q)
    want = expected(metric, shape, direction)
    # The expression itself, and the column's name, as sort keys.
    for order in (expr, "s"):
        sql = f"SELECT _key, {expr} AS s FROM p ORDER BY {order} {direction}"
        assert_rows(rows(db.query(sql)), want)
    # A bound cuts the sorted answer, never ranks an unscored document among the first.
    limited = db.query(f"SELECT _key, {expr} AS s FROM p ORDER BY {expr} {direction} LIMIT 2")
    assert_rows(rows(limited), want[:2])


def test_unscored_tail_is_the_one_of_the_distance_operator(db):
    near = [json.loads(h.payload)["_key"]
            for h in db.query(f"SELECT _key FROM p ORDER BY emb <-> {Q}")]
    assert near[len(EMB):] == UNSCORED
    for direction in ("ASC", "DESC"):
        got = rows(db.query(f"SELECT _key FROM p ORDER BY VECTOR_L2(emb, {Q}) {direction}"))
        assert [k for k, _ in got][len(EMB):] == UNSCORED


def test_other_leaves_keep_their_zero(db):
    # Only the vector leaves lose their value: a field missing from the document, or a BM25
    # term without an index, still reads 0, and an expression mixing them with a vector
    # leaf has no value exactly where the vector is missing.
    sql = f"SELECT _key, VECTOR_DOT(emb, {Q}) + nothing + BM25(x, 'q') AS s FROM p"
    got = dict(rows(db.query(sql)))
    assert got == {k: (pytest.approx(dot(Q, EMB[k])) if k in EMB else None) for k in KEYS}
    # A zero divisor gives 0, but not to a dividend without a score.
    got = dict(rows(db.query(f"SELECT _key, VECTOR_DOT(emb, {Q}) / 0 AS s FROM p")))
    assert got == {k: (0.0 if k in EMB else None) for k in KEYS}


def test_a_field_without_any_vector_scores_nothing(db):
    got = rows(db.query(f"SELECT _key, VECTOR_L2(nothing, {Q}) AS s FROM p ORDER BY s ASC"))
    assert got == [(k, None) for k in KEYS]


def reopened(tmp_path, how):
    path = str(tmp_path / "db")
    with DB(path) as d:
        fill(d)
        if how == "paged":
            d.compact()
    return DB.open_paged(path) if how == "paged" else DB(path)


@pytest.mark.parametrize("how", ["memory", "hnsw", "reopened", "paged"])
def test_every_road_leaves_unscored_documents_last(tmp_path, how):
    if how in ("reopened", "paged"):
        d = reopened(tmp_path, how)
    else:
        d = DB()
        fill(d)
        if how == "hnsw":
            assert d.execute("CREATE INDEX ON p USING hnsw (emb)") == 1
    with d:
        want = expected("VECTOR_L2", "plain", "ASC")
        text = ("SELECT _key, VECTOR_L2(emb, {v}) AS s FROM p{where} "
                "ORDER BY VECTOR_L2(emb, {v}) ASC")
        assert_rows(rows(d.query(text.format(v=Q, where=""))), want)
        assert_rows(rows(d.query(text.format(v=Q, where=" WHERE x >= 0") + " LIMIT 4")), want[:4])
        # Parameters, and a kept statement run twice.
        assert_rows(rows(d.query(text.format(v="$1", where=""), [Q])), want)
        stmt = d.prepare(text.format(v="$1", where=" WHERE x = $2") + " LIMIT 3")
        for _ in range(2):
            assert_rows(rows(d.query_prepared(stmt, [Q, 1])), want[:3])
        # The nearest of one field, ordered by the score of another that some of them lack.
        got = rows(d.query(f"SELECT _key, VECTOR_L2(other, {Q}) AS s FROM p "
                           f"WHERE VECTOR_NEAR(emb, {Q}, 3) ORDER BY VECTOR_L2(other, {Q}) ASC"))
        assert got[0] == ("f", pytest.approx(METRICS["VECTOR_L2"](Q, OTHER["f"])))
        assert got[1:] == [("a", None), ("b", None)]
        # DISTINCT of the score column alone gives each score once, in member order, and
        # one null for the documents without one.
        got = [json.loads(h.payload) for h in
               d.query(f"SELECT DISTINCT VECTOR_L1(emb, {Q}) AS s FROM p")]
        assert all(set(r) <= {"s"} for r in got)
        firsts = {}
        for k in KEYS:
            firsts.setdefault(METRICS["VECTOR_L1"](Q, EMB[k]) if k in EMB else None, k)
        assert [r.get("s") for r in got] == [
            None if v is None else pytest.approx(v) for v in firsts]
        # A MATCH select ordered by a score.
        for direction in ("ASC", "DESC"):
            got = d.query(f"SELECT a._key AS k FROM MATCH (a:p) "
                          f"ORDER BY VECTOR_COSINE(a.emb, {Q}) {direction}")
            want = expected("VECTOR_COSINE", "plain", direction)
            assert [json.loads(h.payload)["k"] for h in got] == [k for k, _ in want]


@pytest.mark.parametrize("indexed", [False, True])
def test_nearest_of_a_large_field_ordered_by_a_score_some_lack(indexed):
    # Enough vectors that an index is searched rather than every member ranked.
    rng = random.Random(5)
    other = {}
    with DB() as d:
        for i in range(5000):
            d.put(f"p/{i}", json.dumps({"_collection": "p", "_key": str(i)}))
            d.put_vector(f"p/{i}", "emb", [rng.uniform(-1, 1), rng.uniform(-1, 1)])
            if i % 3 == 0:
                other[str(i)] = [f32(rng.uniform(-1, 1)), f32(rng.uniform(-1, 1))]
                d.put_vector(f"p/{i}", "other", other[str(i)])
        if indexed:
            d.execute("CREATE INDEX ON p USING hnsw (emb)")
        near = [json.loads(h.payload)["_key"]
                for h in d.query(f"SELECT _key FROM p WHERE VECTOR_NEAR(emb, {Q}, 12)")]
        got = rows(d.query(f"SELECT _key, VECTOR_L2(other, {Q}) AS s FROM p "
                           f"WHERE VECTOR_NEAR(emb, {Q}, 12) ORDER BY VECTOR_L2(other, {Q}) ASC"))
    l2 = METRICS["VECTOR_L2"]
    scored = sorted((k for k in near if k in other), key=lambda k: l2(Q, other[k]))
    want = [(k, l2(Q, other[k])) for k in scored]
    want += [(k, None) for k in near if k not in other]
    assert 0 < len(scored) < len(near)
    assert_rows(got, want)
