// The trigram signature index: the paths a document's strings are filed under, the 96-bit
// signatures, and an index kept up by put and remove that equals one built anew.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <random>

#include "common/json_reader.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/document_batch.h"
#include "core/gist_index.h"
#include "text/trigrams.h"

namespace qv {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// (path, text) of every string leaf, sorted.
Pairs paths_of(std::string_view json) {
  GistPathLists lists;
  collect_field_paths(parse_json(json), "", lists, 7);
  Pairs out;
  for (const auto& [path, list] : lists) {
    for (const auto& [id, text] : list) {
      EXPECT_EQ(id, 7u);
      out.emplace_back(path, text);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GistPaths, StringLeavesByPath) {
  struct Case {
    const char* json;
    Pairs want;
  };
  const Case cases[] = {
      {R"({"a":{"b":"xyz"},"c":["hello",5]})", {{"a.b", "xyz"}, {"c[0]", "hello"}}},
      // Numbers, booleans and nulls give nothing; depth has no limit.
      {R"({"n":1,"t":true,"z":null,"d":{"e":[{"f":["deep"]}]}})", {{"d.e[0].f[0]", "deep"}}},
      {R"("top")", {{"<root>", "top"}}},
      {R"(["p","q"])", {{"[0]", "p"}, {"[1]", "q"}}},
      // A short string is still a leaf; the index decides what to keep.
      {R"({"k":"ab","":"empty key"})", {{"", "empty key"}, {"k", "ab"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(paths_of(c.json), c.want);
  }
}

TEST(GistSignatures, BitsOfTrigrams) {
  // Published 32-bit FNV-1a values: "a" 0xe40c292c, "foobar" 0xbf9cf968.
  EXPECT_EQ(trigram_signature_bit("a"), 0xe40c292cu % 96);
  EXPECT_EQ(trigram_signature_bit("foobar"), 0xbf9cf968u % 96);
  // Bits 64..95 live in the low 32 bits of the second word.
  TrigramSignature s;
  s.set_bit(3);
  s.set_bit(64);
  s.set_bit(95);
  EXPECT_EQ(s.lo, uint64_t{1} << 3);
  EXPECT_EQ(s.hi, (uint64_t{1} << 0) | (uint64_t{1} << 31));

  // "abc" pads to " abc ": three trigrams.
  TrigramSignature abc = text_signature("abc");
  std::vector<std::string> grams = {" ab", "abc", "bc "};
  EXPECT_EQ(abc, trigram_set_signature(grams));
  // Plain ASCII takes a path of its own: both paths give the bits of text_trigram_ids.
  for (const char* text : {"abc", "Hello World", "MiXeD 123 !?", "a\tb", "école", "ÉCOLE 5",
                           "日本語テキスト", "x\xffy"}) {
    SCOPED_TRACE(text);
    std::vector<uint32_t> ids;
    text_trigram_ids(text, ids);
    TrigramSignature want;
    for (uint32_t id : ids) want.set_bit(id % 96);
    EXPECT_EQ(text_signature(text), want);
  }
  EXPECT_TRUE(text_signature("ab").empty());
  EXPECT_TRUE(text_signature("").empty());
  // Lower-cased before the trigrams, beyond ASCII too.
  EXPECT_EQ(text_signature("ÉCOLE Σ"), text_signature("école σ"));
  EXPECT_EQ(text_signature("XYZ"), text_signature("xyz"));
  // A text holds the bits of every trigram of a piece it contains.
  EXPECT_TRUE(text_signature("the cathedral").covers(trigram_set_signature(
      std::vector<std::string>{"cat", "ath", "the"})));
  EXPECT_FALSE(TrigramSignature{}.covers(abc));
  EXPECT_TRUE(abc.covers(TrigramSignature{}));
}

// Every path's signatures, texts and count, sorted, for comparing two indexes.
std::string dump(const GistIndex& index) {
  std::vector<std::string> lines;
  for (const auto& [path, p] : index) {
    EXPECT_EQ(p.path, path);
    EXPECT_EQ(p.count, p.signatures.size());
    EXPECT_EQ(p.texts.size(), p.signatures.size());
    for (const auto& [id, sig] : p.signatures) {
      auto t = p.texts.find(id);
      lines.push_back(fmt::format("{} {} {:x}:{:x} {}", path, id, sig.lo, sig.hi,
                                  t == p.texts.end() ? "<none>" : t->second));
    }
  }
  std::sort(lines.begin(), lines.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string fresh_build(Database& db) {
  GistIndex kept = db.gist_index;
  db.build_gist_index();
  std::string out = dump(db.gist_index);
  db.gist_index = std::move(kept);
  return out;
}

TEST(GistIndex, BuildHoldsEveryCollectionAndTextsAsWritten) {
  Database db;
  db.put("a/1", R"({"_collection":"a","name":"Joanne","tags":["Rust","go"],"n":5})");
  db.put("b/2", R"({"_collection":"b","deep":{"x":"ÉCOLE"}})");
  db.build_gist_index();
  ASSERT_TRUE(db.gist_index_built);
  const GistPathIndex& name = db.gist_index.at("name");
  EXPECT_EQ(name.texts.at(seahash("a/1")), "Joanne");
  EXPECT_EQ(name.signatures.at(seahash("a/1")), text_signature("joanne"));
  EXPECT_EQ(db.gist_index.at("tags[0]").texts.at(seahash("a/1")), "Rust");
  EXPECT_FALSE(db.gist_index.contains("tags[1]"));  // "go": under three characters
  EXPECT_EQ(db.gist_index.at("deep.x").texts.at(seahash("b/2")), "ÉCOLE");
  // The keys put adds are strings of the stored document too.
  EXPECT_EQ(db.gist_index.at("_id").texts.at(seahash("b/2")), "b/2");
  EXPECT_FALSE(db.gist_index.contains("_collection"));  // "a" and "b" are too short
  EXPECT_FALSE(db.gist_index.contains("n"));
}

TEST(GistIndex, NotKeptBeforeABuild) {
  Database db;
  db.put("a/1", R"({"name":"Joanne"})");
  db.apply_remove("a/1");
  EXPECT_FALSE(db.gist_index_built);
  EXPECT_TRUE(db.gist_index.empty());
}

// Random puts (new documents and new versions, nested strings, keys that spell a nested
// path, documents with and without "_id"/"_key"), removals and batches after a build: the
// index kept up to date equals a fresh build after every step.
TEST(GistIndex, UpkeepEqualsAFreshBuild) {
  Database db;
  std::mt19937 rng(97);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* kWords[] = {"ab", "abc", "Hello", "ÉCOLE", "ünïcode", "xyz", "Σίσυφος"};
  auto word = [&] { return std::string(kWords[pick(std::size(kWords))]); };
  auto doc = [&](int k) {
    std::string body = fmt::format(R"({{"_collection":"c{}")", k % 3);
    if (pick(2)) body += fmt::format(R"(,"name":"{}")", word());
    if (pick(2)) body += fmt::format(R"(,"a":{{"b":"{}"}})", word());
    if (pick(3) == 0) body += fmt::format(R"(,"a.b":"{}")", word());
    if (pick(2)) body += fmt::format(R"(,"list":["{}",7,"{}"])", word(), word());
    if (pick(4) == 0) body += fmt::format(R"(,"_key":"{}")", word());
    if (pick(4) == 0) body += R"(,"_id":"explicit")";
    return body + "}";
  };
  for (int i = 0; i < 30; ++i) db.put(fmt::format("c{}/k{}", i % 3, i), doc(i));
  db.build_gist_index();
  for (int step = 0; step < 300; ++step) {
    int k = static_cast<int>(pick(40));
    std::string slug = fmt::format("c{}/k{}", k % 3, k);
    switch (pick(4)) {
      case 0:
        db.apply_remove(slug);
        break;
      case 1: {
        std::vector<std::string> texts;
        std::vector<std::array<std::string_view, 2>> pairs;
        std::vector<std::string> slugs;
        for (int j = 0; j < 3; ++j) {
          int m = static_cast<int>(pick(40));
          slugs.push_back(fmt::format("c{}/k{}", m % 3, m));
          texts.push_back(doc(m));
        }
        for (int j = 0; j < 3; ++j) pairs.push_back({slugs[j], texts[j]});
        put_documents(db, pairs, nullptr);
        break;
      }
      default:
        db.put(slug, doc(k));
    }
    std::string kept = dump(db.gist_index);
    ASSERT_EQ(kept, fresh_build(db)) << "step " << step;
  }
  EXPECT_FALSE(db.gist_index.empty());
  // Reindexing one document changes nothing when it is already current, and forgets it
  // when it is gone.
  std::string before = dump(db.gist_index);
  for (int k = 0; k < 40; ++k) gist_index_reindex_node(db, seahash(fmt::format("c{}/k{}", k % 3, k)));
  EXPECT_EQ(dump(db.gist_index), before);
}

}  // namespace
}  // namespace qv
