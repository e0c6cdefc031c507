// The catalog of declared tables: one TableSchema per table with its columns (FieldDef)
// and its index declaration (IndexHint). CREATE TABLE, ALTER TABLE and CREATE/DROP INDEX
// change it; snapshot.json and the create_table log entries hold it in the JSON form
// written and read here.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_reader.h"
#include "core/catalog_gen_expr.h"

namespace qv {

// Declaration order; the JSON form is the variant name. No variant carries data.
enum class ColumnType : uint8_t { Text, Integer, Real, Bool, Timestamptz, Geo, Vector, Json };

std::string_view column_type_name(ColumnType ty);
// The eight names in variant order.
std::span<const std::string_view> column_type_names();

struct FieldDef {
  std::string name;
  ColumnType ty = ColumnType::Text;
  bool is_primary_key = false;
  bool is_timestamptz = false;
  bool default_now = false;
  bool default_uuid4 = false;
  // (namespace, name) of a version-5 UUID default.
  std::optional<std::pair<std::string, std::string>> default_uuid5;
  std::optional<GenExpr> generated;

  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

// The format versions the index builders record in IndexHint::build_versions; an index
// whose recorded version differs is rebuilt at open.
inline constexpr uint32_t kGinBuildVersion = 3;
inline constexpr uint32_t kBm25BuildVersion = 1;
inline constexpr uint32_t kBtreeBuildVersion = 1;

struct IndexHint {
  std::vector<std::string> hash;
  std::vector<std::string> range;     // sorted field indexes ("btree")
  std::vector<std::string> fulltext;  // GIN trigram indexes ("gin", "gist")
  std::vector<std::string> bm25;
  std::vector<std::string> spatial;
  std::vector<std::string> vector;               // HNSW indexes
  std::vector<std::vector<std::string>> search;  // one field group per search index
  // "{kind}:{field}" -> the format version the index was built with.
  absl::flat_hash_map<std::string, uint32_t> build_versions;

  // A new table: a hash index on "_key", nothing else.
  static IndexHint default_for_table() {
    IndexHint h;
    h.hash.push_back("_key");
    return h;
  }

  friend bool operator==(const IndexHint&, const IndexHint&) = default;
};

struct TableSchema {
  std::string collection;
  std::vector<FieldDef> fields;
  IndexHint indexes;

  friend bool operator==(const TableSchema&, const TableSchema&) = default;
};

// ---- JSON forms; writers append compact JSON and never fail ----

void serialize_table_schema(const TableSchema& schema, std::string& out);
void serialize_field_def(const FieldDef& def, std::string& out);

// A whole text holding one TableSchema (only whitespace may follow it), or one record at
// the cursor of a larger document. Refusals are JsonError.
TableSchema deserialize_table_schema(std::string_view text);
TableSchema deserialize_table_schema(JsonReader& r);

// The "fields" array of a TableSchema.
std::vector<FieldDef> read_field_defs(JsonReader& r);
// One column definition. The schema-change record also takes {} for the null of a
// single-key ColumnType object (`lenient_column_type`).
FieldDef read_field_def(JsonReader& r, bool lenient_column_type = false);
ColumnType read_column_type(JsonReader& r, bool lenient = false);

}  // namespace qv
