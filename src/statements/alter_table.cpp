// ALTER TABLE. Every refusal is found before the log entry and before the first change, so a
// refused statement leaves neither a trace in memory nor an entry that replay would refuse
// again. Rewritten documents get new payload texts appended first; only then are their node
// records pointed at them, so a failed payload write leaves every record on its old text.
//
// Documents that only the paged topology serves are rewritten too: the files cannot change,
// so such a document gets a record of its own in the node table, which wins over the files'
// record everywhere (reads, member lists, the next checkpoint).
#include "statements/alter_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/gist_index.h"
#include "core/index_key.h"
#include "core/json_members.h"
#include "geo/geojson.h"
#include "core/catalog_gen_expr.h"
#include "core/document_batch.h"
#include "exec/morsels.h"
#include "query/query_error.h"
#include "sql/statement_names.h"
#include "statements/alter_column_type.h"
#include "statements/alter_vector_column.h"
#include "statements/catalog.h"
#include "statements/commit_journal.h"
#include "statements/index_statements.h"
#include "statements/materialized_views.h"
#include "storage/qvbin.h"

namespace qv {

namespace {

constexpr std::string_view kCollectionKey = "_collection";

[[noreturn]] void refuse(std::string text) { throw QueryError::invalid_value(std::move(text)); }

const FieldDef* find_column(const TableSchema& schema, std::string_view name) {
  for (const FieldDef& f : schema.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The keys the system fills in every document. Taking one away, or writing another value
// under one, would break what it stands for (the document's key, id, collection or times)
// in every stored document at once.
bool is_system_key(std::string_view name) {
  return name == "_key" || name == "_id" || name == kCollectionKey || name == "_created_unix" ||
         name == "_updated_unix";
}

// Every refusal of the operation, in the order the statement meets them. False when the
// operation would change nothing (DROP COLUMN IF EXISTS of an absent column).
bool check_alter(const Database& db, std::string_view table, const AlterTableOp& op) {
  // A view's rows and columns are its query's: renamed, its collection would leave the
  // definition without rows (and the next REFRESH would take them back from the new name),
  // and a column changed here would be undone by that REFRESH. A log written before this
  // refusal replays what its session did.
  if (!db.replaying && db.views.contains(absl_view(table))) {
    refuse(fmt::format("cannot ALTER TABLE materialized view '{}': its query makes its rows "
                       "(drop the view and create it again to change it)",
                       table));
  }
  if (const auto* rename = std::get_if<AlterTableOp::RenameTable>(&op.op)) {
    if (db.schemas.contains(absl_view(rename->new_name))) {
      refuse(fmt::format("table '{}' already exists", rename->new_name));
    }
    // The view's next REFRESH would delete the renamed table's documents.
    if (!db.replaying && db.views.contains(absl_view(rename->new_name))) {
      refuse(fmt::format("table name '{}' is already a materialized view", rename->new_name));
    }
  }
  const TableSchema* schema = find_table_schema(db, table);
  if (schema == nullptr) refuse(fmt::format("table '{}' does not exist", table));
  return std::visit(
      [&](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, AlterTableOp::AddColumn>) {
          if (find_column(*schema, o.def.name) != nullptr) {
            refuse(fmt::format("column '{}' already exists in '{}'", o.def.name, table));
          }
          // The log reader refuses deeper nesting: the column would vanish at reopen.
          if (o.def.generated && !gen_expr_within_json_depth(*o.def.generated)) {
            refuse(fmt::format("generated expression of column '{}' nests too deeply", o.def.name));
          }
        } else if constexpr (std::is_same_v<T, AlterTableOp::DropColumn>) {
          if (find_column(*schema, o.name) == nullptr) {
            if (o.if_exists) return false;
            refuse(fmt::format("column '{}' does not exist in '{}'", o.name, table));
          }
          if (is_system_key(o.name)) refuse_system_key(o.name);
          // A generated column would go on being computed from a member no longer declared.
          // A log written before this refusal replays what its session did.
          for (const FieldDef& f : db.replaying ? std::span<const FieldDef>() : schema->fields) {
            if (f.name != o.name && f.generated && gen_expr_reads_field(*f.generated, o.name)) {
              refuse(fmt::format("cannot drop column '{}' of '{}': generated column '{}' reads it",
                                 o.name, table, f.name));
            }
          }
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameColumn>) {
          if (find_column(*schema, o.old_name) == nullptr) {
            refuse(fmt::format("column '{}' does not exist in '{}'", o.old_name, table));
          }
          if (find_column(*schema, o.new_name) != nullptr) {
            refuse(fmt::format("column '{}' already exists in '{}'", o.new_name, table));
          }
          if (is_system_key(o.old_name)) refuse_system_key(o.old_name);
          if (is_system_key(o.new_name)) refuse_system_key(o.new_name);
          if (is_vector_column(*schema, o.old_name)) {
            check_vector_rename(db, table, o.old_name, o.new_name);
          }
          if (!db.replaying) check_views_follow_column_rename(db, table, o.old_name);
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameTable>) {
          // Two collections under one id would mix their members; a name whose collection
          // holds documents is taken even when no table declares it.
          std::optional<std::vector<uint64_t>> taken = db.collection_members(seahash(o.new_name));
          if (taken && !taken->empty()) refuse(fmt::format("table '{}' already exists", o.new_name));
          // A name the topology files cannot hold would fail every later checkpoint.
          check_stored_name("collection", o.new_name);
        } else if constexpr (std::is_same_v<T, AlterTableOp::AlterColumnType>) {
          const FieldDef* column = find_column(*schema, o.name);
          if (column == nullptr) {
            refuse(fmt::format("column '{}' does not exist in '{}'", o.name, table));
          }
          check_column_type_change(db, table, *column, o.ty);
        }
        return true;
      },
      op.op);
}

// One member's new state: a new payload text (none: the payload stays where it is) and, when
// the text's geometry was looked at again, its spatial summary.
struct Rewrite {
  uint64_t id = 0;
  std::optional<std::string> text;
  bool spatial_recomputed = false;
  std::optional<SpatialMeta> spatial;
};

// The node table's record of a document, given one first when only the paged topology
// serves it, exactly as a put of the document would.
Node* own_record(Database& db, uint64_t id) {
  if (auto it = db.nodes.find(id); it != db.nodes.end()) return &it->second;
  std::optional<Node> paged = db.topology_node(id);
  if (!paged) return nullptr;
  std::string collection = paged->collection;
  Node& rec = db.nodes[id];
  rec = std::move(*paged);
  db.note_graph_change();
  // It keeps its place among the members: the files' list holds it, as a full open's list
  // holds the document where it was.
  if (!collection.empty()) db.collection_names_by_id.try_emplace(seahash(collection), collection);
  return &rec;
}

// Appends every new text, then points the records at them (and at the new collection name
// when one is given).
void commit_rewrites(Database& db, std::vector<Rewrite>& rewrites,
                     const std::string* collection = nullptr) {
  std::vector<std::string_view> texts;
  for (const Rewrite& r : rewrites) {
    if (r.text) texts.push_back(*r.text);
  }
  std::vector<PayloadLocation> locations = write_payload_batch(db.payload_store, texts);
  // The records change collection or GEO columns below without every one passing through
  // the spatial grid.
  db.forget_collection_grids();
  size_t next = 0;
  // Inside COMMIT, each record as it was before the transaction's first ALTER of it.
  AlterUndo* undo = db.commit_journal != nullptr && db.commit_journal->alter
                        ? &*db.commit_journal->alter
                        : nullptr;
  for (Rewrite& r : rewrites) {
    std::optional<PayloadLocation> loc;
    if (r.text) loc = locations[next++];
    if (undo != nullptr && !undo->documents.contains(r.id)) {
      AlterUndo::Rewritten before;
      if (auto it = db.nodes.find(r.id); it != db.nodes.end()) before.before = copy_node(it->second);
      undo->documents.emplace(r.id, std::move(before));
    }
    Node* rec = own_record(db, r.id);
    if (rec == nullptr) continue;  // located a moment ago; nothing removes it in between
    if (loc) {
      rec->payload_offset = loc->offset;
      rec->payload_len = loc->length;
    }
    if (undo != nullptr) undo->documents[r.id].written = {rec->payload_offset, rec->payload_len};
    if (collection != nullptr) {
      db.note_graph_change();
      rec->collection = *collection;
      db.foreign_members.note(r.id, rec->slug, rec->collection);
    }
    if (r.spatial_recomputed) {
      bool had = rec->spatial_meta != nullptr;
      rec->spatial_meta = r.spatial ? std::make_unique<SpatialMeta>(*r.spatial) : nullptr;
      if (db.spatial_grid && (had || rec->spatial_meta)) {
        db.spatial_grid->remove(r.id);
        if (rec->spatial_meta) {
          db.spatial_grid->insert(r.id, *rec->spatial_meta);
          db.spatial_grid->store_entry(r.id, *rec->spatial_meta);
        }
      }
    }
  }
  // The signature index keeps the texts as stored, so rewritten documents enter again.
  for (const Rewrite& r : rewrites) {
    if (r.text) gist_index_reindex_node(db, r.id);
  }
}

// A member that holds the new key but not the old one: the index moved from the old key has
// it under Null, and this is the key it belongs under.
struct Gained {
  uint64_t id = 0;
  std::optional<IndexKey> key;
};

// What a column rewrite makes of one object text, found by a scan of its top-level members
// rather than a parse: the members other than the old and new key are copied byte for byte.
struct ColumnSplice {
  bool held = false;  // the text holds the old key; `text` is then the rewritten one
  std::string text;
  // A removed or moved value is an object: the document's geometry may have changed.
  bool object_value_touched = false;
  // Without the old key: the value text under the new key, when there is one.
  std::optional<std::string_view> new_value;
};

// None when the text is not an object text the scanner reads (the caller then parses it).
std::optional<ColumnSplice> splice_column(std::string_view text, std::string_view old_key,
                                          const std::string* new_key) {
  struct Region {
    size_t begin = 0;  // just after the '{' or ',' before the member
    size_t value_begin = 0;
    size_t end = 0;
    int kind = 0;  // 0 kept, 1 the old key, 2 the new key
  };
  std::vector<Region> regions;
  const size_t open = text.find('{');
  size_t prev_end = std::string_view::npos;
  std::optional<ObjectShape> shape = scan_object_members(text, [&](const MemberSpan& m) {
    // Only whitespace stands between a value and the comma after it.
    size_t begin = prev_end == std::string_view::npos ? open + 1 : text.find(',', prev_end) + 1;
    int kind = m.key == old_key ? 1 : (new_key != nullptr && m.key == *new_key ? 2 : 0);
    regions.push_back(Region{begin, m.value_begin, m.value_end, kind});
    prev_end = m.value_end;
  });
  if (!shape) return std::nullopt;
  ColumnSplice out;
  const Region* old_value = nullptr;  // a repeated key reads as its last occurrence
  const Region* new_value = nullptr;
  for (const Region& r : regions) {
    if (r.kind == 1) old_value = &r;
    if (r.kind == 2) new_value = &r;
  }
  if (old_value == nullptr) {
    if (new_value != nullptr) {
      out.new_value = text.substr(new_value->value_begin, new_value->end - new_value->value_begin);
    }
    return out;
  }
  out.held = true;
  std::string& t = out.text;
  t.reserve(text.size() + (new_key != nullptr ? new_key->size() + 4 : 0));
  t.append(text.substr(0, open + 1));
  bool first = true;
  for (const Region& r : regions) {
    if (r.kind != 0) {
      out.object_value_touched = out.object_value_touched || text[r.value_begin] == '{';
      continue;
    }
    if (!first) t.push_back(',');
    t.append(text.substr(r.begin, r.end - r.begin));
    first = false;
  }
  if (new_key != nullptr) {
    if (!first) t.push_back(',');
    write_json_string(*new_key, t);
    t.push_back(':');
    t.append(text.substr(old_value->value_begin, old_value->end - old_value->value_begin));
  }
  t.append(text.substr(shape->close));
  return out;
}

// The payloads of the members a rewrite visits, in their order. Those the store cannot show
// in place lie past the file's map, most often end to end as the last rewrite wrote them:
// they are read from the file a window at a time rather than one read each.
class PayloadReader {
 public:
  explicit PayloadReader(const PayloadStore& store) : store_(store) {}

  // None for an unreadable location.
  std::optional<std::string_view> bytes(const MemberLocation& m) {
    const uint64_t at = m.payload_offset;
    const uint32_t len = m.payload_len;
    if (std::optional<std::string_view> v = store_.view(at, len)) return v;
    if (at >= window_at_ && len <= window_.size() && at - window_at_ <= window_.size() - len) {
      return std::string_view(window_).substr(at - window_at_, len);
    }
    // The store's last bytes may still be gathered in memory rather than in the file: a
    // window that reaches them reads nothing, and a shorter one is tried, down to the
    // payload alone. Where the file ends is learnt from the failures, so that later windows
    // stop short of it instead of failing again.
    const uint64_t end = std::min(store_.end(), file_bound_);
    if (at < end && len <= kWindow && end - at >= len) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kWindow, end - at));
      for (;;) {
        if (std::optional<std::string> w = store_.read(at, n)) {
          window_ = std::move(*w);
          window_at_ = at;
          return std::string_view(window_).substr(0, len);
        }
        file_bound_ = std::min(file_bound_, at + n - 1);
        if (n / 2 < len) break;
        n /= 2;
      }
    }
    std::optional<std::string> owned = store_.read(at, len);
    if (!owned) return std::nullopt;
    single_ = std::move(*owned);
    return std::string_view(single_);
  }

