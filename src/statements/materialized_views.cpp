#include "statements/materialized_views.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_scan.h"
#include "common/json_skip.h"
#include "common/json_writer.h"
#include "common/overloaded.h"
#include "common/seahash.h"
#include "core/document_batch.h"
#include "core/node_fetch.h"
#include "exec/grouping.h"
#include "exec/pattern_reach.h"
#include "exec/projection.h"
#include "exec/query_runner.h"
#include "query/query_error.h"
#include "sql/compile_select.h"
#include "sql/literals.h"
#include "sql/query_entry.h"
#include "sql/view_parser.h"
#include "sql/view_sources.h"
#include "statements/catalog.h"
#include "statements/commit_journal.h"
#include "statements/document_insert.h"
#include "statements/index_statements.h"
#include "statements/statement_executor.h"

namespace qv {

namespace {

// One checked row: the document to put and the vectors to copy onto it.
struct ViewDocument {
  std::string slug;
  std::string_view text;  // in its ViewDocuments' texts
  // Where the text's splice wrote the members a put reads; none for a text written from its
  // value.
  std::optional<WrittenMembers> written;
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
};

// The checked rows, their texts written end to end in one string per morsel of rows: a
// refresh then allocates, and lets go of, a few strings rather than one per row.
struct ViewDocuments {
  std::vector<std::string> texts;
  std::vector<ViewDocument> docs;
};

// The fields declared as vectors by the table named like the match head.
std::vector<std::string> vector_columns(const Database& db, std::string_view match_head) {
  std::vector<std::string> out;
  if (match_head.empty()) return out;
  if (const TableSchema* schema = find_table_schema(db, match_head)) {
    for (const FieldDef& f : schema->fields) {
      if (f.ty == ColumnType::Vector) out.push_back(f.name);
    }
  }
  return out;
}

// The slug of the document of the table `head` whose key is `key`: "{head}/{key}", or, for a
// table that ALTER TABLE renamed, a document that kept the slug of its old name.
std::string head_document_slug(const Database& db, std::string_view head, std::string_view key) {
  std::string slug = fmt::format("{}/{}", head, key);
  const uint64_t id = seahash(slug);
  if (db.has_node(id)) return slug;
  std::vector<uint64_t> listed;
  db.foreign_members.append_listed(id, db.topology ? &*db.topology : nullptr, listed);
  for (uint64_t other : listed) {
    // A listing may describe a version that is gone: the record says.
    if (NodeRef node = db.node(other); node != nullptr && node->collection == head) {
      return node->slug;
    }
  }
  return slug;
}

// What one row makes, found on every core: its document, or why the statement refuses it.
struct RowDocument {
  bool object = false;  // a row without an object payload makes no document
  bool keyed = false;   // a string "id" or "_key"
  bool by_value = false;  // a key holds an escape: the text is read into a value to be written
  std::string key;
  ViewDocument doc;
  size_t text_at = 0;  // where doc.text lies in its morsel's texts, once written
  size_t text_len = 0;
  uint64_t id = 0;
  // The slug of another document the id holds, which the put would refuse to overwrite.
  std::optional<std::string> taken_by;
  // The size of its log entry when that is above the frame limit.
  size_t oversized = 0;
};

// The text of a row's object with "_collection" and "_key" set, written into `out` from the
// row's canonical text (keys ascending, each once, no white space): the members are copied
// as they stand and the two set ones written in their places, which gives the bytes the
// object with those members set would be written as, without reading it into a value.
// False when a key holds an escape (its place in the order needs it decoded); `out` then
// holds an unspecified tail past its old size. `written` gets where the members a put reads
// lie in the object written, which is valid JSON with each member once: the text's are.
bool splice_view_members(std::string_view text, std::string_view collection_value,
                         std::string_view key_value, std::string& out, WrittenMembers& written) {
  struct Set {
    std::string_view name;
    std::string_view value;
  };
  const std::array<Set, 2> set{Set{"_collection", collection_value}, Set{"_key", key_value}};
  size_t next = 0;  // the first of `set` not yet written
  bool first = true;
  const size_t start = out.size();
  written = WrittenMembers{};
  // The member `name`, its value just written from `at` on in `out`.
  auto note = [&](std::string_view name, size_t at) {
    if (out[at] == '{') written.object_member = true;
    if (name.empty() || name.front() != '_') return;
    for (size_t k = 0; k < WrittenMembers::kKeys.size(); ++k) {
      if (name == WrittenMembers::kKeys[k]) {
        written.spans[k] = WrittenMembers::Span{static_cast<uint32_t>(at - start),
                                                static_cast<uint32_t>(out.size() - start)};
      }
    }
  };
  auto write = [&](std::string_view name, std::string_view member_text, size_t value_at) {
    if (!first) out.push_back(',');
    first = false;
    const size_t at = out.size() + value_at;
    out.append(member_text);
    note(name, at);
  };
  auto write_set = [&](const Set& m) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(m.name);
    out.append("\":");
    const size_t at = out.size();
    out.append(m.value);
    note(m.name, at);
  };
  out.push_back('{');
  bool plain = true;
  const bool object = walk_top_level_members(text, [&](const RawMember& m) {
    if (m.key_escaped) plain = false;
    if (!plain) return;
    while (next < set.size() && set[next].name < m.raw_key) write_set(set[next++]);
    if (next < set.size() && set[next].name == m.raw_key) {
      write_set(set[next++]);
      return;
    }
    const size_t begin = static_cast<size_t>(m.raw_key.data() - text.data()) - 1;
    write(m.raw_key, text.substr(begin, m.value_end - begin), m.value_begin - begin);
  });
  if (!object || !plain) return false;
  while (next < set.size()) write_set(set[next++]);
  out.push_back('}');
  // Spans past what a span holds leave the put to find the members itself.
  if (out.size() - start > std::numeric_limits<uint32_t>::max()) return false;
  return true;
}

// The parts of stage 1 that look at one row alone: read-only on the database, so they run on
// the data-parallel pool, a morsel of rows at a time. A row's text is its payload's canonical
// text. Whether the row is an object, and its key, slug and node id.
void read_row_key(std::string_view name, std::string_view text, RowDocument& out,
                  std::string& scratch) {
  if (text.empty() || text.front() != '{') return;
  out.object = true;
  // The key: "id" when the object has one, else "_key"; its value must be a string.
  std::optional<std::string_view> id_value;
  std::optional<std::string_view> key_member;
  bool escaped_key = false;
  const bool walked = walk_top_level_members(text, [&](const RawMember& m) {
    if (m.key_escaped) escaped_key = true;
    const std::string_view value = text.substr(m.value_begin, m.value_end - m.value_begin);
    if (m.raw_key == "id") id_value = value;
    if (m.raw_key == "_key") key_member = value;
  });
  if (escaped_key || !walked) {
    // A key that holds an escape may decode to "id" or "_key": the value settles it.
    out.by_value = true;
    const JsonValue parsed = parse_json(text);
    const JsonValue::Object& object = parsed.as_object();
    const JsonValue* key_value = object.find("id");
    if (key_value == nullptr) key_value = object.find("_key");
    if (key_value == nullptr || !key_value->is_string()) return;
    out.key = key_value->as_string();
  } else {
    std::optional<std::string_view> key_value = id_value ? id_value : key_member;
    if (!key_value || key_value->empty() || key_value->front() != '"') return;
    out.key = std::string(decode_json_string_token(*key_value, scratch));
  }
  out.keyed = true;
  out.doc.slug = fmt::format("{}/{}", name, out.key);
  out.id = seahash(out.doc.slug);
}

// The document's text of a keyed row appended to `texts`, and the log's refusal of it.
void write_row_document(const Database& db, std::string_view name,
                        std::string_view collection_value, std::string_view text,
                        RowDocument& out, std::string& texts, std::string& scratch) {
  out.text_at = texts.size();
  scratch.clear();
  write_json_string(out.key, scratch);
  WrittenMembers written;
  if (!out.by_value && splice_view_members(text, collection_value, scratch, texts, written)) {
    out.doc.written = written;
  } else {
    texts.resize(out.text_at);
    JsonValue parsed = parse_json(text);
    JsonValue::Object& object = parsed.as_object();
    object.insert_or_assign("_key", JsonValue::string(out.key));
    object.insert_or_assign("_collection", JsonValue::string(std::string(name)));
    write_json_value(parsed, texts);
  }
  out.text_len = texts.size() - out.text_at;
  // The one refusal of the log itself; the cheap bound spares most rows the encoding.
  if (db.wal && out.doc.slug.size() + out.text_len > kWalMaxPayload / 4) {
    const std::string entry_text = texts.substr(out.text_at, out.text_len);
    size_t n = WalEntry{WalEntry::Put{out.doc.slug, entry_text}}.encode(db.wal->binary()).size();
    if (n > kWalMaxPayload) out.oversized = n;
  }
}

// The vectors a row's text shows as arrays under the names of `shown` (name, field): each
// read back to the 32-bit floats it was written from.
std::vector<std::pair<std::string, std::vector<float>>> shown_vectors(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& shown) {
  std::vector<std::pair<std::string, std::vector<float>>> out;
  const JsonValue doc = parse_json(text);
  for (const auto& [member, field] : shown) {
    const JsonValue* v = doc.get(member);
    if (v == nullptr || !v->is_array() || v->as_array().empty()) continue;
    std::vector<float> data;
    data.reserve(v->as_array().size());
    for (const JsonValue& x : v->as_array()) {
      if (!x.is_number()) break;
      data.push_back(to_f32_nearest(x.as_f64()));
    }
    if (data.size() == v->as_array().size()) out.emplace_back(member, std::move(data));
  }
  return out;
}

// Stage 1 on the pool: each row made into its document as the query writes its text, and
// once a morsel is done, its rows' node ids looked up for documents of other slugs.
class ViewRows final : public QueryTextSink {
 public:
  ViewRows(const Database& db, std::string_view name, bool replace)
      : db_(db), name_(name), replace_(replace), view_collection_(seahash(name)) {
    write_json_string(name, collection_value_);
  }

