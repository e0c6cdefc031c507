"""VECTOR_NEAR with its FROM collection and other conditions: the k nearest documents that
match, so that fewer than k rows come back only when fewer than k documents match; with
collections sharing the vector field, with and without the hnsw index, in memory, after a
reopen and under open_paged."""
import json
import math
import os
import random
import re
import struct
import sys
import time

import pytest

from quorvel import DB

sys.path.insert(0, os.path.dirname(__file__))
from shrinking import drop_while_failing  # noqa: E402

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


# ---- randomized: every road against a brute-force ranking written here ----
#
# Vectors with exact copies, near-ties (one component nudged), scaled copies (equal cosine),
# zero vectors and documents without one; filters on present, missing and mistyped members;
# two collections sharing the field and a third without vectors. VECTOR_NEAR ranks by cosine
# distance (the metric the README gives the field); ORDER BY <op> ranks by its own metric.
# Ties may come in any order: the README does not fix one, so a tie is any two distances
# within TIE of each other: what a 32-bit distance may stand from the 64-bit reference over
# the stored 32-bit vectors (relative above 1), and no wider, since the nearest distances of
# a case lie a few millionths apart and a wider gap lets a reversed ranking pass. Scores shown
# must be within 1e-5 of the reference.
#
# Exactness is asked where the README promises it: without an hnsw index, and for a
# collection of at most a few hundred members (small: ranked exactly). A searched graph at
# the default breadth is held to a recall floor instead (RECALL_FLOOR of the true k nearest
# over the run, with ties counted as found): HNSW at breadth >= 50 over a few thousand 8-value
# vectors misses a neighbour now and then, but a filter road that ranks the wrong pool, drops
# matches or returns strangers falls far below it. The floor is not asked of clustered vectors:
# with most of the field in three tight clusters, the walk at the default breadth can miss
# the few vectors that lie apart (one such case found 1 of the 3 nearest at breadth 50 and all
# from breadth 100), which is the search's approximation rather than a wrong road. Every answer, exact or not, must hold only
# matching members of the collection, each once, as many as min(k, matches), nearest first.

# A fixed count of cases, the same on every machine. A longer soak runs cases until a time
# budget is spent instead, from a seed of one's choice:
#   QV_VECREF_SECONDS=600 QV_VECREF_SEED=12345 python3 -m pytest -q \
#       tests/python/test_vector_near_filters.py -k brute_force
VEC_CASES = 8
VEC_SECONDS = (float(os.environ["QV_VECREF_SECONDS"]) if "QV_VECREF_SECONDS" in os.environ
               else None)
VEC_SEED = int(os.environ.get("QV_VECREF_SEED", "7"))
TIE = 1e-6
RECALL_FLOOR = 0.9
OPS = {"<->": ("VECTOR_L2", "l2"), "<=>": ("VECTOR_COSINE", "cos"),
       "<#>": ("VECTOR_DOT", "dot"), "<+>": ("VECTOR_L1", "l1")}


def ref_distance(metric, q, v):
    """Smaller is nearer; for cosine and dot the shown score is derived below."""
    if metric == "cos":
        return cosine_distance(q, v)
    if metric == "l2":
        return sum((a - b) ** 2 for a, b in zip(q, v))
    if metric == "dot":
        return -sum(a * b for a, b in zip(q, v))
    return sum(abs(a - b) for a, b in zip(q, v))


