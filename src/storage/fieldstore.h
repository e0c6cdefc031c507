// Sorted field index files "fieldidx_{collection id}_{field as hex}.bin": the checkpoint
// persists each in-memory sorted index of one (collection, field) as one file, and the open
// maps them so that lookups, ranges and ordered walks run on the file bytes in place.
//
// Layout (little-endian, absolute offsets): magic "QVFIDX\0\0"; u64 N; N packed 24-byte
// entries (u64 key offset, u32 key length, u64 list offset, u32 list count) in strictly
// ascending key order; the key bytes; zero padding to a multiple of 8; the u64 id lists.
// A key is a tag byte (0 Null, 1 Bool, 2 Number, 3 Str) and its value: a bool byte, the
// f64's 8 bytes, or the text's UTF-8 bytes.
//
// The storage layer keeps its own key type, FieldIndexKey, ordered exactly as the core's
// IndexKey; the core converts between the two (seam: core/index_key.h <-> FieldIndexKey).
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mapped_file.h"
#include "storage/file_io.h"

namespace qv {

inline constexpr std::string_view kFieldIndexMagic{"QVFIDX\0\0", 8};
inline constexpr size_t kFieldIndexHeaderSize = 16;
inline constexpr size_t kFieldIndexEntrySize = 24;

// A key of a field index file. Order: Null < Bool < Number < Str; false < true; numbers by
// the IEEE 754 total order (-0 before +0); texts by their bytes, a proper prefix first.
struct FieldIndexKey {
  enum class Kind : uint8_t { Null, Bool, Number, Str };

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0.0;
  std::string str;

  static FieldIndexKey null() { return {}; }
  static FieldIndexKey of_bool(bool b) { return {Kind::Bool, b, 0.0, {}}; }
  static FieldIndexKey of_number(double d) { return {Kind::Number, false, d, {}}; }
  static FieldIndexKey of_str(std::string s) { return {Kind::Str, false, 0.0, std::move(s)}; }

  friend std::strong_ordering operator<=>(const FieldIndexKey& a, const FieldIndexKey& b);
  friend bool operator==(const FieldIndexKey& a, const FieldIndexKey& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// Appends the key's file bytes (tag and value).
void encode_field_index_key(const FieldIndexKey& key, std::string& out);
// Reads key bytes leniently: empty, tag 0 or an unknown tag is Null; a Bool is true when its
// second byte is present and non-zero; a Number shorter than 9 bytes is Null; a Str with
// invalid UTF-8 has each bad sequence replaced by U+FFFD.
FieldIndexKey decode_field_index_key(std::span<const uint8_t> bytes);

struct FieldIndexBound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  FieldIndexKey key;

  static FieldIndexBound included(FieldIndexKey k) { return {Kind::Included, std::move(k)}; }
  static FieldIndexBound excluded(FieldIndexKey k) { return {Kind::Excluded, std::move(k)}; }
  static FieldIndexBound unbounded() { return {}; }
};

using FieldIndexEntry = std::pair<FieldIndexKey, std::vector<uint64_t>>;

// The file's bytes for entries given in strictly ascending key order; each id list is
// written in the order given. Throws IoError (InvalidInput) for a list of 2^32 ids or more,
// which an entry cannot count.
std::string encode_field_index_file(std::span<const FieldIndexEntry> entries);

// "fieldidx_{collection id in decimal}_{field's UTF-8 bytes in lower-case hex}.bin"; for a
// field whose hex form would make that name, or its ".tmp" sibling, too long for a file
// name, "fieldidx_{collection id}_h{SeaHash of the field, 16 hex digits}.bin", which always
// fits (and which the field name cannot be read back from).
std::string field_index_file_name(uint64_t collection_id, std::string_view field);
// The (collection id, field) a directory entry's name stands for: "fieldidx_", a decimal
// u64 (an optional leading '+'), '_', an even number of hex digits of either case whose
// bytes are UTF-8, ".bin". Nothing for any other name (a hashed name among them).
std::optional<std::pair<uint64_t, std::string>> parse_field_index_file_name(std::string_view name);

// A field index file opened read-only: mapped, or read whole into memory when it cannot be
// mapped. Immutable after open; every operation may run concurrently. Results are owned by
// the caller. An entry, key or list whose bytes leave the file stops the operation with
// IoError InvalidData; nothing is ever read outside the file.
class FieldIndexFile {
 public:
  // Absent when there is no usable file at path (missing, unexaminable, shorter than 16
  // bytes, another magic). Throws IoError when the file exists but cannot be opened or read.
  static std::optional<FieldIndexFile> open(const std::string& path);
  // The same view over bytes already in memory (a fetched copy); absent as for open().
  static std::optional<FieldIndexFile> from_bytes(std::string bytes);

  uint64_t count() const { return count_; }
  bool is_mapped() const { return !map_.empty(); }

  std::optional<std::vector<uint64_t>> lookup(const FieldIndexKey& key) const;
  // The id lists of every entry within the bounds, concatenated in ascending key order.
  std::vector<uint64_t> range(const FieldIndexBound& lower, const FieldIndexBound& upper) const;
  // Every entry with its key, ascending, or descending when the flag is set.
  std::vector<FieldIndexEntry> entries(bool descending) const;
  // Entry i (below count()) with its key: a walk that may stop early reads only the
  // entries it reaches.
  FieldIndexEntry entry(uint64_t i) const;
  // How many ids the entries list in all; counted at the first call and kept, as the file
  // does not change.
  uint64_t id_count() const;

  FieldIndexKey key_at(uint64_t i) const;
  struct SearchResult {
    bool found;
    uint64_t index;  // the entry found, or the insertion point
  };
  SearchResult search(const FieldIndexKey& key) const;

 private:
  FieldIndexFile() = default;
  // Checks the header of the storage taken; absent (releasing it) when it is not ours.
  static std::optional<FieldIndexFile> adopt(FieldIndexFile f);
  std::span<const uint8_t> bytes() const;
  // Entry i's key bytes and (list offset, count), bounds-checked.
  std::span<const uint8_t> key_bytes(uint64_t i) const;
  void append_list(uint64_t i, std::vector<uint64_t>& out) const;
  std::vector<uint64_t> read_u64_entries(uint64_t offset, uint32_t count) const;
  const uint8_t* entry_ptr(uint64_t i) const;
  std::strong_ordering compare_entry(uint64_t i, const FieldIndexKey& key) const;

  UniqueFd fd_;        // kept open while mapped
  MappedFile map_;     // Mapped storage
  std::string owned_;  // Owned storage, when the file could not be mapped
  uint64_t count_ = 0;
  // id_count's answer once counted (UINT64_MAX before); shared, so that the file stays
  // movable and concurrent readers count it at most a few times, never tear it.
  std::shared_ptr<std::atomic<uint64_t>> id_count_ =
      std::make_shared<std::atomic<uint64_t>>(UINT64_MAX);
};

}  // namespace qv