  void start(size_t morsels) override {
    try {
      check_stored_name("collection", name_);
    } catch (const IoError& err) {
      throw QueryError::invalid_value(err.what());
    }
    texts.resize(morsels);
    made.resize(morsels);
    scratch_.resize(morsels);
  }

  void row(size_t k, const std::string* text) override {
    RowDocument& out = made[k].emplace_back();
    if (text == nullptr) return;
    read_row_key(name_, *text, out, scratch_[k]);
    if (out.keyed) {
      write_row_document(db_, name_, collection_value_, *text, out, texts[k], scratch_[k]);
    }
  }

  void finish(size_t k) override {
    std::vector<RowDocument>& rows = made[k];
    // The morsel's texts no longer move.
    for (RowDocument& r : rows) {
      r.doc.text = std::string_view(texts[k]).substr(r.text_at, r.text_len);
    }
    // A document of another slug under a row's id would refuse the put, unless it is one of
    // the view's own that a refresh removes first. The slots lie all over the node table:
    // each is fetched ahead of its lookup, in two steps.
    auto far = [&](size_t i) {
      if (i < rows.size() && rows[i].keyed) prefetch_node_group(db_.nodes, rows[i].id);
    };
    auto near = [&](size_t i) {
      if (i < rows.size() && rows[i].keyed) prefetch_node_slot(db_.nodes, rows[i].id);
    };
    for (size_t i = 0; i < kNodeFetchFar; ++i) far(i);
    for (size_t i = 0; i < rows.size(); ++i) {
      far(i + kNodeFetchFar);
      near(i + kNodeFetchNear);
      RowDocument& r = rows[i];
      if (!r.keyed) continue;
      if (NodeRef other = db_.node(r.id);
          other != nullptr && other->slug != r.doc.slug &&
          !(replace_ && seahash(other->collection) == view_collection_)) {
        r.taken_by = other->slug;
      }
    }
  }

