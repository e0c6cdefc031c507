"""Spatial queries from Python: every ST_* predicate over a small set of geometries gives the
same answer in memory without a grid, on a directory database (grid rebuilt at open), after
compact with open_paged, and read-only; also after re-puts and removals. A randomized
comparison and the QV_DEBUG trace close the file."""
import json
import os
import random
import subprocess
import sys

import pytest

from quorvel import DB


def pt(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


def square(lon, lat, size, hole=None):
    ring = [[lon, lat], [lon + size, lat], [lon + size, lat + size], [lon, lat + size], [lon, lat]]
    rings = [ring]
    if hole:
        hl, ha, hs = hole
        rings.append([[hl, ha], [hl + hs, ha], [hl + hs, ha + hs], [hl, ha + hs], [hl, ha]])
    return {"type": "Polygon", "coordinates": rings}


FIXTURE = {
    "paris": {"geometry": pt(2.3522, 48.8566), "name": "Paris"},
    "near_paris": {"geometry": pt(2.36, 48.86)},
    "line": {"geometry": {"type": "LineString", "coordinates": [[2.0, 48.0], [3.0, 49.0]]},
             "route": {"type": "MultiLineString",
                       "coordinates": [[[2.0, 48.0], [2.0, 48.1]], [[10.0, 48.0], [10.0, 48.1]]]}},
    "holed": {"geometry": square(2.0, 48.5, 1.0, hole=(2.4, 48.7, 0.2)),
              "area": square(2.0, 48.5, 1.0, hole=(2.4, 48.7, 0.2))},
    "multi": {"geometry": {"type": "MultiPolygon", "coordinates": [
        [[[20.0, 10.0], [21.0, 10.0], [21.0, 11.0], [20.0, 10.0]]],
        [[[22.0, 10.0], [23.0, 10.0], [23.0, 11.0], [22.0, 10.0]]]]}},
    "column": {"loc": pt(2.353, 48.857)},
    "feature": {"place": {"type": "Feature", "geometry": pt(2.352, 48.856)},
                "area": {"type": "Feature", "geometry": square(2.0, 48.5, 1.0)}},
    "bare": pt(2.3522, 48.8566),
    "whole_feature": {"type": "Feature", "geometry": pt(2.3521, 48.8565)},
    "east_of_line": {"geometry": pt(179.999, 0.0)},
    "west_of_line": {"geometry": pt(-179.999, 0.0)},
    "north_pole": {"geometry": pt(45.0, 89.9995)},
    "north_pole_2": {"geometry": pt(-135.0, 89.9995)},
    "south": {"geometry": pt(0.0, -89.99)},
    # Over the grid's cell cap: registered in one cell and scanned by every query.
    "huge": {"geometry": square(-60.0, -60.0, 120.0)},
    "plain": {"name": "no geometry"},
}

QUERIES = [
    "ST_DWITHIN(geometry, POINT(2.3522 48.8566), 1000)",
    "ST_DWITHIN(geometry, POINT(2.3522 48.8566), 0)",
    "ST_DWITHIN(geometry, POINT(2.5 48.6), 10)",
    "ST_DWITHIN(geometry, POINT(180.0 0.0), 500)",
    "ST_DWITHIN(geometry, POINT(-180.0 0.0), 500)",
    "ST_DWITHIN(geometry, POINT(100.0 89.9999), 200)",
    "ST_DWITHIN(geometry, POINT(0 -90), 2000)",
    "ST_CONTAINS(geometry, POINT(2.5 48.8))",
    "ST_CONTAINS(geometry, POINT(2.45 48.75))",
    "ST_CONTAINS(geometry, POINT(20.9 10.1))",
    "ST_CONTAINS(geometry, POINT(0 0))",
    "ST_CONTAINS(geometry, POLYGON((2.1 48.6, 2.2 48.6, 2.2 48.7)))",
    "ST_WITHIN(geometry, POLYGON((2 48, 3 48, 3 49.6, 2 49.6)))",
    "ST_WITHIN(geometry, POLYGON((179 -1, 180 -1, 180 1, 179 1)))",
    "ST_INTERSECTS(geometry, POLYGON((2.9 48.4, 3.5 48.4, 3.5 49.5, 2.9 49.5)))",
    "ST_INTERSECTS(geometry, POLYGON((19 9, 20.5 9, 20.5 10.5, 19 10.5)))",
    "ST_DISTANCE(geometry, POINT(2.3522 48.8566), 1000)",
    "ST_DISTANCE(loc, POINT(2.3522 48.8566), 1000)",
    "ST_DISTANCE(place, POINT(2.3522 48.8566), 1000)",
    "ST_LENGTH(route, 20000)",
    "ST_LENGTH(route, 30000)",
    "ST_PERIMETER(area, 1000)",
    "ST_AREA(area, 8000000000)",
    "ST_AREA(area, 1000)",
    "NOT ST_DWITHIN(geometry, POINT(2.3522 48.8566), 1000)",
    "ST_DWITHIN(geometry, POINT(2.3522 48.8566), 1000) OR ST_CONTAINS(geometry, POINT(20.9 10.1))",
]

EXPECTED = {
    # The line's centroid (2.5, 48.5) is far; polygons count by edge; a document that is a
    # bare geometry has no geometry of its own, nor has one whose members hold Features;
    # a document that is a Feature has its "geometry".
    QUERIES[0]: {"paris", "near_paris", "holed", "column", "whole_feature", "huge"},
    QUERIES[3]: {"east_of_line", "west_of_line"},
    QUERIES[5]: {"north_pole", "north_pole_2"},
    # A point in a hole is outside its polygon.
    QUERIES[8]: {"huge"},
    QUERIES[9]: {"multi", "huge"},
    QUERIES[13]: {"east_of_line"},
    QUERIES[17]: {"column"},
    QUERIES[18]: set(),
    # The MultiLineString's parts are ~11 km each: 22 km, without the jump between them.
    QUERIES[19]: {"line"},
    QUERIES[20]: set(),
    # The Feature in "area" has no rings; the hole is taken off the square's area.
    QUERIES[22]: set(),
    QUERIES[23]: {"holed"},
}


# Nearest first: with a grid the shortcut answers these from the grid's neighbourhood, and must
# give the full sort's list, ties (paris and bare share a point, bare has no geometry of its
# own) and members without a distance included.
NEAREST = [
    "SELECT * FROM places ORDER BY ST_DISTANCE(geometry, POINT(2.3522 48.8566)) ASC LIMIT 3",
    "SELECT * FROM places ORDER BY ST_DISTANCE(geometry, POINT(179.9 0.1)) ASC LIMIT 2",
    "SELECT * FROM places ORDER BY ST_DISTANCE(geometry, POINT(10 89.99)) ASC LIMIT 4",
    "SELECT * FROM places ORDER BY ST_DISTANCE(geometry, POINT(-100 -45)) ASC LIMIT 6",
    # Below, members without a distance come in member order, which a reopen may change:
    # these are compared within one database only.
    "SELECT * FROM places ORDER BY ST_DISTANCE(geometry, POINT(2.3522 48.8566)) ASC LIMIT 30",
    "SELECT * FROM places ORDER BY ST_DISTANCE(loc, POINT(2.3522 48.8566)) ASC LIMIT 2",
    "SELECT * FROM places ORDER BY ST_DISTANCE(geometry, POINT(2.3522 48.8566)) DESC LIMIT 3",
]


def keys(db, where):
    return {h.slug.split("/", 1)[1] for h in db.query(f"SELECT * FROM places WHERE {where}")}


def put_all(db, docs):
    for key, doc in docs.items():
        db.put(f"places/{key}", json.dumps({"_collection": "places", **doc}))


NEAREST_DISTINCT = NEAREST[:4]


def answers(db, nearest=NEAREST_DISTINCT):
    out = {q: keys(db, q) for q in QUERIES}
    for q in nearest:
        out[q] = [h.slug for h in db.query(q)]
    return out


def edit(db):
    """Re-puts with new shapes, removals, and a batch."""
    db.put("places/paris", json.dumps({"_collection": "places", "geometry": pt(20.5, 10.2)}))
    db.put("places/holed", json.dumps({"_collection": "places",
                                       "geometry": square(2.0, 48.5, 1.0)}))
    db.remove("places/multi")
    db.put_many([("places/late",
                  json.dumps({"_collection": "places", "geometry": pt(2.3523, 48.8567)}))])


def test_expected_answers_in_memory():
    db = DB()
    put_all(db, FIXTURE)
    got = answers(db)
    for q, want in EXPECTED.items():
        assert got[q] == want, q
    assert got[QUERIES[24]] == set(FIXTURE) - got[QUERIES[0]]


def grid_traced(db, monkeypatch, capfd):
    """Whether the database holds a grid: only then does ST_CONTAINS trace under QV_DEBUG."""
    monkeypatch.setenv("QV_DEBUG", "1")
    capfd.readouterr()
    db.query("SELECT * FROM places WHERE ST_CONTAINS(geometry, POINT(2.45 48.75))")
    monkeypatch.delenv("QV_DEBUG")
    return "[QV_DEBUG] StContains" in capfd.readouterr().err


def test_create_index_builds_the_grid_in_memory_and_drops_leave_answers_alone(monkeypatch, capfd):
    plain, indexed = DB(), DB()
    for db in (plain, indexed):
        put_all(db, FIXTURE)
    assert not grid_traced(indexed, monkeypatch, capfd)
    assert indexed.execute("CREATE INDEX ON places USING spatial (geometry)") == 1
    assert grid_traced(indexed, monkeypatch, capfd)
    assert answers(indexed, NEAREST) == answers(plain, NEAREST)
    for db in (plain, indexed):
        edit(db)
    assert answers(indexed, NEAREST) == answers(plain, NEAREST)
    # The grid is one for the whole database: dropping a declaration leaves it, and the
    # answers with it.
    assert indexed.execute("DROP INDEX ON places USING spatial (geometry)") == 1
    assert answers(indexed) == answers(plain)
    for db in (plain, indexed):
        db.execute("CREATE INDEX ON places USING spatial (geometry)")
        db.execute("DROP TABLE places")
    assert answers(indexed) == answers(plain)
    assert all(not v for v in answers(indexed).values())


def test_answers_agree_across_every_way_of_opening(tmp_path):
    path = str(tmp_path / "db")
    mem = DB()
    put_all(mem, FIXTURE)
    want = answers(mem)
    with DB(path) as db:
        put_all(db, FIXTURE)
    with DB(path) as db:  # grid rebuilt from the replayed log
        assert answers(db) == want
        edit(db)
        edit(mem)
        want = answers(mem)
        assert answers(db) == want
        db.compact()
    with DB(path) as db:
        assert answers(db) == want
    with DB.open_paged(path) as db:
        assert answers(db) == want
        db.remove("places/near_paris")
        mem.remove("places/near_paris")
        want = answers(mem)
        assert answers(db) == want
    ro = DB.open_read_only(path)
    try:
        assert answers(ro) == want
    finally:
        ro.close()


def test_grid_file_is_written_at_compact_and_a_damaged_one_is_rebuilt(tmp_path):
    path = tmp_path / "db"
    mem = DB()
    put_all(mem, FIXTURE)
    want = answers(mem)
    with DB(str(path)) as db:
        put_all(db, FIXTURE)
        db.compact()
    grid_file = path / "spatialgrid.bin"
    assert grid_file.read_bytes().startswith(b"QVGRID01")
    with DB.open_paged(str(path)) as db:
        assert answers(db) == want
        # Written after the load: held beside the file, taken into the next one.
        db.put("places/new", json.dumps({"_collection": "places", "geometry": pt(2.3522, 48.8566)}))
        mem.put("places/new", json.dumps({"_collection": "places", "geometry": pt(2.3522, 48.8566)}))
        db.remove("places/paris")
        mem.remove("places/paris")
        want = answers(mem)
        assert answers(db) == want
        db.compact()
    with DB.open_paged(str(path)) as db:
        assert answers(db) == want
    grid_file.write_bytes(grid_file.read_bytes()[:40])
    with DB.open_paged(str(path)) as db:
        assert answers(db) == want


def test_randomized_grid_against_no_grid(tmp_path):
    rng = random.Random(11)
    docs = {}
    for i in range(2000):
        lon, lat = rng.uniform(-10, 10), rng.uniform(40, 50)
        kind = i % 3
        if kind == 0:
            g = pt(lon, lat)
        elif kind == 1:
            g = square(lon, lat, rng.uniform(0.001, 0.2))
        else:
            g = {"type": "LineString", "coordinates": [[lon, lat], [lon + 0.1, lat + 0.05]]}
        if i % 50 == 49:
            g = docs[f"d{i - 3}"].get("geometry")  # a tie with an earlier document
        # A kind for the filters of the nearest lists; now and then no geometry at all.
        docs[f"d{i}"] = {"geometry": g, "kind": i % 4} if i % 97 else {"kind": i % 4}
    mem = DB()
    put_all(mem, docs)
    path = str(tmp_path / "db")
    with DB(path) as db:
        put_all(db, docs)
    with DB(path) as db:
        found = 0
        for _ in range(150):
            lon, lat = rng.uniform(-10, 10), rng.uniform(40, 50)
            s = rng.uniform(0.05, 1.0)
            poly = f"POLYGON(({lon} {lat}, {lon + s} {lat}, {lon + s} {lat + s}, {lon} {lat + s}))"
            for q in [f"ST_DWITHIN(geometry, POINT({lon} {lat}), {rng.uniform(100, 50000)})",
                      f"ST_CONTAINS(geometry, POINT({lon} {lat}))",
                      f"ST_WITHIN(geometry, {poly})",
                      f"ST_INTERSECTS(geometry, {poly})",
                      f"ST_DISTANCE(geometry, POINT({lon} {lat}), {rng.uniform(100, 50000)})"]:
                got = keys(db, q)
                assert got == keys(mem, q), q
                found += len(got)
            where = rng.choice(["", "WHERE kind = 1 ", "WHERE kind IN (0, 2) ",
                                "WHERE NOT kind = 3 AND kind < 3 ", "WHERE kind = 1 OR kind = 3 ",
                                "WHERE kind = 7 "])
            q = (f"SELECT * FROM places {where}ORDER BY ST_DISTANCE(geometry, "
                 f"POINT({lon} {lat})) ASC LIMIT {rng.choice([1, 10, 100, 600])}")
            assert [h.slug for h in db.query(q)] == [h.slug for h in mem.query(q)], q
        assert found > 500


TRACE_SCRIPT = """
import json, sys
from quorvel import DB
with DB(sys.argv[1]) as db:
    db.query("SELECT * FROM places WHERE ST_CONTAINS(geometry, POINT(2.45 48.75))")
"""


@pytest.mark.parametrize("value,traced", [("1", True), ("", True), (None, False)])
def test_debug_trace_of_contains_point(tmp_path, value, traced):
    path = str(tmp_path / "db")
    with DB(path) as db:
        put_all(db, FIXTURE)
    env = dict(os.environ)
    env.pop("QV_DEBUG", None)
    if value is not None:
        env["QV_DEBUG"] = value
    out = subprocess.run([sys.executable, "-c", TRACE_SCRIPT, path], env=env,
                         capture_output=True, text=True, check=True)
    lines = [l for l in out.stderr.splitlines() if l.startswith("[QV_DEBUG]")]
    if not traced:
        assert lines == []
        return
    # The collection seeds the set, so the step filters it: 16 places, of which the three
    # polygons have cached rings, and one contains the point (another holds it in its hole).
    assert len(lines) == 1, out.stderr
    head, _, elapsed = lines[0].rpartition(" ")
    assert head == "[QV_DEBUG] StContains FILTER n_in=16 cached_rings=3/16 out=1"
    assert elapsed[-1] == "s" and elapsed[0].isdigit()


# ---- distances, radii and nearest lists, on every road ----

def opened(tmp_path, docs):
    """The documents on each road: in memory without a grid and with one made by CREATE
    INDEX, a directory reopened (grid rebuilt from the log), and compacted then opened paged
    (grid read from its file)."""
    plain = DB()
    put_all(plain, docs)
    yield "plain", plain
    indexed = DB()
    indexed.execute("CREATE INDEX ON places USING spatial (geometry)")
    put_all(indexed, docs)
    yield "grid", indexed
    path = str(tmp_path / "db")
    with DB(path) as db:
        put_all(db, docs)
    with DB(path) as db:
        yield "reopened", db
        db.compact()
    with DB.open_paged(path) as db:
        yield "paged", db


PLACELESS = {
    "near": {"geometry": pt(10.751, 59.911)},
    "mid": {"geometry": {"type": "LineString", "coordinates": [[10.9, 59.91], [11.0, 59.95]]}},
    "far": {"geometry": pt(12.0, 60.5)},
    "none": {"name": "no geometry"},
    "number": {"geometry": 7},
    "feature": {"geometry": {"type": "Feature", "geometry": pt(10.75, 59.91)}},
    "empty": {"geometry": {"type": "Point", "coordinates": []}},
}
MEASURED = ["near", "mid", "far"]


def test_a_document_without_a_geometry_has_no_distance(tmp_path):
    """Its ST_DISTANCE is null, it sorts after every measured document ascending and
    descending, fills a nearest list only once those run out, and is in no radius."""
    p = "POINT(10.75 59.91)"
    placeless = set(PLACELESS) - set(MEASURED)
    for road, db in opened(tmp_path, PLACELESS):
        def listed(order, limit):
            return [(h.slug.split("/")[1], json.loads(h.payload).get("d")) for h in db.query(
                f"SELECT ST_DISTANCE(geometry, {p}) AS d FROM places "
                f"ORDER BY ST_DISTANCE(geometry, {p}) {order} LIMIT {limit}")]
        for order, head in [("ASC", MEASURED), ("DESC", MEASURED[::-1])]:
            assert [k for k, _ in listed(order, 1)] == head[:1], (road, order)
            assert [k for k, _ in listed(order, 3)] == head, (road, order)
            rows = listed(order, 10)
            assert [k for k, _ in rows[:3]] == head, (road, order)
            assert {k for k, _ in rows[3:]} == placeless, (road, order)
            assert all(d is None for _, d in rows[3:]), (road, rows)
            assert all(d is not None and d < 200000 for _, d in rows[:3]), (road, rows)
        for where in [f"ST_DWITHIN(geometry, {p}, 20000000)",
                      f"ST_DISTANCE(geometry, {p}, 20000000)"]:
            assert keys(db, where) == set(MEASURED), (road, where)
        assert keys(db, f"NOT ST_DWITHIN(geometry, {p}, 20000000)") == placeless, road


@pytest.mark.parametrize("statement, value", [
    ("SELECT * FROM places WHERE ST_DWITHIN(geometry, POINT(10 95), 1000)", "latitude 95 "),
    ("SELECT * FROM places WHERE ST_DWITHIN(geometry, POINT(10 -90.5), 1000)", "latitude -90.5 "),
    ("SELECT * FROM places WHERE ST_DISTANCE(geometry, POINT(10 95), 1000)", "latitude 95 "),
    ("SELECT * FROM places WHERE ST_CONTAINS(geometry, POINT(10 95))", "latitude 95 "),
    ("SELECT * FROM places WHERE ST_WITHIN(geometry, POLYGON((0 0, 1 0, 1 91)))", "latitude 91 "),
    ("SELECT * FROM places ORDER BY ST_DISTANCE(geometry, POINT(0 95)) ASC LIMIT 1",
     "latitude 95 "),
    ("SELECT ST_DISTANCE(geometry, POINT(0 -95)) AS d FROM places", "latitude -95 "),
    ("SELECT * FROM places WHERE ST_DWITHIN(geometry, POINT(10 60), -5)", "distance -5 "),
    ("SELECT * FROM places WHERE ST_DISTANCE(geometry, POINT(10 60), -0.5)", "distance -0.5 "),
    ("SELECT * FROM places WHERE n = 1 OR ST_DWITHIN(geometry, POINT(10 60), -5)",
     "distance -5 "),
    ("SELECT a._key AS k FROM MATCH (a:places) WHERE ST_DWITHIN(a.geometry, POINT(10 60), -5)",
     "distance -5 "),
    ("SELECT a._key AS k FROM MATCH (a:places) WHERE ST_DWITHIN(a.geometry, POINT(10 95), 5)",
     "latitude 95 "),
    ("DELETE FROM places WHERE ST_DWITHIN(geometry, POINT(10 95), 1000)", "latitude 95 "),
])
def test_a_point_or_radius_that_cannot_be_is_refused_naming_it(statement, value):
    db = DB()
    put_all(db, {"a": {"n": 1, "geometry": pt(10.0, 60.0)}})
    with pytest.raises(OSError) as e:
        db.execute(statement) if statement.startswith("DELETE") else db.query(statement)
    assert str(e.value).startswith("invalid value: " + value), str(e.value)
    # The edges of what can be are answered.
    assert keys(db, "ST_DWITHIN(geometry, POINT(10 60), 0)") == {"a"}
    assert keys(db, "ST_DWITHIN(geometry, POINT(-180 90), 1000)") == set()
    assert keys(db, "ST_DWITHIN(geometry, POINT(10 -90), 20000000)") == {"a"}
    assert db.query("SELECT * FROM places WHERE ST_DWITHIN(geometry, POINT($1 $2), $3)",
                    [10.0, 60.0, 0.0])[0].slug == "places/a"
    with pytest.raises(OSError, match="latitude 90.25 "):
        db.query("SELECT * FROM places WHERE ST_DWITHIN(geometry, POINT($1 $2), 1)", [10, 90.25])
