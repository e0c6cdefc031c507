#include "core/json_members.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace qv {

namespace json_members_detail {

std::optional<std::string_view> decode_key(std::string_view t, size_t begin, size_t end,
                                           std::string& scratch) {
  try {
    JsonValue v = parse_json(t.substr(begin, end - begin));
    if (!v.is_string()) return std::nullopt;
    scratch = std::move(v.as_string());
  } catch (const JsonError&) {
    return std::nullopt;
  }
  return std::string_view(scratch);
}

}  // namespace json_members_detail

std::optional<std::string_view> find_top_level_member(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  bool ok = scan_object_members(text, [&](const MemberSpan& m) {
              if (m.key == key) found = text.substr(m.value_begin, m.value_end - m.value_begin);
            }).has_value();
  if (!ok) return std::nullopt;
  return found;
}

std::optional<std::string> set_top_level_members(std::string_view text,
                                                 std::span<const MemberEdit> edits) {
  constexpr size_t kMaxEdits = 8;
  if (edits.size() > kMaxEdits) fatal("quorvel: too many member edits in one splice");
  struct Hit {
    size_t begin = 0, end = 0;
    bool found = false;
  };
  std::array<Hit, kMaxEdits> hits{};
  std::optional<ObjectShape> shape = scan_object_members(text, [&](const MemberSpan& m) {
    for (size_t e = 0; e < edits.size(); ++e) {
      // A repeated key: the last occurrence is the one a reader keeps, so it is replaced.
      if (m.key == edits[e].key) hits[e] = Hit{m.value_begin, m.value_end, true};
    }
  });
  if (!shape) return std::nullopt;

  std::array<size_t, kMaxEdits> order{};
  size_t n_found = 0;
  size_t added_len = 0;
  for (size_t e = 0; e < edits.size(); ++e) {
    if (hits[e].found) {
      order[n_found++] = e;
      added_len += edits[e].value.size();
    } else {
      added_len += edits[e].key.size() + edits[e].value.size() + 4;
    }
  }
  // A handful of edits: an insertion sort by position.
  for (size_t k = 1; k < n_found; ++k) {
    for (size_t j = k; j > 0 && hits[order[j]].begin < hits[order[j - 1]].begin; --j) {
      std::swap(order[j], order[j - 1]);
    }
  }

  std::string out;
  out.reserve(text.size() + added_len);
  size_t pos = 0;
  for (size_t k = 0; k < n_found; ++k) {
    const Hit& h = hits[order[k]];
    out.append(text, pos, h.begin - pos);
    out.append(edits[order[k]].value);
    pos = h.end;
  }
  out.append(text, pos, shape->close - pos);
  bool has_members = shape->has_members;
  for (size_t e = 0; e < edits.size(); ++e) {
    if (hits[e].found) continue;
    if (has_members) out.push_back(',');
    write_json_string(edits[e].key, out);
    out.push_back(':');
    out.append(edits[e].value);
    has_members = true;
  }
  out.append(text, shape->close, std::string_view::npos);
  return out;
}

}  // namespace qv

