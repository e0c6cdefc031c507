/*
 * Reads a JSON value at a JsonReader's cursor as a record's field indexes or as a variant index,
 * leaving field values to the caller. A RecordReader picks object or array form from the first
 * character; its caller then alternates between next_field() and reading the value left at the
 * cursor. Unknown keys and surplus array elements go through skip_any_value(), which tracks open
 * containers in its own stack. All of it shares the one cursor, so each value must be consumed in
 * full before the next step.
 */
#include "core/record_reader.h"

#include <fmt/format.h>

#include <vector>

#include "common/json_value.h"

namespace qv {

namespace {

// Leaves the cursor just past the colon, where skip_any_value() expects a value on its next turn.
void read_key_and_colon(JsonReader& r) {
  if (r.peek_nonws() != '"') r.fail_at_peek("key must be a string");
  r.advance();
  (void)r.read_string_body();
  r.expect(':', "expected `:`", "EOF while parsing an object");
}

}  // namespace

// For [1,{"a":[]}] the stack grows to '[' and then '{'; the inner [] is never pushed, and the two
// closers empty the stack again, which ends the walk.
void skip_any_value(JsonReader& r) {
  // The open containers, innermost last: '[' or '{'.
  std::vector<char> open;
  for (;;) {
    // A value is expected at the cursor.
    int c = peek_value_start(r);
    if (c == '[' || c == '{') {
      r.advance();
      char close = c == '[' ? ']' : '}';
      int d = r.peek_nonws();
      if (d < 0)
        r.fail_at_peek(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      // The character was only peeked, so a list's first element is still at the cursor for the
      // next turn; an object must get past its first key before that.
      if (d != close) {
        open.push_back(static_cast<char>(c));
        if (c == '{') read_key_and_colon(r);
        continue;
      }
      r.advance();  // an empty container is a complete value
    } else {
      (void)r.read_value();  // a scalar
    }
    // After a complete value: close containers until one expects a further element.
    for (;;) {
      // With nothing open, the value just finished was the one asked for; what follows it is left
      // to the caller.
      if (open.empty()) return;
      bool list = open.back() == '[';
      char close = list ? ']' : '}';
      int d = r.peek_nonws();
      if (d < 0) r.fail_at_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
      if (d == close) {
        r.advance();
        open.pop_back();
        continue;
      }
      if (d != ',') r.fail_at_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
      r.advance();
      int e = r.peek_nonws();
      if (e < 0) r.fail_at_peek("EOF while parsing a value");
      // Looking past the comma here refuses [1,] before the outer loop would take the closer for a
      // value.
      if (e == close) r.fail_at_peek("trailing comma");
      if (!list) read_key_and_colon(r);
      break;
    }
  }
}

void fail_extra_elements(JsonReader& r, bool& first, size_t n, std::string_view expected) {
  do {
    skip_any_value(r);
    ++n;
  } while (next_array_element(r, first));
  fail_invalid_length(r, n, expected);
}

// ---- RecordReader ----

RecordReader::RecordReader(JsonReader& r, std::string_view type_name,
                           std::span<const std::string_view> fields, size_t min_array_len)
    : r_(r),
      type_name_(type_name),
      fields_(fields),
      min_array_len_(min_array_len),
      array_len_(fields.size()) {
  int c = peek_value_start(r_);
  if (c != '{' && c != '[') r_.fail_invalid_type(type_name_);
  array_ = c == '[';
  r_.enter();
  r_.advance();
}

// In either form the caller must read the value of the returned field before calling again. With
// two fields and a minimum of 1, [5] yields 0 and then -1, [] is refused, and [5,6,7] is refused
// on the third call with a counted length of 3.
int RecordReader::next_field() {
  // Once the end was met, further calls must not touch the cursor, which now stands behind the
  // record.
  if (done_) return -1;
  if (!array_) {
    for (;;) {
      if (!next_object_key(r_, first_, key_)) {
        done_ = true;
        return -1;
      }
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i] != key_) continue;
        if (has(static_cast<int>(i))) fail_duplicate_field(r_, fields_[i]);
        seen_ |= uint32_t{1} << i;
        return static_cast<int>(i);
      }
      skip_any_value(r_);
    }
  }
  if (!next_array_element(r_, first_)) {
    done_ = true;
    if (static_cast<size_t>(position_) < min_array_len_) {
      fail_invalid_length(r_, static_cast<size_t>(position_),
                          fmt::format("{} with {} elements", type_name_, array_len_));
    }
    return -1;
  }
  // finish_array() does not come back, so the position stays below array_len_ when it is marked as
  // seen.
  if (static_cast<size_t>(position_) == array_len_) finish_array();
  seen_ |= uint32_t{1} << position_;
  return position_++;
}

// An element beyond the last field: count the whole array, then refuse it.
void RecordReader::finish_array() {
  fail_extra_elements(r_, first_, array_len_,
                      fmt::format("{} with {} elements", type_name_, array_len_));
}

void RecordReader::require_first(int n) {
  for (int i = 0; i < n; ++i) {
    if (!has(i)) fail_missing(i);
  }
}

// With `allow_empty_object`, "A", {"A":null} and {"A":{}} all give the index of A. An object with
// a second key fails at the closing brace, and an empty outer object fails for want of a key.
size_t read_unit_variant(JsonReader& r, std::span<const std::string_view> variants,
                         std::string_view expected, bool allow_empty_object) {
  auto lookup = [&](const std::string& name) {
    for (size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) return i;
    }
    fail_unknown_variant(r, name, variants);
  };
  int c = peek_value_start(r);
  if (c == '"') return lookup(r.read_string());
  if (c != '{') r.fail_invalid_type(expected);
  r.enter();
  r.advance();
  if (r.peek_nonws() != '"') r.fail_at_peek("key must be a string");
  r.advance();
  size_t index = lookup(r.read_string_body());
  r.expect(':', "expected `:`", "EOF while parsing an object");
  if (!consume_null(r)) {
    if (!allow_empty_object || r.peek_nonws() != '{') r.fail_invalid_type("unit variant");
    // The inner braces take their own nesting level and give it back before the outer object is
    // closed.
    r.enter();
    r.advance();
    r.expect('}', "invalid type: map, expected unit variant", "EOF while parsing an object");
    r.leave();
  }
  r.expect('}', "expected `}`", "EOF while parsing an object");
  r.leave();
  return index;
}

}  // namespace qv
