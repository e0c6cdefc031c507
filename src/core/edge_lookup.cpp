// The read side of the graph: a node's edge lists and an edge's metadata.
#include "common/errors.h"
#include "common/json_reader.h"
#include "core/database.h"

namespace qv {

namespace {

// Picks one source for a direction: once a compact list is present it alone answers, and the map
// is not consulted even for an id the compact list lacks. The span from the map borrows its
// vector's storage, so it must not be kept across a change to that map.
std::optional<std::span<const Edge>> slice_of(
    const std::optional<CompactEdgeList>& compact,
    const absl::flat_hash_map<uint64_t, std::vector<Edge>>& lists, uint64_t id) {
  if (compact) return compact->find(id);
  auto it = lists.find(id);
  if (it == lists.end()) return std::nullopt;
  return std::span<const Edge>(it->second);
}

// The topology's entries of a node in one direction, as adjacency entries flagged with the
// topology bit, without those removed or unlinked since the open; none when the topology
// does not serve the node.
std::optional<std::vector<Edge>> topology_edges(const Database& db, uint64_t id, bool outgoing) {
  std::optional<uint64_t> index = db.topology_node_index(id);
  if (!index) return std::nullopt;
  const Topology& topo = *db.topology;
  std::vector<Edge> edges =
      collect_neighbour_entries(outgoing ? topo.outgoing(*index) : topo.incoming(*index), topo);
  const TopologyTombstones& gone = db.topology_tombstones;
  // Tombstones are asked for source first, then target. For incoming entries the peer is the
  // source: an entry with peer 3 in node 7's incoming list is looked up as 3 to 7.
  std::erase_if(edges, [&](const Edge& e) {
    return outgoing ? gone.hides_edge(id, e.peer, e.type_hash)
                    : gone.hides_edge(e.peer, id, e.type_hash);
  });
  // Topology and memory metadata are numbered separately; the bit tells edge_meta_json which of
  // the two a number belongs to.
  for (Edge& e : edges) e.meta = topology_meta_ref(e.meta);
  return edges;
}

// None only when neither side knows the node; a list that is present but empty stays an empty
// list. Two topology entries and three from memory give five, topology first, with no check for
// duplicates.
std::optional<EdgeList> merge_edges(std::optional<std::vector<Edge>> t,
                                    std::optional<std::span<const Edge>> m) {
  if (!t) {
    if (!m) return std::nullopt;
    return EdgeList(*m);
  }
  if (m) t->insert(t->end(), m->begin(), m->end());
  return EdgeList(std::move(*t));
}

}  // namespace

std::optional<std::span<const Edge>> Database::outgoing_edge_slice(const Adjacency& adj,
                                                                   uint64_t id) {
  return slice_of(adj.compact_forward, adj.forward, id);
}

std::optional<std::span<const Edge>> Database::incoming_edge_slice(const Adjacency& adj,
                                                                   uint64_t id) {
  return slice_of(adj.compact_reverse, adj.reverse, id);
}

std::optional<EdgeList> Database::adjacent_edges(uint64_t id) const {
  return merge_edges(topology_edges(*this, id, true), outgoing_edge_slice(adjacency, id));
}

// The incoming counterpart of adjacent_edges: each entry's peer is the edge's source.
std::optional<EdgeList> Database::collect_node_edges(uint64_t id) const {
  return merge_edges(topology_edges(*this, id, false), incoming_edge_slice(adjacency, id));
}

// Counts the topology's edges from their source side alone, so that none is counted from both
// ends. This builds the edge list of every visible topology node.
uint64_t Database::total_edge_count() const {
  uint64_t n = adjacency.edge_count();
  if (!topology) return n;
  for (uint64_t i = 0; i < topology->node_count(); ++i) {
    std::optional<uint64_t> id = topology->node_id(i);
    if (!id || topology_tombstones.hides_node(*id)) continue;
    // topology_edges looks nodes up by id, so the id must lead back to i. If nodes 4 and 9 bore
    // one id listed at 4, node 4's edges would be counted twice and node 9's not at all.
    if (topology->node_index(*id) != i) {
      throw DamagedFileError(
          "damaged topology file: nodes.bin: the id of node " + std::to_string(i) +
              " is not the one idx.bin lists");
    }
    if (std::optional<std::vector<Edge>> t = topology_edges(*this, *id, true)) n += t->size();
  }
  return n;
}

std::optional<std::string> Database::edge_type_name(uint64_t type_hash) const {
  if (const std::string* name = adjacency.type_name(type_hash)) return *name;
  if (!topology) return std::nullopt;
  const std::vector<uint64_t>& hashes = topology->edge_type_hashes();
  // The hashes and the names are parallel lists: position k in one belongs to position k in the
  // other.
  for (size_t k = 0; k < hashes.size(); ++k) {
    if (hashes[k] == type_hash) return topology->dict_edge_types()[k];
  }
  return std::nullopt;
}

std::optional<JsonValue> Database::edge_meta_json(uint32_t meta) const {
  if (meta == kNoEdgeMeta) return std::nullopt;
  if ((meta & kTopologyMetaBit) == 0) return adjacency.meta.get(meta);
  if (!topology) return std::nullopt;
  std::optional<std::string_view> text = topology->edge_meta_text(meta & ~kTopologyMetaBit);
  if (!text) return std::nullopt;
  try {
    return parse_json(*text);
  } catch (const JsonError&) {
    return std::nullopt;  // an unparsable text is no metadata
  }
}

std::optional<JsonValue> Database::edge_metadata(const Edge& edge) const {
  std::optional<JsonValue> stored = edge_meta_json(edge.meta);
  JsonValue::Object obj;
  // A stored value that is not an object is not shown.
  if (stored && stored->is_object()) obj = std::move(stored->as_object());
  if (edge.has_store_meta()) {
    if (auto cols = adjacency.meta_columns.find(edge.type_hash);
        cols != adjacency.meta_columns.end()) {
      for (const auto& [name, col] : cols->second) {
        // A column's number replaces a stored member of the same name: stored {"w": "x", "note":
        // "a"} with 2 in column w reads as {"w": 2, "note": "a"}. Where the column has no value,
        // the stored member stays.
        if (auto v = col.value_at(edge.meta)) obj.insert_or_assign(name, std::move(*v));
      }
    }
  }
  // Callers can't tell an edge with an empty object from one without metadata.
  if (obj.empty()) return std::nullopt;
  return JsonValue::object(std::move(obj));
}

}  // namespace qv