def shown_score(metric, d):
    return {"cos": 1.0 - d, "dot": -d}.get(metric, d)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def random_vector_case(rng, wide_spread=False, huge=False):
    """`wide_spread`: a big case without clusters, the one the recall floor is asked of.
    `huge`: a field of about 10,000 vectors of a few values, one collection's, nearly all of
    whose documents pass the broad filters: the size where the indexed road of a paged
    database walks the graph testing each node against the passing set, rather than ranking
    that set exactly."""
    dim = rng.choice([3, 4]) if huge else rng.choice([3, 4, 8, 16, 64])
    big = rng.random() < 0.3 or wide_spread or huge
    sizes = {"a": rng.randint(2500, 3500) if big else rng.randint(5, 300),
             "b": rng.randint(0, 2500) if big else rng.randint(0, 300), "c": rng.randint(0, 20)}
    if huge:
        sizes = {"a": rng.randint(9500, 11000), "b": 0, "c": rng.randint(0, 20)}
    elif rng.random() < 0.3:
        sizes["b"] = 0  # one collection holds every vector of the field
    # Clustered: many vectors a hair apart, which 8-bit codes cannot tell apart.
    centres = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(3)]
    spread = None if wide_spread else rng.choice([None, 1e-3, 1e-2])
    docs = []
    made = []
    for name, count in sizes.items():
        for i in range(count):
            doc = {"_collection": name}
            if huge or rng.random() < 0.9:
                doc["n"] = rng.randint(0, 99) if rng.random() < 0.95 else "str"
            if rng.random() < 0.8:
                doc["tag"] = rng.choice(["p", "q", "r", 3])
            vec = None
            if name != "c" and rng.random() < 0.92:
                roll = rng.random()
                if made and roll < 0.1:
                    vec = list(rng.choice(made))
                elif made and roll < 0.2:
                    vec = list(rng.choice(made))
                    j = rng.randrange(dim)
                    vec[j] = f32(vec[j] + rng.choice([-1, 1]) * 1e-4)
                elif made and roll < 0.25:
                    vec = [f32(2.0 * x) for x in rng.choice(made)]
                elif roll < 0.27:
                    vec = [0.0] * dim
                elif spread:
                    vec = [f32(c + rng.gauss(0, spread)) for c in rng.choice(centres)]
                else:
                    vec = [f32(rng.gauss(0, 1)) for _ in range(dim)]
                made.append(vec)
            docs.append((f"{name}/{i}", doc, vec))
    # Writes after the indexes are made, which every road must follow: removals, vectors put
    # again, and documents re-put into another collection or with another tag. Drawn apart, so
    # that a seed gives the same documents and queries with or without them.
    edits = []
    erng = random.Random(len(docs) * 7919 + dim)
    if docs and erng.random() < 0.5:
        for s, d, v in erng.sample(docs, min(len(docs), erng.randint(1, 40))):
            roll = erng.random()
            if roll < 0.4:
                edits.append((s, None, None))
            elif roll < 0.7 and v is not None:
                edits.append((s, d, [f32(erng.gauss(0, 1)) for _ in range(dim)]))
            else:
                edits.append((s, {**d, "_collection": erng.choice("abc"),
                                  "tag": erng.choice(["p", "q"])}, v))
    queries = [random_vector_query(rng, dim, made, broad=huge)
               for _ in range(rng.randint(4, 10))]
    return {"dim": dim, "big": big, "huge": huge, "clustered": bool(spread), "docs": docs,
            "edits": edits, "queries": queries}


def edited(case):
    """The documents as the case's edits leave them (an edit of a document the shrinking
    dropped is dropped with it)."""
    docs = {s: (d, v) for s, d, v in case["docs"]}
    for s, d, v in case["edits"]:
        if s not in docs:
            continue
        if d is None:
            del docs[s]
        else:
            docs[s] = (d, v)
    return [(s, d, v) for s, (d, v) in docs.items()]


FILTERS = [
    ("", lambda d: True),
    ("n >= 0 AND ", lambda d: num(d.get("n")) and d["n"] >= 0),
    ("n = {x} AND ", lambda d, x: num(d.get("n")) and d["n"] == x),
    ("n < {x} AND ", lambda d, x: num(d.get("n")) and d["n"] < x),
    ("n >= {x} AND ", lambda d, x: num(d.get("n")) and d["n"] >= x),
    ("n BETWEEN {x} AND {y} AND ", lambda d, x, y: num(d.get("n")) and x <= d["n"] <= y),
    ("tag IN ('p', 'q') AND ", lambda d: d.get("tag") in ("p", "q")),
    ("tag IS NULL AND ", lambda d: "tag" not in d),
    ("n < {x} AND tag = 'p' AND ", lambda d, x: num(d.get("n")) and d["n"] < x
     and d.get("tag") == "p"),
    ("(n < {x} OR tag = 'q') AND ", lambda d, x: (num(d.get("n")) and d["n"] < x)
     or d.get("tag") == "q"),
]


