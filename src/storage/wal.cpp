#include "storage/wal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/crc32.h"
#include "common/errors.h"

namespace qv {

namespace {

constexpr std::string_view kWriteFailed = "quorvel: WAL write failed — disk error";
constexpr std::string_view kFsyncFailed = "quorvel: WAL fsync failed — disk error";

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

char* put_u32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) *out++ = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A frame built in place at `frame`, its first 4 bytes left for the checksum, followed by
// `covered` bytes (the length and the payload): writes their checksum.
void seal_frame(char* frame, size_t covered) {
  put_u32(frame, crc32_ieee(std::string_view(frame + 4, covered)));
}

IoError oversized_entry(size_t bytes) {
  return IoError(IoErrorKind::InvalidInput,
                 fmt::format("log entry of {} bytes is larger than the {}-byte frame limit", bytes,
                             kWalMaxPayload));
}

std::string header(WalFormat format) {
  std::string h(format == WalFormat::Binary ? kWalMagicBinary : kWalMagicJson);
  put_u32(h, kWalVersion);
  return h;
}

// Where the frames of the log at `path` (`size` bytes) end: at the first header of zeros
// (space reserved ahead) or frame running past the file's end; `size` at once when the last
// byte is not zero. Only lengths are read; the checksums are replay's to check. IoError
// when the file cannot be read.
uint64_t frames_end(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno);
  auto read_at = [&](uint64_t at, uint8_t* out, size_t len) {
    ssize_t n;
    do {
      n = ::pread(fd, out, len, static_cast<off_t>(at));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw IoError::from_errno(err);
    }
    return static_cast<size_t>(n);
  };
  uint8_t last = 0;
  if (size == 0 || read_at(size - 1, &last, 1) != 1 || last != 0) {
    ::close(fd);
    return size;
  }
  std::vector<uint8_t> chunk(size_t{1} << 20);
  size_t have = read_at(0, chunk.data(), chunk.size());
  uint64_t base = 0;
  uint64_t off = 0;
  if (have >= 4 && std::memcmp(chunk.data(), "QVW", 3) == 0 &&
      (chunk[3] == kWalMagicBinary[3] || chunk[3] == kWalMagicJson[3])) {
    off = kWalHeaderLen;
  }
  while (off + kWalFrameHeaderLen <= size) {
    if (off + kWalFrameHeaderLen > base + have) {
      base = off;
      have = read_at(off, chunk.data(), chunk.size());
      if (have < kWalFrameHeaderLen) break;
    }
    const uint8_t* head = chunk.data() + (off - base);
    uint32_t crc = 0;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      crc |= uint32_t{head[i]} << (8 * i);
      n |= uint32_t{head[4 + i]} << (8 * i);
    }
    if ((crc == 0 && n == 0) || off + kWalFrameHeaderLen + n > size) break;
    off += kWalFrameHeaderLen + n;
  }
  ::close(fd);
  return std::min(off, size);
}

[[noreturn]] void fail_fatal(std::string_view what, const IoError& err) {
  fatal(fmt::format("{}: {}", what, err.what()));
}

}  // namespace

uint32_t wal_frame_checksum(std::string_view payload) {
  std::string len;
  put_u32(len, static_cast<uint32_t>(payload.size()));
  return crc32_update(crc32_ieee(len), payload);
}

