#include "core/payload_store.h"

#include <limits>

#include "common/errors.h"
#include "common/json_reader.h"

namespace qv {

std::optional<std::string_view> PayloadStore::view(uint64_t offset, uint32_t length) const {
  if (length == 0) return std::string_view();
  if (offset > memory_.size() || memory_.size() - offset < length) return std::nullopt;
  return std::string_view(memory_.data() + offset, length);
}

std::optional<std::string> PayloadStore::read(uint64_t offset, uint32_t length) const {
  std::optional<std::string_view> v = view(offset, length);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<JsonValue> PayloadStore::read_value(uint64_t offset, uint32_t length) const {
  std::optional<std::string_view> bytes = view(offset, length);
  if (!bytes) return std::nullopt;
  if (!bytes->empty()) {
    uint8_t tag = static_cast<uint8_t>(bytes->front());
    // seam: qvbin_decode with the field table; undecodable until the codec exists.
    if (tag == kQvbinTag) return std::nullopt;
    if (tag == kNoValueTag) return std::nullopt;
  }
  try {
    return parse_json(*bytes);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

PayloadLocation PayloadStore::append(std::string_view bytes) {
  // A length that does not fit the record's u32 would silently point at the wrong bytes.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    fatal("quorvel: payload larger than 4 GiB cannot be stored");
  }
  PayloadLocation loc{memory_.size(), static_cast<uint32_t>(bytes.size())};
  memory_.append(bytes);
  return loc;
}

std::optional<std::string> payload_json(const PayloadStore& store, uint64_t offset,
                                        uint32_t length) {
  std::optional<std::string_view> bytes = store.view(offset, length);
  if (!bytes) return std::nullopt;
  if (!bytes->empty()) {
    uint8_t tag = static_cast<uint8_t>(bytes->front());
    // seam: a qvbin document is decoded and written as compact JSON once the codec exists.
    if (tag == PayloadStore::kQvbinTag) return std::nullopt;
    if (tag == PayloadStore::kNoValueTag) return std::nullopt;
  }
  return std::string(*bytes);
}

std::optional<std::string_view> payload_json_in_place(const PayloadStore& store, uint64_t offset,
                                                      uint32_t length) {
  std::optional<std::string_view> bytes = store.view(offset, length);
  if (!bytes || bytes->empty()) return bytes;
  uint8_t tag = static_cast<uint8_t>(bytes->front());
  if (tag == PayloadStore::kQvbinTag || tag == PayloadStore::kNoValueTag) return std::nullopt;
  return bytes;
}

std::vector<PayloadLocation> write_payload_batch(PayloadStore& store,
                                                 std::span<const std::string_view> payloads) {
  std::vector<PayloadLocation> out;
  out.reserve(payloads.size());
  for (std::string_view p : payloads) out.push_back(store.append(p));
  return out;
}

}  // namespace qv
