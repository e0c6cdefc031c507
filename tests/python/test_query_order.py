"""Ordering and windows of a collection SELECT over values of every kind: ORDER BY sorts
missing, null, false, true, numbers (0 and -0.0 alike), strings by bytes, then arrays and
objects, equal keys in the order the documents were put; WHERE, LIMIT and OFFSET cut that
order. The same queries answer alike once the field has an index."""
import json
import random

import pytest

from quorvel import DB
from value_order import MISSING, rank

VALUES = [MISSING, None, False, True, 0, -0.0, 0.0, 1, 1.0, 2, -3, 2.5, "a", "b", "ab", "",
          "B", [1, 2], [], {"f": 1}, 7, "7"]


@pytest.fixture(scope="module")
def docs():
    rng = random.Random(11)
    out = []
    for i in range(200):
        v = VALUES[rng.randrange(len(VALUES))]
        out.append((f"c/d{i:03d}", v))
    return out


def make_db(docs):
    db = DB()
    for slug, v in docs:
        doc = {"_collection": "c", "n": int(slug[3:])}
        if v is not MISSING:
            doc["f"] = v
        db.put(slug, json.dumps(doc))
    return db


def reference(docs, keep, descending, offset, limit):
    rows = [(slug, v) for slug, v in docs if keep(v)]
    rows.sort(key=lambda r: rank(r[1]), reverse=descending)
    rows = rows[offset:]
    return [slug for slug, _ in rows[:limit]] if limit is not None else [s for s, _ in rows]


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


CASES = [
    ("", lambda v: True),
    ("WHERE f > 0", lambda v: is_number(v) and v > 0),
    ("WHERE f <= 1", lambda v: is_number(v) and v <= 1),
    ("WHERE f BETWEEN -0.0 AND 2", lambda v: is_number(v) and 0 <= v <= 2),
    ("WHERE f = 0", lambda v: is_number(v) and v == 0),
    ("WHERE f = 'b'", lambda v: v == "b"),
    ("WHERE f != 1", lambda v: not (is_number(v) and v == 1)),
    ("WHERE f IS NULL", lambda v: v is MISSING or v is None),
]


def run_cases(db, docs):
    for where, keep in CASES:
        for descending in (False, True):
            for offset, limit in ((0, None), (0, 3), (2, 5), (7, 1), (0, 0)):
                sql = f"SELECT * FROM c {where} ORDER BY f {'DESC' if descending else 'ASC'}"
                if limit is not None:
                    sql += f" LIMIT {limit}"
                if offset:
                    sql += f" OFFSET {offset}"
                got = [h.slug for h in db.query(sql)]
                assert got == reference(docs, keep, descending, offset, limit), sql


def test_order_where_limit_offset_without_index(docs):
    db = make_db(docs)
    run_cases(db, docs)
    db.close()


def test_order_where_limit_offset_with_index(docs):
    db = make_db(docs)
    db.execute("CREATE INDEX ix_f ON c USING btree (f)")
    run_cases(db, docs)
    db.close()


# Windows without ORDER BY come in member order: the put order. (tail, keep)
MEMBER_ORDER_CASES = [
    ("", lambda v: True),
    ("WHERE f = 0", lambda v: v == 0),
    ("WHERE f = 29", lambda v: v == 29),
    ("WHERE f = 'x'", lambda v: v == "x"),
]


