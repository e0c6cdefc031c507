#include "storage/vecstore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "common/byte_order.h"
#include "common/errors.h"
#include "storage/crash_point.h"
#include "storage/file_names.h"

namespace qv {

// The mapping is handed out as f32 views: the file's byte order must be the machine's.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr std::string_view kPrefix = "vectors_";
constexpr std::string_view kSuffix = ".bin";

uint64_t record_size(uint64_t dim) { return kVectorRecordHeaderSize + 4 * dim; }

// Where the file's whole records end, and the index of those it keeps. The scan stops at a
// header it cannot read, a zero dimension or a record that runs past the end. A record of
// another dimension than the first is passed over without being indexed: every read takes
// the store's dimension, so it could not be served.
struct Scan {
  uint64_t end = 0;
  uint16_t dim = 0;
  absl::flat_hash_map<uint64_t, uint64_t> index;
};

Scan scan_records(int fd, std::span<const uint8_t> mapped, uint64_t size) {
  Scan s;
  uint64_t f = 0;
  while (size - f >= kVectorRecordHeaderSize) {
    uint8_t hdr[kVectorRecordHeaderSize];
    if (f + kVectorRecordHeaderSize <= mapped.size()) {
      std::memcpy(hdr, mapped.data() + f, sizeof hdr);
    } else if (pread_full(fd, hdr, sizeof hdr, f) != 0) {
      break;
    }
    uint64_t id = load_u64_le(hdr);
    uint16_t dim = load_u16_le(hdr + 8);
    if (dim == 0) break;
    if (s.dim == 0) s.dim = dim;
    uint64_t next = f + record_size(dim);
    if (next > size) break;
    if (dim == s.dim) s.index.insert_or_assign(id, f);
    f = next;
  }
  s.end = f;
  return s;
}

}  // namespace

