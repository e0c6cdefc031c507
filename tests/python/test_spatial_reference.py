"""The ST_* predicates, measures and nearest-first ordering against a small geometry evaluator
written here from the rules the README states, not against another road of the engine.

The rules the evaluator follows: GeoJSON positions are [lon, lat]; a document's geometry is
its "geometry" member when that holds a position, else the first other member (keys in byte
order) holding a geometry object; a polygon is its outer ring less its holes (every ring after
the first is a hole, and a hole's area is outside), for Polygon and MultiPolygon alike;
containment in a ring is shapely's, on (lon, lat) — planar in degrees as the engine's own
test is — and on a ring's boundary, where shapely answers neither way, the even-odd ray test
with latitude as the vertical axis; ST_WITHIN tests vertices, ST_CONTAINS the shape's vertices
and that no hole lies inside it or crosses it, ST_INTERSECTS vertices and then the planar
crossing of segments of each ring and line apart. ST_DISTANCE and ST_DWITHIN measure a point
or multipoint to its nearest vertex, a line to its nearest segment, and a polygon to its
nearest edge (holes' edges included; 0 inside, outside its holes); a geometry whose positions
are all one point is that point for ST_DWITHIN. ST_DISTANCE reads the member it names,
strictly below the threshold; ST_LENGTH, ST_PERIMETER and ST_AREA read the member they name,
strictly above the minimum.

Distances are geodesics on WGS-84 from GeographicLib (Karney) as the accuracy oracle; the
distance to a segment is PROJ's (Karney's algorithms, as GeographicLib's) to points sampled
along the segment's geodesic, narrowed around the nearest sample; areas are GeographicLib's ellipsoidal areas.
Because the engine's formulas differ from these by a rounding or a model (Vincenty's
iteration is good to half a millimetre, the authalic sphere's area to about 1e-4 on small
rings), a document is only compared when its measure lies farther than a safe margin from
the threshold: 1e-6 relative plus 1 mm for point distances, 1e-5 relative plus 1 cm for
segment distances, 1e-5 relative plus 1 mm for lengths, 1e-3 relative for areas. A
structural zero (identical points, a point inside a polygon) is exact and always compared.
Planar tests use dyadic coordinates, so the evaluator's arithmetic is the engine's to the last
bit and boundary cases (a point on an edge or a vertex) are compared too.

Polygons never cross the antimeridian (the README does not say how such a ring would be
read); points and lines do, and near the poles too.

Roads: in memory without a grid; in memory with CREATE INDEX ... USING spatial made between
the first writes and the re-puts; a durable directory reopened (grid rebuilt from the log);
a compacted directory opened in full and paged (grid read from its file, later writes held
on top). Each case re-puts some documents with another shape and removes others, and puts a
geometry in another collection. Every query the README accepts must answer: an error is a
failure.

QV_GEOREF_SEED picks the seed; QV_GEOREF_CASES the number of random cases (20 by
default, the same on every machine). QV_GEOREF_SECONDS=N is an opt-in soak: cases go on past
that count until N seconds have passed, e.g.
    QV_GEOREF_SECONDS=600 python3 -m pytest -q tests/python/test_spatial_reference.py
A failure is shrunk to fewer documents and queries and printed as a reproduction.
"""
import functools
import json
import math
import os
import random
import re
import sys
import time

import pytest
from geographiclib.geodesic import Geodesic
from pyproj import Geod
from shapely.geometry import Point as ShapelyPoint
from shapely.geometry import Polygon as ShapelyPolygon

from quorvel import DB

sys.path.insert(0, os.path.dirname(__file__))
from shrinking import drop_while_failing  # noqa: E402

SEED = int(os.environ.get("QV_GEOREF_SEED", "20261216"))
CASES = int(os.environ.get("QV_GEOREF_CASES", "20"))
SECONDS = float(os.environ.get("QV_GEOREF_SECONDS", "0"))

WGS84 = Geodesic.WGS84
FAR = 1.7976931348623157e308
SPHERE = 6371000.0
DEG = math.pi / 180


# ---- the evaluator ----

def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def position(v):
    """A GeoJSON position as (lat, lon), or None."""
    if isinstance(v, list) and len(v) >= 2 and is_num(v[0]) and is_num(v[1]):
        return (float(v[1]), float(v[0]))
    return None


def positions(lst):
    if not isinstance(lst, list):
        return []
    return [p for p in map(position, lst) if p is not None]


def parts(g):
    if not isinstance(g, dict) or not isinstance(g.get("type"), str) or "coordinates" not in g:
        return None, None
    return g["type"], g["coordinates"]


def geo_points(g):
    kind, c = parts(g)
    if kind == "Point":
        p = position(c)
        return [p] if p else []
    if kind in ("LineString", "MultiPoint"):
        return positions(c)
    if kind in ("Polygon", "MultiLineString"):
        return [p for part in (c if isinstance(c, list) else []) for p in positions(part)]
    if kind == "MultiPolygon":
        out = []
        for poly in c if isinstance(c, list) else []:
            for ring in poly if isinstance(poly, list) else []:
                out += positions(ring)
        return out
    return []


def outer_rings(g):
    kind, c = parts(g)
    if kind == "Polygon":
        return [positions(c[0])] if isinstance(c, list) and c else []
    if kind == "MultiPolygon" and isinstance(c, list):
        return [positions(p[0]) for p in c if isinstance(p, list) and p]
    return []


def polygons_with_holes(g):
    kind, c = parts(g)
    polys = [c] if kind == "Polygon" else c if kind == "MultiPolygon" else []
    if not isinstance(polys, list):
        return []
    return [[positions(r) for r in p] for p in polys if isinstance(p, list) and p]


def find_geometry(doc):
    if not isinstance(doc, dict):
        return None
    if "geometry" in doc and geo_points(doc["geometry"]):
        return doc["geometry"]
    for key in sorted(doc, key=lambda k: k.encode()):
        if key != "geometry" and isinstance(doc[key], dict) and geo_points(doc[key]):
            return doc[key]
    return None


def in_ring(ring, lat, lon):
    if len(ring) < 3:
        return False
    inside = False
    j = len(ring) - 1
    for i in range(len(ring)):
        (ai, oi), (aj, oj) = ring[i], ring[j]
        if (lat < ai) != (lat < aj) and lon < (lat - ai) * (oj - oi) / (aj - ai) + oi:
            inside = not inside
        j = i
    return inside


def orient(a, b, c):
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])


def in_box(p, a, b):
    return (min(a[0], b[0]) <= p[0] <= max(a[0], b[0])
            and min(a[1], b[1]) <= p[1] <= max(a[1], b[1]))


