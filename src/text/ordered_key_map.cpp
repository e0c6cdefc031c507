/*
 * Packs sorted keys and their values into one byte buffer and reads them back in place. The
 * builder appends entries to a block area, restarting compression at each block, and finish() puts
 * the header and offset table in front. open() checks that header and table once, so later code
 * uses block offsets without checking them again, while block contents are checked as they are
 * decoded. Lookups and streams share one path: block_for picks a block by its first key,
 * enter_block places the cursor there, and advance rebuilds one entry at a time. An entry needs
 * its predecessor, so decoding has to begin at a block's start.
 */
#include "text/ordered_key_map.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/byte_order.h"
#include "common/varint.h"
#include "text/unicode_text.h"

namespace qv {

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'K', 'E', 'Y', 'S', '0', '1'};
constexpr size_t kHeaderBytes = 32;
// Beyond this a block scan costs more than the binary search it saves.
constexpr uint32_t kMaxKeysPerBlock = 4096;

size_t common_prefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Reads a varint within [pos, end) of the area.
inline std::optional<uint64_t> read_at(const uint8_t* area, uint64_t end, uint64_t& pos) {
  // A first byte below 0x80 is a complete varint. Longer ones go through read_varint with a span
  // that stops at end, so a damaged entry cannot borrow bytes from the next block.
  if (pos < end && area[pos] < 0x80) return area[pos++];  // lengths and deltas are mostly short
  size_t p = static_cast<size_t>(pos);
  auto v = read_varint(std::span<const uint8_t>(area, static_cast<size_t>(end)), p);
  pos = p;
  return v;
}

}  // namespace

// ---- building ----

OrderedKeyMapBuilder::OrderedKeyMapBuilder(uint32_t keys_per_block)
    : per_block_(std::clamp<uint32_t>(keys_per_block, 1, kMaxKeysPerBlock)) {}

void OrderedKeyMapBuilder::add(std::string_view key, uint64_t value) {
  // This test comes before any change, which is why a throw leaves the builder intact. The count_
  // check lets an empty key come first, as last_key_ starts out empty too.
  if (count_ > 0 && !(std::string_view(last_key_) < key)) {
    throw std::invalid_argument("ordered-key map keys must be added in strictly ascending order");
  }
  if (count_ % per_block_ == 0) {
    block_offsets_.push_back(area_.size());
    write_varint(key.size(), area_);
    area_.append(key);
    write_varint(value, area_);
  } else {
    // After "search" with value 100, "season" with value 90 is stored as shared 3, suffix length
    // 3, "son", and the difference -10 as zigzag 19. The subtraction wraps modulo 2^64 and advance
    // adds it back the same way, so two values of any distance survive the round trip.
    const size_t shared = common_prefix(last_key_, key);
    write_varint(shared, area_);
    write_varint(key.size() - shared, area_);
    area_.append(key.substr(shared));
    write_varint(zigzag_encode(static_cast<int64_t>(value - last_value_)), area_);
  }
  last_key_.assign(key);
  last_value_ = value;
  ++count_;
}

std::string OrderedKeyMapBuilder::finish() && {
  std::string out;
  out.reserve(kHeaderBytes + 8 * block_offsets_.size() + area_.size());
  out.append(kMagic, sizeof kMagic);
  append_u64_le(out, count_);
  append_u32_le(out, per_block_);
  append_u32_le(out, static_cast<uint32_t>(block_offsets_.size()));
  append_u64_le(out, area_.size());
  for (uint64_t off : block_offsets_) append_u64_le(out, off);
  out.append(area_);
  return out;
}

// ---- opening and lookup ----

