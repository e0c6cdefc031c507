/*
 * Converts JSON values to and from a compact tagged binary form in which object keys are stored as
 * numeric ids from a shared field table. A document is a format byte, a CRC-32 and one tagged
 * value; the checksum is verified before the value is interpreted. Three parallel walkers read
 * that value: one builds a JsonValue, one writes JSON text directly, and one merely steps over it.
 * The single-field functions use the last to reach or cut out one entry without building the rest.
 * Encoding may add names to the table, so the table has to be kept along with the documents that
 * use its ids.
 */
#include "storage/qvbin.h"

#include <absl/strings/string_view.h>

#include <cmath>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "common/errors.h"
#include "common/json_canonical.h"
#include "common/json_writer.h"
#include "common/varint.h"
#include "storage/file_io.h"
#include "storage/utf8.h"

namespace qv {

namespace {

// The system Abseil has its own string_view; lookups convert without copying.
absl::string_view av(std::string_view s) { return {s.data(), s.size()}; }

// These numbers are the tag bytes stored in documents, so changing one would make existing data
// read as another type.
enum Tag : uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kSigned = 3,
  kFloat = 4,
  kUnsigned = 5,
  kString = 6,
  kArray = 7,
  kObject = kQvbinObjectTag,
};

// ---- encoding ----

bool encode(const JsonValue& v, FieldTable& table, std::string& out, int open) {
  switch (v.type()) {
    case JsonValue::Type::Null:
      out.push_back(kNull);
      return true;
    case JsonValue::Type::Bool:
      out.push_back(v.as_bool() ? kTrue : kFalse);
      return true;
    case JsonValue::Type::Number:
      switch (v.num_kind()) {
        case JsonValue::NumKind::UInt: {
          uint64_t u = *v.as_u64();
          // A value that fits a signed integer is stored as one, so 5 gets the same bytes whether
          // it is held as UInt or Int. Zigzag maps 5 to 10 and -3 to 5, which keeps small
          // negatives short. Only values from 2^63 up need the unsigned tag.
          if (u < (uint64_t{1} << 63)) {
            out.push_back(kSigned);
            write_varint(zigzag_encode(static_cast<int64_t>(u)), out);
          } else {
            out.push_back(kUnsigned);
            write_varint(u, out);
          }
          return true;
        }
        case JsonValue::NumKind::Int:
          out.push_back(kSigned);
          write_varint(zigzag_encode(*v.as_i64()), out);
          return true;
        case JsonValue::NumKind::Float: {
          double d = v.as_f64();
          // JSON has no infinity or NaN, so these become null; the readers refuse such a float if
          // they meet one.
          if (!std::isfinite(d)) {
            out.push_back(kNull);
          } else {
            out.push_back(kFloat);
            append_f64_le(out, d);
          }
          return true;
        }
      }
      return true;
    case JsonValue::Type::String: {
      const std::string& s = v.as_string();
      out.push_back(kString);
      write_varint(s.size(), out);
      out.append(s);
      return true;
    }
    case JsonValue::Type::Array: {
      // Tested before the tag is written, and the readers use the same limit, so what is encoded
      // here is not refused later for its depth.
      if (open >= kQvbinMaxNesting) return false;
      const JsonValue::Array& a = v.as_array();
      out.push_back(kArray);
      write_varint(a.size(), out);
      for (const JsonValue& e : a) {
        if (!encode(e, table, out, open + 1)) return false;
      }
      return true;
    }
    case JsonValue::Type::Object: {
      if (open >= kQvbinMaxNesting) return false;
      const JsonValue::Object& o = v.as_object();
      out.push_back(kObject);
      write_varint(o.size(), out);
      for (const auto& [key, value] : o) {
        write_varint(table.intern(key), out);
        if (!encode(value, table, out, open + 1)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- decoding ----

std::optional<JsonValue> decode(std::span<const uint8_t> b, size_t& pos, const FieldTable& table,
                                int open);

// The count of an array or object, refused when the bytes left could not hold that many
// elements of at least `min_size` bytes each; nothing is sized by a count before this.
std::optional<uint64_t> read_count(std::span<const uint8_t> b, size_t& pos, size_t min_size) {
  auto n = read_varint(b, pos);
  if (!n) return std::nullopt;
  // Dividing avoids the overflow that multiplying an arbitrary count could cause. With 10 bytes
  // left and 2 per element, a count of 5 passes and 6 is refused.
  if (*n > (b.size() - pos) / min_size) return std::nullopt;
  return n;
}

std::optional<JsonValue> decode_string(std::span<const uint8_t> b, size_t& pos) {
  auto len = read_varint(b, pos);
  // Compared with the bytes left instead of added to pos, so a huge length cannot wrap past the
  // check.
  if (!len || *len > b.size() - pos) return std::nullopt;
  auto s = b.subspan(pos, static_cast<size_t>(*len));
  if (!is_valid_utf8(s)) return std::nullopt;
  pos += s.size();
  return JsonValue::string(std::string(char_view(s)));
}

std::optional<JsonValue> decode_array(std::span<const uint8_t> b, size_t& pos,
                                      const FieldTable& table, int open) {
  if (open >= kQvbinMaxNesting) return std::nullopt;
  // The smallest element is a lone tag byte, such as null.
  auto n = read_count(b, pos, 1);
  if (!n) return std::nullopt;
  JsonValue::Array a;
  a.reserve(static_cast<size_t>(*n));
  for (uint64_t i = 0; i < *n; ++i) {
    auto e = decode(b, pos, table, open + 1);
    if (!e) return std::nullopt;
    a.push_back(std::move(*e));
  }
  return JsonValue::array(std::move(a));
}

std::optional<JsonValue> decode_object(std::span<const uint8_t> b, size_t& pos,
                                       const FieldTable& table, int open) {
  if (open >= kQvbinMaxNesting) return std::nullopt;
  auto n = read_count(b, pos, 2);  // an id and a tag at least
  if (!n) return std::nullopt;
  std::vector<JsonValue::Object::Member> members;
  members.reserve(static_cast<size_t>(*n));
  for (uint64_t i = 0; i < *n; ++i) {
    auto id = read_varint(b, pos);
    if (!id) return std::nullopt;
    // An id the table does not know fails the whole object, since its key could not be named.
    const std::string* name = table.name_of(static_cast<uint32_t>(*id));
    if (name == nullptr) return std::nullopt;
    auto v = decode(b, pos, table, open + 1);
    if (!v) return std::nullopt;
    members.emplace_back(*name, std::move(*v));
  }
  // Sorts by key and keeps the last of a repeated key.
  return JsonValue::object(JsonValue::Object::from_members(std::move(members)));
}

std::optional<JsonValue> decode(std::span<const uint8_t> b, size_t& pos, const FieldTable& table,
                                int open) {
  if (pos >= b.size()) return std::nullopt;
  // Works on a copy of the position and commits it only on success, so a caller's pos is unchanged
  // after a failure even when a nested value had been partly read.
  size_t p = pos + 1;
  std::optional<JsonValue> out;
  switch (b[pos]) {
    case kNull:
      out = JsonValue();
      break;
    case kFalse:
      out = JsonValue::boolean(false);
      break;
    case kTrue:
      out = JsonValue::boolean(true);
      break;
    case kSigned: {
      auto v = read_varint(b, p);
      // A malformed varint leaves `out` empty, which the end of the function returns as a failure.
      if (v) out = JsonValue::from_i64(zigzag_decode(*v));
      break;
    }
    case kFloat: {
      if (b.size() - p < 8) return std::nullopt;
      double d = load_f64_le(b.data() + p);
      if (!std::isfinite(d)) return std::nullopt;
      p += 8;
      out = JsonValue::from_f64(d);
      break;
    }
    case kUnsigned: {
      auto v = read_varint(b, p);
      if (v) out = JsonValue::from_u64(*v);
      break;
    }
    case kString:
      out = decode_string(b, p);
      break;
    case kArray:
      out = decode_array(b, p, table, open);
      break;
    case kObject:
      out = decode_object(b, p, table, open);
      break;
    default:
      return std::nullopt;
  }
  if (out) pos = p;
  return out;
}

// ---- writing as JSON text ----

// Writes the tagged value at pos as its compact JSON text, accepting exactly what decode
// accepts; advances pos past it on success.
bool write_text(std::span<const uint8_t> b, size_t& pos, const FieldTable& table,
                std::string& out, int open) {
  // The checks here mirror decode case by case and must be changed together with it. On failure
  // the text already appended stays in `out`.
  if (pos >= b.size()) return false;
  size_t p = pos + 1;
  switch (b[pos]) {
    case kNull:
      out.append("null");
      break;
    case kFalse:
      out.append("false");
      break;
    case kTrue:
      out.append("true");
      break;
    case kSigned: {
      auto v = read_varint(b, p);
      if (!v) return false;
      write_i64(zigzag_decode(*v), out);
      break;
    }
    case kFloat: {
      if (b.size() - p < 8) return false;
      double d = load_f64_le(b.data() + p);
      if (!std::isfinite(d)) return false;
      p += 8;
      write_f64(d, out);
      break;
    }
    case kUnsigned: {
      auto v = read_varint(b, p);
      if (!v) return false;
      write_u64(*v, out);
      break;
    }
    case kString: {
      auto len = read_varint(b, p);
      if (!len || *len > b.size() - p) return false;
      auto s = b.subspan(p, static_cast<size_t>(*len));
      if (!is_valid_utf8(s)) return false;
      p += s.size();
      write_json_string(char_view(s), out);
      break;
    }
    case kArray: {
      if (open >= kQvbinMaxNesting) return false;
      auto n = read_count(b, p, 1);
      if (!n) return false;
      out.push_back('[');
      for (uint64_t i = 0; i < *n; ++i) {
        if (i > 0) out.push_back(',');
        if (!write_text(b, p, table, out, open + 1)) return false;
      }
      out.push_back(']');
      break;
    }
    case kObject: {
      if (open >= kQvbinMaxNesting) return false;
      auto n = read_count(b, p, 2);
      if (!n) return false;
      out.push_back('{');
      // Marks where the members begin, just after the brace, so that reordering leaves the text
      // before it alone.
      const size_t from = out.size();
      std::vector<WrittenMember> members;
      members.reserve(static_cast<size_t>(*n));
      for (uint64_t i = 0; i < *n; ++i) {
        auto id = read_varint(b, p);
        if (!id) return false;
        const std::string* name = table.name_of(static_cast<uint32_t>(*id));
        if (name == nullptr) return false;
        if (i > 0) out.push_back(',');
        // The range starts after the comma and runs to the end of the value. Starting from an
        // empty `out`, {"a":1,"b":2} gives from = 1, then the ranges 1 to 6 and 7 to 12, with the
        // comma at 6 belonging to neither.
        WrittenMember m{*name, out.size(), 0};
        write_json_string(*name, out);
        out.push_back(':');
        if (!write_text(b, p, table, out, open + 1)) return false;
        m.end = out.size();
        members.push_back(m);
      }
      // decode sorts an object's members, so text written in stored order has to be put in order
      // to match it; members already in order skip that work.
      if (!members_in_order(members)) order_written_members(out, from, members);
      out.push_back('}');
      break;
    }
    default:
      return false;
  }
  pos = p;
  return true;
}

// With `strict`, also refuses what only a decode would: a string that is not UTF-8, a float
// that is not finite, an object key the table lacks.
bool pass(std::span<const uint8_t> b, size_t& pos, int open, const FieldTable* strict = nullptr) {
  // Steps over one value without allocating for its contents, moving pos only on success. Lengths,
  // counts, tags and nesting are checked in either mode, because the next value's position depends
  // on them.
  if (pos >= b.size()) return false;
  size_t p = pos + 1;
  switch (b[pos]) {
    case kNull:
    case kFalse:
    case kTrue:
      break;
    case kSigned:
    case kUnsigned:
      if (!read_varint(b, p)) return false;
      break;
    case kFloat:
      if (b.size() - p < 8) return false;
      if (strict != nullptr && !std::isfinite(load_f64_le(b.data() + p))) return false;
      p += 8;
      break;
    case kString: {
      auto len = read_varint(b, p);
      if (!len || *len > b.size() - p) return false;
      if (strict != nullptr && !is_valid_utf8(b.subspan(p, static_cast<size_t>(*len)))) {
        return false;
      }
      p += static_cast<size_t>(*len);
      break;
    }
    case kArray: {
      if (open >= kQvbinMaxNesting) return false;
      auto n = read_count(b, p, 1);
      if (!n) return false;
      for (uint64_t i = 0; i < *n; ++i) {
        if (!pass(b, p, open + 1, strict)) return false;
      }
      break;
    }
    case kObject: {
      if (open >= kQvbinMaxNesting) return false;
      auto n = read_count(b, p, 2);
      if (!n) return false;
      for (uint64_t i = 0; i < *n; ++i) {
        auto id = read_varint(b, p);
        if (!id) return false;
        // Without `strict` the id is merely skipped, so a caller that has no table can still find
        // the end of an object.
        if (strict != nullptr && strict->name_of(static_cast<uint32_t>(*id)) == nullptr) {
          return false;
        }
        if (!pass(b, p, open + 1, strict)) return false;
      }
      break;
    }
    default:
      return false;
  }
  pos = p;
  return true;
}

// The body of a verified document: format byte 2 and a matching CRC-32.
std::optional<std::span<const uint8_t>> verified_body(std::span<const uint8_t> doc) {
  // The size test comes first because the format byte and the four checksum bytes after it are
  // read from the header.
  if (doc.size() < kQvbinHeaderSize || doc[0] != kQvbinFormatByte) return std::nullopt;
  auto body = doc.subspan(kQvbinHeaderSize);
  // The checksum covers the body alone, so the format byte needs its own comparison above.
  if (crc32_ieee(body) != load_u32_le(doc.data() + 1)) return std::nullopt;
  return body;
}

}  // namespace

// ---- field table ----

std::optional<uint32_t> FieldTable::id_of(std::string_view name) const {
  auto it = index_.find(av(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// Returns the existing id of a known name, or gives a new one the next position in names_. Ids are
// thus dense and equal to positions, and appending leaves earlier ids valid.
uint32_t FieldTable::intern(std::string_view name) {
  auto [it, inserted] = index_.try_emplace(av(name), static_cast<uint32_t>(names_.size()));
  if (inserted) names_.emplace_back(name);
  return it->second;
}

// Restores a table from magic, version, CRC-32 and body, where the body is a count followed by
// length-prefixed names. Failing any check discards the whole table, as a partial one would leave
// some ids without names. Bytes after the last name are not examined beyond the checksum.
std::optional<FieldTable> FieldTable::read(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFieldTableHeaderSize) return std::nullopt;
  if (char_view(bytes.first(4)) != kFieldTableMagic || bytes[4] != kFieldTableVersion) {
    return std::nullopt;
  }
  auto body = bytes.subspan(kFieldTableHeaderSize);
  if (crc32_ieee(body) != load_u32_le(bytes.data() + 5)) return std::nullopt;
  size_t pos = 0;
  auto count = read_count(body, pos, 1);  // a name takes its length byte at least
  if (!count) return std::nullopt;
  FieldTable t;
  t.names_.reserve(static_cast<size_t>(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    auto len = read_varint(body, pos);
    if (!len || *len > body.size() - pos) return std::nullopt;
    auto name = body.subspan(pos, static_cast<size_t>(*len));
    if (!is_valid_utf8(name)) return std::nullopt;
    pos += name.size();
    // Added even when repeated, to keep positions equal to ids: for the names a, b, a, positions 0
    // and 2 both hold a, while a lookup of a gives 2.
    t.names_.emplace_back(char_view(name));
    // A repeated name keeps its later id.
    t.index_.insert_or_assign(t.names_.back(), static_cast<uint32_t>(i));
  }
  return t;
}

std::optional<FieldTable> FieldTable::read(std::string_view bytes) {
  return read(byte_span(bytes));
}

// The order of `names` decides the ids a later read assigns, so it must be the order in which they
// were interned.
std::string FieldTable::write(std::span<const std::string> names) {
  std::string body;
  write_varint(names.size(), body);
  for (const std::string& n : names) {
    write_varint(n.size(), body);
    body.append(n);
  }
  std::string out;
  out.reserve(kFieldTableHeaderSize + body.size());
  out.append(kFieldTableMagic);
  out.push_back(static_cast<char>(kFieldTableVersion));
  append_u32_le(out, crc32_ieee(body));
  out.append(body);
  return out;
}

// Tries the file names in their listed order and returns the first copy that can be read and
// passes its checks. Later copies are not consulted or compared, and nothing is returned when none
// qualifies.
std::optional<FieldTable> FieldTable::load_first_copy(const std::string& dir) {
  for (std::string_view name : kFieldTableFileNames) {
    std::string bytes;
    try {
      bytes = read_whole_file(dir + "/" + std::string(name));
    } catch (const IoError&) {
      continue;  // an unreadable copy is passed over like a damaged one
    }
    if (auto t = read(bytes)) return t;
  }
  return std::nullopt;
}

// ---- documents ----

bool qvbin_encode_value(const JsonValue& v, FieldTable& table, std::string& out) {
  size_t mark = out.size();
  if (encode(v, table, out, 0)) return true;
  out.resize(mark);
  return false;
}

std::optional<std::string> qvbin_encode_document(const JsonValue& v, FieldTable& table) {
  // The header is reserved as zeros because its checksum can be computed only once the body has
  // been written behind it.
  std::string doc(kQvbinHeaderSize, '\0');
  doc[0] = static_cast<char>(kQvbinFormatByte);
  if (!qvbin_encode_value(v, table, doc)) return std::nullopt;
  uint32_t crc = crc32_ieee(std::string_view(doc).substr(kQvbinHeaderSize));
  store_u32_le(doc.data() + 1, crc);
  return doc;
}

// Reads a bare value at pos with no header or checksum test, and advances pos so that consecutive
// values can be read in turn.
std::optional<JsonValue> qvbin_decode_value(std::span<const uint8_t> body, size_t& pos,
                                            const FieldTable& table) {
  return decode(body, pos, table, 0);
}

bool qvbin_pass_value(std::span<const uint8_t> body, size_t& pos) { return pass(body, pos, 0); }

std::optional<JsonValue> qvbin_decode(std::span<const uint8_t> doc, const FieldTable& table) {
  auto body = verified_body(doc);
  if (!body) return std::nullopt;
  // Only the first value is read; bytes that follow it do not cause a failure.
  size_t pos = 0;
  return decode(*body, pos, table, 0);
}

std::optional<JsonValue> qvbin_decode(std::string_view doc, const FieldTable& table) {
  return qvbin_decode(byte_span(doc), table);
}

// Gives the document's text without building a JsonValue. When it returns false, `out` may already
// hold part of the text, which the caller has to drop.
bool qvbin_write_json(std::string_view doc, const FieldTable& table, std::string& out) {
  auto body = verified_body(byte_span(doc));
  if (!body) return false;
  size_t pos = 0;
  return write_text(*body, pos, table, out, 0);
}

namespace {

// Where one top-level field's value lies: the body and the value's position when the
// document has the entry; `readable` false when the document was read and fails its checks
// (or an entry before it does not pass). A name the table lacks leaves the document unread.
struct FieldEntry {
  bool readable = true;
  std::optional<std::span<const uint8_t>> body;
  size_t pos = 0;
};

FieldEntry find_field_entry(std::string_view doc, std::string_view name, const FieldTable& table) {
  FieldEntry e;
  if (table.empty()) return e;
  auto id = table.id_of(name);
  if (!id) return e;
  auto body = verified_body(byte_span(doc));
  // Set to false ahead of the checks, so the early returns that follow report an unreadable
  // document; only finding the entry or reaching the end of the object sets it back.
  e.readable = false;
  if (!body || body->empty() || (*body)[0] != kObject) return e;
  // Skips the object's own tag byte, which was tested just above.
  size_t pos = 1;
  auto n = read_count(*body, pos, 2);
  if (!n) return e;
  for (uint64_t i = 0; i < *n; ++i) {
    auto entry_id = read_varint(*body, pos);
    if (!entry_id) return e;
    // The search ends at this entry, so later ones are not checked, and the value itself is left
    // for the caller to verify.
    if (static_cast<uint32_t>(*entry_id) == *id) {
      e.readable = true;
      e.body = *body;
      e.pos = pos;
      return e;
    }
    // Starts at depth 1 because the top-level object is already open; starting at 0 would allow
    // one level more than decode does.
    if (!pass(*body, pos, 1)) return e;
  }
  e.readable = true;
  return e;
}

}  // namespace

// Tells absence from damage: true with an empty `out` means the field is not there, while false
// means the document or the value could not be read.
bool qvbin_read_field(std::string_view doc, std::string_view name, const FieldTable& table,
                      std::optional<JsonValue>& out) {
  // Clears any earlier value, so a caller reusing `out` cannot mistake it for this document's
  // field.
  out.reset();
  FieldEntry e = find_field_entry(doc, name, table);
  if (!e.readable || !e.body) return e.readable;
  out = decode(*e.body, e.pos, table, 1);
  return out.has_value();
}

QvbinFieldText qvbin_write_field_json(std::string_view doc, std::string_view name,
                                      const FieldTable& table, std::string& out) {
  FieldEntry e = find_field_entry(doc, name, table);
  if (!e.readable) return QvbinFieldText::Unreadable;
  if (!e.body) return QvbinFieldText::Absent;
  // A value that fails midway also counts as Unreadable, and may leave partial text in `out`.
  return write_text(*e.body, e.pos, table, out, 1) ? QvbinFieldText::Written
                                                   : QvbinFieldText::Unreadable;
}

std::optional<JsonValue> qvbin_get_field(std::span<const uint8_t> doc, std::string_view name,
                                         const FieldTable& table) {
  std::optional<JsonValue> out;
  // The result is ignored on purpose of the simpler interface: an absent field and an unreadable
  // document both give an empty optional.
  qvbin_read_field(std::string_view(reinterpret_cast<const char*>(doc.data()), doc.size()), name,
                   table, out);
  return out;
}

std::optional<JsonValue> qvbin_get_field(std::string_view doc, std::string_view name,
                                         const FieldTable& table) {
  return qvbin_get_field(byte_span(doc), name, table);
}

// Builds a copy of the document without one top-level field by copying the other entries' bytes
// unchanged, which works because their ids keep their meaning in the same table. No result means
// the document is damaged or not an object. With `held` false the field was not there and `doc`
// stays empty, so the caller should go on using the original.
std::optional<QvbinWithout> qvbin_without_field(std::string_view doc, std::string_view name,
                                               const FieldTable& table) {
  QvbinWithout out;
  std::optional<uint32_t> id = table.id_of(name);
  if (!id) return out;  // no document names it
  auto body = verified_body(byte_span(doc));
  if (!body || body->empty() || (*body)[0] != kObject) return std::nullopt;
  size_t pos = 1;
  auto n = read_count(*body, pos, 2);
  if (!n) return std::nullopt;
  // The kept entries' byte ranges, found with every check a decode of them would make.
  thread_local std::vector<std::pair<size_t, size_t>> kept;
  // The vector lives as long as the thread to reuse its memory, so ranges left by an earlier call
  // must be dropped first.
  kept.clear();
  for (uint64_t i = 0; i < *n; ++i) {
    // Taken before the id, so a kept range covers both id and value.
    const size_t begin = pos;
    auto entry_id = read_varint(*body, pos);
    if (!entry_id || table.name_of(static_cast<uint32_t>(*entry_id)) == nullptr) {
      return std::nullopt;
    }
    const size_t value_at = pos;
    if (!pass(*body, pos, 1, &table)) return std::nullopt;
    // The loop goes on after a match, so repeats of the field are removed as well and the
    // remaining entries still get checked.
    if (static_cast<uint32_t>(*entry_id) == *id) {
      out.held = true;
      out.object_removed = out.object_removed || (*body)[value_at] == kObject;
    } else {
      kept.emplace_back(begin, pos);
    }
  }
  if (!out.held) return out;
  std::string& d = out.doc;
  d.reserve(doc.size());
  d.assign(kQvbinHeaderSize, '\0');
  d.push_back(static_cast<char>(kObject));
  // The count must be rewritten to match the kept entries. If one-byte ids 4 (null) and 5 (true)
  // fill body bytes 2 to 3 and 4 to 5, removing id 4 keeps the range 4 to 6, and the new body is
  // the tag, a count of 1 and those two bytes.
  write_varint(kept.size(), d);
  const std::string_view b = char_view(*body);
  for (const auto& [begin, end] : kept) d.append(b.substr(begin, end - begin));
  d.append(b.substr(pos));  // whatever followed the value, which a decode ignores
  d[0] = static_cast<char>(kQvbinFormatByte);
  // Computed last, because the checksum has to cover the finished body, trailing bytes included.
  store_u32_le(d.data() + 1, crc32_ieee(std::string_view(d).substr(kQvbinHeaderSize)));
  return out;
}

}  // namespace qv
