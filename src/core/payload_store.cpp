#include "core/payload_store.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_scan.h"
#include "common/json_writer.h"

namespace qv {

namespace {

// A payload longer than the record's u32 would silently point at the wrong bytes.
void check_length(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    fatal("quorvel: payload larger than 4 GiB cannot be stored");
  }
}

bool in_range(uint64_t offset, uint32_t length, uint64_t size) {
  return offset <= size && size - offset >= length;
}

// pwrite_full reports a write that made no progress as -1; that is an I/O failure.
int write_errno(int rc) { return rc < 0 ? EIO : rc; }

// Appends to a payload file are gathered up to this many bytes before one write.
constexpr size_t kPendingLimit = size_t{1} << 20;

UniqueFd open_or_throw(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) throw IoError::from_errno(errno);
  return UniqueFd(fd);
}

}  // namespace

PayloadStore PayloadStore::over_file(UniqueFd fd, uint64_t end, std::optional<MappedFile> map,
                                     bool writable) {
  PayloadStore s;
  s.fd_ = std::move(fd);
  s.file_end_ = end;
  s.opened_len_ = end;
  if (map) s.map_ = std::move(*map);
  s.writable_ = writable;
  return s;
}

PayloadStore PayloadStore::over_remote(std::shared_ptr<RemotePayloadSource> source) {
  PayloadStore s;
  s.remote_ = std::move(source);
  return s;
}

void PayloadStore::refuse_remote_append() const {
  if (remote_) throw IoError(IoErrorKind::PermissionDenied, "database is read-only");
}

PayloadStore& PayloadStore::operator=(PayloadStore&& other) noexcept {
  if (this != &other) {
    try {
      flush();
    } catch (...) {
    }
    memory_ = std::move(other.memory_);
    remote_ = std::move(other.remote_);
    fd_ = std::move(other.fd_);
    map_ = std::move(other.map_);
    file_end_ = other.file_end_;
    opened_len_ = other.opened_len_;
    pending_ = std::move(other.pending_);
    other.pending_.clear();
    writable_ = other.writable_;
    field_table = std::move(other.field_table);
    compact_codec = other.compact_codec;
  }
  return *this;
}

PayloadStore::~PayloadStore() {
  try {
    flush();
  } catch (...) {
  }
}

void PayloadStore::flush() {
  if (pending_.empty() || !file_backed() || !writable_) return;
  if (int rc = pwrite_full(fd_.get(), pending_.data(), pending_.size(), file_end_); rc != 0) {
    fatal_os(in_batch_ ? "payload batch write failed" : "payload disk write failed",
             write_errno(rc));
  }
  file_end_ += pending_.size();
  pending_.clear();
}

uint64_t PayloadStore::end() const {
  if (remote_) return remote_->size();
  if (!file_backed()) return memory_.size();
  return file_end_ + (writable_ ? pending_.size() : memory_.size());
}

std::optional<std::string_view> PayloadStore::view(uint64_t offset, uint32_t length) const {
  if (length == 0) return std::string_view();
  if (remote_) return std::nullopt;
  if (!file_backed()) {
    if (!in_range(offset, length, memory_.size())) return std::nullopt;
    return std::string_view(memory_.data() + offset, length);
  }
  if (in_range(offset, length, map_.size())) {
    return std::string_view(reinterpret_cast<const char*>(map_.data()) + offset, length);
  }
  // The in-memory tail: a read-only store's appends, or a writable store's gathered ones.
  if (offset >= file_end_) {
    std::string_view tail =
        writable_ ? std::string_view(pending_) : std::string_view(memory_.data(), memory_.size());
    if (in_range(offset - file_end_, length, tail.size())) {
      return tail.substr(offset - file_end_, length);
    }
  }
  return std::nullopt;
}

std::optional<std::string> PayloadStore::read(uint64_t offset, uint32_t length) const {
  if (std::optional<std::string_view> v = view(offset, length)) return std::string(*v);
  if (remote_) {
    std::optional<std::string> bytes = remote_->read(offset, length);
    // A read clipped at the object's end is not the payload.
    if (!bytes || bytes->size() != length) return std::nullopt;
    return bytes;
  }
  if (!file_backed()) return std::nullopt;
  // Beyond the map (appended since it was made) or unmapped: a positional read. A short
  // file or a read error gives none.
  if (offset > std::numeric_limits<uint64_t>::max() - length) return std::nullopt;
  std::string out(length, '\0');
  if (pread_full(fd_.get(), out.data(), length, offset) != 0) return std::nullopt;
  return out;
}

