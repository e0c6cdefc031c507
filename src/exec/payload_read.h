// Reads of stored payloads for the executor: one or several top-level fields straight from
// the stored bytes (qvbin or JSON text) without decoding the document, many payloads in a
// few coalesced reads, the head and tail of a very large payload, and the splice of one
// top-level member into a JSON text. Filters, sorts, projection and grouping use them.
// Stored payloads: first byte 1 holds no document, 2 is qvbin, 3 JSON text behind a check
// (read as its text once the check holds, as damage otherwise), anything else JSON text.
// Every field read here is a top-level member; nested members and bytes inside strings
// never match.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"

namespace qv {

class Database;
class MemberFinder;
struct PayloadLocation;

// Node id -> the stored payload bytes (raw qvbin or JSON text).
using PayloadBatch = absl::flat_hash_map<uint64_t, std::string>;

// Prefetch coalescing: a run grows by the next payload while the gap is at most
// kPrefetchGap bytes and the run spans at most kPrefetchSpan bytes.
inline constexpr uint64_t kPrefetchGap = 16384;
inline constexpr uint64_t kPrefetchSpan = 33554432;
// payload_head_tail reads a head and a tail of a payload longer than their sum.
inline constexpr uint64_t kHeadBytes = 512;
inline constexpr uint64_t kTailBytes = 16384;

// A field name that is read as a top-level member by name: no "__", no "->", none of
// '*', '(' and ')'. The empty name is plain.
bool is_plain_field(std::string_view field);

// The document of a node, decoded; none when it has no readable payload.
std::optional<JsonValue> node_document(const Database& db, uint64_t id);

// The compact JSON text of the document stored at `loc` appended to `out`, written straight
// from the stored bytes (JSON text or qvbin) without decoding them into a value: the text
// write_json_value gives for node_document's value. False, with `out` as it was, for the
// no-value record and bytes that do not read: the caller asks node_document, which tells
// those apart (and refuses damage).
bool payload_document_text(const Database& db, const PayloadLocation& loc, std::string& out);

// The value texts of the named top-level members of stored bytes that are JSON text:
// found[k] for names[k] (found as long as names), the last occurrence of the name, or no
// data() when there is none. The values are not read. False for the other stored forms and
// for text that is not an object text by the member walk; `scratch` decodes escaped keys.
// A scan passes `finder`, the names prepared once (json_member_find.h).
bool text_member_values(std::string_view bytes, std::span<const std::string> names,
                        std::span<std::string_view> found, std::string& scratch,
                        const MemberFinder* finder = nullptr);

// The values of the named top-level members of a JSON object text; names not present are
// absent. Only the members' own values are parsed. A text that is not an object gives none.
absl::flat_hash_map<std::string, JsonValue> extract_payload_fields(
    std::string_view text, std::span<const std::string> names);
// The value of one member's JSON text (as the JSON reader reads it); none when it is not a
// JSON value.
std::optional<JsonValue> parse_member_value(std::string_view text);
// One top-level field of stored bytes into `out`: absent for the no-value record and for a
// missing field. False, with `out` absent, when the bytes cannot be read this way: text that
// is not an object text, the no-value tag on more than one byte, a qvbin document that fails
// its checks (one whose field table lacks the name is not read). Such bytes are damage or a
// value that is not an object: the caller asks Database::payload_value, which tells them apart.
bool payload_field_into(const Database& db, std::string_view bytes, std::string_view field,
                        std::optional<JsonValue>& out, const MemberFinder* finder = nullptr);
// The value text of one top-level field of stored JSON text, as payload_field_into finds it
// (no data() when the field is missing), for a reader that tests the text itself. False for
// any other payload (qvbin, the no-value record, empty bytes) and a text that is not an
// object text: payload_field_into decides those.
bool payload_member_text(std::string_view bytes, std::string_view field,
                         std::string_view& value, const MemberFinder* finder = nullptr);
// The number a member's value text reads as, as the value's as_f64 gives it: the plain
// integers, decimals and exponents that parse_member_value reads without the JSON reader.
// None for every other text, and for an integer no double holds exactly (beyond 2^53):
// parse_member_value then decides.
std::optional<double> number_text_f64(std::string_view text);
// The field as payload_field_into gives it; absent also for bytes that cannot be read.
std::optional<JsonValue> payload_field(const Database& db, std::string_view bytes,
                                       std::string_view field);
// The named top-level fields of stored bytes into out[k] for names[k] (out as long as
// names); each absent as payload_field_into gives it, and false as it gives false.
bool payload_fields_into(const Database& db, std::string_view bytes,
                         std::span<const std::string> names,
                         std::span<std::optional<JsonValue>> out,
                         const MemberFinder* finder = nullptr);
// The named top-level fields that the stored bytes hold.
absl::flat_hash_map<std::string, JsonValue> payload_fields(const Database& db,
                                                           std::string_view bytes,
                                                           std::span<const std::string> names);

// The stored bytes of the ids that have a payload, read in offset order in coalesced runs;
// a run that cannot be read is read document by document (as JSON text).
PayloadBatch prefetch_payloads(const Database& db, std::span<const uint64_t> ids);

// The last n bytes of the node's payload in place (the whole payload when shorter); none
// when the store cannot hand out views, the node has no payload or its payload is a checked
// text record (read whole, with its check).
std::optional<std::string_view> payload_tail_slice(const Database& db, uint64_t id, uint64_t n);
// (head, tail) of the node's payload: for one longer than kHeadBytes + kTailBytes the raw
// first and last bytes, else (and for a checked text record) the whole document as JSON
// text twice.
std::optional<std::pair<std::string, std::string>> payload_head_tail(const Database& db,
                                                                     uint64_t id);

// The text with the top-level member `name` set to the JSON text `value`: the last
// top-level occurrence is replaced, else the member is added before the closing brace.
// The name is written escaped. None when the text is not an object text.
std::optional<std::string> splice_payload_field(std::string_view text, std::string_view name,
                                                std::string_view value);

}  // namespace qv
