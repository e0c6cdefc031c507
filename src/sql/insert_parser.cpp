#include "sql/insert_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "query/unicode_case.h"
#include "sql/literals.h"
#include "sql/query_error.h"
#include "sql/statement_names.h"
#include "sql/table_names.h"

namespace qv {
namespace {

// A text written as '[...]' or '{...}' is stored as the JSON it holds, when it reads: that
// value, or none when the text stays a string. Text the reader refuses, too deep nesting
// included, stays a string.
std::optional<JsonValue> json_looking_text(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() < 2) return std::nullopt;
  const bool bracketed =
      (t.front() == '[' && t.back() == ']') || (t.front() == '{' && t.back() == '}');
  if (!bracketed) return std::nullopt;
  try {
    return parse_json(t);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// Whether json_looking_text may read the text as JSON: false when its first character is
// plain ASCII, no white space, and opens neither an array nor an object (as most texts).
bool may_look_like_json(std::string_view t) {
  if (t.size() < 2) return false;
  const unsigned char c = static_cast<unsigned char>(t.front());
  if (c >= 0x80 || is_white_space(c)) return true;
  return c == '[' || c == '{';
}

// A non-empty array of numbers only: the vector it stands for.
std::optional<std::vector<float>> as_vector(const JsonValue& v) {
  if (!v.is_array() || v.as_array().empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(v.as_array().size());
  for (const JsonValue& e : v.as_array()) {
    if (!e.is_number()) return std::nullopt;
    out.push_back(to_f32_nearest(e.as_f64()));
  }
  return out;
}

bool all_ascii(std::string_view s) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    high |= w;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ull) == 0;
}

std::vector<InsertValue> parse_row(Parser& p) {
  std::vector<InsertValue> row;
  p.expect_token(TokenKind::LParen, "(");
  while (true) {
    const bool text = p.peek().is(TokenKind::Str);
    row.push_back(InsertValue{parse_value_literal(p), text});
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  p.expect_token(TokenKind::RParen, ")");
  return row;
}

}  // namespace

ParsedInsert parse_insert(Parser& p) {
  ParsedInsert out;
  p.expect_keyword(Keyword::Into, "INTO");
  out.table = parse_table_name(p);
  check_slug_table_name(out.table);
  p.expect_token(TokenKind::LParen, "(");
  while (true) {
    std::string column = p.expect_ident();
    check_name_chars(column);
    if (std::find(out.columns.begin(), out.columns.end(), column) != out.columns.end()) {
      throw QueryError::invalid_value("column '" + column + "' is named twice");
    }
    out.columns.push_back(std::move(column));
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  p.expect_token(TokenKind::RParen, ")");
  p.expect_keyword(Keyword::Values, "VALUES");
  out.rows.push_back(parse_row(p));
  while (p.peek().is(TokenKind::Comma)) {
    p.advance();
    out.rows.push_back(parse_row(p));
    if (out.rows.size() > kMaxInsertRows) {
      throw QueryError::invalid_value(
          fmt::format("INSERT has too many rows (> {})", kMaxInsertRows));
    }
  }
  return out;
}

Statement finish_insert(ParsedInsert parsed) {
  const InsertColumns plan(parsed.columns);
  if (parsed.rows.size() == 1) {
    InsertRow row = plan.build_row(parsed.table, std::move(parsed.rows[0]));
    return Statement{Statement::Insert{std::move(parsed.table), std::move(row)}};
  }
  std::vector<InsertRow> rows;
  rows.reserve(parsed.rows.size());
  for (auto& values : parsed.rows) rows.push_back(plan.build_row(parsed.table, std::move(values)));
  return Statement{Statement::InsertMany{std::move(parsed.table), std::move(rows)}};
}

InsertRow build_insert_row(const std::string& table, const std::vector<std::string>& columns,
                           std::vector<InsertValue> values) {
  return InsertColumns(columns).build_row(table, std::move(values));
}

InsertColumns::InsertColumns(const std::vector<std::string>& columns)
    : columns_(columns), in_document_(columns.size(), true) {
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& c = columns[i];
    if (c == "_key" && !key_index_) key_index_ = i;
    // The slug and the table are the statement's: a row copied from another table lands
    // where it is inserted.
    if (c == "_id" || c == "_collection") {
      in_document_[i] = false;
      continue;
    }
    auto it = std::find_if(members_.begin(), members_.end(),
                           [&](const Member& m) { return m.name == c; });
    if (it == members_.end()) {
      Member m{c, {i}, {}};
      write_json_string(c, m.quoted);
      m.quoted.push_back(':');
      members_.push_back(std::move(m));
    } else {
      it->positions.push_back(i);
    }
  }
  std::sort(members_.begin(), members_.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });
  // A row's members in the order build_row writes them, each key as written: the columns
  // with "_collection" and (with a key column) "_id" merged in. An absent system key goes
  // where the first member whose key sorts after it is.
  struct Entry {
    std::string_view raw;
    uint8_t* places;
  };
  constexpr std::array<std::string_view, 2> kSystem = {"_collection", "_id"};
  const size_t system_count = key_index_ ? 2 : 1;
  system_count_ = static_cast<uint8_t>(system_count);
  std::vector<Entry> order;
  size_t next_system = 0;
  for (Member& m : members_) {
    for (; next_system < system_count && kSystem[next_system] < m.name; ++next_system) {
      order.push_back({kSystem[next_system], &system_places_[next_system]});
    }
    m.systems_before = static_cast<uint8_t>(next_system);
    order.push_back({std::string_view(m.quoted).substr(1, m.quoted.size() - 3), &m.places});
  }
  for (; next_system < system_count; ++next_system) {
    order.push_back({kSystem[next_system], &system_places_[next_system]});
  }
  for (size_t k = 0; k < WrittenMembers::kKeys.size(); ++k) {
    auto after = std::find_if(order.begin(), order.end(),
                              [&](const Entry& e) { return WrittenMembers::kKeys[k] < e.raw; });
    *(after == order.end() ? &close_places_ : after->places) |= static_cast<uint8_t>(1u << k);
  }
}

InsertRow InsertColumns::build_row(const std::string& table,
                                   std::vector<InsertValue> values) const {
  if (values.size() != columns_.size()) {
    throw QueryError::field_count_mismatch(columns_.size(), values.size());
  }
  absl::InlinedVector<ValueRef, 16> refs;
  refs.reserve(values.size());
  for (const InsertValue& v : values) refs.push_back(ValueRef{&v.value, {}, v.text_literal});
  InsertRow row;
  build_row_into(table, refs, row);
  return row;
}

namespace {

bool is_text(const ValueRef& v) { return v.json == nullptr || v.json->is_string(); }

std::string_view text_of(const ValueRef& v) {
  return v.json == nullptr ? v.text : std::string_view(v.json->as_string());
}

constexpr uint64_t kEachByte = ~uint64_t{0} / 255;

// Whether a word of 8 bytes holds a quote, a backslash or a byte below 0x20.
bool word_needs_escape(uint64_t w) {
  constexpr uint64_t kHigh = kEachByte * 0x80;
  auto has_zero = [](uint64_t v) { return (v - kEachByte) & ~v & kHigh; };
  const uint64_t below_space = (w - kEachByte * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kEachByte * '"')) | has_zero(w ^ (kEachByte * '\\'))) != 0;
}

