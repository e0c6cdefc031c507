"""Ellipsoidal distances and polygon areas: quorvel beside GeographicLib's C++ and
pyproj.Geod, on the same generated points in one run; pure-Python geographiclib only in a
footnote.

Our side and GeographicLib's C++ (Karney's inverse and geodesic polygon areas) run in the
compiled driver bench/geo_bench (built with -DQV_BUILD_BENCH=ON), which reads the points
this script writes and returns both sides' results and timings. pyproj.Geod is PROJ's C
implementation of the same algorithms, called once over whole lists for the distances and
once per ring for the areas, as its API allows. Prints the time per measure, the peer's time
over ours, and the largest difference in metres (square metres for areas); stops with an
error where a difference passes DISTANCE_TOLERANCE_M or AREA_TOLERANCE (relative).

What every side does: one thread; a distance is one ellipsoidal inverse on WGS84 (metres
only), an area one geodesic polygon of six vertices (square metres; pyproj and GeographicLib
also compute the perimeter). Points are in memory before the clock starts; nothing is
stored.

    python3 bench/geo.py [--pairs N] [--polygons N] [--python-polygons N] [--driver PATH]
                         [--part measures|queries|lines|members|all] [--points N]
                         [--queries N] [--lines N] [--member-points N]

The queries part loads N points (1,000,000 by default) twice, spread uniformly over a
region of about 3000 by 2800 km and clustered around 300 centres there, into an in-memory
database, builds the grid with CREATE INDEX ... USING spatial, and times radius queries of 1,
10 and 100 km (SELECT COUNT(*) ... WHERE ST_DWITHIN, as the peers count too), the 10
nearest (SELECT * ... ORDER BY ST_DISTANCE ... ASC LIMIT 10, ten documents returned) and
the 10 nearest that pass a filter (... WHERE kind = 'bakery' ORDER BY ..., a quarter of the
points are bakeries) through `query`; the filtered time is also given over the unfiltered
one of the same run, which it should stay within 10x of. Beside it, on the same points and query
points, two peers that give the same answers as ours: rtree (libspatialindex, bulk-loaded;
box candidates from the radius box, then an exact ellipsoidal test with pyproj.Geod; the
nearest from rtree's planar order over four times the wanted count, re-ranked with
pyproj.Geod, then widened to every point of the box around the tenth distance and ranked
again, so that no nearer point is missed) and a numpy haversine scan of every point (a
sphere: candidates within the radius plus 1%, then the exact ellipsoidal test with
pyproj.Geod; the nearest likewise). Every answer of each peer must equal ours (a count, or
the set of the ten nearest, ties within a millimetre counted equal; the numpy scan also
ranks the bakeries alone): the script prints the
agreement and stops with an error at the first difference.

The grid's build time is printed beside rtree's bulk load: both index points already in
memory (ours stored by put_many, rtree's (id, box) tuples built before the clock starts).

The lines part stores N LineStrings (100,000 by default) of 1 to 5 segments of up to about
10 km, and the same vertices again as MultiPoints in another collection, and times
ST_DWITHIN over each at 1 and 5 km from the same query points: a line is measured to its
segments, a MultiPoint to its nearest vertex, as lines were before. It prints the segment
road's cost over the vertex road's, and checks the line answers of 20 query points against
pyproj.Geod distances to the segments densified to 10 m.

The members part stores N clustered points (200,000 by default) twice, under `geometry` in
one collection, under `loc` in another, and under `loc` declared GEO in a third (CREATE
INDEX ... USING spatial (loc)), and times the 10 nearest on each; then 300 depots alone and beside the N points as another
collection's customers, timing the 3 nearest open depots and the depots within 1 km. It
prints both costs as measured beside their goals (1.5x and 2x), and stops where the two
sides of a row answer differently. Each row also gives the time of a query right after a put
(untimed) into its collection, or into the customers beside the depots: the collection grids
are kept beside the spatial grid, and this is what their upkeep leaves to a query.

geographiclib's pure-Python polygon area takes about 0.4 ms a ring, so by default it
measures the first 100000 rings only; its ratio is then taken per ring. An interpreted
library beside a compiled one says little about either, hence the footnote.
"""

import argparse
import json
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import time

import bench_common