 private:
  static constexpr uint32_t kWindow = 1u << 20;
  const PayloadStore& store_;
  std::string window_;
  uint64_t window_at_ = 0;
  // No window reaching past this reads: the file ends at or before it.
  uint64_t file_bound_ = UINT64_MAX;
  std::string single_;
};

bool is_binary_payload(std::string_view bytes) {
  if (bytes.empty()) return false;
  uint8_t tag = static_cast<uint8_t>(bytes.front());
  return tag == PayloadStore::kQvbinTag || tag == PayloadStore::kNoValueTag;
}

// The payload without `key`, made from its binary bytes; none when the payload is not binary
// or fails a check its decode would make (the caller then reads it as any other payload).
std::optional<QvbinWithout> binary_without(const PayloadStore& store, std::string_view bytes,
                                           std::string_view key) {
  if (bytes.empty() || static_cast<uint8_t>(bytes.front()) != PayloadStore::kQvbinTag) {
    return std::nullopt;
  }
  return qvbin_without_field(bytes, key, store.field_table);
}

// The sorted-index key of a member's value text under `field`.
std::optional<IndexKey> index_key_of_member(std::string_view field, std::string_view value_text) {
  try {
    JsonValue::Object obj;
    obj.insert_or_assign(std::string(field), parse_json(value_text));
    return index_key_of(JsonValue::object(std::move(obj)), field);
  } catch (const JsonError&) {
    return IndexKey::null();
  }
}