def num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def random_vector_query(rng, dim, made, broad=False):
    """`broad`: a filter that passes nearly every document, on collection a."""
    if broad:
        text, test = FILTERS[1]
    else:
        text, test = FILTERS[0] if rng.random() < 0.3 else rng.choice(FILTERS)
    x, y = sorted((rng.randint(0, 99), rng.randint(0, 99)))
    params = {k: v for k, v in (("x", x), ("y", y)) if "{" + k + "}" in text}
    where = text.format(**params)
    keep = (lambda d, t=test, p=params: bool(t(d, *p.values())))
    if made and rng.random() < 0.3:
        q = list(rng.choice(made))  # a stored vector: exact ties at distance 0
    else:
        q = [f32(rng.gauss(0, 1)) for _ in range(dim)]
    return {"collection": "a" if broad else rng.choice(["a", "a", "b", "c"]), "where": where,
            "keep": keep, "q": q, "k": rng.choice([1, 3, 10, 40, 400]),
            "op": None if broad else rng.choice([None, None, *OPS])}


def vector_problems(case, road, path, tally=None):
    """What the road answers unlike the brute-force ranking; empty when it agrees. `tally`
    counts the queries with a nearest document to find and the cases held to the recall
    floor."""
    docs = case["docs"]
    db = DB(path) if path else DB()
    try:
        db.put_many([(s, json.dumps(d)) for s, d, _ in docs])
        for s, _, v in docs:
            if v is not None:
                db.put_vector(s, "emb", v)
        if road != "scan":
            db.execute("CREATE INDEX ON a USING hnsw (emb)")
            if road == "wide":
                db.set_hnsw_ef_search(len(docs) + 1)
        if road == "indexed":
            # Field indexes give the filters' passing sets up front.
            for coll in "abc":
                db.execute(f"CREATE INDEX ON {coll} USING btree (n)")
                db.execute(f"CREATE INDEX ON {coll} USING hash (tag)")
        present = {s for s, _, _ in docs}
        for s, d, v in case["edits"]:
            if s not in present:
                continue
            if d is None:
                db.remove(s)
                present.discard(s)
            else:
                db.put(s, json.dumps(d))
                if v is not None:
                    db.put_vector(s, "emb", v)
        docs = edited(case)
        if path:
            db.compact()
            db.close()
            db = DB.open_paged(path)
            if road == "wide":
                db.set_hnsw_ef_search(len(docs) + 1)
        out, hits, wanted = [], 0, 0
        for qu in case["queries"]:
            found, h, w = one_vector_query(
                db, docs, qu, exact=road not in ("hnsw", "indexed") or not case["big"])
            out += found
            hits, wanted = hits + h, wanted + w
            if tally is not None:
                tally["queries"] += 1
                tally["with a nearest"] += w > 0
        if wanted and not case["clustered"]:
            if hits < RECALL_FLOOR * wanted:
                out.append(f"recall {hits}/{wanted} below {RECALL_FLOOR}")
            if tally is not None and road == "hnsw" and case["big"]:
                tally["held to the recall floor"] += 1
        return out
    finally:
        db.close()