std::optional<JsonValue> PayloadStore::read_value(uint64_t offset, uint32_t length) const {
  std::optional<std::string_view> bytes = view(offset, length);
  std::optional<std::string> owned;
  if (!bytes) {
    owned = read(offset, length);
    if (!owned) return std::nullopt;
    bytes = *owned;
  }
  if (!bytes->empty()) {
    uint8_t tag = static_cast<uint8_t>(bytes->front());
    if (tag == kQvbinTag) return qvbin_decode(*bytes, field_table);
    if (tag == kNoValueTag) return std::nullopt;
    if (tag == kCheckedTextTag) {
      std::optional<std::string_view> text = detail::verified_checked_text(*bytes);
      if (!text) return std::nullopt;
      bytes = *text;
    }
  }
  try {
    return parse_json(*bytes);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

void PayloadStore::reserve_pending() {
  // Taken whole at the first append: grown by doubling, the gathered bytes were copied into
  // each larger buffer and every one of them faulted in afresh, costs that a durable write
  // paid once per size on top of its sync.
  if (pending_.capacity() < kPendingLimit) pending_.reserve(kPendingLimit);
}

PayloadLocation PayloadStore::append(std::string_view bytes) {
  refuse_remote_append();
  check_length(bytes.size());
  PayloadLocation loc{end(), static_cast<uint32_t>(bytes.size())};
  if (file_backed() && writable_) {
    reserve_pending();
    pending_.append(bytes);
    if (pending_.size() >= kPendingLimit) flush();
    return loc;
  }
  memory_.append(bytes);
  return loc;
}

char* PayloadStore::begin_append(size_t n, PayloadLocation* loc) {
  refuse_remote_append();
  check_length(n);
  *loc = PayloadLocation{end(), static_cast<uint32_t>(n)};
  if (file_backed() && writable_) {
    size_t at = pending_.size();
    reserve_pending();
    pending_.resize(at + n);
    return pending_.data() + at;
  }
  return memory_.extend(n);
}

void PayloadStore::end_append() {
  if (file_backed() && writable_ && pending_.size() >= kPendingLimit) flush();
}

std::optional<PayloadLocation> PayloadStore::overwrite(uint64_t offset, uint32_t length,
                                                       std::string_view bytes) {
  if (file_backed() || remote_ || bytes.size() > length) return std::nullopt;
  if (!in_range(offset, length, memory_.size())) return std::nullopt;
  if (!bytes.empty()) std::memmove(memory_.data() + offset, bytes.data(), bytes.size());
  return PayloadLocation{offset, static_cast<uint32_t>(bytes.size())};
}

char* PayloadStore::bytes_to_rewrite(uint64_t offset, uint32_t length) {
  if (file_backed() || remote_ || !in_range(offset, length, memory_.size())) return nullptr;
  return memory_.data() + offset;
}

std::vector<PayloadLocation> PayloadStore::append_batch(
    std::span<const std::string_view> payloads) {
  std::vector<PayloadLocation> out;
  if (payloads.empty()) return out;
  refuse_remote_append();
  out.reserve(payloads.size());
  BatchScope batch(*this);
  for (std::string_view p : payloads) out.push_back(append(p));
  return out;
}

PayloadStore map_file_readonly(const std::string& path, uint64_t length, bool writable) {
  UniqueFd fd = open_or_throw(path, writable ? O_RDWR : O_RDONLY);
  std::optional<MappedFile> map;
  if (length > 0) map = MappedFile::map(fd.get(), static_cast<size_t>(length));
  return PayloadStore::over_file(std::move(fd), length, std::move(map), writable);
}

PayloadStore open_rw_data_file(const std::string& path) {
  UniqueFd fd = open_or_throw(path, O_RDWR | O_CREAT | O_TRUNC);
  return PayloadStore::over_file(std::move(fd), 0, std::nullopt, true);
}

std::optional<std::string> payload_json(const PayloadStore& store, uint64_t offset,
                                        uint32_t length, bool* bare) {
  if (bare != nullptr) *bare = false;
  std::optional<std::string> bytes;
  if (std::optional<std::string_view> v = store.view(offset, length)) {
    uint8_t tag = v->empty() ? 0 : static_cast<uint8_t>(v->front());
    if (tag == PayloadStore::kCheckedTextTag) {
      std::optional<std::string_view> text = detail::verified_checked_text(*v);
      if (!text) return std::nullopt;
      return std::string(*text);
    }
    if (v->empty() || (tag != PayloadStore::kQvbinTag && tag != PayloadStore::kNoValueTag)) {
      if (bare != nullptr) *bare = true;
      return std::string(*v);
    }
    bytes = std::string(*v);
  } else {
    bytes = store.read(offset, length);
  }
  if (!bytes) return std::nullopt;
  if (bytes->empty()) return bytes;
  uint8_t tag = static_cast<uint8_t>(bytes->front());
  if (tag == PayloadStore::kQvbinTag) {
    std::optional<JsonValue> v = qvbin_decode(*bytes, store.field_table);
    if (!v) return std::nullopt;
    return write_json_value(*v);
  }
  if (tag == PayloadStore::kNoValueTag) return std::nullopt;
  if (tag == PayloadStore::kCheckedTextTag) {
    std::optional<std::string_view> text = detail::verified_checked_text(*bytes);
    if (!text) return std::nullopt;
    return std::string(*text);
  }
  if (bare != nullptr) *bare = true;
  return bytes;
}

void throw_payload_outside_file(uint64_t offset, uint32_t length, uint64_t size) {
  throw DamagedFileError(
      "payloads.bin is shorter than the records that point into it: a document at " +
          std::to_string(offset) + " of " + std::to_string(length) +
          " bytes lies past its end at " + std::to_string(size));
}

bool looks_like_object_text(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos || text[first] != '{') return false;
  return text[text.find_last_not_of(kSpace)] == '}';
}

std::string checked_text_record(std::string_view text) {
  std::string out;
  out.reserve(kCheckedTextHeaderSize + text.size());
  out.push_back(static_cast<char>(PayloadStore::kCheckedTextTag));
  append_u32_le(out, crc32_ieee(text));
  out.append(text);
  return out;
}

namespace detail {
std::optional<std::string_view> verified_checked_text(std::string_view bytes) {
  if (bytes.size() < kCheckedTextHeaderSize ||
      static_cast<uint8_t>(bytes.front()) != PayloadStore::kCheckedTextTag) {
    return std::nullopt;
  }
  std::string_view text = bytes.substr(kCheckedTextHeaderSize);
  if (crc32_ieee(text) != load_u32_le(bytes.data() + 1)) return std::nullopt;
  return text;
}

bool tagged_record_under_brace(std::string_view bytes) {
  // Both tagged forms are the form byte, the check of the body, then the body: an object's
  // text (canonical, so a brace first) or a qvbin object. A document's own text has a raw
  // control byte nowhere and its first key's quote right after the brace, so its sixth byte
  // is a brace only inside a longer first key or as the object value of a one-character key
  // (`{"a":{`). That shape is passed over without the check, which would otherwise be taken
  // over the whole text at every read of such a document; damage whose four check bytes
  // happen to read `"a":` is left to the readers' own parse.
  constexpr size_t kBody = kCheckedTextHeaderSize;
  static_assert(kBody == kQvbinHeaderSize);
  if (bytes.size() <= kBody) return false;
  const auto first = static_cast<uint8_t>(bytes[kBody]);
  if (first != '{' && first != kQvbinObjectTag) return false;
  if (bytes[1] == '"' && bytes[3] == '"' && bytes[4] == ':') return false;
  return crc32_ieee(bytes.substr(kBody)) == load_u32_le(bytes.data() + 1);
}
}  // namespace detail

bool is_failing_checked_text(std::string_view bytes) {
  return !bytes.empty() && static_cast<uint8_t>(bytes.front()) == PayloadStore::kCheckedTextTag &&
         !detail::verified_checked_text(bytes);
}

bool payload_is_damaged(const PayloadStore& store, uint64_t offset, uint32_t length) {
  std::optional<std::string> bytes = store.read(offset, length);
  if (!bytes) return true;
  if (is_failing_checked_text(*bytes)) return true;
  if (bytes->empty()) return false;
  const auto tag = static_cast<uint8_t>(bytes->front());
  // The record meaning "no value" is that one byte alone: longer bytes that begin with it
  // are another form whose first byte changed.
  if (tag == PayloadStore::kNoValueTag) return bytes->size() > 1;
  if (tag != PayloadStore::kQvbinTag) return false;
  return !qvbin_decode(*bytes, store.field_table).has_value();
}

std::optional<std::string_view> payload_json_in_place(const PayloadStore& store, uint64_t offset,
                                                      uint32_t length, bool* bare) {
  if (bare != nullptr) *bare = false;
  std::optional<std::string_view> bytes = store.view(offset, length);
  if (!bytes) return bytes;
  if (bytes->empty()) {
    if (bare != nullptr) *bare = true;
    return bytes;
  }
  uint8_t tag = static_cast<uint8_t>(bytes->front());
  if (tag == PayloadStore::kQvbinTag || tag == PayloadStore::kNoValueTag) return std::nullopt;
  // A checked record that fails its check has no text: payload_json says none, and the
  // caller asks payload_is_damaged.
  if (tag == PayloadStore::kCheckedTextTag) return detail::verified_checked_text(*bytes);
  if (bare != nullptr) *bare = true;
  return bytes;
}

bool bare_text_is_document(std::string_view text) {
  if (!looks_like_object_text(text)) return false;
  std::optional<JsonScanShape> shape = scan_json(text, [](const JsonScanMember&) {});
  return shape && shape->is_object;
}

std::vector<PayloadLocation> write_payload_batch(PayloadStore& store,
                                                 std::span<const std::string_view> payloads) {
  return store.append_batch(payloads);
}

}  // namespace qv
