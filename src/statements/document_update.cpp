// Document UPDATE, both paths. Neither path changes memory before every matched document
// has been checked, and the fast path logs before it writes.
#include "statements/document_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/absl_string.h"
#include "core/compact_member_plan.h"
#include "core/gist_index.h"
#include "core/json_members.h"
#include "exec/morsels.h"
#include "exec/payload_read.h"
#include "geo/geojson.h"
#include "exec/step_executor.h"
#include "query/query_error.h"
#include "sql/literals.h"
#include "statements/catalog.h"
#include "statements/commit_journal.h"
#include "statements/document_insert.h"
#include "statements/keyed_selection.h"
#include "statements/materialized_views.h"
#include "statements/statement_executor.h"
#include "statements/statement_log_unit.h"

namespace qv {

namespace {

bool needs_json_escape(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
}

// A matched document: its node record (the node table's, or one assembled from the paged
// topology) and its stored text, in place when the store holds it as text, else a copy.
// The in-place text is valid until the store's next append or overwrite, the record until
// the node table changes.
struct MatchedDoc {
  uint64_t id = 0;
  Node* in_table = nullptr;
  NodeRef paged;
  std::optional<std::string_view> in_place;
  std::string copy;
  // Read from the record once, while matching: the rewrite then touches it only to write.
  PayloadLocation location;
  bool spatial = false;