  // Per morsel: the documents' texts written end to end, and the rows.
  std::vector<std::string> texts;
  std::vector<std::vector<RowDocument>> made;

 private:
  const Database& db_;
  std::string_view name_;
  bool replace_;
  uint64_t view_collection_;
  std::string collection_value_;
  std::vector<std::string> scratch_;
};

bool names_key(std::string_view name) { return name == "id" || name == "_key"; }

bool outputs_may_hold_key(std::span<const MatchOutput> outputs) {
  return std::any_of(outputs.begin(), outputs.end(), [](const MatchOutput& o) {
    const auto* p = std::get_if<OutputExpr::Prop>(&o.expr.value);
    return names_key(o.alias) || (p != nullptr && p->prop == "*");
  });
}

// Whether the query's rows may hold their key: a column shown as "id" or "_key", or whole
// documents, whose own "_key" each row is then checked for. Read from the query's form
// alone, so that a view is refused or taken whatever its source holds at the moment.
bool projection_may_hold_key(const SelectQuery& q) {
  return std::visit(
      Overloaded{
          [](const SelectQuery::PipelineForm& f) {
            for (auto step = f.steps.rbegin(); step != f.steps.rend(); ++step) {
              if (const auto* sel = step->get_if<Step::Select>()) {
                return std::any_of(sel->columns.begin(), sel->columns.end(),
                                   [](const std::string& c) {
                                     return c == "*" || names_key(column_output_name(c));
                                   });
              }
            }
            return true;
          },
          [](const SelectQuery::Match& m) {
            return !m.query.graph && outputs_may_hold_key(m.query.outputs);
          },
          [](const SelectQuery::MatchUnion& u) {
            return std::all_of(u.arms.begin(), u.arms.end(), [](const MatchQuery& arm) {
              return outputs_may_hold_key(arm.outputs);
            });
          },
          [](const SelectQuery::ShortestPath& p) {
            return outputs_may_hold_key(p.query.outputs);
          },
          [](const SelectQuery::Join& j) { return outputs_may_hold_key(j.outputs); },
      },
      q.value);
}

[[noreturn]] void refuse_keyless_view(std::string_view name) {
  throw QueryError::invalid_value(fmt::format(
      "materialized view '{}' projection must include an 'id' (or '_key') column", name));
}

// Stage 1: the query's rows turned into documents, every refusal found before any write. The
// rows are made on every core; the refusals are then told in row order, each row's in the
// order its checks come, as one pass over the rows would meet them.
ViewDocuments view_documents(const Database& db, std::string_view name,
                             std::string_view query_text, std::string_view match_head,
                             bool replace) {
  // Each row's payload as its canonical text: a whole document comes straight from its
  // stored bytes, and the view's members are written into that text.
  if (!projection_may_hold_key(compile_select(query_text, {}))) refuse_keyless_view(name);
  ViewRows rows(db, name, replace);
  CompiledQuery compiled = query(db, query_text);
  // A collection SELECT's rows show its table's VECTOR columns as arrays: the view holds each
  // as a vector under the name the row shows it by, as a MATCH-headed view copies its head's.
  const std::vector<std::pair<std::string, std::string>> shown =
      match_head.empty() ? shown_vector_columns(db, compiled.steps)
                         : std::vector<std::pair<std::string, std::string>>{};
  run_query_texts(db, std::move(compiled), rows);
  const std::vector<std::string> vector_fields = vector_columns(db, match_head);
  ViewDocuments out;
  out.texts = std::move(rows.texts);
  size_t count = 0;
  for (const std::vector<RowDocument>& part : rows.made) count += part.size();
  out.docs.reserve(count);
  // Node id -> key of the rows so far: one key twice, or two keys of one hash, would leave
  // fewer documents than rows, the first rows overwritten or refused half-way.
  absl::flat_hash_map<uint64_t, std::string_view> keys;
  keys.reserve(count);
  for (RowDocument& row : std::views::join(rows.made)) {
    if (!row.object) continue;
    if (!row.keyed) refuse_keyless_view(name);
    if (auto [it, fresh] = keys.try_emplace(row.id, row.key); !fresh) {
      throw QueryError::invalid_value(
          it->second == row.key
              ? fmt::format("materialized view '{}' has the key '{}' in more than one row", name,
                            row.key)
              : fmt::format("materialized view '{}': keys '{}' and '{}' hash to the same id {}",
                            name, it->second, row.key, row.id));
    }
    if (row.taken_by) {
      throw QueryError::invalid_value(fmt::format(
          "hash collision: '{}' and existing '{}' both hash to {}; refusing to overwrite "
          "(rename one key)",
          row.doc.slug, *row.taken_by, row.id));
    }
    const std::string head = vector_fields.empty() ? std::string()
                                                   : head_document_slug(db, match_head, row.key);
    for (const std::string& field : vector_fields) {
      std::optional<std::vector<float>> v = db.get_vector(head, field);
      if (!v) continue;
      try {
        db.check_vector_put(field, *v);
      } catch (const IoError& err) {
        throw QueryError::invalid_value(err.what());
      }
      row.doc.vectors.emplace_back(field, std::move(*v));
    }
    if (!shown.empty()) {
      for (auto& [member, data] : shown_vectors(row.doc.text, shown)) {
        try {
          db.check_vector_put(member, data);
        } catch (const IoError& err) {
          throw QueryError::invalid_value(err.what());
        }
        row.doc.vectors.emplace_back(std::move(member), std::move(data));
      }
    }
    if (row.oversized != 0) {
      throw QueryError::invalid_value(
          fmt::format("log entry of {} bytes is larger than the {}-byte frame limit",
                      row.oversized, kWalMaxPayload));
    }
    out.docs.push_back(std::move(row.doc));
  }
  return out;
}

// The rows put as put_many puts them: the log holds their frames and writes them together,
// and when it fails to, the puts whose frames it lost are taken back out of memory. A put
// the memory step refuses ends the batch with the rows before it stored.
void put_rows(Database& db, std::string_view name, const std::vector<ViewDocument>& docs) {
  std::vector<std::array<std::string_view, 2>> pairs;
  pairs.reserve(docs.size());
  for (const ViewDocument& doc : docs) pairs.push_back({doc.slug, doc.text});
  // Where each splice wrote the members a put reads: the puts then read no text to find
  // them, that reading having been done on every core.
  std::vector<WrittenMembers> written;
  if (std::all_of(docs.begin(), docs.end(), [](const ViewDocument& d) { return d.written; })) {
    written.reserve(docs.size());
    for (const ViewDocument& doc : docs) written.push_back(*doc.written);
  }
  BatchUndo undo(db);
  const bool held = db.wal && db.wal->hold_flush;
  if (db.wal) db.wal->hold_flush = true;
  auto release = [&] {
    if (db.wal) db.wal->hold_flush = held;
  };
  try {
    put_documents(db, pairs, &undo, written, name);
  } catch (const JsonError&) {
    release();
    throw;
  } catch (const IoError&) {
    release();
    throw;
  } catch (...) {
    release();
    undo.take_back_unwritten();
    throw;
  }
  release();
  if (db.wal && !held) {
    try {
      db.wal->flush_held();
    } catch (...) {
      undo.take_back_unwritten();
      throw;
    }
  }
}

// Stages 2 to 5. Inside COMMIT, COMMIT's own txn entries and sync hold the writes together.
// `define`, when given, changes the view's definition in the same transaction as its rows,
// before them, and `after`, when given, logs what follows the rows in that transaction: a
// log cut short replays none of them.
uint64_t write_view_documents(Database& db, std::string_view name,
                              const std::vector<ViewDocument>& docs, bool replace,
                              const std::function<void()>& define = {},
                              const std::function<void()>& after = {}) {
  const bool own_txn = db.commit_depth == 0;
  BulkWindow window(db, true);
  if (own_txn) db.wal_append(WalEntry{WalEntry::TxnBegin{}});
  try {
    if (define) define();
    if (replace) delete_collection_documents(db, name);
    // Inside COMMIT each put is journalled before it is made, and the vectors follow their
    // documents in the log: those rows go one at a time.
    const bool one_batch = db.commit_journal == nullptr &&
                           std::all_of(docs.begin(), docs.end(),
                                       [](const ViewDocument& d) { return d.vectors.empty(); });
    if (one_batch) put_rows(db, name, docs);
    for (const ViewDocument& doc : one_batch ? std::span<const ViewDocument>() : docs) {
      // Inside COMMIT a failure later on takes the documents back, and the vectors wait
      // for the commit's sync as a statement's do.
      journal_put(db, doc.slug, doc.text);
      db.put(doc.slug, doc.text);
      for (const auto& [field, v] : doc.vectors) {
        if (db.commit_journal != nullptr) {
          std::vector<StagedVector> unused;
          log_statement_vector(db, StagedVector{doc.slug, field, v}, unused);
        } else {
          db.put_vector(doc.slug, field, v);
        }
      }
    }
    if (after) after();
  } catch (const FatalError&) {
    throw;
  } catch (...) {
    // Checked beforehand, so not expected: the entries written so far are closed and synced,
    // so the log replays exactly what memory now holds. The first failure is the one told.
    std::exception_ptr failure = std::current_exception();
    try {
      if (own_txn) db.wal_append(WalEntry{WalEntry::TxnEnd{}});
      window.end();
    } catch (...) {
    }
    try {
      std::rethrow_exception(failure);
    } catch (const JsonError& err) {
      throw QueryError::invalid_value(err.what());
    }
  }
  if (own_txn) db.wal_append(WalEntry{WalEntry::TxnEnd{}});
  window.end();
  return docs.size();
}

}  // namespace

