// The after-write hook, change notification and the end of deferred index work.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/errors.h"
#include "core/database.h"

namespace qv {

namespace {
// Writes between two checks of the log size.
constexpr uint32_t kWritesPerCheck = 64;
constexpr uint8_t kCheckpointModeSize = 2;
}  // namespace

void Database::after_write() {
  notify_listeners();
  // A paged open's kept member lists follow the write here, as the node table's own lists
  // did during it, rather than in the next query.
  if (has_topology() && !bulk && commit_depth == 0) mend_kept_paged_members();
  // Likewise the collections' spatial grids, so that the next query does not pay for the
  // writes of collections it does not ask about.
  if (!bulk) catch_up_collection_grids();
  // A checkpoint inside COMMIT would split the transaction over two logs.
  if (checkpoint_mode != kCheckpointModeSize || bulk || checkpointing || commit_depth != 0) {
    return;
  }
  if (++write_count < kWritesPerCheck) return;
  write_count = 0;
  if (!dir) return;

  bool due = false;
  struct stat st {};
  std::string wal_path = *dir + "/wal.log";
  // An unreadable log only skips the size test.
  bool sized = ::stat(wal_path.c_str(), &st) == 0;
  // The writer's own length: the file may hold zeros reserved past the last frame.
  uint64_t wal_size = sized ? (wal ? wal->length() : static_cast<uint64_t>(st.st_size)) : 0;
  if (sized && wal_size > checkpoint_wal_bytes) due = true;
  // A paged database also checkpoints once the node table has grown large: the checkpoint
  // moves those documents into the mapped files and empties it.
  if (!due && has_topology() && nodes.size() >= checkpoint_node_count) due = true;
  if (checkpoint_retry_wal_bytes != 0) {
    // A log smaller than at the failure was replaced by a checkpoint since (compact()).
    if (sized && wal_size + checkpoint_wal_bytes < checkpoint_retry_wal_bytes) {
      checkpoint_retry_wal_bytes = 0;
    } else if (!sized || wal_size < checkpoint_retry_wal_bytes) {
      due = false;
    }
  }
  if (!due || !checkpoint_runner) return;

  checkpointing = 1;
  try {
    checkpoint_runner(*this);
    checkpoint_retry_wal_bytes = 0;
  } catch (const IoError& err) {
    // The write itself succeeded. The failure is said once, and not tried again before the
    // log has grown by the trigger size once more.
    checkpoint_retry_wal_bytes = wal_size + checkpoint_wal_bytes;
    std::string line = fmt::format(
        "quorvel: automatic checkpoint failed: {}; retrying once the log has grown by {} bytes\n",
        err.what(), checkpoint_wal_bytes);
    std::fputs(line.c_str(), stderr);
  }
  checkpointing = 0;
}

void Database::notify_listeners() {
  if (bulk || commit_depth != 0) return;
  if (listeners.empty()) return;
  if (pending_collections.empty() && pending_slugs.empty() && pending_edge_types.empty()) {
    return;
  }
  ChangeSet changes{pending_collections.take(), pending_slugs.take(),
                    pending_edge_types.take()};
  for (auto& [listener_id, listener] : listeners) listener->on_change(changes);
}

void Database::flush_deferred_indexes() {
  absl::flat_hash_set<std::string> bm25 = std::move(deferred_bm25);
  absl::flat_hash_set<std::string> gin = std::move(deferred_gin);
  absl::flat_hash_set<std::string> search = std::move(deferred_search);
  deferred_bm25.clear();
  deferred_gin.clear();
  deferred_search.clear();
  rebuild_bm25_indexes(std::vector<std::string>(bm25.begin(), bm25.end()));
  for (const std::string& field : gin) rebuild_gin_index(field);
  for (const std::string& collection : search) refresh_search_index(collection);
  defer_index = 0;
}

}  // namespace qv
