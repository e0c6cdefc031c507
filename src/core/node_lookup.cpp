// Small node lookups other subsystems call: a payload, the spatial entries, a slug, a
// geometry, a range of a sorted index and a few helpers of the index builders.
#include <algorithm>

#include "core/database.h"

#include <fmt/format.h>

#include <algorithm>
#include "common/errors.h"
#include "geo/geojson.h"

namespace qv {

// Reads single documents and index ranges for callers that hold only an id, a slug or a payload
// location. A document may live in the in-memory node table or in the optional topology, so the
// functions that span both consult the table first or skip ids it already holds. Payload reads go
// from an id to a location to a parsed value, and an empty result is then split into "no document"
// (none) and damage (an IoError naming the document). The spatial and field-reading helpers report
// an unreadable payload in their return value instead of throwing.
std::optional<JsonValue> Database::node_payload(uint64_t id) const {
  std::optional<PayloadLocation> loc = payload_location(id);
  if (!loc) return std::nullopt;
  return payload_value(id, *loc);
}

namespace {

// A record that is not the one meaning "no document" is damaged: skipping it would drop the
// document from an answer without a word.
bool holds_no_document(const PayloadStore& store, const PayloadLocation& loc) {
  // A zero length counts as no document without touching the store. Past this line the length is
  // at least 1, so the read below asks for exactly one byte however long the record is.
  if (loc.length == 0) return true;
  std::optional<std::string> first = store.read(loc.offset, std::min<uint32_t>(loc.length, 1));
  // Only a one-byte record holding the tag qualifies. A longer record that starts with the same
  // byte does not, and a failed read leaves `first` empty, so the answer is false and callers
  // treat the record as damaged.
  return loc.length == 1 && first &&
         static_cast<uint8_t>(first->front()) == PayloadStore::kNoValueTag;
}

[[noreturn]] void throw_damaged_document(std::string_view slug) {
  throw IoError(IoErrorKind::InvalidData,
                fmt::format("payloads.bin: document '{}' is damaged: its stored form fails its "
                            "checksum or is not JSON",
                            slug));
}

}  // namespace

// An empty result means the record stands for no document; any other unreadable record throws. The
// id serves only to find a name for the error, so that lookup costs nothing on the normal path.
std::optional<JsonValue> Database::payload_value(uint64_t id, const PayloadLocation& loc) const {
  std::optional<JsonValue> v = payload_store.read_value(loc.offset, loc.length);
  if (v || holds_no_document(payload_store, loc)) return v;
  throw_damaged_payload(id);
}

// For callers that already have the slug: the error names it directly, with no search of the node
// table or the topology.
std::optional<JsonValue> Database::payload_value(std::string_view slug,
                                                 const PayloadLocation& loc) const {
  std::optional<JsonValue> v = payload_store.read_value(loc.offset, loc.length);
  if (v || holds_no_document(payload_store, loc)) return v;
  throw_damaged_document(slug);
}

void Database::throw_damaged_payload(uint64_t id) const {
  // The slug from the records alone: node() of a paged document derives its spatial summary
  // from this very payload.
  if (auto it = nodes.find(id); it != nodes.end()) throw_damaged_document(it->second.slug);
  if (std::optional<uint64_t> index = topology_node_index(id)) {
    if (std::optional<std::string_view> slug = topology->slug(*index)) {
      throw_damaged_document(*slug);
    }
  }
  // Neither source gave a slug, so the id in decimal stands in for it and the error still
  // identifies the record.
  throw_damaged_document(std::to_string(id));
}

std::optional<SpatialMeta> Database::derived_spatial_meta(const PayloadLocation& loc) const {
  std::optional<JsonValue> doc = payload_store.read_value(loc.offset, loc.length);
  if (doc) return spatial_meta_of(*doc);
  if (holds_no_document(payload_store, loc)) return std::nullopt;
  // An unreadable payload yields the unknown summary rather than none or an exception, so
  // collect_spatial_entries still lists the document instead of dropping it.
  return unknown_spatial_meta();
}

std::vector<std::pair<uint64_t, SpatialMeta>> Database::node_table_spatial_entries() const {
  std::vector<std::pair<uint64_t, SpatialMeta>> out;
  for (const auto& [id, node] : nodes) {
    if (node.spatial_meta) out.emplace_back(id, *node.spatial_meta);
  }
  return out;
}

std::vector<std::pair<uint64_t, SpatialMeta>> Database::collect_spatial_entries() const {
  std::vector<std::pair<uint64_t, SpatialMeta>> out = node_table_spatial_entries();
  if (!topology) return out;
  // Then the topology's, in index order, except ids the node table holds or that were
  // removed since the open.
  for (uint64_t i = 0; i < topology->node_count(); ++i) {
    if (!topology->has_spatial_file()) {
      // No summaries in the files: each document's own geometry gives its summary.
      std::optional<uint64_t> id = topology->node_id(i);
      // The test is against the whole node table, not against `out`: a document put again without
      // a geometry has no entry in `out`, and its older topology geometry must not come back.
      if (!id || nodes.contains(*id) || topology_tombstones.hides_node(*id)) continue;
      std::optional<PayloadLocation> loc = payload_location(*id);
      if (!loc) continue;
      if (std::optional<SpatialMeta> m = derived_spatial_meta(*loc)) out.emplace_back(*id, *m);
      continue;
    }
    std::optional<SpatialMetaValues> m = topology->spatial_meta(i);
    if (!m) continue;
    std::optional<uint64_t> id = topology->node_id(i);
    if (!id || nodes.contains(*id) || topology_tombstones.hides_node(*id)) continue;
    // The six values are passed by position, so their order in SpatialMetaValues has to match the
    // field order of SpatialMeta.
    out.emplace_back(*id, SpatialMeta{(*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4], (*m)[5]});
  }
  return out;
}

uint64_t Database::document_count() const {
  if (!topology) return nodes.size();
  // Tombstones name only ids the topology holds; a table entry the topology serves too (put
  // again since the open) is one document.
  uint64_t n = topology->node_count() - topology_tombstones.nodes.size();
  // Adds only table entries the topology does not serve. With 10 topology nodes, 2 tombstones and
  // 3 table entries of which 1 is also in the topology, the count is 10 - 2 + 2 = 10.
  for (const auto& [id, node] : nodes) {
    if (!topology_node_index(id)) ++n;
  }
  return n;
}

// Looks in the node table alone: an id held just by the topology gives none here, whereas
// node_text_copy asks node().
std::optional<ResultRow> Database::slug_of(uint64_t id) const {
  auto it = nodes.find(id);
  if (it == nodes.end()) return std::nullopt;
  return ResultRow{.slug = it->second.slug, .payload = std::nullopt, .id = id};
}

std::optional<std::string> Database::node_text_copy(uint64_t id) const {
  NodeRef n = node(id);
  if (!n) return std::nullopt;
  return n->slug;
}

std::optional<std::pair<uint64_t, std::vector<std::vector<Ring>>>> Database::node_geometry(
    uint64_t id) const {
  std::optional<JsonValue> doc = node_payload(id);
  if (!doc) return std::nullopt;
  const std::vector<std::string> geo = document_geo_columns(*doc);
  const JsonValue* geometry = find_geometry(*doc, geo);
  if (geometry == nullptr) return std::nullopt;
  std::vector<std::vector<Ring>> polygons = geojson_polygons(*geometry);
  // A geometry that yields no polygons gives none, so a returned pair always has at least one.
  if (polygons.empty()) return std::nullopt;
  return std::pair<uint64_t, std::vector<std::vector<Ring>>>(id, std::move(polygons));
}

std::optional<std::vector<uint64_t>> Database::field_index_range(uint64_t collection_id,
                                                                 std::string_view field,
                                                                 const KeyBound& lo,
                                                                 const KeyBound& hi) const {
  SortedIndexId key(collection_id, std::string(field));
  auto it = btree_indexes.find(key);
  if (it == btree_indexes.end()) {
    // Index files are consulted only when no in-memory index exists for the key; the two are never
    // merged. None means neither exists, which differs from an empty vector, where an index was
    // searched and nothing fell in the range.
    auto f = field_index_files.find(key);
    if (f == field_index_files.end()) return std::nullopt;
    return f->second.range(file_bound_of(lo), file_bound_of(hi));
  }
  return sorted_index_range_ids(it->second, lo, hi);
}

// Missing documents, unreadable payloads, absent fields and non-string values all give none. `tag`
// plays no part in the lookup and comes back unchanged, so a caller can match the text to its
// source.
std::optional<std::pair<uint64_t, std::string>> payload_text_field(const PayloadStore& store,
                                                                   std::string_view field,
                                                                   uint64_t tag, uint64_t offset,
                                                                   uint32_t length) {
  std::optional<JsonValue> doc = store.read_value(offset, length);
  if (!doc) return std::nullopt;
  const JsonValue* v = doc->get(field);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::pair<uint64_t, std::string>(tag, v->as_string());
}

std::optional<std::pair<std::string, GenExpr>> clone_named_value(const FieldDef& def) {
  if (!def.generated) return std::nullopt;
  return std::pair<std::string, GenExpr>(def.name, *def.generated);
}

bool string_list_contains(std::string_view text, std::span<const std::string> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace qv
