// The write-ahead log "wal.log": its header and frames, and the writer `Wal` that a
// read-write database owns. Every change of a database with a directory is appended here
// before memory changes; replay (wal_reader.h) redoes what a crash lost.
//
// File: 4-byte magic ("QVWB" binary entries, "QVWJ" JSON entries), u32 version 1, then
// frames back to back. A log without a header ("legacy") holds JSON frames from offset 0.
// Frame: u32 CRC-32 of the next 4 + n bytes, u32 payload length n, n bytes of one WalEntry.
// All integers little-endian. The writer may lay zeros past the last frame (space reserved
// ahead); zeros from a frame's start to the end of the file end the log as the file's end
// does. No frame reads as zeros: its checksum covers its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/wal_entry.h"
#include "storage/wal_file.h"

namespace qv {

enum class WalFormat : uint8_t { Json = 0, Binary = 1 };

inline constexpr std::string_view kWalFileName = "wal.log";
inline constexpr std::string_view kWalMagicBinary = "QVWB";
inline constexpr std::string_view kWalMagicJson = "QVWJ";
inline constexpr uint32_t kWalVersion = 1;
inline constexpr size_t kWalHeaderLen = 8;
inline constexpr size_t kWalFrameHeaderLen = 8;
// The largest payload a reader accepts; the writer refuses anything longer.
inline constexpr uint32_t kWalMaxPayload = 67108864;

// The checksum of a frame: CRC-32 of the length as u32 little-endian, then the payload.
uint32_t wal_frame_checksum(std::string_view payload);
// A whole frame for `payload`.
std::string wal_frame(std::string_view payload);

// Reads up to the first 4 bytes of the file at `path` into `magic`: the count read.
// IoError when it cannot be opened or read.
size_t read_wal_prefix(const std::string& path, char (&magic)[4]);

class Wal {
 public:
  static constexpr size_t kBufferSize = 8192;
  // The buffer's reach while hold_flush is set: larger, as nothing waits on its frames.
  static constexpr size_t kHeldBufferSize = 65536;

  // Opens the log at `path` for appending. A file of 8 bytes or more keeps its form and is
  // not written; otherwise (none, or a torn header of 1 to 7 bytes, which is dropped) the
  // header of the form `binary` asks for is written, and the file and its directory are
  // synced. IoError when the file cannot be opened, written or synced. A caller that syncs
  // the directory itself before anything depends on the new name (a staged log, whose
  // commit marker syncs the directory first) passes sync_dir false.
  // With a `start` name, a new log begins with a LogStart frame of it, written and synced
  // with the header (a checkpoint's new log; see WalEntry::LogStart).
  static Wal create(const std::string& path, bool binary,
                    const WalFileOpener& open = open_wal_file, bool sync_dir = true,
                    std::string_view start = {});
  // Binary exactly when the file starts with "QVWB"; JSON for anything else, files shorter
  // than four bytes included. IoError when it cannot be opened or read.
  static WalFormat read_format(const std::string& path);

  Wal(Wal&&) noexcept = default;
  // Drops this writer as the destructor does, then takes over `other`.
  Wal& operator=(Wal&& other) noexcept;
  // Hands buffered bytes to the file, ignoring errors; never syncs.
  ~Wal();

  // Writes the entry as one frame and, when `sync` is set, makes it durable; with hold_flush
  // set and `sync` not, the frame may stay in the buffer. Refused with IoError before anything
  // is written: a vector component that is not finite or a payload above kWalMaxPayload
  // (InvalidInput), and any write after a failure this writer could not undo (Other). A failed
  // write or sync is fatal ("quorvel: WAL write failed — disk error: ...", "quorvel: WAL fsync
  // failed — disk error: ..."); the file is first cut back, after a failed write to the start
  // of the first frame it could not write, after a failed sync to the start of the first
  // frame this append wrote or found held, so no torn or unacknowledged frame stays behind.
  void append(WalEntry entry, bool sync);
  // append(WalEntry{Put{slug, text}}, sync) with the frame built straight from the two
  // texts: the same bytes, refusals and failures, without the entry's copies. A JSON-form
  // log takes the entry path. With a `clock` other than logged_clock, a Clock entry of it
  // goes first, in the same write.
  void append_put(std::string_view slug, std::string_view text, bool sync,
                  std::optional<int64_t> clock = std::nullopt);
  // One frame per entry, in order, then a flush; never syncs. Every entry is checked before
  // the first is written. The first failure is thrown as IoError after the file has been cut
  // back to its length before the batch.
  void append_batch(std::span<const WalEntry> entries);
  // append_batch of a Remove entry for each slug, in order, the frames built straight from
  // the slugs: the same bytes and refusals, without an entry and its encoding per slug.
  void append_removes(std::span<const std::string> slugs);
  // Writes the frames the buffer holds (see hold_flush); never syncs. A failure is fatal as
  // in append, and the file is cut back to the start of the first frame it could not write.
  void flush_held();
  // Flushes, then makes the file's data durable; IoError on failure, with the file cut back
  // as by flush_held when the flush failed.
  void sync();

