// The undo record of a COMMIT: what the memory looked like before the transaction's first
// change to each piece it touched. A COMMIT whose statement fails (or whose log write is
// fatal) puts it all back, so the transaction leaves no trace in memory, and cuts the log
// back to where its TxnBegin began. Payload bytes appended meanwhile stay as garbage until
// the next checkpoint.
//
// The handlers call the journal_* functions before each memory step; outside COMMIT
// (db.commit_journal null) they do nothing. Document puts and removals are undone in one
// sequence, latest first, so a document put and then removed (or the reverse) in one
// transaction comes back as it was before both.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "core/database.h"
#include "statements/alter_table.h"

namespace qv {

// A vector whose put_vector entry is logged but not yet durable: it reaches its store only
// after the entry's frame is, as a vector file cannot forget a record.
// A removal (`removes`, no data) waits the same way, so a later COMMIT's undo has nothing
// to put back.
struct StagedVector {
  std::string slug;
  std::string field;
  std::vector<float> data;
  bool removes = false;
};

struct CommitJournal {
  // Every change of the in-memory adjacency lists, in order (the adjacency notes them while
  // db.commit_journal is set): a link or a removal costs the journal the entries it changed,
  // not a copy of the lists around them.
  Adjacency::ChangeLog lists;
  // An edge metadata entry (type hash, number) as it was: the stored value and the type's
  // numeric column values at that number.
  struct MetaEntry {
    std::optional<JsonValue> stored;
    std::vector<std::pair<std::string, double>> columns;
  };
  absl::flat_hash_map<std::pair<uint64_t, uint32_t>, MetaEntry> metas;
  // A document write. A removal keeps the removed record and whether the node table held it
  // (else only the paged topology served it, and undo only lifts the tombstone). A put keeps
  // the node table's record before it, none when the table had none (a new document, or one
  // only the paged topology served, which shows through again once the put is undone).
  // A step is small: a transaction of a hundred thousand puts of new documents writes and
  // reads back a hundred thousand of them. The slug is not kept: the record kept, or the
  // one the put wrote, holds it.
  struct DocumentStep {
    static constexpr uint32_t kNoRecord = UINT32_MAX;
    uint64_t id = 0;  // the slug's node id
    // Where in `records` the record before the write is: always for a removal; for a put
    // only when in_node_table (kNoRecord otherwise).
    uint32_t record = kNoRecord;
    bool is_put = false;
    bool in_node_table = false;
    bool was_tombstoned = false;
  };
  std::vector<DocumentStep> documents;
  // The records the steps keep, in step order.
  std::vector<Node> records;
  // The collection whose member list and name save_collection saved last: a run of writes
  // into one collection asks again for each document.
  std::string last_saved_collection;
  // A vector (field, node id) a removal took out, as it was before the transaction.
  absl::flat_hash_map<std::pair<std::string, uint64_t>, std::optional<std::vector<float>>> vectors;
  // The vectors the transaction's statements logged, stored once the commit is durable; a
  // removal later in the transaction drops those of its document.
  std::vector<StagedVector> staged_vectors;
  // The node ids of the documents staged_vectors has named, those it dropped again included:
  // a write asks here before it looks through the list for its document.
  absl::flat_hash_set<uint64_t> staged_ids;
  // A collection's member list (its order is the scan order) and name as they were; none
  // when there was no list or no name.
  absl::flat_hash_map<uint64_t, std::optional<MemberList>> members;
  // The same for the lists document writes touch, kept as their ids in order: a copy of a
  // large list's position index would cost a transaction's first write more than the ids.
  // A list saved in both maps was saved here first.
  absl::flat_hash_map<uint64_t, std::optional<std::vector<uint64_t>>> member_ids;
  absl::flat_hash_map<uint64_t, std::optional<std::string>> collection_names;
  // Per collection saved above: whether a removal had dropped its name from the files'.
  absl::flat_hash_map<uint64_t, bool> dropped_topology_names;
  // Topology edges hidden by the transaction (they were visible before it).
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> hidden_edges;
  // What the transaction's ALTER TABLE statements changed; none when it ran none.
  std::optional<AlterUndo> alter;
  // A change to a table's declaration (CREATE TABLE, the index statements, DROP TABLE) with
  // the declaration it replaced, none when the table had none; undone latest first.
  struct CatalogStep {
    std::string table;
    std::optional<TableSchema> before;
  };
  std::vector<CatalogStep> catalog;
  // A view definition written, with the one it replaced.
  struct ViewStep {
    std::string name;
    std::optional<MaterializedView> before;
  };
  std::vector<ViewStep> views;
  // What the index builds a catalog change runs may replace beyond the declarations, as it
  // was before the first such change: whether the signature index and the spatial grid were
  // built, and the recorded HNSW parameters and metrics.
  struct IndexState {
    bool gist_built = false;
    bool spatial_grid = false;
    absl::flat_hash_map<std::string, std::pair<uint64_t, uint64_t>> hnsw_params;
    absl::flat_hash_map<std::string, Metric> hnsw_metrics;
  };
  std::optional<IndexState> index_state;
};

// Before unlink(_where) of (from, to, type), or a keyed link that may bring that edge out of
// the paged files. The lists' changes need no call: the adjacency notes them itself.
void journal_edge_triple(Database& db, std::string_view from, std::string_view to,
                         std::string_view edge_type);
// Before update_edge or link_meta: the metadata of every edge of `source` of the type (a
// keyed link_meta rewrites its edge's in place).
void journal_edge_meta(Database& db, std::string_view from, std::string_view edge_type);
// Before apply_remove of `slug`.
void journal_remove(Database& db, std::string_view slug);
// The same for a document the caller found in the node table: `record`, under `id`.
void journal_remove_record(Database& db, std::string_view slug, uint64_t id, const Node& record);
// Before a put (or apply_put) of `text` under `slug`.
void journal_put(Database& db, std::string_view slug, std::string_view text);
// Before a put under `slug` of a document whose "_collection" is `collection`; `id`, the
// slug's node id when the caller has it.
void journal_put_in(Database& db, std::string_view slug, std::string_view collection,
                    std::optional<uint64_t> id = std::nullopt);

// Before a change to the declaration of `table`, or to the index structures built from it.
void journal_catalog(Database& db, std::string_view table);
// Before the definition of the view `name` is written.
void journal_view(Database& db, std::string_view name);

// After the tables' declarations went back to older ones: their sorted and search indexes
// are rebuilt from them, the text indexes no table declares any more go and the declared ones
// are queued for the caller's flush, and the named vector fields' graphs are rebuilt while
// declared, else removed.
void rebuild_declared_structures(Database& db, const absl::flat_hash_set<std::string>& tables,
                                 const absl::flat_hash_set<std::string>& vector_fields);

// Puts the memory back as the journal recorded it, rebuilds the HNSW graphs of the vector
// fields whose vectors it restored and queues every text index for a rebuild (the caller
// flushes). Logs nothing; the staged vectors are dropped unstored.
void undo_commit(Database& db, CommitJournal& journal);

}  // namespace qv