  const Node& node() const { return in_table != nullptr ? *in_table : *paged; }
  std::string_view text() const { return in_place ? *in_place : std::string_view(copy); }
  const std::string& slug() const { return node().slug; }
};

// Reads a matched document's record and text into `d`; false when neither the node table
// nor the paged topology holds it, or its text does not read (it is not matched then).
// The lookup does not count as a change of the node table, since morsels run it side by
// side: the caller names the matched ids once they are back (NodeTable::note_changed).
bool read_matched(Database& db, uint64_t id, MatchedDoc& d) {
  d.id = id;
  const NodeTable& table = db.nodes;
  if (auto it = table.find(id); it != table.end()) {
    d.in_table = const_cast<Node*>(&it->second);
  } else if (std::optional<Node> paged = db.topology_node(id)) {
    d.paged = NodeRef(std::move(*paged));  // with its summary: the rewrite may move it
  } else {
    return false;
  }
  const Node& n = d.node();
  d.location = PayloadLocation{n.payload_offset, n.payload_len};
  d.spatial = n.spatial_meta != nullptr;
  d.in_place = payload_json_in_place(db.payload_store, n.payload_offset, n.payload_len);
  if (!d.in_place) {
    std::optional<std::string> text = payload_json(db.payload_store, n.payload_offset, n.payload_len);
    if (!text) return false;
    d.copy = std::move(*text);
  }
  return true;
}

// Names the node table entries of matched documents as changed: the caller writes their
// records through the handles the morsels found without counting.
void note_matched(Database& db, std::span<const MatchedDoc> docs) {
  std::vector<uint64_t> ids;
  ids.reserve(docs.size());
  for (const MatchedDoc& d : docs) {
    if (d.in_table != nullptr) ids.push_back(d.id);
  }
  db.nodes.note_changed(ids);
}

// Every matched document, the paged topology's included; a large set is looked up and read
// on every core (the lookups only read the node table and the store).
std::vector<MatchedDoc> matched_documents(Database& db, const Pipeline& steps) {
  std::vector<uint64_t> ids = execute_steps(db, steps);
  auto read = [&](size_t begin, size_t end) {
    std::vector<MatchedDoc> docs;
    docs.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      MatchedDoc d;
      if (read_matched(db, ids[i], d)) docs.push_back(std::move(d));
    }
    return docs;
  };
  std::vector<MatchedDoc> docs =
      concat_parts(map_morsels<std::vector<MatchedDoc>>(db, ids.size(), read));
  note_matched(db, docs);
  return docs;
}

bool is_vector_value(const JsonValue& v) {
  if (!v.is_array() || v.as_array().empty()) return false;
  return std::all_of(v.as_array().begin(), v.as_array().end(),
                     [](const JsonValue& x) { return x.is_number(); });
}

// Whether some document may hold a vector of `field`: its store has any, or the running
// COMMIT staged some.
bool clears_vectors_of(const Database& db, std::string_view field) {
  if (auto store = db.vector_stores.find(absl_view(field));
      store != db.vector_stores.end() && store->second.size() != 0) {
    return true;
  }
  // A transaction's staged vectors are not looked through for the field, once per statement:
  // any of them sends its UPDATEs down the put road, which weighs each document.
  return db.commit_journal != nullptr && !db.commit_journal->staged_vectors.empty();
}

bool is_geo_field(const Database& db, std::string_view field) {
  for (const auto& [name, schema] : db.schemas) {
    for (const FieldDef& f : schema.fields) {
      if (f.name == field && f.ty == ColumnType::Geo) return true;
    }
  }
  return false;
}

bool schemas_have_generated_columns(const Database& db) {
  for (const auto& [name, schema] : db.schemas) {
    for (const FieldDef& f : schema.fields) {
      if (f.generated) return true;
    }
  }
  return false;
}

void validate_assignments(const TableSchema& schema, const Assignments& assignments) {
  for (const auto& [field, value] : assignments) {
    for (const FieldDef& f : schema.fields) {
      if (f.name != field) continue;
      std::optional<JsonValue> stored = stored_column_value(f, value);
      check_column_value(f, stored ? *stored : value);
    }
  }
}

// The slow path: each document as an object, stored by put in one bulk window, with its
// vector assignments stored after it.
uint64_t update_through_put(Database& db, const Statement::Update& s) {
  std::vector<MatchedDoc> docs = matched_documents(db, s.steps);
  struct Rewrite {
    std::string slug;
    std::string text;
    std::vector<std::pair<const std::string*, std::vector<float>>> vectors;
    // Fields whose vector the new value, no vector itself, replaces.
    std::vector<const std::string*> cleared;
  };
  std::vector<Rewrite> updates;
  updates.reserve(docs.size());
  VectorChecks checks;
  // Every document is checked and rewritten before the first put, so a refusal leaves the
  // earlier documents as they were.
  for (const MatchedDoc& d : docs) {
    JsonValue obj;
    try {
      obj = parse_json(d.text());
    } catch (const JsonError&) {
      continue;  // an unreadable payload is not matched
    }
    if (!obj.is_object()) continue;
    const TableSchema* schema = nullptr;
    if (const JsonValue* c = obj.get("_collection"); c != nullptr && c->is_string()) {
      schema = find_table_schema(db, c->as_string());
    }
    if (schema != nullptr) validate_assignments(*schema, s.assignments);
    Rewrite w;
    w.slug = d.slug();
    for (const auto& [field, value] : s.assignments) {
      bool geo = false;
      if (schema != nullptr) {
        for (const FieldDef& f : schema->fields) geo = geo || (f.name == field && f.ty == ColumnType::Geo);
      }
      std::optional<JsonValue> stored;
      if (geo) {
        for (const FieldDef& f : schema->fields) {
          if (f.name == field && !stored) stored = stored_column_value(f, value);
        }
      }
      if (stored) {
        obj.as_object().insert_or_assign(field, std::move(*stored));
        continue;
      }
      if (!geo && is_vector_value(value)) {
        std::vector<float> data;
        data.reserve(value.as_array().size());
        for (const JsonValue& x : value.as_array()) {
          data.push_back(to_f32_nearest(x.as_f64()));
        }
        checks.check(db, field, data);
        w.vectors.emplace_back(&field, std::move(data));
        // Outside a declared VECTOR column the array is the document's member as well, as
        // the INSERT of it keeps it; inside one, a null written before leaves the member.
        if (schema != nullptr && declares_vector_column(*schema, field)) {
          obj.as_object().erase(field);
          continue;
        }
      } else if (!geo && holds_vector(db, d.slug(), seahash(d.slug()), field)) {
        w.cleared.push_back(&field);
      }
      obj.as_object().insert_or_assign(field, value);
    }
    if (schema != nullptr) {
      for (const FieldDef& f : schema->fields) {
        if (f.generated) {
          obj.as_object().insert_or_assign(f.name, generated_value(*f.generated, obj));
        }
      }
    }
    w.text = write_json_value(obj);
    updates.push_back(std::move(w));
  }
  db.check_writable();
  BulkWindow window(db, true);
  StatementLogUnit unit(db);
  size_t entries = updates.size();
  for (const Rewrite& w : updates) entries += w.vectors.size() + w.cleared.size();
  if (entries > 1) unit.open();
  std::vector<StagedVector> later;
  for (Rewrite& w : updates) {
    store_document(db, w.slug, w.text);
    for (auto& [field, data] : w.vectors) {
      log_statement_vector(db, StagedVector{w.slug, *field, std::move(data)}, later);
    }
    for (const std::string* field : w.cleared) {
      log_statement_vector(db, StagedVector{w.slug, *field, {}, true}, later);
    }
  }
  unit.close();
  window.end();
  store_staged_vectors(db, later);
  return updates.size();
}

// Whether a sorted index of the collection covers an assigned field or the time stamp.
bool touches_sorted_index(Database& db, const std::string& collection,
                          const Assignments& assignments) {
  if (!db.has_sorted_indexes() || collection.empty()) return false;
  uint64_t h = seahash(collection);
  if (!db.field_index_files.empty()) db.adopt_field_index_files(h);
  for (const auto& [index_id, index] : db.btree_indexes) {
    if (index_id.first != h) continue;
    if (index_id.second == "_updated_unix") return true;
    for (const auto& [field, value] : assignments) {
      if (index_id.second == field) return true;
    }
  }
  return false;
}

// The memory step of the fast path: each node record pointed at its new text, written over
// the old bytes where it fits and nothing can restore them (no open transaction), else
// appended as one payload batch. Slug and collection stay (apply_update moves the members
// to the end once all are written); the sorted indexes of
// the collection and the spatial summary follow the new text only where an assignment can
// have changed them. A document only the paged topology holds, or an assignment of
// "_collection" (which moves the document once its put entry is replayed), goes through the
// memory step of a put instead, so that this session and a replay agree.
void write_updated_payloads(Database& db, const std::vector<MatchedDoc>& docs,
                            const std::vector<std::string_view>& texts,
                            const Assignments& assignments, int64_t now_ms) {
  bool through_put = false;
  bool may_move_geometry = false;
  for (const auto& [field, value] : assignments) {
    through_put = through_put || field == "_collection";
    may_move_geometry = may_move_geometry || value.is_object() || value.is_array();
  }
  if (!db.listeners.empty()) {
    for (const MatchedDoc& d : docs) {
      std::string_view slug = d.slug();
      push_unique_string(db.pending_slugs, slug);
      if (size_t slash = slug.find('/'); slash != std::string::npos) {
        push_unique_string(db.pending_collections, slug.substr(0, slash));
      }
    }
  }
  std::vector<size_t> direct;
  direct.reserve(docs.size());
  std::vector<size_t> via_put;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (db.commit_journal != nullptr) journal_put(db, docs[i].slug(), texts[i]);
    if (through_put || docs[i].in_table == nullptr) {
      via_put.push_back(i);
    } else {
      direct.push_back(i);
    }
  }

