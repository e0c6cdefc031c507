// Small list-building routines the other layers run over the core's data: each walks one
// list, map or table, applies one rule and hands back a new list (or edits the given list
// in place, keeping the order of what it keeps). None keeps state between calls. Walks over
// hash maps follow the map's order, which changes from run to run; walks over lists keep
// list order.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "core/catalog.h"
#include "core/index_key.h"
#include "core/result_row.h"

namespace qv {

class Database;

// ---- documents, schemas and statements ----

// Moves each (column, components) pair of a column declared GEO into the row object as a
// JSON array (non-finite components as null), replacing what the object held there. Pairs
// of other or undeclared columns stay, in order: they are stored as vectors.
void retain_vector_fields(std::vector<std::pair<std::string, std::vector<float>>>& vectors,
                          std::span<const FieldDef> fields, JsonValue::Object& row);
// The same rule for the column-list form of INSERT.
void retain_vector_fields_rows(std::vector<std::pair<std::string, std::vector<float>>>& vectors,
                               std::span<const FieldDef> fields, JsonValue::Object& row);

// (column, generated expression) of every generated column, in declaration order.
std::vector<std::pair<std::string, GenExpr>> collect_generated_columns(
    std::span<const FieldDef> fields);

// ---- queries and MATCH ----

// A row (slug, no payload, id) per id held in the in-memory node table, in the ids' order;
// other ids are skipped.
std::vector<ResultRow> collect_projected_rows(std::span<const uint64_t> ids, const Database& db);

// The ids of the set that are not keys of the map, in the set's order.
template <class Set, class Map>
std::vector<uint64_t> collect_ids_from_iter(const Set& ids, const Map& map) {
  std::vector<uint64_t> out;
  for (uint64_t id : ids) {
    if (!map.contains(id)) out.push_back(id);
  }
  return out;
}

// The id lists of index entries concatenated in entry order; the keys are dropped.
std::vector<uint64_t> collect_ids_chain(
    std::span<const std::pair<IndexKey, std::vector<uint64_t>>> entries);

// One relationship of a found path: the slugs at its ends (absent when a node is not in the
// node table), its type name and metadata (absent when unknown), and its type hash.
struct PathRelationship {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> type;
  std::optional<JsonValue> meta;
  uint64_t type_hash = 0;
};

// The relationships between consecutive nodes of a path, from the path search's map of
// node id -> (node it was reached from, hash of the edge type it was reached by). A node
// after the first that the map does not hold is a fatal error "no entry found for key":
// the search recorded every node it put on a path.
std::vector<PathRelationship> collect_path_relationships(
    std::span<const uint64_t> path,
    const absl::flat_hash_map<uint64_t, std::pair<uint64_t, uint64_t>>& reached_by,
    const Database& db);

// ---- SHOW EDGES rows: an empty slug, id 0 and an object payload each, in map order ----

std::vector<ResultRow> show_edge_rows_from(const std::string& from,
                                           const std::map<std::string, uint64_t>& counts);
std::vector<ResultRow> show_edge_rows_between(const std::string& from, const std::string& to,
                                              const std::map<std::string, uint64_t>& counts);
std::vector<ResultRow> show_edge_rows(
    const std::map<std::tuple<std::string, std::string, std::string>, uint64_t>& counts);

// ---- full-text search ----

// (collection, fields) of every search-index declaration of every table.
std::vector<std::pair<std::string, std::vector<std::string>>> collect_search_declarations(
    const absl::flat_hash_map<std::string, TableSchema>& schemas);

// The little-endian u16 at the start of each whole record of `record_size` bytes; a
// trailing partial record is ignored. A record size below 2 is a caller error (fatal).
std::vector<uint16_t> collect_u16_per_record(std::span<const uint8_t> bytes, size_t record_size);

// ---- vectors ----

struct HnswFieldParams {
  std::string field;
  uint64_t m = 0;
  uint64_t ef_construction = 0;
  friend bool operator==(const HnswFieldParams&, const HnswFieldParams&) = default;
};

// Every field of every table's vector index declaration, each name once (first
// occurrence), with its build parameters: those recorded, else m 16 and ef_construction 200.
std::vector<HnswFieldParams> collect_hnsw_fields(
    const absl::flat_hash_map<std::string, TableSchema>& schemas,
    const absl::flat_hash_map<std::string, std::pair<uint64_t, uint64_t>>& hnsw_params);

}  // namespace qv