// What rewrite_column makes of one member: a rewrite of it, or a note that it gained the
// new key, or nothing. Reads the database only.
void rewrite_member(const Database& db, PayloadReader& reader, const MemberLocation& m,
                    std::string_view old_key, const std::string* new_key, bool note_gained,
                    std::vector<Rewrite>& out, std::vector<Gained>& gained) {
  std::optional<std::string_view> bytes = reader.bytes(m);
  // A checked text record is edited as its text; one failing its check goes to the value
  // road below, which refuses it.
  if (bytes && !unwrap_checked_text(*bytes)) bytes.reset();
  // A binary payload (as a checkpoint writes them) loses a dropped key the same way.
  if (new_key == nullptr && bytes) {
    if (std::optional<QvbinWithout> w = binary_without(db.payload_store, *bytes, old_key)) {
      if (!w->held) return;
      Rewrite r;
      r.id = m.id;
      if (w->object_removed) {
        r.spatial_recomputed = true;
        if (std::optional<JsonValue> v = qvbin_decode(w->doc, db.payload_store.field_table)) {
          r.spatial = db.spatial_meta_of(*v);
        }
      }
      r.text = std::move(w->doc);
      out.push_back(std::move(r));
      return;
    }
  }
  // JSON text, the common case, is rewritten in place of a parse and a serialisation.
  if (bytes && !is_binary_payload(*bytes)) {
    if (std::optional<ColumnSplice> sp = splice_column(*bytes, old_key, new_key)) {
      if (!sp->held) {
        if (sp->new_value && note_gained) {
          gained.push_back(Gained{m.id, index_key_of_member(*new_key, *sp->new_value)});
        }
        return;
      }
      Rewrite r;
      r.id = m.id;
      r.text = std::move(sp->text);
      if (sp->object_value_touched) {
        // Only an object member can be a geometry.
        r.spatial_recomputed = true;
        try {
          r.spatial = db.spatial_meta_of(parse_json(*r.text));
        } catch (const JsonError&) {
        }
      }
      out.push_back(std::move(r));
      return;
    }
  }
  // A document that does not decode fails the statement, as a read of it would.
  std::optional<JsonValue> v = db.payload_value(m.id, {m.payload_offset, m.payload_len});
  if (!v || !v->is_object()) return;
  JsonValue::Object& obj = v->as_object();
  JsonValue* held = obj.find(old_key);
  if (held == nullptr) {
    if (new_key != nullptr && note_gained && obj.find(*new_key) != nullptr) {
      gained.push_back(Gained{m.id, index_key_of(*v, *new_key)});
    }
    return;
  }
  JsonValue value = std::move(*held);
  obj.erase(old_key);
  if (new_key != nullptr) obj.insert_or_assign(*new_key, std::move(value));
  Rewrite r;
  r.id = m.id;
  r.text = write_json_value(*v);
  r.spatial_recomputed = true;
  r.spatial = db.spatial_meta_of(*v);
  out.push_back(std::move(r));
}

