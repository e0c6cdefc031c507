/*
 * Parses a SHOW text into one of four forms and computes its rows from the const database, so a
 * syntax error surfaces before any scan starts. Listings are gathered in ordered maps, which merge
 * duplicates and sort the rows; declared fields keep their schema order instead. Where the graph
 * holds names both in memory and in the paged topology, the in-memory name wins. Nothing is cached
 * between calls: edge counts walk all node ids, and inferred fields read the collection's
 * documents.
 */
#include "sql/show.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "common/seahash.h"
#include "core/database.h"
#include "core/list_routines.h"
#include "sql/parser.h"
#include "sql/query_error.h"
#include "sql/schema_ddl.h"
#include "sql/tokenizer.h"

namespace qv {
namespace {

constexpr std::string_view kShowPhrase = "TABLES, CREATE TABLE, EDGES, or a collection name";

ResultRow row_of(JsonValue::Object obj) {
  return ResultRow{std::string(), JsonValue::object(std::move(obj)), 0};
}

// The edge-type names of the graph: the adjacency's, then the paged topology's dictionary.
class TypeNames {
 public:
  // The map keeps pointers into the topology's own name list instead of copies, so a TypeNames
  // must not outlive the database or a change of its topology. The functions here build one per
  // call.
  explicit TypeNames(const Database& db) : db_(db) {
    if (!db.topology) return;
    const auto& hashes = db.topology->edge_type_hashes();
    const auto& names = db.topology->dict_edge_types();
    // Hashes and names are parallel lists matched by position. The loop stops at the shorter one,
    // so a hash without a name stays unknown.
    for (size_t i = 0; i < hashes.size() && i < names.size(); ++i) {
      paged_.emplace(hashes[i], &names[i]);
    }
  }
  // Returns a borrowed pointer, or null when neither source knows the hash; callers then leave the
  // edge out of their counts.
  const std::string* find(uint64_t hash) const {
    if (const std::string* n = db_.adjacency.type_name(hash)) return n;
    auto it = paged_.find(hash);
    return it == paged_.end() ? nullptr : it->second;
  }

