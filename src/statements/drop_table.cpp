// DROP TABLE. Members are found through the merged member list, so documents the paged
// topology holds are removed as well as those of the node table.
#include "statements/drop_table.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/seahash.h"
#include "query/query_error.h"
#include "statements/catalog.h"
#include "statements/commit_journal.h"

namespace qv {

uint64_t apply_drop_table(Database& db, std::string_view table) {
  uint64_t collection_id = seahash(table);
  std::vector<std::string> slugs;
  if (std::optional<std::vector<uint64_t>> members = db.collection_members(collection_id)) {
    slugs.reserve(members->size());
    for (uint64_t id : *members) {
      NodeRef n = db.node(id);
      if (n) slugs.push_back(n->slug);
    }
  }
  bool was_deferring = db.defer_index != 0;
  db.defer_index = 1;
  for (const std::string& slug : slugs) {
    journal_remove(db, slug);  // inside COMMIT, so that a failed commit puts it back
    db.apply_remove(slug);
  }
  journal_catalog(db, table);
  db.search_indexes.erase(absl_view(table));
  db.deferred_search.erase(std::string(table));
  absl::erase_if(db.btree_indexes,
                 [&](const auto& entry) { return entry.first.first == collection_id; });
  absl::erase_if(db.field_index_files,
                 [&](const auto& entry) { return entry.first.first == collection_id; });
  IndexHint hint;
  if (auto it = db.schemas.find(absl_view(table)); it != db.schemas.end()) {
    hint = it->second.indexes;
  }
  db.schemas.erase(absl_view(table));
  // A view's name goes with its rows: left defined, the next REFRESH would fill a name a
  // table may have been declared under since.
  if (db.views.contains(absl_view(table))) {
    journal_view(db, table);
    db.views.erase(absl_view(table));
  }
  // An index no table declares would be gone after a reopen; it goes now. Those other tables
  // still declare keep their entries less the removed documents.
  for (const std::string& f : hint.vector) {
    if (!db.vector_field_indexed(f)) db.hnsw_indexes.erase(absl_view(f));
  }
  bool bm25_dropped = false;
  for (const std::string& f : hint.bm25) {
    if (some_table_declares(db, IndexMethod::Bm25, f)) continue;
    bm25_dropped = db.bm25_indexes.erase(f) > 0 || bm25_dropped;
    db.deferred_bm25.erase(f);
  }
  if (bm25_dropped && !db.replaying) db.save_bm25_files();
  for (const std::string& f : hint.fulltext) {
    if (some_table_declares(db, IndexMethod::Gin, f)) continue;
    db.gin_indexes.erase(f);
    db.deferred_gin.erase(f);
  }
  // Inside COMMIT the enclosing operation flushes the queued text-index work once.
  if (!was_deferring && db.commit_depth == 0) db.flush_deferred_indexes();
  return slugs.size();
}

uint64_t run_drop_table(Database& db, const Statement::DropTable& s) {
  const bool view = db.views.contains(absl_view(s.name));
  if (s.view && !view) {
    if (s.if_exists) return 0;
    throw QueryError::invalid_value(fmt::format("no materialized view named '{}'", s.name));
  }
  bool exists = view || db.schemas.contains(s.name);
  if (!exists) {
    std::optional<std::vector<uint64_t>> members = db.collection_members(seahash(s.name));
    exists = members && !members->empty();
  }
  if (!exists) {
    if (s.if_exists) return 0;
    throw QueryError::invalid_value(fmt::format("table '{}' does not exist", s.name));
  }
  db.wal_append(WalEntry{WalEntry::DropTable{s.name}});
  return apply_drop_table(db, s.name);
}

void replay_drop_table(Database& db, const WalEntry::DropTable& e) { apply_drop_table(db, e.collection); }

}  // namespace qv
