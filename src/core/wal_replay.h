// The log's part in opening a database directory: replaying "wal.log" into memory, then, on
// a read-write open, cutting the log back to what replay kept and starting the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/database.h"
#include "storage/wal_file.h"

namespace qv {

struct WalReplayReport {
  // Replay stopped at a frame it could not use.
  bool corrupted = false;
  // The log ended inside a transaction, whose entries were discarded.
  bool incomplete_transaction = false;
  // A Put, Remove, PutVector or Update entry was applied: the open rebuilds the spatial
  // grid, GIN and search indexes instead of loading them.
  bool nodes_changed = false;
  // The length of the log worth keeping (WalReplayResult::valid_end).
  uint64_t valid_end = 0;
  // When `corrupted`: the good frames found past the bad one, and where the bytes worth
  // keeping end. Good frames there mean damage inside the log, not a torn last write.
  uint64_t good_frames_after = 0;
  uint64_t damaged_end = 0;
};

// Replays the log at `path` into `db` with `replaying` set, and writes the
// incomplete-transaction and corrupted-frame lines to standard error. None when the path's
// metadata cannot be read (no log). IoError when the log cannot be opened; nothing has been
// applied then. The log is not changed. The lines name `shown_path` when given (a read-only
// open may read the log under another path than its own).
std::optional<WalReplayReport> replay_wal(Database& db, const std::string& path,
                                          const std::string& shown_path = {});

// For a read-write open, after replay: cuts the log to the length replay kept (so a torn
// tail or an unfinished transaction cannot hide later writes), then creates the writer.
// When good frames follow a damaged one, the bytes the cut drops are first set aside in a
// file beside the log (set_aside_wal_bytes) and standard error says where; a torn last
// write, with nothing good after it, is simply cut. Then creates the writer
// (Wal::create with `binary` for a new log) and stores it in `db`. IoError on failure.
void start_wal(Database& db, const std::string& path, bool binary,
               const std::optional<WalReplayReport>& replay,
               const WalFileOpener& open = open_wal_file);

}  // namespace qv