std::optional<OrderedKeyMap> OrderedKeyMap::open(SharedBytes bytes) {
  const uint64_t size = bytes.size();
  if (size < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  const uint8_t* p = bytes.data();
  OrderedKeyMap m;
  m.key_count_ = load_u64_le(p + 8);
  m.per_block_ = load_u32_le(p + 16);
  m.block_count_ = load_u32_le(p + 20);
  m.area_len_ = load_u64_le(p + 24);
  if (m.per_block_ == 0 || m.per_block_ > kMaxKeysPerBlock) return std::nullopt;
  // Rounds up without adding to key_count_ first, which could overflow on a damaged header: 33
  // keys at 16 per block give 2 + 1 = 3 blocks.
  const uint64_t blocks_needed = m.key_count_ / m.per_block_ + (m.key_count_ % m.per_block_ != 0);
  if (blocks_needed != m.block_count_) return std::nullopt;
  const uint64_t table_len = 8ull * m.block_count_;
  // The first half keeps the subtraction in the second from wrapping. The area must fill the
  // remaining bytes exactly, so trailing bytes are rejected too.
  if (table_len > size - kHeaderBytes || m.area_len_ != size - kHeaderBytes - table_len) {
    return std::nullopt;
  }
  m.table_ = p + kHeaderBytes;
  m.area_ = m.table_ + table_len;
  // Every block starts inside the area and after the one before it, and the first at 0, so
  // every block holds at least one byte.
  for (uint32_t b = 0; b < m.block_count_; ++b) {
    const uint64_t off = m.block_offset(b);
    if (b == 0 ? off != 0 : off <= m.block_offset(b - 1)) return std::nullopt;
    if (off >= m.area_len_) return std::nullopt;
  }
  m.bytes_ = std::move(bytes);
  return m;
}

uint64_t OrderedKeyMap::block_offset(uint32_t b) const { return load_u64_le(table_ + 8ull * b); }

uint64_t OrderedKeyMap::block_end(uint32_t b) const {
  return b + 1 < block_count_ ? block_offset(b + 1) : area_len_;
}

// Only the last block can be short: of 33 keys at 16 per block, block 2 holds 33 - 32 = 1. The
// block count test in open() keeps this subtraction from going below zero.
uint32_t OrderedKeyMap::keys_in_block(uint32_t b) const {
  return static_cast<uint32_t>(
      std::min<uint64_t>(per_block_, key_count_ - static_cast<uint64_t>(b) * per_block_));
}

std::optional<std::string_view> OrderedKeyMap::first_key(uint32_t b) const {
  uint64_t pos = block_offset(b);
  const uint64_t end = block_end(b);
  auto len = read_at(area_, end, pos);
  if (!len || *len > end - pos) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(area_ + pos), static_cast<size_t>(*len));
}

