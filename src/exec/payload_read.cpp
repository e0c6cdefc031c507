#include "exec/payload_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/json_reader.h"
#include "common/json_scan.h"
#include "common/json_writer.h"
#include "core/database.h"
#include "core/json_members.h"

namespace qv {

namespace {

// The stored form of a payload, by its first byte.
enum class PayloadForm : uint8_t { Text, Qvbin, NoValue };

PayloadForm form_of(std::string_view bytes) {
  if (bytes.empty()) return PayloadForm::Text;
  auto tag = static_cast<uint8_t>(bytes.front());
  if (tag == PayloadStore::kQvbinTag) return PayloadForm::Qvbin;
  if (tag == PayloadStore::kNoValueTag) return PayloadForm::NoValue;
  return PayloadForm::Text;
}

// Scalars as the reader reads them, without its set-up: plain integers, decimal numbers,
// literals and strings without escapes. Anything else goes to the reader.
std::optional<JsonValue> parse_simple_scalar(std::string_view t) {
  if (t.empty()) return std::nullopt;
  char c = t.front();
  if (c == '"') {
    if (t.size() < 2 || t.back() != '"') return std::nullopt;
    std::string_view body = t.substr(1, t.size() - 2);
    for (char ch : body) {
      if (ch == '\\' || ch == '"' || static_cast<unsigned char>(ch) < 0x20) return std::nullopt;
    }
    return JsonValue::string(std::string(body));
  }
  if (t == "true") return JsonValue::boolean(true);
  if (t == "false") return JsonValue::boolean(false);
  if (t == "null") return JsonValue();
  bool negative = c == '-';
  std::string_view digits = negative ? t.substr(1) : t;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0' && digits[1] >= '0' && digits[1] <= '9') {
    return std::nullopt;
  }
  bool integer = digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (integer) {
    uint64_t u = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!negative) return JsonValue::from_u64(u);
    if (u == 0 || u > uint64_t{INT64_MAX}) return std::nullopt;
    return JsonValue::from_i64(-static_cast<int64_t>(u));
  }
  if (digits.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  return JsonValue::from_f64(d);
}

}  // namespace

std::optional<JsonValue> parse_member_value(std::string_view text) {
  if (std::optional<JsonValue> v = parse_simple_scalar(text)) return v;
  try {
    return parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Whether [offset, offset + length) lies within `size` bytes; no sum that can wrap.
bool fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && size - offset >= length;
}

// A top-level scan of an object text for the filters' hot path: the value text of the last
// member named `name`, or none (also for text that is not an object). Keys are compared in
// place unless they hold escapes.
struct MemberScan {
  std::string_view t;
  size_t i = 0;

  bool ws() {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
    return i < t.size();
  }
  // At an opening quote: moves past the closing one; notes whether escapes occur.
  bool string(bool* escaped) {
    ++i;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\') {
        if (escaped != nullptr) *escaped = true;
        i += 2;
        continue;
      }
      ++i;
    }
    return false;
  }
  bool value() {
    char c = t[i];
    if (c == '"') return string(nullptr);
    if (c == '{' || c == '[') {
      size_t depth = 0;
      while (i < t.size()) {
        char d = t[i];
        if (d == '"') {
          if (!string(nullptr)) return false;
          continue;
        }
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) {
            ++i;
            return true;
          }
        }
        ++i;
      }
      return false;
    }
    size_t start = i;
    while (i < t.size()) {
      char d = t[i];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\n' || d == '\r' || d == '\t') break;
      ++i;
    }
    return i > start;
  }
};