namespace qv {

namespace {

// A key that needs no escape is written as its bytes between quotes.
bool plain_key(std::string_view key) {
  for (char c : key) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

size_t quoted_key_size(std::string_view key) {
  if (plain_key(key)) return key.size() + 2;
  std::string quoted;
  write_json_string(key, quoted);
  return quoted.size();
}

char* put_bytes(char* out, std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

}  // namespace

std::optional<SplicePlan> plan_member_edits(std::string_view text,
                                            std::span<const MemberEdit> edits) {
  if (edits.size() > kMaxMemberEdits) fatal("quorvel: too many member edits in one splice");
  SplicePlan plan;
  // The key lengths the edits name, one bit each (modulo 64): most members of a document
  // are passed over by one test instead of a look at every edit.
  uint64_t lengths = 0;
  for (const MemberEdit& e : edits) lengths |= uint64_t{1} << (e.key.size() % 64);
  std::optional<ObjectShape> shape = scan_object_members(text, [&](const MemberSpan& m) {
    if ((lengths >> (m.key.size() % 64) & 1) == 0) return;
    for (size_t e = 0; e < edits.size(); ++e) {
      // Most members differ from an edited key in length or first byte: no call for them.
      std::string_view key = edits[e].key;
      if (m.key.size() != key.size() || (!key.empty() && m.key[0] != key[0])) continue;
      if (m.key == key) plan.hits[e] = SplicePlan::Hit{m.value_begin, m.value_end, true};
    }
  });
  if (!shape) return std::nullopt;
  plan.close = shape->close;
  plan.has_members = shape->has_members;
  return plan;
}

size_t spliced_size(std::string_view text, const SplicePlan& plan,
                    std::span<const MemberEdit> edits) {
  size_t n = text.size();
  bool has_members = plan.has_members;
  for (size_t e = 0; e < edits.size(); ++e) {
    const SplicePlan::Hit& h = plan.hits[e];
    if (h.found) {
      n = n - (h.end - h.begin) + edits[e].value.size();
      continue;
    }
    const size_t key_size =
        edits[e].key_is_plain ? edits[e].key.size() + 2 : quoted_key_size(edits[e].key);
    n += (has_members ? 1 : 0) + key_size + 1 + edits[e].value.size();
    has_members = true;
  }
  return n;
}

namespace {

// The edits whose key the text holds, in the text order of their values (a handful: an
// insertion sort); returns how many.
size_t found_in_text_order(const SplicePlan& plan, size_t n_edits,
                           std::array<size_t, kMaxMemberEdits>& order) {
  size_t n_found = 0;
  for (size_t e = 0; e < n_edits; ++e) {
    if (plan.hits[e].found) order[n_found++] = e;
  }
  for (size_t k = 1; k < n_found; ++k) {
    for (size_t j = k; j > 0 && plan.hits[order[j]].begin < plan.hits[order[j - 1]].begin; --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  return n_found;
}

// The members the text lacks, as they go before its closing brace.
char* put_added_members(char* out, const SplicePlan& plan, std::span<const MemberEdit> edits) {
  bool has_members = plan.has_members;
  for (size_t e = 0; e < edits.size(); ++e) {
    if (plan.hits[e].found) continue;
    if (has_members) *out++ = ',';
    std::string_view key = edits[e].key;
    if (edits[e].key_is_plain || plain_key(key)) {
      *out++ = '"';
      out = put_bytes(out, key);
      *out++ = '"';
    } else {
      std::string quoted;
      write_json_string(key, quoted);
      out = put_bytes(out, quoted);
    }
    *out++ = ':';
    out = put_bytes(out, edits[e].value);
    has_members = true;
  }
  return out;
}

}  // namespace

void write_spliced(std::string_view text, const SplicePlan& plan, std::span<const MemberEdit> edits,
                   char* out) {
  std::array<size_t, kMaxMemberEdits> order{};
  size_t n_found = found_in_text_order(plan, edits.size(), order);
  size_t pos = 0;
  for (size_t k = 0; k < n_found; ++k) {
    const SplicePlan::Hit& h = plan.hits[order[k]];
    out = put_bytes(out, text.substr(pos, h.begin - pos));
    out = put_bytes(out, edits[order[k]].value);
    pos = h.end;
  }
  out = put_bytes(out, text.substr(pos, plan.close - pos));
  out = put_added_members(out, plan, edits);
  put_bytes(out, text.substr(plan.close));
}

bool write_spliced_in_place(char* text, size_t size, const SplicePlan& plan,
                            std::span<const MemberEdit> edits, size_t& out_size) {
  std::array<size_t, kMaxMemberEdits> order{};
  size_t n_found = found_in_text_order(plan, edits.size(), order);
  // The write position runs `shift` bytes behind (negative) the read position; a write
  // ahead of it would overwrite bytes not yet read.
  std::ptrdiff_t shift = 0;
  for (size_t k = 0; k < n_found; ++k) {
    const SplicePlan::Hit& h = plan.hits[order[k]];
    shift += static_cast<std::ptrdiff_t>(edits[order[k]].value.size()) -
             static_cast<std::ptrdiff_t>(h.end - h.begin);
    if (shift > 0) return false;
  }
  size_t new_size = spliced_size(std::string_view(text, size), plan, edits);
  if (new_size > size) return false;
  char* out = text;
  size_t pos = 0;
  for (size_t k = 0; k < n_found; ++k) {
    const SplicePlan::Hit& h = plan.hits[order[k]];
    // Until a value changes length, the bytes between values are already where they go.
    if (out != text + pos) std::memmove(out, text + pos, h.begin - pos);
    out += h.begin - pos;
    out = put_bytes(out, edits[order[k]].value);
    pos = h.end;
  }
  if (out != text + pos) std::memmove(out, text + pos, plan.close - pos);
  out += plan.close - pos;
  out = put_added_members(out, plan, edits);
  if (out != text + plan.close) std::memmove(out, text + plan.close, size - plan.close);
  out_size = new_size;
  return true;
}

}  // namespace qv
