// CREATE TABLE: the declaration is logged before memory changes, so a reopen replays
// exactly the declarations a session saw.
#include "statements/catalog.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/seahash.h"
#include "query/query_error.h"
#include "statements/alter_table.h"
#include "statements/commit_journal.h"
#include "statements/index_statements.h"

namespace qv {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view field) {
  return std::find(list.begin(), list.end(), field) != list.end();
}

// A replaced declaration leaves behind only the structures a reopen would rebuild from the
// new one: sorted indexes of dropped btree fields go, and the shared text indexes of fields
// no table declares any more go with them.
void drop_structures_only_old_had(Database& db, const std::string& table, const IndexHint& old_hint,
                                  const IndexHint& new_hint) {
  uint64_t collection_id = seahash(table);
  for (const std::string& f : old_hint.range) {
    if (contains(new_hint.range, f)) continue;
    SortedIndexId id{collection_id, f};
    db.btree_indexes.erase(id);
    db.field_index_files.erase(id);
  }
  for (const std::string& f : old_hint.fulltext) {
    if (!contains(new_hint.fulltext, f) && db.gin_indexes.contains(f)) db.build_gin_index_for_table(f);
  }
  for (const std::string& f : old_hint.bm25) {
    if (!contains(new_hint.bm25, f) && db.bm25_indexes.contains(f)) db.build_bm25_index_for_table(f);
  }
  if (!old_hint.search.empty() && new_hint.search.empty()) db.search_indexes.erase(table);
  for (const std::string& f : old_hint.vector) {
    if (contains(new_hint.vector, f) || !db.hnsw_indexes.contains(f)) continue;
    try {
      db.build_hnsw_index(f);
    } catch (const IoError&) {
    }
  }
  // The spatial grid stays: it covers every document with a geometry, whatever declared it,
  // and a directory database rebuilds it at every open.
}

}  // namespace

const TableSchema* find_table_schema(const Database& db, std::string_view table) {
  auto it = db.schemas.find(absl_view(table));
  return it == db.schemas.end() ? nullptr : &it->second;
}

std::string schema_to_json(const TableSchema& schema) {
  std::string out;
  serialize_table_schema(schema, out);
  return out;
}

bool some_table_declares(const Database& db, IndexMethod method, std::string_view field,
                         std::string_view except) {
  for (const auto& [name, schema] : db.schemas) {
    if (!except.empty() && name == except) continue;
    if (method == IndexMethod::Search) {
      for (const auto& group : schema.indexes.search) {
        if (contains(group, field)) return true;
      }
      continue;
    }
    const std::vector<std::string>* list = index_hint_list(schema.indexes, method);
    if (list != nullptr && contains(*list, field)) return true;
  }
  return false;
}

uint64_t run_create_table(Database& db, const Statement::CreateTable& s) {
  // The next REFRESH of the view would delete the table's rows.
  if (db.views.contains(absl_view(s.table))) {
    throw QueryError::invalid_value(
        fmt::format("table name '{}' is already a materialized view", s.table));
  }
  // The log reader refuses deeper nesting: such a declaration would vanish at reopen.
  for (const FieldDef& f : s.schema.fields) {
    if (f.generated && !gen_expr_within_json_depth(*f.generated)) {
      throw QueryError::invalid_value(
          fmt::format("generated expression of column '{}' nests too deeply", f.name));
    }
  }
  std::string json = schema_to_json(s.schema);
  db.wal_append(WalEntry{WalEntry::CreateTable{s.table, std::move(json)}});
  journal_catalog(db, s.table);
  const bool had_geo = !db.geo_columns(s.table).empty();
  auto it = db.schemas.find(s.table);
  if (it != db.schemas.end()) {
    IndexHint old_hint = std::move(it->second.indexes);
    it->second = s.schema;
    drop_structures_only_old_had(db, s.table, old_hint, it->second.indexes);
  } else {
    db.schemas.emplace(s.table, s.schema);
  }
  // Documents put before the declaration hold their positions as points from now on.
  if (had_geo || !db.geo_columns(s.table).empty()) refresh_geo_summaries(db, s.table);
  return 1;
}

}  // namespace qv
