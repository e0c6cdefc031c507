#include "exec/payload_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/json_canonical.h"
#include "common/json_member_find.h"
#include "common/json_reader.h"
#include "common/json_scan.h"
#include "common/json_skip.h"
#include "common/json_writer.h"
#include "common/number_order.h"
#include "core/database.h"
#include "core/json_members.h"

namespace qv {

namespace {

// The stored form of a payload, by its first byte. A checked text record is Text with
// `bytes` narrowed to its text, or Damaged when it fails its check.
enum class PayloadForm : uint8_t { Text, Qvbin, NoValue, Damaged };

PayloadForm form_of(std::string_view& bytes) {
  if (!unwrap_checked_text(bytes)) return PayloadForm::Damaged;
  if (bytes.empty()) return PayloadForm::Text;
  auto tag = static_cast<uint8_t>(bytes.front());
  if (tag == PayloadStore::kQvbinTag) return PayloadForm::Qvbin;
  if (tag == PayloadStore::kNoValueTag) return PayloadForm::NoValue;
  return PayloadForm::Text;
}

// A decimal "digits.digits" of at most 15 digits in all: those digits as an integer and the
// power of ten that divides it are both exact doubles, so their quotient is the correctly
// rounded value, the one from_chars reads, without its general conversion.
std::optional<double> short_decimal(std::string_view t) {
  constexpr size_t kMaxDigits = 15;
  static constexpr double kTens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (t.size() < 3 || t.size() - 1 > kMaxDigits) return std::nullopt;
  uint64_t m = 0;
  size_t point = 0;  // none: a point never stands first
  for (size_t i = 0; i < t.size(); ++i) {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(t[i]) - '0');
    if (d <= 9) {
      m = m * 10 + d;
    } else if (t[i] == '.' && point == 0 && i != 0) {
      point = i;
    } else {
      return std::nullopt;
    }
  }
  if (point == 0 || point + 1 == t.size()) return std::nullopt;
  return static_cast<double>(m) / kTens[t.size() - 1 - point];
}

// Numbers as the reader reads them, without its set-up: plain integers, decimal numbers and
// exponents that read as a finite double. Anything else (other texts included) is none.
std::optional<JsonValue> simple_number(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool negative = t.front() == '-';
  std::string_view digits = negative ? t.substr(1) : t;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0' && digits[1] >= '0' && digits[1] <= '9') {
    return std::nullopt;
  }
  // By hand: find_first_not_of searches its set once per character.
  auto is_digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  bool integer = std::all_of(digits.begin(), digits.end(), is_digit);
  if (integer) {
    uint64_t u = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!negative) return JsonValue::from_u64(u);
    if (u == 0 || u > uint64_t{INT64_MAX}) return std::nullopt;
    return JsonValue::from_i64(-static_cast<int64_t>(u));
  }
  if (std::optional<double> d = short_decimal(digits)) {
    return JsonValue::from_f64(negative ? -*d : *d);
  }
  auto in_number = [&](char ch) {
    return is_digit(ch) || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' || ch == '-';
  };
  if (!std::all_of(digits.begin(), digits.end(), in_number)) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  return JsonValue::from_f64(d);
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
  return simple_number(t);
}

}  // namespace

std::optional<double> number_text_f64(std::string_view text) {
  std::optional<JsonValue> v = simple_number(text);
  if (!v || !f64_exact(*v)) return std::nullopt;
  return v->as_f64();
}

