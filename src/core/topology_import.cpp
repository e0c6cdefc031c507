// The import of topology files into the in-memory graph: what a non-paged open of a
// directory and the remote open use to restore the graph the checkpoint wrote.
#include "common/byte_order.h"
#include "common/errors.h"
#include "common/seahash.h"
#include "core/database.h"
#include "geo/geojson.h"
#include "storage/utf8.h"

namespace qv {

void Database::import_topology(const TopologyFiles& files) {
  auto view = TopologyView::from_maps(byte_span(files.nodes), byte_span(files.adj_fwd),
                                      byte_span(files.adj_rev), byte_span(files.idx),
                                      byte_span(files.slugs), byte_span(files.dict));
  if (!view) throw IoError(IoErrorKind::InvalidData, view.error());
  const uint64_t n = view->node_count;
  const std::span<const uint8_t> spatial = byte_span(files.spatial);
  const std::span<const uint8_t> edgemeta = byte_span(files.edgemeta);

  // Nodes. Ids come from the slugs, so a node without a valid slug is left out.
  for (uint64_t i = 0; i < n; ++i) {
    std::optional<std::string_view> slug = view->slug(i);
    if (!slug) continue;
    NodeRecord r = *view->node_record(i);
    uint64_t id = seahash(*slug);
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
      // No spatial file at all: the summaries are derived from the documents again.
      if (std::optional<JsonValue> doc =
              payload_store.read_value(r.payload_offset, r.payload_len)) {
        if (std::optional<SpatialMeta> m = compute_spatial_meta(*doc)) {
          node.spatial_meta = std::make_unique<SpatialMeta>(*m);
        }
      }
    }
    node.payload_offset = r.payload_offset;
    node.payload_len = r.payload_len;
    std::string collection = node.collection;
    nodes.insert_or_assign(id, std::move(node));
    // The slug index answers for imported documents as for those put since.
    slug_ids.insert_or_assign(absl_view(*slug), id);
    if (!collection.empty()) {
      uint64_t h = seahash(collection);
      collections[h].append(id);
      collection_names_by_id.try_emplace(h, std::move(collection));
    }
  }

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
