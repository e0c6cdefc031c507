// The in-memory graph of a database: per node the lists of its outgoing and incoming edges,
// the names of the edge types, the edge metadata and the index of keyed edges. The core's
// edge writes, the document removal and the lookups work on it; replay and the rebuilds at
// open call its primitives directly.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "storage/edge_meta_store.h"

namespace qv {

// One adjacency entry. Each edge is stored twice: in its source's outgoing list with the
// target as peer, and in its target's incoming list with the source as peer.
struct Edge {
  uint64_t peer = 0;
  uint64_t type_hash = 0;
  // kNoEdgeMeta, a number of the EdgeMetaStore, or (topology bit set) an entry of the
  // paged topology's edge metadata.
  uint32_t meta = kNoEdgeMeta;

  // True when `meta` names a value of the adjacency's own store.
  bool has_store_meta() const { return (meta & kTopologyMetaBit) == 0; }
  friend bool operator==(const Edge&, const Edge&) = default;
};

// A read-only packed form of the lists: a node's entries are `count` records from record
// `start`. A range outside the records counts as no list.
struct CompactEdgeList {
  absl::flat_hash_map<uint64_t, std::pair<uint64_t, uint32_t>> index;
  std::vector<Edge> records;

  // The node's entries; none when the node has no entry or its range is out of bounds.
  std::optional<std::span<const Edge>> find(uint64_t id) const;
};

// The metadata member whose string value makes an edge keyed.
inline constexpr std::string_view kEdgeKeyMember = "_key";

// (source id, edge-type hash, key hash) of a keyed edge.
using EdgeKey = std::tuple<uint64_t, uint64_t, uint64_t>;

struct Adjacency {
  // One change to the lists while a COMMIT's journal records them, as its undo takes it
  // back: both entries of an appended edge, one entry erased from a list (at the position it
  // had), or a whole list taken out. Undone latest first, each change finds the lists as it
  // left them, so taking it back needs no copy of a list.
  struct ListChange {
    enum class Kind : uint8_t { Append, Erase, Take };
    // Append: the edge's source; else the node whose list changed.
    uint64_t node = 0;
    // Append: the source's entry (the target as peer); Erase: the entry erased.
    Edge entry;
    // Erase: the entry's position; Take: the list's index in ChangeLog::taken.
    uint32_t at = 0;
    Kind kind = Kind::Append;
    // Erase, Take: whether the list is the node's outgoing one.
    bool forward = false;
    // Append: whether the source's outgoing and the target's incoming list were new.
    bool new_forward = false;
    bool new_reverse = false;
  };
  struct ChangeLog {
    std::vector<ListChange> changes;
    // The lists a node removal took out, moved here whole.
    std::vector<std::vector<Edge>> taken;
  };

  EdgeMetaStore meta;
  absl::flat_hash_map<uint64_t, std::vector<Edge>> forward;
  absl::flat_hash_map<uint64_t, std::vector<Edge>> reverse;
  // The name of the last insertion of each type; never removed.
  absl::flat_hash_map<uint64_t, std::string> type_names;
  MetaColumns meta_columns;
  absl::flat_hash_map<EdgeKey, uint32_t> key_index;
  // When present, the lookups read these instead of the maps; the writes change only the
  // maps.
  std::optional<CompactEdgeList> compact_forward;
  std::optional<CompactEdgeList> compact_reverse;
  // Moves on with every change of the lists, and (Database::note_graph_change) of which
  // documents exist and in which collection: a copy of the graph made at one value is
  // current while it holds.
  uint64_t version = 0;
  // While set (a COMMIT's journal), every change of the lists is noted here: an undo then
  // costs each change its own entry, not a copy of the lists it touched.
  ChangeLog* change_log = nullptr;

  // Adds an edge without metadata. No duplicate check: parallel edges are separate entries.
  void add_edge(uint64_t source, uint64_t target, uint64_t type_hash, std::string_view type_name);
  // Adds both entries of an edge whose metadata reference is known.
  void append_edge(uint64_t source, uint64_t target, uint64_t type_hash, uint32_t meta);
  // Removes every edge of (source, target, type) and the key-index entries of exactly the
  // edges removed; returns how many edges that was. Metadata and type names stay.
  size_t remove_edge(uint64_t source, uint64_t target, uint64_t type_hash);
  // Removes the edges of the triple whose metadata number is in `numbers` (a sorted list),
  // and their key-index entries.
  void remove_edges_with_meta(uint64_t source, uint64_t target, uint64_t type_hash,
                              std::span<const uint32_t> numbers);
  // Stores the name of a type unless it is already the stored one.
  void set_type_name(uint64_t type_hash, std::string_view name);
  // The edge cleanup of a document removal: takes the node's two lists out, removes every
  // peer entry that points back at it, and drops the key-index entries of the removed
  // edges. Metadata, columns and type names stay.
  void drop_node(uint64_t id);
  // Drops the key-index entry of the edge (source, type) with metadata number n, found
  // through the "_key" member of its stored metadata.
  void forget_key(uint64_t source, uint64_t type_hash, uint32_t n);
  // Takes back the changes `log` noted, latest first, and empties it. The key index, the
  // metadata and the type names are left to the caller.
  void undo_changes(ChangeLog& log);

  // The name of a type, or null.
  const std::string* type_name(uint64_t type_hash) const;
  // Entries in all outgoing lists of the maps.
  uint64_t edge_count() const;
};

// Splits an object's members (ascending key order) into the numeric and boolean attributes
// the columns of `type_hash` can give back exactly and the object of the rest; no rest object
// when nothing else remains. A boolean meeting a numeric column, a number meeting a boolean
// one, and numbers an f64 column would alter (integers of magnitude 2^53 and beyond, -0.0)
// stay in the rest: a column only ever holds what it returns unchanged.
std::pair<std::vector<NumericAttr>, std::optional<JsonValue::Object>> split_numeric_attrs(
    const Adjacency& adj, uint64_t type_hash, JsonValue::Object members);

}  // namespace qv
