// The statement executor: runs one statement given to `execute` and returns the number of
// rows it affected. A statement passes these stages, in order:
//   1. parse_statement turns the text (and its $n parameters) into a Statement ... sql/
//      (the tokens of a text met again are kept ............ statement_cache.cpp;
//       a repeated single-row shape binds its template ..... statement_template.cpp)
//   2. run_statement: on a read-only database the writing kinds are refused; the
//      transaction commands, COMPACT and SET run at once; any other kind joins
//      the open transaction's buffer (0 rows) or runs now ........ statement_executor.cpp
//   3. the kind's handler:
//        BEGIN, COMMIT (with its undo on failure), ROLLBACK ..... transaction.cpp
//        SET WAL_FORMAT / WAL_MODE / WAL_SYNC, COMPACT ........... log_settings.cpp
//        edge INSERT / DELETE / UPDATE, MATCH … INSERT ........... edge_writes.cpp
//        document DELETE ......................................... document_delete.cpp
// Handlers that change many rows share the bulk window below: one log sync, one text-index
// flush and one listener call per statement, each left to COMMIT inside a transaction.
#pragma once

#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json_value.h"
#include "core/database.h"
#include "query/query_error.h"
#include "sql/insert_parser.h"
#include "sql/statement.h"

namespace qv {

// Parses and runs one statement; a parse error is thrown unchanged.
uint64_t execute(Database& db, std::string_view sql);
uint64_t execute_with_params(Database& db, std::string_view sql, std::vector<JsonValue> params);
// execute_with_params of the parameters the caller keeps for the call, each a JSON value or
// a text (a string parameter): a loop of single-row INSERTs inside a transaction writes each
// row from them straight into the transaction's buffer, and anything else converts them.
uint64_t execute_with_param_refs(Database& db, std::string_view sql,
                                 std::span<const ValueRef> params);
// Runs (or buffers, inside a transaction) a parsed statement. Throws QueryError, the IoError
// "database is read-only", or FatalError for a failed log write.
uint64_t run_statement(Database& db, Statement stmt);

// A JSON error met while a handler parses or writes JSON: InvalidValue with its text.
QueryError json_error_to_invalid_value(const JsonError& err);

// The write window of a statement that changes many rows. It saves the bulk and deferral
// flags it finds and sets them; end() restores them and, outside COMMIT, syncs the log once,
// flushes the deferred text indexes (document kinds) and notifies listeners. A statement
// under begin_bulk thus leaves bulk mode on; inside COMMIT all three wait for COMMIT.
class BulkWindow {
 public:
  BulkWindow(Database& db, bool documents);
  ~BulkWindow();  // restores the flags when end() was not reached
  BulkWindow(const BulkWindow&) = delete;
  BulkWindow& operator=(const BulkWindow&) = delete;
  void end();

 private:
  void restore();
  Database& db_;
  bool documents_;
  uint8_t saved_bulk_;
  uint8_t saved_defer_;
  bool ended_ = false;
};

// The slugs of the documents a statement's pipeline selects, in result order: what
// run_query_plan's rows carry, without building their payloads when no step needs the runner.
// `ids`, when given, gets each slug's id where the selection found it by id (else it is left
// empty).
std::vector<std::string> selected_slugs(const Database& db, const Pipeline& steps,
                                        std::vector<uint64_t>* ids = nullptr);

// Inside COMMIT, text-index work queued by earlier statements is done before a statement
// runs a query (run_statement calls it for the kinds that do), so the query sees them;
// deferral stays on for the rest of the COMMIT.
void flush_indexes_before_query(Database& db);

}  // namespace qv
