"""Scans split over every core give the one-thread answer exactly: the same rows, in the same
order, with the same float sums; and the ordered walks of a sorted index (with LIMIT and
OFFSET) give the answer without it. QV_QUERY_THREADS=1 is the one-thread reference;
QV_FORCE_PARALLEL_SCAN=1 (a test-only setting) sends even a handful of documents through
the morsels and their merges.

The randomized differential runs ROUNDS_SCAN_DIFF rounds; QV_SCAN_DIFF_SECONDS=<n> soaks n seconds.
A difference is shrunk to a few documents and printed as a reproduction."""
import json
import os
import random

import pytest

from quorvel import DB
from shrinking import drop_chunks_while_failing
from case_rounds import rounds

CITIES = ["oslo", "lima", "kyiv", "pune", "Oslo"]


def random_doc(rng, i):
    doc = {"_collection": "t", "n": i}
    if rng.random() < 0.9:
        doc["a"] = rng.randint(0, 6)
    elif rng.random() < 0.5:
        doc["a"] = rng.choice([None, True, "7", [1], {"x": 1}, 2.5, -0.0])
    if rng.random() < 0.95:
        doc["b"] = rng.choice([rng.random() * 1000.0, rng.randint(-5, 5) / 3.0, 0.1])
    if rng.random() < 0.9:
        doc["c"] = rng.choice(CITIES)
    if rng.random() < 0.3:
        doc["s"] = rng.choice(['q"uote {a} [b]', "back\\slash \"a\":1", "\u00e9t\u00e9 \u20ac", ""])
    if rng.random() < 0.3:
        doc["nest"] = {"a": 100, "c": "nested", "list": [{"b": 5}, "]}"]}
    text = json.dumps(doc, separators=rng.choice([(",", ":"), (", ", ": "), (" ,", " :  ")]))
    r = rng.random()
    if r < 0.05:
        # A repeated member: the last occurrence is the document's.
        text = text[:-1] + ', "a": %d}' % rng.randint(0, 6)
    elif r < 0.1:
        # An escaped key naming a member.
        text = text[:-1] + ', "\\u0062": 3.25}'
    return text


def query_templates(rng):
    x = rng.randint(0, 6)
    k = rng.randint(0, 12)
    off = rng.randint(0, 5)
    fb = round(rng.random() * 800.0, 1)
    c = rng.choice(CITIES)
    return rng.choice([
        f"SELECT * FROM t WHERE a > {x}",
        f"SELECT * FROM t WHERE a >= {x} AND b < {fb}",
        f"SELECT * FROM t WHERE c = '{c}' ORDER BY a LIMIT {k} OFFSET {off}",
        f"SELECT * FROM t ORDER BY b DESC LIMIT {k}",
        f"SELECT * FROM t ORDER BY a DESC LIMIT {k} OFFSET {off}",
        f"SELECT n FROM t ORDER BY a LIMIT {k} OFFSET {off}",
        f"SELECT * FROM t ORDER BY a, b DESC LIMIT {k} OFFSET {off}",
        "SELECT * FROM t ORDER BY a",
        "SELECT * FROM t ORDER BY c DESC, a",
        "SELECT c, COUNT(*) AS n, SUM(b) AS s, AVG(b) AS m, MIN(a) AS lo, MAX(a) AS hi "
        "FROM t GROUP BY c",
        f"SELECT a, COUNT(*) AS n, SUM(b) AS s FROM t WHERE b > {fb} GROUP BY a ORDER BY a",
        f"SELECT COUNT(*) AS n, SUM(b) AS s, AVG(a) AS m FROM t WHERE a < {x}",
        "SELECT SUM(b) AS s, MIN(b) AS lo, MAX(a) AS hi FROM t",
        "SELECT * FROM t GROUP BY c",
        "SELECT a, c, COUNT(*) AS k, COUNT(b) AS nb, MAX(b) AS hi FROM t GROUP BY a, c "
        "HAVING COUNT(*) > 1",
        "SELECT c, COUNT(DISTINCT a) AS d, SUM(b) AS s FROM t GROUP BY c",
        "SELECT DISTINCT c FROM t",
        f"SELECT DISTINCT a FROM t ORDER BY a LIMIT {k}",
        f"SELECT a, c FROM t WHERE b > {fb}",
        f"SELECT n, s FROM t WHERE s LIKE '%a%' LIMIT {k}",
        f"SELECT * FROM t WHERE c IN ('{c}', 'lima') ORDER BY b LIMIT {k}",
    ])