std::string wal_frame(std::string_view payload) {
  std::string frame;
  frame.reserve(kWalFrameHeaderLen + payload.size());
  put_u32(frame, wal_frame_checksum(payload));
  put_u32(frame, static_cast<uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

size_t read_wal_prefix(const std::string& path, char (&magic)[4]) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno);
  size_t got = 0;
  while (got < sizeof magic) {
    ssize_t n = ::read(fd, magic + got, sizeof magic - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw IoError::from_errno(err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got;
}

WalFormat Wal::read_format(const std::string& path) {
  char magic[4];
  size_t got = read_wal_prefix(path, magic);
  if (got == sizeof magic && std::string_view(magic, 4) == kWalMagicBinary) {
    return WalFormat::Binary;
  }
  return WalFormat::Json;
}

Wal::Wal(std::unique_ptr<WalFile> file, WalFormat format, uint64_t length)
    : file_(std::move(file)), format_(format), length_(length), synced_(length) {
  buf_.reserve(kBufferSize);
}

Wal Wal::create(const std::string& path, bool binary, const WalFileOpener& open,
                bool sync_dir, std::string_view start) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kWalHeaderLen) {
    WalFormat format = read_format(path);
    std::unique_ptr<WalFile> file = open(path, false);
    uint64_t length = file->size();
    // A writer that did not close left zeros reserved past its last frame; new frames go
    // after that frame, where a reader looks for them. An open cuts the log back to what
    // its replay kept before it gets here, so this finds a zero tail only when a caller
    // skipped that step. A frame can end in a zero byte, so that alone is no tail.
    if (uint64_t end = frames_end(path, length); end < length) {
      file->truncate(end);
      length = end;
    }
    return Wal(std::move(file), format, length);
  }
  std::unique_ptr<WalFile> file = open(path, true);
  // A header torn by a crash is dropped: the reader looks for the header at offset 0 only.
  if (file->size() != 0) file->truncate(0);
  WalFormat format = binary ? WalFormat::Binary : WalFormat::Json;
  Wal wal(std::move(file), format, 0);
  wal.write(header(format));
  if (!start.empty()) {
    wal.write(wal_frame(WalEntry{WalEntry::LogStart{std::string(start)}}.encode(binary)));
  }
  wal.flush();
  // The header and the file's name are made durable now: appends sync the file's data only,
  // and a log whose directory entry a power loss undid would take them all with it.
  wal.file_->sync();
  wal.synced_ = wal.length_;
  if (!sync_dir) return wal;
  size_t slash = path.find_last_of('/');
  sync_directory(slash == std::string::npos ? std::string(".")
                 : slash == 0               ? std::string("/")
                                            : path.substr(0, slash));
  return wal;
}

Wal::~Wal() { flush_quietly(); }

Wal& Wal::operator=(Wal&& other) noexcept {
  if (this == &other) return *this;
  flush_quietly();
  file_ = std::move(other.file_);
  format_ = other.format_;
  buf_ = std::move(other.buf_);
  other.buf_.clear();
  length_ = other.length_;
  synced_ = other.synced_;
  unusable_ = other.unusable_;
  sync_level = other.sync_level;
  hold_flush = other.hold_flush;
  logged_clock = other.logged_clock;
  writeback_from_ = other.writeback_from_;
  return *this;
}

void Wal::flush_quietly() noexcept {
  if (!file_ || buf_.empty()) return;
  try {
    flush();
  } catch (const IoError&) {
    // Dropping a writer never fails. Only frames a batch held can be lost here, and a batch
    // acknowledges nothing before its closing sync.
  }
}

void Wal::check_usable() const {
  if (unusable_) {
    throw IoError(IoErrorKind::Other,
                  "write-ahead log unusable after a failed write; reopen the database");
  }
}

std::string Wal::frames_of(std::span<const WalEntry> entries) const {
  std::string frames;
  for (const WalEntry& entry : entries) {
    if (const auto* pv = std::get_if<WalEntry::PutVector>(&entry.kind)) {
      for (float f : pv->data) {
        if (!std::isfinite(f)) {
          throw IoError(IoErrorKind::InvalidInput, "vector components must be finite numbers");
        }
      }
    }
    std::string payload = entry.encode(binary());
    if (payload.size() > kWalMaxPayload) throw oversized_entry(payload.size());
    frames += wal_frame(payload);
  }
  return frames;
}

void Wal::write(std::string_view bytes) {
  const size_t capacity = buffer_capacity();
  if (buf_.size() + bytes.size() <= capacity) {
    buf_.append(bytes);
    return;
  }
  flush();
  if (bytes.size() < capacity) {
    buf_.append(bytes);
    return;
  }
  file_->write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  length_ += bytes.size();
}

void Wal::flush() {
  if (buf_.empty()) return;
  file_->write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()));
  length_ += buf_.size();
  buf_.clear();
}

void Wal::roll_back(uint64_t length) {
  buf_.clear();
  logged_clock.reset();
  try {
    file_->truncate(length);
    file_->sync();
    length_ = length;
    synced_ = length;
  } catch (const IoError&) {
    unusable_ = true;
  }
}

void Wal::flush_or_fail() {
  try {
    flush();
  } catch (const IoError& err) {
    // Whatever the failed write left of the buffer's first frame is cut off; the frames
    // written before it stay, as they would had each been written on its own.
    roll_back(length_);
    fail_fatal(kWriteFailed, err);
  }
}

void Wal::append(WalEntry entry, bool sync) {
  check_usable();
  std::string frame = frames_of(std::span<const WalEntry>(&entry, 1));
  append_frames(frame, sync);
}

