"""Polygons with holes and lines, as GeoJSON means them: a hole's area is outside its polygon,
and a line or polygon is as far from a point as its nearest segment or edge. Each query runs
on every road a user can reach the same documents by: in memory without and with a spatial
index, reopened from the log, and opened paged after a compaction (later writes on top).
Distances are checked against GeographicLib, sampling the geodesic of each segment."""
import json

import pytest
from geographiclib.geodesic import Geodesic

from quorvel import DB

WGS84 = Geodesic.WGS84

HOLED = {"type": "Polygon", "coordinates": [
    [[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]],
    [[1, 1], [3, 1], [3, 3], [1, 3], [1, 1]]]}
# A holed polygon and a separate square; the island inside the hole is a third polygon.
MULTI = {"type": "MultiPolygon", "coordinates": [
    [[[10, 10], [14, 10], [14, 14], [10, 14], [10, 10]],
     [[11, 11], [13, 11], [13, 13], [11, 13], [11, 11]]],
    [[[20, 0], [21, 0], [21, 1], [20, 1], [20, 0]]],
    [[[11.8, 11.8], [12.2, 11.8], [12.2, 12.2], [11.8, 12.2], [11.8, 11.8]]]]}
# A 10 km road along the 60th parallel, and a road whose corner is nearer the point beside
# the first one's middle than any corner of the first, though its segment is farther.
ROAD = {"type": "LineString", "coordinates": [[10.0, 60.0], [10.18, 60.0]]}
SPUR = {"type": "LineString", "coordinates": [[10.09, 59.996], [10.3, 59.9]]}
BESIDE = (59.999, 10.09)


def segment_distance(p, a, b):
    """Metres from p (lat, lon) to the geodesic a-b, positions [lon, lat]: sampled along the
    geodesic, then narrowed around the best sample."""
    line = WGS84.InverseLine(a[1], a[0], b[1], b[0])
    length = line.s13

    def at(s):
        q = line.Position(min(max(s, 0.0), length))
        return WGS84.Inverse(p[0], p[1], q["lat2"], q["lon2"])["s12"]
    steps = 400
    best = min(range(steps + 1), key=lambda i: at(length * i / steps))
    lo, hi = length * (best - 1) / steps, length * (best + 1) / steps
    for _ in range(80):
        m1, m2 = lo + (hi - lo) / 3, hi - (hi - lo) / 3
        if at(m1) < at(m2):
            hi = m2
        else:
            lo = m1
    return min(at(length * best / steps), at((lo + hi) / 2))


def edges_distance(rings, p):
    return min(segment_distance(p, a, b) for r in rings for a, b in zip(r, r[1:]))


def open_road(road, tmp_path):
    def first(db):
        for key, coll, g in [("holed", "zones", HOLED), ("multi", "zones", MULTI),
                             ("road", "routes", ROAD)]:
            db.put(f"{coll}/{key}", json.dumps({"_collection": coll, "geometry": g}))

    def then(db):
        # Written after the compaction on the paged road: held on top of the paged file.
        db.put("routes/spur", json.dumps({"_collection": "routes", "geometry": SPUR}))
    if road in ("plain", "indexed"):
        db = DB()
        first(db)
        if road == "indexed":
            db.execute("CREATE INDEX ON zones USING spatial (geometry)")
        then(db)
        return db
    path = str(tmp_path / road)
    with DB(path) as db:
        first(db)
        if road == "reopened":
            db.execute("CREATE INDEX ON zones USING spatial (geometry)")
            then(db)
        else:
            db.compact()
    if road == "reopened":
        return DB(path)
    db = DB.open_paged(path)
    then(db)
    return db


ROADS = ["plain", "indexed", "reopened", "paged"]