def crosses(p1, p2, p3, p4):
    d1, d2, d3, d4 = orient(p3, p4, p1), orient(p3, p4, p2), orient(p1, p2, p3), orient(p1, p2, p4)
    if d3 * d4 < 0 and d1 * d2 < 0:
        return True
    return ((d3 == 0 and in_box(p3, p1, p2)) or (d4 == 0 and in_box(p4, p1, p2))
            or (d1 == 0 and in_box(p1, p3, p4)) or (d2 == 0 and in_box(p2, p3, p4)))


def geodesic(a, b):
    if a == b:
        return 0.0
    return WGS84.Inverse(a[0], a[1], b[0], b[1], Geodesic.DISTANCE)["s12"]


GEOD = Geod(ellps="WGS84")


def unit(p):
    la, lo = p[0] * DEG, p[1] * DEG
    return (math.cos(la) * math.cos(lo), math.cos(la) * math.sin(lo), math.sin(la))


def arc_floor(p, a, b):
    """Less than the distance from p to the segment a-b can be: the distance to the great-
    circle arc on the 6371 km sphere, less 2 % of it and of the segment's length and 10 m
    (the ellipsoid's radii lie within 0.7 % of the sphere's, and a geodesic strays from the
    great circle by far less than a fiftieth of its length)."""
    def ang(u, v):
        cr = (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])
        return math.atan2(math.sqrt(sum(x * x for x in cr)), sum(x * y for x, y in zip(u, v)))
    up, ua, ub = unit(p), unit(a), unit(b)
    ends = min(ang(up, ua), ang(up, ub))
    n = (ua[1] * ub[2] - ua[2] * ub[1], ua[2] * ub[0] - ua[0] * ub[2], ua[0] * ub[1] - ua[1] * ub[0])
    nn = math.sqrt(sum(x * x for x in n))
    arc = ends
    if nn > 1e-15:
        n = tuple(x / nn for x in n)
        s = sum(x * y for x, y in zip(up, n))
        foot = tuple(x - s * y for x, y in zip(up, n))
        if (sum(x * y for x, y in zip(foot, ua)) > 0
                and ang(foot, ua) + ang(foot, ub) <= ang(ua, ub) + 1e-12):
            arc = min(ends, abs(math.asin(max(-1.0, min(1.0, s)))))
    return 0.98 * arc * SPHERE - 0.02 * ang(ua, ub) * SPHERE - 10.0


@functools.lru_cache(maxsize=200_000)
def segment_distance(p, a, b):
    """Metres from p to the geodesic a-b on WGS-84, by PROJ's geodesics (Karney's, as
    GeographicLib's): the distances to 65 points spread along the geodesic, then three times
    to 65 points spread between the nearest sample's neighbours, each round 32 times finer;
    its ends when the nearest point is one (a point before the start measures to the start)."""
    if a == b:
        return geodesic(a, p)
    (alat, alon), (blat, blon) = a, b
    best = min(geodesic(a, p), geodesic(b, p))
    for _ in range(4):
        az, _, length = GEOD.inv(alon, alat, blon, blat)
        if length == 0:
            break
        line = GEOD.fwd_intermediate(alon, alat, az, npts=65, del_s=length / 64,
                                     initial_idx=0, terminus_idx=0, return_back_azimuth=True)
        lons, lats = list(line.lons), list(line.lats)
        _, _, d = GEOD.inv(lons, lats, [p[1]] * len(lons), [p[0]] * len(lons))
        k = min(range(len(d)), key=d.__getitem__)
        best = min(best, d[k])
        lo, hi = max(k - 1, 0), min(k + 1, len(d) - 1)
        alat, alon, blat, blon = lats[lo], lons[lo], lats[hi], lons[hi]
    return best


def ring_holds(ring, p):
    """A ring's containment of p (lat, lon) by shapely on (lon, lat); on the ring's boundary,
    where shapely answers neither way, by the even-odd rule the README states."""
    if len(ring) < 3:
        return False
    shape = ShapelyPolygon([(lon, lat) for lat, lon in ring])
    pt = ShapelyPoint(p[1], p[0])
    if not shape.is_valid or shape.boundary.distance(pt) == 0:
        return in_ring(ring, *p)
    return shape.contains(pt)


def polygon_holds(rings, p):
    """In the outer ring and in none of the holes: a hole's area is outside."""
    return bool(rings) and ring_holds(rings[0], p) and not any(ring_holds(h, p) for h in rings[1:])


def edge_measure(d):
    return d, (0.0 if d == FAR else 1e-5 * d + 1e-2)


# A measure: (value, margin). Compared against a threshold, inside the margin is unknown.
def polygon_distance(polys, p):
    """Metres from p to polygons (each its outer ring, then its holes): 0 inside one, else
    the nearest edge of any ring, holes' included; a ring of one point is that point."""
    if any(polygon_holds(rings, p) for rings in polys):
        return 0.0, 0.0
    return line_distance([r for rings in polys for r in rings], p)


def line_distance(lines, p):
    best = FAR
    segments = []
    for r in lines:
        if len(r) == 1:
            best = min(best, geodesic(r[0], p))
        segments += [(arc_floor(p, a, b), a, b) for a, b in zip(r, r[1:])]
    # Nearest first by the sphere; a segment that cannot beat the best is not measured.
    for floor, a, b in sorted(segments, key=lambda x: x[0]):
        if floor > best:
            break
        best = min(best, segment_distance(p, a, b))
    return edge_measure(best)


def point_measure(a, b):
    """The geodesic between two points with its margin: none only for the same coordinates
    (the two longitudes of a pole are one point, but measure a rounding's residue apart)."""
    d = geodesic(a, b)
    return d, (0.0 if a == b else 1e-6 * d + 1e-3)


def at_most(measure, limit, strict=False):
    """True, False, or None when the measure lies within its margin of the limit."""
    value, margin = measure
    if margin and abs(value - limit) <= margin + 1e-6 * abs(limit):
        return None
    return value < limit if strict else value <= limit


def lines_of(g):
    kind, c = parts(g)
    if kind == "LineString":
        return [positions(c)]
    if kind == "MultiLineString" and isinstance(c, list):
        return [positions(line) for line in c]
    return []


def shape_distance(value, p):
    """ST_DISTANCE's measure: points to their nearest vertex, lines to their nearest segment,
    polygons to their nearest edge and 0 inside them outside their holes; None without a
    position."""
    pts = geo_points(value)
    if not pts:
        return None
    kind, _ = parts(value)
    if kind in ("LineString", "MultiLineString"):
        return line_distance(lines_of(value), p)
    if kind in ("Polygon", "MultiPolygon"):
        return polygon_distance(polygons_with_holes(value), p)
    return min(point_measure(q, p) for q in pts)


def dwithin(doc, p, d):
    g = find_geometry(doc)
    if g is None:
        return False
    pts = geo_points(g)
    # A geometry of one repeated position is that point, whatever its type says.
    if len(set(pts)) == 1:
        return at_most(vertex_distance(g, p), d)
    return at_most(shape_distance(g, p), d)


def contains_point(doc, p):
    g = find_geometry(doc)
    return g is not None and any(polygon_holds(rings, p) for rings in polygons_with_holes(g))