VERTICES = 6
# The largest difference from a peer that still counts as the same answer: a millimetre for
# a distance, one part in 10^4 for an area. Beyond either the script stops with an error.
DISTANCE_TOLERANCE_M = 1e-3
AREA_TOLERANCE = 1e-4


def find_driver(explicit):
    return bench_common.find_driver("geo_bench", explicit)


def generate(pairs, polygons, seed=4242):
    """Pairs mostly uniform over the globe, one in fifty close to antipodal; star-shaped
    rings of 0.01 to 2 degrees around random centres."""
    rng = random.Random(seed)

    def lat():
        return math.degrees(math.asin(2 * rng.random() - 1))

    pair_coords = []
    for i in range(pairs):
        lat1, lon1 = lat(), 360 * rng.random() - 180
        if i % 50 == 0:
            lat2 = min(90.0, max(-90.0, -lat1 + rng.random() - 0.5))
            lon2 = math.remainder(lon1 + 180 + rng.random() - 0.5, 360.0)
        else:
            lat2, lon2 = lat(), 360 * rng.random() - 180
        pair_coords.append((lat1, lon1, lat2, lon2))
    rings = []
    for _ in range(polygons):
        clat, clon = min(85.0, max(-85.0, lat())), 360 * rng.random() - 180
        radius = 0.01 + 2 * rng.random()
        ring = []
        for k in range(VERTICES):
            angle = 2 * math.pi * (k + 0.8 * rng.random()) / VERTICES
            r = radius * (0.5 + 0.5 * rng.random())
            ring.append((clat + r * math.sin(angle),
                         math.remainder(clon + r * math.cos(angle), 360.0)))
        rings.append(ring)
    return pair_coords, rings


def run_driver(driver, pair_coords, rings):
    """Our results and GeographicLib's C++, each as (distances, seconds, areas, seconds)."""
    with tempfile.TemporaryDirectory() as tmp:
        in_path, out_path = os.path.join(tmp, "in.bin"), os.path.join(tmp, "out.bin")
        with open(in_path, "wb") as f:
            f.write(struct.pack("<3Q", len(pair_coords), len(rings), VERTICES))
            f.write(struct.pack(f"<{4 * len(pair_coords)}d", *(v for p in pair_coords for v in p)))
            f.write(struct.pack(f"<{2 * VERTICES * len(rings)}d",
                                *(v for ring in rings for pt in ring for v in pt)))
        line = subprocess.run([driver, "--in", in_path, "--out", out_path], check=True,
                              capture_output=True, text=True).stdout.split()
        timings = dict(zip(line[0::2], map(float, line[1::2])))
        with open(out_path, "rb") as f:
            data = f.read()
    n, m = len(pair_coords), len(rings)
    values = struct.unpack(f"<{2 * (n + m)}d", data)
    ours, peer = values[:n + m], values[n + m:]
    return ((list(ours[:n]), timings["distance_seconds"],
             list(ours[n:]), timings["area_seconds"]),
            (list(peer[:n]), timings["peer_distance_seconds"],
             list(peer[n:]), timings["peer_area_seconds"]))


def run_geographiclib(pair_coords, rings):
    from geographiclib.geodesic import Geodesic
    g = Geodesic.WGS84
    t0 = time.perf_counter()
    distances = [g.Inverse(a, b, c, d, Geodesic.DISTANCE)["s12"] for a, b, c, d in pair_coords]
    dist_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    areas = []
    for ring in rings:
        poly = g.Polygon()
        for la, lo in ring:
            poly.AddPoint(la, lo)
        areas.append(abs(poly.Compute(False, True)[2]))
    area_s = time.perf_counter() - t0
    return distances, dist_s, areas, area_s


def run_pyproj(pair_coords, rings):
    try:
        from pyproj import Geod
    except ImportError:
        return None
    geod = Geod(ellps="WGS84")
    lat1 = [p[0] for p in pair_coords]
    lon1 = [p[1] for p in pair_coords]
    lat2 = [p[2] for p in pair_coords]
    lon2 = [p[3] for p in pair_coords]
    t0 = time.perf_counter()
    _, _, distances = geod.inv(lon1, lat1, lon2, lat2)
    dist_s = time.perf_counter() - t0
    ring_lats = [[pt[0] for pt in ring] for ring in rings]
    ring_lons = [[pt[1] for pt in ring] for ring in rings]
    t0 = time.perf_counter()
    areas = [abs(geod.polygon_area_perimeter(lo, la)[0]) for lo, la in zip(ring_lons, ring_lats)]
    area_s = time.perf_counter() - t0
    return list(distances), dist_s, areas, area_s


