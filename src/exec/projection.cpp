#include "exec/projection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/errors.h"
#include "core/absl_string.h"
#include "common/json_canonical.h"
#include "common/json_member_find.h"
#include "common/json_writer.h"
#include "core/database.h"
#include "storage/qvbin.h"
#include "storage/vecstore.h"
#include "exec/grouping.h"
#include "exec/morsels.h"
#include "exec/payload_read.h"
#include "exec/query_runner.h"
#include "exec/step_predicate.h"
#include "exec/step_run.h"
#include "exec/vector_columns.h"
#include "query/column_spec.h"

namespace qv {

namespace {

// How far ahead a row's node entry is fetched: entries of a large table are far apart.
constexpr size_t kNodeAhead = 8;

// A score that is none, or not finite, has no JSON number: the column is null.
JsonValue score_value(std::optional<double> x) {
  return x && std::isfinite(*x) ? JsonValue::from_f64(*x) : JsonValue();
}

}  // namespace

bool is_plain_column(std::string_view c) { return is_plain_field(c); }

namespace {

// The rows of the ids, their documents read in morsels on every core; `project(range)` makes
// the rows of one range.
template <class Project>
std::vector<ResultRow> rows_in_morsels(const Database& db, std::span<const uint64_t> ids,
                                       Project&& project) {
  return concat_parts(map_morsels<std::vector<ResultRow>>(
      db, ids.size(),
      [&](size_t begin, size_t end) { return project(ids.subspan(begin, end - begin)); }));
}

std::vector<ResultRow> plain_rows(const Database& db, std::span<const uint64_t> ids,
                                  std::span<const std::string> columns,
                                  const std::vector<std::string>& names,
                                  std::optional<std::span<const std::optional<PayloadLocation>>>
                                      locs = std::nullopt) {
  FieldValues values(db, ids, std::vector<std::string>(columns.begin(), columns.end()), true,
                     locs);
  std::vector<ResultRow> out;
  out.reserve(ids.size());
  const bool in_memory = !db.has_topology();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (in_memory && i + kNodeAhead < ids.size()) db.nodes.prefetch(ids[i + kNodeAhead]);
    NodeRef node = db.node(ids[i]);
    if (!node) continue;
    std::vector<std::optional<JsonValue>>& v = values.read(i);
    JsonValue::Object o;
    for (size_t k = 0; k < columns.size(); ++k) {
      if (v[k]) o.insert_or_assign(names[k], std::move(*v[k]));
    }
    out.push_back(ResultRow{node->slug, JsonValue::object(std::move(o)), ids[i]});
  }
  return out;
}

}  // namespace

std::vector<ResultRow> project_plain_rows(const Database& db, std::span<const uint64_t> ids,
                                          std::span<const std::string> columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const std::string& c : columns) names.push_back(column_output_name(c));
  return rows_in_morsels(db, ids, [&](std::span<const uint64_t> range) {
    return plain_rows(db, range, columns, names);
  });
}

