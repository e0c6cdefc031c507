#include "storage/wal_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/crc32.h"
#include "common/errors.h"

namespace qv {

namespace {

uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Either magic: the two differ only in bit 3 of their fourth byte.
bool is_wal_magic(const char* m) {
  return std::memcmp(m, "QVW", 3) == 0 && (static_cast<uint8_t>(m[3]) & ~0x08) == 'B';
}


}  // namespace

WalReader::WalReader(int fd, WalFormat format, uint64_t start, uint64_t size)
    : fd_(fd), format_(format), start_(start), size_(size), buf_(kBufferSize) {}

WalReader::WalReader(WalReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      format_(other.format_),
      start_(other.start_),
      size_(other.size_),
      buf_(std::move(other.buf_)),
      buf_pos_(other.buf_pos_),
      buf_len_(other.buf_len_) {}

WalReader::~WalReader() {
  if (fd_ >= 0) ::close(fd_);
}

WalReader WalReader::open(const std::string& path) {
  WalFormat format = Wal::read_format(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno);
  WalReader reader(fd, format, 0, 0);  // owns fd from here on
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw IoError::from_errno(errno);
  reader.size_ = static_cast<uint64_t>(st.st_size);
  char magic[4];
  if (read_wal_prefix(path, magic) == 4 && is_wal_magic(magic)) {
    if (::lseek(fd, static_cast<off_t>(kWalHeaderLen), SEEK_SET) < 0) {
      throw IoError::from_errno(errno);
    }
    reader.start_ = kWalHeaderLen;
  }
  return reader;
}

WalReader::ReadStatus WalReader::fill(size_t n) {
  if (buffered() >= n) return ReadStatus::Ok;
  if (buf_pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + buf_pos_, buffered());
    buf_len_ -= buf_pos_;
    buf_pos_ = 0;
  }
  if (buf_.size() < n) buf_.resize(n);
  while (buf_len_ < n) {
    ssize_t got = ::read(fd_, buf_.data() + buf_len_, buf_.size() - buf_len_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::Error;
    }
    if (got == 0) return ReadStatus::Eof;
    buf_len_ += static_cast<size_t>(got);
  }
  return ReadStatus::Ok;
}

uint64_t WalReader::count_puts() {
  if (format_ != WalFormat::Binary) return 0;
  std::vector<uint8_t> chunk(kBufferSize);
  uint64_t base = 0;
  size_t have = 0;
  uint64_t count = 0;
  // A frame header and the opcode byte after it.
  constexpr size_t kPeek = kWalFrameHeaderLen + 1;
  for (uint64_t off = start_; off + kPeek <= size_;) {
    if (off < base || off + kPeek > base + have) {
      ssize_t got = ::pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(off));
      if (got < static_cast<ssize_t>(kPeek)) break;
      base = off;
      have = static_cast<size_t>(got);
    }
    const uint8_t* head = chunk.data() + (off - base);
    uint32_t n = load_u32(head + 4);
    if (n > kWalMaxPayload) break;
    if (n > 0 && head[kWalFrameHeaderLen] == WalEntry::Put::kOpcode) ++count;
    off += kWalFrameHeaderLen + n;
  }
  return count;
}

