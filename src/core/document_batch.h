// The loop of a batch of document puts (the binding's put_many). Each put is a full
// Database::put; the loop only hides latency: the hash-table slots of the documents a few
// places ahead are fetched while the current one is stored, and in a large batch pool
// threads scan the texts a few chunks ahead (ChunksAhead), so that a put takes what its
// own scan would find. Defined with put.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_scan.h"
#include "core/database.h"

namespace qv {

// A copy of a node table record (its spatial summary is owned).
inline Node copy_node(const Node& n) {
  Node c;
  c.slug = n.slug;
  c.collection = n.collection;
  if (n.spatial_meta) c.spatial_meta = std::make_unique<SpatialMeta>(*n.spatial_meta);
  c.payload_offset = n.payload_offset;
  c.payload_len = n.payload_len;
  return c;
}

// The writes of a batch whose log frames may still be held (put_many, link_many), kept
// until the log has written their frames. When the log fails to write them, memory must
// not keep them either: the session would read a batch that a reopen does not replay.
// take_back_unwritten undoes, latest first, every noted write whose frame the log lacks.
// A document put again goes back to its old place among its collection's members, so the
// collection lists its members as before the batch's lost writes.
class BatchUndo {
 public:
  explicit BatchUndo(Database& db) : db_(db) {}
  ~BatchUndo();
  BatchUndo(const BatchUndo&) = delete;
  BatchUndo& operator=(const BatchUndo&) = delete;

  // What a put replaces, taken before it runs: the node table's record (none when the table
  // has none) and where that record stands among its collection's members.
  struct Before {
    std::optional<Node> old;
    uint64_t list = 0;  // the collection id of the member list `place` is in
    std::optional<MemberList::Place> place;
  };

  // Where the frame of the next write begins; without a log writer nothing is noted.
  std::optional<uint64_t> next_frame() const;
  Before before_put(uint64_t id);
  // A put of node id `id` whose frame began at `frame`, with what before_put took.
  void note_put(uint64_t frame, uint64_t id, Before before);
  // For a put that failed: what before_put took is not needed.
  void drop(Before& before);
  // A link without metadata whose frame began at `frame`.
  void note_link(uint64_t frame, uint64_t source, uint64_t target, uint64_t type_hash);
  void take_back_unwritten();

 private:
  struct Step {
    uint64_t frame = 0;
    bool is_link = false;
    uint64_t id = 0;  // the document, or the link's source
    uint64_t target = 0;
    uint64_t type_hash = 0;
    // Null when the put found no record. Small steps: one is noted for every put of a batch.
    std::unique_ptr<Node> old;
    // Where the old record's member stood; a slot holds its list (MemberList::hold_slots)
    // until the step goes.
    uint64_t list = 0;
    std::optional<MemberList::Place> place;
  };
  // Lets go of the list a step (or a Before) holds.
  void release(uint64_t list, const std::optional<MemberList::Place>& place);
  // Lets go of the steps whose frames the log has written.
  void trim();

  Database& db_;
  std::deque<Step> steps_;
};

// Database::put of an object text whose writer kept where the members put reads lie
// (WrittenMembers), its "_collection" being `collection`, `id` the slug's node id: the same
// put, without the scan of the text that would find them.
uint64_t put_written(Database& db, std::string_view slug, std::string_view text,
                     std::string_view collection, const WrittenMembers& written, uint64_t id);

// Database::insert_row_texts of rows some of whose writers kept where their members lie
// (`written`: one for each row, none where nothing was kept), every such row's
// "_collection" being `collection`: the same documents, log entries and refusals, without
// scanning the kept rows' texts. `ids`, empty or the node id of each row's slug when the
// caller hashed them already.
uint64_t insert_written_rows(Database& db, std::string_view collection,
                             std::span<const std::pair<std::string_view, std::string_view>> rows,
                             std::span<const std::optional<WrittenMembers>> written,
                             const std::function<void()>& before_log = {},
                             std::span<const uint64_t> ids = {});

// Makes room for a batch of puts of these pairs before it runs: their payload bytes first,
// then records for as many new documents. The order matters: the node table's pages are
// faulted in by a thread that holds the process's address-space lock for milliseconds at a
// time, and a payload mapping made while it runs waits for it on the caller's thread.
// put_documents makes the same payload room again at no cost.
void reserve_for_puts(Database& db, std::span<const std::array<std::string_view, 2>> pairs);

// Puts (slug, JSON text) pairs in order. The first failure is thrown and ends the loop; the
// pairs before it stay stored. Pool threads may read the texts while it runs (never the
// slugs' or texts' owners): they must not change until it returns. The caller sets up and ends the batch (bulk mode, clock, the
// log's held frames, which it writes out before the closing sync).
// With `undo`, each put is noted there. With `written` (one for each pair), where each
// text's writer put the members a put reads, every "_collection" being `collection`: the
// puts find them without a scan of the texts.
void put_documents(Database& db, std::span<const std::array<std::string_view, 2>> pairs,
                   BatchUndo* undo = nullptr, std::span<const WrittenMembers> written = {},
                   std::string_view collection = {});

// The memory steps of logged puts at replay, in order: each as apply_put would take it
// (logs nothing, runs no hook), a refused one skipped; the slots of the documents ahead are
// fetched as in put_documents.
void replay_documents(Database& db, std::span<const std::array<std::string_view, 2>> pairs);

}  // namespace qv