def largest_difference(ours, theirs):
    worst, worst_rel = 0.0, 0.0
    for a, b in zip(ours, theirs):
        d = abs(a - b)
        worst = max(worst, d)
        if b > 0:
            worst_rel = max(worst_rel, d / b)
    return worst, worst_rel


# ---- spatial queries over many points ----

REGION = (35.0, 60.0, -10.0, 30.0)  # lat min, lat max, lon min, lon max
RADII_M = (1_000, 10_000, 100_000)
NEAREST_K = 10
# Every fourth point is a bakery: the filter of the filtered nearest passes a quarter.
KINDS = ("bakery", "cafe", "school", "pharmacy")


def generate_points(n, clustered, seed):
    """Uniform over REGION, or Gaussian clusters of 0.02 to 0.5 degrees around 300 centres."""
    import numpy as np
    rng = np.random.default_rng(seed)
    lat0, lat1, lon0, lon1 = REGION
    if not clustered:
        return rng.uniform(lat0, lat1, n), rng.uniform(lon0, lon1, n)
    centres = 300
    c_lat = rng.uniform(lat0 + 1, lat1 - 1, centres)
    c_lon = rng.uniform(lon0 + 1, lon1 - 1, centres)
    spread = rng.uniform(0.02, 0.5, centres)
    pick = rng.integers(0, centres, n)
    lat = np.clip(c_lat[pick] + rng.normal(0, 1, n) * spread[pick], -89.9, 89.9)
    lon = np.clip(c_lon[pick] + rng.normal(0, 1, n) * spread[pick], -179.9, 179.9)
    return lat, lon