namespace {

bool is_plain_name(std::string_view field) {
  for (char c : field) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return !field.empty();
}

std::string encoded_name(std::string_view field) {
  if (is_plain_name(field)) return std::string(field);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "~";
  for (unsigned char c : field) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string vector_file_name(std::string_view field) {
  return fmt::format("{}{}{}", kPrefix, encoded_name(field), kSuffix);
}

std::optional<std::string> parse_vector_file_name(std::string_view name) {
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view part =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (is_plain_name(part)) return std::string(part);
  if (part.size() < 3 || part[0] != '~' || part.size() % 2 != 1) return std::nullopt;
  std::string out;
  for (size_t i = 1; i < part.size(); i += 2) {
    int hi = hex_digit(part[i]);
    int lo = hex_digit(part[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  // Only the writer's own form is read: a name it would write plainly is not another field.
  if (is_plain_name(out) || out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

void check_vector_field_name(std::string_view field) {
  if (field.empty()) {
    throw IoError(IoErrorKind::InvalidInput, "invalid vector field name \"\": it is empty");
  }
  if (field.find('\0') != std::string_view::npos) {
    throw IoError(IoErrorKind::InvalidInput, "invalid vector field name: it holds NUL");
  }
  // The compaction's "vectors_{}.bin.tmp" is the longest name made from it.
  if (vector_file_name(field).size() + 4 > kMaxFileNameLen) {
    throw IoError(IoErrorKind::InvalidInput,
                  fmt::format("invalid vector field name: {} bytes is too long for a file name",
                              field.size()));
  }
}

VectorStore VectorStore::in_memory() {
  VectorStore s;
  s.kind_ = Kind::Memory;
  return s;
}

VectorStore VectorStore::open(const std::string& dir, std::string_view field) {
  check_vector_field_name(field);
  VectorStore s;
  s.kind_ = Kind::Disk;
  s.path_ = dir + "/" + vector_file_name(field);
  s.fd_ = UniqueFd(::open(s.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!s.fd_.valid()) throw IoError::from_errno(errno);
  struct stat st;
  if (::fstat(s.fd_.get(), &st) != 0) throw IoError::from_errno(errno);
  auto size = static_cast<uint64_t>(st.st_size);

  // The scan reads headers from a map of the file when it can, instead of one read each.
  if (auto m = MappedFile::map(s.fd_.get(), size)) s.map_ = std::move(*m);
  s.mapped_ = s.map_.size();
  Scan scan = scan_records(s.fd_.get(), s.map_.bytes(), size);
  if (scan.end < size) {
    // A torn or unreadable tail: appends after it would be lost to the next scan, so it is
    // cut before anything is appended. No mapped page may lie past the new end.
    s.map_.reset();
    int rc;
    do {
      rc = ::ftruncate(s.fd_.get(), static_cast<off_t>(scan.end));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw IoError::from_errno(errno);
    if (auto m = MappedFile::map(s.fd_.get(), scan.end)) s.map_ = std::move(*m);
    s.mapped_ = s.map_.size();
  }
  s.dim_ = scan.dim;
  s.index_ = std::move(scan.index);
  s.end_ = scan.end;
  return s;
}

VectorStore VectorStore::copy_of_file(const std::string& path) {
  VectorStore s = in_memory();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return s;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return s;
  auto size = static_cast<uint64_t>(st.st_size);
  MappedFile map;
  if (auto m = MappedFile::map(fd.get(), size)) map = std::move(*m);
  Scan scan = scan_records(fd.get(), map.bytes(), size);
  s.dim_ = scan.dim;
  s.vectors_.reserve(scan.index.size());
  for (const auto& [id, off] : scan.index) {
    std::vector<float> v(scan.dim);
    if (pread_full(fd.get(), v.data(), 4 * size_t{scan.dim}, off + kVectorRecordHeaderSize) != 0) {
      continue;
    }
    s.vectors_.insert_or_assign(id, std::move(v));
  }
  return s;
}

VectorStore VectorStore::copy_of_bytes(std::span<const uint8_t> bytes) {
  VectorStore s = in_memory();
  // Every header lies inside the bytes, so the scan never falls back to reading a file.
  Scan scan = scan_records(-1, bytes, bytes.size());
  s.dim_ = scan.dim;
  s.vectors_.reserve(scan.index.size());
  for (const auto& [id, off] : scan.index) {
    std::vector<float> v(scan.dim);
    std::memcpy(v.data(), bytes.data() + off + kVectorRecordHeaderSize, 4 * size_t{scan.dim});
    s.vectors_.insert_or_assign(id, std::move(v));
  }
  return s;
}

void VectorStore::check_vector(std::span<const float> v) const {
  if (v.empty()) throw IoError(IoErrorKind::InvalidInput, "vector is empty");
  if (v.size() > kMaxVectorDim) {
    throw IoError(
        IoErrorKind::InvalidInput,
        fmt::format("vector has {} components; at most {} are allowed", v.size(), kMaxVectorDim));
  }
  // The length is the stored vectors': a store they have all left takes any length again,
  // as a reopen would (a checkpoint leaves its file empty).
  if (dim_ != 0 && size() != 0 && v.size() != dim_) {
    throw IoError(
        IoErrorKind::InvalidInput,
        fmt::format("vector has {} components; this field's vectors have {}", v.size(), dim_));
  }
}

uint64_t VectorStore::next_generation() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void VectorStore::put(uint64_t id, std::vector<float> v) {
  check_vector(v);
  generation_ = next_generation();
  auto dim = static_cast<uint16_t>(v.size());
  if (kind_ == Kind::Memory) {
    dim_ = dim;
    vectors_.insert_or_assign(id, std::move(v));
    return;
  }
  std::string rec;
  rec.reserve(record_size(dim));
  append_u64_le(rec, id);
  append_u16_le(rec, dim);
  append_u16_le(rec, 0);
  for (float x : v) append_f32_le(rec, x);
  crash_point("vector.write");
  if (crash_due("vector.write.torn")) {
    (void)pwrite_full(fd_.get(), rec.data(), rec.size() / 2, end_);
    crash_now();
  }
  int err = pwrite_full(fd_.get(), rec.data(), rec.size(), end_);
  if (err > 0) fatal_os("vector disk write failed", err);
  if (err < 0) fatal("quorvel: vector disk write failed: failed to write whole buffer");
  dim_ = dim;
  index_.insert_or_assign(id, end_);
  end_ += rec.size();
}

std::optional<std::vector<float>> VectorStore::get(uint64_t id) const {
  if (kind_ == Kind::Memory) {
    auto it = vectors_.find(id);
    if (it == vectors_.end()) return std::nullopt;
    return it->second;
  }
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  std::vector<float> out(dim_);
  if (dim_ == 0) return out;
  if (pread_full(fd_.get(), out.data(), 4 * size_t{dim_}, it->second + kVectorRecordHeaderSize) !=
      0) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::span<const float>> VectorStore::vector_of(uint64_t id) const {
  if (kind_ == Kind::Memory) {
    auto it = vectors_.find(id);
    if (it == vectors_.end()) return std::nullopt;
    return std::span<const float>(it->second);
  }
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  const uint64_t off = it->second;
  const uint64_t need = record_size(dim_);
  if (off > mapped_ || need > mapped_ - off) return std::nullopt;
  const auto* comps = reinterpret_cast<const float*>(map_.data() + off + kVectorRecordHeaderSize);
  return std::span<const float>(comps, dim_);
}

bool VectorStore::remove(uint64_t id) {
  generation_ = next_generation();
  return kind_ == Kind::Memory ? vectors_.erase(id) > 0 : index_.erase(id) > 0;
}

std::string VectorStore::compacted_bytes() const {
  std::string out;
  auto append = [&](uint64_t id, std::span<const float> v) {
    append_u64_le(out, id);
    append_u16_le(out, static_cast<uint16_t>(v.size()));
    append_u16_le(out, 0);
    for (float x : v) append_f32_le(out, x);
  };
  if (kind_ == Kind::Memory) {
    out.reserve(vectors_.size() * record_size(dim_));
    for (const auto& [id, v] : vectors_) append(id, v);
    return out;
  }
  out.reserve(index_.size() * record_size(dim_));
  for (const auto& [id, off] : index_) {
    if (auto v = vector_of(id)) {
      append(id, *v);
    } else if (auto copy = get(id)) {
      append(id, *copy);
    }
  }
  return out;
}

std::vector<std::pair<uint64_t, std::span<const float>>> VectorStore::ids() const {
  std::vector<std::pair<uint64_t, std::span<const float>>> out;
  if (kind_ == Kind::Memory) {
    out.reserve(vectors_.size());
    for (const auto& [id, v] : vectors_) out.emplace_back(id, std::span<const float>(v));
    return out;
  }
  if (mapped_ == 0) return out;
  const uint64_t need = record_size(dim_);
  out.reserve(index_.size());
  for (const auto& [id, off] : index_) {
    if (off > mapped_ || need > mapped_ - off) continue;
    // Records start at multiples of 4 in a page-aligned map, so the components are aligned.
    const auto* comps = reinterpret_cast<const float*>(map_.data() + off + kVectorRecordHeaderSize);
    out.emplace_back(id, std::span<const float>(comps, dim_));
  }
  return out;
}

void VectorStore::remap() {
  if (kind_ == Kind::Memory) return;
  generation_ = next_generation();
  if (end_ == 0) {
    map_.reset();
    mapped_ = 0;
    return;
  }
  if (map_.size() >= end_) {
    mapped_ = end_;
    return;
  }
  // A live put remaps after every append: a mapping of the file's length alone would be made
  // and unmapped again for each vector. Twice the length leaves room for as many appends
  // again.
  constexpr uint64_t kLeastMapping = uint64_t{1} << 20;
  const uint64_t len = std::max({end_, 2 * uint64_t{map_.size()}, kLeastMapping});
  auto m = MappedFile::map(fd_.get(), len);
  // The old mapping goes either way; a failed new one leaves the store without a mapping.
  map_ = m ? std::move(*m) : MappedFile();
  mapped_ = map_.empty() ? 0 : end_;
}

}  // namespace qv
