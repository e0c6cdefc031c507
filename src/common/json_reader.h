// The strict JSON reader (RFC 8259). parse_json reads a whole document into a JsonValue;
// JsonReader is the cursor underneath, which record decoders (log entries, query steps,
// snapshot records) drive directly to read their own shapes from the text.
//
// Errors are JsonError with the reader's message and its position: lines counted from 1,
// the column being the number of bytes consumed on the current line. "peek" errors count
// the byte the cursor stands on as consumed, as a strict reader reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"

namespace qv {

// Reads one JSON document; only whitespace may follow the value ("trailing characters").
JsonValue parse_json(std::string_view text);

namespace json_detail {
// A member's place while an object's members are sorted.
struct KeyOrder {
  uint64_t prefix;
  uint32_t index;
};
}  // namespace json_detail

class JsonReader {
 public:
  // A decoded text starts with 128 levels; every array or object opened takes one, so at
  // most 127 may be open at once. The bound keeps recursion off the end of the stack.
  static constexpr int kNestingBudget = 128;

  explicit JsonReader(std::string_view text);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips spaces, tabs, line feeds and carriage returns.
  void skip_ws() {
    while (cur_ != end_ && is_ws(*cur_)) ++cur_;
  }
  bool at_end() const { return cur_ == end_; }
  // The byte at the cursor; the reader must not be at the end.
  char peek() const { return *cur_; }
  // Skips whitespace, then returns the next byte, or -1 at the end of the text.
  int peek_nonws() {
    skip_ws();
    return cur_ == end_ ? -1 : static_cast<unsigned char>(*cur_);
  }
  // Consumes the byte at the cursor.
  void advance() { ++cur_; }

  // Skips whitespace and consumes `c`; otherwise fails at the next byte with `message`,
  // or with `eof_message` at the end of the text.
  void expect(char c, std::string_view message, std::string_view eof_message);

  // Reads one value at the cursor (after whitespace); its arrays and objects take their
  // levels from this reader's budget.
  JsonValue read_value();
  // Reads one value at the cursor with a whole budget of its own, as parse_json would read
  // its text alone: for a record that embeds a value accepted on its own (a stored document
  // or edge metadata), which must not lose the levels of the record around it.
  JsonValue read_embedded_value();
  // Skips whitespace and reads a JSON string; any other token fails with
  // "invalid type: ..., expected a string".
  std::string read_string();
  // With the cursor just past an opening quote: reads the rest of the string.
  std::string read_string_body();
  // Skips one value of any kind.
  void skip_value() { (void)read_value(); }

  // Takes a level from the nesting budget. Call it with the cursor on the opening bracket
  // or brace, before consuming it: the error points there.
  void enter() {
    if (--remaining_depth_ == 0) fail_at_peek("recursion limit exceeded");
  }
  void leave() { ++remaining_depth_; }

  // Only whitespace may remain; otherwise "trailing characters".
  void finish();

  // Errors at the cursor: `fail` counts the bytes consumed, `fail_at_peek` also the byte
  // under the cursor (the usual form for "expected ..." errors).
  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void fail_at_peek(std::string_view message) const;
  // "invalid type: {what the cursor holds}, expected {expected}", positioned after the
  // token for scalars and on the bracket for arrays and objects. Syntax errors inside
  // the token win over the type error.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // Byte offset of the cursor, and its line and column.
  size_t offset() const { return static_cast<size_t>(cur_ - begin_); }
  std::pair<uint64_t, uint64_t> position() const { return position_of(cur_); }

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  std::pair<uint64_t, uint64_t> position_of(const char* p) const;
  [[noreturn]] void fail_at(const char* p, std::string_view message) const;

  JsonValue parse_value();
  JsonValue parse_number(bool negative);
  JsonValue parse_array();
  JsonValue parse_object();
  JsonValue::Object take_members(size_t base);
  void parse_ident(const char* rest);
  void parse_string_into(std::string& out);
  void parse_string_slow(std::string& out, bool bad_utf8);
  void parse_escape(std::string& out);
  uint16_t read_hex4();
  void validate_utf8_run(const char*& p, bool& bad_utf8);