void Wal::append_put(std::string_view slug, std::string_view text, bool sync,
                     std::optional<int64_t> clock) {
  // A Clock that moved goes out in the same write as the put: one write per put, whatever
  // the clock did.
  const bool new_clock = clock && clock != logged_clock;
  if (!binary()) {
    std::vector<WalEntry> entries;
    if (new_clock) entries.push_back(WalEntry{WalEntry::Clock{*clock}});
    entries.push_back(WalEntry{WalEntry::Put{std::string(slug), std::string(text)}});
    check_usable();
    append_frames(frames_of(entries), sync);
    if (new_clock) logged_clock = clock;
    return;
  }
  check_usable();
  // The binary Put: opcode, then each text as its u32 length and bytes.
  const size_t payload = 1 + 4 + slug.size() + 4 + text.size();
  if (payload > kWalMaxPayload) throw oversized_entry(payload);
  std::string clock_frame;
  if (new_clock) {
    const WalEntry entry{WalEntry::Clock{*clock}};
    clock_frame = frames_of(std::span<const WalEntry>(&entry, 1));
  }
  const size_t total = clock_frame.size() + kWalFrameHeaderLen + payload;
  auto build = [&](char* p) {
    std::memcpy(p, clock_frame.data(), clock_frame.size());
    p += clock_frame.size();
    char* frame = p;
    p += 4;  // the checksum, once the bytes it covers are there
    p = put_u32(p, static_cast<uint32_t>(payload));
    *p++ = static_cast<char>(WalEntry::Put::kOpcode);
    p = put_u32(p, static_cast<uint32_t>(slug.size()));
    std::memcpy(p, slug.data(), slug.size());
    p = put_u32(p + slug.size(), static_cast<uint32_t>(text.size()));
    std::memcpy(p, text.data(), text.size());
    seal_frame(frame, kWalFrameHeaderLen - 4 + payload);
  };
  const uint64_t before = length_;
  if (total < buffer_capacity()) {
    // Built where it is written from: the text is copied once, into the buffer.
    build(room(total));
    settle(before, sync);
  } else {
    put_frame_.resize(total);
    build(put_frame_.data());
    append_frames(put_frame_, sync);
  }
  if (new_clock) logged_clock = clock;
}

size_t Wal::buffer_capacity() const { return hold_flush ? kHeldBufferSize : kBufferSize; }

char* Wal::room(size_t n) {
  if (buf_.size() + n > buffer_capacity()) {
    try {
      flush();
    } catch (const IoError& err) {
      roll_back(length_);
      fail_fatal(kWriteFailed, err);
    }
  }
  const size_t at = buf_.size();
  buf_.resize(at + n);
  return buf_.data() + at;
}

void Wal::append_frames(std::string_view frame, bool sync) {
  // The buffer holds only frames not yet written (none unless hold_flush), from length_ on.
  uint64_t before = length_;
  try {
    write(frame);
  } catch (const IoError& err) {
    roll_back(length_);
    fail_fatal(kWriteFailed, err);
  }
  settle(before, sync);
}

void Wal::settle(uint64_t before, bool sync) {
  if (hold_flush && !sync) {
    start_held_writeback();
    return;
  }
  flush_or_fail();
  if (!sync) return;
  try {
    file_->sync();
  } catch (const IoError& err) {
    // Not durable, so not acknowledged: it must not come back at the next replay either.
    roll_back(before);
    fail_fatal(kFsyncFailed, err);
  }
  synced();
}

void Wal::synced() {
  constexpr uint64_t kReserveAhead = 65536;
  const uint64_t span = length_ - std::min(synced_, length_);
  synced_ = length_;
  // Only after a sync: a writer that syncs often gains from space laid ahead, while a batch
  // that syncs once would write its bytes twice. Nor after a sync that committed a long span
  // (a COMMIT or batch of many entries): a writer that syncs such spans soon outgrows the
  // zeros, and the sync after each lay writes them back beside its own frames, so laying
  // them would only add their writing to the caller's wait. Short statements before a
  // COMMIT lay a whole step, which the COMMIT then writes over.
  if (span > kReserveAhead) return;
  file_->reserve(length_ + kReserveAhead);
}

