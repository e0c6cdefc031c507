// The batch writer of a multi-row INSERT: every row is checked and rendered first, then the
// whole batch is logged as one run of frames, its payloads written as one batch, and only
// then is memory changed. A refused row leaves nothing behind.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_scan.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/document_batch.h"
#include "core/gin_upkeep.h"
#include "core/gist_index.h"
#include "core/json_members.h"
#include "geo/geojson.h"

namespace qv {

namespace {

std::string_view key_of_slug(std::string_view slug) {
  size_t slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

// Only an object member can hold a geometry: the summary is not looked for otherwise.
bool may_hold_geometry(const JsonValue& obj) {
  for (const auto& [key, value] : obj.as_object()) {
    if (value.is_object()) return true;
  }
  return false;
}

// Database::node without asking the paged files when there are none: each row of a batch
// of new documents would ask them three times.
NodeRef stored_node(const Database& db, uint64_t id) {
  if (auto it = db.nodes.find(id); it != db.nodes.end()) return NodeRef(&it->second);
  if (!db.has_topology()) return nullptr;
  return db.node(id);
}

struct ApplyRecord {
  uint64_t id = 0;
  std::string collection;
  std::unique_ptr<SpatialMeta> spatial;
  // The text as stored and logged: where it lies in the batch's texts.
  size_t text_begin = 0;
  size_t text_size = 0;
};

// Claims `id`, the node id of row `i`'s slug, refused when an earlier row or a stored
// document of another slug holds it; the stored record the row replaces, if any.
NodeRef claim_row_id(const Database& db, absl::flat_hash_map<uint64_t, size_t>& row_of_id,
                     std::span<const std::string_view> slugs, size_t i, uint64_t id) {
  const std::string_view slug = slugs[i];
  auto [seen, fresh] = row_of_id.try_emplace(id, i);
  if (!fresh) {
    const std::string_view earlier = slugs[seen->second];
    if (earlier == slug) {
      throw IoError(IoErrorKind::InvalidInput,
                    fmt::format("key '{}' appears more than once in one INSERT", slug));
    }
    throw IoError(IoErrorKind::AlreadyExists,
                  fmt::format("hash collision: '{}' and existing '{}' both hash to {}", slug,
                              earlier, id));
  }
  NodeRef old = stored_node(db, id);
  if (old && old->slug != slug) {
    throw IoError(IoErrorKind::AlreadyExists,
                  fmt::format("hash collision: '{}' and existing '{}' both hash to {}", slug,
                              old->slug, id));
  }
  return old;
}

// A batch's slugs, the records prepared for its rows, and the node ids its rows hold.
struct BatchRows {
  std::vector<std::string_view> slugs;
  std::vector<ApplyRecord> records;
  // The rows' completed texts one after another: a row costs no allocation of its own.
  std::string texts;
  // Node id -> row: a repeated key, or two keys sharing a node id, would otherwise be
  // written twice and listed twice among the collection's members.
  absl::flat_hash_map<uint64_t, size_t> row_of_id;

  template <class Rows>
  explicit BatchRows(const Rows& rows) {
    slugs.reserve(rows.size());
    records.reserve(rows.size());
    row_of_id.reserve(rows.size());
    for (const auto& row : rows) slugs.push_back(row.first);
  }
  // `id`, the node id of row i's slug.
  NodeRef claim(const Database& db, size_t i, uint64_t id) {
    return claim_row_id(db, row_of_id, slugs, i, id);
  }
  // Takes the next row's completed text into `texts`.
  void keep_text(ApplyRecord& rec, std::string_view text) {
    rec.text_begin = texts.size();
    rec.text_size = text.size();
    texts.append(text);
  }
  std::string_view text(size_t i) const {
    return std::string_view(texts).substr(records[i].text_begin, records[i].text_size);
  }
};

// The raw text of the stored version's "_created_unix", which the new version keeps. Only that
// member is read: a batch that replaces what it loaded would otherwise parse every stored
// version whole. A payload that cannot be read in place is copied into `owned`. `old`, the
// stored record (null for none).
std::optional<std::string_view> stored_created(const Database& db, const Node* old,
                                               std::optional<std::string>& owned) {
  if (old == nullptr) return std::nullopt;
  std::optional<std::string_view> text =
      payload_json_in_place(db.payload_store, old->payload_offset, old->payload_len);
  if (!text) {
    owned = payload_json(db.payload_store, old->payload_offset, old->payload_len);
    if (!owned) return std::nullopt;
    text = *owned;
  }
  return find_top_level_member(*text, "_created_unix");
}

// The stored "_created_unix" a new version keeps, as put keeps it: only an integer that fits
// i64. A string, a fraction, null or anything else gives way to the time of the write.
std::optional<int64_t> kept_created(const Database& db, const Node* old) {
  std::optional<std::string> owned;
  std::optional<std::string_view> raw = stored_created(db, old, owned);
  if (!raw) return std::nullopt;
  try {
    return parse_json(*raw).as_i64();
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// Whether a value's text is what writing the value read from it gives: an integer of at
// most 18 digits without a leading zero, as put stamps "_created_unix" ("-0" reads as a
// float).
bool is_plain_integer(std::string_view t) {
  if (!t.empty() && t[0] == '-') {
    t.remove_prefix(1);
    if (t == "0") return false;
  }
  if (t.empty() || t.size() > 18 || (t[0] == '0' && t.size() > 1)) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// kept_created as the text the new version holds: the stored text itself when it is an
// integer as the writer writes it, else the integer written into `scratch`.
std::optional<std::string_view> kept_created_text(const Database& db, const Node* old,
                                                  std::string& scratch) {
  std::optional<std::string> owned;
  std::optional<std::string_view> raw = stored_created(db, old, owned);
  if (!raw) return std::nullopt;
  if (!owned && is_plain_integer(*raw)) return *raw;
  try {
    const std::optional<int64_t> v = parse_json(*raw).as_i64();
    if (!v) return std::nullopt;
    scratch = write_json_value(JsonValue::from_i64(*v));
    return std::string_view(scratch);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// A member the text road sets: replaced where the row has it, else merged in at its place.
struct KeyEdit {
  std::string_view key;
  std::string_view value;
};

// Raw-key order, decided by the first bytes where they differ (as they mostly do: the
// edited keys begin with '_', the columns mostly with a letter).
inline bool key_less(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// The completed text of a row written as the writer's compact object text (keys ascending,
// each once): `edits`, ascending, set among its members, which is what writing the value
// completed with them gives. The edited keys hold only '_' and small letters, and every
// byte of an escape sorts below them, so comparing the raw keys orders as the values do.
void merge_members(std::string_view text, std::span<const JsonScanMember> members,
                   std::span<const KeyEdit> edits, std::string& out) {
  out.clear();
  size_t room = text.size() + 2;
  for (const KeyEdit& e : edits) room += e.key.size() + e.value.size() + 4;
  out.reserve(room);
  out.push_back('{');
  bool first = true;
  auto write = [&](std::string_view key, std::string_view value) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(key);
    out.append("\":");
    out.append(value);
  };
  size_t e = 0;
  for (const JsonScanMember& m : members) {
    while (e < edits.size() && key_less(edits[e].key, m.raw_key)) {
      write(edits[e].key, edits[e].value);
      ++e;
    }
    std::string_view value = text.substr(m.value_begin, m.value_end - m.value_begin);
    if (e < edits.size() && !m.key_escaped && edits[e].key == m.raw_key) {
      value = edits[e++].value;
    }
    write(m.raw_key, value);
  }
  for (; e < edits.size(); ++e) write(edits[e].key, edits[e].value);
  out.push_back('}');
}

// Logs the prepared rows as one run of put frames and stores them. `value_of(i)` gives row
// i's completed value; it is asked for only where an index reads it.
void store_prepared_rows(Database& db, BatchRows& batch, int64_t now,
                         const std::function<const JsonValue&(size_t)>& value_of,
                         const std::function<void()>& before_log) {
  const std::span<const std::string_view> slugs = batch.slugs;
  std::vector<ApplyRecord>& records = batch.records;
  const size_t n = records.size();
  if (before_log) before_log();
  if (db.wal) {
    std::vector<WalEntry> entries;
    entries.reserve(n + 1);
    // The rows' clock goes first, so that replay stamps them as they are stamped here.
    const bool log_clock = db.wal->logged_clock != now;
    if (log_clock) entries.push_back(WalEntry{WalEntry::Clock{now}});
    for (size_t i = 0; i < n; ++i) {
      entries.push_back(
          WalEntry{WalEntry::Put{std::string(slugs[i]), std::string(batch.text(i))}});
    }
    try {
      db.wal->append_batch(entries);
      if (log_clock) db.wal->logged_clock = now;
    } catch (const IoError& e) {
      // A refused entry (one above the frame limit) is the caller's error, and nothing was
      // written; a failed write is the disk's.
      if (e.kind() == IoErrorKind::InvalidInput) throw;
      fatal(std::string("quorvel: WAL batch append failed: ") + e.what());
    }
    if (!db.bulk) db.sync_wal_or_panic();
  }

  std::vector<std::string_view> views;
  views.reserve(n);
  for (size_t i = 0; i < n; ++i) views.push_back(batch.text(i));
  std::vector<PayloadLocation> locations = db.payload_store.append_batch(views);

  db.reserve_documents(n);
  absl::flat_hash_set<std::string> touched;
  // The rows of a batch mostly share one collection: its hash and name are entered once
  // for each run of rows in it, not hashed and looked up again per row.
  std::string run_collection;
  uint64_t run_hash = 0;
  // The rows' records go to random places of a large table: the slots a new one takes are
  // fetched a few rows ahead.
  constexpr size_t kAhead = 8;
  // Collections a row moved out of: checked once the rows are in, since a later row may
  // enter one again.
  absl::flat_hash_set<uint64_t> left_collections;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) db.nodes.prefetch_new(records[i + kAhead].id);
    const std::string_view slug = slugs[i];
    ApplyRecord& rec = records[i];
    const uint64_t id = rec.id;
    if (!db.listeners.empty()) {
      push_unique_string(db.pending_slugs, slug);
      if (size_t slash = slug.find('/'); slash != std::string::npos) {
        push_unique_string(db.pending_collections, std::string_view(slug).substr(0, slash));
      }
    }
    NodeRef old = stored_node(db, id);
    const bool existed = static_cast<bool>(old);
    // A replaced document moves to the end of its collection's members, as a put of it
    // does: the log holds a put per row, and replaying those puts must list the members as
    // they were listed here. Its old place is forgotten rather than removed, so that a batch
    // replacing many members of a long list shares one pass over it; the append below stays.
    const bool left_same_list = existed && !old->collection.empty() &&
                                old->collection == rec.collection;
    if (old && !old->collection.empty()) {
      uint64_t h_old = seahash(old->collection);
      if (auto it = db.collections.find(h_old); it != db.collections.end()) {
        if (left_same_list) {
          it->second.forget(id);
        } else {
          it->second.remove(id);
        }
      }
      db.sorted_index_remove(h_old, id, {old->payload_offset, old->payload_len});
      if (!left_same_list) left_collections.insert(h_old);
    }
    std::optional<GinUpkeep> gin_upkeep;
    if (!db.gin_indexes.empty()) gin_upkeep.emplace(db, id);
    old = nullptr;  // the record is replaced below
    if (!rec.collection.empty()) {
      if (run_hash == 0 || rec.collection != run_collection) {
        run_collection = rec.collection;
        run_hash = seahash(run_collection);
        db.collection_names_by_id.try_emplace(run_hash, run_collection);
        touched.insert(run_collection);
      }
      const uint64_t h = run_hash;
      MemberList& members = db.collections[h];
      if (left_same_list || !existed || !members.contains(id)) members.append(id);
      if (db.has_sorted_indexes()) db.sorted_index_add(h, id, value_of(i), existed);
    }
    auto [node_it, node_new] = db.nodes.try_emplace(id);
    Node& node_rec = node_it->second;
    if (node_new || node_rec.collection != rec.collection) db.note_graph_change();
    // A fresh record's slug is empty: appended to, it skips assign's general replace.
    if (node_new) {
      node_rec.slug.append(slug);
    } else if (node_rec.slug != slug) {
      node_rec.slug.assign(slug);
    }
    node_rec.collection = std::move(rec.collection);
    db.foreign_members.note(id, slug, node_rec.collection);
    node_rec.spatial_meta = std::move(rec.spatial);
    node_rec.payload_offset = locations[i].offset;
    node_rec.payload_len = locations[i].length;
    // The rows are complete, "_id" and "_key" included, as they are stored.
    if (db.gist_index_built) gist_index_enter(db, id, value_of(i));
    if (gin_upkeep) gin_upkeep->apply(db, &value_of(i));
    if (db.spatial_grid) {
      db.spatial_grid->remove(id);
      if (node_rec.spatial_meta) {
        db.spatial_grid->insert(id, *node_rec.spatial_meta);
        db.spatial_grid->store_entry(id, *node_rec.spatial_meta);
      }
    }
  }
  for (uint64_t h : left_collections) db.forget_emptied_collection(h);

  // BM25 and search indexes are rebuilt per field or collection, not fed per document; the
  // GIN stores were edited row by row above.
  if (!db.bm25_indexes.empty() || !db.gin_indexes.empty() || !db.schemas.empty()) {
    for (const auto& [field, index] : db.bm25_indexes) db.deferred_bm25.insert(field);
    for (const std::string& collection : touched) {
      auto it = db.schemas.find(collection);
      if (it == db.schemas.end()) continue;
      // A declared GIN field without a store yet gets one, as a put of it would.
      for (const std::string& field : it->second.indexes.fulltext) {
        if (!db.gin_indexes.contains(field)) db.deferred_gin.insert(field);
      }
      if (!it->second.indexes.search.empty()) db.deferred_search.insert(collection);
    }
    if (!db.defer_index) db.flush_deferred_indexes();
  }
  if (!db.bulk) db.after_write();
}

}  // namespace

uint64_t Database::insert_rows(std::vector<std::pair<std::string, JsonValue>>& rows,
                               const std::function<void()>& before_log) {
  if (rows.empty()) return 0;
  check_writable();
  const int64_t now = now_ms();
  const JsonValue now_value = JsonValue::from_i64(now);

  BatchRows batch(rows);
  std::string row_text;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& [slug, obj] = rows[i];
    const uint64_t id = seahash(slug);
    const NodeRef stored = batch.claim(*this, i, id);
    if (!obj.is_object()) throw IoError(IoErrorKind::InvalidData, "payload must be a JSON object");
    JsonValue::Object& members = obj.as_object();

    if (members.find("_id") == nullptr) members.insert_or_assign("_id", JsonValue::string(slug));
    if (members.find("_key") == nullptr) {
      members.insert_or_assign("_key", JsonValue::string(std::string(key_of_slug(slug))));
    }
    // As put: a value the row gives stays; else the stored integer, else the write's time.
    if (members.find("_created_unix") == nullptr) {
      const std::optional<int64_t> created = kept_created(*this, stored.get());
      members.insert_or_assign("_created_unix",
                               created ? JsonValue::from_i64(*created) : now_value);
    }
    members.insert_or_assign("_updated_unix", now_value);

    ApplyRecord rec;
    rec.id = id;
    if (const JsonValue* c = members.find("_collection"); c != nullptr && c->is_string()) {
      check_stored_name("collection", c->as_string());
      rec.collection = c->as_string();
    }
    // A declared table's GEO column may hold a bare position, which is no object member.
    const std::vector<std::string> geo = geo_columns(rec.collection);
    if (!geo.empty() || may_hold_geometry(obj)) {
      if (std::optional<SpatialMeta> m = compute_spatial_meta(obj, geo)) {
        rec.spatial = std::make_unique<SpatialMeta>(*m);
      }
    }
    row_text.clear();
    write_json_value(obj, row_text);
    batch.keep_text(rec, row_text);
    batch.records.push_back(std::move(rec));
  }
  store_prepared_rows(*this, batch, now,
                      [&](size_t i) -> const JsonValue& { return rows[i].second; }, before_log);
  return rows.size();
}

namespace {

// The system keys the text road sets, in the byte order of their names (the order they take
// among a row's members), each with its index among WrittenMembers::kKeys.
enum EditKey : size_t { kCreated, kId, kKey, kUpdated, kEditKeys };
constexpr std::array<std::string_view, kEditKeys> kEditNames = {"_created_unix", "_id", "_key",
                                                               "_updated_unix"};
constexpr std::array<size_t, kEditKeys> kWrittenIndex = {1, 2, 3, 0};

// The completed text of a row whose writer kept where its members lie: each of `values`
// (none for a key left as it is) replaces its member's value, or goes in as a member at the
// place kept for it. What merge_members gives for the same row and edits.
void splice_written(std::string_view text, const WrittenMembers& w,
                    const std::array<std::optional<std::string_view>, kEditKeys>& values,
                    std::string& out) {
  out.clear();
  // At most this long: an added member costs its name, value, quotes, colon and comma; a
  // replaced value costs less than its name and value.
  size_t room = text.size();
  for (size_t e = 0; e < kEditKeys; ++e) {
    if (values[e]) room += kEditNames[e].size() + values[e]->size() + 4;
  }
  // Written in place: a row's few pieces are copied, not appended one by one.
  out.resize_and_overwrite(room, [&](char* begin, size_t) {
    char* o = begin;
    auto put = [&o](std::string_view bytes) {
      std::memcpy(o, bytes.data(), bytes.size());
      o += bytes.size();
    };
    size_t at = 0;
    for (size_t e = 0; e < kEditKeys; ++e) {
      if (!values[e]) continue;
      const WrittenMembers::Span span = w.spans[kWrittenIndex[e]];
      put(text.substr(at, span.begin - at));
      at = span.begin;
      if (span.end != 0) {
        put(*values[e]);
        at = span.end;
        continue;
      }
      // A member goes in before the member whose opening quote is here, or before the
      // closing brace, after whatever members precede it.
      const bool before_member = text[at] == '"';
      if (!before_member && o != begin && o[-1] != '{') *o++ = ',';
      *o++ = '"';
      put(kEditNames[e]);
      *o++ = '"';
      *o++ = ':';
      put(*values[e]);
      if (before_member) *o++ = ',';
    }
    put(text.substr(at));
    return static_cast<size_t>(o - begin);
  });
}

// Database::insert_row_texts, where `written` (empty, or one for each row) tells of each
// row whose writer kept where its members lie, its "_collection" being `collection`.
uint64_t insert_texts(Database& db, std::span<const std::pair<std::string_view, std::string_view>> rows,
                      std::span<const std::optional<WrittenMembers>> written,
                      std::string_view collection, const std::function<void()>& before_log,
                      std::span<const uint64_t> given_ids = {}) {
  if (rows.empty()) return 0;
  db.check_writable();
  const int64_t now = db.now_ms();
  const std::string now_text = format_i64(now);
  const bool any_written = std::any_of(written.begin(), written.end(),
                                       [](const std::optional<WrittenMembers>& w) { return w.has_value(); });
  if (any_written) check_stored_name("collection", collection);

  BatchRows batch(rows);
  // Each slug is hashed once (by the caller, when it gives them): its node id serves the
  // fetches ahead, the claim and the record.
  std::vector<uint64_t> hashed;
  std::span<const uint64_t> ids = given_ids;
  if (ids.size() != rows.size()) {
    hashed.reserve(rows.size());
    for (const auto& row : rows) hashed.push_back(seahash(row.first));
    ids = hashed;
  }
  std::vector<JsonScanMember> members;
  std::string id_text, key_text, created_scratch, collection_scratch, row_text;
  // Room for the rows as given and the members each gains (two clock stamps, and at most
  // its slug twice), so that the texts mostly grow without moving.
  size_t room = 0;
  for (const auto& [slug, text] : rows) room += text.size() + 2 * slug.size() + 96;
  batch.texts.reserve(room);
  // A row replacing a stored document reads that document's record and first bytes, which
  // lie anywhere in memory: the record is fetched two strides ahead, the bytes one.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i + 2 * kAhead < rows.size()) db.nodes.prefetch(ids[i + 2 * kAhead]);
    if (i + kAhead < rows.size()) {
      auto it = std::as_const(db.nodes).find(ids[i + kAhead]);
      if (it != db.nodes.end()) {
        if (auto bytes = db.payload_store.view(it->second.payload_offset, it->second.payload_len)) {
          __builtin_prefetch(bytes->data());
          if (bytes->size() > 64) __builtin_prefetch(bytes->data() + 64);
        }
      }
    }
    const auto& [slug, text] = rows[i];
    const uint64_t id = ids[i];
    const NodeRef stored = batch.claim(db, i, id);
    const WrittenMembers* kept = !written.empty() && written[i] ? &*written[i] : nullptr;
    std::array<bool, kEditKeys> present{};
    if (kept != nullptr) {
      for (size_t e = 0; e < kEditKeys; ++e) present[e] = kept->spans[kWrittenIndex[e]].end != 0;
    } else {
      members.clear();
      std::optional<JsonScanShape> shape =
          scan_json(text, [&](const JsonScanMember& m) { members.push_back(m); });
      if (!shape || !shape->is_object) {
        throw IoError(IoErrorKind::InvalidData, "payload must be a JSON object");
      }
      // Only a key that begins with '_' can be a system key.
      for (const JsonScanMember& m : members) {
        if (m.raw_key.empty() || m.raw_key[0] != '_' || m.key_escaped) continue;
        for (size_t e = 0; e < kEditKeys; ++e) present[e] |= m.raw_key == kEditNames[e];
      }
    }

    std::array<std::optional<std::string_view>, kEditKeys> values;
    if (!present[kCreated]) {
      const std::optional<std::string_view> created =
          kept_created_text(db, stored.get(), created_scratch);
      values[kCreated] = created ? *created : now_text;
    }
    if (!present[kId]) {
      id_text.clear();
      write_json_string(slug, id_text);
      values[kId] = id_text;
    }
    if (!present[kKey]) {
      key_text.clear();
      write_json_string(key_of_slug(slug), key_text);
      values[kKey] = key_text;
    }
    values[kUpdated] = now_text;

    ApplyRecord rec;
    rec.id = id;
    bool object_member = false;
    if (kept != nullptr) {
      rec.collection.append(collection);  // into the fresh record's empty string
      splice_written(text, *kept, values, row_text);
      object_member = kept->object_member;
    } else {
      const JsonScanMember* c = nullptr;
      for (const JsonScanMember& m : members) {
        if (!m.key_escaped && m.raw_key == "_collection") {
          c = &m;
          break;
        }
      }
      if (c != nullptr && text[c->value_begin] == '"') {
        std::string_view name = decode_json_string_token(
            std::string_view(text).substr(c->value_begin, c->value_end - c->value_begin),
            collection_scratch);
        check_stored_name("collection", name);
        rec.collection = name;
      }
      std::array<KeyEdit, kEditKeys> edits;
      size_t n_edits = 0;
      for (size_t e = 0; e < kEditKeys; ++e) {
        if (values[e]) edits[n_edits++] = {kEditNames[e], *values[e]};
      }
      merge_members(text, members, std::span(edits.data(), n_edits), row_text);
      object_member = std::any_of(members.begin(), members.end(), [&](const JsonScanMember& m) {
        return text[m.value_begin] == '{';
      });
    }
    // A declared table's GEO column may hold a bare position, which is no object member.
    const std::vector<std::string> geo = db.geo_columns(rec.collection);
    if (object_member || !geo.empty()) {
      if (std::optional<SpatialMeta> m = compute_spatial_meta(parse_json(row_text), geo)) {
        rec.spatial = std::make_unique<SpatialMeta>(*m);
      }
    }
    batch.keep_text(rec, row_text);
    batch.records.push_back(std::move(rec));
  }
  // Only an index reads a row's value: it is parsed from the stored text then.
  std::optional<JsonValue> value;
  size_t value_row = rows.size();
  store_prepared_rows(
      db, batch, now,
      [&](size_t i) -> const JsonValue& {
        if (value_row != i) {
          value = parse_json(batch.text(i));
          value_row = i;
        }
        return *value;
      },
      before_log);
  return rows.size();
}

}  // namespace

uint64_t Database::insert_row_texts(
    std::span<const std::pair<std::string_view, std::string_view>> rows,
    const std::function<void()>& before_log) {
  return insert_texts(*this, rows, {}, {}, before_log);
}

uint64_t insert_written_rows(Database& db, std::string_view collection,
                             std::span<const std::pair<std::string_view, std::string_view>> rows,
                             std::span<const std::optional<WrittenMembers>> written,
                             const std::function<void()>& before_log,
                             std::span<const uint64_t> ids) {
  return insert_texts(db, rows, written, collection, before_log, ids);
}

}  // namespace qv
