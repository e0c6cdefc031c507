/*
 * Turns one logged change into the bytes of a frame and back, in a binary or a JSON form. Both
 * directions visit the active kind and walk its each_field list, where overloads of put_field,
 * read_field, write_field and field_from_value choose the format by the field's type, so a new
 * field type needs one of each. Decoding settles the kind first, from the opcode or the tag, makes
 * it with empty fields and then fills them. The binary readers share a cursor that moves only past
 * a value read whole. Inside the JSON path refusals are JsonError, which decode turns into
 * IoError.
 */
#include "storage/wal_entry.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/errors.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "storage/utf8.h"

namespace qv {

namespace {

using Kind = WalEntry::Kind;

// Opcodes from here up are kinds of a later version: they decode as Unknown.
constexpr uint8_t kFirstUnknownOpcode = 20;
constexpr std::string_view kBadBinaryFrame = "bad binary WAL frame";

// Counts by running each_field over a default-made T with a callback that ignores the field: 2 for
// Put, 0 for TxnBegin.
template <class T>
size_t field_count() {
  size_t n = 0;
  T t{};
  T::each_field(t, [&](std::string_view, auto&) { ++n; });
  return n;
}

// ---- binary form ----

void put_u32(std::string& out, uint32_t v) {
  // Lowest byte first whatever the host's byte order: 300 goes out as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_field(std::string& out, const std::string& s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// The length prefix counts floats, not bytes. Copying the bit pattern keeps NaNs and signed zeros
// exactly as they were.
void put_field(std::string& out, const std::vector<float>& v) {
  put_u32(out, static_cast<uint32_t>(v.size()));
  for (float f : v) put_u32(out, std::bit_cast<uint32_t>(f));
}

// A count, then each text with its own length prefix: {"a", "bc"} takes 4 + (4 + 1) + (4 + 2) = 15
// bytes.
void put_field(std::string& out, const std::vector<std::string>& v) {
  put_u32(out, static_cast<uint32_t>(v.size()));
  for (const std::string& s : v) put_field(out, s);
}

// Negative values travel as their two's complement bits, so -1 is eight FF bytes, and read_field
// casts them back.
void put_field(std::string& out, const int64_t& v) { put_u64(out, static_cast<uint64_t>(v)); }

// Needs pos <= p.size(): the subtraction is unsigned and would wrap otherwise. On a short read pos
// stays where it was.
std::optional<uint32_t> read_u32(std::span<const uint8_t> p, size_t& pos) {
  if (p.size() - pos < 4) return std::nullopt;
  uint32_t v = 0;
  // Each byte is widened to uint32_t before the shift, as a plain int shifted by 24 could reach
  // the sign bit.
  for (int i = 0; i < 4; ++i) v |= uint32_t{p[pos + i]} << (8 * i);
  pos += 4;
  return v;
}

// Being noreturn, it lets callers use a value straight after the check that calls it.
[[noreturn]] void bad_binary_frame() {
  throw IoError(IoErrorKind::InvalidData, std::string(kBadBinaryFrame));
}

// These overloads mirror put_field type by type; a layout changed on one side must change on the
// other, or existing logs stop decoding. `out` is assigned only on success.
bool read_field(std::span<const uint8_t> p, size_t& pos, std::string& out) {
  auto v = read_wal_string(p, pos);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

bool read_field(std::span<const uint8_t> p, size_t& pos, std::vector<float>& out) {
  auto v = read_wal_f32_array(p, pos);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

bool read_field(std::span<const uint8_t> p, size_t& pos, std::vector<std::string>& out) {
  auto v = read_wal_string_list(p, pos);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

bool read_field(std::span<const uint8_t> p, size_t& pos, int64_t& out) {
  auto v = read_wal_u64(p, pos);
  if (!v) return false;
  out = static_cast<int64_t>(*v);
  return true;
}

// An empty entry of the kind whose opcode (or tag) matches; Unknown when none does.
template <size_t... I>
Kind kind_by_opcode(uint8_t op, std::index_sequence<I...>) {
  // The fold over || stops at the first match. The position in the variant is not the opcode: 14
  // selects UnlinkWhere, which is alternative 5, so reordering Kind does not alter the format.
  Kind k = WalEntry::Unknown{};
  (void)((std::variant_alternative_t<I, Kind>::kOpcode == op ? (k.emplace<I>(), true) : false) ||
         ...);
  return k;
}

template <size_t... I>
Kind kind_by_tag(std::string_view tag, std::index_sequence<I...>) {
  Kind k = WalEntry::Unknown{};
  (void)((std::variant_alternative_t<I, Kind>::kTag == tag ? (k.emplace<I>(), true) : false) ||
         ...);
  return k;
}

// One index per alternative of Kind, so a kind added to the variant is found by both lookups
// without a table to update.
constexpr auto kKindIndices = std::make_index_sequence<std::variant_size_v<Kind>>{};

WalEntry decode_binary(std::span<const uint8_t> p) {
  if (p.empty()) bad_binary_frame();
  uint8_t op = p[0];
  // Returns before any field is read, so the rest of such a frame is not checked. A kind added
  // with opcode 20 would end here too unless kFirstUnknownOpcode is raised with it.
  if (op >= kFirstUnknownOpcode) return WalEntry{WalEntry::Unknown{}};
  WalEntry e{kind_by_opcode(op, kKindIndices)};
  // Fields start right after the opcode byte, and each read_field leaves pos at the start of the
  // next one.
  size_t pos = 1;
  std::visit(
      [&](auto& k) {
        using T = std::decay_t<decltype(k)>;
        T::each_field(k, [&](std::string_view, auto& field) {
          if (!read_field(p, pos, field)) bad_binary_frame();
        });
      },
      e.kind);
  return e;  // bytes after the last field are ignored
}

// ---- JSON form ----

void write_field(JsonRecordWriter& w, std::string_view key, const std::string& v) {
  w.string_field(key, v);
}
void write_field(JsonRecordWriter& w, std::string_view key, const std::vector<float>& v) {
  w.f32_list_field(key, v);
}
void write_field(JsonRecordWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.string_list_field(key, v);
}
void write_field(JsonRecordWriter& w, std::string_view key, const int64_t& v) {
  w.i64_field(key, v);
}

// The kind's fields from values already read: these refusals carry no position.
void field_from_value(const JsonValue& v, std::string& out) {
  if (!v.is_string()) fail_value_type(v, "a string");
  out = v.as_string();
}
void field_from_value(const JsonValue& v, std::vector<float>& out) { out = f32_list_from_value(v); }
void field_from_value(const JsonValue& v, std::vector<std::string>& out) {
  out = string_list_from_value(v);
}
void field_from_value(const JsonValue& v, int64_t& out) {
  // An integer that does not fit i64 is refused as a bad value, while anything that is not an
  // integer falls through to the type error below.
  if (v.is_u64() || v.is_i64()) {
    std::optional<int64_t> i = v.as_i64();
    if (!i) {
      throw JsonError(fmt::format("invalid value: {}, expected i64", describe_json_value(v)));
    }
    out = *i;
    return;
  }
  fail_value_type(v, "i64");
}

std::string elements_text(size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

// A JSON string naming the kind; a tag outside the table is the Unknown kind.
Kind read_tag(JsonReader& r) {
  // An "op" that is no string is an error, whereas a string that matches no tag still gives an
  // entry, of the Unknown kind.
  if (peek_value_start(r) != '"') r.fail_invalid_type("variant identifier");
  return kind_by_tag(r.read_string(), kKindIndices);
}

// Members may come in any order, and those the kind does not list are ignored. For Unknown, which
// lists no fields, that means all of them.
void fields_from_members(Kind& kind, std::vector<std::pair<std::string, JsonValue>>& members) {
  std::visit(
      [&](auto& k) {
        using T = std::decay_t<decltype(k)>;
        // One bit per field, in each_field order, which limits a kind to 32 fields. For a Link
        // given only "from" and "edge_type", seen ends as binary 101 and bit 1 reports `to` as
        // missing.
        uint32_t seen = 0;
        for (auto& [key, value] : members) {
          int index = 0;
          T::each_field(k, [&](std::string_view name, auto& field) {
            if (name == key) {
              if ((seen >> index) & 1) {
                throw JsonError(fmt::format("duplicate field `{}`", name));
              }
              seen |= uint32_t{1} << index;
              field_from_value(value, field);
            }
            ++index;
          });
        }
        int index = 0;
        T::each_field(k, [&](std::string_view name, auto&) {
          if (!((seen >> index) & 1)) throw JsonError(fmt::format("missing field `{}`", name));
          ++index;
        });
      },
      kind);
}

// Matches elements to fields by position alone, the tag having been taken off already. Surplus
// elements are refused here, unlike surplus members of an object.
void fields_from_elements(Kind& kind, std::vector<JsonValue>& elements) {
  std::visit(
      [&](auto& k) {
        using T = std::decay_t<decltype(k)>;
        const size_t n = field_count<T>();
        size_t index = 0;
        T::each_field(k, [&](std::string_view, auto& field) {
          // Too few elements: a Put with only a slug stops at index 1 with "invalid length 1,
          // expected struct variant WalEntry::Put with 2 elements".
          if (index == elements.size()) {
            throw JsonError(
                fmt::format("invalid length {}, expected struct variant WalEntry::{} with {}",
                            index, T::kName, elements_text(n)));
          }
          field_from_value(elements[index++], field);
        });
        if (elements.size() > n) {
          throw JsonError(fmt::format("invalid length {}, expected {} in sequence", elements.size(),
                                      elements_text(n)));
        }
      },
      kind);
}

}  // namespace

namespace {
// The view points into the payload and lives no longer than those bytes do. The cursor works on a
// copy, so a bad length or text that is not UTF-8 leaves pos untouched.
std::optional<std::string_view> borrow_wal_string(std::span<const uint8_t> payload, size_t& pos) {
  size_t at = pos;
  std::optional<uint32_t> len = read_u32(payload, at);
  if (!len || payload.size() - at < *len) return std::nullopt;
  std::span<const uint8_t> bytes = payload.subspan(at, *len);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  pos = at + *len;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
}  // namespace

std::optional<std::string> read_wal_string(std::span<const uint8_t> payload, size_t& pos) {
  std::optional<std::string_view> v = borrow_wal_string(payload, pos);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::array<std::string_view, 2>> borrow_binary_put(
    std::span<const uint8_t> payload) {
  // An empty payload also yields nothing here, though decode refuses it as a bad frame.
  if (payload.empty() || payload[0] != WalEntry::Put::kOpcode) return std::nullopt;
  size_t pos = 1;
  std::optional<std::string_view> slug = borrow_wal_string(payload, pos);
  if (!slug) bad_binary_frame();
  std::optional<std::string_view> text = borrow_wal_string(payload, pos);
  if (!text) bad_binary_frame();
  return std::array<std::string_view, 2>{*slug, *text};
}

std::optional<std::vector<float>> read_wal_f32_array(std::span<const uint8_t> payload,
                                                     size_t& pos) {
  size_t at = pos;
  std::optional<uint32_t> count = read_u32(payload, at);
  // The count is checked against what is left before anything is reserved for it.
  if (!count || (payload.size() - at) / 4 < *count) return std::nullopt;
  // The check above divides rather than multiplies: with 10 bytes left, 10 / 4 = 2, so a count of
  // 3 is refused. A corrupt count therefore cannot cause a huge reservation.
  std::vector<float> out;
  out.reserve(*count);
  // Dereferenced unchecked, since the test on the count has already proved that four bytes per
  // element are there.
  for (uint32_t i = 0; i < *count; ++i) out.push_back(std::bit_cast<float>(*read_u32(payload, at)));
  pos = at;
  return out;
}

std::optional<std::vector<std::string>> read_wal_string_list(std::span<const uint8_t> payload,
                                                             size_t& pos) {
  size_t at = pos;
  std::optional<uint32_t> count = read_u32(payload, at);
  // Each text takes at least its four length bytes.
  if (!count || (payload.size() - at) / 4 < *count) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    std::optional<std::string> s = read_wal_string(payload, at);
    // One bad text refuses the whole list, and pos still stands at the list's count because only
    // `at` has moved.
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  pos = at;
  return out;
}

std::optional<uint64_t> read_wal_u64(std::span<const uint8_t> payload, size_t& pos) {
  // As in read_u32, pos must not lie past the end of the payload.
  if (payload.size() - pos < 8) return std::nullopt;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{payload[pos + i]} << (8 * i);
  pos += 8;
  return v;
}

std::string WalEntry::encode(bool binary) const {
  std::string out;
  if (binary) {
    out.reserve(64);
    std::visit(
        [&](const auto& k) {
          using T = std::decay_t<decltype(k)>;
          // The opcode comes first because decode needs it to know which fields follow. An Unknown
          // entry keeps nothing of the frame it came from, so encoding it gives the single byte
          // 255.
          out.push_back(static_cast<char>(T::kOpcode));
          T::each_field(k, [&](std::string_view, const auto& field) { put_field(out, field); });
        },
        kind);
    return out;
  }
  // PutVector is the only kind with a float field, so it alone is checked, before any output is
  // built. Another kind with floats would need the same test.
  if (const PutVector* pv = std::get_if<PutVector>(&kind)) {
    for (float f : pv->data) {
      if (!std::isfinite(f)) {
        throw IoError(IoErrorKind::InvalidData,
                      "vector component is not finite: the JSON log form cannot hold it");
      }
    }
  }
  out.reserve(128);
  JsonRecordWriter w(out);
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        // The tag goes ahead of the fields. from_json accepts it anywhere in an object, but an
        // array must have it as its first element.
        w.tag_field(T::kTag);
        T::each_field(k,
                      [&](std::string_view key, const auto& field) { write_field(w, key, field); });
      },
      kind);
  w.finish();
  return out;
}

WalEntry WalEntry::from_json(JsonReader& r) {
  int c = peek_value_start(r);
  if (c != '{' && c != '[') r.fail_invalid_type("internally tagged enum WalEntry");
  r.enter();
  r.advance();
  bool first = true;
  // Stays empty until "op" is read, which is how both a repeated tag and a missing one are
  // noticed.
  std::optional<Kind> kind;
  if (c == '{') {
    // The tag may stand anywhere: every other member is kept until the object is read.
    std::vector<std::pair<std::string, JsonValue>> members;
    std::string key;
    while (next_member_key(r, first, key)) {
      if (key == "op") {
        if (kind) fail_duplicate_field(r, "op");
        r.expect(':', "expected `:`", "EOF while parsing an object");
        kind = read_tag(r);
      } else {
        r.expect(':', "expected `:`", "EOF while parsing an object");
        // The value is parsed and stored even if the kind turns out to be Unknown, so malformed
        // JSON is refused for unknown kinds as well.
        members.emplace_back(std::move(key), r.read_value());
      }
    }
    if (!kind) fail_missing_field(r, "op");
    fields_from_members(*kind, members);
  } else {
    // An empty array has no tag and gets the same missing-field refusal as an object without "op".
    if (!next_array_element(r, first)) fail_missing_field(r, "op");
    kind = read_tag(r);
    std::vector<JsonValue> elements;
    while (next_array_element(r, first)) elements.push_back(r.read_value());
    fields_from_elements(*kind, elements);
  }
  return WalEntry{std::move(*kind)};
}

WalEntry WalEntry::decode(std::span<const uint8_t> payload, bool binary) {
  if (binary) return decode_binary(payload);
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  try {
    JsonReader r(text);
    WalEntry e = from_json(r);
    // from_json stops at the end of the entry, so the reader has to be finished here for the
    // payload to count as one whole entry.
    r.finish();
    return e;
  } catch (const JsonError& err) {
    // Rethrown as IoError so that callers meet one error type for both forms; the reader's message
    // is kept.
    throw IoError(IoErrorKind::InvalidData, err.what());
  }
}

// Views the same characters as bytes, without a copy, and hands them to the overload above.
WalEntry WalEntry::decode(std::string_view payload, bool binary) {
  return decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
      binary);
}

}  // namespace qv
