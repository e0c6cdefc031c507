// The batch writer of multi-row INSERT: what it refuses before writing, and the indexes it
// keeps in step with the rows it stores.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/seahash.h"
#include "core/database.h"

namespace qv {
namespace {

using Rows = std::vector<std::pair<std::string, JsonValue>>;

Rows rows_of(std::initializer_list<std::pair<const char*, const char*>> list) {
  Rows rows;
  for (const auto& [slug, text] : list) rows.emplace_back(slug, parse_json(text));
  return rows;
}

TEST(InsertRows, RefusalsWriteNothing) {
  struct Case {
    Rows rows;
    IoErrorKind kind;
    std::string message;
  };
  Database db;
  db.put("t/old", R"({"_collection":"t","a":0})");
  // A slug whose id another document holds (staged: real collisions are rare).
  Node other;
  other.slug = "t/other";
  db.nodes.emplace(seahash("t/victim"), std::move(other));
  const uint64_t victim = seahash("t/victim");
  Case cases[] = {
      {rows_of({{"t/a", R"({"_collection":"t"})"}, {"t/victim", R"({"_collection":"t"})"}}),
       IoErrorKind::AlreadyExists,
       "hash collision: 't/victim' and existing 't/other' both hash to " + std::to_string(victim)},
      {rows_of({{"t/a", R"({"_collection":"t"})"}, {"t/b", "[1]"}}), IoErrorKind::InvalidData,
       "payload must be a JSON object"},
      {rows_of({{"t/a", R"({"_collection":"t"})"}, {"t/a", R"({"_collection":"t"})"}}),
       IoErrorKind::InvalidInput, "key 't/a' appears more than once in one INSERT"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      db.insert_rows(c.rows);
      ADD_FAILURE() << "accepted";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(db.nodes.size(), 2u);
    EXPECT_EQ(db.collection_members(seahash("t"))->size(), 1u);
  }
}

TEST(InsertRows, KeepsIndexesMembersAndCreatedTime) {
  Database db;
  db.now_override = 100;
  db.put("t/x", R"({"_collection":"t","a":1,"body":"red fox"})");
  db.index_sorted_fields("t", "a");
  db.rebuild_gin_index("body");
  db.rebuild_spatial_grid();
  db.now_override = 200;
  Rows rows = rows_of({{"t/x", R"({"_collection":"t","a":2,"body":"blue"})"},
                       {"t/y", R"({"_collection":"t","a":2,"g":{"type":"Point","coordinates":[10,50]}})"}});
  EXPECT_EQ(db.insert_rows(rows), 2u);

  std::optional<JsonValue> x = db.node_payload(seahash("t/x"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->get("_created_unix")->as_i64(), 100);
  EXPECT_EQ(x->get("_updated_unix")->as_i64(), 200);
  EXPECT_EQ(x->get("_key")->as_string(), "x");
  EXPECT_EQ(db.collection_members(seahash("t"))->size(), 2u);

  // The replaced version's key is gone from the sorted index; both rows sit under the new.
  auto ids_of = [&](double a) {
    std::vector<uint64_t> ids = *db.field_index_range(
        seahash("t"), "a", KeyBound::included(IndexKey::number(a)),
        KeyBound::included(IndexKey::number(a)));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_TRUE(ids_of(1).empty());
  std::vector<uint64_t> both{seahash("t/x"), seahash("t/y")};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(ids_of(2), both);
  // Text indexes are rebuilt (defer_index clear), the grid holds the new geometry.
  EXPECT_EQ(db.gin_indexes.at("body").num_docs, 1u);
  EXPECT_EQ(db.spatial_grid->query_box(49, 9, 51, 11), std::vector<uint64_t>{seahash("t/y")});
  EXPECT_EQ(db.bulk, 0);
}

}  // namespace
}  // namespace qv