def query_points(lat, lon, count, seed):
    """Half at stored points (where the data is), half uniform over the region."""
    import numpy as np
    rng = np.random.default_rng(seed)
    at = rng.integers(0, len(lat), count // 2)
    q_lat = np.concatenate([lat[at], rng.uniform(REGION[0], REGION[1], count - count // 2)])
    q_lon = np.concatenate([lon[at], rng.uniform(REGION[2], REGION[3], count - count // 2)])
    return list(zip(q_lat.tolist(), q_lon.tolist()))


def radius_box(lat, lon, metres):
    """A box holding every point within `metres`: 110.5 km per degree of latitude at least,
    and the narrowest parallel the circle reaches for longitude."""
    dlat = metres / 110_500.0
    far = min(89.9, max(abs(lat - dlat), abs(lat + dlat)))
    dlon = metres / (6_378_137.0 * math.cos(math.radians(far))) * 57.29577951308232
    return lon - dlon, lat - dlat, lon + dlon, lat + dlat


def run_quorvel_queries(lat, lon, queries):
    from quorvel import DB
    db = DB()
    batch = []
    t0 = time.perf_counter()
    for i, (la, lo) in enumerate(zip(lat.tolist(), lon.tolist())):
        batch.append((f"pts/p{i}", '{"_collection":"pts","geometry":{"type":"Point",'
                      f'"coordinates":[{lo!r},{la!r}]}},"kind":"{KINDS[i % 4]}"}}'))
        if len(batch) == 50_000:
            db.put_many(batch)
            batch = []
    if batch:
        db.put_many(batch)
    load_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    db.execute("CREATE INDEX ON pts USING spatial (geometry)")
    build_s = time.perf_counter() - t0
    results, times = {}, {}
    for r in RADII_M:
        texts = [f"SELECT COUNT(*) FROM pts WHERE ST_DWITHIN(geometry, POINT({lo!r} {la!r}), {r})"
                 for la, lo in queries]
        t0 = time.perf_counter()
        results[r] = [json.loads(db.query(q)[0].payload)["count"] for q in texts]
        times[r] = (time.perf_counter() - t0) / len(texts)
    texts = [f"SELECT * FROM pts ORDER BY ST_DISTANCE(geometry, POINT({lo!r} {la!r})) ASC "
             f"LIMIT {NEAREST_K}" for la, lo in queries]
    t0 = time.perf_counter()
    results["knn"] = [[int(h.slug[5:]) for h in db.query(q)] for q in texts]
    times["knn"] = (time.perf_counter() - t0) / len(texts)
    texts = [f"SELECT * FROM pts WHERE kind = 'bakery' ORDER BY ST_DISTANCE(geometry, "
             f"POINT({lo!r} {la!r})) ASC LIMIT {NEAREST_K}" for la, lo in queries]
    t0 = time.perf_counter()
    results["knn_kind"] = [[int(h.slug[5:]) for h in db.query(q)] for q in texts]
    times["knn_kind"] = (time.perf_counter() - t0) / len(texts)
    db.close()
    return load_s, build_s, results, times


def run_rtree_queries(lat, lon, queries):
    import numpy as np
    from pyproj import Geod
    from rtree import index
    geod = Geod(ellps="WGS84")
    entries = [(i, (lo, la, lo, la), None)
               for i, (la, lo) in enumerate(zip(lat.tolist(), lon.tolist()))]
    t0 = time.perf_counter()
    idx = index.Index(iter(entries))
    build_s = time.perf_counter() - t0
    del entries
    exact = exact_distances(geod, lat, lon)

    results, times = {}, {}
    for r in RADII_M:
        t0 = time.perf_counter()
        out = []
        for la, lo in queries:
            ids, d = exact(idx.intersection(radius_box(la, lo, r)), la, lo)
            out.append(int(np.count_nonzero(d <= r)))
        times[r] = (time.perf_counter() - t0) / len(queries)
        results[r] = out
    t0 = time.perf_counter()
    out = []
    for la, lo in queries:
        ids, d = exact(idx.nearest((lo, la, lo, la), 4 * NEAREST_K), la, lo)
        # Planar order is not the ellipsoid's: every point nearer than the tenth found lies
        # in the box around that distance.
        tenth = np.partition(d, NEAREST_K - 1)[NEAREST_K - 1] if len(d) >= NEAREST_K else 2e7
        ids, d = exact(idx.intersection(radius_box(la, lo, tenth * 1.000001 + 1.0)), la, lo)
        out.append(ids[np.argsort(d, kind="stable")[:NEAREST_K]].tolist())
    times["knn"] = (time.perf_counter() - t0) / len(queries)
    results["knn"] = out
    return build_s, results, times


def exact_distances(geod, lat, lon):
    """(ids, ellipsoidal metres from (la, lo) to each id's point), by pyproj.Geod."""
    import numpy as np

    def exact(ids, la, lo):
        ids = np.fromiter(ids, dtype=np.int64)
        if len(ids) == 0:
            return ids, np.empty(0)
        _, _, d = geod.inv(np.full(len(ids), lo), np.full(len(ids), la), lon[ids], lat[ids])
        return ids, d
    return exact


def run_numpy_queries(lat, lon, queries):
    import numpy as np
    from pyproj import Geod
    exact = exact_distances(Geod(ellps="WGS84"), lat, lon)
    rlat, rlon = np.radians(lat), np.radians(lon)
    cos_lat = np.cos(rlat)
    # The sphere's distance is within 0.6% of the ellipsoid's: candidates within 1% more.
    margin = 1.01

    def haversine(la, lo):
        p, q = math.radians(la), math.radians(lo)
        h = np.sin((rlat - p) / 2) ** 2 + math.cos(p) * cos_lat * np.sin((rlon - q) / 2) ** 2
        return 2 * 6_371_008.8 * np.arcsin(np.sqrt(h))

    results, times = {}, {}
    for r in RADII_M:
        t0 = time.perf_counter()
        out = []
        for la, lo in queries:
            _, d = exact(np.flatnonzero(haversine(la, lo) <= r * margin), la, lo)
            out.append(int(np.count_nonzero(d <= r)))
        results[r] = out
        times[r] = (time.perf_counter() - t0) / len(queries)
    def nearest(key, among):
        t0 = time.perf_counter()
        out = []
        for la, lo in queries:
            h = haversine(la, lo)[among]
            _, d = exact(among[np.argpartition(h, NEAREST_K)[:NEAREST_K]], la, lo)
            ids, d = exact(among[np.flatnonzero(h <= d.max() * margin + 1.0)], la, lo)
            out.append(ids[np.argsort(d, kind="stable")[:NEAREST_K]].tolist())
        times[key] = (time.perf_counter() - t0) / len(queries)
        results[key] = out

    nearest("knn", np.arange(len(lat)))
    nearest("knn_kind", np.arange(0, len(lat), len(KINDS)))
    return results, times


def disagreements(ours, theirs, kind, distances):
    """The indexes of the queries whose answer differs from ours: another count, or another
    set of nearest points unless the two sets' distances agree within a millimetre (a tie
    at the tenth place)."""
    out = []
    for i, (a, b) in enumerate(zip(ours, theirs)):
        if kind != "knn":
            if a != b:
                out.append(i)
        elif set(a) != set(b):
            da, db = sorted(distances(i, a)), sorted(distances(i, b))
            if any(abs(x - y) > 1e-3 for x, y in zip(da, db)):
                out.append(i)
    return out


def queries_part(points, count, scan_count):
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("queries: numpy is missing (scripts/bootstrap --bench installs it)")
        return
    try:
        import pyproj  # noqa: F401
    except ImportError:
        print("queries: pyproj is missing (scripts/bootstrap --bench installs it)")
        return
    have_rtree = True
    try:
        import rtree  # noqa: F401
    except ImportError:
        have_rtree = False
        print("rtree: not installed (scripts/bootstrap --bench installs it)")
    kinds = [(r, f"radius {r // 1000} km") for r in RADII_M] + [
        ("knn", f"{NEAREST_K} nearest"), ("knn_kind", f"{NEAREST_K} bakeries")]
    for clustered in (False, True):
        lat, lon = generate_points(points, clustered, seed=77 + clustered)
        queries = query_points(lat, lon, count, seed=5 + clustered)
        label = "clustered" if clustered else "uniform"
        load_s, build_s, ours, ours_t = run_quorvel_queries(lat, lon, queries)
        peers = []
        if have_rtree:
            rt_build, rt, rt_t = run_rtree_queries(lat, lon, queries)
            peers.append(("rtree+pyproj", rt, rt_t, len(queries)))
        scan_q = queries[:scan_count]
        np_res, np_t = run_numpy_queries(lat, lon, scan_q)
        peers.append(("numpy scan+pyproj", np_res, np_t, len(scan_q)))
        print(f"\nqueries over {points} {label} points, {len(queries)} query points "
              f"({len(scan_q)} for the scan); quorvel load {load_s:.2f} s (put_many)")
        build = f"grid build (CREATE INDEX) {build_s:.3f} s"
        if have_rtree:
            build += f", rtree bulk load {rt_build:.3f} s, ratio {rt_build / build_s:.1f}x"
        print(build)
        print(f"{NEAREST_K} nearest bakeries (a quarter pass) beside the {NEAREST_K} nearest, "
              f"quorvel: {ours_t['knn_kind'] * 1e3:.3f} ms / {ours_t['knn'] * 1e3:.3f} ms = "
              f"{ours_t['knn_kind'] / ours_t['knn']:.1f}x (target: within 10x)")
        print(f"{'query':<14} {'peer':<22} {'quorvel ms':>11} {'peer ms':>9} {'ratio':>8}  "
              "answers equal to ours; total (quorvel / peer)")
        from pyproj import Geod
        exact = exact_distances(Geod(ellps="WGS84"), lat, lon)

        def distances(i, ids):
            return exact(ids, *queries[i])[1].tolist()

        wrong = []
        for key, name in kinds:
            for peer, res, times, n in peers:
                if key not in res:
                    continue
                kind = "knn" if key in ("knn", "knn_kind") else "r"
                bad = disagreements(ours[key][:n], res[key], kind, distances)
                total = (lambda rs: sum(map(len, rs))) if kind == "knn" else sum
                print(f"{name:<14} {peer:<22} {ours_t[key] * 1e3:>11.3f} {times[key] * 1e3:>9.3f} "
                      f"{times[key] / ours_t[key]:>7.1f}x  {n - len(bad)}/{n}; "
                      f"{total(ours[key][:n])} / {total(res[key])}")
                wrong += [f"{name}, {peer}, query point {queries[i]}: ours {ours[key][i]}, "
                          f"peer {res[key][i]}" for i in bad[:3]]
        if wrong:
            sys.exit("answers differ:\n  " + "\n  ".join(wrong))
    print("ratio: the peer's time per query over ours; above 1 means quorvel is faster.")


def lines_part(count, queries):
    """Roads within a radius, measured to their segments, beside the same vertices stored as
    MultiPoints, which are measured to their nearest vertex (what a line cost before lines were
    measured to their segments). Both sides run the same queries over the same grid in one
    run; the answers differ (a segment passes nearer than its corners), and every line answer
    is checked against pyproj.Geod distances to the densified segments."""
    import numpy as np
    from quorvel import DB
    rng = np.random.default_rng(77)
    lat0, lat1, lon0, lon1 = REGION
    db = DB()
    lines = []
    batch = []
    for i in range(count):
        la, lo = rng.uniform(lat0, lat1), rng.uniform(lon0, lon1)
        pts = [(lo, la)]
        for _ in range(rng.integers(1, 6)):  # segments of up to about 10 km
            la, lo = la + rng.uniform(-0.06, 0.06), lo + rng.uniform(-0.09, 0.09)
            pts.append((lo, la))
        coords = [[float(x), float(y)] for x, y in pts]
        lines.append(coords)
        batch.append((f"roads/r{i}", json.dumps({"_collection": "roads", "geometry": {
            "type": "LineString", "coordinates": coords}})))
        batch.append((f"stops/s{i}", json.dumps({"_collection": "stops", "geometry": {
            "type": "MultiPoint", "coordinates": coords}})))
    db.put_many(batch)
    db.execute("CREATE INDEX ON roads USING spatial (geometry)")
    qs = query_points(np.array([c[0][1] for c in lines]), np.array([c[0][0] for c in lines]),
                      queries, 78)
    print(f"\nlines within a radius: {count} LineStrings of 1 to 5 segments (up to ~10 km) "
          f"beside the same vertices as MultiPoints, {len(qs)} query points, one thread")
    print(f"{'radius':<10} {'segments ms':>12} {'vertices ms':>12} {'cost':>7}  answers")
    for radius in (1000, 5000):
        got, times = {}, {}
        for coll in ("roads", "stops"):
            texts = [f"SELECT * FROM {coll} WHERE ST_DWITHIN(geometry, POINT({lo!r} {la!r}), "
                     f"{radius})" for la, lo in qs]
            t0 = time.perf_counter()
            got[coll] = [sorted(int(h.slug.split("/")[1][1:]) for h in db.query(q)) for q in texts]
            times[coll] = (time.perf_counter() - t0) / len(texts)
        more = sum(len(a) - len(b) for a, b in zip(got["roads"], got["stops"]))
        print(f"{radius:<10} {times['roads'] * 1e3:>12.3f} {times['stops'] * 1e3:>12.3f} "
              f"{times['roads'] / times['stops']:>6.2f}x  {more} more lines than vertex sets")
        check_lines(lines, qs, radius, got["roads"])
    print("cost: the segment road's time over the vertex road's on the same grid")
    db.close()


def members_part(count, queries):
    """Nearest searches on a member not named `geometry` beside the same on `geometry`, and a
    small collection's queries beside many points of another collection against the same
    small collection alone. Both ratios print as measured; the goals are 1.5x and 2x."""
    import numpy as np
    from quorvel import DB
    lat, lon = generate_points(count, True, 91)
    qs = query_points(lat, lon, queries, 92)

    def timed(db, texts):
        t0 = time.perf_counter()
        out = [[h.slug for h in db.query(q)] for q in texts]
        return (time.perf_counter() - t0) / len(texts), out

    def after_writes(db, coll, member, texts):
        """Each query right after a put into its collection (untimed): what the upkeep of the
        collection's grids leaves to the query."""
        total = 0.0
        for i, q in enumerate(texts):
            db.put(f"{coll}/w{i}", f'{{"_collection":"{coll}","{member}":{{"type":"Point",'
                   f'"coordinates":[{-170.0 + i * 0.01!r},-60.0]}}}}')
            t0 = time.perf_counter()
            db.query(q)
            total += time.perf_counter() - t0
        return total / len(texts)

    def load(db, coll, member, la, lo, extra=""):
        batch = [(f"{coll}/p{i}", f'{{"_collection":"{coll}","{member}":{{"type":"Point",'
                  f'"coordinates":[{x!r},{y!r}]}}{extra}}}') for i, (y, x) in
                 enumerate(zip(la.tolist(), lo.tolist()))]
        for k in range(0, len(batch), 50_000):
            db.put_many(batch[k:k + 50_000])

    print(f"\nnearest {NEAREST_K} by member, {count} points, {len(qs)} query points, one thread")
    db = DB()
    load(db, "g", "geometry", lat, lon)
    load(db, "l", "loc", lat, lon)
    db.execute("CREATE TABLE gc (loc GEO)")
    load(db, "gc", "loc", lat, lon)
    db.execute("CREATE INDEX ON g USING spatial (geometry)")
    db.execute("CREATE INDEX ON l USING spatial (loc)")
    db.execute("CREATE INDEX ON gc USING spatial (loc)")
    rows = [("geometry", "g", "geometry"), ("loc", "l", "loc"), ("loc, GEO column", "gc", "loc")]
    texts = {coll: [f"SELECT * FROM {coll} ORDER BY ST_DISTANCE({member}, POINT({x!r} {y!r})) "
                    f"ASC LIMIT {NEAREST_K}" for y, x in qs] for _, coll, member in rows}
    t_g, a_g = timed(db, texts["g"])
    print(f"{'member':<16} {'ms':>9} {'over geometry':>14} {'after a write ms':>17}")
    for name, coll, member in rows:
        t_l, a_l = timed(db, texts[coll])
        if [[s.split("/", 1)[1] for s in a] for a in a_g] != \
                [[s.split("/", 1)[1] for s in a] for a in a_l]:
            sys.exit(f"members: {name} and geometry rank different points")
        goal = "" if coll == "g" else "  (goal 1.5x)"
        print(f"{name:<16} {t_l * 1e3:>9.3f} {t_l / t_g:>13.2f}x "
              f"{after_writes(db, coll, member, texts[coll]) * 1e3:>17.3f}{goal}")
    db.close()

    depots = 300
    d_lat, d_lon = generate_points(depots, False, 93)
    alone, shared = DB(), DB()
    for db in (alone, shared):
        load(db, "depots", "geometry", d_lat, d_lon, ',"open":true')
        db.execute("CREATE INDEX ON depots USING spatial (geometry)")
    load(shared, "customers", "geometry", lat, lon)
    print(f"\n{depots} depots alone and beside {count} customer points of another collection")
    print(f"{'query':<22} {'alone ms':>9} {'beside ms':>10} {'cost':>7} "
          f"{'beside, after a write ms':>25}")
    for name, text in [
            ("nearest 3 open", "SELECT * FROM depots WHERE open = true ORDER BY ST_DISTANCE("
                               "geometry, POINT({x!r} {y!r})) ASC LIMIT 3"),
            ("within 1 km", "SELECT * FROM depots WHERE ST_DWITHIN(geometry, "
                            "POINT({x!r} {y!r}), 1000)")]:
        texts = [text.format(x=x, y=y) for y, x in qs]
        t_a, a_a = timed(alone, texts)
        t_s, a_s = timed(shared, texts)
        if a_a != a_s:
            sys.exit(f"members: {name} answers differently beside the customers")
        t_w = after_writes(shared, "customers", "geometry", texts)
        print(f"{name:<22} {t_a * 1e3:>9.3f} {t_s * 1e3:>10.3f} {t_s / t_a:>6.1f}x "
              f"{t_w * 1e3:>25.3f}  (goal 2x)")
    alone.close()
    shared.close()


def check_lines(lines, qs, radius, answers):
    """Every line within the radius by pyproj.Geod over its segments densified to 10 m, and
    none beyond, but for lines within 1 m of the radius."""
    try:
        from pyproj import Geod
    except ImportError:
        print("lines: pyproj is missing; answers unchecked")
        return
    geod = Geod(ellps="WGS84")
    for (la, lo), got in zip(qs[:20], answers[:20]):
        for i, coords in enumerate(lines):
            if abs(coords[0][1] - la) > 0.4 or abs(coords[0][0] - lo) > 0.8:
                if i in got:
                    sys.exit(f"lines: r{i} answered at {radius} m but lies far away")
                continue
            best = math.inf
            for (x0, y0), (x1, y1) in zip(coords, coords[1:]):
                n = max(2, int(geod.inv(x0, y0, x1, y1)[2] / 10))
                pts = [(x0, y0)] + geod.npts(x0, y0, x1, y1, n) + [(x1, y1)]
                _, _, d = geod.inv([p[0] for p in pts], [p[1] for p in pts],
                                   [lo] * len(pts), [la] * len(pts))
                best = min(best, min(d))
            if abs(best - radius) > 1 and (best <= radius) != (i in got):
                sys.exit(f"lines: r{i} at {best:.1f} m from ({la}, {lo}), radius {radius}, "
                         f"answered {i in got}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--pairs", type=int, default=1_000_000)
    ap.add_argument("--polygons", type=int, default=1_000_000)
    ap.add_argument("--python-polygons", type=int, default=100_000)
    ap.add_argument("--driver")
    ap.add_argument("--part", choices=("measures", "queries", "lines", "members", "all"),
                    default="all")
    ap.add_argument("--member-points", type=int, default=200_000)
    ap.add_argument("--lines", type=int, default=100_000)
    ap.add_argument("--points", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--scan-queries", type=int, default=40)
    args = ap.parse_args()
    if args.part in ("queries", "all"):
        queries_part(args.points, args.queries, args.scan_queries)
        if args.part == "queries":
            return 0
    if args.part in ("lines", "all"):
        lines_part(args.lines, args.queries)
        if args.part == "lines":
            return 0
    if args.part in ("members", "all"):
        members_part(args.member_points, args.queries)
        if args.part == "members":
            return 0

    driver = find_driver(args.driver)
    if driver is None:
        print("geo.py: bench/geo_bench not found; build with -DQV_BUILD_BENCH=ON "
              "or pass --driver", file=sys.stderr)
        return 1

    pair_coords, rings = generate(args.pairs, args.polygons)
    ours, cpp = run_driver(driver, pair_coords, rings)
    ours_d, ours_ds, ours_a, ours_as = ours
    peers = [("GeographicLib (C++)", cpp, len(rings))]
    pp = run_pyproj(pair_coords, rings)
    if pp is not None:
        peers.append(("pyproj.Geod", pp, len(rings)))
    py_rings = rings[:args.python_polygons]
    footnote = ("geographiclib (Python)", run_geographiclib(pair_coords, py_rings), len(py_rings))

    wrong = []

    def rows(name, result, n_rings):
        d, ds, a, as_ = result
        worst, _ = largest_difference(ours_d, d)
        if worst > DISTANCE_TOLERANCE_M:
            wrong.append(f"distance beside {name}: {worst} m")
        yield ("distance", name, ours_ds, ds, f"{worst:.6f} m")
        # Per ring, when the peer measured only a prefix of the rings.
        ours_time = ours_as * n_rings / len(rings)
        worst, worst_rel = largest_difference(ours_a[:n_rings], a)
        if worst_rel > AREA_TOLERANCE:
            wrong.append(f"area beside {name}: relative {worst_rel}")
        label = "area" if n_rings == len(rings) else f"area (first {n_rings})"
        yield (label, name, ours_time, as_, f"{worst:.3f} m2 (relative {worst_rel:.2e})")

    print(f"geo.py: {len(pair_coords)} ellipsoidal distances, {len(rings)} polygon areas "
          f"({VERTICES}-vertex rings), one thread each, {os.cpu_count()} cores")
    print("threads: quorvel 1, each peer 1; checked: the largest difference from each peer "
          "(the run stops past its tolerance)")
    print(f"{'measure':<22} {'peer':<24} {'quorvel s':>10} {'peer s':>10} {'ratio':>9}  "
          "largest difference")
    for peer in peers:
        for label, name, ours_s, peer_s, diff in rows(*peer):
            print(f"{label:<22} {name:<24} {ours_s:>10.3f} {peer_s:>10.3f} "
                  f"{peer_s / ours_s:>8.1f}x  {diff}")
    if pp is None:
        print("pyproj.Geod: not installed (scripts/bootstrap --bench installs it)")
    print("ratio: the peer's time over ours; above 1 means quorvel is faster")
    notes = [f"{label} {peer_s / ours_s:.0f}x (largest difference {diff})"
             for label, _, ours_s, peer_s, diff in rows(*footnote)]
    print(f"footnote: beside {footnote[0]}, interpreted, the ratios are " + "; ".join(notes))
    if wrong:
        sys.exit("answers differ beyond the tolerances: " + "; ".join(wrong))
    return 0


if __name__ == "__main__":
    sys.exit(main())
