// DROP TABLE: a table's documents, its declaration and its per-table index structures go
// together. One drop_table entry is logged; its replay repeats the removals.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/database.h"
#include "sql/statement.h"
#include "storage/wal_entry.h"

namespace qv {

// Removes the collection's documents (paged ones included), its search index, its sorted
// indexes, its declaration and the materialized view of its name; returns the number of
// documents removed. Logs nothing.
uint64_t apply_drop_table(Database& db, std::string_view table);

// DROP TABLE outside a transaction: the count removed; 0 with IF EXISTS for an absent
// table, else QueryError InvalidValue "table '{}' does not exist". A view counts as a table
// even without rows. DROP [MATERIALIZED] VIEW is the same statement for a view's name only
// ("no materialized view named '{}'" for another).
uint64_t run_drop_table(Database& db, const Statement::DropTable& s);

void replay_drop_table(Database& db, const WalEntry::DropTable& e);

}  // namespace qv
