// The put path that scans the text instead of parsing it must store exactly what the
// parsed path stores, and refuse exactly what the reader refuses.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/document_batch.h"
#include "core/json_members.h"
#include "core/large_page_allocator.h"
#include "core/stored_text.h"

namespace qv {
namespace {

using testing_core::stored;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

// Object texts whose top-level and nested members play with what put reads: system keys
// present, repeated, escaped, nested or inside strings, and "_collection" of every kind.
class ObjectMaker {
 public:
  explicit ObjectMaker(uint32_t seed) : rng_(seed) {}

  std::string object() {
    static const char* kKeys[] = {"\"_id\"",
                                  "\"_key\"",
                                  "\"_collection\"",
                                  "\"_created_unix\"",
                                  "\"_updated_unix\"",
                                  "\"\\u005fid\"",
                                  "\"_coll\\u0065ction\"",
                                  "\"a\"",
                                  "\"_\"",
                                  "\"\"",
                                  "\"n\\\"ame\""};
    static const char* kValues[] = {"1",           "-2.5e3",
                                    "\"x\"",       "\"c\\u00e9\"",
                                    "\"people\"",  "null",
                                    "true",        "[]",
                                    "{\"_id\":1}", "[{\"_key\":\"k\"}]",
                                    "\"_id\"",     "\"\\\"_id\\\":1\"",
                                    "17e2",        "{\"a\":{\"_collection\":\"z\"}}"};
    static const char* kSpaces[] = {"", "", " ", "\n  ", "\t"};
    std::string out = kSpaces[pick(5)];
    out += '{';
    int n = pick(6);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += kSpaces[pick(5)];
      out += kKeys[pick(11)];
      out += kSpaces[pick(5)];
      out += ':';
      out += kSpaces[pick(5)];
      out += kValues[pick(14)];
      out += kSpaces[pick(5)];
    }
    out += '}';
    out += kSpaces[pick(5)];
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::mt19937 rng_;
};

// What put stored before the scanning path existed: the caller's text with the system keys
// set by set_top_level_members, in put's order.
std::string reference_text(std::string_view slug, std::string_view text, int64_t now) {
  JsonValue v = parse_json(text);
  std::string now_text = format_i64(now), id_text, key_text;
  std::vector<MemberEdit> edits = {{"_updated_unix", now_text}};
  if (v.get("_created_unix") == nullptr) edits.push_back({"_created_unix", now_text});
  if (v.get("_id") == nullptr) {
    write_json_string(slug, id_text);
    edits.push_back({"_id", id_text});
  }
  if (v.get("_key") == nullptr) {
    size_t slash = slug.find('/');
    write_json_string(slash == std::string_view::npos ? slug : slug.substr(slash + 1), key_text);
    edits.push_back({"_key", key_text});
  }
  return set_top_level_members(text, edits).value();
}

TEST(DocumentPut, ScannedPathStoresWhatTheParsedPathStores) {
  ObjectMaker maker(77);
  Database scanned, parsed;
  for (int i = 0; i < 5000; ++i) {
    // The clock moves now and then: what a put keeps of one reading must follow it.
    const int64_t now = 1700000000123 + i / 7;
    scanned.now_override = parsed.now_override = now;
    // Slugs with something to escape, with none (only quoted where put adds them), with
    // non-ASCII bytes, and without a collection prefix (the key is the whole slug).
    static const char* kSlugs[] = {"c{}/d\"{}", "c{}/d{}", "c{}/d\u00e9{}", "c{}d{}"};
    std::string slug = fmt::format(fmt::runtime(kSlugs[i % 4]), i % 3, i);
    std::string text = maker.object();
    scanned.put(slug, text);
    parsed.apply_put(slug, text, parse_json(text));
    ASSERT_EQ(stored(scanned, slug), stored(parsed, slug)) << text;
    ASSERT_EQ(stored(scanned, slug), reference_text(slug, text, now)) << text;
    NodeRef a = scanned.node(seahash(slug)), b = parsed.node(seahash(slug));
    ASSERT_EQ(a->collection, b->collection) << text;
  }
  // Collections, names and members agree as a whole.
  ASSERT_EQ(scanned.collections.size(), parsed.collections.size());
  for (const auto& [h, members] : parsed.collections) {
    EXPECT_EQ(scanned.collection_members(h), parsed.collection_members(h));
    EXPECT_EQ(scanned.collection_name(h), parsed.collection_name(h));
  }
}

TEST(DocumentPut, RefusesWhatTheReaderRefusesWithItsMessage) {
  Database db;
  db.put("k", "{}");
  const std::string before = stored(db, "k");
  for (std::string text : {"", "{", "{\"a\":1,}", "{\"a\":\"\xff\"}", "{\"a\":1e999}",
                           "{\"a\":[1,2}", "{} {}", "{\"a\":\"\\ud800\"}"}) {
    std::string expected = error_of([&] { parse_json(text); });
    ASSERT_NE(expected, "<no error>") << text;
    EXPECT_EQ(error_of([&] { db.put("k", text); }), expected) << text;
  }
  EXPECT_EQ(error_of([&] { db.put("k", "[1]"); }), "payload must be a JSON object");
  EXPECT_EQ(error_of([&] { db.put("k", " \"s\" "); }), "payload must be a JSON object");
  EXPECT_EQ(stored(db, "k"), before);
  EXPECT_EQ(db.nodes.size(), 1u);
}

TEST(DocumentPut, BatchStopsAtTheFirstRefusal) {
  Database db;
  std::vector<std::array<std::string_view, 2>> pairs = {
      {"a", R"({"v":1})"}, {"b", R"({"v":2})"}, {"c", R"({"v":)"}, {"d", R"({"v":4})"}};
  EXPECT_EQ(error_of([&] { put_documents(db, pairs); }), error_of([] { parse_json(R"({"v":)"); }));
  EXPECT_NE(stored(db, "a"), "<none>");
  EXPECT_NE(stored(db, "b"), "<none>");
  EXPECT_EQ(stored(db, "c"), "<none>");
  EXPECT_EQ(stored(db, "d"), "<none>");

  // Far more documents than the loop fetches ahead, with repeats: each slug ends with its
  // last text.
  std::vector<std::string> slugs, texts;
  for (int i = 0; i < 300; ++i) {
    slugs.push_back(fmt::format("s/{}", i % 120));
    texts.push_back(fmt::format(R"({{"i":{}}})", i));
  }
  std::vector<std::array<std::string_view, 2>> many;
  for (size_t i = 0; i < slugs.size(); ++i) many.push_back({slugs[i], texts[i]});
  Database big;
  big.now_override = 1;
  put_documents(big, many);
  EXPECT_EQ(big.nodes.size(), 120u);
  EXPECT_EQ(stored(big, "s/7"), R"({"i":247,"_updated_unix":1,"_created_unix":1,)"
                                R"("_id":"s/7","_key":"7"})");
}

// The file backing gathers appends written in place as it does copied ones.
TEST(PayloadStore, AppendsWrittenInPlaceReadBackOnBothBackings) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / fmt::format("qv_put_{}", ::getpid());
  fs::create_directories(dir);
  PayloadStore memory;
  PayloadStore file = open_rw_data_file((dir / "payloads.bin").string());
  for (PayloadStore* store : {&memory, &file}) {
    std::vector<std::pair<PayloadLocation, std::string>> written;
    for (int i = 0; i < 5000; ++i) {
      std::string text(static_cast<size_t>(100 + i % 400), static_cast<char>('a' + i % 26));
      PayloadLocation loc =
          i % 2 == 0
              ? store->append(text)
              : store->append_with(text.size(), [&](char* out) { text.copy(out, text.size()); });
      written.emplace_back(loc, text);
    }
    store->flush();
    for (const auto& [loc, text] : written) EXPECT_EQ(store->read(loc.offset, loc.length), text);
  }
  EXPECT_EQ(fs::file_size(dir / "payloads.bin"), file.end());
  fs::remove_all(dir);
}

TEST(LargePageAllocator, ServesSmallAndMappedBlocks) {
  LargePageHashMap<std::string, uint64_t> map;
  map.reserve(300000);  // a mapped block
  for (uint64_t i = 0; i < 300000; ++i) map.emplace(fmt::format("k{}", i), i);
  EXPECT_EQ(map.find(absl_view("k123456"))->second, 123456u);
  LargePageHashMap<uint64_t, Node> small;  // heap blocks, grown by rehashing
  for (uint64_t i = 0; i < 1000; ++i) small[i].payload_len = static_cast<uint32_t>(i);
  EXPECT_EQ(small.at(999).payload_len, 999u);
}

}  // namespace
}  // namespace qv
