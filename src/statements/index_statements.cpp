// Index declarations and their builds. CREATE INDEX builds, then logs; DROP INDEX logs only once
// a declaration was really removed, so an absent index leaves no entry behind.
#include "statements/index_statements.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/seahash.h"
#include "query/query_error.h"
#include "statements/commit_journal.h"

namespace qv {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view field) {
  return std::find(list.begin(), list.end(), field) != list.end();
}

// Null means the table has no declaration. The pointer leads into db.schemas, so callers must be
// done with it before anything adds or erases a schema; run_reindex and run_drop_index read it
// only ahead of their apply step.
const TableSchema* find_declared(const Database& db, std::string_view table) {
  auto it = db.schemas.find(absl_view(table));
  return it == db.schemas.end() ? nullptr : &it->second;
}

// An index may be declared on a collection that has no schema yet. It then gets one with the
// default hint lists, and from then on DROP TABLE finds the name in db.schemas even if it holds no
// rows.
TableSchema& schema_or_new(Database& db, std::string_view table) {
  auto it = db.schemas.find(absl_view(table));
  if (it != db.schemas.end()) return it->second;
  TableSchema s;
  s.collection = std::string(table);
  s.indexes = IndexHint::default_for_table();
  return db.schemas.emplace(std::string(table), std::move(s)).first->second;
}

// Puts the index structures in place once the declaration is recorded. With built given, its
// results are moved in, so it must come from build_index_first for the same method and the same
// fields in the same order: sorted[i], gin[i] and bm25[i] belong to fields[i]. Without it the
// structures are computed here.
void build(Database& db, std::string_view table, IndexMethod method,
           std::span<const std::string> fields, IndexBuiltFirst* built) {
  // During replay only the sorted indexes are made at this point; for the other methods the entry
  // does no more than restore the declaration.
  if (db.replaying && method != IndexMethod::Btree && method != IndexMethod::Hash) return;
  switch (method) {
    case IndexMethod::Btree:
    case IndexMethod::Hash:
      for (size_t i = 0; i < fields.size(); ++i) {
        if (built != nullptr) {
          db.install_sorted_index(table, fields[i], std::move(built->sorted[i]));
        } else {
          db.index_sorted_fields(table, fields[i]);
        }
      }
      break;
    case IndexMethod::Gin:
      for (size_t i = 0; i < fields.size(); ++i) {
        if (built != nullptr) {
          db.install_gin_store(fields[i], std::move(built->gin[i]));
        } else {
          db.rebuild_gin_index(fields[i]);
        }
      }
      break;
    case IndexMethod::Gist:
      // One index over every string of every document: the table and fields named only
      // record the declaration.
      if (built != nullptr && built->gist) {
        db.gist_index = std::move(*built->gist);
        db.gist_index_built = 1;
      } else {
        db.build_gist_index();
      }
      break;
    case IndexMethod::Bm25:
      for (size_t i = 0; i < fields.size(); ++i) {
        if (built != nullptr) {
          db.install_bm25_index(fields[i], std::move(built->bm25[i]));
        } else {
          db.rebuild_bm25_index(fields[i]);
        }
      }
      break;
    case IndexMethod::Spatial:
      // One grid serves every field and table, so any spatial declaration builds it whole;
      // the table's own grids, of its boxes and of the members named, are made here rather
      // than in its first query.
      db.rebuild_spatial_grid();
      db.prepare_collection_grids(table, fields);
      break;
    case IndexMethod::Hnsw:
      for (const std::string& f : fields) {
        // A field declared before keeps its metric and parameters: a rebuild with others
        // would change every answer it gives.
        try {
          db.rebuild_hnsw_index_as_recorded(f);
        } catch (const IoError&) {
          // No vectors yet: the declaration stands and later puts build the graph live.
        }
      }
      break;
    case IndexMethod::Search:
      if (built != nullptr) {
        // An empty result installs nothing, yet the declaration made by the caller stands.
        if (built->search) db.install_search_index(table, std::move(*built->search));
      } else {
        db.build_search_index(table, std::vector<std::string>(fields.begin(), fields.end()));
      }
      break;
  }
}

}  // namespace

std::vector<std::string>* index_hint_list(IndexHint& hint, IndexMethod method) {
  // The cast only takes off the const added for this call, since hint arrived mutable; both
  // overloads thus share one mapping.
  return const_cast<std::vector<std::string>*>(
      index_hint_list(static_cast<const IndexHint&>(hint), method));
}

