// SET WAL_FORMAT, WAL_MODE, WAL_SYNC and COMPACT: they run at once, in or out of a
// transaction; the two that checkpoint write the state without still-buffered statements.
#include <string>

#include "common/errors.h"
#include "statements/statement_handlers.h"
#include "query/query_error.h"

namespace qv {

namespace {

void checkpoint_or_throw(Database& db, const char* what) {
  try {
    db.checkpoint();
  } catch (const IoError& err) {
    throw QueryError::transaction(std::string(what) + err.what());
  }
}

}  // namespace

uint64_t run_compact(Database& db) {
  checkpoint_or_throw(db, "COMPACT failed: ");
  return 0;
}

uint64_t run_set_wal_format(Database& db, uint8_t value) {
  // Kept even when the checkpoint fails: the next successful one uses it.
  db.wal_format = value;
  checkpoint_or_throw(db, "SET WAL_FORMAT failed: ");
  return 0;
}

uint64_t run_set_wal_mode(Database& db, uint8_t value) {
  db.wal_mode = value;
  return 0;
}

uint64_t run_set_wal_sync(Database& db, uint8_t value) {
  db.wal_sync = value;
  if (db.wal) db.wal->sync_level = value;
  return 0;
}

}  // namespace qv
