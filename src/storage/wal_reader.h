// Reading "wal.log" back: the reader behind replay. It checks every frame (length bound,
// checksum, decodable entry), stops at the first it cannot use or at zeros that run to the
// end of the file (space the writer reserved), holds back the entries of a
// transaction until its TxnEnd, and hands every other entry to the database's memory step.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/file_io.h"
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
  // When set: runs of binary Put frames outside transactions come here instead, as (slug,
  // payload) pairs borrowed from the reader's buffer (valid during the call), in log order
  // and with nothing else between them. The batch path of the memory step can then fetch
  // ahead across the run. It reports no failure.
  std::function<void(std::span<const std::array<std::string_view, 2>>)> apply_puts;
  // When set: called once before the first entry with the number of Put frames the log
  // holds (every document it can add), so that tables are sized once instead of growing.
  std::function<void(uint64_t)> expect_puts;
};

struct WalReplayResult {
  // True when the replay stopped at a frame it could not use, false at the end of the file
  // or of the frames before a reserved tail of zeros.
  bool corrupted = false;
  // The length of the log worth keeping: the end of the last good frame, or the start of
  // the transaction that never ended. A read-write open cuts the file there (truncate_wal)
  // before it appends, so that new frames are neither hidden behind a bad frame nor
  // swallowed into the dead transaction.
  uint64_t valid_end = 0;
  // Where the frame the replay could not use starts (when `corrupted`).
  uint64_t bad_frame_at = 0;
  // The bad frame's checksum held, but its entry would not decode: no write in flight.
  bool bad_frame_whole = false;
  // The file's length when the reader opened it.
  uint64_t length_at_open = 0;
  // The file the replay read, kept open when `corrupted`: beside a writer that checkpoints,
  // the path may name a newer log by the time the bad frame is judged.
  UniqueFd file;
};

// What follows a bad frame: a torn write leaves nothing usable after it, while damage in the
// middle of the log leaves committed frames behind it that the replay never reached.
struct WalDamageTail {
  // Frames whose checksum holds, found past the start of the bad frame.
  uint64_t good_frames = 0;
  // The end of what is worth keeping: the file's end, less the zeros the writer reserved,
  // but never short of the last good frame (whose own bytes may end in zeros).
  uint64_t end = 0;
};

// Searches the log at `path` from just past `bad_frame_at` for frames whose checksum holds,
// byte by byte where the frames lose step, within the file's first `limit` bytes (a reader
// beside a writer counts only what the file held when it began). IoError when the file
// cannot be read.
WalDamageTail scan_past_bad_frame(const std::string& path, uint64_t bad_frame_at,
                                  uint64_t limit = UINT64_MAX);
// The same over an open descriptor of the log.
WalDamageTail scan_past_bad_frame(int fd, uint64_t bad_frame_at, uint64_t limit = UINT64_MAX);

// For a reader beside a live writer (a read-only open): whether the frame at `at`, which the
// replay could not use, was still being written when the log was opened at `length_at_open`
// bytes. It was when it runs past that length, or when, read again, it turns out whole: the
// replay met the writer's frame in flight. A frame that was complete then and still fails its
// check is damage. False when the file cannot be read again. `fd` is the log the replay
// read (WalReplayResult::file), never one opened again by its name.
bool frame_was_in_flight(int fd, uint64_t at, uint64_t length_at_open);

// The name the log at `path` begins with: the token of its first frame when that frame is a
// whole LogStart entry behind a header; none otherwise (an empty, zeroed or headerless file,
// or a log that begins with anything else). IoError when the file cannot be opened or read.
std::optional<std::string> read_log_start(const std::string& path);

class WalReader {
 public:
  // Frames are read into a buffer this large and used in place; a larger frame grows it.
  static constexpr size_t kBufferSize = size_t{1} << 20;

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
  // Makes the next n bytes readable in place at buf_pos_ (moving what is left to the
  // buffer's front and reading on); Eof when the file ends first. Bytes borrowed from the
  // buffer before a call that had to read are no longer valid.
  ReadStatus fill(size_t n);
  size_t buffered() const { return buf_len_ - buf_pos_; }
  // The Put frames of the file from the first frame on, by their frame headers alone; the
  // file position is left where it was.
  uint64_t count_puts();
  // Whether every byte of the file from `offset` to its end is zero; the file position is
  // left where it was.
  bool zeros_from(uint64_t offset);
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
