// Document UPDATE. The fast path splices the assigned members into each matched
// document's stored text and logs either the statement itself (logical log mode) or the new
// payloads (physical); the slow path rewrites each document as an object through put. The
// slow path is taken for vector values, Geo columns and tables with generated columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/database.h"
#include "sql/statement.h"
#include "storage/wal_entry.h"

namespace qv {

// The fast path (and the replay of an update entry, with its logged time). The assignments
// are checked first; then the log (the statement itself, or every new payload once all are
// computed), then memory: in memory and outside a transaction, a text that fits is spliced
// over its old bytes, or into the zeros an earlier shrink left behind them. The matched documents move to the end of their collections in the
// order met, as the replay of their logged puts moves them. Returns the number of documents
// matched.
uint64_t apply_update(Database& db, const Pipeline& steps, const Assignments& assignments,
                      int64_t now_ms);

// UPDATE outside a transaction: chooses the path; returns the number of documents matched.
uint64_t run_update(Database& db, const Statement::Update& s);

// Replay of an update entry; an entry whose steps or assignments do not read is skipped.
void replay_update(Database& db, const WalEntry::Update& e);

}  // namespace qv
