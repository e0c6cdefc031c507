// An immutable map from byte-string keys to u64 values, kept as one byte buffer: the dictionaries
// of the search index. Besides exact lookup it streams its keys in ascending order, either from
// a given key onwards or restricted to the keys a Levenshtein automaton accepts, skipping every
// run of keys that shares a prefix the automaton has already rejected.
//
// Bytes (all integers little-endian):
//   header   "QVKEYS01", u64 key count, u32 keys per block B, u32 block count,
//            u64 byte length of the block area
//   table    u64 offset of each block within the block area, strictly ascending
//   blocks   B keys each (the last block may hold fewer), in ascending key order. A block's
//            first key is whole (varint length, bytes); each later key is front-coded against
//            the one before it (varint shared length, varint suffix length, suffix bytes).
//            Each key is followed by its value: the first of a block as a varint, the others as
//            the zigzag varint of the difference to the previous value.
// Blocks are decoded on use with every read bounds-checked; damage found there ends a stream or
// misses a lookup, never reads outside the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/levenshtein_automaton.h"
#include "text/shared_bytes.h"

namespace qv {

class OrderedKeyMapBuilder {
 public:
  static constexpr uint32_t kDefaultKeysPerBlock = 16;  // by benchmark: 16, 32, 64 tried

  explicit OrderedKeyMapBuilder(uint32_t keys_per_block = kDefaultKeysPerBlock);

  // Keys must arrive in strictly ascending byte order; anything else throws
  // std::invalid_argument and leaves the builder as it was.
  void add(std::string_view key, uint64_t value);
  uint64_t size() const { return count_; }
  std::string finish() &&;

 private:
  uint32_t per_block_;
  uint64_t count_ = 0;
  std::string area_;
  std::vector<uint64_t> block_offsets_;
  std::string last_key_;
  uint64_t last_value_ = 0;
};

class OrderedKeyMap {
 public:
  class Stream;

  // A map without keys.
  OrderedKeyMap() = default;

  // Opens bytes built by OrderedKeyMapBuilder, owned or mapped (the owner in `bytes` keeps them
  // alive). None when the header or the block table is not consistent with the bytes.
  static std::optional<OrderedKeyMap> open(SharedBytes bytes);

  uint64_t size() const { return key_count_; }
  std::optional<uint64_t> get(std::string_view key) const;

  // The keys not less than `from`, ascending.
  Stream from(std::string_view from) const;
  // The keys the automaton accepts, ascending. The automaton must outlive the stream.
  Stream matching(const LevenshteinAutomaton& automaton) const;

 private:
  friend class Stream;

  uint64_t block_offset(uint32_t b) const;
  uint64_t block_end(uint32_t b) const;
  uint32_t keys_in_block(uint32_t b) const;
  std::optional<std::string_view> first_key(uint32_t b) const;
  // The last block whose first key is not greater than key; 0 when there is none.
  uint32_t block_for(std::string_view key) const;

  SharedBytes bytes_;
  uint64_t key_count_ = 0;
  uint32_t per_block_ = 1;
  uint32_t block_count_ = 0;
  const uint8_t* table_ = nullptr;
  const uint8_t* area_ = nullptr;
  uint64_t area_len_ = 0;
};

// A forward cursor over an OrderedKeyMap; the map (and the automaton) must outlive it.
class OrderedKeyMap::Stream {
 public:
  // Moves to the next key; false at the end.
  bool next();
  std::string_view key() const { return key_; }
  uint64_t value() const { return value_; }

 private:
  friend class OrderedKeyMap;
  Stream(const OrderedKeyMap* map, const LevenshteinAutomaton* automaton)
      : map_(map), automaton_(automaton) {}

  // Decodes the key after the current one into key_ and value_, with shared_ its common prefix
  // length with the key before it. False at the end or at undecodable bytes.
  bool advance();
  bool enter_block(uint32_t b);
  // Jumps over whole blocks whose keys all begin with key_[0, len).
  void skip_blocks_with_prefix(size_t len);
  bool next_matching();

  const OrderedKeyMap* map_;
  const LevenshteinAutomaton* automaton_;
  uint32_t block_ = 0;
  uint32_t block_keys_ = 0;
  uint32_t left_in_block_ = 0;  // keys of the block not yet decoded
  uint64_t pos_ = 0;            // in the block area
  uint64_t end_ = 0;            // end of the current block
  bool done_ = false;
  bool pending_ = false;  // the current key has not been handed out yet
  std::string key_;
  uint64_t value_ = 0;
  size_t shared_ = 0;
  // Automaton walk: states after each character boundary of key_'s walked prefix.
  std::vector<std::pair<size_t, LevenshteinAutomaton::State>> states_;
  size_t dead_len_ = 0;  // keys sharing this many bytes with a rejected prefix are skipped
};

}  // namespace qv
