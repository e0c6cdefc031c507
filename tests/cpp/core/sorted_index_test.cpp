/*
 * Tests the ordered index over one field of a collection: how its keys sort, how a build and later
 * puts and removals fill it, what a range returns, and which tables record a build version. The
 * fixture registers tables "c" and "d"; the tests build an index with index_sorted_fields and read
 * it back through index or walk. The build has to come first, since index looks the entry up with
 * at. Ids under one key stand in the order of their latest put, so the expected vectors depend on
 * the order of the puts.
 */
#include "core/sorted_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/seahash.h"
#include "core/database.h"

namespace qv {
namespace {

// Compares each key with all of them, itself included, so equality and both directions are
// checked. Unlike plain double comparison, the order is total: -0.0 comes before 0.0, and a NaN
// sorts by its sign, below -inf or above inf. The last key starts with byte 0xc3 and must follow
// "b" (0x62), which holds only if bytes compare as unsigned.
TEST(IndexKey, TotalOrderAcrossKinds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Strictly ascending.
  const IndexKey keys[] = {
      IndexKey::null(),       IndexKey::boolean(false),  IndexKey::boolean(true),
      IndexKey::number(-nan), IndexKey::number(-inf),    IndexKey::number(-1.5),
      IndexKey::number(-0.0), IndexKey::number(0.0),     IndexKey::number(1e-300),
      IndexKey::number(2.5),  IndexKey::number(inf),     IndexKey::number(nan),
      IndexKey::str(""),      IndexKey::str("a"),        IndexKey::str("ab"),
      IndexKey::str("b"),     IndexKey::str("\xc3\xa9"),
  };
  constexpr size_t n = std::size(keys);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      EXPECT_EQ(keys[i] <=> keys[j], i <=> j) << i << " vs " << j;
    }
  }
}

class SortedIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.now_override = 1000;
    TableSchema t;
    t.collection = "c";
    t.indexes.range = {"f", "_key"};
    db.schemas.emplace("c", t);
    // Declares no index, so a build for "c" must leave its build versions empty.
    TableSchema other;
    other.collection = "d";
    db.schemas.emplace("d", other);
  }
  // The body is spliced in behind the collection member, so it must be empty or start with a
  // comma: ,"f":5 gives {"_collection":"c","f":5}.
  void put(const std::string& slug, const std::string& body) {
    db.put(slug, R"({"_collection":"c")" + body + "}");
  }
  const SortedIndex& index(const std::string& field) {
    return db.btree_indexes.at(SortedIndexId{seahash("c"), field});
  }
  // (key, ids) pairs in walk order.
  std::vector<std::pair<IndexKey, std::vector<uint64_t>>> walk(const std::string& field) {
    const SortedIndex& ix = index(field);
    // Copies the entries, so the result does not follow later changes to the index.
    return {ix.begin(), ix.end()};
  }
  static uint64_t id(const char* slug) { return seahash(slug); }

  Database db;
};

TEST_F(SortedIndexTest, BuildOrdersKeysNullBoolNumberStr) {
  put("c/five", R"(,"f":5)");
  put("c/half", R"(,"f":2.5)");
  put("c/str", R"(,"f":"x")");
  put("c/null", R"(,"f":null)");
  put("c/none", "");
  put("c/arr", R"(,"f":[1])");
  put("c/true", R"(,"f":true)");
  db.index_sorted_fields("c", "f");
  auto w = walk("f");
  // Seven documents give five keys: the null and the missing field share the null key, and the
  // array gets none.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0], std::make_pair(IndexKey::null(), std::vector{id("c/null"), id("c/none")}));
  EXPECT_EQ(w[1], std::make_pair(IndexKey::boolean(true), std::vector{id("c/true")}));
  EXPECT_EQ(w[2], std::make_pair(IndexKey::number(2.5), std::vector{id("c/half")}));
  EXPECT_EQ(w[3], std::make_pair(IndexKey::number(5), std::vector{id("c/five")}));
  EXPECT_EQ(w[4], std::make_pair(IndexKey::str("x"), std::vector{id("c/str")}));
  // The array holder is in no key but still a member of the collection.
  EXPECT_EQ(db.collection_members(seahash("c"))->size(), 7u);
  EXPECT_EQ(db.schemas.at("c").indexes.build_versions.at("btree:f"), 1u);
  EXPECT_TRUE(db.schemas.at("d").indexes.build_versions.empty());
}

