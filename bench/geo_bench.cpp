// Geodesic throughput: our Vincenty distances and ring areas against GeographicLib's C++
// (Karney's inverse and geodesic polygon areas) on the same points in one run.
//
// Both sides: one thread, compiled C++, points already in memory as doubles; a distance is
// one ellipsoidal inverse on WGS84 (metres, nothing else computed), an area one geodesic
// polygon of six vertices (square metres, perimeter discarded). Nothing is stored.
//
//   geo_bench [pairs=1000000] [polygons=1000000]
//       generates its own points and prints a table with ratios and largest differences;
//   geo_bench --in FILE --out FILE
//       the driver behind bench/geo.py: reads the points the script generated, writes our
//       distances and areas, then GeographicLib's, as little-endian f64, and prints both
//       sides' timings on one line.
//
// Input file: u64 pairs, u64 polygons, u64 vertices per polygon, then per pair four f64
// (lat1, lon1, lat2, lon2), then per polygon its vertices as (lat, lon) f64 pairs.

#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/PolygonArea.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "geo/geodesic.h"
#include "geo/measures.h"

namespace {

struct Input {
  uint64_t pairs = 0, polygons = 0, vertices = 0;
  std::vector<double> pair_coords;  // 4 per pair
  std::vector<double> poly_coords;  // 2 per vertex
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Mostly uniform pairs over the globe, one in fifty close to antipodal; star-shaped
// polygons of 0.01 to 2 degrees around random centres.
Input generate(uint64_t pairs, uint64_t polygons) {
  Input in{pairs, polygons, 6, {}, {}};
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto lat = [&] { return std::asin(2 * u(rng) - 1) * 180 / std::numbers::pi; };
  in.pair_coords.reserve(pairs * 4);
  for (uint64_t i = 0; i < pairs; ++i) {
    const double lat1 = lat(), lon1 = 360 * u(rng) - 180;
    double lat2 = lat(), lon2 = 360 * u(rng) - 180;
    if (i % 50 == 0) {
      lat2 = std::clamp(-lat1 + u(rng) - 0.5, -90.0, 90.0);
      lon2 = std::remainder(lon1 + 180 + u(rng) - 0.5, 360.0);
    }
    in.pair_coords.insert(in.pair_coords.end(), {lat1, lon1, lat2, lon2});
  }
  in.poly_coords.reserve(polygons * in.vertices * 2);
  for (uint64_t i = 0; i < polygons; ++i) {
    const double clat = std::clamp(lat(), -85.0, 85.0), clon = 360 * u(rng) - 180;
    const double radius = 0.01 + 2 * u(rng);
    for (uint64_t k = 0; k < in.vertices; ++k) {
      const double angle = 2 * std::numbers::pi * (k + 0.8 * u(rng)) / in.vertices;
      const double r = radius * (0.5 + 0.5 * u(rng));
      in.poly_coords.push_back(clat + r * std::sin(angle));
      in.poly_coords.push_back(std::remainder(clon + r * std::cos(angle), 360.0));
    }
  }
  return in;
}

bool read_input(const char* path, Input& in) {
  std::ifstream f(path, std::ios::binary);
  uint64_t header[3];
  if (!f.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  in.pairs = header[0];
  in.polygons = header[1];
  in.vertices = header[2];
  in.pair_coords.resize(in.pairs * 4);
  in.poly_coords.resize(in.polygons * in.vertices * 2);
  f.read(reinterpret_cast<char*>(in.pair_coords.data()), in.pair_coords.size() * 8);
  f.read(reinterpret_cast<char*>(in.poly_coords.data()), in.poly_coords.size() * 8);
  return static_cast<bool>(f);
}

struct Results {
  std::vector<double> distances, areas;
  double distance_seconds = 0, area_seconds = 0;
};

Results run_ours(const Input& in) {
  Results r;
  r.distances.resize(in.pairs);
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < in.pairs; ++i) {
    const double* c = &in.pair_coords[i * 4];
    r.distances[i] = qv::vincenty_distance(c[0], c[1], c[2], c[3]);
  }
  r.distance_seconds = seconds_since(t0);
  r.areas.resize(in.polygons);
  std::vector<qv::GeoPoint> ring(in.vertices);
  t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < in.polygons; ++i) {
    const double* c = &in.poly_coords[i * in.vertices * 2];
    for (uint64_t k = 0; k < in.vertices; ++k) ring[k] = {c[2 * k], c[2 * k + 1]};
    r.areas[i] = qv::ring_area(ring);
  }
  r.area_seconds = seconds_since(t0);
  return r;
}

Results run_geographiclib(const Input& in) {
  const GeographicLib::Geodesic& g = GeographicLib::Geodesic::WGS84();
  Results r;
  r.distances.resize(in.pairs);
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < in.pairs; ++i) {
    const double* c = &in.pair_coords[i * 4];
    g.Inverse(c[0], c[1], c[2], c[3], r.distances[i]);
  }
  r.distance_seconds = seconds_since(t0);
  r.areas.resize(in.polygons);
  GeographicLib::PolygonArea poly(g);
  t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < in.polygons; ++i) {
    const double* c = &in.poly_coords[i * in.vertices * 2];
    poly.Clear();
    for (uint64_t k = 0; k < in.vertices; ++k) poly.AddPoint(c[2 * k], c[2 * k + 1]);
    double perimeter = 0, area = 0;
    poly.Compute(false, true, perimeter, area);
    r.areas[i] = std::abs(area);
  }
  r.area_seconds = seconds_since(t0);
  return r;
}

