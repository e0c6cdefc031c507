// JSON parse and write throughput: our reader and writer against RapidJSON (DOM and
// Writer) and simdjson (DOM), on one generated corpus in one run. Prints MB/s and ratios.
//
// All sides: one thread, the corpus in memory. A parse builds a whole tree of each document
// in a new object (ours also orders each object's keys, which our text form requires; the
// exact RapidJSON row also checks UTF-8 and keeps full float precision, as ours does;
// simdjson reuses one parser and its padded copies). A write makes each document's compact
// text in a new string (the reused row keeps one RapidJSON buffer and copies out of it).
//
//   json_bench [corpus_megabytes (default: 2, then 8)] [seconds_per_measure=0.6]
//              [only: ours-parse|ours-write|rj-parse|rj-write|simdjson-parse]

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"

namespace {

// ---- corpus: documents of 1-4 KB with strings, nested objects, arrays, ints, floats ----

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  uint64_t next() { return rng_(); }
  int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::string word() {
    static const char* kWords[] = {"alpha", "bravo", "charlie", "delta",  "echo",  "foxtrot",
                                   "golf",  "hotel", "india",   "juliet", "kilo",  "lima",
                                   "mike",  "name",  "price",   "tags",   "id",    "created_at",
                                   "score", "owner", "region",  "status", "count", "items"};
    return kWords[below(sizeof(kWords) / sizeof(kWords[0]))];
  }

  void string_value(std::string& out) {
    out.push_back('"');
    int words = 1 + below(12);
    for (int i = 0; i < words; ++i) {
      if (i) out.push_back(' ');
      out += word();
    }
    int r = below(20);
    if (r == 0) out += "\\n\\\"quoted\\\"";          // escapes
    if (r == 1) out += " caf\xc3\xa9 \xe2\x82\xac";  // UTF-8
    if (r == 2) out += " \\u00e9t\\u00e9";           // unicode escapes
    out.push_back('"');
  }

