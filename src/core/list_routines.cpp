/*
 * Turns node, edge, schema and raw record data into flat result lists, and moves GEO coordinates
 * out of a document's vector list into its row. The path builder joins the search's own map with
 * the node table and the adjacency through two small lookups, while the three SHOW EDGES builders
 * differ only in the map they walk and share one row builder. The database is only read, through a
 * const reference, and no lock is taken here, so its tables must not change while a call walks
 * them. Missing data is handled per routine: an unknown id is skipped, an unknown path detail is
 * left absent, and a broken precondition throws FatalError.
 */
#include "core/list_routines.h"

#include <cmath>

#include "common/errors.h"
#include "core/database.h"
#include "storage/edge_store.h"

namespace qv {

// The predicate does the work as a side effect: returning true drops the pair from the vectors,
// after its coordinates are in the row. If two pairs name the same GEO column and the row lacks
// it, the first fills the row and the second is dropped.
void retain_vector_fields(std::vector<std::pair<std::string, std::vector<float>>>& vectors,
                          std::span<const FieldDef> fields, JsonValue::Object& row) {
  std::erase_if(vectors, [&](const std::pair<std::string, std::vector<float>>& vec) {
    const FieldDef* def = nullptr;
    for (const FieldDef& f : fields) {
      if (f.name == vec.first) {
        def = &f;
        break;
      }
    }
    // An undeclared column has no definition to consult, so its pair stays a vector just like one
    // of a declared type other than GEO.
    if (def == nullptr || def->ty != ColumnType::Geo) return false;
    // The row keeps the array as written where it has it: the vector's floats would narrow
    // its coordinates.
    if (row.find(vec.first) != nullptr) return true;
    JsonValue::Array coords;
    coords.reserve(vec.second.size());
    for (float x : vec.second) {
      // JSON has no spelling for NaN or infinity. The array keeps its length, so later components
      // do not move to another position.
      coords.push_back(std::isfinite(x) ? JsonValue::from_f64(static_cast<double>(x)) : JsonValue());
    }
    row.insert_or_assign(vec.first, JsonValue::array(std::move(coords)));
    return true;
  });
}

void retain_vector_fields_rows(std::vector<std::pair<std::string, std::vector<float>>>& vectors,
                               std::span<const FieldDef> fields, JsonValue::Object& row) {
  retain_vector_fields(vectors, fields, row);
}

std::vector<std::pair<std::string, GenExpr>> collect_generated_columns(
    std::span<const FieldDef> fields) {
  std::vector<std::pair<std::string, GenExpr>> out;
  for (const FieldDef& f : fields) {
    if (f.generated) out.emplace_back(f.name, *f.generated);
  }
  return out;
}

std::vector<ResultRow> collect_projected_rows(std::span<const uint64_t> ids, const Database& db) {
  std::vector<ResultRow> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    // The result can be shorter than `ids`, so a row must be matched by its own id and not by
    // position.
    if (std::optional<ResultRow> row = db.slug_of(id)) out.push_back(std::move(*row));
  }
  return out;
}

std::vector<uint64_t> collect_ids_chain(
    std::span<const std::pair<IndexKey, std::vector<uint64_t>>> entries) {
  // The lengths are summed first so that the output is allocated once. Ids are not deduplicated:
  // lists {3, 5} and {5} give 3, 5, 5.
  size_t total = 0;
  for (const auto& e : entries) total += e.second.size();
  std::vector<uint64_t> out;
  out.reserve(total);
  for (const auto& e : entries) out.insert(out.end(), e.second.begin(), e.second.end());
  return out;
}

namespace {

std::optional<std::string> slug_in_table(const Database& db, uint64_t id) {
  auto it = db.nodes.find(id);
  if (it == db.nodes.end()) return std::nullopt;
  return it->second.slug;
}

// The first out-edge of `from` to `to` of the type, read where the lookups read: the packed
// list when there is one, else the map.
std::optional<Edge> first_edge(const Adjacency& adj, uint64_t from, uint64_t to, uint64_t type) {
  std::span<const Edge> edges;
  if (adj.compact_forward) {
    // When a packed list exists the map is not consulted, even if the packed list has no entry for
    // `from`; `edges` then stays empty and the result is none.
    if (auto found = adj.compact_forward->find(from)) edges = *found;
  } else if (auto it = adj.forward.find(from); it != adj.forward.end()) {
    edges = it->second;
  }
  for (const Edge& e : edges) {
    // Parallel edges of one type between the same two nodes are not told apart: the first in list
    // order is returned.
    if (e.peer == to && e.type_hash == type) return e;
  }
  return std::nullopt;
}

}  // namespace

