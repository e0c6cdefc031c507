// A compact copy of the in-memory graph for the walk counts of graph selects
// (match_walk_count.h): every document numbered densely, the documents of one collection
// under consecutive numbers, and per edge type and direction each document's entries as
// the numbers of their peers (offsets + peers), so that a count walks contiguous arrays
// instead of looking every entry's peer up.
//
// One copy per database, kept in Database::dense_graph while Adjacency::version holds:
//   1. the first count that wants it numbers the documents (current_dense_graph); later
//      counts of the same graph find it made;
//   2. the lists of one edge type and direction are made when a count first reads them;
//   3. any change of the lists, of which documents exist or of a document's collection
//      moves the version on, and the next count makes a fresh copy.
// Both steps run under the database's dense_graph_lock: the first reader makes a part
// while the others wait, and a part is published only whole. A paged topology is never
// copied (its lists are assembled per read).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace qv {

class Database;

class DenseGraph {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // Numbers [begin, end) of one collection's documents.
  struct Range {
    uint32_t begin = 0;
    uint32_t end = 0;
    bool contains(uint32_t n) const { return n - begin < end - begin; }
    uint32_t size() const { return end - begin; }
  };

  // The entries of one edge type and direction: those of node n are
  // peers[offsets[n], offsets[n + 1]), in list order, entries whose peer holds no document
  // left out (no hop binds one).
  struct Lists {
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> peers;
    std::span<const uint32_t> of(uint32_t n) const {
      return {peers.data() + offsets[n], peers.data() + offsets[n + 1]};
    }
    uint64_t degree(uint32_t n) const { return offsets[n + 1] - offsets[n]; }
    uint64_t bytes() const {
      return offsets.size() * sizeof(uint64_t) + peers.size() * sizeof(uint32_t);
    }
  };

  // Numbers the documents of `db` (fewer than kNone); no lists yet.
  explicit DenseGraph(const Database& db);
  DenseGraph(const DenseGraph&) = delete;
  DenseGraph& operator=(const DenseGraph&) = delete;

  uint64_t version() const { return version_; }
  uint32_t size() const { return static_cast<uint32_t>(ids_.size()); }
  uint64_t id(uint32_t n) const { return ids_[n]; }
  // The document's number; kNone when the id holds no document.
  uint32_t find(uint64_t id) const;
  // The numbers of a collection's documents (empty when it has none); every number for
  // no collection.
  Range range(const std::string* collection) const;
  // Bytes held by the numbering (the lists count their own).
  uint64_t node_bytes() const;

  // The lists of an edge type (0: every type) in one direction, made on first use. Called
  // with the database's dense_graph_lock held (current_lists).
  const Lists& lists_locked(const Database& db, uint64_t type_hash, bool outgoing) const;

 private:
  uint64_t home(uint64_t id) const;

  uint64_t version_ = 0;
  std::vector<uint64_t> ids_;
  // Open addressing: (id, number) pairs, a number of kNone marking a free slot.
  std::vector<std::pair<uint64_t, uint32_t>> slots_;
  uint64_t mask_ = 0;
  int shift_ = 64;
  std::vector<std::pair<std::string, Range>> collections_;
  mutable std::vector<std::tuple<uint64_t, bool, std::unique_ptr<const Lists>>> lists_;
};

// The database's copy, made or made again when the graph changed since; null for a paged
// topology.
std::shared_ptr<const DenseGraph> current_dense_graph(const Database& db);
// The database's copy when one is made and current; null otherwise. Makes nothing.
std::shared_ptr<const DenseGraph> made_dense_graph(const Database& db);
// graph.lists_locked under the database's lock.
const DenseGraph::Lists& current_lists(const Database& db, const DenseGraph& graph,
                                       uint64_t type_hash, bool outgoing);

}  // namespace qv