def one_vector_query(db, docs, qu, exact):
    q, k, coll = qu["q"], qu["k"], qu["collection"]
    text_q = "[" + ", ".join(sql_number(x) for x in q) + "]"
    op = qu["op"]
    func, metric = OPS[op] if op else ("VECTOR_COSINE", "cos")
    if op:
        sql = (f"SELECT {func}(emb, {text_q}) AS s FROM {coll} "
               + (f"WHERE {qu['where'][:-5]} " if qu["where"] else "")
               + f"ORDER BY emb {op} {text_q} LIMIT {k}")
    else:
        sql = (f"SELECT {func}(emb, {text_q}) AS s FROM {coll} WHERE {qu['where']}"
               f"VECTOR_NEAR(emb, {text_q}, {k})")
    try:
        rows = db.query(sql)
    except Exception as e:  # noqa: BLE001 - an accepted query must answer
        return [f"{sql}: raised {type(e).__name__}: {e}"], 0, 0
    eligible = {s: (ref_distance(metric, q, v) if v is not None else None)
                for s, d, v in docs if d["_collection"] == coll and qu["keep"](d)
                and (v is not None or op)}
    got = [r.slug for r in rows]
    bad = []
    if len(set(got)) != len(got) or not set(got) <= set(eligible):
        return [f"{sql}: duplicates or strangers {[s for s in got if s not in eligible]}"], 0, 0
    if len(got) != min(k, len(eligible)):
        bad.append(f"{sql}: {len(got)} rows, want {min(k, len(eligible))}")
    with_vec = [s for s in got if eligible[s] is not None]
    if got[:len(with_vec)] != with_vec:
        bad.append(f"{sql}: a document without a vector before one with")
    for r in rows:
        d = eligible[r.slug]
        if d is None:
            continue
        shown, want = json.loads(r.payload)["s"], shown_score(metric, d)
        if abs(shown - want) > 1e-5 * max(1.0, abs(want)):
            bad.append(f"{sql}: {r.slug} scored {shown}, want {want}")
    ds = [eligible[s] for s in with_vec]
    if any(b < a - TIE * max(1.0, abs(a)) for a, b in zip(ds, ds[1:])):
        bad.append(f"{sql}: not nearest first")
    ranked = sorted(x for x in eligible.values() if x is not None)
    want_n = min(k, len(ranked))
    if not want_n:
        return bad, 0, 0
    kth = ranked[want_n - 1]
    near_enough = sum(1 for d in ds if d <= kth + TIE * max(1.0, abs(kth)))
    if exact and near_enough < min(want_n, len(ds)):
        bad.append(f"{sql}: {min(want_n, len(ds)) - near_enough} rows beyond the k-th nearest")
    return bad, min(near_enough, want_n), want_n


def sql_number(x):
    """SQL reads no exponent: small components are written out in full."""
    text = repr(x)
    return text if "e" not in text else f"{x:.60f}".rstrip("0")


def problem_kinds(found):
    """What kinds of problem a list holds, without the query, slugs and numbers: a shrunk case
    must keep one of them, not fail for another reason."""
    return {re.sub(r"[\w/.\-]*\d[\w/.\-]*", "N", p.split(": ", 1)[-1])[:24] for p in found}