def within(doc, poly):
    g = find_geometry(doc)
    if g is None or len(poly) < 3:
        return False
    return all(in_ring(poly, *q) for q in geo_points(g))


def contains_points(doc, pts):
    g = find_geometry(doc)
    if g is None or not pts:
        return False
    polys = polygons_with_holes(g)
    if not polys or not all(any(polygon_holds(rings, q) for rings in polys) for q in pts):
        return False
    # A hole inside the shape, or one its edges cross, leaves part of it outside.
    edges = list(zip(pts, pts[1:]))
    if pts[0] != pts[-1]:
        edges.append((pts[-1], pts[0]))
    for rings in polys:
        for hole in rings[1:]:
            if len(hole) < 3:
                continue
            if len(pts) >= 3 and in_ring(pts, *hole[0]):
                return False
            if any(crosses(a, b, c, d) for a, b in zip(pts, pts[1:]) for c, d in ring_edges(hole)):
                return False
    return True


def ring_edges(ring):
    edges = list(zip(ring, ring[1:]))
    if len(ring) >= 2 and ring[0] != ring[-1]:
        edges.append((ring[-1], ring[0]))
    return edges


def intersects(doc, poly):
    g = find_geometry(doc)
    if g is None:
        return False
    pts = geo_points(g)
    if not pts:
        return False
    if len(poly) >= 3 and any(in_ring(poly, *q) for q in pts):
        return True
    polys = polygons_with_holes(g)
    if any(polygon_holds(rings, v) for rings in polys for v in poly):
        return True
    if len(poly) < 2:
        return False
    # The document's own paths, each ring or line apart.
    paths = [r for rings in polys for r in rings] if polys else lines_of(g)
    return any(crosses(a, b, c, d) for path in paths for a, b in zip(path, path[1:])
               for c, d in ring_edges(poly))


def member(doc, field):
    return doc.get(field) if isinstance(doc, dict) else None


def vertex_distance(value, p):
    pts = geo_points(value)
    if not pts:
        return None
    return min(point_measure(q, p) for q in pts)


def distance_pred(doc, field, p, t):
    m = shape_distance(member(doc, field), p)
    return False if m is None else at_most(m, t, strict=True)


def above(measure, minimum):
    r = at_most(measure, minimum)
    return None if r is None else not r


def path_length(pts):
    return sum(geodesic(a, b) for a, b in zip(pts, pts[1:]))


def length_pred(doc, field, m):
    v = member(doc, field)
    if not isinstance(v, dict):
        return False if v is None else above((0.0, 0.0), m)
    kind, c = parts(v)
    if v.get("type") == "LineString":
        total = path_length(positions(c) if kind else [])
    elif v.get("type") == "MultiLineString":
        total = sum(path_length(positions(line)) for line in (c if isinstance(c, list) else []))
    else:
        total = 0.0
    return above((total, 1e-5 * total + 1e-3 if total else 0.0), m)


def perimeter_pred(doc, field, m):
    rings = outer_rings(member(doc, field))
    if not rings:
        return False
    total = 0.0
    for r in rings:
        total += path_length(r)
        if len(r) >= 2 and r[0] != r[-1]:
            total += geodesic(r[-1], r[0])
    return above((total, 1e-5 * total + 1e-3 if total else 0.0), m)


def ring_area(r):
    if len(r) < 3:
        return 0.0
    poly = WGS84.Polygon()
    for lat, lon in r:
        poly.AddPoint(lat, lon)
    return abs(poly.Compute(False, True)[2])


def area_pred(doc, field, m):
    polys = polygons_with_holes(member(doc, field))
    if not polys:
        return False
    total = sum(max(ring_area(p[0]) - sum(ring_area(h) for h in p[1:]), 0.0) for p in polys)
    return above((total, 1e-3 * total), m)


# ---- random documents and queries ----

Q = 1 / 256  # coordinates are multiples of this: planar arithmetic stays exact


def dy(x):
    return round(x / Q) * Q


class Region:
    """Where one round's geometries lie: mid-latitudes, the antimeridian, or a pole."""

    def __init__(self, rng):
        self.kind = rng.choice(["mid", "mid", "mid", "antimeridian", "pole"])
        self.span = rng.choice([0.05, 0.3, 2.0, 8.0])
        if self.kind == "mid":
            self.lat, self.lon = dy(rng.uniform(-60, 60)), dy(rng.uniform(-170, 170))
        elif self.kind == "antimeridian":
            self.lat, self.lon = dy(rng.uniform(-50, 50)), 180.0
        else:
            self.lat, self.lon = rng.choice([90.0, -90.0]) * (1 - self.span / 90), dy(
                rng.uniform(-180, 180))
            self.lat = dy(self.lat)
        self.rng = rng
        # Query points where the measures turn: in holes and beside their edges, beside the
        # middles of lines' segments, before their starts and past their ends.
        self.spots = []

    def note_hole(self, hole):
        (w, lo), (e, _), (_, hi) = hole[0], hole[1], hole[2]
        lat, lon, q = (lo + hi) / 2, (w + e) / 2, max(Q, dy((hi - lo) / 8))
        self.spots.append((lat, lon))
        for k in (-q, q):  # just inside and just outside each edge
            self.spots += [(lo + k, lon), (hi - k, lon), (lat, w + k), (lat, e - k)]

    def note_line(self, coords):
        for (x0, y0), (x1, y1) in zip(coords, coords[1:]):
            dx, dy_ = x1 - x0, y1 - y0
            for lat, lon in [((y0 + y1) / 2 + dx * 0.05, (x0 + x1) / 2 - dy_ * 0.05),
                             ((y0 + y1) / 2 - dx * 0.01, (x0 + x1) / 2 + dy_ * 0.01),
                             (y0 - dy_ * 0.1, x0 - dx * 0.1),
                             (y0 - dy_ * 0.1 + dx * 0.02, x0 - dx * 0.1 - dy_ * 0.02),
                             (y1 + dy_ * 0.1, x1 + dx * 0.1)]:
                if abs(dx) < 180:  # the short way round, not across the antimeridian
                    self.spots.append((max(-90.0, min(90.0, dy(lat))),
                                       max(-180.0, min(180.0, dy(lon)))))

    def point(self, wrap=True):
        """[lon, lat]; wrapped across the antimeridian, or kept on one side for polygons."""
        r = self.rng
        lat = max(-90.0, min(90.0, dy(self.lat + r.uniform(-self.span, self.span))))
        lon = dy(self.lon + r.uniform(-self.span, self.span))
        if self.kind == "pole":
            lon = dy(r.uniform(-180, 180)) if r.random() < 0.3 else lon
        if lon > 180 or lon < -180:
            lon = lon - 360 if lon > 180 else lon + 360
            if not wrap:
                lon = 180.0 if lon < 0 else -180.0
        if not wrap and self.kind == "antimeridian" and lon < 0:
            lon = 180.0 if r.random() < 0.2 else -lon
        return [lon, lat]

    def ring(self, n=None, closed=True):
        r = self.rng
        n = n or r.randint(3, 7)
        c = self.point(wrap=False)
        size = self.span * r.choice([0.05, 0.3, 1.0])
        pts = []
        for i in range(n):
            a = 2 * math.pi * i / n + r.uniform(-0.3, 0.3)
            rad = size * r.uniform(0.3, 1.0)  # uneven radii: concave rings
            lon = max(-180.0, min(180.0, dy(c[0] + rad * math.cos(a))))
            lat = max(-90.0, min(90.0, dy(c[1] + rad * math.sin(a))))
            if self.kind == "antimeridian" and c[0] > 0:
                lon = max(lon, 0.0)
            elif self.kind == "antimeridian":
                lon = min(lon, 0.0)
            pts.append([lon, lat])
        if closed:
            pts.append(list(pts[0]))
        return pts

    def hole_in(self, ring):
        """A small ring around the centroid of `ring` (inside it for a convex-enough ring)."""
        lon = dy(sum(p[0] for p in ring[:-1]) / (len(ring) - 1))
        lat = dy(sum(p[1] for p in ring[:-1]) / (len(ring) - 1))
        h = max(Q, dy(self.span * 0.02))
        lo, hi = max(-90.0, lat - h), min(90.0, lat + h)
        w, e = max(-180.0, lon - h), min(180.0, lon + h)
        return [[w, lo], [e, lo], [e, hi], [w, hi], [w, lo]]