int driver(const char* in_path, const char* out_path) {
  Input in;
  if (!read_input(in_path, in)) {
    std::fprintf(stderr, "geo_bench: cannot read %s\n", in_path);
    return 2;
  }
  const Results ours = run_ours(in);
  const Results peer = run_geographiclib(in);
  std::ofstream out(out_path, std::ios::binary);
  for (const Results* r : {&ours, &peer}) {
    out.write(reinterpret_cast<const char*>(r->distances.data()), r->distances.size() * 8);
    out.write(reinterpret_cast<const char*>(r->areas.data()), r->areas.size() * 8);
  }
  if (!out) {
    std::fprintf(stderr, "geo_bench: cannot write %s\n", out_path);
    return 2;
  }
  std::printf(
      "distance_seconds %.6f area_seconds %.6f peer_distance_seconds %.6f "
      "peer_area_seconds %.6f\n",
      ours.distance_seconds, ours.area_seconds, peer.distance_seconds, peer.area_seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--in") == 0 && std::strcmp(argv[3], "--out") == 0) {
    return driver(argv[2], argv[4]);
  }
  const uint64_t pairs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t polygons = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const Input in = generate(pairs, polygons);
  const Results ours = run_ours(in);
  const Results peer = run_geographiclib(in);

  double max_dist_diff = 0, max_area_diff = 0, max_area_rel = 0;
  for (uint64_t i = 0; i < in.pairs; ++i) {
    max_dist_diff = std::max(max_dist_diff, std::abs(ours.distances[i] - peer.distances[i]));
  }
  for (uint64_t i = 0; i < in.polygons; ++i) {
    const double d = std::abs(ours.areas[i] - peer.areas[i]);
    max_area_diff = std::max(max_area_diff, d);
    if (peer.areas[i] > 0) max_area_rel = std::max(max_area_rel, d / peer.areas[i]);
  }
  std::printf("geo_bench: %llu distances, %llu areas of %llu-vertex rings\n",
              static_cast<unsigned long long>(pairs), static_cast<unsigned long long>(polygons),
              static_cast<unsigned long long>(in.vertices));
  std::printf("%-26s %12s %16s %10s %s\n", "measure", "quorvel s", "GeographicLib s", "ratio",
              "largest difference");
  std::printf("%-26s %12.3f %16.3f %9.2fx %.6f m\n", "ellipsoidal distance", ours.distance_seconds,
              peer.distance_seconds, peer.distance_seconds / ours.distance_seconds, max_dist_diff);
  std::printf("%-26s %12.3f %16.3f %9.2fx %.3f m2 (relative %.2e)\n", "polygon area",
              ours.area_seconds, peer.area_seconds, peer.area_seconds / ours.area_seconds,
              max_area_diff, max_area_rel);
  std::printf("(ratio: the peer's time over ours; above 1 means quorvel is faster)\n");
  return 0;
}