const MaterializedView* find_materialized_view(const Database& db, std::string_view name) {
  auto it = db.views.find(absl_view(name));
  return it == db.views.end() ? nullptr : &it->second;
}

void refuse_write_into_view(const Database& db, std::string_view table, std::string_view verb) {
  if (db.views.empty() || !db.views.contains(absl_view(table))) return;
  throw QueryError::invalid_value(fmt::format(
      "cannot {} materialized view '{}': REFRESH VIEW replaces its rows", verb, table));
}

void refuse_write_into_view(const Database& db, const Pipeline& steps, std::string_view verb) {
  if (db.views.empty() || steps.empty()) return;
  // The parser's two shapes: a scan of the collection, or a key's lookup and then the
  // collection's filter.
  if (const auto* scan = steps[0].get_if<Step::Collection>()) {
    for (const auto& [name, view] : db.views) {
      if (seahash(name) == scan->hash) refuse_write_into_view(db, name, verb);
    }
  } else if (steps[0].get_if<Step::One>() != nullptr && steps.size() > 1) {
    const auto* in = steps[1].get_if<Step::WhereEq>();
    if (in != nullptr && in->field == "_collection" && in->value.is_string()) {
      refuse_write_into_view(db, in->value.as_string(), verb);
    }
  }
}

namespace {

// The view whose rows hold the document `id`: none for any other document.
const std::string* view_of_document(const Database& db, uint64_t id) {
  NodeRef node = db.node(id);
  if (node == nullptr || node->collection.empty()) return nullptr;
  auto view = db.views.find(absl_view(node->collection));
  return view == db.views.end() ? nullptr : &view->first;
}

}  // namespace