def answer(db, sql, env):
    """The rows of one query under a setting of the scan environment."""
    saved = {k: os.environ.get(k) for k in ("QV_QUERY_THREADS", "QV_FORCE_PARALLEL_SCAN")}
    try:
        for k, v in env.items():
            os.environ[k] = v
        for k in saved:
            if k not in env:
                os.environ.pop(k, None)
        return [(h.slug, h.payload) for h in db.query(sql)]
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


ROUNDS_SCAN_DIFF = 1500
ONE_THREAD = {"QV_QUERY_THREADS": "1"}
FORCED = {"QV_FORCE_PARALLEL_SCAN": "1"}


def build(docs):
    db = DB()
    db.put_many([("t/%d" % i, text) for i, text in docs])
    return db


def answers(docs, sqls, indexed):
    """Per query: the one-thread answer without an index (the reference), then the answers
    of the roads under test: forced parallel, and with a sorted index on a, one thread and
    forced parallel. One database, so that its documents' timestamps are the same."""
    with build(docs) as db:
        out = [[answer(db, sql, ONE_THREAD), answer(db, sql, FORCED)] for sql in sqls]
        if indexed:
            db.execute("CREATE INDEX ON t USING btree (a)")
            for sql, got in zip(sqls, out):
                got += [answer(db, sql, ONE_THREAD), answer(db, sql, FORCED)]
    return out


def differs(docs, sql, indexed):
    want, *got = answers(docs, [sql], indexed)[0]
    return any(g != want for g in got)


def shrink(docs, sql, indexed):
    """The smallest list of documents found, removing halves then single ones, that still
    shows a difference."""
    return drop_chunks_while_failing(docs, lambda trial: differs(trial, sql, indexed))


def test_forced_parallel_scans_answer_as_one_thread():
    rng = random.Random(4949)
    for _ in rounds(ROUNDS_SCAN_DIFF, "QV_SCAN_DIFF_SECONDS"):
        docs = [(i, random_doc(rng, i)) for i in range(rng.randint(1, 60))]
        indexed = rng.random() < 0.3
        sqls = [query_templates(rng) for _ in range(12)]
        for sql, (want, *got) in zip(sqls, answers(docs, sqls, indexed)):
            if all(g == want for g in got):
                continue
            small = shrink(docs, sql, indexed)
            want, *got = answers(small, [sql], indexed)[0]
            roads = ["parallel", "index, one thread", "index, parallel"]
            pytest.fail("answer differs\nquery: %s\ndocuments:\n%s\none thread, no index: %s\n%s"
                        % (sql, "\n".join(t for _, t in small), want,
                           "\n".join("%s: %s" % (r, g) for r, g in zip(roads, got) if g != want)))


def test_large_collection_on_every_core_answers_as_one_thread():
    """Past the size where scans go to the pool by themselves, in morsels of thousands."""
    rng = random.Random(77)
    docs = [(i, random_doc(rng, i)) for i in range(40000)]
    with build(docs) as db:
        for sql in [
            "SELECT * FROM t WHERE a > 4",
            "SELECT * FROM t ORDER BY b DESC LIMIT 25 OFFSET 3",
            "SELECT * FROM t ORDER BY a LIMIT 50",
            "SELECT c, COUNT(*) AS n, SUM(b) AS s, AVG(b) AS m FROM t GROUP BY c",
            "SELECT a, c, COUNT(b) AS n, MIN(b) AS lo, MAX(b) AS hi FROM t GROUP BY a, c",
            "SELECT * FROM t GROUP BY a",
            "SELECT COUNT(*) AS n, SUM(b) AS s FROM t WHERE a = 3",
            "SELECT DISTINCT a FROM t",
            "SELECT n, c FROM t WHERE b < 10",
        ]:
            want = answer(db, sql, ONE_THREAD)
            assert want, sql
            assert answer(db, sql, {}) == want, sql


def test_paged_open_scans_on_every_core_as_one_thread(tmp_path):
    """A paged open reads its documents through the mapped topology, whose files check their
    bytes at the first read: the pool's threads share those reads."""
    rng = random.Random(49)
    docs = [(i, random_doc(rng, i)) for i in range(3000)]
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put_many([("t/%d" % i, text) for i, text in docs])
        db.compact()
        # A tail in the log, which the paged open keeps in its node table.
        db.put_many([("t/%d" % i, text) for i, text in docs[:40]])
    sqls = [query_templates(random.Random(s)) for s in range(40)]
    with DB.open_paged(path) as db:
        for sql in sqls:
            want = answer(db, sql, ONE_THREAD)
            assert answer(db, sql, FORCED) == want, sql
            assert answer(db, sql, {}) == want, sql