std::vector<PathRelationship> collect_path_relationships(
    std::span<const uint64_t> path,
    const absl::flat_hash_map<uint64_t, std::pair<uint64_t, uint64_t>>& reached_by,
    const Database& db) {
  std::vector<PathRelationship> out;
  // A path of one node has no step, and for an empty one `path.size() - 1` below would wrap around
  // to a huge reservation.
  if (path.size() < 2) return out;
  out.reserve(path.size() - 1);
  const Adjacency& adj = db.adjacency;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const uint64_t a = path[i];
    const uint64_t b = path[i + 1];
    // Each step is looked up by its later node: for the path 7, 9, 4 the keys are 9 and 4, never
    // 7. Only the edge type is taken from the entry; the recorded predecessor is not compared with
    // `a`.
    auto reached = reached_by.find(b);
    if (reached == reached_by.end()) throw FatalError("no entry found for key");
    PathRelationship rel;
    rel.type_hash = reached->second.second;
    rel.from = slug_in_table(db, a);
    rel.to = slug_in_table(db, b);
    // Only an out-edge from `a` to `b` is searched. Without one the relationship is still emitted,
    // with its metadata absent.
    if (std::optional<Edge> e = first_edge(adj, a, b, rel.type_hash)) {
      rel.meta = adj.meta.get(e->meta);
    }
    if (const std::string* name = adj.type_name(rel.type_hash)) rel.type = *name;
    out.push_back(std::move(rel));
  }
  return out;
}

namespace {

// One SHOW EDGES row; `to` only where the form names target collections.
ResultRow show_edge_row(const std::string& from, const std::string& type, const std::string* to,
                        uint64_t count) {
  JsonValue::Object o;
  o.insert_or_assign("from", JsonValue::string(from));
  o.insert_or_assign("type", JsonValue::string(type));
  if (to != nullptr) o.insert_or_assign("to", JsonValue::string(*to));
  o.insert_or_assign("count", JsonValue::from_u64(count));
  return ResultRow{.slug = {}, .payload = JsonValue::object(std::move(o)), .id = 0};
}

}  // namespace

std::vector<ResultRow> show_edge_rows_from(const std::string& from,
                                           const std::map<std::string, uint64_t>& counts) {
  std::vector<ResultRow> rows;
  rows.reserve(counts.size());
  for (const auto& [type, count] : counts) rows.push_back(show_edge_row(from, type, nullptr, count));
  return rows;
}

std::vector<ResultRow> show_edge_rows_between(const std::string& from, const std::string& to,
                                              const std::map<std::string, uint64_t>& counts) {
  std::vector<ResultRow> rows;
  rows.reserve(counts.size());
  for (const auto& [type, count] : counts) rows.push_back(show_edge_row(from, type, &to, count));
  return rows;
}

std::vector<ResultRow> show_edge_rows(
    const std::map<std::tuple<std::string, std::string, std::string>, uint64_t>& counts) {
  std::vector<ResultRow> rows;
  rows.reserve(counts.size());
  // The key is (from, type, to), so rows come sorted by source, then type, then target.
  for (const auto& [key, count] : counts) {
    rows.push_back(show_edge_row(std::get<0>(key), std::get<1>(key), &std::get<2>(key), count));
  }
  return rows;
}

std::vector<std::pair<std::string, std::vector<std::string>>> collect_search_declarations(
    const absl::flat_hash_map<std::string, TableSchema>& schemas) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [name, schema] : schemas) {
    for (const std::vector<std::string>& fields : schema.indexes.search) {
      // Each declaration gives its own pair, so a table with two search indexes appears twice. The
      // name comes from the schema, not from the map's key.
      out.emplace_back(schema.collection, fields);
    }
  }
  return out;
}

std::vector<uint16_t> collect_u16_per_record(std::span<const uint8_t> bytes, size_t record_size) {
  // Two bytes are read per record, and a size of zero would divide by zero below and never advance
  // the loop.
  if (record_size < 2) throw FatalError("collect_u16_per_record: record size below 2");
  std::vector<uint16_t> out;
  out.reserve(bytes.size() / record_size);
  // With 10 bytes and records of 4, the reads start at 0 and 4; a record at 8 would end at 12, so
  // it is left out. Bytes 0x34 0x12 give 0x1234.
  for (size_t at = 0; at + record_size <= bytes.size(); at += record_size) {
    out.push_back(static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8));
  }
  return out;
}

std::vector<HnswFieldParams> collect_hnsw_fields(
    const absl::flat_hash_map<std::string, TableSchema>& schemas,
    const absl::flat_hash_map<std::string, std::pair<uint64_t, uint64_t>>& hnsw_params) {
  std::vector<HnswFieldParams> out;
  for (const auto& [name, schema] : schemas) {
    for (const std::string& f : schema.indexes.vector) {
      bool seen = false;
      // Names are compared across all tables, because the parameters are keyed by field name
      // alone: two tables with a vector field of the same name share one entry.
      for (const HnswFieldParams& p : out) seen = seen || p.field == f;
      if (seen) continue;
      HnswFieldParams p{.field = f, .m = 16, .ef_construction = 200};
      if (auto it = hnsw_params.find(f); it != hnsw_params.end()) {
        // The recorded pair is (m, ef_construction), and it replaces both defaults together.
        std::tie(p.m, p.ef_construction) = it->second;
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace qv
