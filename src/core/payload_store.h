// The documents' bytes, addressed by (offset, length). The first stored byte tells the
// form: 2 a qvbin document, 1 a payload that reads as no value, anything else JSON text.
// A rewrite appends; old bytes stay until a checkpoint rewrites the store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "core/byte_arena.h"

namespace qv {

struct PayloadLocation {
  uint64_t offset = 0;
  uint32_t length = 0;
};

class PayloadStore {
 public:
  static constexpr uint8_t kQvbinTag = 2;
  static constexpr uint8_t kNoValueTag = 1;

  // A copy of the bytes; none for a range outside the store. Length 0 gives empty bytes.
  std::optional<std::string> read(uint64_t offset, uint32_t length) const;
  // The bytes in place, without a copy, when the backing holds them in memory; valid
  // until the next append. None for a range outside the store.
  std::optional<std::string_view> view(uint64_t offset, uint32_t length) const;
  // The payload as a value: qvbin decoded, tag 1 and unparsable text give none.
  std::optional<JsonValue> read_value(uint64_t offset, uint32_t length) const;

  // Appends the bytes and returns where they lie.
  PayloadLocation append(std::string_view bytes);

  // Bytes held by the in-memory backing.
  uint64_t size() const { return memory_.size(); }
  void shrink_to_fit() { memory_.shrink_to_fit(); }

  // Set from the open settings: a checkpoint rewrites JSON payloads as qvbin documents.
  bool compact_codec = false;
  // seam: the qvbin FieldTable joins with the qvbin codec; qvbin payloads read as none
  // until then.

 private:
  // The in-memory backing: a payload's offset is its position here.
  // seam: the "payloads.bin" file backing arrives with open, the remote block cache with
  // remote storage; both slot in beside this one.
  ByteArena memory_;
};

// A document's JSON text: qvbin documents are decoded and written out compact, tag 1
// gives none, any other payload is returned as stored.
std::optional<std::string> payload_json(const PayloadStore& store, uint64_t offset,
                                        uint32_t length);

// The document's JSON text in place when it is stored as text in memory; none otherwise
// (the caller then falls back to payload_json).
std::optional<std::string_view> payload_json_in_place(const PayloadStore& store, uint64_t offset,
                                                      uint32_t length);

// Appends every payload in order and returns their locations; an empty batch touches
// nothing. (The file backing writes the whole batch in one positional write.)
std::vector<PayloadLocation> write_payload_batch(PayloadStore& store,
                                                 std::span<const std::string_view> payloads);

}  // namespace qv
