"""A declared GEO column's answers to the ST_ functions against the geometry evaluator of
test_spatial_reference.py, given each document with its column's bare position rewritten as
the GeoJSON Point it reads as (a position that is not one, and every undeclared numeric
array, left as it is), on the roads with and without the grid.

The column is `loc` or `geometry` (the member the grid's nearest-first road serves); beside
it a document may hold an undeclared position `vec` and a Point object `area`, which sorts
before `loc` and is then the document's one geometry for ST_DWITHIN, ST_WITHIN, ST_CONTAINS
and ST_INTERSECTS, while ST_DISTANCE reads the column it names.

Roads: in memory without a grid; in memory with CREATE INDEX ... USING spatial between the
first writes and the rest; a durable directory reopened (log replay), then compacted and
reopened in full and paged. Each case writes half its documents by put_many, the rest one by
one through INSERT, then moves some by UPDATE. An error on any road is a failure.

QV_GEOCOL_SEED picks the seed; QV_GEOCOL_CASES the number of random cases (GEOCOL_DEFAULT by
default, the same on every machine). QV_GEOCOL_SECONDS=N is an opt-in soak: cases go on past
that count until N seconds have passed, e.g.
    QV_GEOCOL_SECONDS=300 python3 -m pytest -q tests/python/test_geo_column_reference.py
A failure is shrunk to fewer documents and queries and printed as a reproduction.
"""
import json
import os
import random
import sys
import time

import pytest

from quorvel import DB

sys.path.insert(0, os.path.dirname(__file__))
from shrinking import drop_while_failing  # noqa: E402
from test_spatial_reference import (at_most, contains_point, dwithin, intersects,  # noqa: E402
                                    shape_distance, sql_point, sql_polygon, within)

SEED = int(os.environ.get("QV_GEOCOL_SEED", "20261217"))
CASES = int(os.environ.get("QV_GEOCOL_CASES", "40"))
SECONDS = float(os.environ.get("QV_GEOCOL_SECONDS", "0"))
Q = 1 / 256  # planar tests stay exact on multiples of this


def bare_position(v):
    """The rule the README states: two or three finite numbers, lon within ±180, lat ±90."""
    return (isinstance(v, list) and len(v) in (2, 3)
            and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v)
            and abs(v[0]) <= 180 and abs(v[1]) <= 90)


def as_read(doc, column):
    """The document as the ST_ functions read it: its column's position as a Point."""
    v = doc.get(column)
    return {**doc, column: {"type": "Point", "coordinates": v}} if bare_position(v) else doc


# ---- random cases ----

def coord(rng, centre, span):
    return round((centre + rng.uniform(-span, span)) / Q) * Q


def point(rng):
    return (coord(rng, 59.9, 0.2), coord(rng, 10.75, 0.4))  # (lat, lon)


def rectangle(rng, scale=1):
    lat, lon = point(rng)
    h, w = scale * rng.choice([Q, 4 * Q, 16 * Q]), scale * rng.choice([Q, 8 * Q, 32 * Q])
    return [(lat, lon), (lat, lon + w), (lat + h, lon + w), (lat + h, lon), (lat, lon)]


def column_value(rng):
    lat, lon = point(rng)
    kind = rng.choice(["bare", "bare", "bare", "alt", "object", "polygon", "null", "missing",
                       "off", "long", "text"])
    if kind == "bare":
        return [lon, lat]
    if kind == "alt":
        return [lon, lat, 12.5]
    if kind == "object":
        return {"type": "Point", "coordinates": [lon, lat]}
    if kind == "polygon":
        return {"type": "Polygon", "coordinates": [[[x, y] for y, x in rectangle(rng)]]}
    if kind == "null":
        return None
    if kind == "missing":
        return "missing"
    if kind == "off":
        return [lon + 360, lat]
    if kind == "long":
        return [lon, lat, 1, 2]
    return [str(lon), lat]


