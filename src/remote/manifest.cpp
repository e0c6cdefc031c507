/*
 * Decodes the JSON manifest and its segment list, taking each record either as an object or as an
 * array of values. One template handles both forms and passes a field index to a lambda, which
 * reads the value straight into the matching struct member. The name arrays and the switch cases
 * must therefore keep the same order.
 */
#include "remote/manifest.h"

#include <fmt/format.h>

#include <array>

#include "common/json_reader.h"

namespace qv {

namespace {

// Reads a record of N fields at the cursor in either of its two forms, calling
// read_field(i) for the value of field i. `record` is the record's name ("Manifest").
template <size_t N, class ReadField>
void read_record(JsonReader& r, std::string_view record,
                 const std::array<std::string_view, N>& fields, ReadField read_field) {
  int c = peek_value_start(r);
  if (c == '{') {
    read_record_members(r, fields, read_field);
    return;
  }
  if (c != '[') r.fail_invalid_type(fmt::format("struct {}", record));
  r.enter();
  r.advance();
  bool first = true;
  for (size_t i = 0; i < N; ++i) {
    // An array that ends early is refused with the number of values found: a Segment given as
    // ["payloads.bin", 5] stops at i = 2.
    if (!next_array_element(r, first)) {
      fail_invalid_length(r, i, fmt::format("struct {} with {} elements", record, N));
    }
    read_field(i);
  }
  close_fixed_array(r);
}

// The order is also the meaning of the array form: [1, 7, [], 50] gives version 1, generation 7,
// no segments and created_unix 50.
constexpr std::array<std::string_view, 4> kManifestFields = {"version", "generation", "segments",
                                                             "created_unix"};
constexpr std::array<std::string_view, 3> kSegmentFields = {"name", "size", "crc32"};

Segment read_segment(JsonReader& r) {
  Segment s;
  read_record(r, "Segment", kSegmentFields, [&](size_t i) {
    switch (i) {
      case 0:
        s.name = r.read_string();
        break;
      case 1:
        s.size = read_u64(r);
        break;
      default:
        s.crc32 = read_u32(r);
    }
  });
  return s;
}

}  // namespace

std::vector<Segment> read_segment_manifest(JsonReader& r) { return read_list(r, read_segment); }

Manifest read_manifest(std::string_view bytes) {
  JsonReader r(bytes);
  Manifest m;
  read_record(r, "Manifest", kManifestFields, [&](size_t i) {
    switch (i) {
      case 0:
        m.version = read_u32(r);
        break;
      case 1:
        m.generation = read_u64(r);
        break;
      case 2:
        m.segments = read_segment_manifest(r);
        break;
      default:
        m.created_unix = read_u64(r);
    }
  });
  r.finish();
  return m;
}

// The pointer refers into manifest.segments, so it holds only while the manifest lives and that
// vector is unchanged.
const Segment* find_segment(const Manifest& manifest, std::string_view name) {
  for (const Segment& s : manifest.segments) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace qv
