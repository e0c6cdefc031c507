// The handlers of the statement kinds, one function per kind, called by run_statement.
// Each returns the rows affected or throws QueryError.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/database.h"
#include "sql/statement.h"
#include "statements/transaction.h"

namespace qv {

// transaction.cpp
uint64_t run_begin(Database& db);
uint64_t run_commit(Database& db);
uint64_t run_rollback(Database& db);

// log_settings.cpp
uint64_t run_compact(Database& db);
uint64_t run_set_wal_format(Database& db, uint8_t value);
uint64_t run_set_wal_mode(Database& db, uint8_t value);
uint64_t run_set_wal_sync(Database& db, uint8_t value);

// edge_writes.cpp
uint64_t run_insert_edges(Database& db, const Statement::InsertEdges& s);
uint64_t run_delete_edges(Database& db, const Statement::DeleteEdges& s);
uint64_t run_update_edge(Database& db, const Statement::UpdateEdge& s);
uint64_t run_match_insert(Database& db, const Statement::MatchInsert& s);
// A run of edge INSERTs the transaction kept by their parts, each one edge of `edge_type`
// from a row's first slug to its second, as run_insert_edges runs each: the edges linked.
uint64_t run_edge_inserts(Database& db, std::string_view edge_type,
                          std::span<const BufferedRow> ends);

// document_delete.cpp
uint64_t run_delete(Database& db, const Statement::Delete& s);
// The DELETE whose steps are the lookup of `id` and the filters `_collection = table` and
// `_key = key`, as COMMIT runs those the transaction kept by their parts.
uint64_t run_keyed_delete(Database& db, std::string_view table, std::string_view key,
                          uint64_t id);
// A run of those from one table, in order, as run_keyed_delete runs each: the rows they
// removed.
uint64_t run_keyed_deletes(Database& db, std::string_view table,
                           std::span<const TxnBuffer::KeyedDelete> run);

}  // namespace qv