std::optional<JsonValue> parse_member_value(std::string_view text) {
  if (std::optional<JsonValue> v = parse_simple_scalar(text)) return v;
  try {
    return parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Whether a member's key, decoded, is `name`.
bool member_key_is(const RawMember& m, std::string_view name, std::string& scratch) {
  if (!m.key_escaped) return m.raw_key == name;
  std::string_view token(m.raw_key.data() - 1, m.raw_key.size() + 2);
  return decode_json_string_token(token, scratch) == name;
}

// Whether [offset, offset + length) lies within `size` bytes; no sum that can wrap.
bool fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && size - offset >= length;
}

// The value text of the last top-level member named `name` of an object text into `found`
// (absent when there is none); false when the text is not an object text. Keys are compared
// in place unless they hold escapes. One pass of block compares finds the key where it can
// (json_member_find.h); otherwise the walk skips the other members' values a word at a time.
bool last_top_level_member(std::string_view t, std::string_view name,
                           std::optional<std::string_view>& found, const MemberFinder* finder) {
  std::string_view value;
  const std::span<std::string_view> into(&value, 1);
  if (finder != nullptr ? finder->find(t, into)
                        : find_top_level_members(t, std::span<const std::string_view>(&name, 1),
                                                 into)) {
    if (value.data() != nullptr) found = value;
    return true;
  }
  std::string scratch;
  return walk_top_level_members(t, [&](const RawMember& m) {
    if (m.key_escaped ? member_key_is(m, name, scratch) : m.raw_key == name) {
      found = t.substr(m.value_begin, m.value_end - m.value_begin);
    }
  });
}

}  // namespace

bool is_plain_field(std::string_view field) {
  // One pass over a name that is usually a few bytes: no "__", no "->", none of "*()".
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c == '*' || c == '(' || c == ')') return false;
    if (i + 1 < field.size() &&
        ((c == '_' && field[i + 1] == '_') || (c == '-' && field[i + 1] == '>'))) {
      return false;
    }
  }
  return true;
}

std::optional<JsonValue> node_document(const Database& db, uint64_t id) {
  return db.node_payload(id);
}

bool payload_document_text(const Database& db, const PayloadLocation& loc, std::string& out) {
  std::optional<std::string_view> bytes = db.payload_store.view(loc.offset, loc.length);
  std::optional<std::string> owned;
  if (!bytes) {
    owned = db.payload_store.read(loc.offset, loc.length);
    if (!owned) return false;
    bytes = *owned;
  }
  const size_t mark = out.size();
  // The text is about as long as the stored one: grow the buffer once.
  out.reserve(mark + bytes->size() + 64);
  bool ok = false;
  std::string_view stored = *bytes;
  switch (form_of(stored)) {
    case PayloadForm::Text:
      ok = write_canonical_json(stored, out);
      break;
    case PayloadForm::Qvbin:
      ok = qvbin_write_json(stored, db.payload_store.field_table, out);
      break;
    case PayloadForm::NoValue:
    case PayloadForm::Damaged:
      break;
  }
  if (!ok) out.resize(mark);
  return ok;
}

bool text_member_values(std::string_view bytes, std::span<const std::string> names,
                        std::span<std::string_view> found, std::string& scratch,
                        const MemberFinder* finder) {
  if (form_of(bytes) != PayloadForm::Text) return false;
  // One member asked of a few rows (a projection): when it is the text's last member, as a
  // system member usually is, its value is read at the end without walking the rest.
  if (finder == nullptr && names.size() == 1) {
    if (std::optional<std::string_view> v = last_member_string(bytes, names[0])) {
      found[0] = *v;
      return true;
    }
  }
  if (finder != nullptr) {
    if (finder->find(bytes, found)) return true;
  } else if (names.size() <= kMaxFindNames) {
    std::string_view views[kMaxFindNames];
    std::copy(names.begin(), names.end(), views);
    if (find_top_level_members(bytes, std::span<const std::string_view>(views, names.size()),
                               found)) {
      return true;
    }
  }
  for (std::string_view& f : found) f = std::string_view();
  return walk_top_level_members(bytes, [&](const RawMember& m) {
    for (size_t k = 0; k < names.size(); ++k) {
      if (member_key_is(m, names[k], scratch)) {
        found[k] = bytes.substr(m.value_begin, m.value_end - m.value_begin);
      }
    }
  });
}