  if (!direct.empty()) {
    const std::string& collection = docs.front().node().collection;
    bool indexed = touches_sorted_index(db, collection, assignments);
    // A rollback or a failed batch restores a record's old location, so the old bytes
    // must stay while either can happen.
    bool overwrite = db.commit_journal == nullptr && !db.replaying;
    std::vector<std::string_view> appended;
    std::vector<Node*> appended_to;
    for (size_t i : direct) {
      const MatchedDoc& d = docs[i];
      Node& rec = *d.in_table;
      std::optional<JsonValue> parsed;
      if (indexed || may_move_geometry || d.spatial) parsed = parse_json(texts[i]);
      if (indexed) {
        uint64_t h = seahash(rec.collection);
        db.sorted_index_remove(h, d.id, {rec.payload_offset, rec.payload_len});
        db.sorted_index_add(h, d.id, *parsed, true);
      }
      if (may_move_geometry || d.spatial) {
        std::optional<SpatialMeta> meta = db.spatial_meta_of(*parsed);
        rec.spatial_meta = meta ? std::make_unique<SpatialMeta>(*meta) : nullptr;
        if (db.spatial_grid) {
          db.spatial_grid->remove(d.id);
          if (rec.spatial_meta) {
            db.spatial_grid->insert(d.id, *rec.spatial_meta);
            db.spatial_grid->store_entry(d.id, *rec.spatial_meta);
          }
        }
      }
      std::optional<PayloadLocation> at;
      if (overwrite) at = db.payload_store.overwrite(d.location.offset, d.location.length, texts[i]);
      if (at) {
        rec.payload_len = at->length;
      } else {
        appended.push_back(texts[i]);
        appended_to.push_back(&rec);
      }
    }
    std::vector<PayloadLocation> locations = db.payload_store.append_batch(appended);
    for (size_t k = 0; k < appended_to.size(); ++k) {
      appended_to[k]->payload_offset = locations[k].offset;
      appended_to[k]->payload_len = locations[k].length;
    }
    // The signature index holds the stored texts, which the rewrite just changed.
    if (db.gist_index_built) {
      for (size_t i : direct) gist_index_reindex_node(db, docs[i].id);
    }
    if (!db.replaying) db.update_search_index(collection);
  }

  if (!via_put.empty()) {
    // Stamped with the update's time, which the log carries, so a replay writes the same.
    // The slugs are copied first: a put rewrites the records they are read from.
    std::vector<std::string> slugs;
    slugs.reserve(via_put.size());
    for (size_t i : via_put) slugs.push_back(docs[i].slug());
    for (size_t k = 0; k < via_put.size(); ++k) {
      db.apply_put(slugs[k], texts[via_put[k]], parse_json(texts[via_put[k]]), now_ms);
    }
  }
}

// The member edits of one update, rendered once for all its documents. The edits point
// into the rendered texts: the object stays where it is made.
struct UpdateEdits {
  std::vector<std::pair<std::string, std::string>> rendered;
  std::string now_text;
  std::vector<MemberEdit> edits;
  // Distinct names that need no escaping splice in one pass over each text, which is what
  // splicing them one after the other gives; any other list is spliced one by one.
  bool one_pass = false;

  UpdateEdits(const Assignments& assignments, int64_t now_ms) : now_text(format_i64(now_ms)) {
    rendered.reserve(assignments.size());
    for (const auto& [field, value] : assignments) rendered.emplace_back(field, write_json_value(value));
    one_pass = rendered.size() < kMaxMemberEdits;
    for (const auto& [field, value] : rendered) {
      one_pass = one_pass && field != "_updated_unix" && !needs_json_escape(field);
      for (const MemberEdit& e : edits) one_pass = one_pass && e.key != field;
      edits.push_back(MemberEdit{field, value});
    }
    edits.push_back(MemberEdit{"_updated_unix", now_text});
  }
  UpdateEdits(const UpdateEdits&) = delete;
  UpdateEdits& operator=(const UpdateEdits&) = delete;

  // Appends the new text of `text` to `out` (the text itself when it is no object text).
  void append_spliced(std::string_view text, std::string& out) const {
    if (one_pass) {
      if (std::optional<SplicePlan> plan = plan_member_edits_of_stored(text, edits)) {
        size_t at = out.size();
        out.resize(at + spliced_size(text, *plan, edits));
        write_spliced(text, *plan, edits, out.data() + at);
      } else {
        out.append(text);
      }
      return;
    }
    std::string spliced(text);
    for (const auto& [field, value] : rendered) {
      if (std::optional<std::string> next = splice_payload_field(spliced, field, value)) {
        spliced = std::move(*next);
      }
    }
    if (std::optional<std::string> next = splice_payload_field(spliced, "_updated_unix", now_text)) {
      spliced = std::move(*next);
    }
    out.append(spliced);
  }

