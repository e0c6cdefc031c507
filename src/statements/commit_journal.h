// The undo record of a COMMIT: what the memory looked like before the transaction's first
// change to each piece it touched. A COMMIT whose statement fails (or whose log write is
// fatal) puts it all back, so the transaction leaves no trace in memory, and cuts the log
// back to where its TxnBegin began. Payload bytes appended meanwhile stay as garbage until
// the next checkpoint.
//
// The handlers call the journal_* functions before each memory step; outside COMMIT
// (db.commit_journal null) they do nothing.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "core/database.h"

namespace qv {

struct CommitJournal {
  // A node's in-memory adjacency list as it was; none when it had no list.
  absl::flat_hash_map<uint64_t, std::optional<std::vector<Edge>>> forward;
  absl::flat_hash_map<uint64_t, std::optional<std::vector<Edge>>> reverse;
  // An edge metadata entry (type hash, number) as it was: the stored value and the type's
  // numeric column values at that number.
  struct MetaEntry {
    std::optional<JsonValue> stored;
    std::vector<std::pair<std::string, double>> columns;
  };
  absl::flat_hash_map<std::pair<uint64_t, uint32_t>, MetaEntry> metas;
  // A removed document: its slug and record, and whether the node table held it (else only
  // the paged topology served it, and undo only lifts the tombstone).
  struct RemovedDocument {
    std::string slug;
    Node record;
    bool in_node_table = false;
    bool was_tombstoned = false;
    // Its stored vectors by field: the removal takes them along.
    std::vector<std::pair<std::string, std::vector<float>>> vectors;
  };
  std::vector<RemovedDocument> removed;
  // A collection's member list (its order is the scan order) and name as they were; none
  // when there was no list or no name.
  absl::flat_hash_map<uint64_t, std::optional<MemberList>> members;
  absl::flat_hash_map<uint64_t, std::optional<std::string>> collection_names;
  // Topology edges hidden by the transaction (they were visible before it).
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> hidden_edges;
};

// Before link, link_meta or unlink(_where) of (from, to, type).
void journal_edge_triple(Database& db, std::string_view from, std::string_view to,
                         std::string_view edge_type);
// Before update_edge or a keyed link_meta: the metadata of every edge of `source` of the type.
void journal_edge_meta(Database& db, std::string_view from, std::string_view edge_type);
// Before apply_remove of `slug`.
void journal_remove(Database& db, std::string_view slug);

// Puts the memory back as the journal recorded it and queues every text index for a
// rebuild (the caller flushes). Logs nothing.
void undo_commit(Database& db, CommitJournal& journal);

}  // namespace qv
