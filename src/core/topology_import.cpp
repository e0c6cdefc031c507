// The import of topology files into the in-memory graph: what a non-paged open of a
// directory and the remote open use to restore the graph the checkpoint wrote.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "common/errors.h"
#include "common/seahash.h"
#include "core/database.h"
#include "geo/geojson.h"
#include "storage/utf8.h"

namespace qv {

namespace {

[[noreturn]] void refuse_damage(std::string_view file, std::string_view what) {
  throw DamagedFileError(fmt::format("damaged topology file: {}: {}", file, what));
}

// "dict.bin" holds the two name lists and nothing after them, each name once.
void check_name_lists(const TopologyView& view, const std::string& dict) {
  size_t end = read_name_list(byte_span(dict), kTopologyHeaderSize).second;
  if (read_name_list(byte_span(dict), end).second != dict.size()) {
    refuse_damage("dict.bin", "bytes follow the edge type names");
  }
  for (const std::vector<std::string>* names : {&view.dict_collections, &view.dict_edge_types}) {
    absl::flat_hash_set<std::string_view> seen;
    for (const std::string& name : *names) {
      if (!seen.insert(name).second) refuse_damage("dict.bin", "a name is listed twice");
    }
  }
}

// The collection a record's number names must be the one its document says it is in: one
// document per collection is read, which catches a damaged name at the cost of a read each.
void check_collection_name(const PayloadStore& store, const NodeRecord& r,
                           std::string_view name) {
  std::optional<JsonValue> doc = store.read_value(r.payload_offset, r.payload_len);
  if (!doc) return;  // an unreadable document is refused when it is read
  const JsonValue* coll = doc->get("_collection");
  if (coll == nullptr || !coll->is_string() || coll->as_string() != name) {
    refuse_damage("dict.bin", "a collection name differs from its documents' \"_collection\"");
  }
}

// Every document has a record of its own. A damaged offset that lands exactly on another
// document's record would pass every other check (its checksum is that document's). Only
// needed when the records do not lie back to back, which already rules it out.
void check_distinct_payloads(const TopologyView& view) {
  absl::flat_hash_set<uint64_t> offsets;
  offsets.reserve(view.node_count);
  for (uint64_t i = 0; i < view.node_count; ++i) {
    if (!offsets.insert(view.node_record(i)->payload_offset).second) {
      refuse_damage("nodes.bin", fmt::format("node {} shares its payload with another", i));
    }
  }
}

}  // namespace

void Database::import_topology(const TopologyFiles& files) {
  auto view = TopologyView::from_maps(byte_span(files.nodes), byte_span(files.adj_fwd),
                                      byte_span(files.adj_rev), byte_span(files.idx),
                                      byte_span(files.slugs), byte_span(files.dict));
  if (!view) throw DamagedFileError(view.error());
  const uint64_t n = view->node_count;
  const std::span<const uint8_t> spatial = byte_span(files.spatial);
  const std::span<const uint8_t> edgemeta = byte_span(files.edgemeta);
  check_name_lists(*view, files.dict);
  // Whether a member of each collection number has been checked against its document.
  std::vector<bool> collection_checked(view->dict_collections.size(), false);
  // Whether the records lie back to back in node order, as checkpoints once wrote them.
  bool tiled = true;
  uint64_t tiled_end = 0;
  // Per collection, where each member's document lies: a checkpoint writes the documents
  // in member order, so the members are listed by where their documents lie.
  struct Placed {
    uint64_t offset;
    uint64_t end;
    uint64_t id;
  };
  absl::flat_hash_map<uint64_t, std::vector<Placed>> members_at;
  // Whether the documents of no collection lie back to back in node order, as a checkpoint
  // writes them after the collections' (with those, the heap-order tiling below).
  bool loose_tiled = true;
  std::optional<std::pair<uint64_t, uint64_t>> loose_span;

  // Nodes. Ids come from the slugs, which must agree with the ids the records carry: the
  // formats have no checksum, and a damaged slug would otherwise drop or rename a document.
  for (uint64_t i = 0; i < n; ++i) {
    std::optional<std::string_view> slug = view->slug(i);
    NodeRecord r = *view->node_record(i);
    if (!slug) refuse_damage("slugs.bin", fmt::format("slug {} is not valid UTF-8", i));
    uint64_t id = seahash(*slug);
    if (view->version >= 2 && r.id != id) {
      refuse_damage("slugs.bin", fmt::format("slug {} does not hash to its node id", i));
    }
    // Before the replay appends anything: past the end, the location would serve those bytes.
    check_payload_inside(payload_store, r.payload_offset, r.payload_len);
    if (i > 0 && r.payload_offset != tiled_end) tiled = false;
    tiled_end = r.payload_offset + r.payload_len;
    if (r.collection != kTopologyNone && r.collection < collection_checked.size() &&
        !collection_checked[r.collection]) {
      collection_checked[r.collection] = true;
      check_collection_name(payload_store, r, view->dict_collections[r.collection]);
    }
    Node node;
    node.slug.assign(*slug);
    if (r.collection != kTopologyNone && r.collection < view->dict_collections.size()) {
      node.collection = view->dict_collections[r.collection];
    }
    if (spatial.size() >= 24 && r.spatial != kTopologyNone) {
      if (std::optional<SpatialMetaValues> m = TopologyView::spatial_entry(spatial, r.spatial)) {
        const SpatialMetaValues& v = *m;
        node.spatial_meta =
            std::make_unique<SpatialMeta>(SpatialMeta{v[0], v[1], v[2], v[3], v[4], v[5]});
      }
    } else if (spatial.empty()) {
      // No spatial file at all: the summaries are derived from the documents again; one that
      // does not decode gets the unknown summary, not that of a document without a geometry.
      if (std::optional<SpatialMeta> m =
              derived_spatial_meta(PayloadLocation{r.payload_offset, r.payload_len})) {
        node.spatial_meta = std::make_unique<SpatialMeta>(*m);
      }
    }
    node.payload_offset = r.payload_offset;
    node.payload_len = r.payload_len;
    std::string collection = node.collection;
    foreign_members.note(id, node.slug, collection);
    nodes.insert_or_assign(id, std::move(node));
    note_graph_change();
    if (!collection.empty()) {
      uint64_t h = seahash(collection);
      members_at[h].push_back(Placed{r.payload_offset, r.payload_offset + r.payload_len, id});
      collection_names_by_id.try_emplace(h, std::move(collection));
    } else if (!loose_span) {
      loose_span.emplace(r.payload_offset, r.payload_offset + r.payload_len);
    } else {
      loose_tiled = loose_tiled && r.payload_offset == loose_span->second;
      loose_span->second = r.payload_offset + r.payload_len;
    }
  }
  // Records that tile the heap in member order (each collection's back to back, the spans
  // back to back) are distinct as node-order tiling shows them to be, and need no check.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  bool heap_tiled = loose_tiled;
  if (loose_span) spans.push_back(*loose_span);
  for (auto& [h, list] : members_at) {
    std::sort(list.begin(), list.end(),
              [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
    MemberList& members = collections[h];
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0 && list[i].offset != list[i - 1].end) heap_tiled = false;
      members.append(list[i].id);
    }
    if (!list.empty()) spans.emplace_back(list.front().offset, list.back().end);
  }
  members_at.clear();
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size() && heap_tiled; ++i) {
    heap_tiled = spans[i].first == spans[i - 1].second;
  }

