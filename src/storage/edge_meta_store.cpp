/*
 * Keeps JSON values under consecutive numbers, in values_ or, when fd_ is open, as texts in a file
 * located by slots_. In the file form push and set both append at file_len_ and then record the
 * slot. get parses a text from the mapping if it lies wholly inside, and otherwise reads it from
 * the file, so values written after the last remap stay readable. Numeric and boolean attributes
 * live apart in columns indexed by the same numbers, which field_value consults before the stored
 * object.
 */
#include "storage/edge_meta_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "storage/edge_store.h"

namespace qv {

namespace {

constexpr const char* kMetaFileName = "edge_meta.bin";
constexpr const char* kWriteFailed = "quorvel: edge meta disk write failed";
constexpr double kTwoPow53 = 9007199254740992.0;

// An err of 0 stands for a write that returned 0 bytes, where errno says nothing; retrying that
// could loop forever.
[[noreturn]] void write_failed(int err) {
  if (err > 0) fatal_os("edge meta disk write failed", err);
  fatal(fmt::format("{}: write made no progress", kWriteFailed));
}

// Writes all bytes at `offset`, retrying interrupted and partial writes.
void write_all_at(int fd, std::string_view bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      write_failed(errno);
    }
    if (n == 0) write_failed(0);
    done += static_cast<size_t>(n);
  }
}

// Reads exactly `len` bytes at `offset`; false on any failure, a short file included.
bool read_all_at(int fd, char* buf, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<JsonValue> parse_or_none(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// A store with 2^31 values would hand out numbers that read as topology references.
void check_room(size_t count) {
  if (count >= kTopologyMetaBit) fatal("quorvel: edge metadata store is full");
}

}  // namespace

std::optional<JsonValue> meta_column_value(double x, bool is_bool) {
  // Must come before the boolean case: NaN != 0.0 holds, so an empty cell would otherwise read as
  // true.
  if (std::isnan(x)) return std::nullopt;
  if (is_bool) return JsonValue::boolean(x != 0.0);
  // The range test also keeps the casts below defined. 3.0 becomes unsigned 3, -2.0 signed -2, and
  // 2.5 stays a float.
  if (std::fabs(x) < kTwoPow53 && x == std::trunc(x)) {
    if (x < 0) return JsonValue::from_i64(static_cast<int64_t>(x));
    return JsonValue::from_u64(static_cast<uint64_t>(x));
  }
  if (std::isfinite(x)) return JsonValue::from_f64(x);
  return std::nullopt;
}

bool column_keeps_number(const JsonValue& v) {
  if (!v.is_number()) return false;
  if (v.is_f64()) {
    const double x = v.as_f64();
    // -0.0 compares equal to 0.0, so only the sign bit tells them apart; a column would give it
    // back as the integer 0.
    return std::isfinite(x) && !(x == 0.0 && std::signbit(x));
  }
  // The bound is strict because 2^53 + 1 rounds to 2^53 as a double, so at that value the original
  // integer can't be told.
  return std::fabs(v.as_f64()) < kTwoPow53;
}

std::optional<JsonValue> MetaColumn::value_at(uint32_t n) const {
  if (n >= values.size()) return std::nullopt;
  return meta_column_value(values[n], is_bool);
}

std::optional<std::pair<std::string, JsonValue>> MetaColumn::entry_at(uint32_t n,
                                                                      std::string_view name) const {
  std::optional<JsonValue> v = value_at(n);
  if (!v) return std::nullopt;
  return std::pair<std::string, JsonValue>(std::string(name), std::move(*v));
}

EdgeMetaStore::EdgeMetaStore(EdgeMetaStore&& other) noexcept
    : values_(std::move(other.values_)),
      slots_(std::move(other.slots_)),
      file_len_(other.file_len_),
      fd_(other.fd_),
      map_(other.map_),
      map_len_(other.map_len_) {
  // The source gives up the descriptor and mapping, so its destructor neither closes nor unmaps
  // what this store now owns.
  other.fd_ = -1;
  other.map_ = nullptr;
  other.map_len_ = 0;
  other.file_len_ = 0;
}

EdgeMetaStore& EdgeMetaStore::operator=(EdgeMetaStore&& other) noexcept {
  if (this == &other) return *this;
  // Releases this store's own mapping and descriptor while map_, map_len_ and fd_ still describe
  // them; overwriting those first would leak both.
  unmap();
  close_file();
  values_ = std::move(other.values_);
  slots_ = std::move(other.slots_);
  file_len_ = other.file_len_;
  fd_ = other.fd_;
  map_ = other.map_;
  map_len_ = other.map_len_;
  other.fd_ = -1;
  other.map_ = nullptr;
  other.map_len_ = 0;
  other.file_len_ = 0;
  return *this;
}

EdgeMetaStore::~EdgeMetaStore() {
  unmap();
  close_file();
}

void EdgeMetaStore::unmap() {
  if (map_ != nullptr) ::munmap(const_cast<char*>(map_), map_len_);
  map_ = nullptr;
  map_len_ = 0;
}

void EdgeMetaStore::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Adjacency EdgeMetaStore::open(const std::string& dir) {
  std::string path = dir + "/" + kMetaFileName;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw IoError::from_errno(errno);
  Adjacency adj;
  adj.meta.fd_ = fd;
  adj.meta.file_len_ = 0;
  return adj;
}

void EdgeMetaStore::remap() {
  if (!file_backed()) return;
  // mmap rejects a length of zero, so an empty file simply has no mapping.
  if (file_len_ == 0) {
    unmap();
    return;
  }
  // A mapping keeps the length it was made with, so it is replaced only once appends have moved
  // file_len_ past it.
  if (map_ != nullptr && map_len_ >= file_len_) return;
  void* p = ::mmap(nullptr, file_len_, PROT_READ, MAP_PRIVATE, fd_, 0);
  unmap();
  if (p == MAP_FAILED) return;  // reads fall back to positional reads
  ::madvise(p, file_len_, MADV_NORMAL);
  map_ = static_cast<const char*>(p);
  map_len_ = file_len_;
}

MetaSlot EdgeMetaStore::append_text(const JsonValue& value) {
  std::string text = write_json_value(value);
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    fatal(fmt::format("{}: metadata text of {} bytes is too long", kWriteFailed, text.size()));
  }
  // The offset is the end before this text, and file_len_ advances only after the whole write.
  // Texts of 7 and 4 bytes in a new file get slots {0, 7} and {7, 4}, leaving file_len_ at 11.
  write_all_at(fd_, text, file_len_);
  MetaSlot slot{file_len_, static_cast<uint32_t>(text.size())};
  file_len_ += text.size();
  return slot;
}

