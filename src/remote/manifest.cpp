#include "remote/manifest.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "common/json_reader.h"

namespace qv {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// An unsigned integer field: a JSON integer without fraction or exponent, at most `max`.
uint64_t read_unsigned(JsonReader& r, uint64_t max, std::string_view type_name) {
  int c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) r.fail_invalid_type(type_name);
  JsonValue v = r.read_value();
  if (v.is_u64()) {
    uint64_t u = *v.as_u64();
    if (u > max) r.fail(fmt::format("invalid value: integer `{}`, expected {}", u, type_name));
    return u;
  }
  if (v.is_i64()) {
    r.fail(fmt::format("invalid value: {}, expected {}", describe_json_value(v), type_name));
  }
  r.fail(fmt::format("invalid type: {}, expected {}", describe_json_value(v), type_name));
}

uint32_t read_u32(JsonReader& r) {
  return static_cast<uint32_t>(read_unsigned(r, std::numeric_limits<uint32_t>::max(), "u32"));
}
uint64_t read_u64(JsonReader& r) {
  return read_unsigned(r, std::numeric_limits<uint64_t>::max(), "u64");
}

// Reads a record of N fields at the cursor in either of its two forms, calling
// read_field(r, i) for the value of field i. `record` is the record's name ("Manifest").
template <size_t N, class ReadField>
void read_record(JsonReader& r, std::string_view record,
                 const std::array<std::string_view, N>& fields, ReadField read_field) {
  int c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing a value");
  if (c == '{') {
    r.enter();
    r.advance();
    std::array<bool, N> seen{};
    bool first = true;
    for (;;) {
      c = r.peek_nonws();
      if (c < 0) r.fail_at_peek("EOF while parsing an object");
      if (c == '}') {
        r.advance();
        break;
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
      std::string key = r.read_string_body();
      size_t index = N;
      for (size_t i = 0; i < N; ++i) {
        if (fields[i] == key) index = i;
      }
      if (index < N && seen[index]) r.fail(fmt::format("duplicate field `{}`", key));
      r.expect(':', "expected `:`", "EOF while parsing an object");
      if (index == N) {
        r.skip_value();
      } else {
        read_field(r, index);
        seen[index] = true;
      }
    }
    r.leave();
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i]) r.fail(fmt::format("missing field `{}`", fields[i]));
    }
    return;
  }
  if (c == '[') {
    r.enter();
    r.advance();
    for (size_t i = 0; i < N; ++i) {
      c = r.peek_nonws();
      if (c < 0) r.fail_at_peek("EOF while parsing a list");
      if (c == ']') {
        r.advance();
        r.fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, record, N));
      }
      if (i > 0) {
        if (c != ',') r.fail_at_peek("expected `,` or `]`");
        r.advance();
        c = r.peek_nonws();
        if (c < 0) r.fail_at_peek("EOF while parsing a value");
        if (c == ']') r.fail_at_peek("trailing comma");
      }
      read_field(r, i);
    }
    c = r.peek_nonws();
    if (c < 0) r.fail_at_peek("EOF while parsing a list");
    if (c != ']') {
      if (c == ',') {
        r.advance();
        if (r.peek_nonws() == ']') r.fail_at_peek("trailing comma");
      }
      r.fail_at_peek("trailing characters");
    }
    r.advance();
    r.leave();
    return;
  }
  r.fail_invalid_type(fmt::format("struct {}", record));
}

constexpr std::array<std::string_view, 4> kManifestFields = {"version", "generation", "segments",
                                                             "created_unix"};
constexpr std::array<std::string_view, 3> kSegmentFields = {"name", "size", "crc32"};

Segment read_segment(JsonReader& r) {
  Segment s;
  read_record(r, "Segment", kSegmentFields, [&](JsonReader& rr, size_t i) {
    switch (i) {
      case 0:
        s.name = rr.read_string();
        break;
      case 1:
        s.size = read_u64(rr);
        break;
      default:
        s.crc32 = read_u32(rr);
    }
  });
  return s;
}

}  // namespace

std::vector<Segment> read_segment_manifest(JsonReader& r) {
  int c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing a value");
  if (c != '[') r.fail_invalid_type("a sequence");
  r.enter();
  r.advance();
  std::vector<Segment> out;
  for (bool first = true;; first = false) {
    c = r.peek_nonws();
    if (c < 0) r.fail_at_peek("EOF while parsing a list");
    if (c == ']') {
      r.advance();
      break;
    }
    if (!first) {
      if (c != ',') r.fail_at_peek("expected `,` or `]`");
      r.advance();
      c = r.peek_nonws();
      if (c < 0) r.fail_at_peek("EOF while parsing a value");
      if (c == ']') r.fail_at_peek("trailing comma");
    }
    out.push_back(read_segment(r));
  }
  r.leave();
  return out;
}

Manifest read_manifest(std::string_view bytes) {
  JsonReader r(bytes);
  Manifest m;
  read_record(r, "Manifest", kManifestFields, [&](JsonReader& rr, size_t i) {
    switch (i) {
      case 0:
        m.version = read_u32(rr);
        break;
      case 1:
        m.generation = read_u64(rr);
        break;
      case 2:
        m.segments = read_segment_manifest(rr);
        break;
      default:
        m.created_unix = read_u64(rr);
    }
  });
  r.finish();
  return m;
}

const Segment* find_segment(const Manifest& manifest, std::string_view name) {
  for (const Segment& s : manifest.segments) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace qv