// The documents of the table that hold `old_key`: the key removed, or moved to `new_key`
// (replacing a value stored there) when one is given. The members are read and rewritten on
// every core, a morsel of them at a time, and the results joined in member order; the first
// failure in member order is the one thrown.
std::vector<Rewrite> rewrite_column(Database& db, uint64_t table_id, std::string_view old_key,
                                    const std::string* new_key, std::vector<Gained>* gained) {
  std::vector<uint64_t> members = db.collection_members(table_id).value_or(std::vector<uint64_t>{});
  const std::vector<MemberLocation> located = collect_member_locations(db, members);
  struct Part {
    std::vector<Rewrite> rewrites;
    std::vector<Gained> gained;
    std::exception_ptr failure;
  };
  const Database& reads = db;
  std::vector<Part> parts = map_morsels<Part>(db, located.size(), [&](size_t begin, size_t end) {
    Part part;
    PayloadReader reader(reads.payload_store);
    try {
      for (size_t i = begin; i < end; ++i) {
        rewrite_member(reads, reader, located[i], old_key, new_key, gained != nullptr,
                       part.rewrites, part.gained);
      }
    } catch (...) {
      part.failure = std::current_exception();
    }
    return part;
  });
  size_t total = 0;
  for (Part& part : parts) {
    if (part.failure) std::rethrow_exception(part.failure);
    total += part.rewrites.size();
  }
  std::vector<Rewrite> out;
  out.reserve(total);
  for (Part& part : parts) {
    std::move(part.rewrites.begin(), part.rewrites.end(), std::back_inserter(out));
    if (gained != nullptr) {
      std::move(part.gained.begin(), part.gained.end(), std::back_inserter(*gained));
    }
  }
  return out;
}

// Removes every occurrence; true when there was one.
bool erase_name(std::vector<std::string>& list, std::string_view name) {
  return std::erase(list, name) > 0;
}

bool rename_in(std::vector<std::string>& list, std::string_view from, const std::string& to) {
  bool found = false;
  for (std::string& f : list) {
    if (f == from) {
      f = to;
      found = true;
    }
  }
  return found;
}