// Maps a method to the hint list that holds its field names. Gin and Gist share the fulltext list,
// so a field declared by one also counts as declared for the other. Search yields null because its
// declarations are groups of fields, not single names: callers must handle Search before they
// dereference the result.
const std::vector<std::string>* index_hint_list(const IndexHint& hint, IndexMethod method) {
  switch (method) {
    case IndexMethod::Btree: return &hint.range;
    case IndexMethod::Hash: return &hint.hash;
    case IndexMethod::Gin:
    case IndexMethod::Gist: return &hint.fulltext;
    case IndexMethod::Bm25: return &hint.bm25;
    case IndexMethod::Spatial: return &hint.spatial;
    case IndexMethod::Hnsw: return &hint.vector;
    case IndexMethod::Search: return nullptr;
  }
  return nullptr;
}

// Computes the new indexes from a const database, so a failure here leaves neither a log entry nor
// a changed declaration. The results are appended in field order, which build relies on when it
// pairs them up again.
IndexBuiltFirst build_index_first(const Database& db, std::string_view table, IndexMethod method,
                                  std::span<const std::string> fields) {
  IndexBuiltFirst out;
  switch (method) {
    case IndexMethod::Btree:
    case IndexMethod::Hash:
      for (const std::string& f : fields) out.sorted.push_back(db.build_sorted_index(table, f));
      break;
    case IndexMethod::Gin:
      for (const std::string& f : fields) out.gin.push_back(db.gin_store_over_documents(f));
      break;
    case IndexMethod::Bm25:
      for (const std::string& f : fields) out.bm25.push_back(db.bm25_index_over_documents(f));
      break;
    case IndexMethod::Gist:
      out.gist = db.gist_index_over_documents();
      break;
    case IndexMethod::Search:
      out.search = db.search_index_over_documents(
          table, std::vector<std::string>(fields.begin(), fields.end()));
      break;
    // Nothing is prepared for these two; build makes them in place, after the log entry has been
    // written.
    case IndexMethod::Spatial:
    case IndexMethod::Hnsw:
      break;
  }
  return out;
}

// Records the declaration, then builds. It builds even if every field was already declared, which
// is what lets REINDEX use the same path.
void apply_create_index(Database& db, std::string_view table, IndexMethod method,
                        std::span<const std::string> fields, IndexBuiltFirst* built) {
  // Must come before schema_or_new, which may itself add a schema that an undo would have to take
  // away.
  journal_catalog(db, table);
  TableSchema& schema = schema_or_new(db, table);
  if (method == IndexMethod::Search) {
    std::vector<std::string> group(fields.begin(), fields.end());
    auto& groups = schema.indexes.search;
    // Groups are compared whole and in order: (a, b) and (b, a) are two declarations, while a
    // second (a, b) adds nothing.
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
  } else {
    std::vector<std::string>& list = *index_hint_list(schema.indexes, method);
    for (const std::string& f : fields) {
      if (!contains(list, f)) list.push_back(f);
    }
  }
  build(db, table, method, fields, built);
}

// Removes one field's declaration and adjusts the structures behind it. Returns false, with
// declarations and indexes unchanged, if the field was not declared for this method.
bool apply_drop_index(Database& db, std::string_view table, IndexMethod method,
                      std::string_view field) {
  if (!db.schemas.contains(absl_view(table))) return false;
  journal_catalog(db, table);
  IndexHint& hint = db.schemas.find(absl_view(table))->second.indexes;
  if (method == IndexMethod::Search) {
    size_t before = hint.search.size();
    // Every group that contains the field goes, not just the field: with (a, b), (b, c) and (d),
    // dropping b leaves only (d).
    std::erase_if(hint.search, [&](const std::vector<std::string>& g) { return contains(g, field); });
    if (hint.search.size() == before) return false;
    db.search_indexes.erase(absl_view(table));
    // Runs after the groups were removed, so the rebuild works from the shortened declarations.
    db.rebuild_search_indexes();
    return true;
  }
  std::vector<std::string>& list = *index_hint_list(hint, method);
  if (!contains(list, field)) return false;
  std::erase(list, field);
  std::string f(field);
  switch (method) {
    case IndexMethod::Btree: {
      // The key pairs the table's hash with the field, so another table's sorted index on a field
      // of the same name is untouched.
      SortedIndexId id{seahash(table), f};
      db.btree_indexes.erase(id);
      db.field_index_files.erase(id);
      break;
    }
    case IndexMethod::Gist:
      // One signature index serves every declaration, and nothing tells a gist declaration
      // from a gin one: it goes with any of them, and LIKE reads the documents again.
      db.gist_index.clear();
      db.gist_index_built = 0;
      [[fallthrough]];
    case IndexMethod::Gin:
      // Gin indexes are keyed by field alone and may serve other tables that declare it, so the
      // index is rebuilt here instead of erased. Bm25 and Hnsw below follow the same pattern.
      if (db.gin_indexes.contains(f)) db.build_gin_index_for_table(f);
      break;
    case IndexMethod::Bm25:
      if (db.bm25_indexes.contains(f)) db.build_bm25_index_for_table(f);
      break;
    case IndexMethod::Hnsw:
      if (db.hnsw_indexes.contains(f)) {
        // The declaration is already gone from the list, so an IoError from the rebuild does not
        // undo the drop, and the result is still true.
        try {
          db.build_hnsw_index(f);
        } catch (const IoError&) {
        }
      }
      break;
    default:
      break;
  }
  return true;
}

