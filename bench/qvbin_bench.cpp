// Stored-document codecs side by side: qvbin (binary, field ids) against the JSON text
// form, encoding and decoding the same generated documents in one run. Prints MB/s (of
// the JSON text each document stands for, so both columns measure the same data), the
// stored size of each form, and the qvbin/JSON speed ratio.
//
// Both sides run on one thread over documents already in memory. Encode makes the stored
// bytes of each document in a new buffer: compact JSON text, or a whole qvbin document
// (format byte, CRC-32 of the body, tagged value) with the field table already holding the
// keys. Decode turns the stored bytes back into a value (qvbin checks the CRC first); one
// field reads a single top-level member, JSON by a full parse, qvbin by checking the CRC and
// skipping the members before it.
//
//   qvbin_bench [documents=20000] [seconds_per_measure=0.5]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "storage/qvbin.h"

namespace {

// Documents shaped like stored records: a dozen top-level fields, short strings, integers,
// floats, a tag list and a small nested object, keys drawn from a fixed vocabulary.
std::string make_document(std::mt19937_64& rng, int i) {
  auto below = [&](uint64_t n) { return rng() % n; };
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta",  "echo", "foxtrot",
                                 "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
  auto words = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) {
      if (k) s += ' ';
      s += kWords[below(12)];
    }
    return s;
  };
  char buf[512];
  std::snprintf(
      buf, sizeof buf,
      R"({"_collection":"users","_key":"users/u%07d","name":"User %d","email":"user%d@example.com",)"
      R"("age":%d,"score":%.6f,"active":%s,"balance":%lld,)",
      i, i, i, static_cast<int>(below(72) + 18), static_cast<double>(below(1000000)) / 7.0,
      below(2) ? "true" : "false", static_cast<long long>(below(2000000)) - 1000000);
  std::string d = buf;
  d += R"("bio":")" + words(static_cast<int>(4 + below(20))) + R"(",)";
  d += R"("tags":[)";
  for (int k = 0, n = static_cast<int>(below(6)); k < n; ++k) {
    if (k) d += ',';
    d += '"' + words(1) + '"';
  }
  std::snprintf(buf, sizeof buf,
                R"(],"address":{"city":"%s","zip":"%05d","geo":{"lat":%.5f,"lon":%.5f}},)"
                R"("history":[%d,%d,%d],"note":null})",
                kWords[below(12)], static_cast<int>(below(99999)),
                static_cast<double>(below(180000)) / 1000.0 - 90.0,
                static_cast<double>(below(360000)) / 1000.0 - 180.0, static_cast<int>(below(100)),
                static_cast<int>(below(100)), static_cast<int>(below(100)));
  d += buf;
  return d;
}

// Best of several timed rounds, each repeating fn until `seconds` have passed; returns
// seconds per call of fn.
double measure(const std::function<void()>& fn, double seconds) {
  using clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    int reps = 0;
    auto start = clock::now();
    double elapsed;
    do {
      fn();
      ++reps;
      elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < seconds / 3);
    best = std::min(best, elapsed / reps);
  }
  return best;
}

volatile size_t g_sink;

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  double secs = argc > 2 ? std::atof(argv[2]) : 0.5;

  std::mt19937_64 rng(42);
  std::vector<std::string> texts;
  std::vector<qv::JsonValue> values;
  size_t text_bytes = 0;
  for (int i = 0; i < n; ++i) {
    texts.push_back(qv::write_json_value(qv::parse_json(make_document(rng, i))));
    values.push_back(qv::parse_json(texts.back()));
    text_bytes += texts.back().size();
  }
  qv::FieldTable table;
  std::vector<std::string> docs;
  size_t qvbin_bytes = 0;
  for (const auto& v : values) {
    docs.push_back(*qv::qvbin_encode_document(v, table));
    qvbin_bytes += docs.back().size();
  }
  // Both forms must hold the same values.
  for (int i = 0; i < n; ++i) {
    if (!(*qv::qvbin_decode(docs[i], table) == values[i])) {
      std::fprintf(stderr, "round trip mismatch at document %d\n", i);
      return 1;
    }
  }

  auto json_encode = [&] {
    size_t s = 0;
    for (const auto& v : values) s += qv::write_json_value(v).size();
    g_sink = s;
  };
  // What a stored document costs: the format byte, the CRC-32 and a buffer of its own, as
  // the checkpoint writes each record (the JSON side likewise makes a new text each time).
  auto qvbin_encode = [&] {
    size_t s = 0;
    qv::FieldTable t = table;  // the keys are known, as after the first checkpoint
    for (const auto& v : values) s += qv::qvbin_encode_document(v, t)->size();
    g_sink = s;
  };
  auto json_decode = [&] {
    size_t s = 0;
    for (const auto& t : texts) s += qv::parse_json(t).as_object().size();
    g_sink = s;
  };
  auto qvbin_decode = [&] {
    size_t s = 0;
    for (const auto& d : docs) s += qv::qvbin_decode(d, table)->as_object().size();
    g_sink = s;
  };
  // One top-level field, as a field-index build or a filter reads it.
  auto json_field = [&] {
    size_t s = 0;
    for (const auto& t : texts) s += qv::parse_json(t).get("email") != nullptr;
    g_sink = s;
  };
  auto qvbin_field = [&] {
    size_t s = 0;
    for (const auto& d : docs) s += qv::qvbin_get_field(d, "email", table).has_value();
    g_sink = s;
  };

  std::printf(
      "qvbin vs JSON text: %d documents, %.2f MB as JSON text, %.2f MB as qvbin "
      "(%.2fx of the text); nproc=%u, one thread\n",
      n, text_bytes / 1e6, qvbin_bytes / 1e6,
      static_cast<double>(qvbin_bytes) / static_cast<double>(text_bytes),
      std::thread::hardware_concurrency());
  std::printf("%-26s %12s %12s %14s\n", "operation", "JSON MB/s", "qvbin MB/s", "qvbin speed-up");
  struct Row {
    const char* name;
    std::function<void()> json, qvbin;
  } rows[] = {
      {"encode", json_encode, qvbin_encode},
      {"decode (whole document)", json_decode, qvbin_decode},
      {"read one field", json_field, qvbin_field},
  };
  for (const auto& r : rows) {
    double tj = measure(r.json, secs);
    double tq = measure(r.qvbin, secs);
    std::printf("%-26s %12.1f %12.1f %13.2fx\n", r.name, text_bytes / tj / 1e6,
                text_bytes / tq / 1e6, tj / tq);
  }
  return 0;
}