 private:
  const Database& db_;
  absl::flat_hash_map<uint64_t, const std::string*> paged_;
};

// Collection id -> name of every collection known to the graph.
absl::flat_hash_map<uint64_t, std::string> collection_table(const Database& db) {
  absl::flat_hash_map<uint64_t, std::string> out;
  // These go in first, and emplace keeps an existing entry, so the topology below can add ids but
  // not rename them.
  for (const auto& [id, name] : db.collection_names_by_id) out.emplace(id, name);
  if (db.topology) {
    const auto& names = db.topology->dict_collections();
    for (const auto& [id, index] : db.topology->collection_index()) {
      // The topology can still list a collection that has since been dropped, so the dropped set
      // is consulted before its name is added. The index test keeps the lookup inside the
      // dictionary.
      if (index < names.size() && !db.dropped_topology_collections.contains(id)) {
        out.emplace(id, names[index]);
      }
    }
  }
  return out;
}

std::vector<ResultRow> show_tables(const Database& db) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> tables;
  for (const auto& [id, name] : collection_table(db)) {
    uint64_t count = 0;
    uint64_t bytes = 0;
    if (std::optional<std::vector<uint64_t>> members = db.collection_members(id)) {
      count = members->size();
      for (uint64_t m : *members) {
        // A member without a payload location still counts but adds no bytes: three members with
        // lengths 10, 20 and none give count 3 and size_bytes 30.
        if (std::optional<PayloadLocation> loc = db.payload_location(m)) bytes += loc->length;
      }
    }
    tables[name] = {count, bytes};
  }
  // Adds declared tables that have no collection yet, with zeros. try_emplace leaves the figures
  // computed above untouched.
  for (const auto& [name, schema] : db.schemas) tables.try_emplace(name, 0, 0);
  std::vector<ResultRow> rows;
  rows.reserve(tables.size());
  for (const auto& [name, cs] : tables) {
    JsonValue::Object o;
    o.insert_or_assign("name", JsonValue::string(name));
    o.insert_or_assign("count", JsonValue::from_u64(cs.first));
    o.insert_or_assign("size_bytes", JsonValue::from_u64(cs.second));
    rows.push_back(row_of(std::move(o)));
  }
  return rows;
}

std::vector<ResultRow> show_all_edges(const Database& db) {
  const TypeNames types(db);
  // (from collection, type, to collection): ordered, so equal "from" rows come out sorted by
  // type and target too, the same on every run.
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> counts;
  // An edge is counted under its source node's collection. It is left out when its type has no
  // known name, or when its target is missing or has no collection, since the row could not be
  // labelled. Two person nodes that each have one likes edge to a city node give a single row with
  // count 2.
  for (uint64_t id : db.all_node_ids()) {
    NodeRef node = db.node(id);
    if (!node || node->collection.empty()) continue;
    std::optional<EdgeList> edges = db.adjacent_edges(id);
    if (!edges) continue;
    for (const Edge& e : edges->edges()) {
      const std::string* type = types.find(e.type_hash);
      if (!type) continue;
      NodeRef target = db.node(e.peer);
      if (!target || target->collection.empty()) continue;
      ++counts[{node->collection, *type, target->collection}];
    }
  }
  return show_edge_rows(counts);
}

std::vector<ResultRow> show_edges_from(const Database& db, const std::string& from,
                                       const std::optional<std::string>& to) {
  const TypeNames types(db);
  const uint64_t from_id = seahash(from);
  // The 0 is a filler: to_id is compared only when a target was given.
  const uint64_t to_id = to ? seahash(*to) : 0;
  std::map<std::string, uint64_t> counts;
  for (uint64_t id : db.all_node_ids()) {
    NodeRef node = db.node(id);
    if (!node || node->collection.empty() || seahash(node->collection) != from_id) continue;
    std::optional<EdgeList> edges = db.adjacent_edges(id);
    if (!edges) continue;
    for (const Edge& e : edges->edges()) {
      // The target node is looked up only when a target collection narrows the count. Without one,
      // an edge counts whatever its peer is, so its peer's collection plays no part in the total.
      if (to) {
        NodeRef target = db.node(e.peer);
        if (!target || target->collection.empty() || seahash(target->collection) != to_id) continue;
      }
      if (const std::string* type = types.find(e.type_hash)) ++counts[*type];
    }
  }
  return to ? show_edge_rows_between(from, *to, counts) : show_edge_rows_from(from, counts);
}

// Judges one value, not the whole field. An array is VECTOR when all its elements are numbers,
// which also holds for an empty one: [1, 2.5] and [] give VECTOR, [1, "a"] gives JSON.
std::string_view inferred_type(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::Bool:
      return "BOOLEAN";
    case JsonValue::Type::Number:
      return v.is_f64() ? "REAL" : "INTEGER";
    case JsonValue::Type::String:
      return "TEXT";
    case JsonValue::Type::Array: {
      const auto& a = v.as_array();
      const bool numbers =
          std::all_of(a.begin(), a.end(), [](const JsonValue& e) { return e.is_number(); });
      return numbers ? "VECTOR" : "JSON";
    }
    default:
      return "JSON";
  }
}

std::vector<ResultRow> show_collection(const Database& db, const std::string& name) {
  std::vector<ResultRow> rows;
  // A table declared without columns (an index declares one) has nothing to show but what
  // its documents hold, as an undeclared collection.
  if (auto it = db.schemas.find(name); it != db.schemas.end() && !it->second.fields.empty()) {
    // Declared rows carry a primary_key member; the inferred rows below have none, because
    // documents do not tell.
    for (const FieldDef& f : it->second.fields) {
      JsonValue::Object o;
      o.insert_or_assign("field", JsonValue::string(f.name));
      o.insert_or_assign("type", JsonValue::string(std::string(column_type_sql_name(f.ty))));
      o.insert_or_assign("primary_key", JsonValue::boolean(f.is_primary_key));
      o.insert_or_assign("source", JsonValue::string("declared"));
      rows.push_back(row_of(std::move(o)));
    }
    return rows;
  }
  const uint64_t cid = seahash(name);
  std::map<std::string, std::string_view> fields;
  // An unknown collection has no member list, and the empty vector turns that into no rows instead
  // of an error.
  for (uint64_t id : db.collection_members(cid).value_or(std::vector<uint64_t>{})) {
    NodeRef node = db.node(id);
    if (!node || node->collection.empty() || seahash(node->collection) != cid) continue;
    std::optional<JsonValue> doc = db.node_payload(id);
    if (!doc || !doc->is_object()) continue;
    for (const auto& [key, value] : doc->as_object()) {
      // A null says nothing about the type, so it is passed over and a later document can still
      // supply one. The four underscore names are kept out of the listing.
      if (value.is_null() || key == "_id" || key == "_created_unix" || key == "_updated_unix" ||
          key == "_collection") {
        continue;
      }
      // The first non-null value in member order fixes the type: 5 in one document and 5.5 in the
      // next still shows INTEGER.
      fields.try_emplace(key, inferred_type(value));
    }
  }
  for (const auto& [field, type] : fields) {
    JsonValue::Object o;
    o.insert_or_assign("field", JsonValue::string(field));
    o.insert_or_assign("type", JsonValue::string(std::string(type)));
    o.insert_or_assign("source", JsonValue::string("inferred"));
    rows.push_back(row_of(std::move(o)));
  }
  return rows;
}