  // Drops held frames and cuts the file back to `length` (a frame boundary at or below
  // end()), then syncs: a COMMIT that fails gives back everything it appended. When the cut
  // fails the writer refuses every later write.
  void cut_back(uint64_t length) { roll_back(length); }

  WalFormat format() const { return format_; }
  bool binary() const { return format_ == WalFormat::Binary; }
  // Bytes of the file the writer has handed to the operating system.
  uint64_t length() const { return length_; }
  // Where the next frame begins: length() plus the frames held in the buffer. A frame that
  // began at or after length() is not in the file.
  uint64_t end() const { return length_ + buf_.size(); }

  // 0 full, 1 barrier, 2 os: stored by SET WAL_SYNC and checkpoints, consulted by nothing.
  uint8_t sync_level = 0;
  // Set by a batch call that acknowledges nothing before its closing sync (put_many,
  // link_many): appends that do not sync keep their frames in the buffer (up to
  // kHeldBufferSize) and write it only when the next frame would overflow it, so a batch
  // costs one write per buffer instead of one per entry; a frame larger than that is written
  // on its own. The frames held are not yet in the operating system's hands: a crash loses
  // them, which the batch allows only because none of them has been acknowledged. Whoever
  // sets it clears it and calls flush_held (or sync) before acknowledging; every append that
  // flushes, sync and dropping the writer also write what is held, so nothing is reordered.
  bool hold_flush = false;
  // The value of the last Clock entry this writer appended (append_put's, or one its owner
  // appended and noted here); forgotten whenever the file is cut back, since that entry may
  // be gone with the cut.
  std::optional<int64_t> logged_clock;

 private:
  Wal(std::unique_ptr<WalFile> file, WalFormat format, uint64_t length);
  void check_usable() const;
  // Writes `frame` (whole frames) as append does once the entry is encoded.
  void append_frames(std::string_view frame, bool sync);
  // What append does once its frames are in the buffer: held, or flushed and (with `sync`)
  // synced; `before`, the file's length when the append began, is where a failed sync cuts
  // back to.
  void settle(uint64_t before, bool sync);
  // How many bytes the buffer takes before it is written (see hold_flush).
  size_t buffer_capacity() const;
  // `n` bytes (fewer than buffer_capacity()) added at the buffer's end for a frame to be
  // built in, the buffer written first when they would not fit; a failed write is fatal as
  // in append.
  char* room(size_t n);
  // Asks the system to start writing back what a batch has handed it since the last ask,
  // once that is large, so that the batch's closing sync finds little left to write.
  void start_held_writeback();
  // After a sync: notes how far the file is durable and, unless the sync committed a long
  // span, asks the file to lay zeros ahead of the log's end (WalFile::reserve).
  void synced();
  // The frames of the entries, checked against the refusals above.
  std::string frames_of(std::span<const WalEntry> entries) const;
  void write(std::string_view bytes);
  // Writes whole frames (and any held before them) and flushes; on failure cuts the file back
  // to where the held frames began and rethrows the IoError.
  void write_batch(std::string_view frames);
  void flush();
  // After a failure: drops the buffer and cuts the file back to `length`. When that fails
  // too, the writer refuses every later write.
  void roll_back(uint64_t length);
  void flush_quietly() noexcept;
  // Writes the buffer; on failure rolls back to the start of the first unwritten frame and
  // ends fatally with kWriteFailed.
  void flush_or_fail();

  std::unique_ptr<WalFile> file_;
  WalFormat format_ = WalFormat::Json;
  // Whole frames not yet written; they begin at file offset length_.
  std::string buf_;
  uint64_t length_ = 0;
  // The file's length at its last sync.
  uint64_t synced_ = 0;
  bool unusable_ = false;
  // The frame append_put builds when it is too large for the buffer, kept from call to call.
  std::string put_frame_;
  // Where the last writeback a batch asked for ended.
  uint64_t writeback_from_ = 0;
};

// Cuts the log at `path` to `length` bytes when it is longer, and syncs it. Used after
// replay by a read-write open, so that new frames never land behind a torn tail or inside
// an unfinished transaction. IoError on failure.
void truncate_wal(const std::string& path, uint64_t length,
                  const WalFileOpener& open = open_wal_file);

// Copies bytes `from`..`to` of the log at `path` to a new file beside it named
// "<log>.cut-<from>" ("<log>.cut-<from>.<k>" when an earlier cut holds that name: none is ever
// overwritten), then syncs it and the directory, so that the bytes are safe before the log
// loses them. Returns the new file's path; IoError on failure (the log is untouched then).
std::string set_aside_wal_bytes(const std::string& path, uint64_t from, uint64_t to);

// Syncs the writer; a failure is fatal with "quorvel: WAL fsync failed: ...".
void expect_wal_fsync(Wal& wal);

}  // namespace qv