// Whether a text needs none of write_json_string's escapes (for a quote, a backslash, a
// byte below 0x20), as nearly every value does: words of 8 bytes, the last one reaching
// back over bytes already seen.
bool needs_no_escape(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t w;
  if (n < 8) {
    // Short texts padded with a byte that needs no escape.
    w = kEachByte * 'a';
    if (n != 0) std::memcpy(&w, p, n);
    return !word_needs_escape(w);
  }
  for (size_t at = 0; at + 8 < n; at += 8) {
    std::memcpy(&w, p + at, 8);
    if (word_needs_escape(w)) return false;
  }
  std::memcpy(&w, p + n - 8, 8);
  return !word_needs_escape(w);
}

// write_json_string's text: a text without escapes between its quotes as it is, without
// the writer's set-up for each value.
void write_text(std::string_view s, std::string& out) {
  if (!needs_no_escape(s)) {
    write_json_string(s, out);
    return;
  }
  const size_t at = out.size();
  const size_t size = at + s.size() + 2;
  // The size is used as computed: when the buffer grows, g++ 12's library hands the callback
  // its new capacity instead of the size asked.
  out.resize_and_overwrite(size, [&](char* d, size_t) {
    d[at] = '"';
    std::memcpy(d + at + 1, s.data(), s.size());
    d[size - 1] = '"';
    return size;
  });
}

// A value as the document holds it: a text literal that reads as JSON is that JSON.
void write_value(const ValueRef& v, std::string& out) {
  if (v.json == nullptr) {
    write_text(v.text, out);
  } else if (v.json->is_string() && v.text_literal && may_look_like_json(v.json->as_string())) {
    if (std::optional<JsonValue> read = json_looking_text(v.json->as_string())) {
      write_json_value(*read, out);
    } else {
      write_text(v.json->as_string(), out);
    }
  } else if (v.json->is_string()) {
    write_text(v.json->as_string(), out);
  } else {
    write_json_value(*v.json, out);
  }
}

}  // namespace