def shrink_vector_case(case, fails):
    """Fewer documents (in sixteenths, then one by one once few are left), then fewer queries."""
    docs = case["docs"]
    size = max(1, len(docs) // 16)
    chunks = [docs[i:i + size] for i in range(0, len(docs), size)]
    chunks = drop_while_failing(chunks, lambda c: fails({**case, "docs": sum(c, [])}))
    docs = sum(chunks, [])
    if len(docs) <= 200:
        docs = drop_while_failing(docs, lambda d: fails({**case, "docs": d}))
    case = {**case, "docs": docs}
    case = {**case, "edits": drop_while_failing(
        case["edits"], lambda e: fails({**case, "edits": e}))}
    return {**case, "queries": drop_while_failing(
        case["queries"], lambda qs: fails({**case, "queries": qs}))}


def test_vector_queries_agree_with_brute_force(tmp_path):
    rng = random.Random(VEC_SEED)
    deadline = time.monotonic() + (VEC_SECONDS or 0)
    rounds = 0
    dirs = iter(range(10 ** 6))
    tally = {"queries": 0, "with a nearest": 0, "held to the recall floor": 0}

    def more():
        if VEC_SECONDS is None:
            return rounds < VEC_CASES
        return time.monotonic() < deadline or rounds < 3

    while more():
        # The first case is one the searched graph is held to the recall floor on, which the
        # random draw alone reaches in few runs; the second (and every tenth) a huge one,
        # whose paged indexed road walks the graph against its passing set.
        case = random_vector_case(rng, wide_spread=rounds == 0, huge=rounds % 10 == 1)
        rounds += 1
        roads = ["scan", "hnsw", "wide", "indexed"]
        for road in roads:
            paged = (rounds % 3 == 0 or case["huge"]) and road != "scan"

            def run(c, road=road, paged=paged, tally=None):
                return vector_problems(
                    c, road, str(tmp_path / f"v{next(dirs)}") if paged else None, tally)
            found = run(case, tally=tally)
            if found:
                kinds = problem_kinds(found)
                small = shrink_vector_case(case, lambda c: bool(problem_kinds(run(c)) & kinds))
                lines = [f"road {road}{' paged' if paged else ''}, seed {VEC_SEED}",
                         "documents (slug, document, vector):"]
                lines += [f"  {s} {json.dumps(d)} {v}" for s, d, v in small["docs"]]
                lines += ["then (slug, document or removed, vector):"]
                lines += [f"  {s} {json.dumps(d)} {v}" for s, d, v in small["edits"]]
                lines += ["queries:"] + [f"  {q['collection']} {q['where']!r} k={q['k']} "
                                         f"op={q['op']} q={q['q']}" for q in small["queries"]]
                lines += ["found:"] + [f"  {x}" for x in run(small)[:10]]
                pytest.fail("\n".join(lines))
    assert rounds >= 3
    # Floors: the default run finds a nearest document for about six queries in ten, and
    # holds the graph to the recall floor in more than one case.
    assert tally["with a nearest"] >= tally["queries"] // 4, tally
    assert tally["held to the recall floor"] >= 1, tally


def test_indexed_filters_rank_among_their_passing_set_through_the_graph_and_exactly():
    """With the filters' fields indexed the passing set is known up front: at breadth 40 over
    22,000 vectors a set of 20,000 is searched by a graph walk that keeps only passing nodes
    (more than the planner's turn of about 11,700), one of 10,000 or fewer ranked exactly.
    Either way only passing members of the collection come back, nearest first, k of them,
    after removals, vectors put again and documents moved to the other collection."""
    rng = random.Random(11)
    dim = 8
    db = DB()
    rows, vecs = [], {}
    for name, count in (("a", 20000), ("b", 2000)):
        for i in range(count):
            slug = f"{name}/{i}"
            rows.append((slug, json.dumps({"_collection": name, "tag": "pq"[i % 2], "n": i})))
            vecs[slug] = [rng.gauss(0, 1) for _ in range(dim)]
    db.put_many(rows)
    db.begin_bulk()
    for slug, v in vecs.items():
        db.put_vector(slug, "emb", v)
    db.end_bulk()
    db.execute("CREATE INDEX ON a USING hnsw (emb)")
    db.execute("CREATE INDEX ON a USING hash (tag)")
    db.execute("CREATE INDEX ON a USING btree (n)")
    docs = {s: json.loads(d) for s, d in rows}
    for i in range(0, 400, 4):
        db.remove(f"a/{i}")
        del docs[f"a/{i}"], vecs[f"a/{i}"]
        vecs[f"a/{i + 1}"] = [rng.gauss(0, 1) for _ in range(dim)]
        db.put_vector(f"a/{i + 1}", "emb", vecs[f"a/{i + 1}"])
        docs[f"a/{i + 2}"]["_collection"] = "b"
        db.put(f"a/{i + 2}", json.dumps(docs[f"a/{i + 2}"]))
    db.set_hnsw_ef_search(40)
    stored = {s: db.get_vector(s, "emb") for s in docs}
    cases = [("tag IN ('p', 'q')", lambda d: True), ("tag = 'p'", lambda d: d["tag"] == "p"),
             ("n < 300", lambda d: d["n"] < 300), ("tag = 'r'", lambda d: False),
             ("n >= 0 AND tag IN ('q', 'p')", lambda d: True)]
    for where, keep in cases:
        hits = wanted = 0
        for _ in range(8):
            q = [rng.gauss(0, 1) for _ in range(dim)]
            k = rng.choice([1, 10, 30])
            got = [h.slug for h in db.query(
                f"SELECT n FROM a WHERE {where} AND VECTOR_NEAR(emb, $1, {k})", [q])]
            eligible = {s: cosine_distance(q, stored[s]) for s, d in docs.items()
                        if d["_collection"] == "a" and keep(d)}
            want = sorted(eligible, key=eligible.get)[:k]
            assert len(got) == len(want) and set(got) <= set(eligible), (where, got)
            ds = [eligible[s] for s in got]
            assert ds == sorted(ds), where
            hits += len(set(got) & set(want))
            wanted += len(want)
        assert hits >= 0.9 * wanted, (where, hits, wanted)


def test_filters_keeping_a_region_far_from_the_query_are_ranked_exactly_at_every_breadth():
    """Four clusters, each its own tag, and queries in the cluster of tag 'a': the nearest
    documents of tag 'b' (or 'b' and 'c') lie where no search of a few nearest reaches. The
    searches hand over to the exact ranking of what passes, without an index on tag and, with
    one, to the index's passing set, whatever the breadth: every answer is the exact one."""
    rng = random.Random(23)
    dim, per = 8, 3000
    centres = [[rng.gauss(0, 4) for _ in range(dim)] for _ in range(4)]
    db = DB()
    rows, vecs = [], {}
    for i in range(4 * per):
        slug = f"v/{i}"
        rows.append((slug, json.dumps({"_collection": "v", "tag": "abcd"[i % 4]})))
        vecs[slug] = [c + rng.gauss(0, 1) for c in centres[i % 4]]
    # Members of another collection sharing the field, in the far cluster too.
    for i in range(200):
        rows.append((f"w/{i}", json.dumps({"_collection": "w", "tag": "b"})))
        vecs[f"w/{i}"] = [c + rng.gauss(0, 1) for c in centres[1]]
    db.put_many(rows)
    db.begin_bulk()
    for slug, v in vecs.items():
        db.put_vector(slug, "emb", v)
    db.end_bulk()
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    stored = {s: db.get_vector(s, "emb") for s in vecs}
    tags = {s: json.loads(d)["tag"] for s, d in rows}
    queries = [[c + rng.gauss(0, 1) for c in centres[0]] for _ in range(6)]
    filters = [("tag = 'b'", {"b"}), ("tag IN ('b', 'c')", {"b", "c"})]
    want = {}
    for where, keep in filters:
        for qi, q in enumerate(queries):
            ds = sorted((cosine_distance(q, stored[s]), s) for s in stored
                        if s.startswith("v/") and tags[s] in keep)
            want[where, qi] = ds
    for indexed in (False, True):
        if indexed:
            db.execute("CREATE INDEX ON v USING hash (tag)")
        for ef in (None, 10, 400, 5000):
            db.set_hnsw_ef_search(ef)
            for where, _ in filters:
                for qi, q in enumerate(queries):
                    k = (1, 10, 50)[qi % 3]
                    got = [h.slug for h in db.query(
                        f"SELECT _key FROM v WHERE {where} AND VECTOR_NEAR(emb, $1, {k})", [q])]
                    ranked = want[where, qi]
                    kth = ranked[k - 1][0]
                    dist = dict((s, d) for d, s in ranked)
                    label = (indexed, ef, where, qi)
                    assert len(got) == k and all(s in dist for s in got), label
                    ds = [dist[s] for s in got]
                    assert all(b >= a - TIE for a, b in zip(ds, ds[1:])), label
                    assert ds[-1] <= kth + TIE, label


def test_a_filtered_search_answers_from_the_walk_the_unfiltered_query_takes_at_its_breadth():
    """At a breadth of 400 over 20,000 vectors, a filter that a quarter or half of the
    documents pass, spread over the space, is answered by searches of the nearest few that
    widen until k pass. Each search at that breadth takes the one walk whose 400 results the
    unfiltered query for the 400 nearest gives, so the answer is their first k that pass."""
    rng = random.Random(29)
    dim, n = 8, 20000
    db = DB()
    rows = [(f"v/{i}", json.dumps({"_collection": "v", "tag": "abcd"[i % 4]}))
            for i in range(n)]
    db.put_many(rows)
    db.begin_bulk()
    for i in range(n):
        db.put_vector(f"v/{i}", "emb", [rng.gauss(0, 1) for _ in range(dim)])
    db.end_bulk()
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.set_hnsw_ef_search(400)
    for where, keep in (("tag = 'b'", {1}), ("tag IN ('a', 'b')", {0, 1})):
        for k in (10, 30):
            for _ in range(6):
                q = [rng.gauss(0, 1) for _ in range(dim)]
                walk = [h.slug for h in db.query(
                    "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 400)", [q])]
                want = [s for s in walk if int(s[2:]) % 4 in keep][:k]
                got = [h.slug for h in db.query(
                    f"SELECT _key FROM v WHERE {where} AND VECTOR_NEAR(emb, $1, {k})", [q])]
                assert len(want) == k and got == want, (where, k, got, want)
