"""Ellipsoidal distances and polygon areas: quorvel beside GeographicLib's C++ and
pyproj.Geod, on the same generated points in one run; pure-Python geographiclib only in a
footnote.

Our side and GeographicLib's C++ (Karney's inverse and geodesic polygon areas) run in the
compiled driver bench/geo_bench (built with -DQV_BUILD_BENCH=ON), which reads the points
this script writes and returns both sides' results and timings. pyproj.Geod is PROJ's C
implementation of the same algorithms, called once over whole lists for the distances and
once per ring for the areas, as its API allows. Prints the time per measure, the peer's time
over ours, and the largest difference in metres (square metres for areas).

What every side does: one thread; a distance is one ellipsoidal inverse on WGS84 (metres
only), an area one geodesic polygon of six vertices (square metres; pyproj and GeographicLib
also compute the perimeter). Points are in memory before the clock starts; nothing is
stored.

    python3 bench/geo.py [--pairs N] [--polygons N] [--python-polygons N] [--driver PATH]

geographiclib's pure-Python polygon area takes about 0.4 ms a ring, so by default it
measures the first 100000 rings only; its ratio is then taken per ring. An interpreted
library beside a compiled one says little about either, hence the footnote.
"""

import argparse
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--pairs", type=int, default=1_000_000)
    ap.add_argument("--polygons", type=int, default=1_000_000)
    ap.add_argument("--python-polygons", type=int, default=100_000)
    ap.add_argument("--driver")
    args = ap.parse_args()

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

    def rows(name, result, n_rings):
        d, ds, a, as_ = result
        worst, _ = largest_difference(ours_d, d)
        yield ("distance", name, ours_ds, ds, f"{worst:.6f} m")
        # Per ring, when the peer measured only a prefix of the rings.
        ours_time = ours_as * n_rings / len(rings)
        worst, worst_rel = largest_difference(ours_a[:n_rings], a)
        label = "area" if n_rings == len(rings) else f"area (first {n_rings})"
        yield (label, name, ours_time, as_, f"{worst:.3f} m2 (relative {worst_rel:.2e})")

    print(f"geo.py: {len(pair_coords)} ellipsoidal distances, {len(rings)} polygon areas "
          f"({VERTICES}-vertex rings), one thread each, {os.cpu_count()} cores")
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
