/*
 * Converts a Snapshot to compact JSON text and back. On the way out, one writer per record type
 * appends to a single shared string, and write_list turns such a writer into an array. On the way
 * in, a RecordReader reports each field as its position in a name table; the reader of that record
 * switches on the position to fill a struct, then checks that the required fields came. The file
 * checks take a separate path: a second pass fetches them from the end of the text once the main
 * decoding has succeeded. A name table, its switch and its writer therefore have to change
 * together.
 */
#include "persist/snapshot.h"

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "core/record_reader.h"

namespace qv {

namespace {

// The position of a name is the number the switch in read_snapshot_json sees, so "nodes" at 4 is
// read by case 4. Removing or inserting a name shifts the later ones onto the wrong cases.
// "gin_indexes" keeps position 10 although write_snapshot_json writes no such key, which holds
// "views" at 11 and "wal_start" at 12.
constexpr std::string_view kSnapshotFields[] = {
    "version", "is_disk_backed", "has_vector_files", "topology_in_files", "nodes",      "edges",
    "schemas", "vectors",        "hnsw_indexes",     "btree_indexes",     "gin_indexes",
    "views",   "wal_start"};
// The slug has to stay first: read_node demands only the leading name, and the optional ones
// follow it.
constexpr std::string_view kNodeFields[] = {"slug",        "payload",    "payload_offset",
                                            "payload_len", "collection", "spatial_meta"};
constexpr std::string_view kEdgeFields[] = {"from", "to", "edge_type", "meta"};
constexpr std::string_view kVectorFields[] = {"slug", "field", "data"};
constexpr std::string_view kFileCheckFields[] = {"name", "bytes", "crc32"};
constexpr std::string_view kViewFields[] = {"name", "query_text", "match_head", "autoindex"};
constexpr std::string_view kSpatialFields[] = {"centroid_lat", "centroid_lon", "bbox_min_lat",
                                               "bbox_min_lon", "bbox_max_lat", "bbox_max_lon"};

// ---- writing ----

void write_spatial_meta(const SpatialMeta& m, std::string& out) {
  JsonRecordWriter w(out);
  w.f64_field("centroid_lat", m.centroid_lat);
  w.f64_field("centroid_lon", m.centroid_lon);
  w.f64_field("bbox_min_lat", m.bbox_min_lat);
  w.f64_field("bbox_min_lon", m.bbox_min_lon);
  w.f64_field("bbox_max_lat", m.bbox_max_lat);
  w.f64_field("bbox_max_lon", m.bbox_max_lon);
  w.finish();
}

void write_node(const SnapNode& n, std::string& out) {
  JsonRecordWriter w(out);
  w.string_field("slug", n.slug);
  // An absent optional leaves out its key rather than writing null; read_node takes either form as
  // no value.
  if (n.payload) w.json_field("payload", *n.payload);
  if (n.payload_offset) w.u64_field("payload_offset", *n.payload_offset);
  if (n.payload_len) w.u32_field("payload_len", *n.payload_len);
  if (n.collection) w.string_field("collection", *n.collection);
  // The nested object goes into the same string: w.field opens the place for the value, and the
  // inner writer closes its object before w goes on.
  if (n.spatial_meta) write_spatial_meta(*n.spatial_meta, w.field("spatial_meta"));
  w.finish();
}

void write_edge(const SnapEdge& e, std::string& out) {
  JsonRecordWriter w(out);
  w.string_field("from", e.from);
  w.string_field("to", e.to);
  w.string_field("edge_type", e.edge_type);
  // Without metadata there is no "meta" key, and restore_edge then adds the edge straight to the
  // adjacency instead of through insert_edge.
  if (e.meta) w.json_field("meta", *e.meta);
  w.finish();
}

void write_vector(const SnapVector& v, std::string& out) {
  JsonRecordWriter w(out);
  w.string_field("slug", v.slug);
  w.string_field("field", v.field);
  w.f32_list_field("data", v.data);
  w.finish();
}

void write_view(const SnapView& v, std::string& out) {
  JsonRecordWriter w(out);
  w.string_field("name", v.name);
  w.string_field("query_text", v.query_text);
  w.string_field("match_head", v.match_head);
  w.bool_field("autoindex", v.autoindex);
  w.finish();
}

void write_file_check(const SnapFileCheck& v, std::string& out) {
  JsonRecordWriter w(out);
  w.string_field("name", v.name);
  w.u64_field("bytes", v.bytes);
  w.u32_field("crc32", v.crc32);
  w.finish();
}

// An empty list gives "[]", so a present but empty list stays distinct from an absent one, whose
// key the caller leaves out. Three items give [a,b,c]: the comma goes before each item but the
// first.
template <typename T, typename WriteOne>
void write_list(const std::vector<T>& items, std::string& out, WriteOne write_one) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_one(items[i], out);
  }
  out.push_back(']');
}