  void number(std::string& out) {
    char buf[40];
    int r = below(4);
    if (r == 0) {
      snprintf(buf, sizeof buf, "%d", below(1000));
    } else if (r == 1) {
      snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(next() >> below(64)));
    } else if (r == 2) {
      snprintf(buf, sizeof buf, "-%d", below(100000));
    } else {
      double d = static_cast<double>(next() % 10000000) / 1000.0;
      snprintf(buf, sizeof buf, "%.17g", d * (below(2) ? 1 : -1));
    }
    out += buf;
  }

  void value(std::string& out, int depth) {
    int r = below(depth >= 4 ? 6 : 10);
    switch (r) {
      case 0:
      case 1:
      case 2:
        string_value(out);
        return;
      case 3:
      case 4:
        number(out);
        return;
      case 5:
        out += below(3) == 0 ? "null" : (below(2) ? "true" : "false");
        return;
      case 6:
      case 7:
        array(out, depth + 1);
        return;
      default:
        object(out, depth + 1);
    }
  }

  void array(std::string& out, int depth) {
    out.push_back('[');
    int n = below(8);
    bool numeric = below(3) == 0;  // vectors of numbers are common in documents
    if (numeric) n = 4 + below(16);
    for (int i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      if (numeric) {
        number(out);
      } else {
        value(out, depth);
      }
    }
    out.push_back(']');
  }

  // Keys in generation order: most are not sorted, as in documents from users.
  void object(std::string& out, int depth) {
    out.push_back('{');
    int n = 1 + below(8);
    for (int i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      out.push_back('"');
      out += word();
      out += std::to_string(i);
      out += "\":";
      value(out, depth);
    }
    out.push_back('}');
  }

  std::string document() {
    size_t target = 1024 + static_cast<size_t>(below(3072));
    std::string out = "{";
    for (int i = 0; out.size() < target; ++i) {
      if (i) out.push_back(',');
      out += "\"f" + std::to_string(i) + word() + "\":";
      object(out, 1);
    }
    out.push_back('}');
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

using Clock = std::chrono::steady_clock;

// Runs `pass` (one pass over the corpus, returning bytes processed) repeatedly for about
// `seconds`, and returns the best pass's MB/s.
// Runs every registered pass (one pass over the corpus, returning the bytes processed) in
// turn, round after round for about `seconds` in all, and keeps each pass's best MB/s.
// Interleaving the rounds keeps the ratios fair when the machine's load drifts.
class Rounds {
 public:
  explicit Rounds(std::string only) : only_(std::move(only)) {}
  void add(std::string name, std::function<size_t()> pass) {
    if (!name.starts_with(only_)) return;
    passes_.push_back({std::move(name), std::move(pass), 0.0});
  }
  void run(double seconds) {
    auto start = Clock::now();
    int rounds = 0;
    do {
      for (Pass& p : passes_) {
        auto t0 = Clock::now();
        size_t bytes = p.fn();
        double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        p.best = std::max(p.best, static_cast<double>(bytes) / dt / 1e6);
      }
      ++rounds;
    } while (rounds < 3 || std::chrono::duration<double>(Clock::now() - start).count() < seconds);
  }
  // MB/s of a pass, or 0 when it did not run.
  double best(const std::string& name) const {
    for (const Pass& p : passes_) {
      if (p.name == name) return p.best;
    }
    return 0;
  }

 private:
  struct Pass {
    std::string name;
    std::function<size_t()> fn;
    double best;
  };
  std::string only_;
  std::vector<Pass> passes_;
};

size_t sink = 0;  // keeps results observable

// One corpus of about `megabytes`, every measure; returns non-zero on a failed check.
int run_corpus(double megabytes, double seconds, const std::string& only) {
  Gen gen(20240611);
  std::vector<std::string> docs;
  size_t corpus_bytes = 0;
  while (corpus_bytes < static_cast<size_t>(megabytes * 1e6)) {
    docs.push_back(gen.document());
    corpus_bytes += docs.back().size();
  }
  std::vector<simdjson::padded_string> padded;
  padded.reserve(docs.size());
  for (const auto& d : docs) padded.emplace_back(d);

  // Sanity: every engine accepts the corpus, and ours round-trips it.
  std::vector<qv::JsonValue> values;
  values.reserve(docs.size());
  for (const auto& d : docs) values.push_back(qv::parse_json(d));
  for (size_t i = 0; i < docs.size(); i += 97) {
    if (qv::parse_json(qv::write_json_value(values[i])) != values[i]) {
      std::fprintf(stderr, "round trip failed for document %zu\n", i);
      return 1;
    }
  }
  std::vector<std::unique_ptr<rapidjson::Document>> rj_docs;
  for (const auto& d : docs) {
    auto doc = std::make_unique<rapidjson::Document>();
    doc->Parse(d.data(), d.size());
    if (doc->HasParseError()) {
      std::fprintf(stderr, "rapidjson refused a document\n");
      return 1;
    }
    rj_docs.push_back(std::move(doc));
  }

  Rounds rounds(only);
  rounds.add("ours-parse", [&]() -> size_t {
    size_t bytes = 0;
    for (const auto& d : docs) {
      qv::JsonValue v = qv::parse_json(d);
      sink += v.is_object();
      bytes += d.size();
    }
    return bytes;
  });
  rounds.add("rj-parse", [&]() -> size_t {
    size_t bytes = 0;
    for (const auto& d : docs) {
      rapidjson::Document doc;
      doc.Parse(d.data(), d.size());
      sink += doc.IsObject();
      bytes += d.size();
    }
    return bytes;
  });
  rounds.add("rj-parse-exact", [&]() -> size_t {
    size_t bytes = 0;
    for (const auto& d : docs) {
      rapidjson::Document doc;
      doc.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(
          d.data(), d.size());
      sink += doc.IsObject();
      bytes += d.size();
    }
    return bytes;
  });
  simdjson::dom::parser parser;
  rounds.add("simdjson-parse", [&]() -> size_t {
    size_t bytes = 0;
    for (const auto& p : padded) {
      simdjson::dom::element e;
      if (parser.parse(p).get(e) == simdjson::SUCCESS) sink += e.is_object();
      bytes += p.size();
    }
    return bytes;
  });

  rounds.add("ours-write", [&]() -> size_t {
    size_t bytes = 0;
    for (const auto& v : values) {
      std::string text = qv::write_json_value(v);
      bytes += text.size();
    }
    return bytes;
  });
  rounds.add("rj-write", [&]() -> size_t {
    size_t bytes = 0;
    for (const auto& doc : rj_docs) {
      rapidjson::StringBuffer buf;
      rapidjson::Writer<rapidjson::StringBuffer> w(buf);
      doc->Accept(w);
      bytes += buf.GetSize();
    }
    return bytes;
  });

  rapidjson::StringBuffer reused;
  rounds.add("rj-write-reused", [&]() -> size_t {
    size_t bytes = 0;
    for (const auto& doc : rj_docs) {
      reused.Clear();
      rapidjson::Writer<rapidjson::StringBuffer> w(reused);
      doc->Accept(w);
      std::string text(reused.GetString(), reused.GetSize());
      bytes += text.size();
    }
    return bytes;
  });

  rounds.run(seconds * 7);
  double ours_parse = rounds.best("ours-parse"), rj_parse = rounds.best("rj-parse"),
         rj_parse_exact = rounds.best("rj-parse-exact"), simd_parse = rounds.best("simdjson-parse"),
         ours_write = rounds.best("ours-write"), rj_write = rounds.best("rj-write"),
         rj_write_reused = rounds.best("rj-write-reused");

  std::printf("corpus: %zu documents, %.2f MB (1-4 KB each); %u hardware threads, one used\n",
              docs.size(), static_cast<double>(corpus_bytes) / 1e6,
              std::thread::hardware_concurrency());
  std::printf("%-46s %10s %14s\n", "measure", "MB/s", "ours / peer");
  std::printf("%-46s %10.1f %14s\n", "parse: qv parse_json -> JsonValue", ours_parse, "");
  std::printf("%-46s %10.1f %14.2f\n", "parse: RapidJSON Document::Parse", rj_parse,
              ours_parse / rj_parse);
  std::printf("%-46s %10.1f %14.2f\n", "parse: RapidJSON (full precision + UTF-8 check)",
              rj_parse_exact, ours_parse / rj_parse_exact);
  std::printf("%-46s %10.1f %14.2f\n", "parse: simdjson dom::parser", simd_parse,
              ours_parse / simd_parse);
  std::printf("%-46s %10.1f %14s\n", "write: qv write_json_value", ours_write, "");
  std::printf("%-46s %10.1f %14.2f\n", "write: RapidJSON Writer<StringBuffer>", rj_write,
              ours_write / rj_write);
  std::printf("%-46s %10.1f %14.2f\n", "write: RapidJSON, one StringBuffer reused", rj_write_reused,
              ours_write / rj_write_reused);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // By default two corpora: one whose parsed trees mostly stay in cache, and one that
  // does not, where the measures become bound by memory traffic.
  std::vector<double> sizes = {2.0, 8.0};
  if (argc > 1) sizes = {std::atof(argv[1])};
  double seconds = argc > 2 ? std::atof(argv[2]) : 0.6;
  // For profiling one side: "ours-parse" or "ours-write" run only that measure.
  std::string only = argc > 3 ? argv[3] : "";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) std::printf("\n");
    if (int rc = run_corpus(sizes[i], seconds, only)) return rc;
  }
  return sink == 42 ? 1 : 0;
}