  enum class InPlace {
    Done,    // rewritten over its own bytes, or no object text (which stays as it is)
    Longer,  // the new text is longer than the old: `plan` and `new_size` say how
    Other,   // shorter, but the splice cannot run left to right over the old bytes
  };

  // Splices a stored text over its own bytes when the new text fits and the document needs
  // nothing else. A text that shrinks gives the bytes it no longer holds back as zeros, and
  // a text that grows takes such zeros behind it first: a document whose values shrink and
  // grow back (a status, a counter's digits) keeps its place instead of moving to fresh
  // store memory each time it grows.
  InPlace rewrite_in_place(PayloadStore& store, Node& rec, char* bytes, SplicePlan& plan,
                           size_t& new_size) const {
    std::string_view text(bytes, rec.payload_len);
    if (!plan_compact_member_edits(text, edits, plan)) {
      std::optional<SplicePlan> found = plan_member_edits(text, edits);
      if (!found) return InPlace::Done;
      plan = *found;
    }
    new_size = spliced_size(text, plan, edits);
    if (new_size > text.size()) {
      return grow_into_room(store, rec, bytes, plan, new_size) ? InPlace::Done : InPlace::Longer;
    }
    size_t length = 0;
    if (!write_spliced_in_place(bytes, text.size(), plan, edits, length)) return InPlace::Other;
    std::memset(bytes + length, 0, text.size() - length);
    rec.payload_len = static_cast<uint32_t>(length);
    return InPlace::Done;
  }

 private:
  // Room behind a text is the zeros an earlier shrink of the same document left there. No
  // stored payload begins with a zero byte (a text begins with white space or a brace, the
  // other forms with their tag), so a zero right behind a text is never a neighbour's first
  // byte, and nothing points into such zeros: the shrink that wrote them could only run
  // where nobody could still read the longer text. Only the bytes up to the first changed
  // one are left alone: a neighbour's morsel may read this text's first byte meanwhile.
  static constexpr size_t kLargestGrownInRoom = 4096;

  bool grow_into_room(PayloadStore& store, Node& rec, char* bytes, const SplicePlan& plan,
                      size_t new_size) const {
    const size_t size = rec.payload_len;
    if (new_size > kLargestGrownInRoom) return false;
    if (store.bytes_to_rewrite(rec.payload_offset, static_cast<uint32_t>(new_size)) != bytes) {
      return false;
    }
    // Byte by byte, and no further than the first byte that is not a zero: past it may lie a
    // neighbour that another morsel is rewriting.
    for (size_t k = size; k < new_size; ++k) {
      if (bytes[k] != 0) return false;
    }
    if (!grow_right_to_left(bytes, size, plan)) {
      std::array<char, kLargestGrownInRoom> spliced;
      write_spliced(std::string_view(bytes, size), plan, edits, spliced.data());
      size_t first = plan.close;
      for (size_t e = 0; e < edits.size(); ++e) {
        if (plan.hits[e].found) first = std::min(first, plan.hits[e].begin);
      }
      std::memcpy(bytes + first, spliced.data() + first, new_size - first);
    }
    rec.payload_len = static_cast<uint32_t>(new_size);
    return true;
  }

  // Splices over the text's own bytes and the room behind them from the right, when every
  // edit is of a member the text holds and no value before another one gives back more
  // than the ones before it took: each run of unchanged bytes then moves right (or stays),
  // and moving the rightmost first never overwrites a byte before it is read. False, with
  // nothing written, otherwise.
  bool grow_right_to_left(char* text, size_t size, const SplicePlan& plan) const {
    std::array<size_t, kMaxMemberEdits> order;
    size_t n = 0;
    for (size_t e = 0; e < edits.size(); ++e) {
      if (!plan.hits[e].found) return false;
      order[n++] = e;
    }
    // In text order: a handful, an insertion sort.
    for (size_t k = 1; k < n; ++k) {
      for (size_t j = k; j > 0 && plan.hits[order[j]].begin < plan.hits[order[j - 1]].begin; --j) {
        std::swap(order[j], order[j - 1]);
      }
    }
    // How far the bytes after each value move.
    std::array<std::ptrdiff_t, kMaxMemberEdits> shift;
    std::ptrdiff_t moved = 0;
    for (size_t k = 0; k < n; ++k) {
      const SplicePlan::Hit& h = plan.hits[order[k]];
      moved += static_cast<std::ptrdiff_t>(edits[order[k]].value.size()) -
               static_cast<std::ptrdiff_t>(h.end - h.begin);
      if (moved < 0) return false;
      shift[k] = moved;
    }
    size_t run_end = size;
    for (size_t k = n; k-- > 0;) {
      const SplicePlan::Hit& h = plan.hits[order[k]];
      const std::string_view value = edits[order[k]].value;
      if (shift[k] != 0) std::memmove(text + h.end + shift[k], text + h.end, run_end - h.end);
      const std::ptrdiff_t before = k == 0 ? 0 : shift[k - 1];
      std::memcpy(text + h.begin + before, value.data(), value.size());
      run_end = h.begin;
    }
    return true;
  }
};