std::optional<std::string_view> last_top_level_member(std::string_view t, std::string_view name) {
  MemberScan s{t, 0};
  if (!s.ws() || t[s.i] != '{') return std::nullopt;
  ++s.i;
  if (!s.ws()) return std::nullopt;
  std::optional<std::string_view> found;
  if (t[s.i] == '}') return std::nullopt;
  std::string scratch;
  for (;;) {
    if (t[s.i] != '"') return std::nullopt;
    size_t key_begin = s.i;
    bool escaped = false;
    if (!s.string(&escaped)) return std::nullopt;
    std::string_view raw = t.substr(key_begin + 1, s.i - key_begin - 2);
    bool match = escaped ? decode_json_string_token(t.substr(key_begin, s.i - key_begin),
                                                    scratch) == name
                         : raw == name;
    if (!s.ws() || t[s.i] != ':') return std::nullopt;
    ++s.i;
    if (!s.ws()) return std::nullopt;
    size_t value_begin = s.i;
    if (!s.value()) return std::nullopt;
    if (match) found = t.substr(value_begin, s.i - value_begin);
    if (!s.ws()) return std::nullopt;
    if (t[s.i] == '}') break;
    if (t[s.i] != ',') return std::nullopt;
    ++s.i;
    if (!s.ws()) return std::nullopt;
  }
  return found;
}

}  // namespace

bool is_plain_field(std::string_view field) {
  if (field.find("__") != std::string_view::npos) return false;
  if (field.find("->") != std::string_view::npos) return false;
  return field.find_first_of("*()") == std::string_view::npos;
}

std::optional<JsonValue> node_document(const Database& db, uint64_t id) {
  return db.node_payload(id);
}

absl::flat_hash_map<std::string, JsonValue> extract_payload_fields(
    std::string_view text, std::span<const std::string> names) {
  absl::flat_hash_map<std::string, JsonValue> out;
  if (names.empty()) return out;
  // The last top-level occurrence of a name wins, as it does when the document is parsed.
  absl::flat_hash_map<std::string_view, std::string_view> found;
  std::optional<ObjectShape> shape = scan_object_members(text, [&](const MemberSpan& m) {
    for (const std::string& name : names) {
      if (m.key == name) {
        found.insert_or_assign(name, text.substr(m.value_begin, m.value_end - m.value_begin));
        break;
      }
    }
  });
  if (!shape) return out;
  for (const auto& [name, value_text] : found) {
    if (std::optional<JsonValue> v = parse_member_value(value_text)) {
      out.insert_or_assign(std::string(name), std::move(*v));
    }
  }
  return out;
}

std::optional<JsonValue> payload_field(const Database& db, std::string_view bytes,
                                       std::string_view field) {
  switch (form_of(bytes)) {
    case PayloadForm::NoValue:
      return std::nullopt;
    case PayloadForm::Qvbin:
      return qvbin_get_field(bytes, field, db.payload_store.field_table);
    case PayloadForm::Text:
      break;
  }
  std::optional<std::string_view> value = last_top_level_member(bytes, field);
  if (!value) return std::nullopt;
  return parse_member_value(*value);
}

absl::flat_hash_map<std::string, JsonValue> payload_fields(const Database& db,
                                                           std::string_view bytes,
                                                           std::span<const std::string> names) {
  switch (form_of(bytes)) {
    case PayloadForm::NoValue:
      return {};
    case PayloadForm::Qvbin: {
      absl::flat_hash_map<std::string, JsonValue> out;
      for (const std::string& name : names) {
        if (std::optional<JsonValue> v =
                qvbin_get_field(bytes, name, db.payload_store.field_table)) {
          out.insert_or_assign(name, std::move(*v));
        }
      }
      return out;
    }
    case PayloadForm::Text:
      break;
  }
  return extract_payload_fields(bytes, names);
}

