"""Nearest lists and radius queries on a member not named `geometry` (an object member and a
declared GEO column), and on a small collection beside a crowded one: with a spatial index
or without, live after puts, UPDATE, DELETE, removals and a rolled-back transaction, and on
every road a user opens the database by, the answers are those of an in-memory database
without an index, which scores every member."""
import json
import random

import pytest

from quorvel import DB
from roads import on_every_road


def pt(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


RNG = random.Random(37)


def spot(rng=RNG):
    return rng.uniform(9.0, 10.0), rng.uniform(59.0, 60.0)


def a_doc(i):
    # Its own draw, so that every database given the i-th document gets the same one.
    lon, lat = spot(random.Random(i))
    kind = i % 5
    if kind == 0:  # "geometry" far away is the document's pick; `loc` is beside the queries
        body = {"geometry": pt(lon - 120.0, -lat), "loc": pt(lon, lat)}
    elif kind == 1:
        body = {"loc": {"type": "LineString", "coordinates": [[lon, lat], [lon + 0.1, lat + 0.02]]}}
    elif kind == 2:
        body = {"geometry": pt(lon, lat)}
    else:
        body = {"loc": pt(lon, lat), "geometry": pt(lon + 0.01, lat)}
    return {"_collection": "a", "kind": i % 3, **body}


A = {f"a/{i}": a_doc(i) for i in range(400)}
CROWD = {f"crowd/{i}": {"_collection": "crowd", "loc": pt(*spot()), "geometry": pt(*spot())}
         for i in range(1500)}
SHOPS = {f"s{i}": pt(*spot()) for i in range(300)}

QUERY_POINTS = [spot() for _ in range(8)]
QUERIES = []
for x, y in QUERY_POINTS:
    QUERIES += [
        f"SELECT * FROM a ORDER BY ST_DISTANCE(loc, POINT({x} {y})) ASC LIMIT 7",
        f"SELECT * FROM a WHERE kind = 1 ORDER BY ST_DISTANCE(loc, POINT({x} {y})) ASC LIMIT 4",
        f"SELECT * FROM shops ORDER BY ST_DISTANCE(loc, POINT({x} {y})) ASC LIMIT 5",
        f"SELECT * FROM a ORDER BY ST_DISTANCE(geometry, POINT({x} {y})) ASC LIMIT 6",
        f"SELECT * FROM a WHERE ST_DWITHIN(geometry, POINT({x} {y}), 9000)",
        f"SELECT * FROM a WHERE ST_DISTANCE(loc, POINT({x} {y}), 9000)",
        f"SELECT * FROM shops WHERE ST_DWITHIN(loc, POINT({x} {y}), 9000)",
    ]


def answers(db):
    out = {}
    for q in QUERIES:
        got = [h.slug for h in db.query(q)]
        out[q] = got if "ORDER BY" in q else sorted(got)
    return out


def load(db, indexed):
    db.put_many([(k, json.dumps(v)) for k, v in {**A, **CROWD}.items()])
    db.execute("CREATE TABLE shops (name TEXT, loc GEO)")
    for key, loc in SHOPS.items():
        db.execute("INSERT INTO shops (_key, loc) VALUES ($1, $2)", [key, json.dumps(loc)])
    if indexed:
        db.execute("CREATE INDEX ON a USING spatial (loc)")
        db.execute("CREATE INDEX ON shops USING spatial (loc)")


def change(db):
    # A query first, so that what it keeps for the next one must follow the writes below.
    answers(db)
    x, y = QUERY_POINTS[0]
    for i in range(0, 400, 9):
        db.put(f"a/{i}", json.dumps(a_doc(i + 3)))
    db.put("a/near", json.dumps({"_collection": "a", "kind": 1, "loc": pt(x + 1e-4, y)}))
    db.put("crowd/7", json.dumps({"_collection": "a", "kind": 1, "loc": pt(x - 1e-4, y)}))
    for i in range(3, 400, 23):
        db.remove(f"a/{i}")
    assert db.execute("DELETE FROM a WHERE _key = '17'") == 1
    assert db.execute("UPDATE shops SET loc = $1 WHERE _key = 's1'",
                      [json.dumps(pt(x + 2e-4, y))]) == 1
    assert db.execute("DELETE FROM shops WHERE _key = 's2'") == 1
    db.execute("BEGIN")
    db.execute("UPDATE shops SET loc = $1 WHERE _key = 's3'", [json.dumps(pt(x, y + 1e-4))])
    db.execute("DELETE FROM shops WHERE _key = 's4'")
    db.execute("DELETE FROM a WHERE _key = '20'")
    db.execute("ROLLBACK")
    db.execute("INSERT INTO shops (_key, loc) VALUES ('late', $1)", [json.dumps(pt(x, y - 1e-4))])


@pytest.fixture(scope="module")
def expected():
    plain = DB()
    load(plain, False)
    change(plain)
    return answers(plain)


@pytest.mark.parametrize("indexed", [True, False], ids=["indexed", "no index"])
def test_member_and_collection_queries_answer_as_the_full_scan(tmp_path, expected, indexed):
    # The fixture is dense enough that each list is full and each radius finds something.
    assert all(expected[q] for q in QUERIES if "LIMIT" in q or "DWITHIN" in q)
    mem = DB()
    load(mem, indexed)
    change(mem)
    assert answers(mem) == expected

    def check(db, road):
        got = answers(db)
        for q in QUERIES:
            assert got[q] == expected[q], (road, q)

    on_every_road(tmp_path, lambda db: load(db, indexed), change, check)