void refuse_put_into_view(const Database& db, std::string_view slug, std::string_view text) {
  if (db.views.empty()) return;
  if (const std::string* view = view_of_document(db, seahash(slug))) {
    refuse_write_into_view(db, *view, "put into");
  }
  // The collection the document names; a text the put refuses is left to refuse.
  if (text.find("collection") == std::string_view::npos) return;
  std::optional<JsonValue> doc;
  try {
    doc = parse_json(text);
  } catch (const JsonError&) {
    return;
  }
  const JsonValue* collection = doc->is_object() ? doc->get("_collection") : nullptr;
  if (collection != nullptr && collection->is_string()) {
    refuse_write_into_view(db, collection->as_string(), "put into");
  }
}

void refuse_remove_from_view(const Database& db, std::string_view slug) {
  if (db.views.empty()) return;
  if (const std::string* view = view_of_document(db, seahash(slug))) {
    refuse_write_into_view(db, *view, "remove from");
  }
}

void refuse_removals_from_views(const Database& db, std::span<const uint64_t> ids) {
  if (db.views.empty()) return;
  for (uint64_t id : ids) {
    if (const std::string* view = view_of_document(db, id)) {
      refuse_write_into_view(db, *view, "DELETE from");
    }
  }
}

uint64_t populate_materialized_view(Database& db, std::string_view name,
                                    std::string_view query_text, std::string_view match_head,
                                    bool replace) {
  ViewDocuments docs = view_documents(db, name, query_text, match_head, replace);
  return write_view_documents(db, name, docs.docs, replace);
}

