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

// Declares the index (creating an empty table declaration when the table has none) and
// builds it over the stored documents; while replaying only sorted indexes are built.
// `sorted`, when given, holds the fields' sorted indexes built already (one per field).
void apply_create_index(Database& db, std::string_view table, IndexMethod method,
                        std::span<const std::string> fields,
                        std::vector<SortedIndex>* sorted = nullptr);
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