// A document whose new text outgrew its old bytes, met while rewriting in place: its plan,
// kept small (its hits go to the part's `hits`, two offsets per edit) because a set that
// grows keeps one of these per document until the texts are appended.
struct GrownDoc {
  Node* rec = nullptr;
  // The old text, kept here so the serial append does not wait on each record again.
  uint64_t old_offset = 0;
  uint32_t old_size = 0;
  uint32_t new_size = 0;
  uint32_t close = 0;
  bool has_members = false;
};

// A hit's offsets, with none found as 0: a value never starts at a text's first byte,
// which is its opening brace.
void pack_hits(const SplicePlan& plan, size_t n_edits, std::vector<uint32_t>& hits) {
  for (size_t e = 0; e < n_edits; ++e) {
    const SplicePlan::Hit& h = plan.hits[e];
    hits.push_back(h.found ? static_cast<uint32_t>(h.begin) : 0);
    hits.push_back(h.found ? static_cast<uint32_t>(h.end) : 0);
  }
}

SplicePlan unpack_plan(const GrownDoc& g, const uint32_t* hits, size_t n_edits) {
  SplicePlan plan;
  plan.close = g.close;
  plan.has_members = g.has_members;
  for (size_t e = 0; e < n_edits; ++e) {
    if (hits[2 * e + 1] != 0) plan.hits[e] = SplicePlan::Hit{hits[2 * e], hits[2 * e + 1], true};
  }
  return plan;
}

// What one morsel of the rewrite leaves to the serial step: the documents it did not
// rewrite in place, with their new texts back to back.
struct RewritePart {
  std::vector<MatchedDoc> rest;
  std::string buffer;
  std::vector<size_t> ends;
  // The documents rewritten in place, listed only while a signature index is built: it
  // follows the stored texts. (The node table is told of every document in `order`.)
  std::vector<uint64_t> in_place;
  // The documents that outgrew their bytes: the serial step appends their texts, spliced
  // straight into the store, and then treats them as rewritten in place.
  std::vector<GrownDoc> grown;
  std::vector<uint32_t> grown_hits;
  // Every matched document, in the order met: the order they move to the end of their
  // collection in.
  std::vector<uint64_t> order;
  // Some matched document is not in the update's collection, or only the paged topology
  // holds it: the moves then look up each document's own collection.
  bool elsewhere = false;
  size_t matched = 0;
};

// The matched documents' moves to the end of their collections, in the order met (`met`);
// `elsewhere` when some of them may not be in `collection`.
void move_matched_to_end(Database& db, std::span<const uint64_t> met, bool elsewhere,
                         const std::string& collection) {
  if (!elsewhere) {
    if (collection.empty()) return;
    auto it = db.collections.find(seahash(collection));
    if (it == db.collections.end()) return;
    it->second.move_to_end(met);
    return;
  }
  // Grouped by each document's collection as its record now names it, keeping the order.
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> groups;
  for (uint64_t id : met) {
    auto rec = db.nodes.find(id);
    if (rec == db.nodes.end() || rec->second.collection.empty()) continue;
    uint64_t h = seahash(rec->second.collection);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == h; });
    if (g == groups.end()) g = groups.insert(groups.end(), {h, {}});
    g->second.push_back(id);
  }
  for (const auto& [h, ids] : groups) {
    if (auto it = db.collections.find(h); it != db.collections.end()) it->second.move_to_end(ids);
  }
}

// Appends the new texts of the documents that outgrew their old bytes, each spliced from its
// old text straight into the store, and points their records at them. The store takes them
// in chunks, one append each, and grows once per chunk before the first byte is written, so
// the old texts read meanwhile stay where they are (only the in-memory store rewrites in
// place, and its offsets survive a growth). A large chunk is spliced on every core, each
// morsel into its own documents' bytes.
void append_grown(Database& db, const std::vector<RewritePart>& parts, const UpdateEdits& u) {
  const size_t n_edits = u.edits.size();
  struct Grown {
    const GrownDoc* doc;
    const uint32_t* hits;
  };
  std::vector<Grown> grown;
  for (const RewritePart& part : parts) {
    for (size_t k = 0; k < part.grown.size(); ++k) {
      grown.push_back(Grown{&part.grown[k], part.grown_hits.data() + 2 * n_edits * k});
    }
  }
  // Far below what one append may hold (a length is 32 bits).
  constexpr uint64_t kChunk = uint64_t{1} << 30;
  std::vector<uint64_t> at;
  for (size_t begin = 0, end = 0; begin < grown.size(); begin = end) {
    uint64_t total = 0;
    at.clear();
    while (end < grown.size() && (end == begin || total + grown[end].doc->new_size <= kChunk)) {
      at.push_back(total);
      total += grown[end++].doc->new_size;
    }
    PayloadLocation loc = db.payload_store.append_with(total, [&](char* out) {
      map_morsels<char>(db, end - begin, [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k) {
          const GrownDoc& g = *grown[begin + k].doc;
          const char* old = db.payload_store.bytes_to_rewrite(g.old_offset, g.old_size);
          write_spliced(std::string_view(old, g.old_size),
                        unpack_plan(g, grown[begin + k].hits, n_edits), u.edits, out + at[k]);
        }
        return char{0};
      });
    });
    for (size_t k = begin; k < end; ++k) {
      Node& rec = *grown[k].doc->rec;
      rec.payload_offset = loc.offset + at[k - begin];
      rec.payload_len = grown[k].doc->new_size;
    }
  }
}

