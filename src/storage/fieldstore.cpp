/*
 * Serialises a sorted list of (key, id list) entries into one self-contained byte string, and
 * answers lookups, ranges and ordered walks straight from such bytes. The writer lays out a
 * header, a table of fixed-size entries, the keys and then the id lists, so entry i is reached by
 * arithmetic alone. The reader holds the bytes mapped or in memory, checks just the header when it
 * is created, and tests table, key and list accesses against the file size as they happen.
 * Searching relies on the entries having been sorted by the same comparison the reader uses.
 * Separate functions build and parse the file names.
 */
#include "storage/fieldstore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>

#include "common/byte_order.h"
#include "common/errors.h"
#include "common/seahash.h"
#include "storage/file_names.h"
#include "storage/utf8.h"

namespace qv {

namespace {

constexpr uint8_t kTagNull = 0;
constexpr uint8_t kTagBool = 1;
constexpr uint8_t kTagNumber = 2;
constexpr uint8_t kTagStr = 3;

[[noreturn]] void out_of_range() {
  throw IoError(IoErrorKind::InvalidData,
                "damaged field index file: index out of range (record outside the file)");
}

// Maps a double's bits onto a signed integer whose order is the IEEE 754 total order.
int64_t total_order_bits(double d) {
  int64_t bits = std::bit_cast<int64_t>(d);
  // For a negative the arithmetic shift gives all ones and the unsigned shift then clears the top
  // bit, so the XOR flips everything but the sign and larger magnitudes sort lower. -0.0
  // (0x8000000000000000) becomes -1 while +0.0 stays 0, which puts -0 first.
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// A key as it is read from the file, without copying a valid text.
struct KeyView {
  FieldIndexKey::Kind kind = FieldIndexKey::Kind::Null;
  bool boolean = false;
  double number = 0.0;
  std::string_view str;
  std::string lossy;  // holds the repaired text of an invalid Str key
};

// Parses a key in place, so a binary search copies no valid text. The view is good only while the
// file's bytes stay alive.
KeyView view_key(std::span<const uint8_t> b) {
  KeyView v;
  if (b.empty()) return v;
  switch (b[0]) {
    case kTagBool:
      v.kind = FieldIndexKey::Kind::Bool;
      v.boolean = b.size() >= 2 && b[1] != 0;
      break;
    case kTagNumber:
      // One tag byte plus eight value bytes. The kind is set only inside this test, so a truncated
      // number keeps the initial Null.
      if (b.size() >= 9) {
        v.kind = FieldIndexKey::Kind::Number;
        v.number = load_f64_le(b.data() + 1);
      }
      break;
    case kTagStr: {
      v.kind = FieldIndexKey::Kind::Str;
      auto text = b.subspan(1);
      if (is_valid_utf8(text)) {
        v.str = char_view(text);
      } else {
        v.lossy = utf8_lossy(text);
        v.str = v.lossy;
      }
      break;
    }
    default:
      break;  // tag 0 and unknown tags read as Null
  }
  return v;
}

// Takes the left key in pieces so that both an owned FieldIndexKey and a KeyView can be compared
// by one rule. Writer order and search order must agree, so a change here makes existing files
// unsearchable.
std::strong_ordering compare(FieldIndexKey::Kind ak, bool ab, double an, std::string_view as,
                             const FieldIndexKey& b) {
  // Keys of different kinds are ordered by the enumerator order of Kind alone, so that order is
  // part of the file format.
  if (ak != b.kind) return ak <=> b.kind;
  switch (ak) {
    case FieldIndexKey::Kind::Null:
      return std::strong_ordering::equal;
    case FieldIndexKey::Kind::Bool:
      return ab <=> b.boolean;
    case FieldIndexKey::Kind::Number:
      return total_order_bits(an) <=> total_order_bits(b.number);
    case FieldIndexKey::Kind::Str:
      return as.compare(b.str) <=> 0;  // char_traits<char> compares bytes unsigned
  }
  return std::strong_ordering::equal;
}

bool fits(uint64_t offset, uint64_t len, uint64_t size) {
  // Written as a subtraction because offset + len could wrap: offset 2^64 - 8 with length 16 would
  // sum to 8 and seem to fit.
  return offset <= size && len <= size - offset;
}

// Decimal u64 with an optional leading '+'; nothing else.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be consumed, so "12a" is refused, as is a value above the u64 range, which
  // from_chars reports through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kNamePrefix = "fieldidx_";
constexpr std::string_view kNameSuffix = ".bin";

}  // namespace

// ---- keys ----

std::strong_ordering operator<=>(const FieldIndexKey& a, const FieldIndexKey& b) {
  return compare(a.kind, a.boolean, a.number, a.str, b);
}

// The key carries no length of its own; the entry table records it, which is why a text can be
// appended without a terminator.
void encode_field_index_key(const FieldIndexKey& key, std::string& out) {
  switch (key.kind) {
    case FieldIndexKey::Kind::Null:
      out.push_back(static_cast<char>(kTagNull));
      break;
    case FieldIndexKey::Kind::Bool:
      out.push_back(static_cast<char>(kTagBool));
      out.push_back(key.boolean ? 1 : 0);
      break;
    case FieldIndexKey::Kind::Number:
      out.push_back(static_cast<char>(kTagNumber));
      append_f64_le(out, key.number);
      break;
    case FieldIndexKey::Kind::Str:
      out.push_back(static_cast<char>(kTagStr));
      out.append(key.str);
      break;
  }
}

FieldIndexKey decode_field_index_key(std::span<const uint8_t> bytes) {
  KeyView v = view_key(bytes);
  FieldIndexKey k;
  k.kind = v.kind;
  k.boolean = v.boolean;
  k.number = v.number;
  // Makes an owned copy, so the result may outlive the mapping the key was read from.
  if (v.kind == FieldIndexKey::Kind::Str) k.str = v.lossy.empty() ? std::string(v.str) : v.lossy;
  return k;
}

// ---- writer and names ----

std::string encode_field_index_file(std::span<const FieldIndexEntry> entries) {
  // The keys are encoded once up front because the offset of the id lists depends on their total
  // size.
  std::string keys;
  for (const auto& e : entries) {
    if (e.second.size() > UINT32_MAX) {
      throw IoError(IoErrorKind::InvalidInput, "field index list too long for its entry");
    }
    encode_field_index_key(e.first, keys);
  }
  const uint64_t n = entries.size();
  const uint64_t keys_at = kFieldIndexHeaderSize + kFieldIndexEntrySize * n;
  // Rounds up to the next multiple of 8. With two entries the keys start at 16 + 48 = 64; 5 key
  // bytes end at 69, and (69 + 7) & ~7 gives 72, leaving 3 bytes of padding.
  const uint64_t lists_at = (keys_at + keys.size() + 7) & ~uint64_t{7};

  std::string out;
  out.reserve(lists_at);
  out.append(kFieldIndexMagic);
  append_u64_le(out, n);
  uint64_t key_off = keys_at;
  uint64_t list_off = lists_at;
  std::string scratch;
  for (const auto& e : entries) {
    scratch.clear();
    // Encoded again just to learn this key's length. Both passes must produce identical bytes, or
    // the offsets would drift from the key area.
    encode_field_index_key(e.first, scratch);
    append_u64_le(out, key_off);
    append_u32_le(out, static_cast<uint32_t>(scratch.size()));
    append_u64_le(out, list_off);
    append_u32_le(out, static_cast<uint32_t>(e.second.size()));
    key_off += scratch.size();
    list_off += 8 * e.second.size();
  }
  out.append(keys);
  // Fills the gap between the last key and lists_at with zeros, so the lists begin exactly where
  // the table says.
  out.resize(lists_at, '\0');
  for (const auto& e : entries) {
    for (uint64_t id : e.second) append_u64_le(out, id);
  }
  return out;
}

// The prefix and id come first in both forms, and 'h' is no hex digit, so a hashed name cannot be
// taken for a hex one. For collection 7 the start takes 11 bytes and the two suffixes 8, so a
// field of up to 118 bytes is spelled in hex (11 + 236 + 8 = 255) and one of 119 is hashed.
std::string field_index_file_name(uint64_t collection_id, std::string_view field) {
  std::string out = fmt::format("{}{}_", kNamePrefix, collection_id);
  // The name and its ".tmp" sibling must fit: a longer field is named by its hash.
  if (out.size() + 2 * field.size() + kNameSuffix.size() + 4 > kMaxFileNameLen) {
    return fmt::format("{}h{:016x}{}", out, seahash(field), kNameSuffix);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Unsigned, because a byte above 0x7f in a signed char would shift to a negative index.
  for (unsigned char c : field) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  out.append(kNameSuffix);
  return out;
}

std::optional<std::pair<uint64_t, std::string>> parse_field_index_file_name(std::string_view name) {
  // Prefix and suffix together take 13 bytes; refusing shorter names keeps the subtraction below
  // from wrapping.
  if (name.size() <= 12 || !name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) {
    return std::nullopt;
  }
  std::string_view mid =
      name.substr(kNamePrefix.size(), name.size() - kNamePrefix.size() - kNameSuffix.size());
  // Neither a decimal id nor hex digits contain '_', so the first one must be the separator.
  // Nothing after it is accepted too, and yields an empty field name.
  size_t us = mid.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  auto id = parse_u64(mid.substr(0, us));
  std::string_view hex = mid.substr(us + 1);
  if (!id || hex.size() % 2 != 0) return std::nullopt;
  std::string field;
  field.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    field.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (!is_valid_utf8(byte_span(field))) return std::nullopt;
  return std::pair{*id, std::move(field)};
}


// ---- the file ----

std::optional<FieldIndexFile> FieldIndexFile::open(const std::string& path) {
  struct stat st;
  // Only a failure here counts as absence; once the file has been seen, a failure to open or read
  // it throws.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FieldIndexFile f;
  f.fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.fd_.valid()) throw IoError::from_errno(errno);
  // The size is taken again from the descriptor, since the path could name another file by the
  // time it is opened, and the mapping must match what was opened.
  if (::fstat(f.fd_.get(), &st) != 0) throw IoError::from_errno(errno);
  auto size = static_cast<uint64_t>(st.st_size);
  if (size > 0) {
    if (auto m = MappedFile::map(f.fd_.get(), size)) f.map_ = std::move(*m);
  }
  if (f.map_.empty()) {
    // Unmappable (or empty): the whole file is read into memory instead.
    f.owned_ = read_fd_to_end(f.fd_.get());
    // The bytes now live in owned_, so nothing needs the descriptor any longer.
    f.fd_.reset();
  }
  return adopt(std::move(f));
}

std::optional<FieldIndexFile> FieldIndexFile::from_bytes(std::string bytes) {
  FieldIndexFile f;
  f.owned_ = std::move(bytes);
  return adopt(std::move(f));
}

// Both ways of creating a file end here. The count is taken from the header as it stands, without
// comparing it with the file size; entry_ptr does that on access.
std::optional<FieldIndexFile> FieldIndexFile::adopt(FieldIndexFile f) {
  auto b = f.bytes();
  if (b.size() < kFieldIndexHeaderSize || char_view(b.first(8)) != kFieldIndexMagic) {
    return std::nullopt;  // f releases the descriptor and the mapping
  }
  f.count_ = load_u64_le(b.data() + 8);
  return f;
}

// Picks the storage on each call instead of keeping a span, so moving the object, which may
// relocate a short owned_ string, leaves nothing dangling.
std::span<const uint8_t> FieldIndexFile::bytes() const {
  if (!map_.empty()) return map_.bytes();
  return byte_span(owned_);
}

// Gives the start of entry i's 24 bytes: key offset at 0, key length at 8, list offset at 12, list
// count at 20.
const uint8_t* FieldIndexFile::entry_ptr(uint64_t i) const {
  auto b = bytes();
  // Dividing first keeps the multiplication below from overflowing, and adopt guarantees at least
  // 16 bytes, so the subtraction cannot wrap. In a 64-byte file the quotient is 2, so index 2 gets
  // past this test, but its offset 64 is then refused by fits.
  if (i >= count_ || i > (b.size() - kFieldIndexHeaderSize) / kFieldIndexEntrySize) {
    out_of_range();
  }
  uint64_t at = kFieldIndexHeaderSize + kFieldIndexEntrySize * i;
  if (!fits(at, kFieldIndexEntrySize, b.size())) out_of_range();
  return b.data() + at;
}

std::span<const uint8_t> FieldIndexFile::key_bytes(uint64_t i) const {
  const uint8_t* e = entry_ptr(i);
  uint64_t off = load_u64_le(e);
  uint32_t len = load_u32_le(e + 8);
  auto b = bytes();
  if (!fits(off, len, b.size())) out_of_range();
  return b.subspan(static_cast<size_t>(off), len);
}

std::vector<uint64_t> FieldIndexFile::read_u64_entries(uint64_t offset, uint32_t count) const {
  auto b = bytes();
  // Checked before the vector is sized, so a damaged count cannot ask for more memory than the
  // file itself takes. Widening to 64 bits first keeps 8 * count from overflowing.
  if (!fits(offset, uint64_t{8} * count, b.size())) out_of_range();
  std::vector<uint64_t> out(count);
  for (uint32_t k = 0; k < count; ++k) out[k] = load_u64_le(b.data() + offset + 8 * uint64_t{k});
  return out;
}

// Appends instead of returning a vector, so range can gather many lists in one buffer.
void FieldIndexFile::append_list(uint64_t i, std::vector<uint64_t>& out) const {
  const uint8_t* e = entry_ptr(i);
  uint64_t off = load_u64_le(e + 12);
  uint32_t count = load_u32_le(e + 20);
  auto b = bytes();
  if (!fits(off, uint64_t{8} * count, b.size())) out_of_range();
  for (uint32_t k = 0; k < count; ++k) out.push_back(load_u64_le(b.data() + off + 8 * uint64_t{k}));
}

FieldIndexKey FieldIndexFile::key_at(uint64_t i) const {
  return decode_field_index_key(key_bytes(i));
}

std::strong_ordering FieldIndexFile::compare_entry(uint64_t i, const FieldIndexKey& key) const {
  KeyView v = view_key(key_bytes(i));
  return compare(v.kind, v.boolean, v.number, v.str, key);
}

// Entries before lo compare less than the key and those from hi on compare greater, so when the
// two meet without a match, lo is where the key would be inserted. This holds only for strictly
// ascending entries, an order that is not verified here.
FieldIndexFile::SearchResult FieldIndexFile::search(const FieldIndexKey& key) const {
  uint64_t lo = 0, hi = count_;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    auto c = compare_entry(mid, key);
    if (c == std::strong_ordering::equal) return {true, mid};
    if (c == std::strong_ordering::less) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {false, lo};
}

std::optional<std::vector<uint64_t>> FieldIndexFile::lookup(const FieldIndexKey& key) const {
  SearchResult r = search(key);
  if (!r.found) return std::nullopt;
  const uint8_t* e = entry_ptr(r.index);
  return read_u64_entries(load_u64_le(e + 12), load_u32_le(e + 20));
}

// Turns both bounds into a half-open index interval. With keys 1, 3, 5, a lower bound excluding 3
// starts at 2 and one excluding the missing 4 also starts at 2, its insertion point; an upper
// bound including 3 ends at 2 and one excluding it ends at 1. Crossed bounds give start >= end and
// so an empty result.
std::vector<uint64_t> FieldIndexFile::range(const FieldIndexBound& lower,
                                            const FieldIndexBound& upper) const {
  uint64_t start = 0, end = count_;
  if (lower.kind != FieldIndexBound::Kind::Unbounded) {
    SearchResult r = search(lower.key);
    start = r.found && lower.kind == FieldIndexBound::Kind::Excluded ? r.index + 1 : r.index;
  }
  if (upper.kind != FieldIndexBound::Kind::Unbounded) {
    SearchResult r = search(upper.key);
    end = r.found && upper.kind == FieldIndexBound::Kind::Included ? r.index + 1 : r.index;
  }
  std::vector<uint64_t> out;
  for (uint64_t i = start; i < end; ++i) append_list(i, out);
  return out;
}

std::vector<FieldIndexEntry> FieldIndexFile::entries(bool descending) const {
  // The whole table must lie in the file before anything is sized by N.
  if (count_ > 0) entry_ptr(count_ - 1);
  std::vector<FieldIndexEntry> out;
  out.reserve(static_cast<size_t>(count_));
  for (uint64_t k = 0; k < count_; ++k) {
    uint64_t i = descending ? count_ - 1 - k : k;
    FieldIndexEntry e{key_at(i), {}};
    append_list(i, e.second);
    out.push_back(std::move(e));
  }
  return out;
}

// An index at or past count() makes entry_ptr throw instead of returning an empty entry.
FieldIndexEntry FieldIndexFile::entry(uint64_t i) const {
  FieldIndexEntry e{key_at(i), {}};
  append_list(i, e.second);
  return e;
}

// Sums the counts the table declares, without checking that the lists lie in the file. Threads
// that race here compute and store the same sum, and if an entry is out of range the throw leaves
// the marker in place, so a later call counts again.
uint64_t FieldIndexFile::id_count() const {
  uint64_t n = id_count_->load(std::memory_order_acquire);
  if (n != UINT64_MAX) return n;
  n = 0;
  for (uint64_t i = 0; i < count_; ++i) n += load_u32_le(entry_ptr(i) + 20);
  id_count_->store(n, std::memory_order_release);
  return n;
}

}  // namespace qv