// The build versions recorded for a column name ("{kind}:{field}").
void erase_build_versions(IndexHint& hint, std::string_view field) {
  absl::erase_if(hint.build_versions, [&](const auto& e) {
    std::string_view key = e.first;
    size_t colon = key.find(':');
    return colon != std::string_view::npos && key.substr(colon + 1) == field;
  });
}

void rename_build_versions(IndexHint& hint, std::string_view from, std::string_view to) {
  std::vector<std::pair<std::string, uint32_t>> moved;
  for (const auto& [key, version] : hint.build_versions) {
    size_t colon = key.find(':');
    if (colon != std::string::npos && std::string_view(key).substr(colon + 1) == from) {
      moved.emplace_back(key.substr(0, colon + 1) + std::string(to), version);
    }
  }
  erase_build_versions(hint, from);
  for (auto& [key, version] : moved) hint.build_versions.insert_or_assign(std::move(key), version);
}

// The shared GIN and BM25 indexes of a field whose documents changed under them (or whose
// declaration moved): built again while some table declares the field, removed otherwise.
// At replay the open builds the text indexes once afterwards.
void refresh_text_indexes(Database& db, const std::string& field) {
  if (db.replaying) return;
  if (db.gin_indexes.contains(field) || some_table_declares(db, IndexMethod::Gin, field)) {
    db.build_gin_index_for_table(field);
  }
  if (db.bm25_indexes.contains(field) || some_table_declares(db, IndexMethod::Bm25, field)) {
    db.build_bm25_index_for_table(field);
  }
}

bool search_groups_name(const TableSchema& schema, std::string_view field) {
  for (const std::vector<std::string>& group : schema.indexes.search) {
    if (std::find(group.begin(), group.end(), field) != group.end()) return true;
  }
  return false;
}

// The documents a column operation changed: those rewritten and those whose vectors went,
// each once.
uint64_t count_with_vectors(const std::vector<Rewrite>& rewrites,
                            const std::vector<uint64_t>& vectors) {
  if (vectors.empty()) return rewrites.size();
  absl::flat_hash_set<uint64_t> ids(vectors.begin(), vectors.end());
  for (const Rewrite& r : rewrites) ids.insert(r.id);
  return ids.size();
}

void note_collection_change(Database& db, std::string_view collection) {
  if (!db.listeners.empty()) push_unique_string(db.pending_collections, collection);
}

// Stored documents are not touched and defaults are not filled in.
uint64_t add_column(TableSchema& schema, const AlterTableOp::AddColumn& o) {
  schema.fields.push_back(o.def);
  // Logs written before such a column was refused may still carry one: only "_key" is a key,
  // so that the DDL the schema prints reads back to it.
  if (o.def.name != "_key") schema.fields.back().is_primary_key = false;
  return 0;
}

uint64_t drop_column(Database& db, std::string_view table, const AlterTableOp::DropColumn& o,
                     const std::function<void()>& log) {
  // The documents are read before anything changes: one that does not decode refuses the
  // statement.
  uint64_t table_id = seahash(table);
  std::vector<Rewrite> rewrites = rewrite_column(db, table_id, o.name, nullptr, nullptr);
  log();
  TableSchema& schema = db.schemas.find(absl_view(table))->second;
  const bool vector_column = is_vector_column(schema, o.name);
  std::erase_if(schema.fields, [&](const FieldDef& f) { return f.name == o.name; });
  IndexHint& hint = schema.indexes;
  erase_name(hint.range, o.name);
  erase_name(hint.hash, o.name);
  bool in_fulltext = erase_name(hint.fulltext, o.name);
  bool in_bm25 = erase_name(hint.bm25, o.name);
  erase_name(hint.spatial, o.name);
  bool in_vector = erase_name(hint.vector, o.name);
  erase_build_versions(hint, o.name);
  bool searched = search_groups_name(schema, o.name);

  SortedIndexId sid{table_id, o.name};
  db.btree_indexes.erase(sid);
  db.field_index_files.erase(sid);

  commit_rewrites(db, rewrites);
  // The column's vectors go with it, for this table's documents only.
  const std::vector<uint64_t> dropped_vectors =
      vector_column ? carry_vector_column(db, table, o.name, nullptr) : std::vector<uint64_t>{};

  if (in_fulltext || in_bm25 || !rewrites.empty()) refresh_text_indexes(db, o.name);
  if ((in_vector || !dropped_vectors.empty()) && !db.replaying &&
      db.hnsw_indexes.contains(o.name)) {
    if (some_table_declares(db, IndexMethod::Hnsw, o.name)) {
      try {
        db.build_hnsw_index(o.name);
      } catch (const IoError&) {
        // The graph stays as it was; the reopen builds what the declarations ask for.
      }
    } else {
      db.hnsw_indexes.erase(o.name);
    }
  }
  if (searched && !rewrites.empty()) db.update_search_index(table);
  if (!rewrites.empty() || !dropped_vectors.empty()) note_collection_change(db, table);
  return count_with_vectors(rewrites, dropped_vectors);
}