def test_indexed_order_follows_writes_between_queries():
    # The index remembers which of its lists are in put order, for its ordered walk and its
    # equality answers; every kind of write between two queries must be seen by the next one.
    db = DB()
    db.execute("CREATE INDEX ix_f ON c USING btree (f)")
    model = []  # (slug, f) in the order of the last put

    def moved(slug, f):
        model[:] = [m for m in model if m[0] != slug] + [(slug, f)]

    def put(slug, f):
        moved(slug, f)
        db.put(slug, json.dumps({"_collection": "c", "f": f}))

    for i in range(300):
        put(f"c/d{i:03d}", i % 30)

    def check():
        for descending in (False, True):
            for offset, limit in ((0, 4), (3, 6), (0, 25)):
                sql = (f"SELECT * FROM c ORDER BY f {'DESC' if descending else 'ASC'} "
                       f"LIMIT {limit} OFFSET {offset}")
                for _ in range(2):  # the second run reads what the first remembered
                    assert [h.slug for h in db.query(sql)] == reference(
                        model, lambda v: True, descending, offset, limit), sql
        for where, keep in MEMBER_ORDER_CASES:
            for offset, limit in ((0, None), (0, 1), (0, 4), (3, 6), (2, 0)):
                sql = f"SELECT * FROM c {where}"
                if limit is not None:
                    sql += f" LIMIT {limit} OFFSET {offset}"
                want = [slug for slug, f in model if keep(f)][offset:]
                want = want if limit is None else want[:limit]
                for _ in range(2):
                    assert [h.slug for h in db.query(sql)] == want, sql

    check()
    put("c/d000", 0)          # same key, moved to the end of its list and of the members
    check()
    put("c/d031", 0)          # a new key for an old member
    check()
    put("c/new", 29)          # a new member
    check()
    put("c/d100", "x")        # a new key of another kind
    check()
    db.remove("c/d030")
    model[:] = [m for m in model if m[0] != "c/d030"]
    check()
    db.execute("UPDATE c SET f = 0 WHERE _key = 'd059'")  # moves to the end, as a put
    moved("c/d059", 0)
    check()
    db.execute("UPDATE c SET f = 29 WHERE _key = 'd001'")
    moved("c/d001", 29)
    check()
    db.execute("UPDATE c SET f = 3 WHERE f = 29")  # all of them, in member order
    for slug in [s for s, f in model if f == 29]:
        moved(slug, 3)
    check()
    db.put_many([("c/d029", json.dumps({"_collection": "c", "f": 29})),
                 ("c/d299", json.dumps({"_collection": "c", "f": 0}))])
    for slug, f in (("c/d029", 29), ("c/d299", 0)):
        model[:] = [m for m in model if m[0] != slug] + [(slug, f)]
    check()
    put("c/arr", [0])         # not filed: the index no longer covers the members
    check()
    db.remove("c/arr")
    model[:] = [m for m in model if m[0] != "c/arr"]
    check()
    db.close()


@pytest.mark.parametrize("indexed", [False, True])
def test_filter_windows_without_order_keep_member_order(indexed):
    # A filtered window without ORDER BY reads documents only until its rows are found, in
    # growing chunks, unless an index answers for less: each way gives the first rows in
    # member order. Re-puts move documents to the end of the members.
    rng = random.Random(5)
    db = DB()
    if indexed:
        for f in ("n", "g"):
            db.execute(f"CREATE INDEX ON c USING btree ({f})")
    model = {}
    for i in range(3000):
        slug = f"c/d{rng.randrange(2500):04d}"
        doc = {"_collection": "c", "n": i, "g": rng.randrange(8)}
        if rng.random() < 0.1:
            del doc["g"]
        model.pop(slug, None)
        model[slug] = doc
        db.put(slug, json.dumps(doc))
    cases = [
        ("g > 5", lambda d: d.get("g", -1) > 5),
        ("n < 40", lambda d: d["n"] < 40),
        ("n > 2990", lambda d: d["n"] > 2990),
        ("n < 2500 AND g = 3", lambda d: d["n"] < 2500 and d.get("g") == 3),
        ("g = 3 AND n > 100", lambda d: d.get("g") == 3 and d["n"] > 100),
        ("g IN (1, 2)", lambda d: d.get("g") in (1, 2)),
        ("g IS NULL", lambda d: "g" not in d),
        ("g = 9", lambda d: False),
    ]
    for where, keep in cases:
        rows = [slug for slug, d in model.items() if keep(d)]
        for offset, limit in ((0, 1), (0, 7), (5, 30), (0, 400), (3, 0)):
            sql = f"SELECT * FROM c WHERE {where} LIMIT {limit} OFFSET {offset}"
            for _ in range(2):
                assert [h.slug for h in db.query(sql)] == rows[offset:offset + limit], sql
    db.close()
