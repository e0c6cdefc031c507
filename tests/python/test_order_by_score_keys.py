"""Every ORDER BY key orders: a score column's alias (BM25, VECTOR_*, arithmetic of them) and
a bare score expression sort by the score wherever they stand among several keys, the later
keys breaking their ties. An alias ascends unless DESC is written, as a name does; a bare
score descends unless ASC is. Documents are put out of key order, so that member order
breaking a tie would show. Each case runs without and with the bm25 and hnsw indexes, live
and reopened; a LIMIT gives the first rows of the full answer, on the boundary of a tie too."""
import json
import math
import re

import pytest

from quorvel import DB

DOCS = [  # key, bio, vector, n
    ("f", "brown river", [1.0, 0.0], 0),
    ("c", "brown river", [1.0, 0.0], 1),
    ("a", "brown river", [1.0, 0.0], 1),
    ("e", "brown brown river", [0.0, 1.0], 3),
    ("b", "river", [0.0, 1.0], 2),
    ("d", "nothing here", [3.0, 4.0], 2),
]
SCORES = "BM25(bio, 'brown river') AS s, VECTOR_L2(e, [0.0, 0.0]) AS l"


def desc(f):
    return (f, True)


def asc(f):
    return (f, False)


def key(r):
    return r["_key"]


def s(r):
    return r["s"]


def n(r):
    return r["n"]


def l2(r):
    return math.dist(dict((k, v) for k, _, v, _ in DOCS)[r["_key"]], [0.0, 0.0])


# ORDER BY text: the keys a reference sort applies, first key first.
CASES = [
    ("s DESC, _key", [desc(s), asc(key)]),
    ("s, _key DESC", [asc(s), desc(key)]),
    ("s DESC, n DESC, _key", [desc(s), desc(n), asc(key)]),
    ("BM25(bio, 'brown river') DESC, _key", [desc(s), asc(key)]),
    ("BM25(bio, 'brown river'), _key DESC", [desc(s), desc(key)]),
    ("BM25(bio, 'brown river') ASC, n, _key", [asc(s), asc(n), asc(key)]),
    ("n, s DESC, _key DESC", [asc(n), desc(s), desc(key)]),
    ("n DESC, BM25(bio, 'brown river') * 2 - n DESC, _key", [desc(n), desc(lambda r: r["s"] * 2 - r["n"]), asc(key)]),
    ("_key DESC, s", [desc(key), asc(s)]),
    ("l, _key DESC", [asc(l2), desc(key)]),
    ("l DESC, s DESC, _key", [desc(l2), desc(s), asc(key)]),
    ("VECTOR_L2(e, [0.0, 0.0]) ASC, s, _key", [asc(l2), asc(s), asc(key)]),
]


@pytest.fixture(params=[(False, False), (True, False), (False, True), (True, True)],
                ids=["plain-live", "indexed-live", "plain-reopened", "indexed-reopened"])
def db(request, tmp_path):
    indexed, reopen = request.param
    path = str(tmp_path / "db")
    d = DB(path)
    if indexed:
        d.execute("CREATE INDEX ON p USING bm25 (bio)")
    for k, bio, vec, num in DOCS:
        d.put(f"p/{k}", json.dumps({"_collection": "p", "bio": bio, "n": num}))
        d.put_vector(f"p/{k}", "e", vec)
    if indexed:
        d.execute("CREATE INDEX ON p USING hnsw (e)")
    if reopen:
        d.close()
        d = DB(path)
    yield d, indexed
    d.close()


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


@pytest.mark.parametrize("order,keys", CASES, ids=[c[0] for c in CASES])
def test_score_keys_order_among_other_keys(db, order, keys):
    db, indexed = db
    got = rows(db, f"SELECT _key, n, {SCORES} FROM p ORDER BY {order}")
    want = sorted(got, key=key)
    for f, descending in reversed(keys):
        want.sort(key=f, reverse=descending)
    assert [r["_key"] for r in got] == [r["_key"] for r in want]
    # With the index the scores differ and tie in places; without it BM25 scores nothing.
    assert len({r["s"] for r in got}) == (4 if indexed else 1)
    for limit in (1, 2, 3, 4):
        cut = rows(db, f"SELECT _key, n, {SCORES} FROM p ORDER BY {order} LIMIT {limit}")
        assert cut == got[:limit], limit
    # The same keys without the score columns shown give the same order where they name
    # no alias.
    if not re.search(r"\b[sl]\b", order):
        bare = rows(db, f"SELECT _key FROM p ORDER BY {order}")
        assert [r["_key"] for r in bare] == [r["_key"] for r in got]


def test_the_example_a_user_meets(db):
    db, indexed = db
    got = [r["_key"] for r in rows(
        db, "SELECT _key, BM25(bio, 'brown river') AS s FROM p ORDER BY s DESC, _key")]
    assert got == (["e", "a", "c", "f", "b", "d"] if indexed else list("abcdef"))
    top = [r["_key"] for r in rows(
        db, "SELECT _key FROM p WHERE BM25(bio, 'brown river') > 0 "
            "ORDER BY BM25(bio, 'brown river') DESC, _key LIMIT 3")]
    assert top == (["e", "a", "c"] if indexed else [])


def test_a_score_among_keys_of_a_grouped_select_is_refused(db):
    # Groups sort by their keys: a score there would leave the other keys unapplied.
    db, _ = db
    with pytest.raises(OSError, match="ORDER BY a score takes no other key in a select that groups"):
        db.query("SELECT n, COUNT(*) AS c FROM p GROUP BY n ORDER BY n, BM25(bio, 'brown') DESC")
    got = [json.loads(h.payload) for h in db.query(
        "SELECT n, COUNT(*) AS c FROM p GROUP BY n ORDER BY c DESC, n DESC")]
    assert got == [{"n": 2, "c": 2}, {"n": 1, "c": 2}, {"n": 3, "c": 1}, {"n": 0, "c": 1}]
