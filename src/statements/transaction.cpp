// BEGIN, COMMIT and ROLLBACK. COMMIT is all or nothing: its statements run in order between
// a TxnBegin and a TxnEnd entry with bulk mode and index deferral held throughout; at the
// first failure (a statement's error or a fatal log error) the memory is put back from the
// commit journal and the log is cut back to where TxnBegin began, so neither this session
// nor a later open sees any part of the transaction.
#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "statements/commit_journal.h"
#include "statements/document_insert.h"
#include "statements/statement_executor.h"
#include "statements/statement_handlers.h"
#include "statements/transaction.h"

namespace qv {

namespace {

void clear_pending_changes(Database& db) {
  db.pending_collections.clear();
  db.pending_slugs.clear();
  db.pending_edge_types.clear();
}

// The document a DELETE or UPDATE selects by its key, or 0.
uint64_t keyed_document(const Statement& stmt) {
  const Pipeline* steps = nullptr;
  if (const auto* d = stmt.get_if<Statement::Delete>()) steps = &d->steps;
  if (const auto* u = stmt.get_if<Statement::Update>()) steps = &u->steps;
  if (steps == nullptr || steps->empty()) return 0;
  const auto* one = steps->front().get_if<Step::One>();
  return one != nullptr ? one->id : 0;
}

// A run of keyed writes reads documents that lie all over memory: a few statements ahead,
// the node record is fetched; nearer, the payload and the slug's entry it points to.
void prefetch_keyed(const Database& db, const std::vector<Statement>& block, size_t i) {
  constexpr size_t kFar = 16;
  constexpr size_t kNear = 6;
  if (i + kFar < block.size()) {
    if (uint64_t id = keyed_document(block[i + kFar])) db.nodes.prefetch(id);
  }
  if (i + kNear >= block.size()) return;
  uint64_t id = keyed_document(block[i + kNear]);
  if (id == 0) return;
  auto it = db.nodes.find(id);
  if (it == db.nodes.end()) return;
  db.slug_ids.prefetch(absl_view(it->second.slug));
  // The key's filter reads the document through, for its last "_key".
  if (auto bytes = db.payload_store.view(it->second.payload_offset, it->second.payload_len)) {
    constexpr size_t kLines = 4;
    for (size_t at = 0; at < std::min(bytes->size(), kLines * 64); at += 64) {
      __builtin_prefetch(bytes->data() + at);
    }
  }
}

}  // namespace

uint64_t run_begin(Database& db) {
  if (db.txn_buffer) {
    throw QueryError::transaction("BEGIN inside an active transaction (nested BEGIN not supported)");
  }
  db.txn_buffer = std::make_shared<TxnBuffer>();
  return 0;
}

uint64_t run_rollback(Database& db) {
  if (!db.txn_buffer) throw QueryError::transaction("ROLLBACK without an active transaction");
  // Only a real rollback drops the pending change lists: without a transaction they hold
  // the changes of a begin_bulk scope that have not been reported yet.
  clear_pending_changes(db);
  db.txn_buffer.reset();
  return 0;
}

uint64_t run_commit(Database& db) {
  std::shared_ptr<TxnBuffer> buffer = std::move(db.txn_buffer);
  db.txn_buffer.reset();
  if (!buffer) throw QueryError::transaction("COMMIT without an active transaction");

  const uint8_t saved_bulk = db.bulk;
  const uint8_t saved_defer = db.defer_index;
  db.bulk = 1;
  db.defer_index = 1;
  // Frames held back by a batch go out first, so the cut-back point is a frame boundary in
  // the file and nothing before the transaction is lost with it.
  uint64_t log_start = 0;
  if (db.wal) {
    db.wal->flush_held();
    log_start = db.wal->end();
  }
  // The transaction's frames go out in as few writes as the log's buffer allows: none is
  // acknowledged before the closing sync, and a failure drops them with the cut-back.
  const bool hold = db.wal && !db.wal->hold_flush;
  if (hold) db.wal->hold_flush = true;

  CommitJournal journal;
  db.commit_journal = &journal;
  db.adjacency.append_log = &journal.appended_edges;
  ++db.commit_depth;
  uint64_t total = 0;
  try {
    // A read-only database never buffers a statement, and its empty COMMIT logs nothing.
    const bool logged = db.read_only == 0;
    if (logged) db.wal_append(WalEntry{WalEntry::TxnBegin{}});
    for (std::vector<Statement>& block : buffer->blocks) {
      for (size_t i = 0; i < block.size(); ++i) {
        prefetch_keyed(db, block, i);
        total += run_statement(db, std::move(block[i]));
      }
    }
    if (logged) db.wal_append(WalEntry{WalEntry::TxnEnd{}});
    if (hold && db.wal) {
      db.wal->hold_flush = false;
      db.wal->flush_held();
    }
    if (saved_bulk == 0) db.sync_wal_or_panic();
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (hold && db.wal) db.wal->hold_flush = false;
    --db.commit_depth;
    db.commit_journal = nullptr;
    db.adjacency.append_log = nullptr;
    buffer.reset();
    undo_commit(db, journal);
    if (db.wal) db.wal->cut_back(log_start);
    clear_pending_changes(db);
    db.bulk = saved_bulk;
    db.flush_deferred_indexes();
    if (db.bm25_files_stale) db.save_bm25_files();
    db.defer_index = saved_defer;
    std::rethrow_exception(failure);
  }
  --db.commit_depth;
  db.commit_journal = nullptr;
  db.adjacency.append_log = nullptr;
  db.bulk = saved_bulk;
  // The commit is durable: its vectors may reach their files.
  store_staged_vectors(db, journal.staged_vectors);
  db.flush_deferred_indexes();
  if (db.bm25_files_stale) db.save_bm25_files();
  db.defer_index = saved_defer;
  db.notify_listeners();
  return total;
}

}  // namespace qv