  if (!tiled && !heap_tiled) check_distinct_payloads(*view);

  // Edges, from the outgoing lists; the adjacency builds the incoming ones itself.
  for (uint64_t g = 0; g < n; ++g) {
    std::optional<std::string_view> from = view->slug(g);
    if (!from) continue;
    for (const NeighbourEntry& entry : TopologyView::neighbours(view->adj_fwd, g, n)) {
      if (entry.peer >= n || entry.edge_type >= view->dict_edge_types.size()) continue;
      std::optional<std::string_view> to = view->slug(entry.peer);
      if (!to) continue;
      const std::string& type = view->dict_edge_types[entry.edge_type];
      std::optional<std::string_view> text;
      if (edgemeta.size() >= 24 && entry.meta != kTopologyNone) {
        text = TopologyView::edge_meta_entry(edgemeta, entry.meta);
        if (text && !is_valid_utf8(byte_span(*text))) text.reset();
      }
      if (text) {
        try {
          insert_edge(*from, *to, type, *text);
        } catch (const JsonError&) {
          // Metadata that is not JSON: the edge is not imported.
        }
        continue;
      }
      if (!listeners.empty()) push_unique_string(pending_edge_types, type);
      adjacency.add_edge(seahash(*from), seahash(*to), seahash(type), type);
    }
  }
}

}  // namespace qv