namespace {

// The values of names[k] in a JSON object text into out[k]; false when the text is not an
// object text. The last top-level occurrence of a name wins, as it does when the document is
// parsed.
bool text_fields_into(std::string_view text, std::span<const std::string> names,
                      std::span<std::optional<JsonValue>> out,
                      const MemberFinder* finder = nullptr) {
  constexpr size_t kInline = 8;
  std::string_view inline_found[kInline];
  std::vector<std::string_view> many;
  std::span<std::string_view> found(inline_found, std::min(names.size(), kInline));
  if (names.size() > kInline) {
    many.resize(names.size());
    found = many;
  }
  std::string scratch;
  if (!text_member_values(text, names, found, scratch, finder)) return false;
  for (size_t k = 0; k < names.size(); ++k) {
    if (found[k].data() != nullptr) out[k] = parse_member_value(found[k]);
  }
  return true;
}

absl::flat_hash_map<std::string, JsonValue> fields_as_map(
    std::span<const std::string> names, std::vector<std::optional<JsonValue>>& values) {
  absl::flat_hash_map<std::string, JsonValue> out;
  for (size_t k = 0; k < names.size(); ++k) {
    if (values[k]) out.insert_or_assign(names[k], std::move(*values[k]));
  }
  return out;
}

}  // namespace

absl::flat_hash_map<std::string, JsonValue> extract_payload_fields(
    std::string_view text, std::span<const std::string> names) {
  std::vector<std::optional<JsonValue>> values(names.size());
  if (names.empty() || !text_fields_into(text, names, values)) return {};
  return fields_as_map(names, values);
}

bool payload_field_into(const Database& db, std::string_view bytes, std::string_view field,
                        std::optional<JsonValue>& out, const MemberFinder* finder) {
  out.reset();
  switch (form_of(bytes)) {
    case PayloadForm::NoValue:
      return bytes.size() == 1;
    case PayloadForm::Damaged:
      return false;
    case PayloadForm::Qvbin:
      return qvbin_read_field(bytes, field, db.payload_store.field_table, out);
    case PayloadForm::Text:
      break;
  }
  if (bytes.empty()) return true;
  std::optional<std::string_view> value;
  if (!last_top_level_member(bytes, field, value, finder)) return false;
  if (value) out = parse_member_value(*value);
  return true;
}

bool payload_member_text(std::string_view bytes, std::string_view field,
                         std::string_view& value, const MemberFinder* finder) {
  if (bytes.empty() || form_of(bytes) != PayloadForm::Text) return false;
  std::optional<std::string_view> found;
  if (!last_top_level_member(bytes, field, found, finder)) return false;
  value = found.value_or(std::string_view());
  return true;
}

std::optional<JsonValue> payload_field(const Database& db, std::string_view bytes,
                                       std::string_view field) {
  std::optional<JsonValue> out;
  payload_field_into(db, bytes, field, out);
  return out;
}

bool payload_fields_into(const Database& db, std::string_view bytes,
                         std::span<const std::string> names,
                         std::span<std::optional<JsonValue>> out, const MemberFinder* finder) {
  for (std::optional<JsonValue>& v : out) v.reset();
  switch (form_of(bytes)) {
    case PayloadForm::NoValue:
      return bytes.size() == 1;
    case PayloadForm::Damaged:
      return false;
    case PayloadForm::Qvbin:
      for (size_t k = 0; k < names.size(); ++k) {
        if (!qvbin_read_field(bytes, names[k], db.payload_store.field_table, out[k])) {
          for (std::optional<JsonValue>& v : out) v.reset();
          return false;
        }
      }
      return true;
    case PayloadForm::Text:
      break;
  }
  if (bytes.empty()) return true;
  if (!text_fields_into(bytes, names, out, finder)) {
    for (std::optional<JsonValue>& v : out) v.reset();
    return false;
  }
  return true;
}

absl::flat_hash_map<std::string, JsonValue> payload_fields(const Database& db,
                                                           std::string_view bytes,
                                                           std::span<const std::string> names) {
  std::vector<std::optional<JsonValue>> values(names.size());
  payload_fields_into(db, bytes, names, values);
  return fields_as_map(names, values);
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
  // Bytes of a checked text record are only read whole, with their check.
  std::optional<std::string_view> first = db.payload_store.view(loc->offset, 1);
  if (first && !first->empty() &&
      static_cast<uint8_t>(first->front()) == PayloadStore::kCheckedTextTag) {
    return std::nullopt;
  }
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
  // A checked text record is read whole: its check covers every byte.
  std::optional<std::string> first = store.read(loc->offset, 1);
  const bool checked =
      first && !first->empty() &&
      static_cast<uint8_t>(first->front()) == PayloadStore::kCheckedTextTag;
  if (!checked && loc->length > kHeadBytes + kTailBytes) {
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
