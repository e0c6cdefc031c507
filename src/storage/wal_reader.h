// Reading "wal.log" back: the reader behind replay. It checks every frame (length bound,
// checksum, decodable entry), stops at the first it cannot use, holds back the entries of a
// transaction until its TxnEnd, and hands every other entry to the database's memory step.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/wal.h"
#include "storage/wal_entry.h"

namespace qv {

// What a replay works with and leaves behind.
struct WalReplayContext {
  // Present between a TxnBegin and its TxnEnd; present after the replay when the log ended
  // inside a transaction.
  std::optional<std::vector<WalEntry>> txn_buffer;
  // Set when a Put, Remove, PutVector or Update entry is applied.
  bool nodes_changed = false;
  // The memory step for one entry (the database's apply_wal_entry); it reports no failure.
  std::function<void(WalEntry)> apply;
};

struct WalReplayResult {
  // True when the replay stopped at a frame it could not use, false at the end of the file.
  bool corrupted = false;
  // The length of the log worth keeping: the end of the last good frame, or the start of
  // the transaction that never ended. A read-write open cuts the file there (truncate_wal)
  // before it appends, so that new frames are neither hidden behind a bad frame nor
  // swallowed into the dead transaction.
  uint64_t valid_end = 0;
};

class WalReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  // Opens the log for reading at its first frame (offset 8 behind a header, 0 for a legacy
  // log); IoError when it cannot be opened or read.
  static WalReader open(const std::string& path);

  WalReader(WalReader&& other) noexcept;
  WalReader& operator=(WalReader&&) = delete;
  WalReader(const WalReader&) = delete;
  ~WalReader();

  // Reads and applies frames until the end of the file or the first unusable frame. The
  // log itself is never changed.
  WalReplayResult replay(WalReplayContext& ctx) &&;

  WalFormat format() const { return format_; }

 private:
  enum class ReadStatus { Ok, Eof, Error };

  WalReader(int fd, WalFormat format, uint64_t start, uint64_t size);
  ReadStatus read_exact(uint8_t* dst, size_t n);
  void apply(WalEntry entry, WalReplayContext& ctx);

  int fd_ = -1;
  WalFormat format_;
  uint64_t start_;
  uint64_t size_;
  std::vector<uint8_t> buf_;
  size_t buf_pos_ = 0;
  size_t buf_len_ = 0;
};

}  // namespace qv
