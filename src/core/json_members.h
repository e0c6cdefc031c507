// Reads and rewrites the top-level members of a JSON object text in place, without
// parsing or re-serialising it: put sets its system keys this way, so the caller's member
// order, spacing and number spelling survive. Only top-level members are seen; members of
// nested objects and bytes inside strings are never matched.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_skip.h"

namespace qv {

// One top-level member: its decoded key and the extent of its value's text.
struct MemberSpan {
  std::string_view key;
  size_t value_begin = 0;
  size_t value_end = 0;
};

// Where an object text's members are: `close` is the position of its closing brace.
struct ObjectShape {
  size_t close = 0;
  bool has_members = false;
};

// Calls on_member(const MemberSpan&) for each top-level member in text order. None when
// the text is not an object text (nothing but whitespace may surround it).
template <class F>
std::optional<ObjectShape> scan_object_members(std::string_view text, F&& on_member);

// The value text of the last top-level member named `key`, or none.
std::optional<std::string_view> find_top_level_member(std::string_view text, std::string_view key);

struct MemberEdit {
  std::string_view key;
  std::string_view value;  // JSON text of the new value
  // Set by a caller that knows the key needs no escape (put's system keys): it is then
  // written as it is, without a look at its bytes.
  bool key_is_plain = false;
};

// Sets each edited member: the value of the key's last top-level occurrence is replaced;
// a key without one is added before the closing brace as "key":value, in edit order,
// after a comma when the object already has members. Other bytes stay as they were.
// None when the text is not an object text.
std::optional<std::string> set_top_level_members(std::string_view text,
                                                 std::span<const MemberEdit> edits);

// ---- splicing into a caller's buffer ----
// Put writes the spliced text straight into the payload store: first the plan (where each
// edit lands), then the exact size, then the bytes. The result is what
// set_top_level_members gives for the same text and edits.

inline constexpr size_t kMaxMemberEdits = 8;

struct SplicePlan {
  struct Hit {
    size_t begin = 0, end = 0;  // the value text of the key's last top-level occurrence
    bool found = false;
  };
  size_t close = 0;  // the object's closing brace
  bool has_members = false;
  std::array<Hit, kMaxMemberEdits> hits{};
};

// The plan for `edits` (at most kMaxMemberEdits) from a scan of the text's top-level
// members; none when the text is not an object text.
std::optional<SplicePlan> plan_member_edits(std::string_view text,
                                            std::span<const MemberEdit> edits);
// The length of the spliced text.
size_t spliced_size(std::string_view text, const SplicePlan& plan,
                    std::span<const MemberEdit> edits);
// Writes the spliced text, exactly spliced_size bytes, to `out`.
void write_spliced(std::string_view text, const SplicePlan& plan, std::span<const MemberEdit> edits,
                   char* out);
// Writes the spliced text over `text` itself (its `size` bytes), left to right, when no
// byte lands before it has been read: the result is no longer than the text, and no
// replaced value grows past the bytes an earlier one gave back. True then, with the new
// length (spliced_size) in `out_size`; false with nothing written otherwise. The edits' bytes
// must lie outside the text.
bool write_spliced_in_place(char* text, size_t size, const SplicePlan& plan,
                            std::span<const MemberEdit> edits, size_t& out_size);

// ---- implementation of the template ----

namespace json_members_detail {
constexpr size_t kBad = std::string_view::npos;
// Put and UPDATE scan every document they rewrite: the steps of a scan are inline.
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
QV_JSON_SKIP_INLINE size_t skip_ws(std::string_view t, size_t i) { return json_skip_detail::skip_space(t, i); }
// From an opening quote to just past its closing quote; `escaped` tells whether a
// backslash was met on the way. The skips run a vector of bytes at a time.
QV_JSON_SKIP_INLINE size_t skip_string(std::string_view t, size_t i, bool& escaped) {
  return skip_json_string_body(t, i + 1, &escaped).value_or(kBad);
}
QV_JSON_SKIP_INLINE size_t skip_string(std::string_view t, size_t i) {
  return skip_json_string_body(t, i + 1, nullptr).value_or(kBad);
}
QV_JSON_SKIP_INLINE size_t skip_value(std::string_view t, size_t i) {
  return skip_json_value(t, i).value_or(kBad);
}
// The key between quotes at [begin, end), which holds escapes: decoded into `scratch`.
std::optional<std::string_view> decode_key(std::string_view t, size_t begin, size_t end,
                                           std::string& scratch);
}  // namespace json_members_detail

template <class F>
std::optional<ObjectShape> scan_object_members(std::string_view t, F&& on_member) {
  using namespace json_members_detail;
  size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ObjectShape shape;
  std::string scratch;
  i = skip_ws(t, i + 1);
  if (i < t.size() && t[i] == '}') {
    shape.close = i;
  } else {
    while (true) {
      if (i >= t.size() || t[i] != '"') return std::nullopt;
      bool escaped = false;
      size_t key_end = skip_string(t, i, escaped);
      if (key_end == kBad) return std::nullopt;
      std::optional<std::string_view> key = t.substr(i + 1, key_end - i - 2);
      if (escaped) key = decode_key(t, i, key_end, scratch);
      if (!key) return std::nullopt;
      i = skip_ws(t, key_end);
      if (i >= t.size() || t[i] != ':') return std::nullopt;
      i = skip_ws(t, i + 1);
      if (i >= t.size()) return std::nullopt;
      size_t value_end = skip_value(t, i);
      if (value_end == kBad) return std::nullopt;
      on_member(MemberSpan{*key, i, value_end});
      shape.has_members = true;
      i = skip_ws(t, value_end);
      if (i >= t.size()) return std::nullopt;
      if (t[i] == '}') {
        shape.close = i;
        break;
      }
      if (t[i] != ',') return std::nullopt;
      i = skip_ws(t, i + 1);
    }
  }
  if (skip_ws(t, shape.close + 1) != t.size()) return std::nullopt;
  return shape;
}

}  // namespace qv