uint64_t rename_column(Database& db, std::string_view table, const AlterTableOp::RenameColumn& o,
                       const std::function<void()>& log) {
  // The documents are read before anything changes: one that does not decode refuses the
  // statement.
  uint64_t table_id = seahash(table);
  std::vector<Gained> gained;
  std::vector<Rewrite> rewrites = rewrite_column(db, table_id, o.old_name, &o.new_name, &gained);
  log();
  TableSchema& schema = db.schemas.find(absl_view(table))->second;
  const bool vector_column = is_vector_column(schema, o.old_name);
  for (FieldDef& f : schema.fields) {
    if (f.name == o.old_name) f.name = o.new_name;
    // The documents' values move to the new name, so what reads them follows.
    if (f.generated) rename_gen_expr_field(*f.generated, o.old_name, o.new_name);
  }
  commit_rewrites(db, rewrites);

  IndexHint& hint = schema.indexes;
  rename_in(hint.range, o.old_name, o.new_name);
  rename_in(hint.hash, o.old_name, o.new_name);
  bool in_fulltext = rename_in(hint.fulltext, o.old_name, o.new_name);
  bool in_bm25 = rename_in(hint.bm25, o.old_name, o.new_name);
  rename_in(hint.spatial, o.old_name, o.new_name);
  rename_in(hint.vector, o.old_name, o.new_name);
  rename_build_versions(hint, o.old_name, o.new_name);
  // The column's vectors (and their graph) follow its name; other tables' stay.
  const std::vector<uint64_t> moved_vectors =
      vector_column ? carry_vector_column(db, table, o.old_name, &o.new_name)
                    : std::vector<uint64_t>{};
  bool searched = search_groups_name(schema, o.old_name) || search_groups_name(schema, o.new_name);

  // The old field's index describes the new one, except for the members that held only the
  // new key: the old index has them under Null.
  db.adopt_field_index_files(table_id);
  SortedIndexId from{table_id, o.old_name};
  SortedIndexId to{table_id, o.new_name};
  if (auto it = db.btree_indexes.find(from); it != db.btree_indexes.end()) {
    SortedIndex index = std::move(it->second);
    db.btree_indexes.erase(it);
    for (const Gained& g : gained) {
      if (auto null_ids = index.find(IndexKey::null()); null_ids != index.end()) {
        std::erase(null_ids->second, g.id);
        if (null_ids->second.empty()) index.erase(null_ids);
      }
      if (g.key) index[*g.key].push_back(g.id);
    }
    index.note_edit(std::nullopt);
    db.btree_indexes.insert_or_assign(to, std::move(index));
  } else if (db.btree_indexes.contains(to) && !rewrites.empty()) {
    // An index of the new name alone: the values under it have just changed.
    db.index_sorted_fields(table, o.new_name);
  }

  if (in_fulltext || in_bm25 || !rewrites.empty()) {
    refresh_text_indexes(db, o.old_name);
    refresh_text_indexes(db, o.new_name);
  }
  if (searched && !rewrites.empty()) db.update_search_index(table);
  if (!rewrites.empty() || !moved_vectors.empty()) note_collection_change(db, table);
  return count_with_vectors(rewrites, moved_vectors);
}

uint64_t rename_table(Database& db, std::string_view table, const AlterTableOp::RenameTable& o,
                      const std::function<void()>& log) {
  const std::string old_name(table);
  const std::string& new_name = o.new_name;
  uint64_t old_id = seahash(old_name);
  uint64_t new_id = seahash(new_name);

  std::vector<uint64_t> members = db.collection_members(old_id).value_or(std::vector<uint64_t>{});
  std::vector<Rewrite> rewrites;
  rewrites.reserve(members.size());
  std::string quoted_name;
  write_json_string(new_name, quoted_name);
  const MemberEdit set_collection[] = {{kCollectionKey, quoted_name}};
  PayloadReader reader(db.payload_store);
  for (const MemberLocation& m : collect_member_locations(db, members)) {
    Rewrite r;
    r.id = m.id;
    std::optional<std::string_view> text = reader.bytes(m);
    if (text && !unwrap_checked_text(*text)) text.reset();
    if (text && !is_binary_payload(*text)) {
      if (std::optional<std::string> set = set_top_level_members(*text, set_collection)) {
        r.text = std::move(*set);
        rewrites.push_back(std::move(r));
        continue;
      }
    }
    if (std::optional<JsonValue> v = db.payload_value(m.id, {m.payload_offset, m.payload_len})) {
      if (v->is_object()) v->as_object().insert_or_assign(std::string(kCollectionKey), JsonValue::string(new_name));
      r.text = write_json_value(*v);
    }
    rewrites.push_back(std::move(r));
  }
  log();
  commit_rewrites(db, rewrites, &new_name);

  auto it = db.schemas.find(absl_view(old_name));
  TableSchema schema = std::move(it->second);
  db.schemas.erase(it);
  schema.collection = new_name;
  db.schemas.insert_or_assign(new_name, std::move(schema));

  MemberList list;
  for (uint64_t id : members) list.append(id);
  db.collections.erase(old_id);
  db.collections.insert_or_assign(new_id, std::move(list));
  db.collection_names_by_id.erase(old_id);
  db.collection_names_by_id.insert_or_assign(new_id, new_name);
  // On a paged open the old name also lives in the checkpoint's files: with every member
  // moved, it is dropped there too, as the next open will no longer find it.
  db.drop_emptied_topology_collection(old_id);

  // Sorted indexes left under the new id by an earlier collection of that name describe none
  // of the documents arriving there.
  db.adopt_field_index_files(old_id);
  absl::erase_if(db.btree_indexes, [&](const auto& e) { return e.first.first == new_id; });
  absl::erase_if(db.field_index_files, [&](const auto& e) { return e.first.first == new_id; });
  std::vector<SortedIndexId> moving;
  for (const auto& [key, index] : db.btree_indexes) {
    if (key.first == old_id) moving.push_back(key);
  }
  for (const SortedIndexId& key : moving) {
    auto entry = db.btree_indexes.find(key);
    SortedIndex index = std::move(entry->second);
    db.btree_indexes.erase(entry);
    db.btree_indexes.insert_or_assign(SortedIndexId{new_id, key.second}, std::move(index));
  }

  // The search index covers the same members under their new collection name.
  db.search_indexes.erase(new_name);
  if (auto s = db.search_indexes.find(old_name); s != db.search_indexes.end()) {
    SearchIndex index = std::move(s->second);
    db.search_indexes.erase(s);
    db.search_indexes.insert_or_assign(new_name, std::move(index));
  }
  if (db.deferred_search.erase(old_name) > 0) db.deferred_search.insert(new_name);

  note_collection_change(db, old_name);
  note_collection_change(db, new_name);
  return members.size();
}