std::vector<ResultRow> show_create_table(const Database& db, const std::string& name) {
  std::optional<std::string> ddl = schema_ddl(db, name);
  // With no DDL to print, the answer is still one row, holding an SQL comment in place of an
  // error.
  if (!ddl) ddl = "-- no CREATE TABLE declared for '" + name + "'";
  JsonValue::Object o;
  o.insert_or_assign("ddl", JsonValue::string(std::move(*ddl)));
  std::vector<ResultRow> rows;
  rows.push_back(row_of(std::move(o)));
  return rows;
}

}  // namespace

ShowStatement parse_show(std::string_view text) {
  Parser p(tokenize(text), {});
  p.expect_keyword(Keyword::Show, "SHOW");
  const Token& t = p.peek();
  if (t.is_keyword(Keyword::Create)) {
    p.advance();
    if (!p.peek().is_keyword(Keyword::Table)) {
      throw QueryError::expected("TABLE", token_debug_text(p.peek()));
    }
    p.advance();
    return ShowCreateTable{p.expect_ident()};
  }
  // SHOW TABLE alone lists the tables like SHOW TABLES, while SHOW TABLE users prints the DDL like
  // SHOW CREATE TABLE users.
  if (t.is_keyword(Keyword::Table)) {
    p.advance();
    if (p.peek().is(TokenKind::Ident)) return ShowCreateTable{p.expect_ident()};
    return ShowTables{};
  }
  if (!t.is(TokenKind::Ident)) throw QueryError::expected(kShowPhrase, token_debug_text(t));
  // TABLES and EDGES arrive as identifiers, so they are matched here in any letter case, and a
  // collection with either name cannot be listed through SHOW name. The upper-case copy is only
  // compared, never stored.
  const std::string upper = ascii_upper_copy(t.text);
  if (upper == "TABLES") return ShowTables{};
  if (upper != "EDGES") return ShowCollection{p.expect_ident()};
  p.advance();
  ShowEdges e;
  if (p.peek().is_keyword(Keyword::To)) {
    // A target alone would be ignored by the listing of every edge: ask for the source.
    throw QueryError::expected("FROM", token_debug_text(p.peek()));
  }
  // TO is read only after FROM, so a statement with a target also has a source; show() relies on
  // this when it tests the source alone.
  if (p.peek().is_keyword(Keyword::From)) {
    p.advance();
    e.from = p.expect_ident();
    if (p.peek().is_keyword(Keyword::To)) {
      p.advance();
      e.to = p.expect_ident();
    }
  }
  return e;
}

std::vector<ResultRow> show(const Database& db, std::string_view text) {
  ShowStatement s = parse_show(text);
  if (std::holds_alternative<ShowTables>(s)) return show_tables(db);
  if (const auto* e = std::get_if<ShowEdges>(&s)) {
    if (!e->from) return show_all_edges(db);
    return show_edges_from(db, *e->from, e->to);
  }
  if (const auto* c = std::get_if<ShowCollection>(&s)) return show_collection(db, c->name);
  // The last form is taken without a test, so a new alternative in ShowStatement needs its own
  // branch above or std::get throws here.
  return show_create_table(db, std::get<ShowCreateTable>(s).name);
}

}  // namespace qv