void delete_collection_documents(Database& db, std::string_view collection) {
  std::optional<std::vector<uint64_t>> members = db.collection_members(seahash(collection));
  if (!members) return;
  std::vector<std::string> slugs;
  slugs.reserve(members->size());
  // The ids of the slugs, in their order: the removal then hashes no slug again.
  std::vector<uint64_t> found;
  found.reserve(members->size());
  // The records lie far apart in the node table: fetched ahead in two steps.
  const std::vector<uint64_t>& ids = *members;
  for (size_t i = 0; i < std::min(ids.size(), kNodeFetchFar); ++i) {
    prefetch_node_group(db.nodes, ids[i]);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kNodeFetchFar < ids.size()) prefetch_node_group(db.nodes, ids[i + kNodeFetchFar]);
    if (i + kNodeFetchNear < ids.size()) prefetch_node_slot(db.nodes, ids[i + kNodeFetchNear]);
    if (std::optional<std::string> slug = db.node_text_copy(ids[i])) {
      slugs.push_back(std::move(*slug));
      found.push_back(ids[i]);
    }
  }
  if (slugs.empty()) return;
  // One run of log frames and one removal of them all: the entries are those one removal
  // at a time would log, in the same order.
  if (db.wal) {
    db.wal->append_removes(slugs);
    if (db.bulk == 0 && db.sync_disabled == 0) db.sync_wal_or_panic();
  } else {
    db.check_writable();
  }
  for (const std::string& slug : slugs) journal_remove(db, slug);
  db.apply_remove_many(slugs, found);
  db.after_write();
}