uint32_t EdgeMetaStore::push(JsonValue value) {
  if (!file_backed()) {
    check_room(values_.size());
    values_.push_back(std::move(value));
    return static_cast<uint32_t>(values_.size() - 1);
  }
  check_room(slots_.size());
  MetaSlot slot = append_text(value);
  slots_.push_back(slot);
  return static_cast<uint32_t>(slots_.size() - 1);
}

void EdgeMetaStore::set(uint32_t n, JsonValue value) {
  if (!file_backed()) {
    if (n < values_.size()) values_[n] = std::move(value);
    return;
  }
  // The earlier text stays in the file untouched; only the slot moves to the new one, so an
  // existing mapping needs no update here.
  MetaSlot slot = append_text(value);
  if (n < slots_.size()) slots_[n] = slot;
}

std::optional<JsonValue> EdgeMetaStore::get(uint32_t n) const {
  if (n & kTopologyMetaBit) return std::nullopt;
  if (!file_backed()) {
    if (n < values_.size()) return values_[n];
    return std::nullopt;
  }
  if (n >= slots_.size() || slots_[n].length == 0) return std::nullopt;
  const MetaSlot& slot = slots_[n];
  // Checking the offset first keeps the subtraction from wrapping, and subtracting avoids an
  // overflowing sum. With 100 bytes mapped, a slot {90, 20} fails as 20 > 10 and is read from the
  // file.
  if (map_ != nullptr && slot.offset <= map_len_ && slot.length <= map_len_ - slot.offset) {
    return parse_or_none(std::string_view(map_ + slot.offset, slot.length));
  }
  std::string buf(slot.length, '\0');
  if (!read_all_at(fd_, buf.data(), buf.size(), slot.offset)) return std::nullopt;
  return parse_or_none(buf);
}

// The pointer leads into values_, so a later push may reallocate the vector and leave it dangling.
const JsonValue* EdgeMetaStore::peek(uint32_t n) const {
  if ((n & kTopologyMetaBit) != 0 || file_backed() || n >= values_.size()) return nullptr;
  return &values_[n];
}

std::optional<JsonValue> EdgeMetaStore::field_value(const Adjacency& adj, uint64_t type_hash,
                                                    uint32_t n, std::string_view name) {
  if ((n & kTopologyMetaBit) == 0) {
    auto by_type = adj.meta_columns.find(type_hash);
    if (by_type != adj.meta_columns.end()) {
      auto col = by_type->second.find(absl::string_view(name.data(), name.size()));
      if (col != by_type->second.end() && n < col->second.values.size()) {
        double x = col->second.values[n];
        // A NaN cell falls through to the stored object, which is where a value of the column's
        // other kind is kept.
        if (std::isfinite(x)) return meta_column_value(x, col->second.is_bool);
      }
    }
  }
  std::optional<JsonValue> stored = adj.meta.get(n);
  if (!stored) return std::nullopt;
  const JsonValue* member = stored->get(name);
  if (member == nullptr) return std::nullopt;
  return *member;
}

void index_edge_numeric_meta(Adjacency& adj, uint64_t type_hash, uint32_t n,
                             std::span<const NumericAttr> attrs) {
  // Returning early avoids creating an empty column map for the type.
  if (attrs.empty()) return;
  auto& columns = adj.meta_columns[type_hash];
  for (const NumericAttr& a : attrs) {
    double value = a.is_bool ? (a.bool_value ? 1.0 : 0.0) : a.number;
    auto [it, created] = columns.try_emplace(a.name);
    MetaColumn& col = it->second;
    if (created) col.is_bool = a.is_bool;
    // Numbers skipped so far are filled with NaN: a new column first written at n = 5 grows to 6
    // cells, 0 to 4 empty. Widening n before adding 1 prevents a 32-bit wrap.
    if (col.values.size() <= n) col.values.resize(size_t{n} + 1, std::nan(""));
    // A mismatched kind also clears whatever the cell held before, so no old value survives under
    // this number.
    col.values[n] = col.is_bool == a.is_bool ? value : std::nan("");
  }
}

}  // namespace qv