// ---- reading ----

SpatialMeta read_spatial_meta(JsonReader& r) {
  SpatialMeta m;
  // Listed in the order of kSpatialFields, so the field index picks the member directly: index 3,
  // "bbox_min_lon", stores into m.bbox_min_lon. Reordering one of the two lists alone would swap
  // coordinates without any error.
  double* slots[] = {&m.centroid_lat, &m.centroid_lon, &m.bbox_min_lat,
                     &m.bbox_min_lon, &m.bbox_max_lat, &m.bbox_max_lon};
  RecordReader in(r, "struct SpatialMeta", kSpatialFields, 6);
  for (int i; (i = in.next_field()) >= 0;) *slots[i] = read_f64(r);
  in.require_first(6);
  return m;
}

std::optional<std::string> read_optional_string(JsonReader& r) {
  if (consume_null(r)) return std::nullopt;
  return r.read_string();
}

// A document or edge metadata kept inline: it was accepted with the reader's whole nesting
// budget, so it is read with one, whatever depth the snapshot's own records add.
std::optional<JsonValue> read_optional_value(JsonReader& r) {
  // A document or metadata that is itself JSON null cannot be told from an absent one here; both
  // come back as nullopt.
  if (consume_null(r)) return std::nullopt;
  return r.read_embedded_value();
}

SnapNode read_node(JsonReader& r) {
  SnapNode n;
  RecordReader in(r, "struct SnapNode", kNodeFields, 6);
  for (int i; (i = in.next_field()) >= 0;) {
    switch (i) {
      case 0:
        n.slug = r.read_string();
        break;
      case 1:
        n.payload = read_optional_value(r);
        break;
      case 2:
        // Cleared before the null test, so that null leaves no offset. restore_node skips a
        // disk-backed record unless both offset and length are present.
        n.payload_offset.reset();
        if (!consume_null(r)) n.payload_offset = read_u64(r);
        break;
      case 3:
        n.payload_len.reset();
        if (!consume_null(r)) n.payload_len = read_u32(r);
        break;
      case 4:
        n.collection = read_optional_string(r);
        break;
      case 5:
        n.spatial_meta.reset();
        if (!consume_null(r)) n.spatial_meta = read_spatial_meta(r);
        break;
    }
  }
  // Neither a payload nor a location can be demanded here, since which one a node carries depends
  // on the layout; restore_node makes that check.
  in.require_first(1);
  return n;
}

SnapEdge read_edge(JsonReader& r) {
  SnapEdge e;
  RecordReader in(r, "struct SnapEdge", kEdgeFields, 4);
  for (int i; (i = in.next_field()) >= 0;) {
    switch (i) {
      case 0:
        e.from = r.read_string();
        break;
      case 1:
        e.to = r.read_string();
        break;
      case 2:
        e.edge_type = r.read_string();
        break;
      case 3:
        e.meta = read_optional_value(r);
        break;
    }
  }
  // The first three names of kEdgeFields are the required ones, which leaves "meta" optional.
  in.require_first(3);
  return e;
}