namespace {

// After a CREATE … AUTOINDEX: a BM25 index on each string member and a spatial index on each
// GeoJSON member of the view's first document (keys beginning with "_" and the key "id"
// excepted), and an HNSW index on each vector column of the table named by the match head.
std::vector<std::pair<IndexMethod, std::string>> auto_indexes(const Database& db,
                                                              std::string_view name,
                                                              std::string_view match_head) {
  std::vector<std::string> text_fields;
  std::vector<std::string> spatial_fields;
  std::optional<std::vector<uint64_t>> members = db.collection_members(seahash(name));
  if (members && !members->empty()) {
    std::optional<JsonValue> first = db.node_payload(members->front());
    if (first && first->is_object()) {
      for (const auto& [key, value] : first->as_object()) {
        if (key.starts_with('_') || key == "id") continue;
        if (value.is_string()) {
          text_fields.push_back(key);
        } else if (value.is_object() && value.get("type") != nullptr &&
                   value.get("coordinates") != nullptr) {
          spatial_fields.push_back(key);
        }
      }
    }
  }
  std::vector<std::pair<IndexMethod, std::string>> work;
  for (std::string& f : text_fields) work.emplace_back(IndexMethod::Bm25, std::move(f));
  for (std::string& f : spatial_fields) work.emplace_back(IndexMethod::Spatial, std::move(f));
  for (std::string& f : vector_columns(db, match_head)) {
    work.emplace_back(IndexMethod::Hnsw, std::move(f));
  }
  return work;
}

// Each logged like CREATE INDEX, or the declaration would not outlive the session.
void log_auto_indexes(Database& db, std::string_view name,
                      const std::vector<std::pair<IndexMethod, std::string>>& work) {
  for (const auto& [method, field] : work) {
    db.wal_append(WalEntry{WalEntry::CreateIndex{
        std::string(name), std::string(index_method_name(method)), {field}}});
  }
}

void build_auto_indexes(Database& db, std::string_view name,
                        const std::vector<std::pair<IndexMethod, std::string>>& work) {
  for (const auto& [method, field] : work) {
    std::vector<std::string> fields{field};
    try {
      apply_create_index(db, name, method, fields);
    } catch (const FatalError&) {
      throw;
    } catch (const std::exception&) {
      // One index that cannot be built leaves the others to be made.
    }
  }
}

}  // namespace

uint64_t run_create_materialized_view(Database& db, const Statement::CreateMaterializedView& s) {
  // The name must not take over documents that are not a view's: a table's, or a
  // collection's that some earlier session's view left (DROP TABLE clears those first).
  const bool redefined = find_materialized_view(db, s.name) != nullptr;
  if (!redefined) {
    std::optional<std::vector<uint64_t>> members = db.collection_members(seahash(s.name));
    if (s.name.empty() || s.name.find('/') != std::string::npos ||
        find_table_schema(db, s.name) != nullptr || (members && !members->empty())) {
      throw QueryError::invalid_value(
          fmt::format("materialized view name '{}' is already a table or collection", s.name));
    }
  }
  MaterializedView view;
  view.query_text = s.query_text;
  view.autoindex = s.autoindex;
  view.match_head = extract_match_head(s.query_text).value_or("");
  auto define = [&] {
    db.wal_append(WalEntry{WalEntry::CreateView{s.name, view.query_text, view.match_head,
                                                view.autoindex ? 1 : 0}});
    journal_view(db, s.name);
    db.views.insert_or_assign(s.name, view);
  };
  // The automatic indexes are logged with the rows, read from the first of them.
  std::vector<std::pair<IndexMethod, std::string>> indexes;
  auto log_indexes = [&] {
    if (!view.autoindex) return;
    indexes = auto_indexes(db, s.name, view.match_head);
    log_auto_indexes(db, s.name, indexes);
  };
  // The rows are made first, so a refused one (or a query that fails) leaves the view as it
  // was, definition and rows, and nothing in the log. A redefined view is replaced as a
  // refresh replaces it, the old query's rows removed with it: left beside the new rows they
  // would answer for a query the view no longer has. Definition, rows and automatic indexes
  // are one transaction of the log: a crash keeps all of them or none.
  ViewDocuments docs = view_documents(db, s.name, view.query_text, view.match_head, redefined);
  const uint64_t n =
      write_view_documents(db, s.name, docs.docs, redefined, define, log_indexes);
  // Built once the log holds them: index files are never written ahead of their entries.
  build_auto_indexes(db, s.name, indexes);
  return n;
}

namespace {

// The views whose query `edit` changes get the edited text (journalled inside COMMIT).
void edit_view_texts(Database& db,
                     const std::function<std::optional<std::string>(std::string_view)>& edit) {
  std::vector<std::pair<std::string, std::string>> changed;
  for (const auto& [name, view] : db.views) {
    if (std::optional<std::string> text = edit(view.query_text)) {
      changed.emplace_back(name, std::move(*text));
    }
  }
  for (auto& [name, text] : changed) {
    journal_view(db, name);
    MaterializedView& view = db.views.find(name)->second;
    view.query_text = std::move(text);
    view.match_head = extract_match_head(view.query_text).value_or("");
  }
}

}  // namespace