def random_geometry(region, rng, anchors):
    kind = rng.choice(["Point", "Point", "Point", "LineString", "MultiPoint", "Polygon",
                       "Polygon", "MultiLineString", "MultiPolygon", "degenerate", "anchored"])
    if kind == "Point":
        if rng.random() < 0.03:
            # A polygon beyond the grid's cell cap, filed under one cell.
            c = region.point(wrap=False)
            box = [[max(-180.0, c[0] - 70), max(-90.0, c[1] - 40)],
                   [min(180.0, c[0] + 70), max(-90.0, c[1] - 40)],
                   [min(180.0, c[0] + 70), min(90.0, c[1] + 40)],
                   [max(-180.0, c[0] - 70), min(90.0, c[1] + 40)]]
            return {"type": "Polygon", "coordinates": [box + [box[0]]]}
        return {"type": "Point", "coordinates": region.point()}
    if kind == "LineString":
        coords = [region.point() for _ in range(rng.randint(2, 4))]
        region.note_line(coords)
        return {"type": "LineString", "coordinates": coords}
    if kind == "MultiPoint":
        return {"type": "MultiPoint", "coordinates": [region.point() for _ in range(rng.randint(1, 4))]}
    if kind == "MultiLineString":
        lines = [[region.point() for _ in range(rng.randint(2, 3))] for _ in range(2)]
        for line in lines:
            region.note_line(line)
        return {"type": "MultiLineString", "coordinates": lines}
    if kind == "Polygon":
        outer = region.ring(closed=rng.random() < 0.85)
        anchors.extend(outer)
        rings = [outer]
        if rng.random() < 0.4 and outer[0] == outer[-1]:
            rings.append(region.hole_in(outer))
            region.note_hole(rings[-1])
        return {"type": "Polygon", "coordinates": rings}
    if kind == "MultiPolygon":
        polys = []
        for _ in range(rng.randint(1, 3)):
            outer = region.ring()
            anchors.extend(outer)
            polys.append([outer] + ([region.hole_in(outer)] if rng.random() < 0.4 else []))
            if len(polys[-1]) > 1:
                region.note_hole(polys[-1][1])
        return {"type": "MultiPolygon", "coordinates": polys}
    if kind == "anchored" and anchors:
        # On a vertex or at the middle of an edge of an earlier polygon.
        a, b = rng.choice(anchors), rng.choice(anchors)
        p = list(a) if rng.random() < 0.5 else [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2]
        return {"type": "Point", "coordinates": p}
    return rng.choice([
        {"type": "Point", "coordinates": [region.point()[0]]},
        {"type": "Point", "coordinates": ["x", 1.0]},
        {"type": "LineString", "coordinates": [region.point(), "bad", [1.0], region.point()]},
        {"type": "Polygon", "coordinates": []},
        {"type": "Polygon", "coordinates": [[region.point(), region.point()]]},
        {"type": "Polygon", "coordinates": ["not a ring", region.ring()]},
        {"type": "MultiPolygon", "coordinates": [[], [region.ring()]]},
        {"type": "point", "coordinates": region.point()},
        {"type": "GeometryCollection", "geometries": [{"type": "Point", "coordinates": region.point()}]},
        {"type": "Feature", "geometry": {"type": "Point", "coordinates": region.point()}},
        {"type": "Point", "coordinates": region.point() + [120.0]},
        {"type": "Point"},
        {},
    ])


def random_document(region, rng, anchors, n):
    doc = {"n": n}
    shape = rng.random()
    g = random_geometry(region, rng, anchors)
    if shape < 0.7:
        doc["geometry"] = g
    elif shape < 0.8:
        doc["loc"] = g
    elif shape < 0.88:
        # Two geometries: the "geometry" member wins when it holds a position.
        doc["geometry"] = g
        doc["aaa"] = random_geometry(region, rng, anchors)
    elif shape < 0.94:
        doc["geometry"] = rng.choice([5, "POINT(1 2)", None, [1, 2], {}, True])
        doc["shape"] = g
    else:
        doc["geometry"] = rng.choice([5, "text", None, {"type": "Point", "coordinates": []}])
    return doc


# A query: (where text, the evaluator's answer for a document: True, False or None).

def sql_point(p):
    return f"POINT({p[1]!r} {p[0]!r})"


def sql_polygon(poly):
    return "POLYGON((" + ", ".join(f"{lon!r} {lat!r}" for lat, lon in poly) + "))"


