// The documents whose collection differs from the one their slug names: "users/zed" whose
// "_collection" is "teams", or "zed" with a collection. A collection's document is looked up
// by key through the slug "<collection>/<key>"; these are listed under the id that slug would
// have, so that the lookup finds them too. The node table's documents are kept here by every
// write that sets or restores a record; those of a paged topology are read from its files on
// the first lookup (the files never change, and an open touches none of them for this).
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace qv {

class Topology;

// Whether a member of `collection` stored under `slug` needs listing: the slug is not
// "<collection>/<key>". False for no collection.
bool is_foreign_member(std::string_view slug, std::string_view collection);

class ForeignMembers {
 public:
  // What the document's record says now: listed when it is a foreign member of its
  // collection, taken out otherwise (an empty collection: none).
  void note(uint64_t id, std::string_view slug, std::string_view collection);
  void forget(uint64_t id);
  // No document of the node table is listed: forget has nothing to do.
  bool empty() const { return lookup_of_.empty(); }
  // The node table was emptied (a paged checkpoint): forgets its documents and the
  // topology's, which new files replace.
  void clear();

  // Appends the ids listed under the slug id of "<collection>/<key>": the node table's and,
  // with a topology, the files'. An entry may describe a version that is gone (an undone
  // write, a document the node table moved since the files were written): the caller checks
  // each document against the collection, so a stale entry costs a read and never an answer.
  void append_listed(uint64_t lookup_id, const Topology* topology,
                     std::vector<uint64_t>& out) const;

  // The ids every note names, in order, for a reader that follows what the writes set
  // (exec/key_strays.h) without reading the whole store again after a large write. Kept
  // only once a reader took a mark, and bounded: past its bound, or at clear, the log starts
  // afresh and older marks read nothing. A reader holds its own lock; writes run alone.
  struct NotedMark {
    uint64_t epoch = 0;
    size_t at = 0;
  };
  NotedMark noted_mark() const;
  // The ids noted since `mark` (an id may come more than once); false when the log cannot
  // tell.
  bool noted_since(NotedMark mark, std::vector<uint64_t>& out) const;

 private:
  using Lists = absl::flat_hash_map<uint64_t, absl::InlinedVector<uint64_t, 1>>;
  static void add(Lists& lists, uint64_t lookup_id, uint64_t id);

  static constexpr size_t kMaxNoted = size_t{1} << 18;
  mutable bool noting_ = false;
  uint64_t noted_epoch_ = 1;
  std::vector<uint64_t> noted_;

  absl::flat_hash_map<uint64_t, uint64_t> lookup_of_;  // document id -> lookup id
  Lists listed_;                                       // lookup id -> document ids
  // The topology's foreign members, read once per topology under the lock (lookups run
  // under a shared borrow, possibly on several threads).
  mutable std::mutex topology_mutex_;
  mutable const Topology* topology_read_ = nullptr;
  mutable Lists topology_listed_;
};

}  // namespace qv
