#include "statements/statement_executor.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/node_fetch.h"
#include "exec/compiled_query.h"
#include "exec/query_runner.h"
#include "exec/step_executor.h"
#include "sql/plain_statements.h"
#include "sql/statement_parser.h"
#include "statements/alter_table.h"
#include "statements/catalog.h"
#include "statements/document_insert.h"
#include "statements/document_update.h"
#include "statements/drop_table.h"
#include "statements/index_statements.h"
#include "statements/materialized_views.h"
#include "statements/statement_cache.h"
#include "statements/statement_handlers.h"
#include "statements/transaction.h"

namespace qv {

namespace {

// The kinds a read-only database refuses: those that change data or the catalog, COMPACT,
// the log settings (they only shape writes) and BEGIN (it opens a transaction that could
// hold nothing). COMMIT and ROLLBACK then find no transaction open.
bool writes_files(const Statement& stmt) {
  return stmt.buffered_in_transaction() ||
         std::holds_alternative<Statement::Compact>(stmt.value) ||
         std::holds_alternative<Statement::SetWalFormat>(stmt.value) ||
         std::holds_alternative<Statement::SetWalMode>(stmt.value) ||
         std::holds_alternative<Statement::SetWalSync>(stmt.value) ||
         std::holds_alternative<Statement::Begin>(stmt.value);
}

// The kinds whose rows a query selects: inside COMMIT they must see what the statements
// before them wrote, text indexes included.
bool runs_a_query(const Statement& stmt) {
  return std::holds_alternative<Statement::Delete>(stmt.value) ||
         std::holds_alternative<Statement::Update>(stmt.value) ||
         std::holds_alternative<Statement::MatchInsert>(stmt.value) ||
         std::holds_alternative<Statement::CreateMaterializedView>(stmt.value) ||
         std::holds_alternative<Statement::RefreshMaterializedView>(stmt.value);
}

}  // namespace

uint64_t execute(Database& db, std::string_view sql) {
  // A loop of plain edge INSERTs inside a transaction is buffered by its parts, read from the
  // text into one reused item: the parse would give the Statement push_back keeps as them.
  if (db.txn_buffer) {
    thread_local EdgeInsertItem edge;
    if (read_plain_edge(sql, edge)) {
      if (db.read_only) db.check_writable();
      if (db.txn_buffer->push_edge(edge)) return 0;
    }
  }
  return run_statement(db, parse_statement_cached(sql, {}));
}

uint64_t execute_with_params(Database& db, std::string_view sql, std::vector<JsonValue> params) {
  // A loop of keyed DELETEs or single-row INSERTs inside a transaction is buffered by its
  // parts, as push_back would keep the Statement its template binds.
  if (db.txn_buffer) {
    if (std::optional<CachedWrite> w = cached_buffered_write(sql, params)) {
      if (w->deleted_key) {
        db.txn_buffer->push_keyed_delete(w->table, *w->deleted_key);
      } else {
        db.txn_buffer->push_insert(w->table, std::move(*w->inserted_row));
      }
      return 0;
    }
  }
  return run_statement(db, parse_statement_cached(sql, std::move(params)));
}

uint64_t execute_with_param_refs(Database& db, std::string_view sql,
                                 std::span<const ValueRef> params) {
  if (db.txn_buffer) {
    // The row's strings are the thread's, kept from one INSERT to the next; a row far
    // larger than a loop's usual ones gives its room back.
    thread_local InsertRow row;
    constexpr size_t kKeptRoom = size_t{1} << 16;
    if (std::optional<CachedWrite> w = cached_buffered_write(sql, params, row)) {
      if (w->deleted_key) {
        db.txn_buffer->push_keyed_delete(w->table, *w->deleted_key);
      } else {
        db.txn_buffer->push_insert_row(w->table, row);
        if (row.json.capacity() > kKeptRoom || row.key.capacity() > kKeptRoom) row = InsertRow{};
      }
      return 0;
    }
  }
  std::vector<JsonValue> values;
  values.reserve(params.size());
  for (const ValueRef& p : params) {
    values.push_back(p.json != nullptr ? *p.json : JsonValue::string(std::string(p.text)));
  }
  return execute_with_params(db, sql, std::move(values));
}

QueryError json_error_to_invalid_value(const JsonError& err) {
  return QueryError::invalid_value(err.what());
}

uint64_t run_statement(Database& db, Statement stmt) {
  if (db.read_only && writes_files(stmt)) db.check_writable();
  // A lost log refuses every write but the checkpoint that accepts the loss.
  if (db.log_lost && writes_files(stmt) && !std::holds_alternative<Statement::Compact>(stmt.value)) {
    db.check_writable();
  }
  if (stmt.buffered_in_transaction() && db.txn_buffer) {
    // Checked, logged and applied only when COMMIT replays it.
    db.txn_buffer->push_back(std::move(stmt));
    return 0;
  }
  if (runs_a_query(stmt)) flush_indexes_before_query(db);
  return std::visit(
      [&](auto& s) -> uint64_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Statement::Delete>) {
          return run_delete(db, s);
        } else if constexpr (std::is_same_v<T, Statement::InsertEdges>) {
          return run_insert_edges(db, s);
        } else if constexpr (std::is_same_v<T, Statement::DeleteEdges>) {
          return run_delete_edges(db, s);
        } else if constexpr (std::is_same_v<T, Statement::UpdateEdge>) {
          return run_update_edge(db, s);
        } else if constexpr (std::is_same_v<T, Statement::MatchInsert>) {
          return run_match_insert(db, s);
        } else if constexpr (std::is_same_v<T, Statement::Begin>) {
          return run_begin(db);
        } else if constexpr (std::is_same_v<T, Statement::Commit>) {
          return run_commit(db);
        } else if constexpr (std::is_same_v<T, Statement::Rollback>) {
          return run_rollback(db);
        } else if constexpr (std::is_same_v<T, Statement::Compact>) {
          return run_compact(db);
        } else if constexpr (std::is_same_v<T, Statement::SetWalFormat>) {
          return run_set_wal_format(db, s.wal_value);
        } else if constexpr (std::is_same_v<T, Statement::SetWalMode>) {
          return run_set_wal_mode(db, s.wal_value);
        } else if constexpr (std::is_same_v<T, Statement::SetWalSync>) {
          return run_set_wal_sync(db, s.wal_value);
        } else if constexpr (std::is_same_v<T, Statement::Insert>) {
          return run_insert(db, s);
        } else if constexpr (std::is_same_v<T, Statement::InsertMany>) {
          return run_insert_many(db, s);
        } else if constexpr (std::is_same_v<T, Statement::Update>) {
          return run_update(db, s);
        } else if constexpr (std::is_same_v<T, Statement::CreateTable>) {
          return run_create_table(db, s);
        } else if constexpr (std::is_same_v<T, Statement::CreateIndex>) {
          return run_create_index(db, s);
        } else if constexpr (std::is_same_v<T, Statement::Reindex>) {
          return run_reindex(db, s);
        } else if constexpr (std::is_same_v<T, Statement::DropIndex>) {
          return run_drop_index(db, s);
        } else if constexpr (std::is_same_v<T, Statement::DropTable>) {
          return run_drop_table(db, s);
        } else if constexpr (std::is_same_v<T, Statement::AlterTable>) {
          return run_alter_table(db, s);
        } else if constexpr (std::is_same_v<T, Statement::CreateMaterializedView>) {
          return run_create_materialized_view(db, s);
        } else {
          static_assert(std::is_same_v<T, Statement::RefreshMaterializedView>);
          return run_refresh_materialized_view(db, s);
        }
      },
      stmt.value);
}