uint32_t OrderedKeyMap::block_for(std::string_view key) const {
  // Binary search for the last block whose first key is <= key; a block whose first key does
  // not decode counts as greater.
  uint32_t lo = 0, hi = block_count_;  // answer in [lo, hi)
  // Block 0 is the answer by default and is not tested. With blocks starting at a, f, m and s, the
  // key "h" tests m (too great), then f, and ends in block 1.
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    auto first = first_key(mid);
    if (first && *first <= key) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::optional<uint64_t> OrderedKeyMap::get(std::string_view key) const {
  if (block_count_ == 0) return std::nullopt;
  Stream s(this, nullptr);
  if (!s.enter_block(block_for(key))) return std::nullopt;
  // Bounded by the block's own key count, so advance does not run on into the next block. Keys
  // ascend, so a greater one proves the key absent.
  for (uint32_t i = 0; i < s.block_keys_; ++i) {
    if (!s.advance()) return std::nullopt;
    const int c = std::string_view(s.key_).compare(key);
    if (c == 0) return s.value_;
    if (c > 0) return std::nullopt;
  }
  return std::nullopt;
}

OrderedKeyMap::Stream OrderedKeyMap::from(std::string_view from) const {
  Stream s(this, nullptr);
  if (block_count_ == 0 || !s.enter_block(block_for(from))) {
    s.done_ = true;
    return s;
  }
  while (s.advance()) {
    if (std::string_view(s.key_) >= from) {
      // Finding the start has already decoded it, so the first next() must hand out this key
      // instead of advancing past it.
      s.pending_ = true;
      return s;
    }
  }
  return s;
}

OrderedKeyMap::Stream OrderedKeyMap::matching(const LevenshteinAutomaton& automaton) const {
  Stream s(this, &automaton);
  if (block_count_ == 0 || !s.enter_block(0)) s.done_ = true;
  // The entry for length 0 stays at the bottom, since shared_ cannot be less than 0; next_matching
  // can thus read states_.back() without an emptiness test.
  s.states_.emplace_back(0, automaton.start());
  return s;
}

// ---- streaming ----

bool OrderedKeyMap::Stream::enter_block(uint32_t b) {
  if (b >= map_->block_count_) {
    done_ = true;
    return false;
  }
  block_ = b;
  block_keys_ = map_->keys_in_block(b);
  left_in_block_ = block_keys_;
  pos_ = map_->block_offset(b);
  end_ = map_->block_end(b);
  return true;
}

bool OrderedKeyMap::Stream::advance() {
  if (done_) return false;
  if (left_in_block_ == 0 && !enter_block(block_ + 1)) return false;
  const uint8_t* area = map_->area_;
  const bool first = left_in_block_ == block_keys_;
  uint64_t keep = 0;
  if (!first) {
    auto shared = read_at(area, end_, pos_);
    // Setting done_ makes the failure final: later calls return false instead of decoding from a
    // position in the middle of an entry.
    if (!shared || *shared > key_.size()) return done_ = true, false;
    keep = *shared;
  }
  auto len = read_at(area, end_, pos_);
  if (!len || *len > end_ - pos_) return done_ = true, false;
  const std::string_view bytes(reinterpret_cast<const char*>(area + pos_),
                               static_cast<size_t>(*len));
  pos_ += *len;
  auto raw = read_at(area, end_, pos_);
  if (!raw) return done_ = true, false;
  if (first) {
    // Block starts carry no front coding; the shared length is measured.
    shared_ = common_prefix(key_, bytes);
    key_.assign(bytes);
    value_ = *raw;
  } else {
    shared_ = keep;
    key_.resize(static_cast<size_t>(keep));
    key_.append(bytes);
    value_ += static_cast<uint64_t>(zigzag_decode(*raw));
  }
  --left_in_block_;
  return true;
}

// Lands on the last block that starts with the prefix, not the one after it, because keys without
// the prefix may follow inside that block. If blocks 3 to 7 start with it and 8 does not, decoding
// resumes at 7.
void OrderedKeyMap::Stream::skip_blocks_with_prefix(size_t len) {
  const std::string_view prefix = std::string_view(key_).substr(0, len);
  auto has_prefix = [&](uint32_t b) {
    auto first = map_->first_key(b);
    return first && first->starts_with(prefix);
  };
  if (block_ + 1 >= map_->block_count_ || !has_prefix(block_ + 1)) return;
  // Blocks after the current one begin with the prefix up to some block and not after it (the
  // keys ascend); find the last that does and continue inside it.
  uint32_t lo = block_ + 1, hi = map_->block_count_;  // has_prefix(lo); answer in [lo, hi)
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (has_prefix(mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  enter_block(lo);
}

bool OrderedKeyMap::Stream::next_matching() {
  const LevenshteinAutomaton& a = *automaton_;
  while (advance()) {
    if (dead_len_ > 0) {
      // shared_ compares neighbouring decoded keys, so as long as it covers dead_len_ the rejected
      // prefix is still there and the automaton need not run.
      if (shared_ >= dead_len_) continue;
      dead_len_ = 0;
    }
    while (states_.back().first > shared_) states_.pop_back();
    // Resumes at the last character boundary inside the shared bytes. If two keys part in the
    // middle of a multi-byte character, that character is decoded again from its start.
    size_t pos = states_.back().first;
    LevenshteinAutomaton::State s = states_.back().second;
    bool dead = false;
    while (pos < key_.size()) {
      char32_t c;
      pos += utf8_decode(key_, pos, c);
      s = a.step(s, c);
      if (LevenshteinAutomaton::is_dead(s)) {
        dead = true;
        break;
      }
      states_.emplace_back(pos, s);
    }
    if (dead) {
      // pos already lies past the rejected character, so the dead prefix includes it.
      dead_len_ = pos;
      skip_blocks_with_prefix(pos);
      continue;
    }
    if (a.accepts(s)) return true;
  }
  return false;
}

bool OrderedKeyMap::Stream::next() {
  if (automaton_ != nullptr) return next_matching();
  if (pending_) {
    pending_ = false;
    return true;
  }
  return advance();
}

}  // namespace qv
