/*
 * Frames the snapshot's JSON text for storage and checks that frame before any JSON is decoded.
 * Encoding puts a binary header in front of the text and a CRC-32 member at its end. The two
 * readers, one over a mapped file and one over bytes already in memory, share the same order: find
 * where the JSON starts, check the text's CRC, then parse. A newer format is refused from the
 * header before the parse, and the file reader also tests the version found inside the JSON.
 */
#include "persist/snapshot_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/crc32.h"

namespace qv {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Owns one mapping and unmaps it on destruction. A null pointer stands for an empty file and gives
// an empty view. Views from bytes() are valid only while this object lives.
class Mapping {
 public:
  Mapping(void* p, size_t n) : p_(p), n_(n) {}
  ~Mapping() {
    if (p_ != nullptr) ::munmap(p_, n_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::string_view bytes() const {
    return p_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p_), n_);
  }

 private:
  void* p_;
  size_t n_;
};

uint32_t le_u32(const char* p) {
  // Read as unsigned bytes so that a value of 0x80 or more is not sign-extended. The caller
  // guarantees four readable bytes; alignment does not matter.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

}  // namespace

std::string format_version_error(uint32_t found) {
  return fmt::format(
      "this database was written by a newer quorvel ({0} format v{1}; this build supports up to "
      "v{2}). Your data is intact — this is a version check, not corruption.\n"
      "  → Upgrade quorvel to the version that wrote it, then open normally.\n"
      "  → Or open it with that newer quorvel and run `quorvel migrate <db>` to rewrite it in a "
      "format this build can read.",
      "snapshot", found, kSnapshotFormatVersion);
}

IoError snapshot_version_error(uint32_t found) {
  return IoError(IoErrorKind::InvalidData, format_version_error(found));
}

namespace {

void append_le_u32(std::string& out, uint32_t v) {
  // Low byte first, the order le_u32 reads: 3 becomes 03 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string snapshot_header() {
  std::string h(kSnapshotMagic);
  append_le_u32(h, kSnapshotFormatVersion);
  // The CRC argument is computed before the append changes h, so it covers exactly the 12 bytes of
  // magic and version.
  append_le_u32(h, crc32_ieee(h));
  return h;
}

namespace {

// The JSON text ends with `,"crc32":"hhhhhhhh"}`: the CRC-32 of the text before that comma,
// in lower-case hex. Readers that know no "crc32" key skip it; files written before it was
// added, or whose key itself was damaged, are read unchecked.
constexpr std::string_view kCrcKey = ",\"crc32\":\"";
// 10 + 8 + 2 = 20 bytes.
constexpr size_t kCrcSuffixSize = kCrcKey.size() + 8 + 2;  // the digits, `"` and `}`

void check_snapshot_crc(std::string_view json) {
  size_t end = json.find_last_not_of(" \t\r\n");
  // end + 1 is the length without trailing whitespace. Anything under 20 bytes cannot hold the
  // suffix, and the subtraction below would wrap.
  if (end == std::string_view::npos || end + 1 < kCrcSuffixSize) return;
  std::string_view suffix = json.substr(end + 1 - kCrcSuffixSize, kCrcSuffixSize);
  if (!suffix.starts_with(kCrcKey) || !suffix.ends_with("\"}")) return;
  uint32_t want = 0;
  for (char c : suffix.substr(kCrcKey.size(), 8)) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return;
    // Eight hex digits fill exactly 32 bits, so nothing is lost: "0000001f" gives 1 * 16 + 15 =
    // 31.
    want = want * 16 + static_cast<uint32_t>(d);
  }
  if (crc32_ieee(json.substr(0, end + 1 - kCrcSuffixSize)) != want) {
    throw IoError(IoErrorKind::InvalidData,
                  "snapshot.json is damaged: its text fails its checksum");
  }
}

}  // namespace

std::string encode_snapshot_file(const Snapshot& snap) {
  std::string out = snapshot_header();
  std::string json = write_snapshot_json(snap);
  // The suffix supplies its own comma and closing brace, so {"a":1} becomes {"a":1,"crc32":"..."}.
  // The CRC is taken over the text without the brace, the same range check_snapshot_crc sums.
  json.pop_back();  // the closing brace
  out += json;
  out += fmt::format("{}{:08x}\"}}", kCrcKey, crc32_ieee(json));
  return out;
}

size_t snapshot_json_offset(std::string_view first_bytes) {
  // The size test comes first because the reads at bytes 8 and 12 below need all 16 bytes.
  if (first_bytes.size() < kSnapshotHeaderSize || first_bytes.substr(0, 8) != kSnapshotMagic) {
    return 0;
  }
  uint32_t version = le_u32(first_bytes.data() + 8);
  if (version > kSnapshotFormatVersion) {
    if (le_u32(first_bytes.data() + 12) == crc32_ieee(first_bytes.substr(0, 12))) {
      throw snapshot_version_error(version);
    }
    throw IoError(IoErrorKind::InvalidData,
                  fmt::format("snapshot.json is damaged: its header names format v{}, and its "
                              "header check fails",
                              version));
  }
  return kSnapshotHeaderSize;
}

Snapshot read_snapshot_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw IoError::from_errno(errno);
  // One read request for the header; a failed read means a headerless file.
  char head[kSnapshotHeaderSize];
  ssize_t got = ::read(fd.get(), head, sizeof head);
  size_t offset = snapshot_json_offset(std::string_view(head, got > 0 ? size_t(got) : 0));

  // Decoded straight from a read-only map of the file: nothing is copied to the heap.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw IoError::from_errno(errno);
  size_t size = static_cast<size_t>(st.st_size);
  void* p = nullptr;
  if (size > 0) {
    p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    // Thrown before Mapping takes p: MAP_FAILED is not null, so the destructor would try to unmap
    // it.
    if (p == MAP_FAILED) throw IoError::from_errno(errno);
  }
  Mapping map(p, size);
  std::string_view bytes = map.bytes();
  // The header read and the map are separate steps, so the size may be smaller than the offset if
  // the file shrank between them. The clamp then gives an empty text, where substr would throw
  // std::out_of_range.
  check_snapshot_crc(bytes.substr(std::min(offset, bytes.size())));
  Snapshot snap = read_snapshot_json(bytes.substr(std::min(offset, bytes.size())));
  // Catches a newer version that the header did not reveal, as in a file that has no header.
  if (snap.version > kSnapshotFormatVersion) throw snapshot_version_error(snap.version);
  return snap;
}

Snapshot decode_snapshot_bytes(std::string_view bytes) {
  size_t offset =
      snapshot_json_offset(bytes.substr(0, std::min(bytes.size(), kSnapshotHeaderSize)));
  // Needs no clamp: the offset is 16 only when at least 16 bytes were present.
  check_snapshot_crc(bytes.substr(offset));
  return read_snapshot_json(bytes.substr(offset));
}

}  // namespace qv
