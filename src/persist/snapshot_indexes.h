// The index records of snapshot.json: one SnapHnsw per HNSW graph (under "hnsw_indexes")
// and one SnapBtree per sorted field index (under "btree_indexes"), with the JSON forms of
// their parts HnswGraph, Metric and IndexKey. The checkpoint writes them; the open and the
// remote open read them back and reinstall the indexes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_reader.h"
#include "core/index_key.h"
#include "vector/hnsw_graph.h"
#include "vector/metric.h"

namespace qv {

// The graph format the snapshot builder writes; a stored graph of any other version is
// rebuilt from the vectors at open.
inline constexpr uint32_t kSnapHnswVersion = 1;

struct SnapHnsw {
  std::string field;
  // The defaults are those a reader gives absent keys.
  uint32_t version = 0;
  uint64_t m = 16;
  uint64_t ef_construction = 200;
  Metric metric = Metric::Cosine;
  HnswGraph graph;
};

using BtreeEntry = std::pair<IndexKey, std::vector<uint64_t>>;

struct SnapBtree {
  uint64_t collection_hash = 0;
  std::string field;
  // Ascending key order as the builder writes them; one entry per distinct key.
  std::vector<BtreeEntry> entries;

  friend bool operator==(const SnapBtree&, const SnapBtree&) = default;
};

// ---- writers: append compact JSON, never fail ----
void serialize_snap_hnsw(const SnapHnsw& rec, std::string& out);
void serialize_snap_btree(const SnapBtree& rec, std::string& out);
// "Null", or {"Bool":b}, {"Number":x}, {"Str":"s"}.
void serialize_index_key(const IndexKey& key, std::string& out);
// The graph's "nodes" in the map's iteration order.
void serialize_hnsw_graph(const HnswGraph& graph, std::string& out);

// ---- readers at the cursor; refusals are JsonError ----
// null gives none, an array its records.
std::optional<std::vector<SnapHnsw>> read_snap_hnsw(JsonReader& r);
std::optional<std::vector<SnapBtree>> read_snap_btree(JsonReader& r);
HnswGraph read_hnsw_graph(JsonReader& r);
std::vector<BtreeEntry> read_btree_entries(JsonReader& r);
// A variant name, or an object {"Name":null}.
Metric read_snap_metric(JsonReader& r);
IndexKey read_index_key(JsonReader& r);
// The kind an index key variant name stands for; unknown names are refused, listing the
// four names.
IndexKey::Kind read_index_key_variant(JsonReader& r, std::string_view name);

}  // namespace qv
