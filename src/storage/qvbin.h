// qvbin: the compact binary form of a stored document, and the field table that turns its
// object keys into small numeric ids. The checkpoint encodes documents with it; the payload
// store decodes them (whole, or one top-level field) when it meets a payload whose first
// byte is 2. The field table is persisted as "field_table.bin" and two copies.
//
// Document: byte 2, u32 LE CRC-32 of the rest, one tagged value. Tags: 0 null, 1 false,
// 2 true, 3 zigzag varint integer, 4 f64 LE (finite), 5 unsigned varint, 6 string (varint
// length, UTF-8), 7 array (varint count, values), 8 object (varint count, then per entry a
// varint field id and a value).
//
// The decoders never report an error: whatever is short, unverified or malformed gives an
// absent result, and the caller treats the payload or table as unreadable. File bytes are
// untrusted: counts are checked against the bytes left before anything is sized by them, and
// nesting is bounded.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"

namespace qv {

inline constexpr uint8_t kQvbinFormatByte = 2;
inline constexpr size_t kQvbinHeaderSize = 5;
// The tag of an object value: the first byte of every document's body.
inline constexpr uint8_t kQvbinObjectTag = 8;
// Arrays and objects open at once, at most. Well above what the JSON reader lets a
// document hold, so every parsed document encodes; the encoder refuses deeper values so
// that nothing it writes is unreadable.
inline constexpr int kQvbinMaxNesting = 256;

inline constexpr std::string_view kFieldTableMagic = "QVFT";
inline constexpr uint8_t kFieldTableVersion = 1;
inline constexpr size_t kFieldTableHeaderSize = 9;
// The table's file and its copies, in the order the open tries them.
inline constexpr std::array<std::string_view, 3> kFieldTableFileNames = {
    "field_table.bin", "field_table.bin.1", "field_table.bin.2"};

// Field names by id (an id is a position in `names`). The table only grows, so a document
// encoded with an earlier state decodes with any later one.
class FieldTable {
 public:
  const std::vector<std::string>& names() const { return names_; }
  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }

  // The id of a name, when the table holds it.
  std::optional<uint32_t> id_of(std::string_view name) const;
  // The id of a name, appending it when new.
  uint32_t intern(std::string_view name);
  // The name of an id, or nullptr.
  const std::string* name_of(uint32_t id) const {
    return id < names_.size() ? &names_[id] : nullptr;
  }

  // The table in a file's bytes, or nothing for a short file, a wrong magic or version, a
  // checksum mismatch, a cut-off or invalid name. Bytes after the last name are ignored.
  static std::optional<FieldTable> read(std::span<const uint8_t> bytes);
  static std::optional<FieldTable> read(std::string_view bytes);
  // The file's bytes for these names: "QVFT", version, CRC-32 of the body, body.
  static std::string write(std::span<const std::string> names);

  // The first of the directory's copies (kFieldTableFileNames) that can be read whole and
  // that read() accepts; nothing when none can.
  static std::optional<FieldTable> load_first_copy(const std::string& dir);

 private:
  std::vector<std::string> names_;
  absl::flat_hash_map<std::string, uint32_t> index_;
};

// Appends the tagged value of v to out, adding unknown object keys to the table. Returns
// false, with out as it was, for a value nested deeper than kQvbinMaxNesting; names it
// added stay in the table. A non-finite float is written as null, as the JSON text form
// writes it, since a document holding one would never decode.
bool qvbin_encode_value(const JsonValue& v, FieldTable& table, std::string& out);
// The whole document: format byte, CRC-32, tagged value. Nothing when the value is too
// deep to encode.
std::optional<std::string> qvbin_encode_document(const JsonValue& v, FieldTable& table);

// The document's value, or nothing (short, not format 2, checksum mismatch, bad value).
// Bytes after the value are ignored.
std::optional<JsonValue> qvbin_decode(std::span<const uint8_t> doc, const FieldTable& table);
std::optional<JsonValue> qvbin_decode(std::string_view doc, const FieldTable& table);
// The document's compact JSON text appended to `out`, written from the tagged values: the
// text write_json_value gives for qvbin_decode's value. False where qvbin_decode gives
// nothing; `out` then holds an unspecified tail past its old size.
bool qvbin_write_json(std::string_view doc, const FieldTable& table, std::string& out);
// One tagged value at pos of the body; advances pos past it on success.
std::optional<JsonValue> qvbin_decode_value(std::span<const uint8_t> body, size_t& pos,
                                            const FieldTable& table);
// Skips one well-formed tagged value at pos; false when it is not one.
bool qvbin_pass_value(std::span<const uint8_t> body, size_t& pos);
// The value of one top-level field without decoding the others; nothing when the table
// lacks the name (the document is then not read), the document fails its checks, its
// value is not an object, or the object has no such entry.
std::optional<JsonValue> qvbin_get_field(std::span<const uint8_t> doc, std::string_view name,
                                         const FieldTable& table);
std::optional<JsonValue> qvbin_get_field(std::string_view doc, std::string_view name,
                                         const FieldTable& table);
// The same into `out`, telling damage from absence: false when the document was read and
// fails its checks, its value is not an object or the entry does not decode. A name the
// table lacks leaves the document unread: true, with `out` absent.
bool qvbin_read_field(std::string_view doc, std::string_view name, const FieldTable& table,
                      std::optional<JsonValue>& out);

// The same field written as JSON text to `out` instead of decoded: the text
// write_json_value gives for qvbin_read_field's value. Absent where that leaves `out` absent
// and gives true; unreadable where it gives false (`out` then holds an unspecified tail).
enum class QvbinFieldText { Absent, Written, Unreadable };
QvbinFieldText qvbin_write_field_json(std::string_view doc, std::string_view name,
                                      const FieldTable& table, std::string& out);

// A document without one top-level field, rewritten from its bytes rather than decoded and
// encoded again. `held` tells whether the field was there; only then is `doc` the new
// document (format byte, CRC-32, the object less every entry of that field, the other
// entries byte for byte). `object_removed`: some removed value was an object.
struct QvbinWithout {
  bool held = false;
  bool object_removed = false;
  std::string doc;
};
// Nothing when the document fails any check its decode would make, so that the caller can
// treat it as a decode would.
std::optional<QvbinWithout> qvbin_without_field(std::string_view doc, std::string_view name,
                                               const FieldTable& table);

}  // namespace qv