def random_document(rng, column, n):
    doc = {"n": n}
    v = column_value(rng)
    if v != "missing":
        doc[column] = v
    if rng.random() < 0.3:
        lat, lon = point(rng)
        doc["vec"] = [lon, lat]  # undeclared: a vector, not a point
    if rng.random() < 0.15:
        lat, lon = point(rng)
        doc["area"] = {"type": "Point", "coordinates": [lon, lat]}
    return doc


def random_queries(rng, column):
    out = []
    for _ in range(8):
        p, d = point(rng), rng.choice([500, 3000, 15000, 40000])
        kind = rng.choice(["dwithin", "distance", "within", "intersects", "contains"])
        if kind == "dwithin":
            out.append((f"ST_DWITHIN({column}, {sql_point(p)}, {d})",
                        lambda doc, p=p, d=d: dwithin(as_read(doc, column), p, d)))
        elif kind == "distance":
            def f(doc, p=p, d=d):
                m = shape_distance(as_read(doc, column).get(column), p)
                return False if m is None else at_most(m, d, strict=True)
            out.append((f"ST_DISTANCE({column}, {sql_point(p)}, {d})", f))
        elif kind == "contains":
            out.append((f"ST_CONTAINS({column}, {sql_point(p)})",
                        lambda doc, p=p: contains_point(as_read(doc, column), p)))
        else:
            shape = rectangle(rng, rng.choice([1, 1, 32]))
            test = within if kind == "within" else intersects
            out.append((f"ST_{kind.upper()}({column}, {sql_polygon(shape)})",
                        lambda doc, s=shape, t=test: t(as_read(doc, column), s)))
    return out


def random_case(rng):
    column = rng.choice(["loc", "geometry"])
    docs = [(f"k{i}", random_document(rng, column, i)) for i in range(rng.randint(4, 30))]
    moves = [(k, [coord(rng, 10.75, 0.4), coord(rng, 59.9, 0.2)])
             for k, _ in rng.sample(docs, min(3, len(docs)))]
    nearest = [(point(rng), rng.randint(1, 6)) for _ in range(2)]
    return {"column": column, "docs": docs, "moves": moves,
            "queries": random_queries(rng, column), "nearest": nearest}


def final_documents(case):
    docs = {k: dict(d) for k, d in case["docs"]}
    for k, pos in case["moves"]:
        if k in docs:
            docs[k][case["column"]] = pos
    return docs


# ---- roads ----

def write(db, case, grid_between=False):
    column = case["column"]
    db.execute(f"CREATE TABLE t (n INTEGER, {column} GEO)")
    half = len(case["docs"]) // 2
    db.put_many([(f"t/{k}", json.dumps({"_collection": "t", **d}))
                 for k, d in case["docs"][:half]])
    if grid_between:
        db.execute(f"CREATE INDEX ON t USING spatial ({column})")
    for k, d in case["docs"][half:]:
        if "area" in d:  # an undeclared object has no way in through INSERT
            db.put(f"t/{k}", json.dumps({"_collection": "t", **d}))
            continue
        names = ["_key"] + list(d)
        values = ", ".join(f"${i + 1}" for i in range(len(names)))
        # A GEO column takes its object as JSON text; an array goes as it is.
        params = [k] + [json.dumps(v) if isinstance(v, dict) else v for v in d.values()]
        db.execute(f"INSERT INTO t ({', '.join(names)}) VALUES ({values})", params)
    for k, pos in case["moves"]:
        db.execute(f"UPDATE t SET {column} = {json.dumps(pos)} WHERE _key = '{k}'")


ROUND = [0]


def roads(case, tmp):
    """(name, db) for each road, each closed after its answers are read."""
    for grid in (False, True):
        db = DB()
        write(db, case, grid_between=grid)
        yield f"memory, grid={grid}", db
    ROUND[0] += 1
    path = os.path.join(tmp, f"d{ROUND[0]}")
    with DB(path) as db:
        write(db, case)
    yield "log replay", DB(path)
    with DB(path) as db:
        db.compact()
    yield "checkpoint reopen", DB(path)
    yield "paged open", DB.open_paged(path)


