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

// The cursor primitives (open_array, next_array_element, next_object_key, read_u64,
// read_bool, consume_null, fail_missing_field, ...) live with the reader in
// common/json_reader.h, shared with the decoders of the lower layers.

// Skips one value of any kind and depth. Skipped values take nothing from the nesting
// budget (only what is read into a record counts), so the walk is iterative.
void skip_any_value(JsonReader& r);

// After `n` elements of an array were read, with another standing at the cursor: counts
// the rest (skipping them) and refuses the array as "invalid length {total}, expected
// {expected}".
[[noreturn]] void fail_extra_elements(JsonReader& r, bool& first, size_t n,
                                      std::string_view expected);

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
  // Fields from index n on are keys of the object form only: the array form keeps its first
  // n positions, so a key added to a record leaves the array form as it was. Call before
  // next_field().
  void object_only_from(size_t n) { array_len_ = n; }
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
  size_t array_len_;
  bool array_ = false;
  bool first_ = true;
  bool done_ = false;
  int position_ = 0;
  uint32_t seen_ = 0;
  std::string key_;
};

// Unit-variant enums (Metric, ColumnType, the bare Null of an index key): a string naming
// the variant, or an object whose single key names it with the value null (or, with
// `allow_empty_object`, also {}). Returns the variant's index; unknown names are refused
// listing `variants`.
size_t read_unit_variant(JsonReader& r, std::span<const std::string_view> variants,
                         std::string_view expected, bool allow_empty_object = false);

}  // namespace qv
