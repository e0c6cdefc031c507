// The engine's JSON text forms: compact JSON for JsonValue (how every value is handed
// out and stored as text), the float and string forms shared by every record, and the
// record writer whose field writers produce the JSON records of the log and the snapshot.
// Writers never fail; nothing but the JSON itself is written (no whitespace).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_value.h"

namespace qv {

// Compact text of a value: keys in the object's (ascending byte) order, integers in
// decimal, floats in the 64-bit float text, NaN and infinities as null.
std::string write_json_value(const JsonValue& v);
void write_json_value(const JsonValue& v, std::string& out);

// A double-quoted string: `"` and `\` backslashed; \b \t \n \f \r; other bytes below 0x20
// as \u00xx (lower-case hex); everything else, the slash, 0x7F and non-ASCII, unchanged.
void write_json_string(std::string_view s, std::string& out);

// Float text: the shortest digits that read back to the same value at its own width;
// plain notation for decimal exponents -5..15 (f64) or -6..12 (f32), with ".0" after a
// whole number (100.0, 0.00125, 12.5); otherwise d[.ddd]e(+|-)x (1e+16, 1.5e-7).
// Zero is 0.0, negative zero -0.0; NaN and infinities are written null.
void write_f64(double v, std::string& out);
void write_f32(float v, std::string& out);
void write_u64(uint64_t v, std::string& out);
void write_i64(int64_t v, std::string& out);

// ---- list writers: "[", the elements separated by ",", "]" ----
void write_string_list(std::span<const std::string> items, std::string& out);
void write_u64_list(std::span<const uint64_t> items, std::string& out);
void write_f32_list(std::span<const float> items, std::string& out);
// Each pair a two-element list of f64; non-finite members null.
void write_coord_pairs(std::span<const std::pair<double, double>> items, std::string& out);
void write_json_value_list(std::span<const JsonValue> items, std::string& out);
// seam: lists of query steps are written by the query model (Step::write_json per
// element), with these same brackets and separators.

// Writes one JSON object field by field: "{" on construction, "," before every field but
// the first, "}" on finish(). Fields appear in the order of the calls.
class JsonRecordWriter {
 public:
  explicit JsonRecordWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  JsonRecordWriter& string_field(std::string_view key, std::string_view value);
  JsonRecordWriter& bool_field(std::string_view key, bool value);
  JsonRecordWriter& u32_field(std::string_view key, uint32_t value);
  JsonRecordWriter& u64_field(std::string_view key, uint64_t value);
  JsonRecordWriter& i64_field(std::string_view key, int64_t value);
  JsonRecordWriter& f64_field(std::string_view key, double value);
  JsonRecordWriter& json_field(std::string_view key, const JsonValue& value);
  // null when `value` is absent.
  JsonRecordWriter& optional_json_field(std::string_view key, const JsonValue* value);
  JsonRecordWriter& string_list_field(std::string_view key, std::span<const std::string> items);
  JsonRecordWriter& f32_list_field(std::string_view key, std::span<const float> items);
  // Key "ty"; the value is the column type's variant name ("Text", "Integer", ...).
  // seam: the catalog owns ColumnType and passes its name.
  JsonRecordWriter& column_type_field(std::string_view type_name);
  // The metric's variant name ("Cosine", "L2", "Dot", "L1"); callers pass key "metric".
  // seam: the vector layer owns Metric and passes its name.
  JsonRecordWriter& metric_field(std::string_view key, std::string_view metric_name);
  // Key "op" with the record's tag.
  JsonRecordWriter& tag_field(std::string_view tag);

  // Writes the separator, the key and ":", and returns the buffer, for a value that the
  // caller writes itself (a nested record, a list of steps).
  std::string& field(std::string_view key);

  // Closes the object.
  void finish() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool has_field_ = false;
};

}  // namespace qv