void InsertColumns::build_row_into(const std::string& table, std::span<const ValueRef> values,
                                   InsertRow& row) const {
  if (values.size() != columns_.size()) {
    throw QueryError::field_count_mismatch(columns_.size(), values.size());
  }
  row.key.clear();
  row.json.clear();
  row.vectors.clear();
  row.written.reset();
  if (key_index_) {
    const ValueRef& k = values[*key_index_];
    if (!is_text(k)) {
      throw QueryError::invalid_value("_key must be a string, got " + write_json_value(*k.json));
    }
    const std::string_view key = text_of(k);
    row.key.reserve(table.size() + 1 + key.size());
    row.key.append(table).push_back('/');
    row.key.append(key);
  }
  // A numeric array is a vector of its field besides a member of the document, which keeps
  // it as a put of the same text would; the executor leaves it out of the document only for
  // a declared VECTOR column.
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!in_document_[i] || values[i].json == nullptr) continue;
    if (std::optional<std::vector<float>> vec = as_vector(*values[i].json)) {
      row.vectors.emplace_back(columns_[i], std::move(*vec));
    }
  }

  // The document's members in ascending byte order: the two system keys merged in among
  // the columns, each column with its last value.
  std::string& out = row.json;
  // Room for the common row at once: names, quotes and separators, texts, and the system keys.
  size_t room = 40 + table.size() + 2 * row.key.size();
  for (size_t i = 0; i < columns_.size(); ++i) {
    room += columns_[i].size() + 24;
    if (is_text(values[i])) room += text_of(values[i]).size();
  }
  out.reserve(room);
  out.push_back('{');
  bool first = true;
  // Where each absent system key goes (the plan's places).
  std::array<uint32_t, WrittenMembers::kKeys.size()> insert_at{};
  auto place = [&](uint8_t places) {
    for (size_t k = 0; places != 0; ++k, places >>= 1) {
      if (places & 1) insert_at[k] = static_cast<uint32_t>(out.size());
    }
  };
  // `quoted` is the key as written, its quotes and colon included; `places`, the system
  // keys whose place is this member's.
  auto key = [&](std::string_view quoted, uint8_t places) {
    if (!first) out.push_back(',');
    first = false;
    place(places);
    out.append(quoted);
  };
  std::string_view pending[2] = {"_collection", "_id"};
  std::string_view pending_quoted[2] = {"\"_collection\":", "\"_id\":"};
  const std::string* pending_values[2] = {&table, &row.key};
  size_t next_system = 0;
  // What a scan of the text would find of the members a put reads, noted as they are
  // written: "_id" among the system keys, the columns of those names, and object values.
  WrittenMembers written;
  // A value opening an array or an object nests the text deeper.
  bool nested = false;
  auto note_written = [&](std::string_view name, size_t begin) {
    if (out[begin] == '{') written.object_member = true;
    nested = nested || out[begin] == '{' || out[begin] == '[';
    if (name.empty() || name.front() != '_') return;
    for (size_t k = 0; k < WrittenMembers::kKeys.size(); ++k) {
      if (name == WrittenMembers::kKeys[k]) {
        written.spans[k] = {static_cast<uint32_t>(begin), static_cast<uint32_t>(out.size())};
      }
    }
  };
  // The system members up to the `upto`-th, those the plan puts before a member.
  auto flush_system_before = [&](size_t upto) {
    while (next_system < upto) {
      key(pending_quoted[next_system], system_places_[next_system]);
      const size_t begin = out.size();
      write_text(*pending_values[next_system], out);
      note_written(pending[next_system], begin);
      ++next_system;
    }
  };
  for (const Member& m : members_) {
    flush_system_before(m.systems_before);
    key(m.quoted, m.places);
    const size_t begin = out.size();
    write_value(values[m.positions.back()], out);
    note_written(m.name, begin);
  }
  flush_system_before(system_count_);
  place(close_places_);
  for (size_t k = 0; k < insert_at.size(); ++k) {
    if (written.spans[k].end == 0) written.spans[k].begin = insert_at[k];
  }
  out.push_back('}');
  // The writer escapes what the reader refuses in ASCII text; other bytes it copies as
  // given, and a scan would still have to judge them.
  written.flat = !nested;
  if (out.size() <= std::numeric_limits<uint32_t>::max() && all_ascii(out)) row.written = written;
}

}  // namespace qv
