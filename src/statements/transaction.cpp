// BEGIN, COMMIT and ROLLBACK. COMMIT is all or nothing: its statements run in order between
// a TxnBegin and a TxnEnd entry with bulk mode and index deferral held throughout; at the
// first failure (a statement's error or a fatal log error) the memory is put back from the
// commit journal and the log is cut back to where TxnBegin began, so neither this session
// nor a later open sees any part of the transaction.
#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "common/seahash.h"
#include "core/absl_string.h"
#include "statements/commit_journal.h"
#include "statements/document_insert.h"
#include "statements/keyed_prefetch.h"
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

// Room at once for the documents the buffered rows add and for their journal steps: grown
// row by row, the tables would be moved again and again, each size on the way in memory
// touched for the first time.
void reserve_for_rows(Database& db, TxnBuffer& buffer, CommitJournal& journal) {
  const TxnBuffer::RunCounts counts = buffer.run_counts();
  // A keyed DELETE journals at most one document step and one record, an edge INSERT one
  // list change.
  journal.documents.reserve(counts.keyed_deletes);
  journal.records.reserve(counts.keyed_deletes);
  journal.lists.changes.reserve(counts.edges);
  if (counts.rows == 0) return;
  journal.documents.reserve(counts.rows + counts.keyed_deletes);
  // Without a stored record every row is fresh: the rows need not be read to count them.
  if (db.nodes.empty()) {
    db.reserve_documents(counts.rows);
    return;
  }
  size_t fresh = 0;
  // On a large table nearly every lookup misses the cache: each slug's record is fetched a
  // few rows before it is asked for. A record under the slug's id is the slug's own, or the
  // row is refused as a collision.
  constexpr size_t kAhead = 8;
  constexpr uint64_t kNoSlug = 0;
  std::array<uint64_t, kAhead> ahead{};
  auto count = [&](uint64_t id) {
    if (id == kNoSlug || !db.nodes.contains(id)) ++fresh;
  };
  size_t seen = 0;
  buffer.for_each([](Statement&) {},
                  [&](std::string_view, std::span<const BufferedRow> batch,
                      std::span<const std::optional<WrittenMembers>>, bool) {
                    for (const BufferedRow& row : batch) {
                      const uint64_t id = row.first.empty() ? kNoSlug : seahash(row.first);
                      if (id != kNoSlug) db.nodes.prefetch(id);
                      uint64_t& slot = ahead[seen++ % kAhead];
                      if (seen > kAhead) count(slot);
                      slot = id;
                    }
                  },
                  [](std::string_view, std::span<const TxnBuffer::KeyedDelete>) {},
                  [](std::string_view, std::span<const BufferedRow>) {});
  for (size_t i = seen > kAhead ? seen - kAhead : 0; i < seen; ++i) count(ahead[i % kAhead]);
  db.reserve_documents(fresh);
  // A row that replaces a stored document keeps its record.
  journal.records.reserve(counts.rows - std::min(fresh, counts.rows) + counts.keyed_deletes);
}

// Whether an INSERT's rows can be kept as their slugs and texts.
bool kept_as_rows(std::span<const InsertRow> rows) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  return std::all_of(rows.begin(), rows.end(), [](const InsertRow& r) {
    return r.vectors.empty() && r.key.size() <= kMax && r.json.size() <= kMax;
  });
}

bool kept_as_row(const InsertRow& r) { return kept_as_rows(std::span(&r, 1)); }

// The document a DELETE or UPDATE selects by its key (id 0 when it selects otherwise).
TxnBuffer::KeyedWrite keyed_write(const Statement& stmt) {
  const Pipeline* steps = nullptr;
  const auto* d = stmt.get_if<Statement::Delete>();
  if (d != nullptr) steps = &d->steps;
  if (const auto* u = stmt.get_if<Statement::Update>()) steps = &u->steps;
  if (steps == nullptr || steps->empty()) return {};
  const auto* one = steps->front().get_if<Step::One>();
  return {one != nullptr ? one->id : 0, d != nullptr};
}

// Before the i-th statement of the buffer: the keyed writes a few ahead are fetched.
void prefetch_keyed(const Database& db, const TxnBuffer& buffer, size_t i) {
  prefetch_keyed_write(db, [&](size_t j) { return buffer.keyed_write_at(j); }, i);
}

}  // namespace

void TxnBuffer::push_single_row(std::string_view table, const InsertRow& row) {
  if (runs_.empty() || runs_.back().kind != RunKind::SingleRows || runs_.back().table != table) {
    runs_.push_back(Run{RunKind::SingleRows, std::string(table), 0});
  }
  ++runs_.back().count;
  push_row(row.key, row.json, &row.written);
}

void TxnBuffer::push_insert(std::string_view table, InsertRow row) {
  if (!kept_as_row(row)) {
    push_back(Statement{Statement::Insert{std::string(table), std::move(row)}});
    return;
  }
  ++size_;
  push_single_row(table, row);
}

void TxnBuffer::push_insert_row(std::string_view table, const InsertRow& row) {
  if (!kept_as_row(row)) {
    push_back(Statement{Statement::Insert{std::string(table), row}});
    return;
  }
  ++size_;
  push_single_row(table, row);
}