// The logical log entry of an update, or none when the log takes its payloads instead.
std::optional<WalEntry::Update> logical_entry(const Database& db, const Pipeline& steps,
                                              const Assignments& assignments, int64_t now_ms) {
  if (db.wal_mode != 1 || !db.wal) return std::nullopt;
  WalEntry::Update e;
  write_pipeline_json(steps, e.steps_json);
  // Steps nested deeper than the log reader reads back would be skipped at replay: such
  // an update is logged as its payloads instead.
  try {
    (void)parse_pipeline_json(e.steps_json);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  JsonValue::Array pairs;
  for (const auto& [field, value] : assignments) {
    JsonValue::Array pair;
    pair.push_back(JsonValue::string(field));
    pair.push_back(value);
    pairs.push_back(JsonValue::array(std::move(pair)));
  }
  e.updates_json = write_json_value(JsonValue::array(std::move(pairs)));
  e.now_ms = now_ms;
  return e;
}

// Whether a stored payload that begins with this byte is bare JSON text.
bool is_bare_text(char first) {
  const auto tag = static_cast<uint8_t>(first);
  return tag != PayloadStore::kQvbinTag && tag != PayloadStore::kNoValueTag &&
         tag != PayloadStore::kCheckedTextTag;
}

// The records of the documents a rewrite in place meets, in order, each fetched well before
// it is read, and their texts brought into the cache: the node table is large and its
// entries lie far apart, and only an entry says where its text lies. Three blocks are in
// flight: the table's control bytes three blocks ahead, its entries two ahead, the texts one
// ahead. The entries are looked up without counting as changes of the node table, from
// many morsels at once: the caller names the rewritten ones afterwards.
class RecordsAhead {
 public:
  RecordsAhead(Database& db, std::span<const uint64_t> ids) : db_(db), ids_(ids) {
    for (size_t b = 0; b < 3; ++b) prefetch_slots(b);
    find_block(0);
    find_block(1);
    fetch_texts(0);
  }

  // The next document's record; none when the node table does not hold it.
  Node* next() {
    const size_t i = at_++;
    if (i % kBlock == 0) {
      const size_t b = i / kBlock;
      prefetch_slots(b + 3);
      find_block(b + 2);
      fetch_texts(b + 1);
    }
    return recs_[i % kRecs];
  }

 private:
  static constexpr size_t kBlock = 16;
  static constexpr size_t kRecs = 4 * kBlock;

  std::pair<size_t, size_t> block(size_t b) const {
    const size_t from = std::min(ids_.size(), b * kBlock);
    return {from, std::min(ids_.size(), from + kBlock)};
  }
  void prefetch_slots(size_t b) {
    auto [from, to] = block(b);
    for (size_t k = from; k < to; ++k) db_.nodes.prefetch(ids_[k]);
  }
  void find_block(size_t b) {
    auto [from, to] = block(b);
    const NodeTable& table = db_.nodes;
    for (size_t k = from; k < to; ++k) {
      auto it = table.find(ids_[k]);
      Node* rec = it == table.end() ? nullptr : const_cast<Node*>(&it->second);
      recs_[k % kRecs] = rec;
      if (rec != nullptr) {
        // The fields read next may straddle two cache lines.
        __builtin_prefetch(&rec->spatial_meta);
        __builtin_prefetch(&rec->payload_len);
      }
    }
  }
  void fetch_texts(size_t b) {
    auto [from, to] = block(b);
    for (size_t k = from; k < to; ++k) {
      const Node* rec = recs_[k % kRecs];
      const char* bytes = rec == nullptr ? nullptr
                                         : db_.payload_store.bytes_to_rewrite(
                                               rec->payload_offset, rec->payload_len);
      if (bytes == nullptr) continue;
      // A text the splice reads whole: its lines, up to a few.
      const size_t lines = std::min<size_t>(4, (rec->payload_len + 63) / 64);
      for (size_t l = 0; l < lines; ++l) __builtin_prefetch(bytes + 64 * l);
    }
  }

  Database& db_;
  std::span<const uint64_t> ids_;
  size_t at_ = 0;
  std::array<Node*, kRecs> recs_{};
};

// Whether every matched document that fits may be rewritten over its old bytes while the
// texts are spliced: nothing may restore the old bytes (no open transaction, no replay), no
// log entry needs the new texts first, and nothing but the text changes (no listener, no
// sorted index on an assigned field, no geometry, no move to another collection).
bool may_rewrite_in_place(Database& db, const UpdateEdits& u, const Assignments& assignments,
                          const std::string& collection, bool logical) {
  if (!u.one_pass || db.commit_journal != nullptr || db.replaying || !db.listeners.empty()) {
    return false;
  }
  if (db.wal && !logical) return false;
  for (const auto& [field, value] : assignments) {
    if (field == "_collection" || value.is_object() || value.is_array()) return false;
  }
  return !touches_sorted_index(db, collection, assignments);
}

}  // namespace