uint64_t alter_column_type(Database& db, std::string_view table,
                           const AlterTableOp::AlterColumnType& o,
                           const std::function<void()>& log) {
  TableSchema& schema = db.schemas.find(absl_view(table))->second;
  const std::vector<std::string>& range = schema.indexes.range;
  // Built before anything changes: a document that does not decode refuses the statement.
  std::optional<SortedIndex> index;
  if (std::find(range.begin(), range.end(), o.name) != range.end()) {
    index = db.build_sorted_index(table, o.name);
  }
  log();
  for (FieldDef& f : schema.fields) {
    if (f.name == o.name) f.ty = o.ty;
  }
  if (index) db.install_sorted_index(table, o.name, std::move(*index));
  return 0;
}

void journal_alter(Database& db, std::string_view table, const AlterTableOp& op);

}  // namespace

void refresh_geo_summaries(Database& db, std::string_view table) {
  // The journal's undo of rewritten records restores these too.
  if (db.commit_journal != nullptr && !db.commit_journal->alter) db.commit_journal->alter.emplace();
  const std::vector<uint64_t> members =
      db.collection_members(seahash(table)).value_or(std::vector<uint64_t>{});
  std::vector<Rewrite> rewrites;
  for (const MemberLocation& m : collect_member_locations(db, members)) {
    std::optional<JsonValue> v = db.payload_value(m.id, {m.payload_offset, m.payload_len});
    if (!v) continue;
    std::optional<SpatialMeta> now = db.spatial_meta_of(*v);
    NodeRef node = db.node(m.id);
    const SpatialMeta* had = node ? node->spatial_meta.get() : nullptr;
    if (had == nullptr ? !now : (now && *now == *had)) continue;
    Rewrite r;
    r.id = m.id;
    r.spatial_recomputed = true;
    r.spatial = now;
    rewrites.push_back(std::move(r));
  }
  commit_rewrites(db, rewrites);
}

namespace {

// The operation after check_alter passed. `log` runs once the operation has read what it
// reads and before its first change: a document that refuses to decode refuses the statement
// with nothing logged, so no later open applies what the caller saw refused.
uint64_t apply_checked(Database& db, std::string_view table, const AlterTableOp& op,
                       const std::function<void()>& log) {
  journal_alter(db, table, op);
  const bool had_geo = !db.geo_columns(table).empty();
  uint64_t n = std::visit(
      [&](const auto& o) -> uint64_t {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, AlterTableOp::AddColumn>) {
          log();
          return add_column(db.schemas.find(absl_view(table))->second, o);
        } else if constexpr (std::is_same_v<T, AlterTableOp::DropColumn>) {
          return drop_column(db, table, o, log);
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameColumn>) {
          return rename_column(db, table, o, log);
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameTable>) {
          return rename_table(db, table, o, log);
        } else {
          return alter_column_type(db, table, o, log);
        }
      },
      op.op);
  // The views reading the table read it under its new names, as sqlite3's views do.
  if (const auto* rename = std::get_if<AlterTableOp::RenameTable>(&op.op)) {
    follow_table_rename(db, table, rename->new_name);
  } else if (const auto* column = std::get_if<AlterTableOp::RenameColumn>(&op.op)) {
    follow_column_rename(db, table, column->old_name, column->new_name);
  }
  const auto* renamed = std::get_if<AlterTableOp::RenameTable>(&op.op);
  const std::string_view now_named = renamed != nullptr ? renamed->new_name : table;
  if (had_geo || !db.geo_columns(now_named).empty()) refresh_geo_summaries(db, now_named);
  if (!db.replaying) db.notify_listeners();
  return n;
}

