// CREATE MATERIALIZED VIEW and REFRESH [MATERIALIZED] VIEW: a view is a named query whose
// result rows are stored as documents of the collection bearing its name. A statement passes
// these stages, in order:
//
//   1. compile and run the query, and check every row it gave (a string "id" or "_key", no
//      key twice, no slug whose hash another document holds), before anything changes
//   2. open one bulk window with a txn_begin entry (inside COMMIT, COMMIT's own entries);
//      a CREATE logs and registers its definition here
//   3. REFRESH, and a CREATE of a defined name: remove every document of the view's
//      collection
//   4. put each row (and copy its vectors from the source document)
//   5. txn_end, one log sync: a crash leaves the old or the new contents, nothing between
//   6. CREATE with AUTOINDEX only: the automatic indexes, each logged as a create_index entry
//      inside the transaction of stage 2 (before its txn_end), and built after it
//
// The definitions live in Database.views. CREATE logs its definition (a create_view entry)
// in the transaction of its rows, before them; replay and the snapshot register it again
// without filling it. A refused row refuses the statement at stage 1 with nothing changed:
// a first CREATE leaves no view, a CREATE of a defined name the old definition and rows. A
// REFRESH whose FROM names no table, collection or view is refused before stage 1. DROP
// TABLE of the view's name removes its rows and its definition. Its rows are the query's
// alone: SQL writes into them and ALTER TABLE of the name are refused (a REFRESH would undo
// the writes, and a renamed collection would leave the definition without its rows), and so
// are a put, a remove and a DELETE FROM ALL that would write one of them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/database.h"
#include "query/step.h"
#include "sql/statement.h"

namespace qv {

uint64_t run_create_materialized_view(Database& db, const Statement::CreateMaterializedView& s);
uint64_t run_refresh_materialized_view(Database& db, const Statement::RefreshMaterializedView& s);

// The view's definition; null when no view has the name.
const MaterializedView* find_materialized_view(const Database& db, std::string_view name);

// INSERT, UPDATE or DELETE (`verb`: "INSERT into", "UPDATE", "DELETE from") into the rows of
// a view: QueryError InvalidValue "cannot {verb} materialized view '{name}': REFRESH VIEW
// replaces its rows", before anything is logged. The pipeline form reads the collection from
// an UPDATE's or DELETE's first steps (a DELETE of every collection names none).
void refuse_write_into_view(const Database& db, std::string_view table, std::string_view verb);
void refuse_write_into_view(const Database& db, const Pipeline& steps, std::string_view verb);

// The same refusal ("put into", "remove from", "DELETE from") of the document writes that do
// not name a table: a put whose document is, or would be, a view's row, a remove of one,
// and a removal of documents (by node id) among which one is. Nothing to ask, and nothing
// read, while no view is defined.
void refuse_put_into_view(const Database& db, std::string_view slug, std::string_view text);
void refuse_remove_from_view(const Database& db, std::string_view slug);
void refuse_removals_from_views(const Database& db, std::span<const uint64_t> ids);

// Stages 1 to 5 without the removal when `replace` is false: the number of documents written,
// or a QueryError (InvalidValue for a refused row) with nothing changed.
uint64_t populate_materialized_view(Database& db, std::string_view name,
                                    std::string_view query_text, std::string_view match_head,
                                    bool replace);

// Removes every document of the collection, each with its own remove entry, journalled
// inside COMMIT so that a failed COMMIT puts it back.
void delete_collection_documents(Database& db, std::string_view collection);

// After ALTER TABLE renamed `table`, or its column `from`: the query texts of the views that
// read it are rewritten to read the new name, as the table's documents now hold it (inside
// COMMIT journalled, so that a failed COMMIT puts them back).
void follow_table_rename(Database& db, std::string_view table, std::string_view new_name);
void follow_column_rename(Database& db, std::string_view table, std::string_view from,
                          std::string_view to);
// Before that column rename: QueryError InvalidValue naming the first view (by name) that
// reads `from` through a MATCH node without a label, which may or may not be one of the
// table's documents, so that its text cannot follow.
void check_views_follow_column_rename(const Database& db, std::string_view table,
                                      std::string_view from);

}  // namespace qv