  const char* begin_;
  const char* cur_;
  const char* end_;
  int remaining_depth_ = kNestingBudget;
  // Elements and members of the open containers, moved into their container when it
  // closes: one exactly-sized allocation per container. The stacks belong to the thread
  // and keep their capacity from one document to the next; readers alive at once on a
  // thread (a decoder parsing an embedded text) use them strictly nested, each above the
  // bases it found.
  std::vector<JsonValue>& value_stack_;
  std::vector<JsonValue::Object::Member>& member_stack_;
  std::vector<json_detail::KeyOrder>& order_;  // scratch for sorting an object's members
  size_t value_base_;
  size_t member_base_;
};

// A description of a value for "invalid type" and "invalid value" messages:
// null, boolean `true`, integer `5`, floating point `1.5`, string "a", sequence, map.
std::string describe_json_value(const JsonValue& v);
// The quoted form inside those descriptions (and in reprs): double quotes, backslash
// escapes for quote, backslash, \n, \r and \t, other control bytes as \u{hex}.
void append_debug_string(std::string_view s, std::string& out);

// "invalid type: {v described}, expected {expected}" for a value already read into memory;
// the error carries no position.
[[noreturn]] void fail_value_type(const JsonValue& v, std::string_view expected);

// ---- walking the cursor ----
// Decoders that read their own shapes (log entries, query steps, catalog, snapshot and
// manifest records) step through the text with these. Refusals are JsonError at the
// reader's position, in the reader's own words.

// Skips whitespace and returns the byte a value starts with; at the end of the text, fails
// with "EOF while parsing a value".
int peek_value_start(JsonReader& r);

// Opens an array at the cursor: "[" takes a level of nesting; anything else is
// "invalid type: ..., expected {expected}".
void open_array(JsonReader& r, std::string_view expected);
// Moves to the next element of an open array: true when one stands at the cursor, false
// after consuming the closing "]" (which gives the level back).
bool next_array_element(JsonReader& r, bool& first);
// After the last element of a fixed-length array: consumes "]"; a further element is
// "trailing characters".
void close_fixed_array(JsonReader& r);

// Opens an object at the cursor, as open_array does an array.
void open_object(JsonReader& r, std::string_view expected);
// Moves to the next member of an open object: true with the cursor on the member's key
// (not yet read), false after consuming the closing "}".
bool next_object_member(JsonReader& r, bool& first);
// The same, reading the key, which must be a string; its ":" is left for the caller, which
// may refuse the key first.
bool next_member_key(JsonReader& r, bool& first, std::string& key);
// The same with the ":" consumed.
bool next_object_key(JsonReader& r, bool& first, std::string& key);

// A list at the cursor (opened as open_array with "a sequence"), each element read by
// read_element(r).
template <class ReadElement>
auto read_list(JsonReader& r, ReadElement&& read_element) {
  open_array(r, "a sequence");
  std::vector<decltype(read_element(r))> out;
  bool first = true;
  while (next_array_element(r, first)) out.push_back(read_element(r));
  return out;
}

// ---- scalars at the cursor (after whitespace) ----
// An integer without fraction or exponent, at most `max`; `type` names the field's type in
// refusals. A negative or too large integer is an invalid value, a float or a non-number
// an invalid type.
uint64_t read_unsigned(JsonReader& r, uint64_t max, std::string_view type);
uint64_t read_u64(JsonReader& r);
uint32_t read_u32(JsonReader& r);
// Any JSON number.
double read_f64(JsonReader& r);
// The number at the cursor as written (an integer stays exact); refused as read_f64 refuses.
JsonValue read_number(JsonReader& r);
bool read_bool(JsonReader& r);
// Consumes `null` when it stands at the cursor.
bool consume_null(JsonReader& r);

// ---- record refusals, at the reader's position ----
[[noreturn]] void fail_missing_field(JsonReader& r, std::string_view key);    // missing field `k`
[[noreturn]] void fail_duplicate_field(JsonReader& r, std::string_view key);  // duplicate field `k`
// "invalid length {n}, expected {expected}"
[[noreturn]] void fail_invalid_length(JsonReader& r, size_t n, std::string_view expected);
// "unknown variant `x`, expected one of `A`, `B`, ..."
[[noreturn]] void fail_unknown_variant(JsonReader& r, std::string_view name,
                                       std::span<const std::string_view> variants);

// The object form of a record with named fields (at most 64), the cursor on its "{":
// calls read_field(i) with the cursor on the value of each known member, in the order met.
// Unknown members are skipped whole (taking nesting levels like any value read), a repeated
// key is refused before its ":", and after the closing "}" the first field not met, in
// declaration order, is refused as missing.
template <class ReadField>
void read_record_members(JsonReader& r, std::span<const std::string_view> fields,
                         ReadField&& read_field) {
  r.enter();
  r.advance();
  uint64_t seen = 0;
  bool first = true;
  std::string key;
  while (next_member_key(r, first, key)) {
    size_t index = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == key) index = i;
    }
    const bool known = index < fields.size();
    if (known && ((seen >> index) & 1)) fail_duplicate_field(r, key);
    r.expect(':', "expected `:`", "EOF while parsing an object");
    if (!known) {
      r.skip_value();
      continue;
    }
    read_field(index);
    seen |= uint64_t{1} << index;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!((seen >> i) & 1)) fail_missing_field(r, fields[i]);
  }
}

// ---- list readers ----
// Each reads one JSON list at the cursor (after whitespace); opening the list takes a
// level of nesting. Refusals are JsonError at the reader's position.

std::vector<std::string> read_string_list(JsonReader& r);
// Any JSON number, converted to the nearest f32; other elements are refused.
std::vector<float> read_f32_list(JsonReader& r);
std::vector<JsonValue> read_json_value_list(JsonReader& r);
// seam: the lists of query steps (and lists of lists of steps) are read by the query
// model's own readers, with Step::read_json for the elements, on this same cursor.

// The same lists, read from JSON already parsed into memory (log entries find their tag
// first). They accept and refuse the same values; errors carry no position.
std::vector<std::string> string_list_from_value(const JsonValue& v);
std::vector<float> f32_list_from_value(const JsonValue& v);

}  // namespace qv
