// Turning a decoded Snapshot into the in-memory state of a freshly opened database: the
// documents and edges it carries, the catalog, the sorted indexes. Damaged records cost
// that record, never the open. The rebuild of indexes the snapshot marks stale is a
// separate step, run by the open once the graph and the replayed log are in place, so that
// it sees every document.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "vector/metric.h"

#include "core/database.h"
#include "persist/snapshot.h"

namespace qv {

// What the stale-index step needs to know of the consumed snapshot.
struct SnapshotIndexState {
  // "btree_indexes" was present (even empty): range fields recorded as current are kept.
  bool had_btree_records = false;
  // HNSW records of another graph format: (field, m, ef_construction, metric), rebuilt from
  // the vectors once the vector files are open.
  std::vector<std::tuple<std::string, uint64_t, uint64_t, Metric>> hnsw_to_rebuild;
};

// Applies the snapshot to `db`. With graph_from_snapshot false its nodes are ignored (the
// graph comes from the topology files); its edges are still added, since a snapshot with
// the graph in files carries only the edges whose endpoints have no document.
SnapshotIndexState restore_from_snapshot(Database& db, Snapshot snap, bool graph_from_snapshot);

// Rebuilds every range, BM25 and GIN index of the catalog whose recorded build version is
// not current (btree 1, bm25 1, gin 3); a BM25 or GIN field listed by several tables once.
void rebuild_stale_indexes(Database& db, const SnapshotIndexState& state);

// The HNSW graphs once the vector stores are open: with `changed` (documents or vectors
// changed since the snapshot) every graph is rebuilt; otherwise the snapshot's graphs stay,
// records of another graph format are rebuilt, and so is a declared field with vectors but
// no graph.
void open_hnsw_indexes(Database& db, const SnapshotIndexState& state, bool changed);

}  // namespace qv