namespace {

std::vector<ResultRow> general_rows(
    const Database& db, std::span<const uint64_t> ids, const std::vector<std::string>* columns,
    const std::vector<std::pair<ScoreExpr, std::string>>* scores, const ScoreInputs& inputs,
    const std::vector<ColumnSpec>& specs, const std::vector<std::string>& names) {
  std::vector<ResultRow> out;
  out.reserve(ids.size());
  const JsonValue null_doc;
  const bool in_memory = !db.has_topology();
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t id = ids[i];
    if (in_memory && i + kNodeAhead < ids.size()) db.nodes.prefetch(ids[i + kNodeAhead]);
    NodeRef node = db.node(id);
    if (!node) continue;
    std::optional<JsonValue> doc = db.node_payload(id);
    ResultRow row{node->slug, std::nullopt, id};
    if (columns == nullptr) {
      if (scores == nullptr) {
        row.payload = std::move(doc);
      } else {
        const JsonValue& d = doc ? *doc : null_doc;
        JsonValue::Object o = d.is_object() ? d.as_object() : JsonValue::Object{};
        for (const auto& [expr, name] : *scores) {
          o.insert_or_assign(name, score_value(expr.evaluate(id, d, inputs)));
        }
        row.payload = JsonValue::object(std::move(o));
      }
    } else {
      const JsonValue& d = doc ? *doc : null_doc;
      JsonValue::Object o;
      for (size_t i = 0; i < specs.size(); ++i) {
        // Only ST_CENTROID reads the table's GEO columns: their lookup is spared elsewhere.
        std::vector<std::string> geo;
        if (std::holds_alternative<ColumnSpec::Centroid>(specs[i].body)) {
          geo = db.document_geo_columns(d);
        }
        if (std::optional<JsonValue> v = eval_column_spec(specs[i], d, geo)) {
          o.insert_or_assign(names[i], std::move(*v));
        }
      }
      if (scores != nullptr) {
        for (const auto& [expr, name] : *scores) {
          o.insert_or_assign(name, score_value(expr.evaluate(id, d, inputs)));
        }
      }
      row.payload = JsonValue::object(std::move(o));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

std::vector<ResultRow> project_rows(
    const Database& db, std::span<const uint64_t> ids, const std::vector<std::string>* columns,
    const std::vector<std::pair<ScoreExpr, std::string>>* scores, const ScoreInputs& inputs) {
  if (scores != nullptr && scores->empty()) scores = nullptr;
  std::vector<ColumnSpec> specs;
  std::vector<std::string> names;
  if (columns != nullptr) {
    for (const std::string& c : *columns) {
      specs.push_back(ColumnSpec::parse(c));
      names.push_back(column_output_name(c));
    }
  }
  // Score columns read the search indexes, whose readers are not shared between threads:
  // those rows are made on the calling thread.
  if (scores != nullptr) return general_rows(db, ids, columns, scores, inputs, specs, names);
  return rows_in_morsels(db, ids, [&](std::span<const uint64_t> range) {
    return general_rows(db, range, columns, scores, inputs, specs, names);
  });
}

std::vector<ResultRow> project_distinct_rows(
    const Database& db, std::span<const uint64_t> ids, bool plain,
    const std::vector<std::string>* columns,
    const std::vector<std::pair<ScoreExpr, std::string>>* scores, const ScoreInputs& inputs,
    MemberScan* scan) {
  if (scores != nullptr && scores->empty()) scores = nullptr;
  std::vector<ColumnSpec> specs;
  std::vector<std::string> names;
  if (columns != nullptr) {
    for (const std::string& c : *columns) {
      if (!plain) specs.push_back(ColumnSpec::parse(c));
      names.push_back(column_output_name(c));
    }
  }
  // Small enough that a chunk's rows are a passing cost beside the distinct ones.
  constexpr size_t kChunk = 4096;
  // The rows a morsel kept, counted against the query's budget until they are merged.
  struct Part {
    std::vector<ResultRow> rows;
    DistinctRows seen;
  };
  HeldBytes held;
  auto part_of = [&](size_t begin, size_t end) {
    Part part{{}, DistinctRows(held.sibling())};
    for (size_t c = begin; c < end; c += kChunk) {
      std::span<const uint64_t> chunk = ids.subspan(c, std::min(kChunk, end - c));
      std::vector<ResultRow> rows =
          plain ? plain_rows(db, chunk, *columns, names,
                             scan == nullptr ? std::nullopt
                                             : member_locations(db, *scan, ids, c,
                                                                c + chunk.size()))
                : general_rows(db, chunk, columns, scores, inputs, specs, names);
      part.seen.add(rows, part.rows);
    }
    return part;
  };
  std::vector<Part> parts;
  // Score columns read the search indexes, whose readers are not shared between threads.
  if (scores != nullptr) {
    parts.push_back(part_of(0, ids.size()));
  } else {
    parts = map_morsels<Part>(db, ids.size(), part_of);
  }
  if (plain && scan != nullptr) keep_member_locations(db, *scan);
  DistinctRows seen(held.sibling());
  std::vector<ResultRow> out;
  for (Part& part : parts) {
    seen.add(part.rows, out);
    part = Part{};  // its keys and count go as its rows are merged
  }
  return out;
}

std::vector<std::optional<std::string>> row_payload_texts(const Database& db,
                                                          std::span<const ResultRow> rows) {
  std::vector<std::optional<std::string>> texts(rows.size());
  run_morsels(morsel_bounds(db, rows.size()), [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (rows[i].payload) texts[i] = write_json_value(*rows[i].payload);
    }
  });
  return texts;
}

namespace {

// The in-memory road of a document text row works ahead of the row it writes, as a pipeline
// over the ids: a node's slot is fetched kSlotAhead rows ahead, found kFindAhead rows ahead
// (its entry spans two cache lines: the second, with the payload's location, is fetched
// then), and its payload's first bytes are fetched kBytesAhead rows ahead. Each id is looked
// up once; the ring keeps what was found until its row comes.
constexpr size_t kSlotAhead = 24;
constexpr size_t kFindAhead = 12;
constexpr size_t kBytesAhead = 6;
constexpr size_t kFoundRing = 16;
static_assert(kFoundRing > kFindAhead && kFindAhead > kBytesAhead && kSlotAhead > kFindAhead);
// How much of a payload the text road fetches ahead: most documents whole.
constexpr size_t kTextPrefetchBytes = 512;

// Calls row(id, node, location) for each id that has a node, in order. In memory the ids
// are worked ahead as the constants above say; a paged topology reads each node in turn.
// `found`: the ids' node table entries, when the steps that chose the ids found them
// (step_executor.h); they are used as they are.
template <class Row>
void for_each_node(const Database& db, std::span<const uint64_t> ids,
                   std::span<const FoundNode* const> found_nodes, Row&& row) {
  if (!found_nodes.empty()) {
    for (const FoundNode* entry : found_nodes) {
      const Node& node = entry->second;
      row(entry->first, node,
          std::optional<PayloadLocation>(PayloadLocation{node.payload_offset, node.payload_len}));
    }
    return;
  }
  if (db.has_topology()) {
    // The record found, the node table's or one the files assembled, holds the location:
    // asking for it apart would look the id up in the files a second time.
    for (uint64_t id : ids) {
      NodeRef node = db.node(id);
      if (!node) continue;
      const PayloadLocation location{node->payload_offset, node->payload_len};
      row(id, *node, std::optional<PayloadLocation>(location));
    }
    return;
  }
  const Node* found[kFoundRing];
  auto find = [&](size_t i) {
    auto it = db.nodes.find(ids[i]);
    const Node* node = it == db.nodes.end() ? nullptr : &it->second;
    if (node != nullptr) __builtin_prefetch(&node->payload_len);
    found[i % kFoundRing] = node;
  };
  const size_t n = ids.size();
  for (size_t i = 0; i < std::min(n, kSlotAhead); ++i) db.nodes.prefetch(ids[i]);
  for (size_t i = 0; i < std::min(n, kFindAhead); ++i) find(i);
  for (size_t i = 0; i < n; ++i) {
    if (i + kSlotAhead < n) db.nodes.prefetch(ids[i + kSlotAhead]);
    if (i + kFindAhead < n) find(i + kFindAhead);
    if (i + kBytesAhead < n) {
      if (const Node* ahead = found[(i + kBytesAhead) % kFoundRing]) {
        std::optional<std::string_view> bytes =
            db.payload_store.view(ahead->payload_offset, ahead->payload_len);
        if (bytes) {
          for (size_t at = 0; at < bytes->size() && at < kTextPrefetchBytes; at += 64) {
            __builtin_prefetch(bytes->data() + at);
          }
        }
      }
    }
    if (const Node* node = found[i % kFoundRing]) {
      row(ids[i], *node,
          std::optional<PayloadLocation>(PayloadLocation{node->payload_offset, node->payload_len}));
    }
  }
}

// The text rows of the ids, made in morsels on every core; `row(id, node, location, out)`
// appends the row of one id. Each morsel calls a copy of `row` of its own, so that what the
// function keeps between rows (its scratch) is never shared between threads.
template <class Row>
std::vector<TextRow> text_rows_in_morsels(const Database& db, std::span<const uint64_t> ids,
                                          std::span<const FoundNode* const> found,
                                          const Row& row_of_all) {
  auto rows = [&](size_t begin, size_t end) {
    Row row = row_of_all;
    std::vector<TextRow> out;
    out.reserve(end - begin);
    for_each_node(db, ids.subspan(begin, end - begin),
                  found.empty() ? found : found.subspan(begin, end - begin),
                  [&](uint64_t id, const Node& node, const std::optional<PayloadLocation>& loc) {
                    row(id, node, loc, out);
                  });
    return out;
  };
  // The few rows of a nearest-neighbour query are one morsel: no bounds nor parts for them.
  if (one_morsel(db, ids.size())) return rows(0, ids.size());
  return concat_parts(map_morsels<std::vector<TextRow>>(db, ids.size(), rows));
}

}  // namespace

namespace {

// A document row's text appended to `text`: straight from its stored bytes, or where those
// do not read that way, the document as project_rows reads it, written. False when it has
// no payload.
bool document_row_text(const Database& db, uint64_t id,
                       const std::optional<PayloadLocation>& loc, std::string& text) {
  if (loc && payload_document_text(db, *loc, text)) return true;
  std::optional<JsonValue> doc = db.node_payload(id);
  if (!doc) return false;
  write_json_value(*doc, text);
  return true;
}

}  // namespace

std::vector<TextRow> project_document_texts(const Database& db, std::span<const uint64_t> ids,
                                            std::span<const FoundNode* const> found) {
  return text_rows_in_morsels(db, ids, found, [&](uint64_t id, const Node& node,
                                           const std::optional<PayloadLocation>& loc,
                                           std::vector<TextRow>& out) {
    TextRow row{node.slug, std::string()};
    if (!document_row_text(db, id, loc, *row.text)) row.text.reset();
    out.push_back(std::move(row));
  });
}

void sink_document_texts(const Database& db, std::span<const uint64_t> ids,
                         QueryTextSink& sink) {
  const std::vector<size_t> bounds = morsel_bounds(db, ids.size());
  sink.start(bounds.empty() ? 0 : bounds.size() - 1);
  run_morsels(bounds, [&](size_t k, size_t begin, size_t end) {
    std::string text;
    for_each_node(db, ids.subspan(begin, end - begin), {},
                  [&](uint64_t id, const Node&, const std::optional<PayloadLocation>& loc) {
                    text.clear();
                    sink.row(k, document_row_text(db, id, loc, text) ? &text : nullptr);
                  });
    sink.finish(k);
  });
}

namespace {

// The members a Select of plain columns shows, by output name in byte order: each name's
// `"name":` text and the fields that fill it, in column order (the last one present wins,
// as it does when the row's object is built).
struct ShownMember {
  std::string name;
  std::string key_text;
  std::vector<size_t> fields;
};

struct MemberPlan {
  std::vector<std::string> fields;  // distinct, in column order
  std::vector<ShownMember> shown;
  // The fields prepared once for the member search of every row; it views `fields`, so it
  // is made where the plan stays.
  std::optional<MemberFinder> finder;
  // One field, as its `"name":` text where the name holds no quote or backslash: a row whose
  // text ends with that member as a plain string is read back from its end (last_plain_string).
  std::string last_key;
};

MemberPlan plan_members(std::span<const std::string> columns) {
  MemberPlan plan;
  for (const std::string& c : columns) {
    auto f = std::find(plan.fields.begin(), plan.fields.end(), c);
    const size_t field = static_cast<size_t>(f - plan.fields.begin());
    if (f == plan.fields.end()) plan.fields.push_back(c);
    std::string name = column_output_name(c);
    auto s = std::find_if(plan.shown.begin(), plan.shown.end(),
                          [&](const ShownMember& m) { return m.name == name; });
    if (s == plan.shown.end()) {
      ShownMember m{name, std::string(), {}};
      write_json_string(name, m.key_text);
      m.key_text.push_back(':');
      plan.shown.push_back(std::move(m));
      s = plan.shown.end() - 1;
    }
    s->fields.push_back(field);
  }
  std::sort(plan.shown.begin(), plan.shown.end(),
            [](const ShownMember& a, const ShownMember& b) { return a.name < b.name; });
  if (plan.fields.size() == 1 && plan.fields[0].find_first_of("\"\\") == std::string::npos) {
    plan.last_key = '"' + plan.fields[0] + "\":";
  }
  return plan;
}

// The plan's finder, made once the plan is where it stays.
std::shared_ptr<const MemberPlan> settled_plan(MemberPlan plan) {
  auto kept = std::make_shared<MemberPlan>(std::move(plan));
  std::vector<std::string_view> names(kept->fields.begin(), kept->fields.end());
  kept->finder.emplace(names);
  return kept;
}

// The plan of the columns the thread projected last: a query run again and again names the
// same columns, and for its few rows making the plan costs about what writing them does.
// Shared, so that a plan a query holds outlives the thread's next one.
struct KeptPlan {
  std::vector<std::string> columns;
  std::shared_ptr<const MemberPlan> plan;
};

[[gnu::noinline]] KeptPlan& kept_member_plan() {
  thread_local KeptPlan kept;
  return kept;
}

std::shared_ptr<const MemberPlan> member_plan(std::span<const std::string> columns) {
  KeptPlan& kept = kept_member_plan();
  if (kept.plan == nullptr ||
      !std::equal(columns.begin(), columns.end(), kept.columns.begin(), kept.columns.end())) {
    kept.plan = settled_plan(plan_members(columns));
    kept.columns.assign(columns.begin(), columns.end());
  }
  return kept.plan;
}

// Enough for the members most projections name, kept beside the row writer; more than
// this many take a list of their own.
constexpr size_t kInlineFields = 8;

// A stored string of printable ASCII with no quote or backslash inside is its own compact
// text: the writer has nothing to escape in it and the reader nothing to refuse.
bool is_plain_ascii_string(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

// `{"name":value}` in one piece, `key` being `"name":`.
void write_one_member(std::string_view key, std::string_view value, std::string& out) {
  out.reserve(out.size() + key.size() + value.size() + 2);
  out.push_back('{');
  out.append(key);
  out.append(value);
  out.push_back('}');
}

// The value of the text's last member when it is the one `key` (`"name":`) names and a string
// of printable ASCII without quote or backslash: what last_member_string finds and
// is_plain_ascii_string then accepts, in one pass back from the closing brace. None otherwise,
// and the member search decides.
std::optional<std::string_view> last_plain_string(std::string_view text, std::string_view key) {
  const size_t n = text.size();
  const size_t name = key.size() - 3;
  if (n < name + 7 || text.front() != '{' || text[n - 1] != '}' || text[n - 2] != '"') {
    return std::nullopt;
  }
  size_t open = n - 3;  // the value's opening quote, once found
  while (true) {
    const auto c = static_cast<unsigned char>(text[open]);
    if (c == '"') break;
    if (c < 0x20 || c >= 0x7f || c == '\\' || open == 0) return std::nullopt;
    --open;
  }
  if (open < name + 4 || std::memcmp(text.data() + open - key.size(), key.data(), key.size()) != 0) {
    return std::nullopt;
  }
  const char before = text[open - key.size() - 1];
  if (before != ',' && before != '{') return std::nullopt;
  return std::string_view(text.data() + open, n - 1 - open);
}

// The row's object text written from the stored bytes: each shown member's value written
// from its own stored text, or from its tagged value in a qvbin document. False where the
// bytes do not read this way (the no-value record, text the member walk does not read, a
// qvbin document that fails its checks); a text value that does not read is absent, as the
// value road reads it. `try_last`: whether a row of one member tries last_plain_string first.
bool write_member_text(const Database& db, std::string_view bytes, const MemberPlan& plan,
                       std::span<std::string_view> found, std::string& scratch,
                       bool& try_last, std::string& out) {
  if (!unwrap_checked_text(bytes)) return false;
  const bool qvbin =
      !bytes.empty() && static_cast<uint8_t>(bytes.front()) == PayloadStore::kQvbinTag;
  // One member of one field that is a plain string (a key, as a nearest-vector query shows):
  // the row's text is written in one piece.
  // A query's rows mostly share their shape: after one row that does not end with the member,
  // the rest go straight to the search.
  if (!qvbin && try_last && !plan.last_key.empty() && plan.shown.size() == 1) {
    if (std::optional<std::string_view> last = last_plain_string(bytes, plan.last_key)) {
      write_one_member(plan.shown[0].key_text, *last, out);
      return true;
    }
    try_last = false;
  }
  if (!qvbin && !text_member_values(bytes, plan.fields, found, scratch, &*plan.finder)) {
    return false;
  }
  if (!qvbin && plan.fields.size() == 1 && plan.shown.size() == 1 &&
      found[0].data() != nullptr && is_plain_ascii_string(found[0])) {
    write_one_member(plan.shown[0].key_text, found[0], out);
    return true;
  }
  out.push_back('{');
  const size_t first = out.size();
  for (const ShownMember& m : plan.shown) {
    for (auto f = m.fields.rbegin(); f != m.fields.rend(); ++f) {
      if (!qvbin && found[*f].data() == nullptr) continue;
      const size_t mark = out.size();
      if (mark > first) out.push_back(',');
      out.append(m.key_text);
      if (!qvbin) {
        if (is_plain_ascii_string(found[*f])) {
          out.append(found[*f]);
          break;
        }
        if (write_canonical_json(found[*f], out)) break;
      } else {
        QvbinFieldText t = qvbin_write_field_json(bytes, plan.fields[*f],
                                                  db.payload_store.field_table, out);
        if (t == QvbinFieldText::Unreadable) return false;
        if (t == QvbinFieldText::Written) break;
      }
      out.resize(mark);
    }
  }
  out.push_back('}');
  return true;
}

}  // namespace

std::vector<TextRow> project_member_texts(const Database& db, std::span<const uint64_t> ids,
                                          std::span<const std::string> columns,
                                          std::span<const FoundNode* const> found) {
  const std::shared_ptr<const MemberPlan> kept = member_plan(columns);
  const MemberPlan& plan = *kept;
  const size_t fields = plan.fields.size();
  // The output names only the value road reads, made the first time a row takes it.
  using InlineFound = std::array<std::string_view, kInlineFields>;
  return text_rows_in_morsels(db, ids, found, [&, inline_found = InlineFound(),
                                        many = std::vector<std::string_view>(),
                                        scratch = std::string(), try_last = true,
                                        names = std::vector<std::string>()](
                                           uint64_t id, const Node& node,
                                           const std::optional<PayloadLocation>& loc,
                                           std::vector<TextRow>& out) mutable {
    if (fields > kInlineFields && many.size() != fields) many.resize(fields);
    const std::span<std::string_view> found =
        fields > kInlineFields ? std::span<std::string_view>(many)
                               : std::span<std::string_view>(inline_found.data(), fields);
    // The row is made where it stays: its strings are not moved again.
    TextRow& row = out.emplace_back();
    row.slug = node.slug;
    row.text.emplace();
    std::optional<std::string_view> bytes;
    std::optional<std::string> owned;
    if (loc) {
      bytes = db.payload_store.view(loc->offset, loc->length);
      if (!bytes && (owned = db.payload_store.read(loc->offset, loc->length))) bytes = *owned;
    }
    if (!bytes || !write_member_text(db, *bytes, plan, found, scratch, try_last, *row.text)) {
      // No payload, or bytes that do not read this way: the value road decides.
      row.text->clear();
      if (names.empty()) {
        for (const std::string& c : columns) names.push_back(column_output_name(c));
      }
      const uint64_t one[] = {id};
      std::vector<ResultRow> rows = plain_rows(db, one, columns, names);
      if (rows.empty() || !rows[0].payload) {
        row.text.reset();
      } else {
        write_json_value(*rows[0].payload, *row.text);
      }
    }
  });
}

namespace {

// The table whose documents the rows of the pipeline are. A scan starts from the
// collection; a run seeded by a key lookup, a nearest-vector search or a radius instead
// tests `_collection` right after that seed, and its rows are the same table's documents,
// which must read the same whichever way they were found. A run over every collection
// names no table, even when a later filter narrows it to one.
std::optional<std::string_view> row_table(const Database& db, const Pipeline& steps) {
  if (steps.empty() || steps.front().get_if<Step::All>() != nullptr) return std::nullopt;
  for (const Step& step : steps) {
    if (const auto* c = step.get_if<Step::Collection>()) return db.collection_name(c->hash);
  }
  for (const Step& step : steps) {
    const auto* eq = step.get_if<Step::WhereEq>();
    if (eq != nullptr && eq->field == "_collection" && eq->value.is_string()) {
      return std::string_view(eq->value.as_string());
    }
  }
  return std::nullopt;
}

// One Vector column the rows get: the name a row shows it by (its alias, when the Select
// renames it), the field, and the field's store.
struct ShownVector {
  std::string shown;
  const std::string* field;
  const VectorStore* store;
};

// The Vector columns of the pipeline's table (row_table) that rows get, each with
// its store: those the Select shows as they are, under their names or aliases, when there is
// one, in table order.
std::vector<ShownVector> vector_columns(const Database& db,
                                        const std::vector<std::string>* columns,
                                        const Pipeline& steps) {
  std::vector<ShownVector> wanted;
  if (db.vector_stores.empty() || db.schemas.empty()) return wanted;
  std::optional<std::string_view> name = row_table(db, steps);
  if (!name) return wanted;
  auto schema = db.schemas.find(absl_view(*name));
  if (schema == db.schemas.end()) return wanted;
  for (const FieldDef& f : schema->second.fields) {
    if (f.ty != ColumnType::Vector) continue;
    auto store = db.vector_stores.find(absl_view(f.name));
    if (store == db.vector_stores.end()) continue;
    if (columns == nullptr) {
      wanted.push_back({f.name, &f.name, &store->second});
      continue;
    }
    for (const std::string& c : *columns) {
      if (c == f.name) {
        wanted.push_back({f.name, &f.name, &store->second});
      } else if (c.starts_with("__AS__")) {
        ColumnSpec spec = ColumnSpec::parse(c);
        const auto* m = std::get_if<ColumnSpec::Member>(&spec.body);
        if (m == nullptr || m->name != f.name || spec.aliases.empty()) continue;
        wanted.push_back({spec.aliases.front(), &f.name, &store->second});
      }
    }
  }
  return wanted;
}

// Whether the column computes from the member `name` rather than showing it as it is.
bool computes_from(const ColumnSpec& spec, std::string_view name) {
  return std::visit(
      [name](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, ColumnSpec::Aggregate>) {
          return b.arg == name;
        } else if constexpr (std::is_same_v<T, ColumnSpec::JsonPath>) {
          return !b.parts.empty() && b.parts.front() == name;
        } else if constexpr (std::is_same_v<T, ColumnSpec::Function>) {
          return std::any_of(b.args.begin(), b.args.end(), [name](const ColumnArg& a) {
            return a.kind == ColumnArg::Kind::Field && a.field == name;
          });
        } else if constexpr (std::is_same_v<T, ColumnSpec::AsGeoJson> ||
                             std::is_same_v<T, ColumnSpec::Centroid>) {
          return b.field == name;
        } else {
          return false;
        }
      },
      spec.body);
}

bool reads_member(const ColumnSpec& spec, std::string_view name) {
  const auto* m = std::get_if<ColumnSpec::Member>(&spec.body);
  return (m != nullptr && m->name == name) || computes_from(spec, name);
}

[[noreturn]] void refuse_vector_use(std::string_view name, std::string_view use) {
  throw IoError(IoErrorKind::InvalidInput,
                fmt::format("the VECTOR column {} cannot be {}: its vectors are kept apart from "
                            "the rows' other values",
                            name, use));
}

// The filter steps of a condition, NOT and OR opened up.
void check_filter_uses(const Step& step, std::string_view name) {
  if (const auto* n = step.get_if<Step::WhereNot>()) {
    check_filter_uses(*n->step, name);
    return;
  }
  if (const auto* o = step.get_if<Step::WhereOr>()) {
    for (const Pipeline& branch : o->branches) {
      for (const Step& b : branch) check_filter_uses(b, name);
    }
    return;
  }
  if (!is_field_filter_step(step)) return;
  const std::string* field = field_of(step);
  // Plain fields are read as the row shows them (vector_columns.h); only computed operands
  // would read the document without the vector.
  if (field != nullptr && field->starts_with("__") &&
      computes_from(ColumnSpec::parse(*field), name)) {
    refuse_vector_use(name, "computed on in a condition");
  }
}

}  // namespace

void check_vector_column_uses(const Database& db, const Pipeline& steps) {
  std::vector<ShownVector> vectors = vector_columns(db, nullptr, steps);
  if (vectors.empty()) return;
  bool grouped = false;
  for (const Step& step : steps) {
    grouped = grouped || step.get_if<Step::GroupBy>() != nullptr ||
              step.get_if<Step::Distinct>() != nullptr;
  }
  for (const Step& step : steps) {
    if (const auto* sel = step.get_if<Step::Select>()) {
      grouped = grouped || std::any_of(sel->columns.begin(), sel->columns.end(),
                                       [](const std::string& c) {
                                         return std::holds_alternative<ColumnSpec::Aggregate>(
                                             ColumnSpec::parse(c).body);
                                       });
    }
  }
  for (const ShownVector& vector : vectors) {
    const std::string* name = vector.field;
    for (const Step& step : steps) {
      if (const auto* g = step.get_if<Step::GroupBy>()) {
        for (const std::string& key : g->keys) {
          if (reads_member(ColumnSpec::parse(key), *name)) refuse_vector_use(*name, "grouped by");
        }
      } else if (const auto* sort = step.get_if<Step::Sort>()) {
        for (const auto& [key, ascending] : sort->keys) {
          if (reads_member(ColumnSpec::parse(key), *name)) refuse_vector_use(*name, "ordered by");
        }
      } else if (const auto* having = step.get_if<Step::Having>()) {
        const Pipeline* one = &having->pipeline;
        for (const std::string& agg :
             having_aggregates(std::span<const Pipeline* const>(&one, 1))) {
          if (computes_from(ColumnSpec::parse(agg), *name)) {
            refuse_vector_use(*name, "aggregated or computed on");
          }
        }
      } else if (const auto* sel = step.get_if<Step::Select>()) {
        for (const std::string& c : sel->columns) {
          ColumnSpec spec = ColumnSpec::parse(c);
          if (computes_from(spec, *name)) refuse_vector_use(*name, "aggregated or computed on");
          // Shown as it is, the column joins rows made per document, not groups or
          // distinct rows.
          if (grouped && reads_member(spec, *name)) {
            refuse_vector_use(*name, "shown by a grouped, aggregated or distinct select");
          }
        }
      } else {
        check_filter_uses(step, *name);
      }
    }
  }
}

bool has_vector_columns(const Database& db, const std::vector<std::string>* columns,
                        const Pipeline& steps) {
  return !vector_columns(db, columns, steps).empty();
}

void attach_vector_columns(const Database& db, std::vector<ResultRow>& rows,
                           const std::vector<std::string>* columns, const Pipeline& steps) {
  if (rows.empty()) return;
  std::vector<ShownVector> wanted = vector_columns(db, columns, steps);
  if (wanted.empty()) return;
  for (ResultRow& row : rows) {
    if (!row.payload || !row.payload->is_object()) continue;
    for (const ShownVector& w : wanted) {
      std::optional<std::vector<float>> v = w.store->get(row.id);
      if (!v) continue;
      row.payload->as_object().insert_or_assign(w.shown, vector_json(*v));
    }
  }
}

std::vector<std::pair<std::string, std::string>> shown_vector_columns(const Database& db,
                                                                      const Pipeline& steps) {
  const std::vector<std::string>* columns = nullptr;
  for (const Step& step : steps) {
    if (const auto* sel = step.get_if<Step::Select>()) columns = &sel->columns;
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (ShownVector& w : vector_columns(db, columns, steps)) {
    out.emplace_back(std::move(w.shown), *w.field);
  }
  return out;
}

}  // namespace qv
