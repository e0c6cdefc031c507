// A validating single pass over a JSON text that builds no value. It accepts exactly the
// texts parse_json accepts (same grammar, nesting budget, string, escape and UTF-8 rules,
// numbers that overflow a double refused) and reports where the top-level members of an
// object document lie. Document put uses it to store a text without parsing it into a
// JsonValue when no index needs the value; for a refused text the caller runs parse_json
// to obtain the reader's own error message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv {

// Where the writer of an object text put the top-level members a document put reads, kept
// so that the put need not scan the text again to find them: the value spans [begin, end)
// of kKeys' members, and whether some member's value is an object. An absent member has
// end 0 and, as begin, where a member of its name would go among the others in byte order
// of their keys as written: the opening quote of the first member whose key sorts after it,
// else the closing brace. Kept only for a compact object text its writer built itself,
// valid JSON, that writes each member once, "_collection" among them as a string, its
// members in ascending order of their decoded keys.
struct WrittenMembers {
  static constexpr std::array<std::string_view, 4> kKeys = {"_updated_unix", "_created_unix",
                                                            "_id", "_key"};
  struct Span {
    uint32_t begin = 0;
    uint32_t end = 0;
    bool operator==(const Span&) const = default;
  };
  std::array<Span, kKeys.size()> spans{};
  bool object_member = false;
  // Set by a writer that knows no member's value is an array or an object: the text nests
  // one level deep. Unset says nothing.
  bool flat = false;
  bool operator==(const WrittenMembers&) const = default;
};

// One top-level member of an object document.
struct JsonScanMember {
  // The key's bytes between its quotes, escapes not decoded (see `key_escaped`).
  std::string_view raw_key;
  bool key_escaped = false;
  // The value's text: [value_begin, value_end) of the document.
  size_t value_begin = 0;
  size_t value_end = 0;
};

// The shape of an accepted document.
struct JsonScanShape {
  bool is_object = false;
  // For an object document: the position of its closing brace, and whether it has members.
  size_t close = 0;
  bool has_members = false;
};

// The member callback: called once per top-level member of an object document, in text
// order, before the scan has finished (a later refusal of the text is still possible).
using JsonScanMemberFn = void (*)(void* context, const JsonScanMember& member);

// Scans `text`; none when parse_json would refuse it.
std::optional<JsonScanShape> scan_json(std::string_view text, JsonScanMemberFn on_member,
                                       void* context);

template <class F>
std::optional<JsonScanShape> scan_json(std::string_view text, F&& on_member) {
  using Fn = std::remove_reference_t<F>;
  return scan_json(
      text, [](void* ctx, const JsonScanMember& m) { (*static_cast<Fn*>(ctx))(m); },
      const_cast<void*>(static_cast<const void*>(&on_member)));
}

// The instruction sets the scan is compiled for, each with the same answers: scan_json runs
// the widest one the processor has. Naming one is for tests and benchmarks, which hold each
// to the plain machine-word kernel.
enum class JsonScanKernel { Word, Sse2, Avx2 };
bool json_scan_kernel_available(JsonScanKernel kernel);
// As scan_json, with the given kernel; std::invalid_argument when it is not available.
std::optional<JsonScanShape> scan_json_with(JsonScanKernel kernel, std::string_view text,
                                            JsonScanMemberFn on_member, void* context);

// The scan's own steps, for other single passes that must accept exactly what it accepts.
// With p just past an opening quote: the position just past the closing quote, or null for
// a string the reader refuses; `escaped` is set when a backslash is met.
const char* scan_json_string(const char* p, const char* end, bool* escaped);
// The number at p (its first byte is '-' or a digit): the position past it, or null when
// the reader refuses it, for its syntax or because it overflows a double.
const char* scan_json_number(const char* p, const char* end);

// The decoded text of a string token of an accepted document (`token` includes its
// quotes). Tokens without escapes are returned in place; others are decoded into `scratch`.
std::string_view decode_json_string_token(std::string_view token, std::string& scratch);

}  // namespace qv