def random_predicate(region, rng, anchors):
    name = rng.choice(["geometry", "loc", "shape"])
    lon, lat = region.point()
    p = (lat, lon)
    if region.spots and rng.random() < 0.3:
        p = rng.choice(region.spots)
    elif anchors and rng.random() < 0.35:
        a = rng.choice(anchors)
        p = (a[1], a[0])
        if rng.random() < 0.4:
            # Just off a vertex, where an edge's arc may bulge past the vertices' box.
            p = (max(-90.0, min(90.0, p[0] + dy(rng.uniform(-0.1, 0.1) * region.span))),
                 max(-180.0, min(180.0, p[1] + dy(rng.uniform(-0.5, 0.5) * region.span))))
    scale = region.span * 111000 * rng.choice([0.01, 0.1, 0.5, 1.5])
    kind = rng.choice(["dwithin", "dwithin", "contains_point", "contains", "within", "intersects",
                       "intersects", "distance", "length", "perimeter", "area"])
    if rng.random() < 0.05:
        scale = rng.choice([5e6, 2.1e7])  # past a pole, or the whole globe
    if kind in ("dwithin", "distance") and rng.random() < 0.05:
        # Nearly antipodal, where Vincenty's iteration may not settle.
        p = (-p[0], p[1] - 180.0 if p[1] > 0 else p[1] + 180.0)
        scale = 2.0004e7
    if kind == "dwithin":
        d = rng.choice([0, round(rng.uniform(0, scale), 3)])
        return f"ST_DWITHIN({name}, {sql_point(p)}, {d!r})", lambda doc: dwithin(doc, p, d)
    if kind == "distance":
        d = round(rng.uniform(0, scale), 3)
        return (f"ST_DISTANCE({name}, {sql_point(p)}, {d!r})",
                lambda doc: distance_pred(doc, name, p, d))
    if kind == "contains_point":
        return f"ST_CONTAINS({name}, {sql_point(p)})", lambda doc: contains_point(doc, p)
    if kind in ("length", "perimeter", "area"):
        m = round(rng.uniform(0, scale * (scale if kind == "area" else 3)), 1)
        fn = {"length": length_pred, "perimeter": perimeter_pred, "area": area_pred}[kind]
        return f"ST_{kind.upper()}({name}, {m!r})", lambda doc: fn(doc, name, m)
    if anchors and rng.random() < 0.3:
        # Built on an earlier polygon's vertices: shared edges and vertices.
        k = rng.randint(2, min(6, len(anchors)))
        start = rng.randrange(len(anchors))
        ring = [(a[1], a[0]) for a in (anchors * 2)[start:start + k]]
    else:
        ring = [(q[1], q[0]) for q in region.ring(n=rng.choice([2, 3, 4, 5, 6]),
                                                   closed=rng.random() < 0.5)]
    if rng.random() < 0.15:
        rng.shuffle(ring)  # a ring that crosses itself
    if kind == "contains":
        return f"ST_CONTAINS({name}, {sql_polygon(ring)})", lambda doc: contains_points(doc, ring)
    if kind == "within":
        return f"ST_WITHIN({name}, {sql_polygon(ring)})", lambda doc: within(doc, ring)
    return f"ST_INTERSECTS({name}, {sql_polygon(ring)})", lambda doc: intersects(doc, ring)


def tri_and(a, b):
    if a is False or b is False:
        return False
    return None if a is None or b is None else True


def tri_or(a, b):
    if a is True or b is True:
        return True
    return None if a is None or b is None else False


def tri_not(a):
    return None if a is None else not a


def random_query(region, rng, anchors):
    w1, f1 = random_predicate(region, rng, anchors)
    x = rng.randint(0, 60)
    form = rng.randrange(7)
    if form == 0:
        return w1, f1
    if form == 1:
        return f"{w1} AND n < {x}", lambda d: tri_and(f1(d), d["n"] < x)
    if form == 2:
        return f"n >= {x} AND {w1}", lambda d: tri_and(d["n"] >= x, f1(d))
    if form == 3:
        return f"NOT {w1}", lambda d: tri_not(f1(d))
    if form == 4:
        return f"{w1} OR n < {x}", lambda d: tri_or(f1(d), d["n"] < x)
    w2, f2 = random_predicate(region, rng, anchors)
    if form == 5:
        return f"{w1} AND {w2}", lambda d: tri_and(f1(d), f2(d))
    return f"{w1} OR {w2}", lambda d: tri_or(f1(d), f2(d))


# ---- roads ----

def slug(key):
    return f"places/{key}"


def body(doc):
    return json.dumps({"_collection": "places", **doc})


def write_first(db, case):
    for key, doc, old in case["docs"]:
        db.put(slug(key), body(old if old is not None else doc))
    for key, g in case["ghosts"]:
        db.put(slug(key), body({"n": 0, "geometry": g}))
    db.put("others/x", json.dumps({"_collection": "others", "n": 0, "geometry": case["other"]}))


def write_then(db, case):
    for key, doc, old in case["docs"]:
        if old is not None:
            db.put(slug(key), body(doc))
    for key, _ in case["ghosts"]:
        db.remove(slug(key))


class Road:
    def __init__(self, name, tmp):
        self.name, self.tmp, self.count = name, tmp, 0

    def open(self, case):
        """The database holding the case's final documents, reached by this road."""
        if self.name == "plain":
            db = DB()
            write_first(db, case)
            write_then(db, case)
            return db
        if self.name == "grid":
            db = DB()
            write_first(db, case)
            db.execute("CREATE INDEX ON places USING spatial (geometry)")
            write_then(db, case)
            return db
        self.count += 1
        path = os.path.join(self.tmp, f"{self.name}{self.count}")
        with DB(path) as db:
            write_first(db, case)
            if self.name == "reopen":
                write_then(db, case)
            else:
                db.compact()
        if self.name == "reopen":
            return DB(path)
        db = DB.open_paged(path) if self.name == "paged" else DB(path)
        write_then(db, case)
        return db


ROADS = ["plain", "grid", "reopen", "compacted", "paged"]


# The evaluator's answers, kept across the roads and the shrinking of one case.
ANSWERS = {}


def problems(road, case):
    """What the road answers unlike the evaluator, as text; empty when it agrees."""
    out = []
    docs = {slug(k): d for k, d, _ in case["docs"]}
    db = road.open(case)
    try:
        for where, f in case["queries"]:
            text = f"SELECT * FROM places WHERE {where}"
            try:
                got = [h.slug for h in db.query(text)]
            except Exception as e:  # noqa: BLE001 - an accepted query must answer
                out.append(f"{text}: raised {type(e).__name__}: {e}")
                continue
            if len(set(got)) != len(got) or not set(got) <= set(docs):
                out.append(f"{text}: duplicates or strangers {sorted(got)}")
                continue
            for s, doc in docs.items():
                key = (where, s, json.dumps(doc))
                if key not in ANSWERS:
                    ANSWERS[key] = f(doc)
                want = ANSWERS[key]
                if want is not None and want != (s in got):
                    out.append(f"{text}: {s} {'missing' if want else 'extra'}")
        for near in case["nearest"]:
            out += nearest_problems(db, docs, near)
    finally:
        db.close()
    return out


