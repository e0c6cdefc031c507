// The end of a database's life, and the refusals that guard its writes.
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/writer_lock.h"

namespace qv {

namespace {
// A log this long holds at least one change since the last checkpoint (its header is 8).
constexpr uint64_t kDropCheckpointMinLog = 4097;
}  // namespace

void Database::LockFd::reset(int32_t fd) {
  // Closing the descriptor releases the record lock taken on it.
  release_writer_lock(fd_);
  fd_ = fd;
}

Database::~Database() {
  try {
    drop();
  } catch (...) {
    // The end of life reports nothing.
  }
  // Members are released in reverse order of declaration; lock_fd, declared first, goes
  // last, after the log writer has handed over its buffer and every file is closed.
}

void Database::drop() {
  // A lost log is accepted by the user's own checkpoint, never by a close.
  if (checkpoint_on_drop != 1 || !dir || log_lost) return;
  if (std::uncaught_exceptions() > 0) return;
  struct stat st {};
  std::string wal_path = *dir + "/wal.log";
  if (::stat(wal_path.c_str(), &st) != 0) return;
  // The writer's own length: the file may hold zeros reserved past the last frame.
  uint64_t length = wal ? wal->length() : static_cast<uint64_t>(st.st_size);
  if (length < kDropCheckpointMinLog) return;
  if (!checkpoint_runner) return;
  try {
    checkpoint_runner(*this);
  } catch (const IoError&) {
  } catch (const JsonError&) {
  }
}

void Database::check_writable() const {
  if (read_only) throw IoError(IoErrorKind::PermissionDenied, "database is read-only");
  if (!writes_refused.empty()) throw IoError(IoErrorKind::Other, writes_refused);
}

void Database::note_edge_endpoints(std::string_view from, std::string_view to) {
  if (!dir) return;  // only a checkpoint needs them
  for (std::string_view slug : {from, to}) {
    uint64_t id = seahash(slug);
    if (!nodes.contains(id)) endpoint_slugs.try_emplace(id, slug);
  }
}

}  // namespace qv