SnapVector read_vector(JsonReader& r) {
  SnapVector v;
  RecordReader in(r, "struct SnapVector", kVectorFields, 3);
  for (int i; (i = in.next_field()) >= 0;) {
    switch (i) {
      case 0:
        v.slug = r.read_string();
        break;
      case 1:
        v.field = r.read_string();
        break;
      case 2:
        v.data = read_f32_list(r);
        break;
    }
  }
  in.require_first(3);
  return v;
}

SnapView read_view(JsonReader& r) {
  SnapView v;
  RecordReader in(r, "struct SnapView", kViewFields, 4);
  for (int i; (i = in.next_field()) >= 0;) {
    switch (i) {
      case 0:
        v.name = r.read_string();
        break;
      case 1:
        v.query_text = r.read_string();
        break;
      case 2:
        v.match_head = r.read_string();
        break;
      case 3:
        v.autoindex = read_bool(r);
        break;
    }
  }
  // All four are required, so a view without "autoindex" is refused instead of taking the struct's
  // default of false.
  in.require_first(4);
  return v;
}

SnapFileCheck read_file_check(JsonReader& r) {
  SnapFileCheck v;
  RecordReader in(r, "struct SnapFileCheck", kFileCheckFields, 3);
  for (int i; (i = in.next_field()) >= 0;) {
    switch (i) {
      case 0:
        v.name = r.read_string();
        break;
      case 1:
        v.bytes = read_u64(r);
        break;
      case 2:
        v.crc32 = read_u32(r);
        break;
    }
  }
  // An incomplete entry raises an error here, which read_trailing_file_checks turns into no list
  // at all, not a shorter one.
  in.require_first(3);
  return v;
}

// read_one has to consume exactly one element, because next_array_element then expects a comma or
// the closing bracket; `first` tells it that no comma is due yet.
template <typename T, typename ReadOne>
std::vector<T> read_list(JsonReader& r, ReadOne read_one) {
  open_array(r, "a sequence");
  std::vector<T> out;
  bool first = true;
  while (next_array_element(r, first)) out.push_back(read_one(r));
  return out;
}

// Null gives nullopt while "[]" gives a present, empty vector.
template <typename T, typename ReadOne>
std::optional<std::vector<T>> read_optional_list(JsonReader& r, ReadOne read_one) {
  if (consume_null(r)) return std::nullopt;
  return read_list<T>(r, read_one);
}

// "file_checks" is written as the root object's last key (before the text's "crc32"), so
// that the record's field list, and with it its array form, stays as it was: the decoder
// above skips the key, and this reads it from the end of the text. A match that is not
// followed by the end of the root object is some nested member, and is no record.
constexpr std::string_view kFileChecksKey = ",\"file_checks\":";

std::optional<std::vector<SnapFileCheck>> read_trailing_file_checks(std::string_view json) {
  // The last match is wanted because the key is written last. Text inside a JSON string cannot
  // match, since its quotes are escaped. The search is for exact bytes, leading comma included, so
  // a key with spaces around it is not found.
  size_t at = json.rfind(kFileChecksKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = json.substr(at + kFileChecksKey.size());
  try {
    std::vector<SnapFileCheck> out;
    size_t end = 0;
    {
      // This reader starts at the list, so its offset counts from the start of `rest`. It is not
      // finished, as the remainder of the root object still follows.
      JsonReader r(rest);
      out = read_list<SnapFileCheck>(r, read_file_check);
      end = r.offset();
    }
    std::string_view tail = rest.substr(end);
    size_t k = tail.find_first_not_of(" \t\r\n");
    // For `[],"crc32":7}` the list ends at offset 2 and the tail `,"crc32":7}` is accepted, as is
    // the tail of `[]}`; for `[],"x":1}` the result is nullopt. The npos test comes first because
    // tail[k] may not be read when only whitespace is left.
    bool at_end = k != std::string_view::npos &&
                  (tail[k] == '}' || tail.substr(k).starts_with(",\"crc32\":"));
    if (!at_end) return std::nullopt;
    return out;
  } catch (const JsonError&) {
    // A list that does not parse counts as absent, and the rest of the snapshot is still returned.
    return std::nullopt;
  }
}

TableSchema read_schema(JsonReader& r) { return deserialize_table_schema(r); }

}  // namespace