uint64_t apply_update(Database& db, const Pipeline& steps, const Assignments& assignments,
                      int64_t now_ms) {
  std::optional<std::vector<uint64_t>> keyed = keyed_selection(db, steps);
  std::vector<uint64_t> ids = keyed ? std::move(*keyed) : execute_steps(db, steps);
  // The first matched document names the table whose columns the assignments must fit.
  MatchedDoc first;
  size_t first_at = 0;
  while (first_at < ids.size() && !read_matched(db, ids[first_at], first)) {
    first = MatchedDoc{};
    ++first_at;
  }
  if (first_at == ids.size()) return 0;
  const std::string collection = first.node().collection;
  first = MatchedDoc{};
  if (const TableSchema* schema = find_table_schema(db, collection)) {
    validate_assignments(*schema, assignments);
    // A GEO column's GeoJSON text is stored as its object: the statement runs (and is
    // logged) with the object in its place.
    for (size_t i = 0; i < assignments.size(); ++i) {
      for (const FieldDef& f : schema->fields) {
        if (f.name != assignments[i].first) continue;
        if (std::optional<JsonValue> v = stored_column_value(f, assignments[i].second)) {
          Assignments stored = assignments;
          stored[i].second = std::move(*v);
          return apply_update(db, steps, stored, now_ms);
        }
      }
    }
  }
  if (!db.replaying) db.check_writable();

  std::optional<WalEntry::Update> logical = logical_entry(db, steps, assignments, now_ms);
  bool logged_as_statement = logical.has_value();
  UpdateEdits u(assignments, now_ms);
  bool in_place = may_rewrite_in_place(db, u, assignments, collection, logged_as_statement);
  // Splicing cannot fail: a logged statement is logged before the first text is written.
  if (logical) db.wal_append(WalEntry{std::move(*logical)});

  // Each document's new text depends on its old one alone: a large set is spliced on every
  // core. Written in place, each morsel writes only its own documents' bytes and records;
  // the rest go into a buffer of the morsel's own.
  const bool list_in_place = db.gist_index_built;
  auto rewrite = [&](size_t begin, size_t end) {
    RewritePart part;
    // The one morsel, which no other runs beside: a text that outgrows its bytes is
    // appended as it is met. Morsels side by side leave those to one append after them
    // (append_grown).
    const bool alone = begin == 0 && end == ids.size();
    part.order.reserve(end - begin);
    std::optional<RecordsAhead> ahead;
    if (in_place) ahead.emplace(db, std::span<const uint64_t>(ids).subspan(begin, end - begin));
    for (size_t i = begin; i < end; ++i) {
      if (in_place) {
        Node* found = ahead->next();
        if (found != nullptr && found->spatial_meta == nullptr) {
          Node& rec = *found;
          // Only bare text is rewritten in place: a checked record's text lies past its
          // header, and a qvbin document is no text. Asked again here, not taken from the
          // fetch ahead: an append below may have moved the store's bytes since.
          char* bytes = db.payload_store.bytes_to_rewrite(rec.payload_offset, rec.payload_len);
          if (bytes != nullptr && (rec.payload_len == 0 || !is_bare_text(bytes[0]))) {
            bytes = nullptr;
          }
          UpdateEdits::InPlace done = UpdateEdits::InPlace::Other;
          SplicePlan plan;
          size_t new_size = 0;
          if (bytes != nullptr) {
            done = u.rewrite_in_place(db.payload_store, rec, bytes, plan, new_size);
          }
          if (done == UpdateEdits::InPlace::Longer && alone &&
              new_size <= std::numeric_limits<uint32_t>::max()) {
            // Nobody else reads the store meanwhile: the new text goes straight behind the
            // others, spliced from the old one while it is at hand. The append may move the
            // store's bytes, never their offsets.
            const uint64_t old_offset = rec.payload_offset;
            const uint32_t old_size = rec.payload_len;
            const PayloadLocation at = db.payload_store.append_with(new_size, [&](char* out) {
              const char* old = db.payload_store.bytes_to_rewrite(old_offset, old_size);
              write_spliced(std::string_view(old, old_size), plan, u.edits, out);
            });
            rec.payload_offset = at.offset;
            rec.payload_len = at.length;
            done = UpdateEdits::InPlace::Done;
          }
          if (done == UpdateEdits::InPlace::Longer &&
              new_size <= std::numeric_limits<uint32_t>::max()) {
            part.grown.push_back(GrownDoc{&rec, rec.payload_offset, rec.payload_len,
                                          static_cast<uint32_t>(new_size),
                                          static_cast<uint32_t>(plan.close), plan.has_members});
            pack_hits(plan, u.edits.size(), part.grown_hits);
            done = UpdateEdits::InPlace::Done;
          }
          if (done == UpdateEdits::InPlace::Done) {
            ++part.matched;
            if (list_in_place) part.in_place.push_back(ids[i]);
            part.order.push_back(ids[i]);
            part.elsewhere = part.elsewhere || rec.collection != collection;
            continue;
          }
        }
      }
      MatchedDoc d;
      if (!read_matched(db, ids[i], d)) continue;
      ++part.matched;
      part.order.push_back(ids[i]);
      part.elsewhere = part.elsewhere || d.in_table == nullptr || d.node().collection != collection;
      u.append_spliced(d.text(), part.buffer);
      part.ends.push_back(part.buffer.size());
      part.rest.push_back(std::move(d));
    }
    return part;
  };
  std::vector<RewritePart> parts = map_morsels<RewritePart>(db, ids.size(), rewrite);
  append_grown(db, parts, u);
  size_t matched = 0;
  std::vector<MatchedDoc> docs;
  std::vector<std::string_view> texts;
  std::vector<uint64_t> rewritten;
  std::vector<uint64_t> met;
  bool elsewhere = false;
  if (parts.size() == 1) {
    met = std::move(parts.front().order);
  } else {
    size_t count = 0;
    for (const RewritePart& part : parts) count += part.order.size();
    met.reserve(count);
    for (const RewritePart& part : parts) met.insert(met.end(), part.order.begin(), part.order.end());
  }
  for (RewritePart& part : parts) {
    matched += part.matched;
    elsewhere = elsewhere || part.elsewhere;
    for (size_t k = 0, begin = 0; k < part.ends.size(); begin = part.ends[k++]) {
      texts.push_back(std::string_view(part.buffer).substr(begin, part.ends[k] - begin));
    }
    std::move(part.rest.begin(), part.rest.end(), std::back_inserter(docs));
    rewritten.insert(rewritten.end(), part.in_place.begin(), part.in_place.end());
  }
  // The records the morsels rewrote, and those the serial step below writes.
  db.nodes.note_changed(met);

  if (db.wal && !logged_as_statement) {
    // One sync for the batch, and its frames held back to go out in as few writes as the
    // log's buffer allows (nothing is acknowledged before that sync); both flags come back
    // even when an entry is refused.
    uint8_t bulk = db.bulk;
    db.bulk = 1;
    const bool hold = !db.wal->hold_flush;
    if (hold) db.wal->hold_flush = true;
    try {
      StatementLogUnit unit(db);
      if (docs.size() > 1) unit.open();
      // The texts carry the update's time; replay stamps their puts with it too. Inside
      // the statement's frame, so a torn statement leaves nothing of it behind.
      db.log_clock(now_ms);
      for (size_t i = 0; i < docs.size(); ++i) db.wal->append_put(docs[i].slug(), texts[i], false);
      unit.close();
    } catch (...) {
      db.bulk = bulk;
      if (hold && db.wal) db.wal->hold_flush = false;
      throw;
    }
    db.bulk = bulk;
    if (hold) {
      db.wal->hold_flush = false;
      db.wal->flush_held();
    }
    if (!db.bulk) db.sync_wal_or_panic();
  }

  bool was_deferring = db.defer_index != 0;
  db.defer_index = 1;
  try {
    if (!docs.empty()) write_updated_payloads(db, docs, texts, assignments, now_ms);
    if (matched > docs.size()) {
      // Documents rewritten in place: the signature index holds the stored texts.
      if (list_in_place) {
        for (uint64_t id : rewritten) gist_index_reindex_node(db, id);
      }
      db.update_search_index(collection);
    }
    // An updated document moves to the end of its collection, in the order the update met
    // them. The physical log holds a put of each, and a put moves its document to the end
    // (a put made again is the document's latest write); its entry cannot tell an update's
    // put from any other, so replay moves them, and this session does the same. The slow
    // path stores through put, so both paths agree, as does the replay of a logged
    // statement, which runs this again. An assignment of "_collection" already stored each
    // through put, in this order.
    const bool stored_through_put =
        std::any_of(assignments.begin(), assignments.end(),
                    [](const auto& a) { return a.first == "_collection"; });
    if (!stored_through_put) move_matched_to_end(db, met, elsewhere, collection);
  } catch (...) {
    db.defer_index = was_deferring;
    throw;
  }
  for (const auto& [field, value] : assignments) {
    if (db.gin_indexes.contains(field)) db.deferred_gin.insert(field);
    if (db.bm25_indexes.contains(field)) db.deferred_bm25.insert(field);
  }
  // Inside COMMIT the rebuilds stay queued, and deferral on, for the commit's own flush.
  if (!was_deferring && db.commit_depth == 0) db.flush_deferred_indexes();
  db.notify_listeners();
  return matched;
}