TEST_F(SortedIndexTest, PutsRePutsAndRemovalsKeepTheIndexCurrent) {
  db.index_sorted_fields("c", "f");  // empty collection: empty index, version recorded
  EXPECT_TRUE(index("f").empty());
  EXPECT_EQ(db.schemas.at("c").indexes.build_versions.at("btree:f"), 1u);

  put("c/a", R"(,"f":1)");
  put("c/b", R"(,"f":2)");
  put("c/c", R"(,"f":2)");
  put("c/a", R"(,"f":2)");  // moves to the end of key 2; key 1 disappears
  EXPECT_EQ(walk("f"), (std::vector<std::pair<IndexKey, std::vector<uint64_t>>>{
                           {IndexKey::number(2), {id("c/b"), id("c/c"), id("c/a")}}}));
  put("c/b", R"(,"f":2)");  // same key again: stays once, moves to the end
  EXPECT_EQ(index("f").at(IndexKey::number(2)), (std::vector{id("c/c"), id("c/a"), id("c/b")}));

  db.apply_remove("c/c");
  db.apply_remove("c/a");
  put("c/z", R"(,"f":"s")");
  EXPECT_EQ(walk("f"), (std::vector<std::pair<IndexKey, std::vector<uint64_t>>>{
                           {IndexKey::number(2), {id("c/b")}}, {IndexKey::str("s"), {id("c/z")}}}));
  // Takes the last id under key 2, and the key must go with it instead of staying with an empty
  // list.
  db.apply_remove("c/b");
  EXPECT_FALSE(index("f").contains(IndexKey::number(2)));

  // A document moving to another collection leaves this collection's index.
  db.put("c/z", R"({"_collection":"d","f":"s"})");
  EXPECT_TRUE(index("f").empty());
}

TEST_F(SortedIndexTest, KeyIndexListsPutDocumentsByTheStoredValue) {
  db.index_sorted_fields("c", "_key");
  // "_id" is not among the declared range fields; the index is built and kept current all the
  // same.
  db.index_sorted_fields("c", "_id");
  put("c/k", R"(,"f":1)");
  put("c/j", R"(,"_key":"own")");
  // Put indexes the stored version: the caller's members and the keys put adds.
  EXPECT_EQ(index("_key").at(IndexKey::str("k")), std::vector{id("c/k")});
  EXPECT_EQ(index("_key").at(IndexKey::str("own")), std::vector{id("c/j")});
  EXPECT_EQ(index("_id").at(IndexKey::str("c/k")), std::vector{id("c/k")});
  EXPECT_FALSE(index("_key").contains(IndexKey::null()));
  // A build reads the stored text: the same entries.
  const SortedIndex before = index("_key");
  db.index_sorted_fields("c", "_key");
  // The earlier state was copied before the rebuild, so this does not compare the index with
  // itself.
  EXPECT_EQ(index("_key"), before);
  // A new version moves the entry; a removal takes it out.
  put("c/k", R"(,"f":2)");
  EXPECT_EQ(index("_key").at(IndexKey::str("k")), std::vector{id("c/k")});
  db.apply_remove("c/k");
  EXPECT_FALSE(index("_key").contains(IndexKey::str("k")));
}

TEST_F(SortedIndexTest, RangesFollowKeyOrder) {
  db.index_sorted_fields("c", "f");
  put("c/n", R"(,"f":null)");
  put("c/1", R"(,"f":1)");
  put("c/2", R"(,"f":2)");
  put("c/3", R"(,"f":3)");
  put("c/s", R"(,"f":"a")");
  const SortedIndex& ix = index("f");
  using B = KeyBound;
  auto num = [](double d) { return IndexKey::number(d); };
  EXPECT_EQ(sorted_index_range_ids(ix, B::included(num(1)), B::included(num(3))),
            (std::vector{id("c/1"), id("c/2"), id("c/3")}));
  EXPECT_EQ(sorted_index_range_ids(ix, B::excluded(num(1)), B::excluded(num(3))),
            (std::vector{id("c/2")}));
  // An open upper end runs on past the numbers into the strings, hence c/s.
  EXPECT_EQ(sorted_index_range_ids(ix, B::excluded(num(2)), B::unbounded()),
            (std::vector{id("c/3"), id("c/s")}));
  EXPECT_EQ(sorted_index_range_ids(ix, B::unbounded(), B::excluded(num(1))),
            (std::vector{id("c/n")}));
  EXPECT_TRUE(sorted_index_range_ids(ix, B::included(num(3)), B::included(num(1))).empty());
  // Excluding key 2 on both sides puts the start after the end; the result must be empty, not a
  // walk past the end.
  EXPECT_TRUE(sorted_index_range_ids(ix, B::excluded(num(2)), B::excluded(num(2))).empty());
}

TEST_F(SortedIndexTest, BuildVersionsGoToTablesDeclaringTheIndex) {
  db.schemas.at("c").indexes.fulltext = {"body"};
  db.set_index_build_version("gin", "body", 3);
  db.set_index_build_version("hash", "_key", 9);
  db.set_index_build_version("bm25", "body", 1);
  const auto& versions = db.schemas.at("c").indexes.build_versions;
  // One of three calls is kept: "_key" is declared as a range field, not for "hash", and "bm25" is
  // not recorded even though "body" is a fulltext field.
  EXPECT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions.at("gin:body"), 3u);
  db.set_index_build_version("gin", "body", 4);
  EXPECT_EQ(versions.at("gin:body"), 4u);
}

}  // namespace
}  // namespace qv
