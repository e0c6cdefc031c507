// Document put: the one write path for documents, and its memory step.
#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/errors.h"
#include "common/forced_parallel.h"
#include "common/json_reader.h"
#include "common/json_scan.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/document_batch.h"
#include "core/document_batch_ahead.h"
#include "core/gin_upkeep.h"
#include "core/gist_batch_build.h"
#include "core/json_members.h"
#include "geo/geojson.h"

namespace qv {

namespace {

constexpr std::string_view kCollectionKey = "_collection";

// The system keys put sets among the top-level members, in the order they are spliced;
// a writer that keeps where they lie keeps them in this order.
constexpr std::array<std::string_view, 4> kSystemKeys = WrittenMembers::kKeys;
enum SystemKey : size_t { kUpdated = 0, kCreated = 1, kId = 2, kKey = 3 };

// A field the document's table declares for GIN that has no store yet, and whether the
// document has a text for it.
struct GinWorkItem {
  std::string field;
  bool has_text = false;
};

std::string_view collection_prefix(std::string_view slug, bool* has_slash) {
  size_t slash = slug.find('/');
  *has_slash = slash != std::string_view::npos;
  return *has_slash ? slug.substr(0, slash) : slug;
}

// Whether a JSON string writer would copy `s` as it is: no quote, backslash or control
// byte. Eight bytes at a time, since it runs for every slug a batch puts.
bool is_plain_json_string(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Non-zero exactly when some byte is below 0x20, a quote or a backslash.
  auto flagged = [](uint64_t x) {
    const uint64_t quote = x ^ (kOnes * '"');
    const uint64_t backslash = x ^ (kOnes * '\\');
    return (((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) |
            ((backslash - kOnes) & ~backslash)) &
           kHigh;
  };
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if (flagged(x) != 0) return false;
  }
  if (n == 0) return true;
  uint64_t x = kOnes * 'a';  // the bytes past the end read as plain
  if (s.size() >= 8) {
    std::memcpy(&x, s.data() + s.size() - 8, 8);  // the last eight, some looked at already
  } else {
    std::memcpy(&x, p, n);
  }
  return flagged(x) == 0;
}

std::string_view key_of_slug(std::string_view slug) {
  size_t slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

// Whether a sorted index of the collection (built, or still in its file) is on a system key.
// Whether a declared table of this collection names a fulltext field, which a put of one of
// its documents notes for its GIN store.
bool declares_fulltext(const Database& db, std::string_view collection) {
  for (const auto& [name, schema] : db.schemas) {
    if (!schema.indexes.fulltext.empty() && schema.collection == collection) return true;
  }
  return false;
}

bool indexes_system_key(const Database& db, uint64_t collection) {
  auto on_system_key = [&](const SortedIndexId& index_id) {
    return index_id.first == collection &&
           std::find(kSystemKeys.begin(), kSystemKeys.end(), index_id.second) != kSystemKeys.end();
  };
  for (const auto& entry : db.btree_indexes) {
    if (on_system_key(entry.first)) return true;
  }
  for (const auto& entry : db.field_index_files) {
    if (on_system_key(entry.first)) return true;
  }
  return false;
}

// The previous version's "_created_unix" when it is an integer that fits i64.
std::optional<int64_t> previous_created(const PayloadStore& store, const Node& old) {
  std::optional<std::string> text = payload_json(store, old.payload_offset, old.payload_len);
  if (!text) return std::nullopt;
  std::optional<std::string_view> raw = find_top_level_member(*text, "_created_unix");
  if (!raw) return std::nullopt;
  try {
    JsonValue v = parse_json(*raw);
    return v.as_i64();
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// What a pool thread's scan found in a batch's text, ahead of the thread that puts it: the
// ScannedMembers of the text as offsets into it, or that the text is refused. A text whose
// "_collection" needs decoding, or too long for the offsets, is left to the putting thread.
struct ScannedAhead {
  enum Flag : uint8_t {
    kScanned = 1,  // the rest is set; otherwise the putting thread scans the text itself
    kAccepted = 2,
    kObject = 4,
    kHasMembers = 8,
    kObjectMember = 16,
    kCollection = 32,
  };
  uint8_t flags = 0;
  uint32_t close = 0;
  uint32_t collection_begin = 0;
  uint32_t collection_size = 0;
  // Each system key's value as [begin, end) in the text; end 0 when the key is absent.
  std::array<std::array<uint32_t, 2>, kSystemKeys.size()> system{};
};

// The top-level members of a scanned object document that put reads: the last occurrence
// of each system key, and "_collection" when it is a string (a reader keeps the last of
// repeated keys).
struct ScannedMembers {
  std::array<SplicePlan::Hit, kSystemKeys.size()> system{};
  bool collection_found = false;
  std::string_view collection;  // decoded; in the text, or in collection_scratch
  std::string collection_scratch;
  size_t close = 0;
  bool has_members = false;
  // Some top-level member is an object: only then can the document hold a geometry.
  bool has_object_member = false;
  std::string key_scratch;

  // What the text's writer kept: the shape a scan would find. `collection_value` is the
  // decoded "_collection" string.
  JsonScanShape take(std::string_view text, const WrittenMembers& w,
                     std::string_view collection_value) {
    for (size_t k = 0; k < kSystemKeys.size(); ++k) {
      if (w.spans[k].end != 0) system[k] = SplicePlan::Hit{w.spans[k].begin, w.spans[k].end, true};
    }
    collection_found = true;
    collection = collection_value;
    has_object_member = w.object_member;
    close = text.size() - 1;
    has_members = true;
    return JsonScanShape{true, close, true};
  }

  // What a scan ahead found: the shape a scan of the text finds here, none for a refused
  // text. `a` is scanned (ScannedAhead::kScanned).
  std::optional<JsonScanShape> take(std::string_view text, const ScannedAhead& a) {
    if ((a.flags & ScannedAhead::kAccepted) == 0) return std::nullopt;
    for (size_t k = 0; k < kSystemKeys.size(); ++k) {
      if (a.system[k][1] != 0) system[k] = SplicePlan::Hit{a.system[k][0], a.system[k][1], true};
    }
    collection_found = (a.flags & ScannedAhead::kCollection) != 0;
    if (collection_found) collection = text.substr(a.collection_begin, a.collection_size);
    has_object_member = (a.flags & ScannedAhead::kObjectMember) != 0;
    close = a.close;
    has_members = (a.flags & ScannedAhead::kHasMembers) != 0;
    return JsonScanShape{(a.flags & ScannedAhead::kObject) != 0, close, has_members};
  }

  void note(std::string_view text, const JsonScanMember& m) {
    if (text[m.value_begin] == '{') has_object_member = true;
    std::string_view key = m.raw_key;
    if (m.key_escaped) {
      // The quoted token around the key's bytes, decoded.
      key = decode_json_string_token(std::string_view(key.data() - 1, key.size() + 2), key_scratch);
    }
    if (key.empty() || key.front() != '_') return;
    for (size_t k = 0; k < kSystemKeys.size(); ++k) {
      if (key == kSystemKeys[k]) {
        system[k] = SplicePlan::Hit{m.value_begin, m.value_end, true};
        return;
      }
    }
    if (key != kCollectionKey) return;
    std::string_view value = text.substr(m.value_begin, m.value_end - m.value_begin);
    collection_found = value.front() == '"';
    if (collection_found) collection = decode_json_string_token(value, collection_scratch);
  }
};

// The scan of a batch's text on a pool thread: what put_document's own scan would find.
void scan_ahead(std::string_view text, ScannedAhead& out) {
  out = ScannedAhead{};
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return;
  ScannedMembers m;
  std::optional<JsonScanShape> shape =
      scan_json(text, [&](const JsonScanMember& member) { m.note(text, member); });
  if (!shape) {
    out.flags = ScannedAhead::kScanned;  // the putting thread parses it for the reader's error
    return;
  }
  uint8_t flags = ScannedAhead::kScanned | ScannedAhead::kAccepted;
  if (shape->is_object) flags |= ScannedAhead::kObject;
  if (shape->has_members) flags |= ScannedAhead::kHasMembers;
  if (m.has_object_member) flags |= ScannedAhead::kObjectMember;
  if (m.collection_found) {
    if (m.collection.data() < text.data() ||
        m.collection.data() + m.collection.size() > text.data() + text.size()) {
      return;  // decoded into the scan's scratch: scanned again where it is put
    }
    flags |= ScannedAhead::kCollection;
    out.collection_begin = static_cast<uint32_t>(m.collection.data() - text.data());
    out.collection_size = static_cast<uint32_t>(m.collection.size());
  }
  for (size_t k = 0; k < kSystemKeys.size(); ++k) {
    if (m.system[k].found) {
      out.system[k] = {static_cast<uint32_t>(m.system[k].begin),
                       static_cast<uint32_t>(m.system[k].end)};
    }
  }
  out.close = static_cast<uint32_t>(shape->close);
  out.flags = flags;
}

// What the memory step knows of a document beyond its text: from its parsed value, or
// from a scan of its text when no index needs the value.
struct PutDocument {
  std::string_view text;
  bool is_object = false;
  bool has_updated = false;
  bool has_created = false;
  bool has_id = false;
  bool has_key = false;
  // False when the scan saw no object member, so that no geometry can be there.
  bool may_hold_geometry = true;
  // The "_collection" member when it is a string.
  std::optional<std::string_view> collection;
  // The scan's member spans; without them the splice plan comes from a scan of the text.
  const ScannedMembers* scanned = nullptr;
  // The batch the put belongs to enters the document in the signature index itself.
  bool gist_deferred = false;

  // The parsed document: the caller's, or parsed on first use.
  const JsonValue& value() const {
    if (value_ == nullptr) {
      parsed_ = parse_json(text);
      value_ = &*parsed_;
    }
    return *value_;
  }

  static PutDocument of_value(std::string_view text, const JsonValue& v) {
    PutDocument d;
    d.text = text;
    d.value_ = &v;
    d.is_object = v.is_object();
    if (!d.is_object) return d;
    d.has_updated = v.get(kSystemKeys[kUpdated]) != nullptr;
    d.has_created = v.get(kSystemKeys[kCreated]) != nullptr;
    d.has_id = v.get(kSystemKeys[kId]) != nullptr;
    d.has_key = v.get(kSystemKeys[kKey]) != nullptr;
    const JsonValue* coll = v.get(kCollectionKey);
    if (coll != nullptr && coll->is_string()) d.collection = coll->as_string();
    return d;
  }

  static PutDocument of_scan(std::string_view text, const JsonScanShape& shape,
                             const ScannedMembers& m, const JsonValue* v) {
    PutDocument d;
    d.text = text;
    d.value_ = v;
    d.is_object = shape.is_object;
    d.scanned = &m;
    d.has_updated = m.system[kUpdated].found;
    d.has_created = m.system[kCreated].found;
    d.has_id = m.system[kId].found;
    d.has_key = m.system[kKey].found;
    d.may_hold_geometry = m.has_object_member;
    if (m.collection_found) d.collection = m.collection;
    return d;
  }

 private:
  mutable const JsonValue* value_ = nullptr;
  mutable std::optional<JsonValue> parsed_;
};

// Scratch texts of the system keys' values, kept from put to put so that a put allocates
// nothing for them; and the last clock reading and collection with their text and hash,
// which a batch repeats from document to document.
struct SpliceScratch {
  std::string id_text;
  std::string key_text;
  int64_t now = 0;
  std::string now_text = format_i64(0);
  std::string collection;
  uint64_t collection_hash = seahash(std::string_view());

  // The members a put of a new document adds when its text has none of the time keys:
  // `,"_updated_unix":NOW,"_created_unix":NOW`, the same bytes for every put of one clock
  // reading. Built with now_text.
  std::string stamp_members;
  // stamp_members, then `,"_id":"`: what a put that adds all four keys writes before the
  // slug.
  std::string stamps_id_open;

  std::string_view clock_text(int64_t ms) {
    if (ms != now) {
      now = ms;
      now_text = format_i64(ms);
      stamp_members.clear();
      stamps_id_open.clear();
    }
    return now_text;
  }
  std::string_view stamp_members_text() {
    if (stamp_members.empty()) {
      for (SystemKey k : {kUpdated, kCreated}) {
        stamp_members.append(",\"").append(kSystemKeys[k]).append("\":").append(now_text);
      }
    }
    return stamp_members;
  }
  std::string_view stamps_id_open_text() {
    if (stamps_id_open.empty()) stamps_id_open.append(stamp_members_text()).append(",\"_id\":\"");
    return stamps_id_open;
  }
  uint64_t hash_of_collection(std::string_view name) {
    if (name != collection) {
      collection.assign(name);
      collection_hash = seahash(name);
    }
    return collection_hash;
  }
};

// Out of line: inlined, the compiler asks the runtime for the thread's copy again at each
// use (a call in a shared object), five times a put instead of once.
[[gnu::noinline]] SpliceScratch& splice_scratch() {
  thread_local SpliceScratch scratch;
  return scratch;
}

// Database::node without asking the paged files when there are none (a put of a new
// document would ask them every time).
NodeRef stored_node(const Database& db, uint64_t id) {
  if (auto it = db.nodes.find(id); it != db.nodes.end()) return NodeRef(&it->second);
  if (!db.has_topology()) return nullptr;
  return db.node(id);
}

// The clock the time keys are stamped with, and whether stamps the text holds are kept (a
// replay of a log that carries no clock: only what lacks a stamp gets the replaying clock).
struct Stamp {
  int64_t now = 0;
  bool keep_given = false;
};

Stamp stamp_of(const Database& db, std::optional<int64_t> now) {
  if (now) return Stamp{*now, false};
  if (db.replaying) {
    if (db.replay_clock) return Stamp{*db.replay_clock, false};
    return Stamp{db.now_ms(), true};
  }
  return Stamp{db.now_ms(), false};
}

// The memory step of a put (apply_put's algorithm), on what `doc` tells of the document.
uint64_t apply_document(Database& db, std::string_view slug, uint64_t id, const PutDocument& doc,
                        Stamp stamp) {
  if (!db.listeners.empty()) {
    push_unique_string(db.pending_slugs, slug);
    bool has_slash = false;
    std::string_view prefix = collection_prefix(slug, &has_slash);
    if (has_slash) push_unique_string(db.pending_collections, prefix);
  }
  const int64_t now = stamp.now;

  if (!doc.is_object) throw JsonError("payload must be a JSON object");
  NodeRef old = stored_node(db, id);
  if (old != nullptr && old->slug != slug) {
    throw JsonError(
        fmt::format("hash collision: '{}' and existing '{}' both hash to {}; refusing to overwrite "
                    "(rename one key)",
                    slug, old->slug, id));
  }

  // The system keys, spliced into the caller's text among its top-level members.
  SpliceScratch& scratch = splice_scratch();
  std::string_view now_text = scratch.clock_text(now);
  std::string created_owned;
  std::string_view created_text = now_text;
  // The commonest put of all: a new document whose text has members and none of the system
  // keys, under a slug that needs no escape. All four keys go in before the closing brace,
  // the stamps from the scratch and "_id" and "_key" straight from the slug: no edit list.
  const bool direct = old == nullptr && doc.scanned != nullptr && doc.scanned->has_members &&
                      !doc.has_updated && !doc.has_created && !doc.has_id && !doc.has_key &&
                      is_plain_json_string(slug);
  std::array<MemberEdit, kSystemKeys.size()> edits;
  std::array<SystemKey, kSystemKeys.size()> edit_keys{};
  size_t n_edits = 0;
  auto add_edit = [&](SystemKey k, std::string_view value) {
    edit_keys[n_edits] = k;
    edits[n_edits++] = {kSystemKeys[k], value, true};
  };
  int64_t created = now;
  std::span<const MemberEdit> edit_span;
  std::optional<SplicePlan> plan;
  if (!direct) {
    if (!(stamp.keep_given && doc.has_updated)) add_edit(kUpdated, now_text);
    if (!doc.has_created) {
      std::optional<int64_t> prev;
      if (old != nullptr) prev = previous_created(db.payload_store, *old);
      created = prev.value_or(now);
      if (prev) {
        created_owned = format_i64(*prev);
        created_text = created_owned;
      }
      add_edit(kCreated, created_text);
    }
    if (!doc.has_id) {
      scratch.id_text.clear();
      write_json_string(slug, scratch.id_text);
      add_edit(kId, scratch.id_text);
    }
    if (!doc.has_key) {
      scratch.key_text.clear();
      write_json_string(key_of_slug(slug), scratch.key_text);
      add_edit(kKey, scratch.key_text);
    }
    edit_span = std::span<const MemberEdit>(edits.data(), n_edits);
    if (doc.scanned != nullptr) {
      plan.emplace();
      plan->close = doc.scanned->close;
      plan->has_members = doc.scanned->has_members;
      for (size_t e = 0; e < n_edits; ++e) plan->hits[e] = doc.scanned->system[edit_keys[e]];
    } else {
      plan = plan_member_edits(doc.text, edit_span);
    }
  }

  std::unique_ptr<SpatialMeta> spatial;
  // A declared table's GEO column may hold a bare position, which is no object member.
  const std::vector<std::string> geo =
      doc.collection ? db.geo_columns(*doc.collection) : std::vector<std::string>{};
  if (doc.may_hold_geometry || !geo.empty()) {
    if (std::optional<SpatialMeta> m = compute_spatial_meta(doc.value(), geo)) {
      spatial = std::make_unique<SpatialMeta>(*m);
    }
  }

  // The collection the document moves out of, if any.
  std::optional<uint64_t> left_collection;
  if (old != nullptr && !old->collection.empty()) {
    uint64_t h_old = seahash(old->collection);
    auto it = db.collections.find(h_old);
    if (it != db.collections.end()) it->second.remove(id);
    db.sorted_index_remove(h_old, id, {old->payload_offset, old->payload_len});
    if (!doc.collection || *doc.collection != old->collection) left_collection = h_old;
  }

  // An empty name is no collection: the node record, and every file a checkpoint writes,
  // cannot tell it from none, so listing it here would show a table the next open drops.
  if (doc.collection && !doc.collection->empty()) {
    std::string_view collection = *doc.collection;
    uint64_t h = scratch.hash_of_collection(collection);
    MemberList& members = db.collections[h];
    if (old == nullptr || !members.contains(id)) members.append(id);
    db.collection_names_by_id.try_emplace(h, collection);
    if (db.has_sorted_indexes()) {
      // The index files the stored version: with an index on a system key, the caller's
      // document with the system keys spliced into its text.
      std::optional<JsonValue> stored;
      if (indexes_system_key(db, h)) {
        stored = doc.value();
        JsonValue::Object& o = stored->as_object();
        if (!(stamp.keep_given && doc.has_updated)) {
          o.insert_or_assign(std::string(kSystemKeys[kUpdated]), JsonValue::from_i64(now));
        }
        if (!doc.has_created) {
          o.insert_or_assign(std::string(kSystemKeys[kCreated]), JsonValue::from_i64(created));
        }
        if (!doc.has_id) {
          o.insert_or_assign(std::string(kSystemKeys[kId]), JsonValue::string(std::string(slug)));
        }
        if (!doc.has_key) {
          o.insert_or_assign(std::string(kSystemKeys[kKey]),
                             JsonValue::string(std::string(key_of_slug(slug))));
        }
      }
      db.sorted_index_add(h, id, stored ? *stored : doc.value(), old != nullptr);
    }
  }

  // The BM25 fields this put changes: those the new version has a string under, and those
  // whose index holds the old version (its text would otherwise still match).
  std::vector<std::string> bm25_fields;
  if (!db.bm25_indexes.empty() && !db.replaying) {
    const JsonValue& v = doc.value();
    for (const auto& [field, index] : db.bm25_indexes) {
      const JsonValue* fv = v.get(field);
      if ((fv != nullptr && fv->is_string()) ||
          (old != nullptr && index.doc_slots.find(id).has_value())) {
        bm25_fields.push_back(field);
      }
    }
  }

  PayloadLocation loc;
  // The common puts of a new document: the text has members, and the time keys are added,
  // both stamped with the clock, "_id" and "_key" with them or already in the text. Their
  // bytes go in before the closing brace as write_spliced would put them, the stamps taken
  // whole from the scratch.
  const bool stamps_only = plan && plan->has_members && n_edits == 2 &&
                           edit_keys[0] == kUpdated && edit_keys[1] == kCreated &&
                           !plan->hits[0].found && !plan->hits[1].found &&
                           created_text.data() == now_text.data();
  // All four added where the direct road does not go: a slug with escapes, or a record
  // replaced whose stored version had no creation stamp to keep.
  const bool all_added = plan && plan->has_members && n_edits == 4 && edit_keys[0] == kUpdated &&
                         edit_keys[1] == kCreated && edit_keys[2] == kId && edit_keys[3] == kKey &&
                         !plan->hits[0].found && !plan->hits[1].found && !plan->hits[2].found &&
                         !plan->hits[3].found && created_text.data() == now_text.data();
  if (direct) {
    // As the edits would write them: `,"_id":"SLUG","_key":"KEY"` after the stamps.
    const std::string_view head = scratch.stamps_id_open_text();
    constexpr std::string_view kKeyOpen = "\",\"_key\":\"";
    const std::string_view key = key_of_slug(slug);
    const size_t close = doc.scanned->close;
    const size_t added = head.size() + slug.size() + kKeyOpen.size() + key.size() + 1;
    loc = db.payload_store.append_with(doc.text.size() + added, [&](char* out) {
      std::memcpy(out, doc.text.data(), close);
      out += close;
      std::memcpy(out, head.data(), head.size());
      out += head.size();
      std::memcpy(out, slug.data(), slug.size());
      out += slug.size();
      std::memcpy(out, kKeyOpen.data(), kKeyOpen.size());
      out += kKeyOpen.size();
      std::memcpy(out, key.data(), key.size());
      out += key.size();
      *out++ = '"';
      std::memcpy(out, doc.text.data() + close, doc.text.size() - close);
    });
  } else if (stamps_only || all_added) {
    const std::string_view stamps = scratch.stamp_members_text();
    constexpr std::string_view kIdName = ",\"_id\":";
    constexpr std::string_view kKeyName = ",\"_key\":";
    const std::string_view id_text = all_added ? edits[2].value : std::string_view();
    const std::string_view key_text = all_added ? edits[3].value : std::string_view();
    const size_t added = stamps.size() + (all_added ? kIdName.size() + id_text.size() +
                                                           kKeyName.size() + key_text.size()
                                                     : 0);
    const size_t close = plan->close;
    loc = db.payload_store.append_with(doc.text.size() + added, [&](char* out) {
      auto put = [&out](std::string_view bytes) {
        std::memcpy(out, bytes.data(), bytes.size());
        out += bytes.size();
      };
      put(doc.text.substr(0, close));
      put(stamps);
      if (all_added) {
        put(kIdName);
        put(id_text);
        put(kKeyName);
        put(key_text);
      }
      put(doc.text.substr(close));
    });
  } else if (plan) {
    const SplicePlan& p = *plan;
    loc = db.payload_store.append_with(spliced_size(doc.text, p, edit_span), [&](char* out) {
      write_spliced(doc.text, p, edit_span, out);
    });
  } else {
    loc = db.payload_store.append(doc.text);
  }
  old = nullptr;  // the record is replaced below

  auto [rec_it, rec_new] = db.nodes.try_emplace(id);
  Node& rec = rec_it->second;
  const std::string_view joined = doc.collection ? *doc.collection : std::string_view();
  // A fresh record's collection is empty: not read, since its line is seldom cached yet.
  const bool moved = !rec_new && rec.collection != joined;
  if (rec_new || moved) db.note_graph_change();
  // A fresh record's strings are empty: appended to, they skip assign's general replace.
  if (rec_new) {
    rec.slug.append(slug);
    rec.collection.append(joined);
  } else {
    if (rec.slug != slug) rec.slug.assign(slug);
    if (moved) rec.collection.assign(joined);
  }
  rec.spatial_meta = std::move(spatial);
  rec.payload_offset = loc.offset;
  rec.payload_len = loc.length;
  db.foreign_members.note(id, slug, rec.collection);
  if (left_collection) db.forget_emptied_collection(*left_collection);

  if (db.gist_index_built && !doc.gist_deferred) {
    // The stored version: the caller's members, and the "_id" and "_key" spliced in above.
    // The index holds the old version's entries and edits only the strings that differ.
    std::array<std::pair<std::string_view, std::string_view>, 2> added;
    size_t n_added = 0;
    if (!doc.has_id) added[n_added++] = {kSystemKeys[kId], slug};
    if (!doc.has_key) added[n_added++] = {kSystemKeys[kKey], key_of_slug(slug)};
    gist_index_enter(db, id, doc.value(), std::span(added.data(), n_added));
  }

  // The grid forgets the old version (its cached rings included) before the new one enters.
  if (db.spatial_grid) {
    db.spatial_grid->remove(id);
    if (rec.spatial_meta) {
      db.spatial_grid->insert(id, *rec.spatial_meta);
      db.spatial_grid->store_entry(id, *rec.spatial_meta);
    }
  }

  for (const std::string& field : bm25_fields) {
    if (db.defer_index) {
      db.deferred_bm25.insert(field);
    } else {
      db.rebuild_bm25_index(field);
    }
  }

  if (!db.replaying) {
    db.update_search_index(rec.collection);
    if (!db.unbuilt_bm25.empty() || !db.unbuilt_search.empty()) {
      db.retry_unbuilt_text_indexes(id);
    }
  }
  return id;
}

// Database::put with the slug's node id already computed; `batch`, the text indexes the
// batch it belongs to fills once its puts are applied; `written`, where the text's writer
// put the members put reads (its "_collection" being `collection`), when it kept them.
uint64_t put_document(Database& db, std::string_view slug, std::string_view text, uint64_t id,
                      GistBatchBuild* batch = nullptr, const WrittenMembers* written = nullptr,
                      std::string_view collection = {}, const ScannedAhead* ahead = nullptr) {
  const bool batched = batch != nullptr && batch->active();
  // One validating pass finds what put needs; the document is parsed into a value only
  // when an index reads it (or to report why the text is refused).
  ScannedMembers members;
  std::optional<JsonScanShape> shape;
  if (written != nullptr) {
    shape = members.take(text, *written, collection);
  } else if (ahead != nullptr && (ahead->flags & ScannedAhead::kScanned) != 0) {
    shape = members.take(text, *ahead);
  } else {
    shape = scan_json(text, [&](const JsonScanMember& m) { members.note(text, m); });
    if (shape) {
      members.close = shape->close;
      members.has_members = shape->has_members;
    }
  }
  std::optional<JsonValue> parsed;
  // The spatial summary needs no value here: it parses the text itself, and only when some
  // member is an object that may hold a geometry. A declared table is read below only for
  // the fulltext fields it names: a table without any parses no document of its own.
  const bool notes_fulltext = !db.schemas.empty() && !batched &&
                              (!shape || (members.collection_found &&
                                          declares_fulltext(db, members.collection)));
  if (!shape || notes_fulltext || db.has_sorted_indexes() || !db.gin_indexes.empty() ||
      !db.bm25_indexes.empty()) {
    parsed = parse_json(text);
  }

  if (shape) {
    if (members.collection_found) check_stored_name("collection", members.collection);
  } else if (const JsonValue* coll = parsed->get(kCollectionKey);
             coll != nullptr && coll->is_string()) {
    check_stored_name("collection", coll->as_string());
  }

  // Logged before the memory step, so that a refused document is refused again by replay;
  // its clock before it, so that replay stamps it as this put does.
  const int64_t now = db.now_ms();
  if (db.wal) {
    db.wal->append_put(slug, text, db.bulk == 0 && db.sync_disabled == 0, now);
  } else {
    db.check_writable();  // what logging does without a writer
  }

  // GIN work: every store is edited where the document's text changes (a store covers
  // documents of any collection, so the LIKE step may use it for any set); a field the
  // document's table declares without a store yet gets one built (in a batch that fills
  // the stores itself, by the batch).
  std::vector<GinWorkItem> gin_work;
  std::optional<GinUpkeep> gin_upkeep;
  bool existed = false;
  if (batched || (parsed && (!db.schemas.empty() || !db.gin_indexes.empty()))) {
    existed = db.has_node(id);
  }
  if (parsed && (!db.schemas.empty() || !db.gin_indexes.empty())) {
    if (!db.gin_indexes.empty()) gin_upkeep.emplace(db, id);
    const JsonValue& v = *parsed;
    auto note = [&](const std::string& field) {
      if (db.gin_indexes.contains(field)) return;
      for (const GinWorkItem& w : gin_work) {
        if (w.field == field) return;
      }
      const JsonValue* fv = v.get(field);
      gin_work.push_back({field, fv != nullptr && fv->is_string()});
    };
    const JsonValue* coll = v.get(kCollectionKey);
    if (coll != nullptr && coll->is_string() && !db.schemas.empty() && !batched) {
      uint64_t h = seahash(coll->as_string());
      for (const auto& [name, schema] : db.schemas) {
        if (seahash(schema.collection) != h) continue;
        for (const std::string& field : schema.indexes.fulltext) note(field);
      }
    }
  }

  const bool gist_deferred = batched && batch->defers_gist();
  if (shape) {
    PutDocument doc = PutDocument::of_scan(text, *shape, members, parsed ? &*parsed : nullptr);
    doc.gist_deferred = gist_deferred;
    apply_document(db, slug, id, doc, Stamp{now, false});
  } else {
    // The scan refused a text the reader accepts: the parsed value is the authority.
    PutDocument doc = PutDocument::of_value(text, *parsed);
    doc.gist_deferred = gist_deferred;
    apply_document(db, slug, id, doc, Stamp{now, false});
  }
  if (batched) batch->note(id, existed, slug, text);

  if (gin_upkeep) gin_upkeep->apply(db, &*parsed);
  for (GinWorkItem& item : gin_work) {
    if (!existed && !item.has_text) continue;  // nothing of it to index, nothing to take out
    if (db.defer_index) {
      db.deferred_gin.insert(item.field);
    } else {
      db.rebuild_gin_index(item.field);
    }
  }
  db.after_write();
  return id;
}

}  // namespace

uint64_t Database::put(std::string_view slug, std::string_view text) {
  return put_document(*this, slug, text, seahash(slug));
}

uint64_t put_written(Database& db, std::string_view slug, std::string_view text,
                     std::string_view collection, const WrittenMembers& written, uint64_t id) {
  return put_document(db, slug, text, id, nullptr, &written, collection);
}

namespace {

// Runs step(i, id) over the pairs in order, where id is the node id of pair i's slug. The
// table slots of a document are fetched this many documents ahead: far enough for the
// memory access to complete during the puts in between, near enough for the lines to stay
// cached. Its slug and text, which computing the slot needs, are fetched as far again ahead
// (the strings lie wherever the caller's allocator, or the log's buffer, put them): the
// text's head, or all of it when `scanned_elsewhere` (a pool thread scanned it, and the put
// will copy it).
template <class Step>
void for_each_fetched_ahead(Database& db, std::span<const std::array<std::string_view, 2>> pairs,
                            bool scanned_elsewhere, Step&& step) {
  constexpr size_t kAhead = 8;
  constexpr size_t kFetchedTextBytes = 1024;
  std::array<uint64_t, kAhead> ids{};
  size_t n = pairs.size();
  auto fetch_bytes = [&](size_t i) {
    if (i >= n) return;
    __builtin_prefetch(pairs[i][0].data());
    const std::string_view text = pairs[i][1];
    if (!scanned_elsewhere) {
      __builtin_prefetch(text.data());  // the scan's reads bring in the rest in order
      return;
    }
    // The whole text, or its head when long: the put's copy is the first read of it on
    // this core.
    const size_t fetched = std::min<size_t>(text.size(), kFetchedTextBytes);
    for (size_t at = 0; at < fetched; at += 64) __builtin_prefetch(text.data() + at);
  };
  auto fetch_slots = [&](size_t i) {
    uint64_t id = seahash(pairs[i][0]);
    ids[i % kAhead] = id;
    db.nodes.prefetch_new(id);
  };
  for (size_t i = 0; i < 2 * kAhead; ++i) fetch_bytes(i);
  for (size_t i = 0; i < n && i < kAhead; ++i) fetch_slots(i);
  for (size_t i = 0; i < n; ++i) {
    uint64_t id = ids[i % kAhead];
    if (i + kAhead < n) fetch_slots(i + kAhead);
    fetch_bytes(i + 2 * kAhead);
    step(i, id);
  }
}

// How a batch's texts are scanned ahead on the pool: documents per chunk, and chunks in
// flight (each with a slot of results). None for a batch too small to pay for the hand-offs,
// or without a pool thread to hand to.
struct ScanAheadShape {
  size_t chunk = 0;
  size_t depth = 0;
  bool wait_for_pool = false;
};

// Whether the environment keeps the engine's work on the calling thread (QV_QUERY_THREADS=1,
// as queries read it): a batch's texts are then scanned by its puts.
bool one_thread_asked() {
  const char* v = std::getenv("QV_QUERY_THREADS");
  return v != nullptr && std::string_view(v) == "1";
}

// The test-only setting QV_SCAN_AHEAD_WAIT=1: a batch's texts are scanned ahead whatever the
// core count, and its puts wait for each chunk given to a pool thread, so that tests take the
// pool's scans on any machine, one core included.
bool scan_ahead_wait_asked() {
  const char* v = std::getenv("QV_SCAN_AHEAD_WAIT");
  return v != nullptr && std::string_view(v) == "1";
}

// `bytes`, about what the batch stores (stored_bytes_estimate).
std::optional<ScanAheadShape> scan_ahead_shape(size_t documents, size_t bytes) {
  // A chunk's scans take tens of microseconds, against a few for handing it over and
  // waking a thread; with this many in flight the pool's threads keep well ahead of the
  // puts, while the results (under 100 KiB) stay within the putting core's cache.
  constexpr size_t kChunk = 256;
  constexpr size_t kDepth = 8;
  // Texts that fit the putting core's caches cost it little to scan, and one that a pool
  // thread scanned must come back to it for the copy: measured, batches of up to a few MiB
  // were no faster scanned ahead (a little slower), batches from about 5 MiB up were.
  constexpr size_t kMinBytes = size_t{4} << 20;
  constexpr size_t kMinDocuments = 4 * kChunk;
  // The test-only setting: chunks of a few documents from a batch of two, to reach the
  // hand-offs in small tests.
  constexpr size_t kForcedChunk = 3;
  const bool wait = scan_ahead_wait_asked();
  if (documents >= 2 && forced_parallel()) return ScanAheadShape{kForcedChunk, 2, wait};
  if (documents < kMinDocuments || bytes < kMinBytes ||
      (!wait && (tbb::this_task_arena::max_concurrency() < 2 || one_thread_asked()))) {
    return std::nullopt;
  }
  return ScanAheadShape{kChunk, kDepth, wait};
}

// About what a batch of puts appends to the payload store: each text with the members a
// put adds to it (the two clock stamps, "_id" and "_key"), none of them escaped. A text
// that has them already stores less; one whose slug needs escapes stores a little more,
// which the store then grows for as it would without the estimate.
size_t stored_bytes_estimate(std::span<const std::array<std::string_view, 2>> pairs) {
  // `,"_updated_unix":` and `,"_created_unix":` with a 13-digit clock reading each, then
  // `,"_id":""` and `,"_key":""` around the slug and the key.
  constexpr size_t kAdded = 2 * (17 + 13) + 9 + 10;
  size_t bytes = 0;
  for (const auto& [slug, text] : pairs) bytes += text.size() + 2 * slug.size() + kAdded;
  return bytes;
}

// The memory step of one logged put, as apply_put takes it but from one scan of the text
// (the value is parsed only when something reads it). A text the log holds but put would
// refuse is skipped, as are the memory step's own refusals.
void replay_document(Database& db, std::string_view slug, std::string_view text, uint64_t id) {
  try {
    ScannedMembers members;
    std::optional<JsonScanShape> shape =
        scan_json(text, [&](const JsonScanMember& m) { members.note(text, m); });
    if (shape) {
      members.close = shape->close;
      members.has_members = shape->has_members;
      apply_document(db, slug, id, PutDocument::of_scan(text, *shape, members, nullptr),
                     stamp_of(db, std::nullopt));
      return;
    }
    JsonValue v;
    try {
      v = parse_json(text);
    } catch (const JsonError&) {
      return;  // not JSON: skipped
    }
    apply_document(db, slug, id, PutDocument::of_value(text, v), stamp_of(db, std::nullopt));
  } catch (const JsonError&) {
  } catch (const DamagedFileError&) {
    throw;  // passing over the put would leave a state the log never held
  } catch (const IoError&) {
  } catch (const FatalError&) {
    throw;
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

void reserve_for_puts(Database& db, std::span<const std::array<std::string_view, 2>> pairs) {
  db.payload_store.reserve(stored_bytes_estimate(pairs));
  db.reserve_documents(pairs.size());
}

void put_documents(Database& db, std::span<const std::array<std::string_view, 2>> pairs,
                   BatchUndo* undo, std::span<const WrittenMembers> written,
                   std::string_view collection) {
  PayloadStore::BatchScope batch(db.payload_store);
  const size_t stored_bytes = stored_bytes_estimate(pairs);
  db.payload_store.reserve(stored_bytes);
  // The texts are scanned on the pool ahead of the puts when there are enough of them; the
  // scans' results, a few chunks of them at a time, outlive the threads that fill them.
  std::vector<ScannedAhead> scanned;
  std::optional<ChunksAhead> ahead;
  if (written.empty()) {
    if (std::optional<ScanAheadShape> shape = scan_ahead_shape(pairs.size(), stored_bytes)) {
      scanned.resize(shape->chunk * shape->depth);
      ahead.emplace(pairs.size(), shape->chunk, shape->depth,
                    [pairs, &scanned, chunk = shape->chunk](size_t begin, size_t end, size_t slot) {
                      ScannedAhead* out = scanned.data() + slot * chunk;
                      for (size_t i = begin; i < end; ++i) scan_ahead(pairs[i][1], out[i % chunk]);
                    },
                    shape->wait_for_pool);
    }
  }
  GistBatchBuild text_batch(db, pairs.size());
  text_batch.start(pairs);
  try {
    for_each_fetched_ahead(db, pairs, ahead.has_value(), [&](size_t i, uint64_t id) {
      const WrittenMembers* w = written.empty() ? nullptr : &written[i];
      const ScannedAhead* pre = nullptr;
      if (ahead && ahead->ready(i)) {
        const size_t chunk = ahead->chunk();
        pre = scanned.data() + (i / chunk % ahead->depth()) * chunk + i % chunk;
      }
      std::optional<uint64_t> frame = undo ? undo->next_frame() : std::nullopt;
      if (!frame) {
        put_document(db, pairs[i][0], pairs[i][1], id, &text_batch, w, collection, pre);
        return;
      }
      BatchUndo::Before before = undo->before_put(id);
      try {
        put_document(db, pairs[i][0], pairs[i][1], id, &text_batch, w, collection, pre);
      } catch (...) {
        undo->drop(before);
        throw;
      }
      undo->note_put(*frame, id, std::move(before));
    });
  } catch (...) {
    // The documents before the failed put stay stored: they enter the indexes all the same,
    // before the caller takes back any whose log frames are lost. The put's failure is the
    // one told.
    try {
      text_batch.finish(db);
    } catch (const FatalError&) {
      throw;
    } catch (...) {
    }
    throw;
  }
  text_batch.finish(db);
}

void replay_documents(Database& db, std::span<const std::array<std::string_view, 2>> pairs) {
  for_each_fetched_ahead(db, pairs, false, [&](size_t i, uint64_t id) {
    replay_document(db, pairs[i][0], pairs[i][1], id);
  });
}

uint64_t Database::apply_put(std::string_view slug, std::string_view text, JsonValue v,
                             std::optional<int64_t> now) {
  return apply_document(*this, slug, seahash(slug), PutDocument::of_value(text, v),
                        stamp_of(*this, now));
}

void Database::update_search_index(std::string_view collection) {
  if (collection.empty() || schemas.empty()) return;
  auto it = schemas.find(absl_view(collection));
  if (it == schemas.end() || it->second.indexes.search.empty()) return;
  if (defer_index) {
    deferred_search.emplace(absl_view(collection));
  } else {
    refresh_search_index(collection);
  }
}

void Database::refresh_search_index(std::string_view collection) {
  auto it = schemas.find(absl_view(collection));
  if (it == schemas.end()) return;
  std::vector<std::vector<std::string>> groups = it->second.indexes.search;
  for (const std::vector<std::string>& fields : groups) build_search_index(collection, fields);
}

}  // namespace qv