SELECTS = [
    # In the hole, in the outer ring, in the hole's island, outside everything.
    ("zones", "ST_CONTAINS(geometry, POINT(2 2))", []),
    ("zones", "ST_CONTAINS(geometry, POINT(0.5 0.5))", ["holed"]),
    ("zones", "ST_CONTAINS(geometry, POINT(12.5 12.5))", []),
    ("zones", "ST_CONTAINS(geometry, POINT(12 12))", ["multi"]),
    ("zones", "ST_CONTAINS(geometry, POINT(10.5 13.5))", ["multi"]),
    # The hole's edges are about 111 km from its middle.
    ("zones", "ST_DWITHIN(geometry, POINT(2 2), 50000)", []),
    ("zones", "ST_DWITHIN(geometry, POINT(2 2), 112000)", ["holed"]),
    ("zones", "ST_DWITHIN(geometry, POINT(12.5 12.5), 30000)", []),
    ("zones", "ST_DISTANCE(geometry, POINT(2 2), 100000)", []),
    ("zones", "ST_DISTANCE(geometry, POINT(0.5 0.5), 1)", ["holed"]),
    # A shape inside the hole, one whose corners lie on the polygon but which covers the hole,
    # and one inside the solid part.
    ("zones", "ST_INTERSECTS(geometry, POLYGON((1.5 1.5, 2.5 1.5, 2.5 2.5, 1.5 2.5, 1.5 1.5)))",
     []),
    ("zones", "ST_CONTAINS(geometry, POLYGON((1.5 1.5, 2.5 1.5, 2.5 2.5, 1.5 2.5, 1.5 1.5)))", []),
    ("zones", "ST_CONTAINS(geometry, POLYGON((0.5 0.5, 3.5 0.5, 3.5 3.5, 0.5 3.5, 0.5 0.5)))", []),
    ("zones", "ST_CONTAINS(geometry, POLYGON((0.2 0.2, 0.8 0.2, 0.8 0.8, 0.2 0.8, 0.2 0.2)))",
     ["holed"]),
    ("zones", "ST_INTERSECTS(geometry, POLYGON((0.5 0.5, 1.5 0.5, 1.5 1.5, 0.5 1.5, 0.5 0.5)))",
     ["holed"]),
    # Beside the road's middle (115 m), and beyond its ends in line with it.
    ("routes", "ST_DWITHIN(geometry, POINT(10.09 59.999), 1000)", ["road", "spur"]),
    ("routes", "ST_DWITHIN(geometry, POINT(10.09 59.999), 200)", ["road"]),
    ("routes", "ST_DISTANCE(geometry, POINT(10.09 59.999), 200)", ["road"]),
    # In line with the road, 557 m before its start and past its end: as far as that end.
    ("routes", "ST_DWITHIN(geometry, POINT(9.99 60.0), 500)", []),
    ("routes", "ST_DWITHIN(geometry, POINT(9.99 60.0), 600)", ["road"]),
    ("routes", "ST_DWITHIN(geometry, POINT(10.19 60.0), 500)", []),
    ("routes", "ST_DWITHIN(geometry, POINT(10.19 60.0), 600)", ["road"]),
]


@pytest.fixture(params=ROADS)
def db(request, tmp_path):
    d = open_road(request.param, tmp_path)
    yield d
    d.close()


def keys(rows):
    return sorted(r.slug.split("/", 1)[1] for r in rows)


def test_selects_treat_holes_as_outside_and_measure_segments(db):
    wrong = []
    for table, where, want in SELECTS:
        for text in (f"SELECT * FROM {table} WHERE {where}",
                     f"SELECT a._key AS k FROM MATCH (a:{table}) WHERE {where.replace('geometry', 'a.geometry')}"):
            if text.startswith("SELECT a._key") and "ST_DWITHIN" not in where:
                continue  # MATCH filters by radius only
            rows = db.query(text)
            got = keys(rows) if not text.startswith("SELECT a._key") else sorted(
                json.loads(r.payload)["k"] for r in rows)
            if got != want:
                wrong.append(f"{text}: {got}, want {want}")
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize("table,key,point,reference", [
    ("zones", "holed", (2, 2), lambda p: edges_distance(HOLED["coordinates"][1:], p)),
    ("zones", "holed", (2, 4.5), lambda p: edges_distance(HOLED["coordinates"][:1], p)),
    ("zones", "holed", (0.5, 0.5), lambda p: 0.0),
    ("zones", "multi", (12.5, 12.5), lambda p: edges_distance(MULTI["coordinates"][0][1:]
                                                                 + MULTI["coordinates"][2], p)),
    ("routes", "road", BESIDE, lambda p: edges_distance([ROAD["coordinates"]], p)),
    ("routes", "road", (60.0, 9.95), lambda p: WGS84.Inverse(60, 10, *p)["s12"]),
    ("routes", "road", (60.001, 10.25), lambda p: WGS84.Inverse(60, 10.18, *p)["s12"]),
])
def test_distance_is_to_the_nearest_edge(db, table, key, point, reference):
    lat, lon = point
    rows = db.query(f"SELECT ST_DISTANCE(geometry, POINT({lon} {lat})) AS m FROM {table} "
                    f"WHERE _key = '{key}'")
    assert len(rows) == 1
    got = json.loads(rows[0].payload)["m"]
    want = reference(point)
    assert abs(got - want) <= max(1.0, 0.005 * want), (got, want)
    # Within 1 mm of GeographicLib in fact: the tolerance above is what users are promised.
    assert abs(got - want) <= 0.001 + 1e-7 * want, (got, want)


def test_nearest_first_ranks_lines_by_their_segments(db):
    # The road passes 115 m from the point, the spur's nearest corner 333 m away.
    point = f"POINT({BESIDE[1]} {BESIDE[0]})"
    rows = db.query(f"SELECT * FROM routes ORDER BY ST_DISTANCE(geometry, {point}) ASC LIMIT 1")
    assert keys(rows) == ["road"]
    rows = db.query(f"SELECT a._key AS k FROM MATCH (a:routes) "
                    f"ORDER BY ST_DISTANCE(a.geometry, {point}) LIMIT 2")
    assert [json.loads(r.payload)["k"] for r in rows] == ["road", "spur"]
