// "manifest.json": the publisher's list of the objects of a database published to an object
// store, with their sizes. The system only reads it; opening a remote database fetches it
// first, takes the sizes it needs and drops it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class JsonReader;

struct Segment {
  std::string name;  // relative to the key prefix, e.g. "payloads.bin"
  uint64_t size = 0;
  uint32_t crc32 = 0;  // CRC-32 (IEEE) of the object; 0 means none listed

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct Manifest {
  uint32_t version = 0;
  uint64_t generation = 0;
  std::vector<Segment> segments;  // in the publisher's order; names may repeat
  uint64_t created_unix = 0;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads the whole of `bytes` as a Manifest: an object with the four keys (others are
// skipped; a repeated key, a missing key or a value out of its field's range is refused) or
// an array of the four values in declaration order. Throws JsonError with its position.
Manifest read_manifest(std::string_view bytes);

// Reads the value of `segments` at the cursor: an array of Segment, each an object or a
// [name, size, crc32] array.
std::vector<Segment> read_segment_manifest(JsonReader& r);

// The first segment named exactly `name`, or nullptr. Where a name is listed twice the first
// entry holds (the size of "payloads.bin" is taken from it).
const Segment* find_segment(const Manifest& manifest, std::string_view name);

}  // namespace qv