void follow_table_rename(Database& db, std::string_view table, std::string_view new_name) {
  edit_view_texts(db, [&](std::string_view text) {
    return rename_view_table(text, table, new_name);
  });
}

namespace {

// Whether the view's walk may bind `var` to a document of the collection: each MATCH of
// the query (a UNION's arms apart, a join's items together) asked where it binds the name.
bool view_walk_may_bind(const Database& db, std::string_view query_text, std::string_view var,
                        uint64_t collection) {
  SelectQuery q;
  try {
    q = compile_select(query_text, {});
  } catch (const std::exception&) {
    return true;  // a text that no longer compiles: nothing tells it cannot
  }
  const std::span<const uint64_t> table(&collection, 1);
  auto in = [&](const MatchQuery& m) {
    PatternReach reach(db);
    reach.add_query(m);
    return reach.binds(var) && reach.may_bind(var, table);
  };
  return std::visit(
      Overloaded{
          [](const SelectQuery::PipelineForm&) { return false; },
          [&](const SelectQuery::Match& m) { return in(m.query); },
          [&](const SelectQuery::MatchUnion& u) {
            return std::any_of(u.arms.begin(), u.arms.end(), in);
          },
          [&](const SelectQuery::ShortestPath& p) {
            PatternReach reach(db);
            reach.add_slug(p.query.start_var, p.query.start);
            reach.add_slug(p.query.end_var, p.query.end);
            return reach.may_bind(var, table);
          },
          [&](const SelectQuery::Join& j) {
            PatternReach reach(db);
            for (const JoinItem& item : j.items) {
              if (const auto* p = std::get_if<JoinItem::Pattern>(&item.value)) {
                reach.add_query(p->query);
              } else if (const auto* c = std::get_if<JoinItem::Collection>(&item.value)) {
                reach.add_collection(c->alias, c->collection);
              } else if (const auto* sp = std::get_if<JoinItem::Shortest>(&item.value)) {
                reach.add_slug(sp->query.start_var, sp->query.start);
                reach.add_slug(sp->query.end_var, sp->query.end);
              }
            }
            return reach.may_bind(var, table);
          },
      },
      q.value);
}

}  // namespace

void check_views_follow_column_rename(const Database& db, std::string_view table,
                                      std::string_view from) {
  std::vector<std::string_view> names;
  for (const auto& [name, view] : db.views) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) {
    const MaterializedView& view = db.views.find(absl_view(name))->second;
    for (const std::string& read : unlabeled_column_reads(view.query_text, from)) {
      // A walk that never meets the table's documents reads the column of others alone:
      // the view stays as it is.
      const std::string_view var = std::string_view(read).substr(0, read.find('.'));
      if (!view_walk_may_bind(db, view.query_text, var, seahash(table))) continue;
      throw QueryError::invalid_value(fmt::format(
          "cannot rename column '{}' of '{}': materialized view '{}' reads {} of a node without "
          "a label, which may be a '{}' document (give the node a label, or drop the view)",
          from, table, name, read, table));
    }
  }
}

void follow_column_rename(Database& db, std::string_view table, std::string_view from,
                          std::string_view to) {
  edit_view_texts(db, [&](std::string_view text) {
    return rename_view_column(text, table, from, to);
  });
}

uint64_t run_refresh_materialized_view(Database& db,
                                       const Statement::RefreshMaterializedView& s) {
  const MaterializedView* view = find_materialized_view(db, s.name);
  if (view == nullptr) {
    throw QueryError::invalid_value(fmt::format("no materialized view named '{}'", s.name));
  }
  // A FROM naming nothing answers no rows: the view would be emptied without a word (its
  // source dropped, say).
  for (const std::string& from : view_sources(view->query_text).from) {
    std::optional<std::vector<uint64_t>> members = db.collection_members(seahash(from));
    if (find_table_schema(db, from) == nullptr && find_materialized_view(db, from) == nullptr &&
        !(members && !members->empty())) {
      throw QueryError::invalid_value(fmt::format(
          "materialized view '{}' reads '{}', which is no table or collection", s.name, from));
    }
  }
  return populate_materialized_view(db, s.name, view->query_text, view->match_head, true);
}

}  // namespace qv
