// One statement that logs several entries (a multi-row INSERT, an INSERT with vectors, an
// UPDATE logged as its payloads) frames them between TxnBegin and TxnEnd, so that replay
// after a crash applies all of them or none: a torn batch would otherwise keep a prefix of
// the statement's rows. Inside COMMIT the commit's own frame does this (the log has no
// nesting: a second TxnBegin would drop the commit's open buffer), so the unit stays idle.
#pragma once

#include "core/database.h"
#include "storage/wal_entry.h"

namespace qv {

class StatementLogUnit {
 public:
  explicit StatementLogUnit(Database& db) : db_(db) {}
  StatementLogUnit(const StatementLogUnit&) = delete;
  StatementLogUnit& operator=(const StatementLogUnit&) = delete;
  // A statement that stops part-way after its first entry still closes its frame: what it
  // logged is what it applied, and an open frame would swallow the entries logged after it
  // at the next replay.
  ~StatementLogUnit() {
    if (!open_) return;
    try {
      close();
    } catch (...) {
      // The log writer has failed and refuses every later write: nothing follows the frame.
    }
  }

  // Before the statement's first entry. TxnBegin is not synced: nothing is acknowledged yet.
  void open() {
    if (open_ || !db_.wal || db_.commit_depth != 0) return;
    db_.wal->append(WalEntry{WalEntry::TxnBegin{}}, false);
    open_ = true;
  }
  // After the statement's last entry; synced as any entry is outside bulk mode.
  void close() {
    if (!open_) return;
    open_ = false;
    db_.wal_append(WalEntry{WalEntry::TxnEnd{}});
  }

 private:
  Database& db_;
  bool open_ = false;
};

}  // namespace qv
