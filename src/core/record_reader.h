// Reading JSON records field by field on a JsonReader: the catalog, the snapshot and the
// schema-change record all accept a record as an object (keys in any order, unknown keys
// skipped, repeated keys refused) or as an array of its values in declaration order, and
// report refusals with the same messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json_reader.h"

namespace qv {

// ---- refusals, at the reader's position ----
[[noreturn]] void fail_missing_field(JsonReader& r, std::string_view key);    // missing field `k`
[[noreturn]] void fail_duplicate_field(JsonReader& r, std::string_view key);  // duplicate field `k`
// "invalid length {n}, expected {expected}"
[[noreturn]] void fail_invalid_length(JsonReader& r, size_t n, std::string_view expected);
// "unknown variant `x`, expected one of `A`, `B`, ..."
[[noreturn]] void fail_unknown_variant(JsonReader& r, std::string_view name,
                                       std::span<const std::string_view> variants);

// Skips one value of any kind and depth. Skipped values take nothing from the nesting
// budget (only what is read into a record counts), so the walk is iterative.
void skip_any_value(JsonReader& r);

// ---- scalars at the cursor (after whitespace) ----
// Integers: a number without fraction or exponent, within range. A negative or too large
// integer is an invalid value, a float or a non-number an invalid type.
uint64_t read_u64(JsonReader& r);
uint32_t read_u32(JsonReader& r);
// Any JSON number.
double read_f64(JsonReader& r);
bool read_bool(JsonReader& r);
// Consumes `null` when it stands at the cursor.
bool consume_null(JsonReader& r);

// One record at the cursor, in object or array form. Opening takes a level of nesting;
// anything but "{" or "[" is an invalid type with `expected` (e.g. "struct FieldDef").
//
//   static constexpr std::string_view kFields[] = {"a", "b"};
//   RecordReader rec(r, "struct X", kFields, 1);
//   while (int i = rec.next_field(); i >= 0) { ...read field i at the cursor... }
//   if (!rec.has(0)) rec.fail_missing(0);
//
// `fields` and `type_name` must outlive the reader (static tables in practice).
// next_field() yields the index of each known field met, skipping unknown keys and
// refusing a repeated key (object form) or yields fields by position (array form), and
// returns -1 at the end. In the array form, an array shorter than `min_array_len` or
// longer than the field count is refused with "struct X with N elements" (N the field
// count).
class RecordReader {
 public:
  RecordReader(JsonReader& r, std::string_view type_name, std::span<const std::string_view> fields,
               size_t min_array_len);

  int next_field();
  bool is_array() const { return array_; }
  bool has(int i) const { return (seen_ >> i) & 1; }
  // Refuses the record for its missing field i (call after next_field() returned -1).
  [[noreturn]] void fail_missing(int i) { fail_missing_field(r_, fields_[i]); }
  // For a record whose first `n` fields are required: refuses the first missing one in
  // declaration order.
  void require_first(int n);

 private:
  void finish_array();

  JsonReader& r_;
  std::string_view type_name_;
  std::span<const std::string_view> fields_;
  size_t min_array_len_;
  bool array_ = false;
  bool first_ = true;
  bool done_ = false;
  int position_ = 0;
  uint32_t seen_ = 0;
  std::string key_;
};

// Steps through the elements of a JSON array at the cursor (after "[" was consumed by
// open_array): true when an element stands at the cursor, false after consuming "]".
// open_array takes a level of nesting, refusing anything but an array with
// "invalid type: ..., expected {expected}"; the closing "]" gives it back.
void open_array(JsonReader& r, std::string_view expected);
bool next_array_element(JsonReader& r, bool& first);

// Object members at the cursor (after open_object): the key of the next member with its
// ":" consumed, or false after consuming "}".
void open_object(JsonReader& r, std::string_view expected);
bool next_object_key(JsonReader& r, bool& first, std::string& key);

// Unit-variant enums (Metric, ColumnType, the bare Null of an index key): a string naming
// the variant, or an object whose single key names it with the value null (or, with
// `allow_empty_object`, also {}). Returns the variant's index; unknown names are refused
// listing `variants`.
size_t read_unit_variant(JsonReader& r, std::span<const std::string_view> variants,
                         std::string_view expected, bool allow_empty_object = false);

}  // namespace qv