bool WalReader::zeros_from(uint64_t offset) {
  std::vector<uint8_t> chunk(kBufferSize);
  while (offset < size_) {
    ssize_t got = ::pread(fd_, chunk.data(),
                          static_cast<size_t>(std::min<uint64_t>(chunk.size(), size_ - offset)),
                          static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (std::any_of(chunk.begin(), chunk.begin() + got, [](uint8_t b) { return b != 0; })) {
      return false;
    }
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

void WalReader::apply(WalEntry entry, WalReplayContext& ctx) {
  // An ALTER TABLE may rewrite documents: index files written before it would describe the
  // old texts.
  if (entry.is<WalEntry::Put>() || entry.is<WalEntry::Remove>() ||
      entry.is<WalEntry::PutVector>() || entry.is<WalEntry::RemoveVector>() ||
      entry.is<WalEntry::Update>() ||
      entry.is<WalEntry::AlterTable>()) {
    ctx.nodes_changed = true;
  }
  if (ctx.apply) ctx.apply(std::move(entry));
}

WalReplayResult WalReader::replay(WalReplayContext& ctx) && {
  WalReplayResult result;
  bool binary = format_ == WalFormat::Binary;
  uint64_t offset = start_;    // where the next frame starts
  uint64_t good_end = start_;  // after the last frame read whole and decoded
  uint64_t txn_start = 0;      // the TxnBegin that opened the current buffer
  bool borrow_puts = binary && ctx.apply_puts != nullptr;
  if (ctx.expect_puts) {
    if (uint64_t puts = count_puts(); puts > 0) ctx.expect_puts(puts);
  }
  // A run of Put frames borrowed from the buffer: handed on before anything else is applied
  // and before the buffer is refilled, which would move the bytes they point at.
  std::vector<std::array<std::string_view, 2>> run;
  auto end_run = [&]() {
    if (run.empty()) return;
    ctx.nodes_changed = true;
    ctx.apply_puts(run);
    run.clear();
  };
  for (;;) {
    if (buffered() < kWalFrameHeaderLen) end_run();
    ReadStatus st = fill(kWalFrameHeaderLen);
    if (st == ReadStatus::Eof) break;
    if (st == ReadStatus::Error) {
      result.corrupted = true;
      result.bad_frame_at = offset;
      break;
    }
    const uint8_t* head = buf_.data() + buf_pos_;
    uint32_t checksum = load_u32(head);
    uint32_t n = load_u32(head + 4);
    uint64_t left = size_ > offset + kWalFrameHeaderLen ? size_ - offset - kWalFrameHeaderLen : 0;
    // A length past the end of the file would only be cut short: no need to allocate it.
    if (n > kWalMaxPayload || n > left) {
      result.corrupted = true;
      result.bad_frame_at = offset;
      break;
    }
    if (buffered() < kWalFrameHeaderLen + n) end_run();
    if (fill(kWalFrameHeaderLen + n) != ReadStatus::Ok) {
      result.corrupted = true;
      result.bad_frame_at = offset;
      break;
    }
    head = buf_.data() + buf_pos_;
    std::span<const uint8_t> payload(head + kWalFrameHeaderLen, n);
    if (crc32_update(crc32_ieee(std::span<const uint8_t>(head + 4, 4)), payload) != checksum) {
      // Zeros to the end of the file are space the writer reserved, not a damaged frame.
      if (checksum != 0 || n != 0 || !zeros_from(offset)) {
        result.corrupted = true;
        result.bad_frame_at = offset;
      }
      break;
    }
    std::optional<std::array<std::string_view, 2>> put;
    std::optional<WalEntry> entry;
    try {
      if (borrow_puts && !ctx.txn_buffer) put = borrow_binary_put(payload);
      if (!put) entry = WalEntry::decode(payload, binary);
    } catch (const IoError&) {
      result.corrupted = true;
      result.bad_frame_at = offset;
      result.bad_frame_whole = true;
      break;
    }
    uint64_t frame_start = offset;
    offset += kWalFrameHeaderLen + n;
    good_end = offset;
    buf_pos_ += kWalFrameHeaderLen + n;

    if (put) {
      run.push_back(*put);
      continue;
    }
    end_run();
    // A log's start names it for the open, and changes nothing.
    if (entry->is<WalEntry::Unknown>() || entry->is<WalEntry::LogStart>()) continue;
    if (entry->is<WalEntry::TxnBegin>()) {
      // A second TxnBegin drops the open buffer; the dead transaction still starts where
      // the first one did, since nothing after it was applied.
      if (!ctx.txn_buffer) txn_start = frame_start;
      ctx.txn_buffer.emplace();
      continue;
    }
    if (entry->is<WalEntry::TxnEnd>()) {
      if (!ctx.txn_buffer) continue;
      std::vector<WalEntry> entries = std::move(*ctx.txn_buffer);
      ctx.txn_buffer.reset();
      for (WalEntry& e : entries) apply(std::move(e), ctx);
      continue;
    }
    if (ctx.txn_buffer) {
      ctx.txn_buffer->push_back(std::move(*entry));
    } else {
      apply(std::move(*entry), ctx);
    }
  }
  end_run();
  result.valid_end = std::min(ctx.txn_buffer ? txn_start : good_end, size_);
  result.length_at_open = size_;
  if (result.corrupted) {
    result.file = UniqueFd(std::exchange(fd_, -1));
  } else {
    ::close(fd_);
    fd_ = -1;
  }
  buf_ = {};
  return result;
}

bool frame_was_in_flight(int fd, uint64_t at, uint64_t length_at_open) {
  // A writer hands a frame to the file in one write, so a frame seen half written is whole a
  // moment later; one that stays broken over these reads is not the writer's.
  constexpr int kReads = 5;
  constexpr auto kPause = std::chrono::milliseconds(2);
  if (fd < 0) return false;
  std::vector<uint8_t> frame;
  for (int read = 0; read < kReads; ++read) {
    if (read > 0) std::this_thread::sleep_for(kPause);
    // A writer that closes its log (a checkpoint replaced it) cuts the zeros it reserved,
    // and one that undoes a COMMIT cuts its frames: bytes the log no longer holds were the
    // writer's, never damage.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (static_cast<uint64_t>(st.st_size) < length_at_open &&
        at >= static_cast<uint64_t>(st.st_size)) {
      return true;
    }
    uint8_t head[kWalFrameHeaderLen];
    if (::pread(fd, head, sizeof head, static_cast<off_t>(at)) !=
        static_cast<ssize_t>(sizeof head)) {
      // The header itself ran past the file (a writer cutting back an undone COMMIT).
      return at + kWalFrameHeaderLen > length_at_open;
    }
    const uint32_t n = load_u32(head + 4);
    // No writer ever writes such a length.
    if (n > kWalMaxPayload) return false;
    if (at + kWalFrameHeaderLen + n > length_at_open) {
      // A write not yet done, unless frames whose checksum holds lie past its start within
      // that length: then its length field is what is damaged.
      try {
        return scan_past_bad_frame(fd, at, length_at_open).good_frames == 0;
      } catch (const IoError&) {
        return false;
      }
    }
    frame.resize(n);
    if (::pread(fd, frame.data(), n, static_cast<off_t>(at + kWalFrameHeaderLen)) !=
        static_cast<ssize_t>(n)) {
      continue;
    }
    if (wal_frame_checksum(std::string_view(reinterpret_cast<const char*>(frame.data()), n)) ==
        load_u32(head)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> read_log_start(const std::string& path) {
  // The frame is a checkpoint's own: a short name, far below this.
  constexpr uint32_t kMaxStartFrame = 4096;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  uint8_t head[kWalHeaderLen + kWalFrameHeaderLen];
  ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got < 0) throw IoError::from_errno(errno);
  if (got != static_cast<ssize_t>(sizeof head)) return std::nullopt;
  if (!is_wal_magic(reinterpret_cast<const char*>(head))) return std::nullopt;
  const uint32_t n = load_u32(head + kWalHeaderLen + 4);
  if (n == 0 || n > kMaxStartFrame) return std::nullopt;
  std::vector<uint8_t> payload(n);
  got = ::pread(fd, payload.data(), n, static_cast<off_t>(sizeof head));
  if (got < 0) throw IoError::from_errno(errno);
  if (got != static_cast<ssize_t>(n)) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(payload.data()), n);
  if (wal_frame_checksum(text) != load_u32(head + kWalHeaderLen)) return std::nullopt;
  const bool binary = std::memcmp(head, kWalMagicBinary.data(), 4) == 0;
  try {
    WalEntry entry = WalEntry::decode(text, binary);
    if (auto* start = std::get_if<WalEntry::LogStart>(&entry.kind)) return start->token;
  } catch (const IoError&) {
  }
  return std::nullopt;
}

WalDamageTail scan_past_bad_frame(const std::string& path, uint64_t bad_frame_at,
                                  uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno);
  UniqueFd owned(fd);
  return scan_past_bad_frame(fd, bad_frame_at, limit);
}

WalDamageTail scan_past_bad_frame(int fd, uint64_t bad_frame_at, uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw IoError::from_errno(errno);
  const uint64_t size = std::min(static_cast<uint64_t>(st.st_size), limit);

  std::vector<uint8_t> buf;
  uint64_t base = 0;
  size_t have = 0;
  // Fills buf with the bytes from `at` on (at least `len` of them when the file has them).
  auto read_at = [&](uint64_t at, size_t len) {
    buf.resize(std::max(len, WalReader::kBufferSize));
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    have = 0;
    base = at;
    while (have < want) {
      ssize_t got = ::pread(fd, buf.data() + have, want - have, static_cast<off_t>(at + have));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw IoError::from_errno(errno);
      if (got == 0) break;
      have += static_cast<size_t>(got);
    }
  };
  // Bytes `at`..`at + len`, or null past the end of the file.
  auto bytes = [&](uint64_t at, size_t len) -> const uint8_t* {
    if (at < base || at + len > base + have) read_at(at, len);
    return at + len <= base + have ? buf.data() + (at - base) : nullptr;
  };

  // The reserved tail: zeros from the last byte that is not one to the end of the file.
  uint64_t data_end = size;
  while (data_end > bad_frame_at) {
    uint64_t from = data_end - std::min<uint64_t>(data_end - bad_frame_at, WalReader::kBufferSize);
    const uint8_t* p = bytes(from, static_cast<size_t>(data_end - from));
    if (!p) break;
    size_t len = static_cast<size_t>(data_end - from);
    while (len > 0 && p[len - 1] == 0) --len;
    data_end = from + len;
    if (len > 0) break;
  }

  WalDamageTail tail;
  uint64_t good_end = 0;
  for (uint64_t at = bad_frame_at + 1; at + kWalFrameHeaderLen <= data_end;) {
    const uint8_t* head = bytes(at, kWalFrameHeaderLen);
    uint32_t n = load_u32(head + 4);
    // A frame may run into the zeros at the end: its own last bytes can be zeros too.
    if (n <= kWalMaxPayload && n <= size - at - kWalFrameHeaderLen) {
      uint32_t checksum = load_u32(head);
      const uint8_t* frame = bytes(at, kWalFrameHeaderLen + n);
      if (frame && wal_frame_checksum(std::string_view(
                       reinterpret_cast<const char*>(frame + kWalFrameHeaderLen), n)) ==
                       checksum) {
        ++tail.good_frames;
        at += kWalFrameHeaderLen + n;
        good_end = at;
        continue;
      }
    }
    ++at;
  }
  tail.end = std::max(data_end, good_end);
  return tail;
}

}  // namespace qv
