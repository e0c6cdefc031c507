// A batch of puts into an empty database fills the signature index and the GIN stores once
// its puts are applied, in runs on the data-parallel pool: what it makes is what entering
// the documents one by one makes, entry for entry and posting for posting.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/document_batch.h"
#include "core/gist_index.h"
#include "text/gin_store.h"
#include "case_rounds.h"

namespace qv {
namespace {

using Docs = std::vector<std::pair<std::string, std::string>>;  // (slug, text)

// Every entry in the order the index holds them (paths in the order they were named, each
// path's entries by slot), each checked against the lookups by id.
std::string ordered_dump(const GistIndex& index) {
  std::string out;
  index.for_each_entry([&](const GistPathIndex& p, const GistEntry& e) {
    EXPECT_EQ(index.entry(p, e.id), &e) << p.path << " " << e.id;
    out += fmt::format("{} {} {:x}:{:x} {}\n", p.path, e.id, e.sig.lo, e.sig.hi, p.text(e));
  });
  return out;
}

// The same entries sorted: what any order of entering the documents gives.
std::string sorted_dump(const GistIndex& index) {
  std::vector<std::string> lines;
  index.for_each_entry([&](const GistPathIndex& p, const GistEntry& e) {
    lines.push_back(fmt::format("{} {} {:x}:{:x} {}", p.path, e.id, e.sig.lo, e.sig.hi, p.text(e)));
  });
  std::sort(lines.begin(), lines.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The ids under each term, whatever numbers the store gave them.
std::map<uint32_t, std::set<uint64_t>> postings_by_id(const GinStore& store) {
  std::map<uint32_t, std::set<uint64_t>> out;
  for (const auto& [term, bm] : store.terms) {
    for (uint32_t dense : bm) out[term].insert(store.doc_ids.at(dense));
  }
  return out;
}

std::string portable_bytes(const RoaringBitmap& bm) {
  std::string bytes(bm.getSizeInBytes(true), '\0');
  bm.write(bytes.data(), true);
  return bytes;
}

// Empty of "" when the two stores hold the same numbers and the same postings, down to the
// bytes of every bitmap; else what differs.
std::string store_difference(const GinStore& a, const GinStore& b) {
  if (a.doc_ids != b.doc_ids) return "document numbers differ";
  if (a.num_docs != b.num_docs) return "document counts differ";
  if (!(a.live == b.live)) return "held numbers differ";
  for (const auto& [id, dense] : a.dense_of) {
    auto it = b.dense_of.find(id);
    if (it == b.dense_of.end() || it->second != dense) return fmt::format("number of id {}", id);
  }
  if (a.dense_of.size() != b.dense_of.size()) return "numbered ids differ";
  if (a.terms.size() != b.terms.size()) return "term counts differ";
  for (const auto& [term, bm] : a.terms) {
    auto it = b.terms.find(term);
    if (it == b.terms.end()) return fmt::format("term {} missing", term);
    if (portable_bytes(bm) != portable_bytes(it->second)) return fmt::format("term {}", term);
  }
  return "";
}

// A database with the signature index built over nothing and table t declaring GIN on
// "body", as CREATE INDEX ON t USING gist (body) leaves it.
std::unique_ptr<Database> declared_db() {
  auto db = std::make_unique<Database>();
  TableSchema schema;
  schema.collection = "t";
  schema.indexes = IndexHint::default_for_table();
  schema.indexes.fulltext.push_back("body");
  db->schemas.emplace("t", std::move(schema));
  db->build_gist_index();
  return db;
}

class ForcedRuns {
 public:
  explicit ForcedRuns(bool on) {
    if (on) setenv("QV_FORCE_PARALLEL_SCAN", "1", 1);
  }
  ~ForcedRuns() { unsetenv("QV_FORCE_PARALLEL_SCAN"); }
};

// The one document the batches here are made to meet, and the error it ends a batch with.
// Any other error is a finding, even when every road raises it: it escapes the test.
constexpr std::string_view kNotJson = "{not json";
constexpr std::string_view kNotJsonError = "key must be a string at line 1 column 2";

bool refused_as_meant(const JsonError& e) { return e.what() == kNotJsonError; }

// The documents as put_many puts them: index work deferred to the batch's end, and a refused
// document ending the batch with the ones before it stored.
std::unique_ptr<Database> put_as_batch(const Docs& docs, bool forced_runs) {
  ForcedRuns forced(forced_runs);
  auto db = declared_db();
  std::vector<std::array<std::string_view, 2>> pairs;
  for (const auto& [slug, text] : docs) pairs.push_back({slug, text});
  db->defer_index = 1;
  try {
    put_documents(*db, pairs, nullptr);
  } catch (const JsonError& e) {
    if (!refused_as_meant(e)) throw;
  }
  db->flush_deferred_indexes();
  return db;
}

// The same documents put one at a time, each kept in the indexes as it is stored.
std::unique_ptr<Database> put_one_by_one(const Docs& docs) {
  auto db = declared_db();
  for (const auto& [slug, text] : docs) {
    try {
      db->put(slug, text);
    } catch (const JsonError& e) {
      if (!refused_as_meant(e) || text != kNotJson) throw;
      break;
    }
  }
  return db;
}

// Empty when the batch, in runs of a few documents and in one run, fills the indexes as
// putting the documents one by one does; else what differs. `stored`, when given, receives
// the number of documents the one-by-one road stored.
std::string batch_difference(const Docs& docs, size_t* stored = nullptr) {
  std::unique_ptr<Database> runs = put_as_batch(docs, true);
  std::unique_ptr<Database> whole = put_as_batch(docs, false);
  std::unique_ptr<Database> single = put_one_by_one(docs);
  if (stored != nullptr) *stored = single->document_count();
  std::set<std::string> slugs;
  bool repeated = false;
  for (const auto& [slug, text] : docs) repeated = repeated || !slugs.insert(slug).second;

  for (Database* db : {runs.get(), whole.get()}) {
    const char* road = db == runs.get() ? "runs" : "one run";
    if (db->document_count() != single->document_count()) return fmt::format("{}: documents", road);
    // A key put twice leaves the index to a build from the stored documents, in their
    // order: the entries agree, not their order.
    const bool same_order = !repeated;
    if (same_order ? ordered_dump(db->gist_index) != ordered_dump(single->gist_index)
                   : sorted_dump(db->gist_index) != sorted_dump(single->gist_index)) {
      return fmt::format("{}: signature index\n{}\none by one:\n{}", road,
                         ordered_dump(db->gist_index), ordered_dump(single->gist_index));
    }
    if (sorted_dump(db->gist_index) != [&] {
          GistIndex kept = std::move(db->gist_index);
          db->build_gist_index();
          std::string fresh = sorted_dump(db->gist_index);
          db->gist_index = std::move(kept);
          return fresh;
        }()) {
      return fmt::format("{}: signature index differs from a fresh build", road);
    }
    auto store = db->gin_indexes.find("body");
    auto want = single->gin_indexes.find("body");
    if ((store == db->gin_indexes.end()) != (want == single->gin_indexes.end())) {
      return fmt::format("{}: GIN store made {} ", road, store != db->gin_indexes.end());
    }
    if (store == db->gin_indexes.end()) continue;
    if (postings_by_id(store->second) != postings_by_id(want->second)) {
      return fmt::format("{}: GIN postings", road);
    }
    if (repeated) continue;
    // One builder fed the stored documents' texts in put order: the serial build.
    std::vector<std::string> texts;
    std::vector<GinDocument> items;
    for (const auto& [slug, text] : docs) {
      if (!db->has_node(seahash(slug))) break;
      std::optional<JsonValue> v = db->node_payload(seahash(slug));
      const JsonValue* body = v ? v->get("body") : nullptr;
      if (body != nullptr && body->is_string()) texts.push_back(body->as_string());
      else texts.emplace_back();
    }
    for (size_t i = 0; i < texts.size(); ++i) items.emplace_back(seahash(docs[i].first), texts[i]);
    GinStore serial = GinStore::build(items, "body");
    if (std::string diff = store_difference(store->second, serial); !diff.empty()) {
      return fmt::format("{}: GIN store against the serial build: {}", road, diff);
    }
  }
  return "";
}

TEST(GistBatchBuild, RunsJoinIntoWhatOneByOneMakes) {
  // Paths named first in a later run, a key that spells another's path, "_id" and "_key"
  // given or added, texts under three characters, a body that is no text, another table.
  const Docs docs = {
      {"t/a", R"({"_collection":"t","body":"the fox","tags":["alpha","xy"]})"},
      {"t/b", R"({"_collection":"t","body":"ÉCOLE río","a":{"b":"nested"},"a.b":"dotted"})"},
      {"u/c", R"({"_collection":"u","body":"other table","_key":"given"})"},
      {"t/d", R"({"_collection":"t","body":7,"late":"first met here"})"},
      {"t/e", R"({"_collection":"t","_id":"explicit","body":"ab"})"},
      {"t/f", R"({"_collection":"t","body":"the fox again","late":"and again"})"},
      {"t/g", R"({"_collection":"t","tags":["one","two","three","four"]})"},
  };
  EXPECT_EQ(batch_difference(docs), "");
  // A failed put half-way: the documents before it are indexed, nothing after it.
  Docs failing = docs;
  failing.insert(failing.begin() + 4, {"t/bad", "{not json"});
  EXPECT_EQ(batch_difference(failing), "");
  // A key put twice: the batch leaves its indexes to builds from the stored documents.
  Docs twice = docs;
  twice.push_back({"t/a", R"({"_collection":"t","body":"replaced text"})"});
  EXPECT_EQ(batch_difference(twice), "");
}

// Random batches compared on both roads; a failure is cut down to the fewest documents that
// still show it.
TEST(GistBatchBuild, RandomBatchesJoinIntoWhatOneByOneMakes) {
  // A fixed count of batches; QV_LONG_RANDOM soaks two minutes instead.
  testing::CaseRounds rounds(
      2000, std::getenv("QV_LONG_RANDOM") ? std::optional<double>(120) : std::nullopt);
  size_t batches = 0, stored = 0;
  for (uint32_t seed = 1; rounds.next(); ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    static const char* kWords[] = {"ab", "abc", "Hello", "ÉCOLE", "xyz", "Σίσυφος", "fox", ""};
    auto word = [&]() -> std::string {
      if (pick(20) == 0) return std::string(50 + pick(3000), static_cast<char>('a' + pick(3)));
      return kWords[pick(std::size(kWords))];
    };
    auto doc = [&]() -> std::string {
      if (pick(60) == 0) return std::string(kNotJson);
      std::vector<std::string> members;
      members.push_back(fmt::format(R"("_collection":"{}")", pick(4) ? "t" : "u"));
      if (pick(4)) members.push_back(fmt::format(R"("body":"{} {}")", word(), word()));
      if (pick(8) == 0) members.push_back(R"("body":5)");
      if (pick(3) == 0) members.push_back(fmt::format(R"("a":{{"b":"{}"}})", word()));
      if (pick(4) == 0) members.push_back(fmt::format(R"("a.b":"{}")", word()));
      if (pick(2)) {
        std::vector<std::string> items;
        for (size_t i = pick(6); i > 0; --i) items.push_back(fmt::format(R"("{}")", word()));
        members.push_back(fmt::format(R"("x":[{}])", fmt::join(items, ",")));
      }
      if (pick(3) == 0) members.push_back(fmt::format(R"("k{}":"{}")", pick(40), word()));
      if (pick(6) == 0) members.push_back(fmt::format(R"("_key":"{}")", word()));
      if (pick(8) == 0) members.push_back(R"("_id":"explicit")");
      return fmt::format("{{{}}}", fmt::join(members, ","));
    };
    Docs docs;
    const bool repeats = pick(5) == 0;
    for (size_t i = 0, n = 1 + pick(40); i < n; ++i) {
      size_t k = repeats ? pick(n) : i;
      docs.emplace_back(fmt::format("{}/d{}", pick(4) ? "t" : "u", k), doc());
    }
    size_t kept = 0;
    const bool alike = batch_difference(docs, &kept).empty();
    ++batches;
    stored += kept;
    if (alike) continue;
    for (size_t i = docs.size(); i-- > 0;) {
      Docs fewer = docs;
      fewer.erase(fewer.begin() + static_cast<ptrdiff_t>(i));
      if (!batch_difference(fewer).empty()) docs = std::move(fewer);
    }
    std::string listing;
    for (const auto& [slug, text] : docs) listing += fmt::format("  {{\"{}\", R\"({})\"}},\n", slug, text);
    FAIL() << "seed " << seed << ": " << batch_difference(docs) << "\nbatch:\n" << listing;
  }
  // Batches that store nothing agree on nothing. A floor, not a target: the batches store
  // about 16 documents each on average, past the refusals that cut some short.
  EXPECT_GE(stored, 5 * batches) << batches << " batches";
}

}  // namespace
}  // namespace qv