// Inside COMMIT: the declarations this one replaces, in the journal's catalog steps so that
// they are undone in turn with the other catalog statements' (and the tables' derived
// structures rebuilt from them).
void journal_alter(Database& db, std::string_view table, const AlterTableOp& op) {
  if (db.commit_journal == nullptr) return;
  std::optional<AlterUndo>& undo = db.commit_journal->alter;
  if (!undo) undo.emplace();
  std::vector<std::string> names{std::string(table)};
  if (const auto* rename = std::get_if<AlterTableOp::RenameTable>(&op.op)) {
    names.push_back(rename->new_name);
  }
  for (const std::string& name : names) journal_catalog(db, name);
  // Member lists and collection names, kept by the journal as they were before the
  // transaction's first change to them.
  CommitJournal& j = *db.commit_journal;
  for (const std::string& name : names) {
    uint64_t h = seahash(name);
    if (!j.members.contains(h)) {
      auto m = db.collections.find(h);
      j.members.emplace(h, m == db.collections.end() ? std::nullopt
                                                     : std::optional<MemberList>(m->second));
    }
    if (!j.collection_names.contains(h)) {
      auto n = db.collection_names_by_id.find(h);
      j.collection_names.emplace(h, n == db.collection_names_by_id.end()
                                        ? std::nullopt
                                        : std::optional<std::string>(n->second));
    }
    // A rename drops the old name from a paged open's files too; the undo lists it again.
    j.dropped_topology_names.try_emplace(h, db.dropped_topology_collections.contains(h));
  }
  if (const auto* drop = std::get_if<AlterTableOp::DropColumn>(&op.op)) {
    const TableSchema* schema = find_table_schema(db, table);
    const std::vector<std::string>& vec = schema->indexes.vector;
    if (std::find(vec.begin(), vec.end(), drop->name) != vec.end()) undo->vectors_touched = true;
    if (is_vector_column(*schema, drop->name)) undo->vectors_touched = true;
  }
  if (const auto* rename = std::get_if<AlterTableOp::RenameColumn>(&op.op)) {
    if (is_vector_column(*find_table_schema(db, table), rename->old_name)) {
      undo->vectors_touched = true;
    }
  }
}

}  // namespace

void undo_alter_tables(Database& db, AlterUndo& undo) {
  db.note_graph_change();
  db.forget_collection_grids();
  for (auto& [id, doc] : undo.documents) {
    auto it = db.nodes.find(id);
    if (it == db.nodes.end()) continue;  // the undo of a put before the ALTER took it away
    const Node& now = it->second;
    if (now.payload_offset != doc.written.offset || now.payload_len != doc.written.length) continue;
    if (doc.before) {
      it->second = copy_node(*doc.before);
      db.foreign_members.note(id, it->second.slug, it->second.collection);
    } else {
      // Only the paged topology served it: its record there shows through again.
      db.foreign_members.forget(id);
      db.nodes.erase(it);
    }
    if (db.spatial_grid) {
      db.spatial_grid->remove(id);
      // The files' record with its summary, derived from the document when they hold none.
      std::optional<Node> paged;
      const Node* n = nullptr;
      if (auto t = db.nodes.find(id); t != db.nodes.end()) {
        n = &t->second;
      } else if ((paged = db.topology_node_for_undo(id))) {
        n = &*paged;
      }
      if (n && n->spatial_meta && db.spatial_grid) {  // the grid goes with an unknown summary
        db.spatial_grid->insert(id, *n->spatial_meta);
        db.spatial_grid->store_entry(id, *n->spatial_meta);
      }
    }
  }
}

std::vector<MemberLocation> collect_member_locations(const Database& db,
                                                     std::span<const uint64_t> members) {
  std::vector<MemberLocation> out;
  out.reserve(members.size());
  for (uint64_t id : members) {
    if (std::optional<PayloadLocation> loc = db.payload_location(id)) {
      out.push_back(MemberLocation{id, loc->offset, loc->length});
    }
  }
  return out;
}

uint64_t apply_alter_table(Database& db, std::string_view table, const AlterTableOp& op) {
  if (!check_alter(db, table, op)) return 0;
  return apply_checked(db, table, op, [] {});
}

uint64_t run_alter_table(Database& db, const Statement::AlterTable& s) {
  if (!check_alter(db, s.table, s.op)) return 0;
  std::string op_json = alter_op_to_json(s.op);
  db.check_writable();
  return apply_checked(db, s.table, s.op, [&] {
    db.wal_append(WalEntry{WalEntry::AlterTable{s.table, std::move(op_json)}});
  });
}

void replay_alter_table(Database& db, std::string_view table, const AlterTableOp& op) {
  apply_alter_table(db, table, op);
}

}  // namespace qv
