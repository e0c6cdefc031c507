"""Nearest answers do not depend on the process that gives them. Fields full of exact ties
(duplicate vectors, vectors of one direction at several lengths, zero vectors) under hnsw
indexes are queried at several breadths, through the exact ranking of a small collection and
through the graph, in this process and in fresh processes over the same directory: opened as
compacted (the graph read back as written; also read-only and paged), and after a close without
checkpoint (the graph built again at open, as also after writes that follow a compaction).

What must match: a graph read back answers every query with the same ids and distances, in
the same order, as the process that wrote it. The exact ranking keeps equals in the store's
order, a hash order with per-process keys: its answers match up to the order of equal
distances, and at the k-th place any document at that distance may stand. A graph built again
at open takes its nodes in that hash order, so its approximate answers may differ; they are
still k distinct documents of the field, nearest first, each with its own distance.
QV_LONG_TESTS runs more queries and processes."""
import json
import os
import random
import struct
import subprocess
import sys

import pytest

import quorvel
from quorvel import DB

LONG = bool(os.environ.get("QV_LONG_TESTS"))
DIM = 6
SEED = 5150
# field -> (table, documents). "tiny" is ranked exactly at any breadth; "small" sits below the
# collection size at which the exact ranking can answer, so the breadth chooses its road;
# "big" is always searched in the graph, which a parallel build makes.
FIELDS = {"tiny": ("t", 180), "small": ("s", 1500), "big": ("b", 5000)}
# (k, ef override or None)
CASES = [(1, None), (10, None), (40, None), (1, 10), (10, 10), (10, 40), (40, 200), (10, 2000)]
QUERIES = 60 if LONG else 24
PROCESSES = 5 if LONG else 2


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def make_vectors(rng, n):
    """Few directions, many copies: integer patterns repeated as they are and scaled (cosine
    ties, exact or an ulp apart), a few zero vectors (distance 1 from every query)."""
    patterns = [[rng.randint(-2, 2) for _ in range(DIM)] for _ in range(max(8, n // 12))]
    out = []
    for i in range(n):
        if i % 97 == 5:
            out.append([0.0] * DIM)
            continue
        p = rng.choice(patterns)
        scale = rng.choice((1.0, 1.0, 1.0, 2.0, 0.5, 3.0))
        out.append([f32(x * scale) for x in p])
    return out


def make_queries(rng, vectors):
    qs = [[0.0] * DIM]  # every document ties
    while len(qs) < QUERIES:
        r = rng.random()
        if r < 0.4:
            qs.append(list(rng.choice(vectors)))  # many documents at distance 0
        elif r < 0.7:
            qs.append([float(rng.randint(-2, 2)) for _ in range(DIM)])
        else:
            qs.append([f32(rng.uniform(-1, 1)) for _ in range(DIM)])
    return qs


def literal(v):
    return "[" + ",".join(repr(x) for x in v) + "]"


def dataset():
    rng = random.Random(SEED)
    data = {}
    for field, (table, n) in FIELDS.items():
        vectors = make_vectors(rng, n)
        data[field] = (table, vectors, make_queries(rng, vectors))
    return data


def fill(db, data):
    for field, (table, vectors, _) in data.items():
        db.execute(f"CREATE TABLE {table} (i INTEGER, {field} VECTOR)")
        db.put_many([(f"{table}/{i}", json.dumps({"_collection": table, "i": i}))
                     for i in range(len(vectors))])
        for i, v in enumerate(vectors):
            db.put_vector(f"{table}/{i}", field, v)
        db.execute(f"CREATE INDEX ON {table} USING hnsw ({field})")
        # Live changes after the build: re-puts (one onto a duplicate), a removal, a new one.
        db.put_vector(f"{table}/1", field, vectors[2])
        db.put_vector(f"{table}/3", field, [0.0] * DIM)
        db.remove(f"{table}/4")
        db.put(f"{table}/new", json.dumps({"_collection": table, "i": -1}))
        db.put_vector(f"{table}/new", field, vectors[0])


def answers(db, data):
    """case key -> [(slug, score)] for every field, query and (k, ef)."""
    out = {}
    for ci, (k, ef) in enumerate(CASES):
        db.set_hnsw_ef_search(ef)
        for field, (table, _, queries) in data.items():
            for qi, q in enumerate(queries):
                rows = db.query(f"SELECT VECTOR_COSINE({field}, {literal(q)}) AS d FROM {table} "
                                f"WHERE VECTOR_NEAR({field}, {literal(q)}, {k})")
                out[f"{field} q{qi} k{k} ef{ef}"] = [(h.slug, json.loads(h.payload)["d"])
                                                     for h in rows]
    db.set_hnsw_ef_search(None)
    return out


def every_score(db, data):
    """field -> query index -> slug -> score, from a plain scan of every document."""
    out = {}
    for field, (table, _, queries) in data.items():
        out[field] = [{h.slug: json.loads(h.payload)["d"] for h in db.query(
            f"SELECT VECTOR_COSINE({field}, {literal(q)}) AS d FROM {table}")} for q in queries]
    return out


def ties_apart(answer, scores):
    """The answer with equal scores taken as a set, and of the last run only its length: the
    order of equals and, at the k-th place, which of them stand there are the store's."""
    runs = []
    for slug, d in answer:
        if runs and runs[-1][0] == d:
            runs[-1][1].add(slug)
        else:
            runs.append((d, {slug}))
    if runs:
        d, last = runs[-1]
        if sum(1 for s in scores.values() if s == d) > len(last):
            assert last <= {s for s, x in scores.items() if x == d}
            runs[-1] = (d, len(last))
    return [(d, sorted(s) if isinstance(s, set) else s) for d, s in runs]


def check_answer(key, answer, scores):
    """What any road's answer is: k distinct documents of the field, nearest first, each with
    the distance a scan gives it."""
    k = int(key.split(" k")[1].split(" ")[0])
    assert len(answer) == min(k, len(scores)), key
    assert len({s for s, _ in answer}) == len(answer), key
    for slug, d in answer:
        assert scores.get(slug) == d, (key, slug)
    assert all(a[1] >= b[1] for a, b in zip(answer, answer[1:])), key


def run_process(path, opener):
    code = ("import json, sys\n"
            f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
            "import test_nearest_across_processes as t\n"
            "from quorvel import DB\n"
            f"db = {opener}(sys.argv[1])\n"
            "print(json.dumps(t.answers(db, t.dataset())))\n"
            "db.close()\n")
    env = dict(os.environ)
    # The module the test imported, whether a lone extension file or a package folder.
    module_dir = os.path.dirname(os.path.abspath(quorvel.__file__))
    if os.path.basename(quorvel.__file__).startswith("__init__."):
        module_dir = os.path.dirname(module_dir)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-c", code, path], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return {k: [tuple(x) for x in v] for k, v in json.loads(done.stdout).items()}


def first_difference(mine, theirs, same):
    """The first case whose answers differ by `same`, as a short reproduction."""
    for key in mine:
        if not same(key, mine[key], theirs[key]):
            return f"{key}: {mine[key]} != {theirs[key]}"
    return None


@pytest.fixture(scope="module")
def data():
    return dataset()


def build(path, data, compact, after_compact=False):
    db = DB(path)
    fill(db, data)
    if compact:
        db.compact()
    if after_compact:
        for field, (table, vectors, _) in data.items():
            db.put_vector(f"{table}/7", field, vectors[8])
    return db


def written(path, data, **build_args):
    """The answers and the scan's scores of a database built at path, which is then closed."""
    db = build(path, data, **build_args)
    try:
        return answers(db, data), every_score(db, data)
    finally:
        db.close()


def field_and_query(key):
    """The field and the query's number an answer's key names."""
    return key.split(" ")[0], int(key.split(" q")[1].split(" ")[0])


def test_a_graph_read_back_answers_alike_in_every_process(tmp_path, data):
    path = str(tmp_path / "d")
    mine, scores = written(path, data, compact=True)

    def same(key, a, b):
        field, qi = field_and_query(key)
        check_answer(key, b, scores[field][qi])
        if field == "big":
            return a == b
        return ties_apart(a, scores[field][qi]) == ties_apart(b, scores[field][qi])

    for key, a in mine.items():
        field, qi = field_and_query(key)
        check_answer(key, a, scores[field][qi])
    openers = ["DB"] * PROCESSES + ["DB.open_read_only", "DB.open_paged"]
    for opener in openers:
        theirs = run_process(path, opener)
        assert theirs.keys() == mine.keys()
        assert first_difference(mine, theirs, same) is None, opener


@pytest.mark.parametrize("after_compact", [False, True], ids=["log", "compact+log"])
def test_a_graph_built_again_at_open_answers_every_query_soundly(tmp_path, data, after_compact):
    path = str(tmp_path / "d")
    mine, scores = written(path, data, compact=after_compact, after_compact=after_compact)

    def same(key, a, b):
        field, qi = field_and_query(key)
        check_answer(key, b, scores[field][qi])
        if field != "tiny":
            return True
        return ties_apart(a, scores[field][qi]) == ties_apart(b, scores[field][qi])

    for _ in range(PROCESSES):
        theirs = run_process(path, "DB")
        assert theirs.keys() == mine.keys()
        assert first_difference(mine, theirs, same) is None
