#include "storage/wal_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

WalReader::ReadStatus WalReader::read_exact(uint8_t* dst, size_t n) {
  while (n > 0) {
    if (buf_pos_ < buf_len_) {
      size_t take = std::min(n, buf_len_ - buf_pos_);
      std::memcpy(dst, buf_.data() + buf_pos_, take);
      buf_pos_ += take;
      dst += take;
      n -= take;
      continue;
    }
    // Large reads go straight into their destination; small ones refill the buffer.
    uint8_t* target = n >= kBufferSize ? dst : buf_.data();
    size_t want = n >= kBufferSize ? n : kBufferSize;
    ssize_t got = ::read(fd_, target, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::Error;
    }
    if (got == 0) return ReadStatus::Eof;
    if (target == dst) {
      dst += got;
      n -= static_cast<size_t>(got);
    } else {
      buf_pos_ = 0;
      buf_len_ = static_cast<size_t>(got);
    }
  }
  return ReadStatus::Ok;
}

void WalReader::apply(WalEntry entry, WalReplayContext& ctx) {
  // An ALTER TABLE may rewrite documents: index files written before it would describe the
  // old texts.
  if (entry.is<WalEntry::Put>() || entry.is<WalEntry::Remove>() ||
      entry.is<WalEntry::PutVector>() || entry.is<WalEntry::Update>() ||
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
  std::vector<uint8_t> payload;
  for (;;) {
    uint8_t head[kWalFrameHeaderLen];
    ReadStatus st = read_exact(head, sizeof head);
    if (st == ReadStatus::Eof) break;
    if (st == ReadStatus::Error) {
      result.corrupted = true;
      break;
    }
    uint32_t checksum = load_u32(head);
    uint32_t n = load_u32(head + 4);
    uint64_t left = size_ > offset + kWalFrameHeaderLen ? size_ - offset - kWalFrameHeaderLen : 0;
    // A length past the end of the file would only be cut short: no need to allocate it.
    if (n > kWalMaxPayload || n > left) {
      result.corrupted = true;
      break;
    }
    payload.resize(n);
    if (read_exact(payload.data(), n) != ReadStatus::Ok) {
      result.corrupted = true;
      break;
    }
    if (crc32_update(crc32_ieee(std::span<const uint8_t>(head + 4, 4)), payload) != checksum) {
      result.corrupted = true;
      break;
    }
    std::optional<WalEntry> entry;
    try {
      entry = WalEntry::decode(payload, binary);
    } catch (const IoError&) {
      result.corrupted = true;
      break;
    }
    uint64_t frame_start = offset;
    offset += kWalFrameHeaderLen + n;
    good_end = offset;

    if (entry->is<WalEntry::Unknown>()) continue;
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
  result.valid_end = std::min(ctx.txn_buffer ? txn_start : good_end, size_);
  ::close(fd_);
  fd_ = -1;
  buf_ = {};
  return result;
}

}  // namespace qv