def nearest_problems(db, docs, near):
    """ORDER BY ST_DISTANCE(field, point) with LIMIT, ascending or descending (and an OFFSET,
    which the grid's shortcut leaves to the full sort, or a filter, which it tests on the
    documents it reads): the i-th row's distance is
    the evaluator's i-th among the documents that pass, within the margins of both; a document
    without a distance shows null and comes after every measured one, in either direction."""
    field, p, limit, offset, below = near[:5]
    desc = len(near) > 5 and near[5]
    text = (f"SELECT ST_DISTANCE({field}, {sql_point(p)}) AS m FROM places "
            + (f"WHERE n < {below} " if below is not None else "")
            + f"ORDER BY ST_DISTANCE({field}, {sql_point(p)}) {'DESC' if desc else 'ASC'} "
            + f"LIMIT {limit}" + (f" OFFSET {offset}" if offset else ""))
    try:
        rows = db.query(text)
    except Exception as e:  # noqa: BLE001
        return [f"{text}: raised {type(e).__name__}: {e}"]
    ref = {}
    for s, doc in docs.items():
        if below is None or doc["n"] < below:
            ref[s] = shape_distance(member(doc, field), p)
    got = [r.slug for r in rows]
    if (len(got) != min(limit, max(0, len(ref) - offset)) or len(set(got)) != len(got)
            or not set(got) <= set(ref)):
        return [f"{text}: rows {got}"]
    measured = sorted((m for m in ref.values() if m is not None), reverse=desc)
    ranked = (measured + [None] * (len(ref) - len(measured)))[offset:]
    out = []
    for r, want in zip(rows, ranked):
        shown = json.loads(r.payload)["m"]
        d = ref[r.slug]
        if d is None or want is None:
            if not (d is None and want is None and shown is None):
                out.append(f"{text}: {r.slug} shows {shown} and measures {d} where the "
                           f"evaluator ranks one at {want}")
            continue
        if shown is None or abs(shown - d[0]) > d[1]:
            out.append(f"{text}: {r.slug} measured {shown}, want {d[0]}")
        if abs(d[0] - want[0]) > d[1] + want[1]:
            out.append(f"{text}: {r.slug} at {d[0]} where the evaluator ranks one at {want[0]}")
    return out


def random_case(rng):
    region = Region(rng)
    anchors = []
    docs = []
    for i in range(rng.randint(10, 45) if rng.random() < 0.85 else rng.randint(150, 300)):
        doc = random_document(region, rng, anchors, rng.randint(0, 60))
        old = random_document(region, rng, [], doc["n"]) if rng.random() < 0.15 else None
        docs.append((f"d{i}", doc, old))
    ghosts = [(f"g{i}", random_geometry(region, rng, [])) for i in range(rng.randint(0, 3))]
    queries = [random_query(region, rng, anchors) for _ in range(rng.randint(15, 30))]
    nearest = []
    for _ in range(4):
        lon, lat = region.point()
        plain = rng.random() < 0.6
        nearest.append(("geometry" if plain or rng.random() < 0.5 else "loc", (lat, lon),
                        rng.choice([1, 3, 10, 60]), 0 if plain else rng.choice([0, 0, 2, 7]),
                        None if plain or rng.random() < 0.5 else rng.randint(0, 60),
                        rng.random() < 0.25))
    return {"region": region.kind, "docs": docs, "ghosts": ghosts, "queries": queries,
            "nearest": nearest, "other": random_geometry(region, rng, [])}


def reproduction(road, case, found):
    lines = [f"road {road}, region {case['region']}, seed {SEED}", "documents:"]
    lines += [f"  {slug(k)} {json.dumps(d)}" + (f" (first {json.dumps(o)})" if o else "")
              for k, d, o in case["docs"]]
    lines += [f"  removed {slug(k)} {json.dumps(g)}" for k, g in case["ghosts"]]
    lines += ["queries:"] + [f"  {w}" for w, _ in case["queries"]]
    lines += [f"  nearest {near}" for near in case["nearest"]]
    lines += ["found:"] + [f"  {x}" for x in found[:10]]
    return "\n".join(lines)


def problem_kinds(found):
    """What kinds of problem a list holds, without the query, slugs and numbers: a shrunk case
    must keep one of them, not fail for another reason."""
    return {re.sub(r"[\w/.\-]*\d[\w/.\-]*", "N", p.split(": ", 1)[-1])[:24] for p in found}


def shrink(road, case, found):
    kinds = problem_kinds(found)

    def with_(**kw):
        return {**case, **kw}

    def fails(c):
        return bool(problem_kinds(problems(road, c)) & kinds)
    case = with_(queries=drop_while_failing(case["queries"], lambda q: fails(with_(queries=q))))
    case = with_(nearest=drop_while_failing(case["nearest"], lambda n: fails(with_(nearest=n))))
    case = with_(docs=drop_while_failing(case["docs"], lambda d: fails(with_(docs=d))))
    case = with_(ghosts=drop_while_failing(case["ghosts"], lambda g: fails(with_(ghosts=g))))
    return case


def test_spatial_queries_agree_with_the_reference(tmp_path):
    rng = random.Random(SEED)
    roads = [Road(name, str(tmp_path)) for name in ROADS]
    deadline = time.monotonic() + SECONDS
    rounds = pairs = decided = held = 0
    while rounds < CASES or time.monotonic() < deadline:
        case = random_case(rng)
        ANSWERS.clear()
        rounds += 1
        for road in roads:
            found = problems(road, case)
            if found:
                small = shrink(road, case, found)
                pytest.fail(reproduction(road.name, small, problems(road, small)))
        for _, f in case["queries"]:
            for _, doc, _ in case["docs"]:
                r = f(doc)
                pairs += 1
                decided += r is not None
                held += r is True
    # The comparisons were mostly decided (a floor: the default run leaves a few in ten
    # thousand to the margins), and not all one way.
    assert rounds >= 3 and decided >= 0.9 * pairs, (decided, pairs)
    assert held > 0.05 * decided, (held, decided)


# ---- fixed cases the random ones reach only by luck ----

SQUARE = {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]],
                                             [[0.25, 0.25], [0.75, 0.25], [0.75, 0.75],
                                              [0.25, 0.75], [0.25, 0.25]]]}


def pt(lon, lat):
    return (lat, lon)