void TxnBuffer::push_back(Statement stmt) {
  ++size_;
  if (const auto* ins = std::get_if<Statement::Insert>(&stmt.value); ins && kept_as_row(ins->row)) {
    push_single_row(ins->table, ins->row);
    return;
  }
  if (const auto* many = std::get_if<Statement::InsertMany>(&stmt.value);
      many && kept_as_rows(many->rows)) {
    runs_.push_back(Run{RunKind::ManyRows, many->table, many->rows.size()});
    for (const InsertRow& r : many->rows) push_row(r.key, r.json, &r.written);
    return;
  }
  if (push_keyed_delete(stmt) || push_plain_edge(stmt)) return;
  if (runs_.empty() || runs_.back().kind != RunKind::Statements) runs_.push_back(Run{});
  ++runs_.back().count;
  if (statement_count_ % kBlock == 0) statements_.emplace_back().reserve(kBlock);
  keyed_writes_.push_back(keyed_write(stmt));
  statements_.back().push_back(std::move(stmt));
  ++statement_count_;
}

bool TxnBuffer::push_keyed_delete(const Statement& stmt) {
  const auto* d = stmt.get_if<Statement::Delete>();
  if (d == nullptr || d->steps.size() != 3) return false;
  const auto* one = d->steps[0].get_if<Step::One>();
  const auto* in = d->steps[1].get_if<Step::WhereEq>();
  const auto* key = d->steps[2].get_if<Step::WhereEq>();
  if (one == nullptr || in == nullptr || key == nullptr || in->field != "_collection" ||
      key->field != "_key" || !in->value.is_string() || !key->value.is_string() ||
      key->value.as_string().size() > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  push_keyed_delete(in->value.as_string(), key->value.as_string(), one->id);
  return true;
}

void TxnBuffer::push_keyed_delete(std::string_view table, std::string_view key) {
  ++size_;
  std::string slug;
  slug.reserve(table.size() + 1 + key.size());
  slug.append(table).push_back('/');
  slug.append(key);
  push_keyed_delete(table, key, seahash(slug));
}

void TxnBuffer::push_keyed_delete(std::string_view table, std::string_view key, uint64_t id) {
  if (runs_.empty() || runs_.back().kind != RunKind::KeyedDeletes || runs_.back().table != table) {
    runs_.push_back(Run{RunKind::KeyedDeletes, std::string(table), 0});
  }
  ++runs_.back().count;
  keyed_writes_.push_back(KeyedWrite{id, true});
  char bytes[sizeof id];
  std::memcpy(bytes, &id, sizeof bytes);
  push_row(key, std::string_view(bytes, sizeof bytes));
}

bool TxnBuffer::push_plain_edge(const Statement& stmt) {
  const auto* ins = stmt.get_if<Statement::InsertEdges>();
  return ins != nullptr && ins->edges.size() == 1 && !ins->edges[0].meta &&
         append_edge(ins->edges[0]);
}

bool TxnBuffer::push_edge(const EdgeInsertItem& edge) {
  if (edge.meta || !append_edge(edge)) return false;
  ++size_;
  return true;
}

bool TxnBuffer::append_edge(const EdgeInsertItem& edge) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (edge.from.size() > kMax || edge.to.size() > kMax) return false;
  if (runs_.empty() || runs_.back().kind != RunKind::Edges || runs_.back().table != edge.edge_type) {
    runs_.push_back(Run{RunKind::Edges, edge.edge_type, 0});
  }
  ++runs_.back().count;
  push_row(edge.from, edge.to);
  return true;
}

void TxnBuffer::push_row(std::string_view slug, std::string_view json,
                         const std::optional<WrittenMembers>* written) {
  const uint32_t lens[2] = {static_cast<uint32_t>(slug.size()), static_cast<uint32_t>(json.size())};
  const size_t extra =
      written == nullptr ? 0 : 1 + (written->has_value() ? sizeof(WrittenMembers) : 0);
  const size_t need = sizeof lens + slug.size() + json.size() + extra;
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < need) {
    const size_t capacity = std::max(kChunk, need);
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
  }
  Chunk& c = chunks_.back();
  char* p = c.bytes.get() + c.used;
  std::memcpy(p, lens, sizeof lens);
  std::memcpy(p + sizeof lens, slug.data(), slug.size());
  std::memcpy(p + sizeof lens + slug.size(), json.data(), json.size());
  if (written != nullptr) {
    char* w = p + sizeof lens + slug.size() + json.size();
    *w = written->has_value() ? 1 : 0;
    if (written->has_value()) std::memcpy(w + 1, &**written, sizeof(WrittenMembers));
  }
  c.used += need;
}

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
  reserve_for_rows(db, *buffer, journal);
  db.commit_journal = &journal;
  db.adjacency.change_log = &journal.lists;
  ++db.commit_depth;
  uint64_t total = 0;
  try {
    // A read-only database never buffers a statement, and its empty COMMIT logs nothing.
    const bool logged = db.read_only == 0;
    if (logged) db.wal_append(WalEntry{WalEntry::TxnBegin{}});
    // Statements are counted as they run, so that the keyed writes a few ahead are fetched.
    size_t next = 0;
    buffer->for_each(
        [&](Statement& stmt) {
          prefetch_keyed(db, *buffer, next++);
          total += run_statement(db, std::move(stmt));
        },
        [&](std::string_view table, std::span<const BufferedRow> rows,
            std::span<const std::optional<WrittenMembers>> written, bool many) {
          total += many ? run_insert_many_texts(db, table, rows, written)
                        : run_insert_texts(db, table, rows, written);
        },
        [&](std::string_view table, std::span<const TxnBuffer::KeyedDelete> run) {
          // The run fetches its own documents ahead; the statements after it count on.
          next += run.size();
          total += run_keyed_deletes(db, table, run);
        },
        [&](std::string_view edge_type, std::span<const BufferedRow> ends) {
          total += run_edge_inserts(db, edge_type, ends);
        });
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
    db.adjacency.change_log = nullptr;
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
  db.adjacency.change_log = nullptr;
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
