// Canonical JSON text straight from stored bytes: the text write_json_value gives for the
// value parse_json reads, produced in one pass without building that value. Query results
// hand out each document as text, and parsing a stored text into a JsonValue only to write
// it out again was most of the cost of returning rows. The qvbin form has its own writer
// beside its decoder (storage/qvbin.h); both order an object's members with the helper here.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// Appends to `out` the compact text of the value that parse_json(text) reads: keys in
// ascending byte order with the last of a repeated key kept, strings with the writer's
// escapes, integers as read, other numbers in the float form, no whitespace. False when
// parse_json would refuse the text; `out` then holds an unspecified tail past its old size,
// which the caller cuts off.
bool write_canonical_json(std::string_view text, std::string& out);

// One object member already written into a buffer: its decoded key, and the bytes
// [begin, end) of `"key":value`.
struct WrittenMember {
  std::string_view key;
  size_t begin = 0;
  size_t end = 0;
};

// True when the members' keys are strictly ascending: the written text is already in order.
bool members_in_order(std::span<const WrittenMember> members);

// Rewrites out[from, end) — the members, in text order, separated by commas — so that they
// stand in ascending key order, of a repeated key only the last, comma-separated. The spans
// must lie in out[from, end) in order; the buffer ends where the last member ends.
void order_written_members(std::string& out, size_t from, std::span<WrittenMember> members);

}  // namespace qv
