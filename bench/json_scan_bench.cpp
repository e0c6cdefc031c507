// The validating scan a document put runs over each text, against simdjson's validating
// parse, on documents shaped like the ones bench/documents.py puts (about 290 bytes, compact,
// ASCII) and on the same documents with their text fields in other scripts (non-ASCII).
//
// All sides: one thread, every document in memory, each checked whole (grammar, strings,
// UTF-8, numbers). Ours reports each top-level member to a callback, as put reads them;
// simdjson builds its tape, and each document is first copied into a padded buffer, which a
// put of a caller's text would have to do too (the copy is counted). Prints ns per document,
// instructions per byte follow from callgrind on this binary.
//
//   json_scan_bench [documents=20000] [seconds=1.0]

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json_reader.h"
#include "common/json_scan.h"

namespace {

const char* kWords[] = {"alpha",    "bravo",   "charlie", "delta",  "echo",   "foxtrot",
                        "golf",     "hotel",   "india",   "juliet", "kilo",   "lima",
                        "mike",     "november", "oscar",  "papa",   "quebec", "romeo",
                        "sierra",   "tango",   "uniform", "victor", "whiskey", "xray"};
// The same words' places taken by Greek and CJK text: two- and three-byte sequences.
const char* kOtherWords[] = {"\xce\xb1\xce\xbb\xcf\x86\xce\xb1", "\xce\xb2\xce\xae\xcf\x84\xce\xb1",
                             "\xe6\x97\xa5\xe6\x9c\xac", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97",
                             "caf\xc3\xa9", "\xe2\x82\xac\xe2\x82\xac"};
const char* kCities[] = {"Lisbon", "Oslo", "Quito", "Nairobi", "Hanoi", "Perth", "Lima", "Riga"};

std::string document(std::mt19937_64& rng, int i, bool other_scripts) {
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto word = [&] {
    return other_scripts && below(2) == 0 ? kOtherWords[below(std::size(kOtherWords))]
                                          : kWords[below(std::size(kWords))];
  };
  std::string d = "{\"_collection\":\"users\",\"name\":\"User " + std::to_string(i) +
                  "\",\"email\":\"user" + std::to_string(i) + "@example.com\",\"age\":" +
                  std::to_string(18 + below(73)) + ",\"score\":" + std::to_string(below(1000)) +
                  "." + std::to_string(below(1000)) + ",\"city\":\"" + kCities[below(8)] +
                  "\",\"active\":" + (below(2) ? "true" : "false") + ",\"tags\":[";
  for (int t = 0; t < 3; ++t) d += std::string(t ? "," : "") + "\"" + word() + "\"";
  d += "],\"bio\":\"";
  for (int w = 0; w < 19; ++w) d += std::string(w ? " " : "") + word();
  return d + "\"}";
}

using Clock = std::chrono::steady_clock;

// Runs each pass in turn, round after round for about `seconds`, keeping each one's best
// time: interleaving keeps the ratios fair when the machine's load drifts.
struct Rounds {
  struct Pass {
    std::string name;
    std::function<void()> fn;
    double best = 1e30;
  };
  std::vector<Pass> passes;
  void run(double seconds) {
    auto start = Clock::now();
    int rounds = 0;
    do {
      for (Pass& p : passes) {
        auto t0 = Clock::now();
        p.fn();
        p.best = std::min(p.best, std::chrono::duration<double>(Clock::now() - t0).count());
      }
      ++rounds;
    } while (rounds < 3 || std::chrono::duration<double>(Clock::now() - start).count() < seconds);
  }
};

size_t sink = 0;

int run(const char* label, const std::vector<std::string>& docs, double seconds) {
  size_t bytes = 0;
  for (const std::string& d : docs) bytes += d.size();
  // Every side must accept every document.
  simdjson::dom::parser parser;
  std::string padded;
  auto simd_accepts = [&](const std::string& d) {
    padded.assign(d);
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    simdjson::dom::element e;
    return parser.parse(padded.data(), d.size(), false).get(e) == simdjson::SUCCESS &&
           e.is_object();
  };
  auto count_member = [](void* ctx, const qv::JsonScanMember& m) {
    *static_cast<size_t*>(ctx) += m.value_end;
  };
  for (const std::string& d : docs) {
    if (!qv::scan_json(d, count_member, &sink) || !simd_accepts(d)) {
      std::fprintf(stderr, "a document was refused: %s\n", d.c_str());
      return 1;
    }
  }

  Rounds rounds;
  auto add_kernel = [&](const char* name, qv::JsonScanKernel k) {
    if (!qv::json_scan_kernel_available(k)) return;
    rounds.passes.push_back({name, [&docs, k, count_member] {
                               for (const std::string& d : docs) {
                                 sink += qv::scan_json_with(k, d, count_member, &sink).has_value();
                               }
                             }});
  };
  rounds.passes.push_back({"qv scan_json (widest kernel)", [&] {
                             for (const std::string& d : docs) {
                               sink += qv::scan_json(d, count_member, &sink).has_value();
                             }
                           }});
  add_kernel("qv scan, avx2 kernel", qv::JsonScanKernel::Avx2);
  add_kernel("qv scan, sse2 kernel", qv::JsonScanKernel::Sse2);
  add_kernel("qv scan, machine-word kernel", qv::JsonScanKernel::Word);
  rounds.passes.push_back({"qv parse_json (a whole value)", [&] {
                             for (const std::string& d : docs) sink += qv::parse_json(d).is_object();
                           }});
  rounds.passes.push_back({"simdjson dom parse, padded copy", [&] {
                             for (const std::string& d : docs) sink += simd_accepts(d);
                           }});
  rounds.run(seconds);

  const double peer = rounds.passes.back().best;
  std::printf("%s: %zu documents, %.0f bytes on average; %u hardware threads, one used\n", label,
              docs.size(), static_cast<double>(bytes) / static_cast<double>(docs.size()),
              std::thread::hardware_concurrency());
  std::printf("  %-36s %10s %14s\n", "measure", "ns/doc", "simdjson / it");
  for (const auto& p : rounds.passes) {
    std::printf("  %-36s %10.1f %14.2f\n", p.name.c_str(),
                p.best * 1e9 / static_cast<double>(docs.size()), peer / p.best);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  std::printf("simdjson implementation: %s\n",
              std::string(simdjson::get_active_implementation()->name()).c_str());
  for (bool other : {false, true}) {
    std::mt19937_64 rng(7);
    std::vector<std::string> docs;
    for (int i = 0; i < n; ++i) docs.push_back(document(rng, i, other));
    if (int rc = run(other ? "text in other scripts" : "ASCII documents", docs, seconds)) return rc;
  }
  return sink == 42 ? 1 : 0;
}