uint64_t run_update(Database& db, const Statement::Update& s) {
  refuse_write_into_view(db, s.steps, "UPDATE");
  bool slow = std::any_of(s.assignments.begin(), s.assignments.end(),
                          [](const auto& a) { return is_vector_value(a.second); });
  if (!slow) {
    slow = std::any_of(s.assignments.begin(), s.assignments.end(),
                       [&](const auto& a) { return is_geo_field(db, a.first); });
  }
  if (!slow) slow = schemas_have_generated_columns(db);
  // A value that is no vector, written over a field with vectors, removes the matched
  // documents' vectors in the statement's own log unit, which the put road writes.
  if (!slow) slow = std::any_of(s.assignments.begin(), s.assignments.end(), [&](const auto& a) {
    return clears_vectors_of(db, a.first);
  });
  if (slow) return update_through_put(db, s);
  return apply_update(db, s.steps, s.assignments, system_now_ms());
}

void replay_update(Database& db, const WalEntry::Update& e) {
  Pipeline steps;
  Assignments assignments;
  try {
    steps = parse_pipeline_json(e.steps_json);
    JsonValue pairs = parse_json(e.updates_json);
    if (!pairs.is_array()) return;
    for (const JsonValue& p : pairs.as_array()) {
      if (!p.is_array() || p.as_array().size() != 2 || !p.as_array()[0].is_string()) return;
      assignments.emplace_back(p.as_array()[0].as_string(), p.as_array()[1]);
    }
  } catch (const std::exception&) {
    return;
  }
  apply_update(db, steps, assignments, e.now_ms);
}

}  // namespace qv