void Wal::start_held_writeback() {
  // Large enough that the asks cost nothing beside the writes, small enough that the device
  // works through the batch while the batch goes on.
  constexpr uint64_t kWritebackStep = uint64_t{8} << 20;
  if (writeback_from_ > length_) writeback_from_ = length_;  // the file was cut back
  if (length_ - writeback_from_ < kWritebackStep) return;
  file_->start_writeback(writeback_from_, length_ - writeback_from_);
  writeback_from_ = length_;
}

void Wal::append_batch(std::span<const WalEntry> entries) {
  check_usable();
  write_batch(frames_of(entries));
}

void Wal::write_batch(std::string_view frames) {
  uint64_t before = length_;  // held frames, if any, go with the batch
  try {
    write(frames);
    flush();
  } catch (const IoError&) {
    roll_back(before);
    throw;
  }
}

void Wal::append_removes(std::span<const std::string> slugs) {
  if (!binary()) {
    std::vector<WalEntry> entries;
    entries.reserve(slugs.size());
    for (const std::string& slug : slugs) entries.push_back(WalEntry{WalEntry::Remove{slug}});
    append_batch(entries);
    return;
  }
  check_usable();
  // The binary Remove: opcode, then the slug as its u32 length and bytes.
  constexpr size_t kFixed = 1 + 4;
  size_t total = 0;
  for (const std::string& slug : slugs) {
    if (kFixed + slug.size() > kWalMaxPayload) throw oversized_entry(kFixed + slug.size());
    total += kWalFrameHeaderLen + kFixed + slug.size();
  }
  // Sized once and written in place: a REFRESH logs one of these per row of its view.
  std::string frames(total, '\0');
  char* p = frames.data();
  for (const std::string& slug : slugs) {
    char* frame = p;
    p += 4;  // the checksum, once the bytes it covers are there
    p = put_u32(p, static_cast<uint32_t>(kFixed + slug.size()));
    *p++ = static_cast<char>(WalEntry::Remove::kOpcode);
    p = put_u32(p, static_cast<uint32_t>(slug.size()));
    std::memcpy(p, slug.data(), slug.size());
    p += slug.size();
    seal_frame(frame, kWalFrameHeaderLen - 4 + kFixed + slug.size());
  }
  write_batch(frames);
}

void Wal::flush_held() {
  // A writer made unusable holds nothing: its buffer went with the failure.
  flush_or_fail();
}

void Wal::sync() {
  check_usable();
  try {
    flush();
  } catch (const IoError&) {
    roll_back(length_);
    throw;
  }
  file_->sync();
  synced();
}

void truncate_wal(const std::string& path, uint64_t length, const WalFileOpener& open) {
  std::unique_ptr<WalFile> file = open(path, false);
  if (file->size() <= length) return;
  file->truncate(length);
  file->sync();
}

std::string set_aside_wal_bytes(const std::string& path, uint64_t from, uint64_t to) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw IoError::from_errno(errno);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } in_closer{in}, out_closer{-1};
  std::string side;
  for (unsigned k = 1;; ++k) {
    side = fmt::format("{}.cut-{}", path, from);
    if (k > 1) side += fmt::format(".{}", k);
    out_closer.fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out_closer.fd >= 0) break;
    if (errno != EEXIST) throw IoError::from_errno(errno);
  }
  try {
    std::vector<uint8_t> chunk(size_t{1} << 20);
    for (uint64_t at = from; at < to;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), to - at));
      ssize_t got = ::pread(in, chunk.data(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw IoError::from_errno(errno);
      if (got == 0) {
        throw IoError(IoErrorKind::UnexpectedEof, path + " ended while its cut bytes were copied");
      }
      for (size_t done = 0; done < static_cast<size_t>(got);) {
        ssize_t put = ::write(out_closer.fd, chunk.data() + done, static_cast<size_t>(got) - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw IoError::from_errno(errno);
        done += static_cast<size_t>(put);
      }
      at += static_cast<uint64_t>(got);
    }
    if (::fsync(out_closer.fd) != 0) throw IoError::from_errno(errno);
  } catch (...) {
    // A partial copy would pass for the whole cut; the log still holds every byte.
    ::unlink(side.c_str());
    throw;
  }
  size_t slash = path.find_last_of('/');
  sync_directory(slash == std::string::npos ? std::string(".")
                 : slash == 0               ? std::string("/")
                                            : path.substr(0, slash));
  return side;
}

void expect_wal_fsync(Wal& wal) {
  try {
    wal.sync();
  } catch (const IoError& err) {
    fail_fatal("quorvel: WAL fsync failed", err);
  }
}

}  // namespace qv
