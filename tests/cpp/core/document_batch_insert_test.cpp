// The batch writer of multi-row INSERT: what it refuses before writing, and the indexes it
// keeps in step with the rows it stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_scan.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/document_batch.h"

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

// The text road must store, byte for byte, what the value road stores for the same rows:
// random rows of writer texts, with system keys given or not, keys sorting on both sides
// of the system keys (capitals, escapes, "_" prefixes), geometries, replaced versions, and a
// sorted and a GIN index reading the values.
// What a writer of `text` (compact, keys ascending, each once) keeps of it: the system
// keys' spans or places as a scan finds them; none for a text with bytes past ASCII.
std::optional<WrittenMembers> written_of(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) {
    return std::nullopt;
  }
  WrittenMembers w;
  std::array<std::optional<uint32_t>, WrittenMembers::kKeys.size()> place;
  std::optional<JsonScanShape> shape = scan_json(text, [&](const JsonScanMember& m) {
    if (text[m.value_begin] == '{') w.object_member = true;
    for (size_t k = 0; k < WrittenMembers::kKeys.size(); ++k) {
      if (!m.key_escaped && m.raw_key == WrittenMembers::kKeys[k]) {
        w.spans[k] = {static_cast<uint32_t>(m.value_begin), static_cast<uint32_t>(m.value_end)};
      }
      if (!place[k] && WrittenMembers::kKeys[k] < m.raw_key) {
        place[k] = static_cast<uint32_t>(m.raw_key.data() - 1 - text.data());
      }
    }
  });
  EXPECT_TRUE(shape && shape->is_object) << text;
  for (size_t k = 0; k < WrittenMembers::kKeys.size(); ++k) {
    if (w.spans[k].end == 0) w.spans[k].begin = place[k].value_or(static_cast<uint32_t>(shape->close));
  }
  return w;
}

// The three roads of a batch: values, texts scanned, and texts whose writer kept where their
// members lie (insert_written_rows, some rows without).
TEST(InsertRows, TextRoadStoresWhatTheValueRoadStores) {
  const char* const kKeys[] = {"_created_unix", "_updated_unix", "_id", "_key", "A", "Z", "_",
                               "_a", "_ke", "_keys", "_idx", "_z", "a", "b\"q", "\x01",
                               "\xc3\xa9", "body", "geo"};
  std::mt19937_64 rnd(51);
  auto pick = [&](size_t n) { return static_cast<size_t>(rnd() % n); };
  auto random_value = [&](std::string_view key) -> JsonValue {
    if (key == "geo" && pick(2) == 0) {
      return parse_json(R"({"type":"Point","coordinates":[)" + std::to_string(pick(50)) + ",5]}");
    }
    switch (pick(6)) {
      case 0: return JsonValue::from_i64(static_cast<int64_t>(pick(1000)) - 500);
      case 1: return parse_json(std::to_string(pick(1000)) + ".25");
      case 2: return JsonValue::string("red fox " + std::to_string(pick(9)));
      case 3: return parse_json(R"({"x":[1,"y",null]})");
      case 4: return JsonValue();
      default: return JsonValue::boolean(pick(2) == 0);
    }
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Database by_value, by_text, by_written;
    for (Database* db : {&by_value, &by_text, &by_written}) {
      db->now_override = 100;
      db->put("t/k1", R"({"_collection":"t","_created_unix":"then","a":1})");
      db->put("t/k2", R"({"_collection":"t","a":1})");
      // Stamps kept as written, and as the writer writes what they read as.
      db->put("t/k3", R"({"_collection":"t","_created_unix":-0})");
      db->put("t/k4", R"({"_collection":"t","_created_unix":12.50,"a":1})");
      if (round % 2 == 1) {
        db->index_sorted_fields("t", "body");
        db->rebuild_gin_index("body");
        db->rebuild_spatial_grid();
      }
      db->now_override = 200;
    }
    Rows values;
    std::vector<std::pair<std::string, std::string>> texts;
    for (size_t r = 0, n = 1 + pick(5); r < n; ++r) {
      const std::string slug = "t/k" + std::to_string(r);
      JsonValue::Object o;
      o.insert_or_assign("_collection", JsonValue::string("t"));
      if (pick(2) == 0) o.insert_or_assign("_id", JsonValue::string(slug));
      for (size_t m = 0, k = pick(6); m < k; ++m) {
        const char* key = kKeys[pick(std::size(kKeys))];
        o.insert_or_assign(key, random_value(key));
      }
      const std::string text = write_json_value(JsonValue::object(std::move(o)));
      values.emplace_back(slug, parse_json(text));
      texts.emplace_back(slug, text);
    }
    EXPECT_EQ(by_value.insert_rows(values), values.size());
    std::vector<std::pair<std::string_view, std::string_view>> views(texts.begin(), texts.end());
    EXPECT_EQ(by_text.insert_row_texts(views), texts.size());
    std::vector<std::optional<WrittenMembers>> written;
    for (const auto& [slug, text] : texts) written.push_back(written_of(text));
    EXPECT_EQ(insert_written_rows(by_written, "t", views, written), texts.size());
    for (const auto& [slug, text] : texts) {
      const uint64_t id = seahash(slug);
      const Node& a = by_value.nodes.at(id);
      for (Database* db : {&by_text, &by_written}) {
        const Node& b = db->nodes.at(id);
        EXPECT_EQ(payload_json(by_value.payload_store, a.payload_offset, a.payload_len),
                  payload_json(db->payload_store, b.payload_offset, b.payload_len))
            << text;
        EXPECT_EQ(a.collection, b.collection);
        EXPECT_EQ(a.spatial_meta != nullptr, b.spatial_meta != nullptr) << text;
      }
    }
    if (round % 2 == 1) {
      for (Database* db : {&by_text, &by_written}) {
        EXPECT_EQ(by_value.gin_indexes.at("body").num_docs, db->gin_indexes.at("body").num_docs);
        EXPECT_EQ(by_value.spatial_grid->query_box(-90, -180, 90, 180),
                  db->spatial_grid->query_box(-90, -180, 90, 180));
      }
    }
  }
}

TEST(InsertRows, TextRoadRefusesAsTheValueRoad) {
  using Texts = std::vector<std::pair<std::string_view, std::string>>;
  const std::pair<Texts, std::string> cases[] = {
      {{{"t/a", R"({"_collection":"t"})"}, {"t/a", R"({"_collection":"t"})"}},
       "key 't/a' appears more than once in one INSERT"},
      {{{"t/a", R"({"_collection":"t"})"}, {"t/b", "[1]"}}, "payload must be a JSON object"},
      {{{"t/a", R"({"_collection":")" + std::string(70000, 'c') + "\"}"}},
       "collection name of 70000 bytes is longer than the limit of 65535 bytes"},
  };
  for (const auto& [rows, message] : cases) {
    SCOPED_TRACE(message);
    Database db;
    try {
      std::vector<std::pair<std::string_view, std::string_view>> views(rows.begin(), rows.end());
      db.insert_row_texts(views);
      ADD_FAILURE() << "accepted";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_TRUE(db.nodes.empty());
  }
}

}  // namespace
}  // namespace qv