# (where, the evaluator's test, the answer worked out by hand)
BOUNDARY = [
    ("ST_CONTAINS(geometry, POINT(0.5 0.5))", lambda d: contains_point(d, pt(0.5, 0.5)), set()),
    ("ST_CONTAINS(geometry, POINT(0.1 0.5))", lambda d: contains_point(d, pt(0.1, 0.5)), {"sq"}),
    ("ST_CONTAINS(geometry, POINT(0 0.5))", lambda d: contains_point(d, pt(0, 0.5)), {"sq"}),
    ("ST_CONTAINS(geometry, POINT(1 0.5))", lambda d: contains_point(d, pt(1, 0.5)), set()),
    ("ST_CONTAINS(geometry, POINT(0 0))", lambda d: contains_point(d, pt(0, 0)), {"sq"}),
    ("ST_CONTAINS(geometry, POINT(0.5 1))", lambda d: contains_point(d, pt(0.5, 1)), set()),
    ("ST_DWITHIN(geometry, POINT(0.5 0.5), 0)", lambda d: dwithin(d, pt(0.5, 0.5), 0), set()),
    # The hole's nearest edge is a quarter of a degree of latitude away, 27.6 km.
    ("ST_DWITHIN(geometry, POINT(0.5 0.5), 27000)", lambda d: dwithin(d, pt(0.5, 0.5), 27000),
     set()),
    ("ST_DWITHIN(geometry, POINT(0.5 0.5), 28000)", lambda d: dwithin(d, pt(0.5, 0.5), 28000),
     {"sq"}),
    ("ST_DWITHIN(geometry, POINT(0.1 0.5), 0)", lambda d: dwithin(d, pt(0.1, 0.5), 0), {"sq"}),
    ("ST_DWITHIN(geometry, POINT(1.01 0.5), 1000)", lambda d: dwithin(d, pt(1.01, 0.5), 1000),
     set()),
    ("ST_DWITHIN(geometry, POINT(1.01 0.5), 1200)", lambda d: dwithin(d, pt(1.01, 0.5), 1200),
     {"sq", "edge"}),
    ("ST_WITHIN(geometry, POLYGON((0 0, 1 0, 1 1, 0 1)))",
     lambda d: within(d, [pt(0, 0), pt(1, 0), pt(1, 1), pt(0, 1)]), {"corner"}),
    ("ST_WITHIN(geometry, POLYGON((-0.5 -0.5, 1.5 -0.5, 1.5 1.5, -0.5 1.5)))",
     lambda d: within(d, [pt(-0.5, -0.5), pt(1.5, -0.5), pt(1.5, 1.5), pt(-0.5, 1.5)]),
     {"sq", "edge", "corner"}),
    ("ST_INTERSECTS(geometry, POLYGON((1 0.5, 2 0.5, 2 0.75)))",
     lambda d: intersects(d, [pt(1, 0.5), pt(2, 0.5), pt(2, 0.75)]), {"sq", "edge"}),
    ("ST_INTERSECTS(geometry, POLYGON((1.5 -1, 1.5 2, 2 2)))",
     lambda d: intersects(d, [pt(1.5, -1), pt(1.5, 2), pt(2, 2)]), set()),
    ("ST_CONTAINS(geometry, POLYGON((0.1 0.1, 0.2 0.1, 0.2 0.2)))",
     lambda d: contains_points(d, [pt(0.1, 0.1), pt(0.2, 0.1), pt(0.2, 0.2)]), {"sq"}),
    # Inside the hole, and around it with every corner on the polygon.
    ("ST_CONTAINS(geometry, POLYGON((0.4 0.4, 0.6 0.4, 0.6 0.6)))",
     lambda d: contains_points(d, [pt(0.4, 0.4), pt(0.6, 0.4), pt(0.6, 0.6)]), set()),
    ("ST_CONTAINS(geometry, POLYGON((0.1 0.1, 0.9 0.1, 0.9 0.9, 0.1 0.9)))",
     lambda d: contains_points(d, [pt(0.1, 0.1), pt(0.9, 0.1), pt(0.9, 0.9), pt(0.1, 0.9)]),
     set()),
    ("ST_INTERSECTS(geometry, POLYGON((0.4 0.4, 0.6 0.4, 0.6 0.6)))",
     lambda d: intersects(d, [pt(0.4, 0.4), pt(0.6, 0.4), pt(0.6, 0.6)]), set()),
    ("ST_INTERSECTS(geometry, POLYGON((0.2 0.4, 0.6 0.4, 0.6 0.6)))",
     lambda d: intersects(d, [pt(0.2, 0.4), pt(0.6, 0.4), pt(0.6, 0.6)]), {"sq"}),
    ("ST_DISTANCE(geometry, POINT(0.5 0.5), 78000)",
     lambda d: distance_pred(d, "geometry", pt(0.5, 0.5), 78000), {"sq", "edge"}),
    ("ST_DISTANCE(geometry, POINT(0.5 0.5), 79000)",
     lambda d: distance_pred(d, "geometry", pt(0.5, 0.5), 79000), {"sq", "edge", "corner"}),
]


@pytest.mark.parametrize("where, test, want", BOUNDARY, ids=[w for w, _, _ in BOUNDARY])
def test_boundary_cases_of_a_holed_square(tmp_path, where, test, want):
    """Points on edges and vertices, in the hole, and a polygon sharing an edge: the evaluator
    gives the answer worked out by hand, and every road gives the evaluator's."""
    docs = [("sq", {"n": 1, "geometry": SQUARE}, None),
            ("edge", {"n": 2, "geometry": {"type": "Point", "coordinates": [1, 0.5]}}, None),
            ("corner", {"n": 3, "geometry": {"type": "Point", "coordinates": [0, 0]}}, None)]
    assert {k for k, d, _ in docs if test(d)} == want
    case = {"region": "mid", "docs": docs, "ghosts": [], "nearest": [("geometry", (0.5, 0.5), 2, 0, None)],
            "other": {"type": "Point", "coordinates": [0.5, 0.5]}, "queries": [(where, test)]}
    for name in ROADS:
        assert problems(Road(name, str(tmp_path)), case) == [], name


@pytest.mark.parametrize("where, message", [
    ("ST_WITHIN(geometry, POINT(1 2))", "expected POLYGON, got `POINT`"),
    ("ST_INTERSECTS(geometry, POINT(1 2))", "expected POLYGON, got `POINT`"),
    ("ST_CONTAINS(geometry, LINESTRING(1 2, 3 4))", "expected POINT or POLYGON, got `LINESTRING`"),
    ("ST_DWITHIN(geometry, POLYGON((1 2, 3 4, 5 6)), 5)", "expected POINT, got `POLYGON`"),
    ("ST_DISTANCE(geometry, POLYGON((1 2, 3 4, 5 6)), 5)", "expected POINT, got `POLYGON`"),
])
def test_refused_shapes_raise_their_error(where, message):
    db = DB()
    db.put("places/a", body({"n": 1, "geometry": {"type": "Point", "coordinates": [1, 2]}}))
    with pytest.raises(OSError) as e:
        db.query(f"SELECT * FROM places WHERE {where}")
    assert str(e.value) == message


def test_a_polygon_of_one_repeated_position_is_within_reach_as_that_point(tmp_path):
    """Whether or not a grid narrows the candidates: the grid judges a one-point box by the
    geodesic to it, and so must the document (a polygon of one repeated position, or one whose
    outer ring is malformed and whose only positions are one repeated point)."""
    p = [-40.12890625, 8.4296875]
    q = (8.44140625, -40.12109375)
    docs = [("ring", {"n": 1, "geometry": {"type": "Polygon", "coordinates": [[p] * 4]}}, None),
            ("hole", {"n": 2, "geometry": {"type": "Polygon",
                                           "coordinates": ["not a ring", [p] * 4]}}, None),
            ("point", {"n": 3, "geometry": {"type": "Point", "coordinates": p}}, None)]
    d = geodesic((p[1], p[0]), q)
    for radius, want in [(d + 0.5, {"ring", "hole", "point"}), (d - 0.5, set())]:
        assert {k for k, doc, _ in docs if dwithin(doc, q, radius)} == want
        where = f"ST_DWITHIN(geometry, {sql_point(q)}, {radius!r})"
        case = {"region": "mid", "docs": docs, "ghosts": [], "nearest": [], "other": {},
                "queries": [(where, lambda doc, r=radius: dwithin(doc, q, r))]}
        for name in ROADS:
            assert problems(Road(name, str(tmp_path)), case) == [], (name, radius)


