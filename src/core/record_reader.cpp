#include "core/record_reader.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "common/json_value.h"

namespace qv {

namespace {

bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

int peek_value_start(JsonReader& r) {
  int c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing a value");
  return c;
}

// Reads an integer token and checks it against [0, max]; `type` names the field's type.
uint64_t read_unsigned(JsonReader& r, uint64_t max, std::string_view type) {
  if (!starts_number(peek_value_start(r))) r.fail_invalid_type(type);
  JsonValue v = r.read_value();
  switch (v.num_kind()) {
    case JsonValue::NumKind::UInt:
      if (*v.as_u64() <= max) return *v.as_u64();
      [[fallthrough]];
    case JsonValue::NumKind::Int:
      r.fail(fmt::format("invalid value: {}, expected {}", describe_json_value(v), type));
    case JsonValue::NumKind::Float:
      break;
  }
  r.fail(fmt::format("invalid type: {}, expected {}", describe_json_value(v), type));
}

void read_key_and_colon(JsonReader& r) {
  if (r.peek_nonws() != '"') r.fail_at_peek("key must be a string");
  r.advance();
  (void)r.read_string_body();
  r.expect(':', "expected `:`", "EOF while parsing an object");
}

}  // namespace

void fail_missing_field(JsonReader& r, std::string_view key) {
  r.fail(fmt::format("missing field `{}`", key));
}

void fail_duplicate_field(JsonReader& r, std::string_view key) {
  r.fail(fmt::format("duplicate field `{}`", key));
}

void fail_invalid_length(JsonReader& r, size_t n, std::string_view expected) {
  r.fail(fmt::format("invalid length {}, expected {}", n, expected));
}

void fail_unknown_variant(JsonReader& r, std::string_view name,
                          std::span<const std::string_view> variants) {
  std::string list;
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", variants[i]);
  }
  r.fail(fmt::format("unknown variant `{}`, expected one of {}", name, list));
}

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
      if (e == close) r.fail_at_peek("trailing comma");
      if (!list) read_key_and_colon(r);
      break;
    }
  }
}

uint64_t read_u64(JsonReader& r) {
  return read_unsigned(r, std::numeric_limits<uint64_t>::max(), "u64");
}

uint32_t read_u32(JsonReader& r) {
  return static_cast<uint32_t>(read_unsigned(r, std::numeric_limits<uint32_t>::max(), "u32"));
}

double read_f64(JsonReader& r) {
  if (!starts_number(peek_value_start(r))) r.fail_invalid_type("f64");
  return r.read_value().as_f64();
}

bool read_bool(JsonReader& r) {
  int c = peek_value_start(r);
  if (c != 't' && c != 'f') r.fail_invalid_type("a boolean");
  return r.read_value().as_bool();
}

bool consume_null(JsonReader& r) {
  if (r.peek_nonws() != 'n') return false;
  (void)r.read_value();
  return true;
}

// ---- RecordReader ----

RecordReader::RecordReader(JsonReader& r, std::string_view type_name,
                           std::span<const std::string_view> fields, size_t min_array_len)
    : r_(r), type_name_(type_name), fields_(fields), min_array_len_(min_array_len) {
  int c = peek_value_start(r_);
  if (c != '{' && c != '[') r_.fail_invalid_type(type_name_);
  array_ = c == '[';
  r_.enter();
  r_.advance();
}

int RecordReader::next_field() {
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
                          fmt::format("{} with {} elements", type_name_, fields_.size()));
    }
    return -1;
  }
  if (static_cast<size_t>(position_) == fields_.size()) finish_array();
  seen_ |= uint32_t{1} << position_;
  return position_++;
}

// An element beyond the last field: count the whole array, then refuse it.
void RecordReader::finish_array() {
  size_t n = fields_.size();
  do {
    skip_any_value(r_);
    ++n;
  } while (next_array_element(r_, first_));
  fail_invalid_length(r_, n, fmt::format("{} with {} elements", type_name_, fields_.size()));
}

void RecordReader::require_first(int n) {
  for (int i = 0; i < n; ++i) {
    if (!has(i)) fail_missing(i);
  }
}

// ---- arrays and objects ----

void open_array(JsonReader& r, std::string_view expected) {
  if (peek_value_start(r) != '[') r.fail_invalid_type(expected);
  r.enter();
  r.advance();
}

bool next_array_element(JsonReader& r, bool& first) {
  int c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing a list");
  if (c == ']') {
    r.advance();
    r.leave();
    return false;
  }
  if (!first) {
    if (c != ',') r.fail_at_peek("expected `,` or `]`");
    r.advance();
    c = r.peek_nonws();
    if (c < 0) r.fail_at_peek("EOF while parsing a value");
    if (c == ']') r.fail_at_peek("trailing comma");
  }
  first = false;
  return true;
}

void open_object(JsonReader& r, std::string_view expected) {
  if (peek_value_start(r) != '{') r.fail_invalid_type(expected);
  r.enter();
  r.advance();
}

bool next_object_key(JsonReader& r, bool& first, std::string& key) {
  int c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing an object");
  if (c == '}') {
    r.advance();
    r.leave();
    return false;
  }
  if (!first) {
    if (c != ',') r.fail_at_peek("expected `,` or `}`");
    r.advance();
    c = r.peek_nonws();
    if (c < 0) r.fail_at_peek("EOF while parsing a value");
    if (c == '}') r.fail_at_peek("trailing comma");
  }
  first = false;
  if (c != '"') r.fail_at_peek("key must be a string");
  r.advance();
  key = r.read_string_body();
  r.expect(':', "expected `:`", "EOF while parsing an object");
  return true;
}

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
