// The compiled side of bench/match.py: loads a layered graph (every edge leads to the next
// layer, so walks and paths coincide) into an in-memory database and times MATCH expansion
// over built patterns: two-hop rows (with their documents) from the start keys, and a
// *1..3 walk count from each start. Prints one JSON line per case: {"case", "ms" (median),
// "count"}.
//
//   match_bench GRAPH.tsv STARTS.txt [REPEATS]
//   GRAPH.tsv: "n <slug>" lines for nodes, then "e <from> <to>" lines for edges.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/seahash.h"
#include "core/database.h"
#include "exec/match_expand.h"
#include "exec/match_rows.h"

namespace {

template <class F>
double median_ms(int repeats, F&& fn, uint64_t& count) {
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    count = fn();
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: match_bench GRAPH.tsv STARTS.txt [REPEATS]\n");
    return 2;
  }
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  qv::Database db;
  {
    std::ifstream in(argv[1]);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream parts(line);
      std::string kind, a, b;
      parts >> kind >> a >> b;
      if (kind == "n") {
        db.put(a, R"({"_collection":"v","n":)" + std::to_string(qv::seahash(a) % 1000) + "}");
      } else if (kind == "e") {
        db.link(a, b, "next");
      }
    }
  }
  std::vector<uint64_t> starts;
  {
    std::ifstream in(argv[2]);
    std::string slug;
    while (in >> slug) starts.push_back(qv::seahash(slug));
  }

  qv::HopPattern h;
  h.target = "b";
  h.edge_type = qv::seahash("next");
  qv::HopPattern h2 = h;
  h2.target = "c";
  const std::vector<qv::HopPattern> two = {h, h2};
  qv::HopPattern ranged = h;
  ranged.min_hops = 1;
  ranged.max_hops = 3;
  const std::vector<qv::HopPattern> walk = {ranged};

  uint64_t count = 0;
  double ms = median_ms(
      repeats,
      [&] {
        std::vector<qv::BindingRow> rows =
            qv::run_match_query(db, starts, two, std::string("a"), false, std::nullopt);
        return static_cast<uint64_t>(rows.size());
      },
      count);
  std::printf("{\"case\":\"two_hop_rows\",\"ms\":%.3f,\"count\":%llu}\n", ms,
              static_cast<unsigned long long>(count));

  ms = median_ms(
      repeats,
      [&] {
        uint64_t total = 0;
        for (uint64_t s : starts) {
          for (const auto& [id, n] : qv::expand_ids_by_hops(db, std::span<const uint64_t>(&s, 1), walk)) {
            total += n;
          }
        }
        return total;
      },
      count);
  std::printf("{\"case\":\"walk_count_1_3\",\"ms\":%.3f,\"count\":%llu}\n", ms,
              static_cast<unsigned long long>(count));
  return 0;
}
