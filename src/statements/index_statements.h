// CREATE INDEX, REINDEX and DROP INDEX: the declarations in a table's IndexHint and the
// structures built from them. Indexes are named by (table, method, field) only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "sql/statement.h"
#include "storage/wal_entry.h"

namespace qv {

// The IndexHint list a method fills (gin and gist share `fulltext`); null for search,
// whose declarations are field groups.
std::vector<std::string>* index_hint_list(IndexHint& hint, IndexMethod method);
const std::vector<std::string>* index_hint_list(const IndexHint& hint, IndexMethod method);

// An index a statement builds before its log entry, one entry per field where the kind
// builds per field: a document that fails its check refuses the statement before it leaves
// a trace. Only the member of the statement's kind is filled.
struct IndexBuiltFirst {
  std::vector<SortedIndex> sorted;
  std::vector<GinStore> gin;
  std::vector<Bm25Index> bm25;
  std::optional<SearchIndex> search;
  std::optional<GistIndex> gist;
};

// Builds the index of a statement over the stored documents, before anything is logged.
// Throws IoError naming a document that fails its check. HNSW and spatial indexes are built
// by apply_create_index itself (their builds read no document text).
IndexBuiltFirst build_index_first(const Database& db, std::string_view table, IndexMethod method,
                                  std::span<const std::string> fields);

// Declares the index (creating an empty table declaration when the table has none) and
// builds it over the stored documents; while replaying only sorted indexes are built.
// `built`, when given, holds what build_index_first built for it.
void apply_create_index(Database& db, std::string_view table, IndexMethod method,
                        std::span<const std::string> fields, IndexBuiltFirst* built = nullptr);
// Removes the declaration and brings the built structures in line; false when nothing
// was declared.
bool apply_drop_index(Database& db, std::string_view table, IndexMethod method,
                      std::string_view field);

// The statements outside a transaction; each returns the rows affected.
uint64_t run_create_index(Database& db, const Statement::CreateIndex& s);
uint64_t run_reindex(Database& db, const Statement::Reindex& s);
uint64_t run_drop_index(Database& db, const Statement::DropIndex& s);

// Replay of the log entries; an unknown method name skips the entry.
void replay_create_index(Database& db, const WalEntry::CreateIndex& e);
void replay_drop_index(Database& db, const WalEntry::DropIndex& e);

}  // namespace qv