// The order matters: build from the unchanged database, log, then declare and install. The result
// is 1 however many fields are named.
uint64_t run_create_index(Database& db, const Statement::CreateIndex& s) {
  IndexBuiltFirst built = build_index_first(db, s.table, s.method, s.fields);
  db.wal_append(WalEntry{WalEntry::CreateIndex{s.table, std::string(index_method_name(s.method)),
                                               s.fields}});
  apply_create_index(db, s.table, s.method, s.fields, &built);
  return 1;
}

uint64_t run_reindex(Database& db, const Statement::Reindex& s) {
  // A rebuild of what is already declared writes nothing; a REINDEX that declares something
  // new is logged like CREATE INDEX, or the declaration would not survive a reopen.
  bool declared = false;
  if (const TableSchema* schema = find_declared(db, s.table)) {
    if (s.method == IndexMethod::Search) {
      const auto& groups = schema->indexes.search;
      declared = std::find(groups.begin(), groups.end(), s.fields) != groups.end();
    } else {
      // One undeclared field is enough to log the whole statement. With a declared and b new,
      // REINDEX on (a, b) logs both; on replay a is found in the list and only b is added.
      declared = std::all_of(s.fields.begin(), s.fields.end(), [&](const std::string& f) {
        return contains(*index_hint_list(schema->indexes, s.method), f);
      });
    }
  }
  IndexBuiltFirst built = build_index_first(db, s.table, s.method, s.fields);
  if (!declared) {
    db.wal_append(WalEntry{
        WalEntry::CreateIndex{s.table, std::string(index_method_name(s.method)), s.fields}});
  }
  apply_create_index(db, s.table, s.method, s.fields, &built);
  return 1;
}

// Makes the same test as apply_drop_index, so once the entry is logged the removal finds its
// declaration and the result need not be checked. With IF EXISTS an absent index returns 0 and
// logs nothing.
uint64_t run_drop_index(Database& db, const Statement::DropIndex& s) {
  // Checked before anything changes, so the entry is in the log before memory moves.
  bool declared = false;
  if (const TableSchema* schema = find_declared(db, s.table)) {
    const IndexHint& hint = schema->indexes;
    if (s.method == IndexMethod::Search) {
      declared = std::any_of(hint.search.begin(), hint.search.end(),
                             [&](const std::vector<std::string>& g) { return contains(g, s.field); });
    } else {
      declared = contains(*index_hint_list(hint, s.method), s.field);
    }
  }
  if (!declared) {
    if (s.if_exists) return 0;
    throw QueryError::invalid_value(
        fmt::format("index on '{}' does not exist for table '{}'", s.field, s.table));
  }
  db.wal_append(WalEntry{
      WalEntry::DropIndex{s.table, std::string(index_method_name(s.method)), s.field}});
  apply_drop_index(db, s.table, s.method, s.field);
  return 1;
}

// The log holds the method as text; an entry whose name is not recognised is skipped and replay
// goes on.
void replay_create_index(Database& db, const WalEntry::CreateIndex& e) {
  std::optional<IndexMethod> m = index_method_from_name(e.method);
  if (!m) return;
  apply_create_index(db, e.collection, *m, e.fields);
}

void replay_drop_index(Database& db, const WalEntry::DropIndex& e) {
  std::optional<IndexMethod> m = index_method_from_name(e.method);
  if (!m) return;
  // Nothing is checked beforehand here: apply_drop_index looks for the declaration itself, so an
  // entry for an absent index removes nothing.
  apply_drop_index(db, e.collection, *m, e.field);
}

}  // namespace qv