# Around POINT(10.001 60.0009): the line's segment 100.3 m away (its nearest vertex 114.75 m,
# its centroid 4,967 m), the MultiLineString's second line 150.03 m (the point lies before its
# start), the MultiPoint's nearest vertex 460.19 m (its centroid 8 km), and the point 30.04 m.
NEAR_VERTICES = [
    ("line", {"n": 1, "geometry": {"type": "LineString",
                                   "coordinates": [[10.0, 60.0], [10.18, 60.0]]}}, None),
    ("lines", {"n": 2, "geometry": {"type": "MultiLineString",
                                    "coordinates": [[[10.3, 60.0], [10.4, 60.0]],
                                                    [[10.003, 60.0], [10.2, 60.1]]]}}, None),
    ("multi", {"n": 3, "geometry": {"type": "MultiPoint",
                                    "coordinates": [[10.3, 60.0], [10.0, 60.005]]}}, None),
    ("point", {"n": 4, "geometry": {"type": "Point", "coordinates": [10.0015, 60.001]}}, None),
    ("none", {"n": 5, "name": "no place"}, None),
]


@pytest.mark.parametrize("radius, want", [
    (20, set()), (100, {"point"}), (120, {"point", "line"}), (200, {"point", "line", "lines"}),
    (1000, {"point", "line", "lines", "multi"}), (20000000, {"point", "line", "lines", "multi"})])
def test_st_dwithin_judges_lines_and_multipoints_by_their_st_distance(tmp_path, radius, want):
    """A line or a multipoint is within a radius exactly when the ST_DISTANCE it reports is,
    however far its centroid: on every road, in a graph select too."""
    p = pt(10.001, 60.0009)
    assert {k for k, d, _ in NEAR_VERTICES if dwithin(d, p, radius)} == want
    where = f"ST_DWITHIN(geometry, {sql_point(p)}, {radius!r})"
    case = {"region": "mid", "docs": NEAR_VERTICES, "ghosts": [], "other": {},
            "nearest": [("geometry", p, 5, 0, None)],
            "queries": [(where, lambda doc: dwithin(doc, p, radius)),
                        (f"NOT {where}", lambda doc: not dwithin(doc, p, radius))]}
    for name in ROADS:
        assert problems(Road(name, str(tmp_path)), case) == [], name
    db = DB()
    for k, d, _ in NEAR_VERTICES:
        db.put(slug(k), body(d))
    measured = {h.slug.split("/")[1]: json.loads(h.payload)["m"] for h in db.query(
        f"SELECT ST_DISTANCE(geometry, {sql_point(p)}) AS m FROM places")}
    assert {k for k, m in measured.items() if m is not None and m <= radius} == want
    got = {json.loads(h.payload)["k"] for h in db.query(
        f"SELECT a._key AS k FROM MATCH (a:places) WHERE {where.replace('geometry', 'a.geometry')}")}
    assert got == want


ARC_CASES = [
    # A 4° x 1° rectangle: its north edge is a great-circle arc bulging about 2 km past the
    # vertices' latitude, so a point 3.3 km north of the box is 1.4 km from the edge.
    ({"type": "Polygon", "coordinates": [[[0, 45], [4, 45], [4, 46], [0, 46], [0, 45]]]},
     (46.03, 2.0), 1500),
    ({"type": "Polygon", "coordinates": [[[0, -46], [4, -46], [4, -45], [0, -45], [0, -46]]]},
     (-46.03, 2.0), 1500),
    # One edge of 168° of longitude, passing 1.6° from the south pole.
    ({"type": "Polygon", "coordinates": [[[-130.12890625, -87.62109375],
                                          [37.921875, -86.90625]]]},
     (-89.27734375, -145.03515625), 180499.208),
]


@pytest.mark.parametrize("shape, p, radius", ARC_CASES)
def test_a_radius_reaching_an_edge_beyond_the_vertices_box_finds_the_polygon(tmp_path, shape,
                                                                             p, radius):
    """ST_DWITHIN measures a polygon to its edges, great-circle arcs that bulge poleward past
    the box of the vertices: a grid must not leave out a polygon whose edge, but not whose
    vertex box, is in reach."""
    docs = [("sq", {"n": 1, "geometry": shape}, None)]
    d = polygon_distance(polygons_with_holes(shape), p)[0]
    assert dwithin(docs[0][1], p, radius) is True and dwithin(docs[0][1], p, d * 0.9) is False
    where = f"ST_DWITHIN(geometry, {sql_point(p)}, {radius!r})"
    case = {"region": "mid", "docs": docs, "ghosts": [], "nearest": [], "other": {},
            "queries": [(where, lambda doc: dwithin(doc, p, radius)),
                        (f"NOT {where}", lambda doc: not dwithin(doc, p, radius))]}
    for name in ROADS:
        assert problems(Road(name, str(tmp_path)), case) == [], name


@pytest.mark.parametrize("p, radius", [((0.5, 0.5), 0), ((0.5, 1.01), 1200), ((0.5, 1.01), 1000),
                                       ((46.03, 2.0), 1500), ((1.0, 0.0), 1.0)])
def test_match_st_dwithin_answers_as_the_collection_select_does(p, radius):
    """The ST_DWITHIN of a graph select measures the bound document's geometry by the same
    rule as a collection select's: a polygon by its edges (0 inside, outside its holes), a
    line by its segments, anything else by its nearest vertex."""
    docs = {"sq": {"n": 1, "geometry": SQUARE},
            "edge": {"n": 2, "geometry": {"type": "Point", "coordinates": [1, 0.5]}},
            "line": {"n": 3, "geometry": {"type": "LineString", "coordinates": [[0, 1], [2, 1]]}},
            "wide": {"n": 4, "geometry": ARC_CASES[0][0]},
            "none": {"n": 5, "geometry": 7}}
    db = DB()
    for k, d in docs.items():
        db.put(slug(k), body(d))
    want = {k for k, d in docs.items() if dwithin(d, p, radius)}
    where = f"ST_DWITHIN(a.geometry, {sql_point(p)}, {radius!r})"
    got = {json.loads(h.payload)["k"]
           for h in db.query(f"SELECT a._key AS k FROM MATCH (a:places) WHERE {where}")}
    assert got == want
    assert {h.slug.split("/")[1] for h in db.query(
        f"SELECT * FROM places WHERE {where.replace('a.geometry', 'geometry')}")} == want