PayloadBatch prefetch_payloads(const Database& db, std::span<const uint64_t> ids) {
  struct Place {
    uint64_t id;
    uint64_t offset;
    uint64_t length;
  };
  std::vector<Place> places;
  places.reserve(ids.size());
  for (uint64_t id : ids) {
    if (std::optional<PayloadLocation> loc = db.payload_location(id)) {
      places.push_back({id, loc->offset, loc->length});
    }
  }
  std::sort(places.begin(), places.end(),
            [](const Place& a, const Place& b) { return a.offset < b.offset; });
  PayloadBatch batch;
  batch.reserve(places.size());
  const PayloadStore& store = db.payload_store;
  size_t i = 0;
  while (i < places.size()) {
    uint64_t start = places[i].offset;
    // A location whose end would wrap is read by itself (and fails there).
    uint64_t end = start + std::min(places[i].length, UINT64_MAX - start);
    size_t j = i + 1;
    while (j < places.size()) {
      const Place& p = places[j];
      if (p.length > UINT64_MAX - p.offset) break;
      uint64_t gap = p.offset > end ? p.offset - end : 0;
      uint64_t p_end = p.offset + p.length;
      uint64_t new_end = std::max(end, p_end);
      if (gap > kPrefetchGap || new_end - start > kPrefetchSpan) break;
      end = new_end;
      ++j;
    }
    std::optional<std::string> owned;
    std::optional<std::string_view> run;
    if (end - start <= UINT32_MAX) {
      auto len = static_cast<uint32_t>(end - start);
      run = store.view(start, len);
      if (!run) {
        owned = store.read(start, len);
        if (owned) run = *owned;
      }
    }
    for (size_t k = i; k < j; ++k) {
      const Place& p = places[k];
      if (run) {
        uint64_t at = p.offset - start;
        if (fits(at, p.length, run->size())) {
          batch.insert_or_assign(p.id, std::string(run->substr(at, p.length)));
        }
      } else if (std::optional<std::string> text =
                     payload_json(store, p.offset, static_cast<uint32_t>(p.length))) {
        batch.insert_or_assign(p.id, std::move(*text));
      }
    }
    i = j;
  }
  return batch;
}

std::optional<std::string_view> payload_tail_slice(const Database& db, uint64_t id, uint64_t n) {
  std::optional<PayloadLocation> loc = db.payload_location(id);
  if (!loc) return std::nullopt;
  uint64_t take = std::min<uint64_t>(n, loc->length);
  uint64_t skip = loc->length - take;
  if (loc->offset > UINT64_MAX - skip) return std::nullopt;
  return db.payload_store.view(loc->offset + skip, static_cast<uint32_t>(take));
}

std::optional<std::pair<std::string, std::string>> payload_head_tail(const Database& db,
                                                                     uint64_t id) {
  std::optional<PayloadLocation> loc = db.payload_location(id);
  if (!loc) return std::nullopt;
  const PayloadStore& store = db.payload_store;
  if (loc->length > kHeadBytes + kTailBytes) {
    uint64_t tail_at = loc->offset + (loc->length - kTailBytes);
    if (tail_at < loc->offset) return std::nullopt;
    std::optional<std::string> head = store.read(loc->offset, kHeadBytes);
    std::optional<std::string> tail = store.read(tail_at, kTailBytes);
    if (!head || !tail) return std::nullopt;
    return std::pair<std::string, std::string>(std::move(*head), std::move(*tail));
  }
  std::optional<std::string> text = payload_json(store, loc->offset, loc->length);
  if (!text) return std::nullopt;
  std::string head = *text;
  return std::pair<std::string, std::string>(std::move(head), std::move(*text));
}

std::optional<std::string> splice_payload_field(std::string_view text, std::string_view name,
                                                std::string_view value) {
  // The member edits compare decoded keys, and write a new key as "key": the quoted, escaped
  // name without its quotes is what goes between them.
  std::string quoted;
  write_json_string(name, quoted);
  std::string escaped = quoted.substr(1, quoted.size() - 2);
  if (escaped == name) {
    MemberEdit edit{name, value};
    return set_top_level_members(text, std::span<const MemberEdit>(&edit, 1));
  }
  // A name that needs escaping: find its last top-level occurrence by the decoded key, and
  // write the escaped form when it is new.
  std::optional<size_t> begin, end;
  std::optional<ObjectShape> shape = scan_object_members(text, [&](const MemberSpan& m) {
    if (m.key == name) {
      begin = m.value_begin;
      end = m.value_end;
    }
  });
  if (!shape) return std::nullopt;
  std::string out;
  if (begin) {
    out.reserve(text.size() + value.size());
    out.append(text.substr(0, *begin)).append(value).append(text.substr(*end));
    return out;
  }
  out.append(text.substr(0, shape->close));
  if (shape->has_members) out.push_back(',');
  out.append(quoted).push_back(':');
  out.append(value).append(text.substr(shape->close));
  return out;
}

}  // namespace qv