Snapshot read_snapshot_json(std::string_view json) {
  JsonReader r(json);
  Snapshot s;
  RecordReader in(r, "struct Snapshot", kSnapshotFields, 10);
  // "views" and "wal_start" came later than the array form: they are read from the object
  // form only.
  in.object_only_from(11);
  for (int i; (i = in.next_field()) >= 0;) {
    switch (i) {
      case 0:
        s.version = read_u32(r);
        break;
      case 1:
        s.is_disk_backed = read_bool(r);
        break;
      case 2:
        s.has_vector_files = read_bool(r);
        break;
      case 3:
        s.topology_in_files = read_bool(r);
        break;
      case 4:
        s.nodes = read_list<SnapNode>(r, read_node);
        break;
      case 5:
        s.edges = read_list<SnapEdge>(r, read_edge);
        break;
      case 6:
        s.schemas = read_optional_list<TableSchema>(r, read_schema);
        break;
      case 7:
        s.vectors = read_optional_list<SnapVector>(r, read_vector);
        break;
      case 8:
        s.hnsw_indexes = read_snap_hnsw(r);
        break;
      case 9:
        s.btree_indexes = read_snap_btree(r);
        break;
      case 10:
        // Accepted for older files and dropped: the record holds nothing for it.
        skip_any_value(r);
        break;
      case 11:
        s.views = read_optional_list<SnapView>(r, read_view);
        break;
      case 12:
        s.wal_start = r.read_string();
        break;
    }
  }
  // Checked one by one because the flags lie between them: a missing flag keeps its default of
  // false, while a missing version, node list or edge list is refused.
  if (!in.has(0)) in.fail_missing(0);
  if (!in.has(4)) in.fail_missing(4);
  if (!in.has(5)) in.fail_missing(5);
  // Refuses trailing text before the end of `json` is searched for the file checks.
  r.finish();
  s.file_checks = read_trailing_file_checks(json);
  return s;
}

std::string write_snapshot_json(const Snapshot& snap) {
  std::string out;
  out.reserve(128);
  JsonRecordWriter w(out);
  w.u32_field("version", snap.version);
  w.bool_field("is_disk_backed", snap.is_disk_backed);
  w.bool_field("has_vector_files", snap.has_vector_files);
  w.bool_field("topology_in_files", snap.topology_in_files);
  // Nodes and edges are written even when empty, because read_snapshot_json refuses a text without
  // them.
  write_list(snap.nodes, w.field("nodes"), write_node);
  write_list(snap.edges, w.field("edges"), write_edge);
  if (snap.schemas) write_list(*snap.schemas, w.field("schemas"), serialize_table_schema);
  if (snap.vectors) write_list(*snap.vectors, w.field("vectors"), write_vector);
  if (snap.hnsw_indexes)
    write_list(*snap.hnsw_indexes, w.field("hnsw_indexes"), serialize_snap_hnsw);
  if (snap.btree_indexes) {
    write_list(*snap.btree_indexes, w.field("btree_indexes"), serialize_snap_btree);
  }
  // Before "file_checks", which stays the last key.
  if (snap.views) write_list(*snap.views, w.field("views"), write_view);
  if (snap.wal_start) w.string_field("wal_start", *snap.wal_start);
  // Another key written after this one would make read_trailing_file_checks return nothing; only
  // "crc32" may follow.
  if (snap.file_checks) write_list(*snap.file_checks, w.field("file_checks"), write_file_check);
  // The writer appends to `out` by reference, so the text is complete only after this call.
  w.finish();
  return out;
}

}  // namespace qv