BulkWindow::BulkWindow(Database& db, bool documents)
    : db_(db), documents_(documents), saved_bulk_(db.bulk), saved_defer_(db.defer_index) {
  db_.bulk = 1;
  if (documents_) db_.defer_index = 1;
}

BulkWindow::~BulkWindow() {
  if (!ended_) restore();
}

void BulkWindow::restore() {
  ended_ = true;
  db_.bulk = saved_bulk_;
  if (documents_) db_.defer_index = saved_defer_;
}

void BulkWindow::end() {
  restore();
  // COMMIT syncs, flushes and notifies once for the whole transaction.
  if (db_.commit_depth != 0) return;
  if (db_.bulk == 0) db_.sync_wal_or_panic();
  if (documents_ && db_.defer_index == 0) {
    // flush_deferred_indexes clears the flag, which was clear before the window anyway.
    db_.flush_deferred_indexes();
  }
  db_.notify_listeners();
}

std::vector<std::string> selected_slugs(const Database& db, const Pipeline& steps,
                                        std::vector<uint64_t>* ids_found) {
  bool plain = true;
  for (const Step& s : steps) {
    // The steps the runner handles itself, around execute_steps.
    if (s.get_if<Step::ScoreProject>() || s.get_if<Step::GroupBy>() || s.get_if<Step::Having>() ||
        s.get_if<Step::Distinct>() || s.get_if<Step::Select>() || s.get_if<Step::Skip>() ||
        s.get_if<Step::Take>()) {
      plain = false;
      break;
    }
  }
  std::vector<std::string> slugs;
  if (plain) {
    std::vector<uint64_t> ids = execute_steps(db, steps);
    slugs.reserve(ids.size());
    if (ids_found != nullptr) ids_found->reserve(ids.size());
    // The records lie far apart in the node table: fetched ahead in two steps.
    for (size_t i = 0; i < std::min(ids.size(), kNodeFetchFar); ++i) {
      prefetch_node_group(db.nodes, ids[i]);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i + kNodeFetchFar < ids.size()) prefetch_node_group(db.nodes, ids[i + kNodeFetchFar]);
      if (i + kNodeFetchNear < ids.size()) prefetch_node_slot(db.nodes, ids[i + kNodeFetchNear]);
      if (NodeRef node = db.node(ids[i])) {
        slugs.push_back(node->slug);
        if (ids_found != nullptr) ids_found->push_back(ids[i]);
      }
    }
    return slugs;
  }
  std::vector<ResultRow> rows = run_query_plan(CompiledQuery{steps, std::nullopt, &db});
  slugs.reserve(rows.size());
  for (ResultRow& row : rows) slugs.push_back(std::move(row.slug));
  return slugs;
}

void flush_indexes_before_query(Database& db) {
  if (db.commit_depth == 0) return;
  if (db.deferred_bm25.empty() && db.deferred_gin.empty() && db.deferred_search.empty()) return;
  uint8_t defer = db.defer_index;
  db.flush_deferred_indexes();
  db.defer_index = defer;
}

}  // namespace qv
