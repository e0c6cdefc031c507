// The trigram signature index: the paths a document's strings are filed under, the 96-bit
// signatures, and an index kept up by put and remove that equals one built anew.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

#include "common/json_reader.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/document_batch.h"
#include "core/gist_index.h"
#include "text/trigrams.h"
#include "case_rounds.h"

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
    // The one-pass form appends the same ids after what the list held.
    std::vector<uint32_t> appended = {7};
    EXPECT_EQ(append_trigram_ids_signature(text, appended), want);
    ids.insert(ids.begin(), 7);
    EXPECT_EQ(appended, ids);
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

// Every path's entries (signature and text, each read back through the lookups by id),
// sorted, for comparing two indexes; the count of each path is checked against its entries.
std::string dump(const GistIndex& index) {
  std::vector<std::string> lines;
  absl::flat_hash_map<std::string, uint64_t> held;
  index.for_each_entry([&](const GistPathIndex& p, const GistEntry& e) {
    ++held[p.path];
    EXPECT_EQ(index.find(p.path), &p);
    EXPECT_EQ(index.entry(p, e.id), &e);
    lines.push_back(fmt::format("{} {} {:x}:{:x} {}", p.path, e.id, e.sig.lo, e.sig.hi, p.text(e)));
  });
  for (const auto& [path, n] : held) EXPECT_EQ(index.find(path)->count, n) << path;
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
  const GistIndex& gist = db.gist_index;
  EXPECT_EQ(gist.text("name", seahash("a/1")), "Joanne");
  EXPECT_EQ(gist.signature("name", seahash("a/1")), text_signature("joanne"));
  EXPECT_EQ(gist.text("tags[0]", seahash("a/1")), "Rust");
  EXPECT_FALSE(db.gist_index.contains("tags[1]"));  // "go": under three characters
  EXPECT_EQ(gist.text("deep.x", seahash("b/2")), "ÉCOLE");
  // The keys put adds are strings of the stored document too.
  EXPECT_EQ(gist.text("_id", seahash("b/2")), "b/2");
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

// One write of the wider randomized test: a put of one document, a batch, or a removal.
struct Op {
  enum Kind { Put, Batch, Remove } kind;
  std::vector<std::pair<std::string, std::string>> docs;  // (slug, text); a removal's slug only
};

std::string describe(const std::vector<Op>& ops) {
  std::string out;
  for (const Op& op : ops) {
    out += op.kind == Op::Put ? "put" : op.kind == Op::Batch ? "put_many" : "remove";
    for (const auto& [slug, text] : op.docs) {
      out += text.size() <= 120 ? fmt::format(" {} {}", slug, text)
                                : fmt::format(" {} {:.100}…({} bytes)", slug, text, text.size());
    }
    out += "\n";
  }
  return out;
}

// Runs the writes after a build over nothing; true when the kept index then equals a
// fresh build. `filled`, when given, tells whether the kept index holds anything.
bool upkeep_holds(const std::vector<Op>& ops, bool* filled = nullptr) {
  Database db;
  db.build_gist_index();
  for (const Op& op : ops) {
    if (op.kind == Op::Remove) {
      db.apply_remove(op.docs[0].first);
    } else if (op.kind == Op::Put) {
      db.put(op.docs[0].first, op.docs[0].second);
    } else {
      std::vector<std::array<std::string_view, 2>> pairs;
      for (const auto& [slug, text] : op.docs) pairs.push_back({slug, text});
      put_documents(db, pairs, nullptr);
    }
  }
  if (filled != nullptr) *filled = !db.gist_index.empty();
  return dump(db.gist_index) == fresh_build(db);
}

// Wider documents than above: keys that can only collide through an empty key or one with
// "." or "[", arrays long enough that a document fills many paths, one-off keys that leave
// paths behind once their document moves on, and long texts whose replacements leave the
// arenas mostly dead. A failure is cut down to the fewest writes that still show it.
TEST(GistIndex, WiderUpkeepEqualsAFreshBuild) {
  // A fixed count of sequences; QV_LONG_RANDOM soaks two minutes instead.
  testing::CaseRounds rounds(
      400, std::getenv("QV_LONG_RANDOM") ? std::optional<double>(120) : std::nullopt);
  int sequences = 0, filled_ones = 0;
  for (uint32_t seed = 1; rounds.next(); ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    static const char* kWords[] = {"ab", "abc", "Hello", "ÉCOLE", "xyz", "Σί", "İİİ", ""};
    auto word = [&]() -> std::string {
      if (pick(8) == 0) return std::string(50 + pick(20000), static_cast<char>('a' + pick(3)));
      return kWords[pick(std::size(kWords))];
    };
    auto doc = [&] {
      std::vector<std::string> members;
      if (pick(2)) members.push_back(fmt::format(R"("name":"{}")", word()));
      if (pick(3) == 0) members.push_back(fmt::format(R"("":{{"b":"{}","":"{}"}})", word(), word()));
      if (pick(3) == 0) members.push_back(fmt::format(R"("b":"{}")", word()));
      if (pick(3) == 0) members.push_back(fmt::format(R"("x[0]":"{}")", word()));
      if (pick(2)) {
        std::vector<std::string> items;
        for (size_t i = pick(30); i > 0; --i) items.push_back(pick(5) ? fmt::format(R"("{}")", word()) : "1");
        members.push_back(fmt::format(R"("x":[{}])", fmt::join(items, ",")));
      }
      if (pick(2)) members.push_back(fmt::format(R"("once{}":"{}")", pick(5000), word()));
      if (pick(4) == 0) members.push_back(fmt::format(R"("_key":"{}")", word()));
      return fmt::format("{{{}}}", fmt::join(members, ","));
    };
    auto slug = [&] { return fmt::format("c/k{}", pick(12)); };
    std::vector<Op> ops;
    for (int step = 0; step < 150; ++step) {
      Op op{static_cast<Op::Kind>(pick(3)), {}};
      for (size_t n = op.kind == Op::Batch ? 1 + pick(4) : 1; n > 0; --n) op.docs.emplace_back(slug(), doc());
      ops.push_back(std::move(op));
    }
    bool filled = false;
    const bool holds = upkeep_holds(ops, &filled);
    ++sequences;
    filled_ones += filled;
    if (holds) continue;
    for (size_t i = ops.size(); i-- > 0;) {
      std::vector<Op> fewer = ops;
      fewer.erase(fewer.begin() + static_cast<ptrdiff_t>(i));
      if (!upkeep_holds(fewer)) ops = std::move(fewer);
    }
    FAIL() << "seed " << seed << ": the kept index differs from a fresh build after\n"
           << describe(ops);
  }
  // Two empty indexes agree on nothing. A floor, not a target: every sequence of the default
  // run ends with entries kept.
  EXPECT_GE(filled_ones, sequences / 2) << sequences << " sequences";
}

// Churn that the random writes above reach only rarely: a text replaced by longer and
// shorter ones many times over (its arena is copied anew as it fills with dead text), and a
// key that is new on every put (the paths left behind are dropped once they pile up).
TEST(GistIndex, ChurnKeepsTextsAndPaths) {
  Database db;
  db.build_gist_index();
  for (int i = 0; i < 3000; ++i) {
    std::string text(i % 7 == 0 ? 4000 : 10 + i % 50, static_cast<char>('a' + i % 26));
    db.put("c/long", fmt::format(R"({{"t":"{}","n{}":"once"}})", text, i));
    db.put(fmt::format("c/s{}", i % 5), fmt::format(R"({{"t":"word{}"}})", i));
    ASSERT_EQ(db.gist_index.text("t", seahash("c/long")), text) << i;
  }
  EXPECT_FALSE(db.gist_index.contains("n2998"));
  EXPECT_EQ(db.gist_index.text("n2999", seahash("c/long")), "once");
  EXPECT_EQ(db.gist_index.find("t")->count, 6u);
  EXPECT_EQ(dump(db.gist_index), fresh_build(db));
}

}  // namespace
}  // namespace qv