def problems_on(name, db, case):
    docs = final_documents(case)
    out = []
    for where, f in case["queries"]:
        text = f"SELECT * FROM t WHERE {where}"
        try:
            got = {h.slug[2:] for h in db.query(text)}
        except Exception as e:  # noqa: BLE001
            out.append(f"{name}: {text}: raised {e}")
            continue
        for k, doc in docs.items():
            want = f(doc)
            if want is not None and want != (k in got):
                out.append(f"{name}: {text}: {k} {'missing' if want else 'extra'}")
    column = case["column"]
    for p, limit in case["nearest"]:
        text = (f"SELECT _key, ST_DISTANCE({column}, {sql_point(p)}) AS m FROM t "
                f"ORDER BY ST_DISTANCE({column}, {sql_point(p)}) ASC LIMIT {limit}")
        try:
            rows = [json.loads(h.payload) for h in db.query(text)]
        except Exception as e:  # noqa: BLE001
            out.append(f"{name}: {text}: raised {e}")
            continue
        ref = {k: shape_distance(as_read(d, column).get(column), p) for k, d in docs.items()}
        ranked = sorted(m for m in ref.values() if m is not None)
        ranked += [None] * (len(ref) - len(ranked))
        if len(rows) != min(limit, len(ref)):
            out.append(f"{name}: {text}: {len(rows)} rows")
            continue
        for row, want in zip(rows, ranked):
            mine = ref[row["_key"]]
            if (mine is None) != (row["m"] is None) or (want is None) != (mine is None):
                out.append(f"{name}: {text}: {row['_key']} shows {row['m']}, ranked {want}")
            elif mine is not None and (abs(row["m"] - mine[0]) > mine[1]
                                       or abs(mine[0] - want[0]) > mine[1] + want[1]):
                out.append(f"{name}: {text}: {row['_key']} at {row['m']}, ranked {want[0]}")
    return out


def problems(case, tmp):
    out = []
    for name, db in roads(case, tmp):
        try:
            out += problems_on(name, db, case)
        finally:
            db.close()
    return out


def shrink(case, tmp):
    def fails(c):
        return bool(problems(c, tmp))
    for part in ("queries", "nearest", "moves", "docs"):
        case = {**case, part: drop_while_failing(
            case[part], lambda xs, part=part: fails({**case, part: xs}))}
    return case


def reproduction(case, found):
    lines = [f"seed {SEED}, column {case['column']}", "documents:"]
    lines += [f"  t/{k} {json.dumps(d)}" for k, d in case["docs"]]
    lines += [f"  then {case['column']} of t/{k} = {pos}" for k, pos in case["moves"]]
    lines += ["queries:"] + [f"  {w}" for w, _ in case["queries"]]
    lines += [f"  nearest {p} LIMIT {n}" for p, n in case["nearest"]]
    return "\n".join(lines + ["found:"] + [f"  {x}" for x in found[:10]])


def test_geo_column_answers_agree_with_the_reference(tmp_path):
    rng = random.Random(SEED)
    deadline = time.monotonic() + SECONDS
    rounds = decided = held = 0
    while rounds < CASES or time.monotonic() < deadline:
        case = random_case(rng)
        rounds += 1
        found = problems(case, str(tmp_path))
        if found:
            small = shrink(case, str(tmp_path))
            pytest.fail(reproduction(small, problems(small, str(tmp_path))))
        docs = final_documents(case)
        for _, f in case["queries"]:
            for doc in docs.values():
                r = f(doc)
                decided += r is not None
                held += r is True
    # Not every comparison went one way: some documents passed and some did not.
    assert 0 < held < decided, (rounds, held, decided)
