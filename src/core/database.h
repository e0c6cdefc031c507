// The engine's database object: what one open `DB` holds. Every read and write of
// documents, edges, vectors and the catalog goes through it. Its fields are public: each
// subsystem owns the fields of its own concept and reaches the others through here.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <functional>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "core/absl_string.h"
#include "core/catalog.h"
#include "core/change_listener.h"
#include "core/foreign_members.h"
#include "core/gist_index.h"
#include "core/large_page_allocator.h"
#include "core/materialized_view.h"
#include "core/member_list.h"
#include "core/node.h"
#include "core/node_table.h"
#include "core/open_config.h"
#include "core/payload_store.h"
#include "geo/geo_columns.h"
#include "geo/spatial_grid.h"
#include "core/result_row.h"
#include "core/sorted_index.h"
#include "geo/geo_point.h"
#include "storage/edge_store.h"
#include "storage/fieldstore.h"
#include "storage/topology.h"
#include "storage/vecstore.h"
#include "storage/wal.h"
#include "storage/wal_entry.h"
#include "text/bm25_index.h"
#include "text/gin_store.h"
#include "text/search_index.h"
#include "vector/compact.h"
#include "vector/hnsw_graph.h"
#include "vector/metric.h"

namespace qv {

// A node's edges: a view of its in-memory list, or a list of its own when the paged
// topology contributes entries (those first, with the topology bit set in `meta`).
class EdgeList {
 public:
  explicit EdgeList(std::span<const Edge> view) : view_(view) {}
  explicit EdgeList(std::vector<Edge> owned) : owned_(std::move(owned)), is_owned_(true) {}
  std::span<const Edge> edges() const { return is_owned_ ? std::span<const Edge>(owned_) : view_; }

 private:
  std::span<const Edge> view_;
  std::vector<Edge> owned_;
  bool is_owned_ = false;
};

// A document's record: the node table's own, read in place, or one assembled from the paged
// topology files, owned by the reference. Null when the id holds no document.
class NodeRef {
 public:
  NodeRef() = default;
  NodeRef(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): reads as "no node"
  explicit NodeRef(const Node* in_place) : ptr_(in_place) {}
  explicit NodeRef(Node assembled)
      : owned_(std::make_unique<Node>(std::move(assembled))), ptr_(owned_.get()) {}

  const Node* get() const { return ptr_; }
  const Node& operator*() const { return *ptr_; }
  const Node* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  friend bool operator==(const NodeRef& r, std::nullptr_t) { return r.ptr_ == nullptr; }

 private:
  std::unique_ptr<Node> owned_;
  const Node* ptr_ = nullptr;
};

// What `remove` and `unlink` took out of a paged topology, whose files cannot change: every
// paged read skips it, and the checkpoint of a paged database leaves it out of what it writes.
// Edges and documents of the node table are removed there as usual; these only hide the
// topology's copies.
struct TopologyTombstones {
  // Node ids of removed documents: their topology record and every topology edge that
  // starts or ends at them are hidden. Change them through hide and reveal, which move the
  // generation on.
  absl::flat_hash_set<uint64_t> nodes;
  // Changes with every change of `nodes` and with every new set of tombstones, never
  // repeating in the process: what was derived from the tombstones under one generation
  // holds while it stays.
  uint64_t generation = next_generation();
  void hide(uint64_t id) {
    if (nodes.insert(id).second) note(id);
  }
  void reveal(uint64_t id) {
    if (nodes.erase(id) != 0) note(id);
  }
  // The node ids hidden or revealed since the tombstones had generation `since`, while the
  // last changes still reach back that far; false when they do not (`out` unspecified).
  bool changed_since(uint64_t since, std::vector<uint64_t>& out) const {
    out.clear();
    if (since == generation) return true;
    if (since < logged_from || since > generation) return false;
    for (const auto& [gen, id] : log) {
      if (gen > since) out.push_back(id);
    }
    return true;
  }
  static uint64_t next_generation() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

 private:
  static constexpr size_t kLogged = 1024;
  void note(uint64_t id) {
    generation = next_generation();
    if (log.size() == kLogged) {
      logged_from = log.front().first;
      log.pop_front();
    }
    log.emplace_back(generation, id);
  }
  // (generation after the change, id) of the last changes; every change after generation
  // `logged_from` is in it.
  std::deque<std::pair<uint64_t, uint64_t>> log;
  uint64_t logged_from = generation;

 public:
  // (source id, target id, edge-type hash) of unlinked topology edges.
  absl::flat_hash_set<std::tuple<uint64_t, uint64_t, uint64_t>> edges;

  bool hides_node(uint64_t id) const { return nodes.contains(id); }
  bool hides_edge(uint64_t source, uint64_t target, uint64_t type_hash) const {
    return nodes.contains(source) || nodes.contains(target) ||
           edges.contains(std::tuple<uint64_t, uint64_t, uint64_t>(source, target, type_hash));
  }
  bool empty() const { return nodes.empty() && edges.empty(); }
};

// Defined by the query executor (src/exec/dense_graph.h).
class DenseGraph;
// Defined by the query executor (src/exec/step_run.h).
struct MemberLocations;
// Defined by statement execution (src/statements).
struct TxnBuffer;
struct CommitJournal;

class Database {
 public:
  // The empty in-memory database: no directory, no files, no lock, no log writer.
  // It never fails. The open paths fill in the settings, stores and log writer.
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Runs drop(), then releases everything; the directory lock goes last.
  ~Database();

  // ---- lifecycle: defined by the persistence layer (src/persist), which sits above the
  // core; the core itself reaches the checkpoint only through checkpoint_runner ----

  // Opens (creating when needed) the database directory `dir`: lock, snapshot, payload
  // file, graph, log replay, log writer. Throws IoError; nothing stays open then.
  static std::unique_ptr<Database> open(const std::string& dir, const OpenConfig& config);
  // Rewrites every data file from memory and starts a fresh log. Nothing for a database
  // without a directory. Throws IoError.
  void checkpoint();
  // The end-of-life hook: with checkpoint_on_drop set, a directory and a wal.log of at
  // least 4097 bytes, checkpoints (errors dropped); never while an exception unwinds.
  void drop();

  // ---- reads (no exclusive access needed) ----

  // The document's record: the node table's, else (paged mode) one assembled from the
  // topology files; null when the id holds no document. An assembled record has no spatial
  // summary the files do not hold: a reader of summaries asks topology_node for one.
  NodeRef node(uint64_t id) const;
  std::optional<PayloadLocation> payload_location(uint64_t id) const;
  // Whether the id holds a document: in the node table, or served by the paged topology.
  bool has_node(uint64_t id) const;
  // The number of documents: the node table's and (paged) the topology's that remain.
  uint64_t document_count() const;
  // A copy of the collection's member list; none for an unknown collection. In paged mode
  // the topology's members come first, then the node table's ones it lacks.
  std::optional<std::vector<uint64_t>> collection_members(uint64_t collection_id) const;
  // The collection's member list in that order, for readers that rank members or take the
  // first few without a copy: the node table's own list, or in a paged open the one the
  // topology's members and the node table's make together, built at its first use and kept,
  // each write mending it at the cost of what it changed (in the after-write hook, else at
  // the next read). Null for an unknown collection. Valid until the next write.
  const MemberList* member_list(uint64_t collection_id) const;
  std::optional<std::string_view> collection_name(uint64_t collection_id) const;
  // Every node id: the paged topology's in its order first, then the node table's in its
  // iteration order.
  std::vector<uint64_t> all_node_ids() const;
  // The clock of writes: now_override when present, else the system clock (ms).
  int64_t now_ms() const;

  // ---- documents ----

  // The write path of a document: parse, log, apply, GIN upkeep, hook. Throws JsonError
  // for text that is not JSON and for the refusals of apply_put; nothing changes then.
  uint64_t put(std::string_view slug, std::string_view text);
  // The memory step alone (replay and rebuilds call it): logs nothing, runs no hook.
  // `v` is the parse of `text`. Throws JsonError (without position) carrying
  // "payload must be a JSON object" or the hash-collision refusal. The time keys are
  // stamped with `now` when given (the clock the write logged), else while replaying with
  // replay_clock, else with now_ms().
  uint64_t apply_put(std::string_view slug, std::string_view text, JsonValue v,
                     std::optional<int64_t> now = std::nullopt);
  // Takes a document and everything that refers to it out of memory; an unknown slug
  // changes nothing. Logs nothing, runs no hook.
  void apply_remove(std::string_view slug);
  // apply_remove of each slug in order (a statement's removals, inside its bulk window); the
  // collections' member lists lose the removed ids in one pass at the end. Needs index
  // deferral on, as a search-index rebuild reads the member lists; without it each slug is
  // removed alone.
  // `ids`, when given, are the slugs' hashes, found by the caller's selection.
  void apply_remove_many(std::span<const std::string> slugs, std::span<const uint64_t> ids = {});
  // The removal of every member of the collection `collection_hash` when those members are
  // every document of the node table and nothing but the table and the member list keeps a
  // trace of them (no listener, paged topology, sorted, text, vector,
  // spatial or signature index, edge list or foreign member): the tables are emptied at once
  // instead of entry by entry. Returns how many documents went, or none (nothing changed)
  // where that does not hold. Needs index deferral on, as apply_remove_many does.
  std::optional<uint64_t> remove_whole_table(uint64_t collection_hash);
  // The ids a batch of removals takes out of the collections' member lists, by each list's
  // name hash, for one pass at the batch's end; and the last collection name hashed, as a
  // batch's documents mostly share one.
  struct LeavingMembers {
    absl::flat_hash_map<uint64_t, std::vector<uint64_t>> ids;
    std::string last_collection;
    uint64_t last_hash = 0;
    std::vector<uint64_t>* last_list = nullptr;  // ids[last_hash]
  };
  // What a removal keeps up besides the node table and the member lists,
  // asked once for a batch: removing documents never brings any of it into being, so a
  // batch skips the upkeep of what was absent at its start.
  struct RemovalUpkeep {
    bool listeners = false;
    bool topology = false;
    bool foreign_members = false;
    bool sorted_indexes = false;
    bool edges = false;
    bool vectors = false;
    bool text_indexes = false;  // BM25, search and GIN upkeep, none of which runs at replay
  };
  RemovalUpkeep removal_upkeep() const;
  // apply_remove's work on the document of `slug`, whose id (its hash) is `id`; with
  // `leaving`, the removed id is noted there instead of leaving the member list at once.
  void remove_document(std::string_view slug, uint64_t id, LeavingMembers* leaving);
  void remove_document(std::string_view slug, uint64_t id, LeavingMembers* leaving,
                       const RemovalUpkeep& upkeep);
  // The noted ids leave their member lists, each list in one pass; `leaving` is emptied.
  void leave_members(LeavingMembers& leaving);
  // After a removal from collection h: on a paged open, when the files' members and the node
  // table's together are none, h's name is dropped as the node table's alone would drop it.
  void drop_emptied_topology_collection(uint64_t h);
  // After a document moved out of collection h: when h has no member left (the files' and
  // the node table's together), it loses its name, as a removal of its last member does.
  void forget_emptied_collection(uint64_t h);
  // The batch writer of a multi-row INSERT (document_batch_insert.cpp): (slug, object)
  // rows, each given "_id", "_key" and the time keys as put gives them ("_created_unix": the
  // row's own, else a stored version's integer, else the write's time), logged as one run of put frames with one sync (none in bulk mode), written as
  // one payload batch, then stored. Every row is checked before anything is written: IoError
  // InvalidData for a non-object, AlreadyExists for a node-id collision with a stored
  // document or an earlier row, InvalidInput for a key given twice or a refused collection
  // name. Text indexes are queued per field (rebuilt at once unless defer_index is set).
  // Returns the number of rows; the rows are left completed. `before_log`, when given, runs
  // once every row has passed, right before the first entry is logged (a statement frames
  // its entries there, so that a refused batch logs nothing at all).
  uint64_t insert_rows(std::vector<std::pair<std::string, JsonValue>>& rows,
                       const std::function<void()>& before_log = {});
  // insert_rows of (slug, text) rows whose texts are the JSON writer's compact object texts
  // (keys ascending, each once): the same documents, log entries and refusals, without
  // parsing a row into a value unless an index reads it.
  uint64_t insert_row_texts(std::span<const std::pair<std::string_view, std::string_view>> rows,
                            const std::function<void()>& before_log = {});

  void update_search_index(std::string_view collection);
  void refresh_search_index(std::string_view collection);

  // ---- edges (edges.cpp) ----

  // The edge writes: log entry, memory step, after-write hook. Edges name their endpoints
  // by node id only; nothing checks that a document exists under either slug.
  void link(std::string_view from, std::string_view to, std::string_view edge_type);
  // Throws JsonError for a metadata text that is not one JSON value; nothing is logged or
  // changed then.
  void link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                 std::string_view meta);
  void unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  // The memory step of link_meta (replay and the rebuild at open call it): adds the edge
  // with its metadata, or updates the keyed edge of (from, type, "_key"). Throws JsonError
  // for an invalid text, having changed nothing but the change list.
  void insert_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                   std::string_view meta);
  // Updates or removes the edges of the triple whose metadata matches every member of
  // `props`; returns how many. Refuse (JsonError, nothing logged or changed) a props or
  // sets text that is not a JSON object: as a memory step such a text selects every edge.
  uint64_t update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                       std::string_view props, std::string_view sets);
  uint64_t unlink_where(std::string_view from, std::string_view to, std::string_view edge_type,
                        std::string_view props);
  // Their memory steps; they never fail (a props text that is not an object sets no
  // condition, a sets text that is not an object assigns nothing).
  uint64_t apply_update_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                             std::string_view props, std::string_view sets);
  uint64_t apply_unlink_where(std::string_view from, std::string_view to,
                              std::string_view edge_type, std::string_view props);

  // insert_edge after its parse.
  void insert_edge_value(std::string_view from, std::string_view to, std::string_view edge_type,
                         JsonValue meta);
  // ---- keyed edges (edges.cpp, topology_pages.cpp) ----
  // Whether an edge of (source, type) other than metadata number `self` holds the key, in
  // the key index or among the paged topology's visible edges.
  bool key_held(uint64_t source, uint64_t type_hash, std::string_view key, uint32_t self) const;
  // The target id of a visible paged-topology edge of (source, type) whose metadata holds
  // the key; none without a topology or such an edge.
  std::optional<uint64_t> topology_key_target(uint64_t source, uint64_t type_hash,
                                              std::string_view key) const;
  // Moves the visible paged-topology edges of the triple into the adjacency (metadata,
  // columns and keys as link_meta would store them) and hides them in the files, so that
  // they can be changed in place.
  void adopt_topology_edges(uint64_t source, uint64_t target, uint64_t type_hash);

  // ---- paged topology (topology_pages.cpp, topology_import.cpp) ----

  // The topology's record of an id the paged topology serves (not removed since the open);
  // none otherwise or without a topology. The node table is not consulted. Without a spatial
  // file its summary is derived from the document (derived_spatial_meta); `derive_spatial`
  // false leaves it out (a removal needs none).
  std::optional<Node> topology_node(uint64_t id, bool derive_spatial = true) const;
  // For an undo, which must finish: the record with its summary when it can be derived, else
  // without one, and the spatial grid goes (spatial queries then read the documents and
  // refuse the damaged one).
  std::optional<Node> topology_node_for_undo(uint64_t id);
  // The node index of an id the paged topology serves; none when removed or absent.
  std::optional<uint64_t> topology_node_index(uint64_t id) const;
  // Throws IoError InvalidData naming "payloads.bin" when a topology record's payload
  // location lies outside the file as it was at the open.
  void check_topology_payload(uint64_t offset, uint32_t length) const;
  // The memory steps of remove and unlink on the paged topology: tombstone the document
  // (or the edges of the triple) when the topology holds it.
  void hide_topology_node(uint64_t id);
  void hide_topology_edges(uint64_t source, uint64_t target, uint64_t type_hash);
  // Rebuilds the in-memory graph from the nine topology files' bytes: node table, slug
  // index, collections and adjacency with edge metadata. A header refusal of one of the
  // first six files is IoError (InvalidData) before anything changes; damaged records are
  // fatal or skipped.
  void import_topology(const TopologyFiles& files);

  // ---- edge lookups (edge_lookup.cpp) ----

  // The node's in-memory lists: the compact list when the adjacency holds one, else the
  // map's list; none when the node has none.
  static std::optional<std::span<const Edge>> outgoing_edge_slice(const Adjacency& adj,
                                                                  uint64_t id);
  static std::optional<std::span<const Edge>> incoming_edge_slice(const Adjacency& adj,
                                                                  uint64_t id);
  // The node's outgoing (incoming) edges, the paged topology's first when one is open.
  std::optional<EdgeList> adjacent_edges(uint64_t id) const;
  std::optional<EdgeList> collect_node_edges(uint64_t id) const;
  // Every edge, counted in the node table's lists and (paged) the topology's that remain.
  uint64_t total_edge_count() const;
  // The name of an edge type, from the adjacency's names or (paged) the topology's.
  std::optional<std::string> edge_type_name(uint64_t type_hash) const;
  // The stored value of a metadata reference, without the numeric columns.
  std::optional<JsonValue> edge_meta_json(uint32_t meta) const;
  // The full metadata of an edge as an object (columns over stored members); none when it
  // has no members.
  std::optional<JsonValue> edge_metadata(const Edge& edge) const;

  // ---- node lookups (node_lookup.cpp) ----

  // The document's value; none when it has no payload or its record means "no document".
  // A payload that does not decode throws IoError InvalidData naming "payloads.bin" and the
  // document: an answer that skipped it would lose the document without a word.
  std::optional<JsonValue> node_payload(uint64_t id) const;
  // The same for a payload location already looked up.
  std::optional<JsonValue> payload_value(uint64_t id, const PayloadLocation& loc) const;
  // The same for a document known by its slug alone (one the open is importing).
  std::optional<JsonValue> payload_value(std::string_view slug, const PayloadLocation& loc) const;
  // The refusal of the document's payload as damaged.
  [[noreturn]] void throw_damaged_payload(uint64_t id) const;
  // A document's spatial summary derived from its stored bytes: none for a document without
  // a geometry (or the record meaning "no document"), unknown_spatial_meta() for one that
  // fails its check. The open and the grid's rebuild derive summaries this way, so that one
  // damaged document leaves only its own summary unknown rather than refusing them all.
  std::optional<SpatialMeta> derived_spatial_meta(const PayloadLocation& loc) const;
  std::vector<std::pair<uint64_t, SpatialMeta>> collect_spatial_entries() const;
  // Only the node table's: in a paged open, the documents put since the checkpoint.
  std::vector<std::pair<uint64_t, SpatialMeta>> node_table_spatial_entries() const;
  // The row of an in-memory node: its slug, no payload, its id. Rows built from id lists
  // take this one shape; a node only in the paged topology gives none.
  std::optional<ResultRow> slug_of(uint64_t id) const;
  std::optional<std::string> node_text_copy(uint64_t id) const;
  // The polygons of the document's geometry (find_geometry with its table's GEO columns),
  // each its outer ring then its holes; none for a document without polygons.
  std::optional<std::pair<uint64_t, std::vector<std::vector<Ring>>>> node_geometry(
      uint64_t id) const;
  // ---- GEO columns (spatial_upkeep.cpp): where a bare position reads as a Point ----
  // The GEO columns of a declared table; empty for any other name.
  std::vector<std::string> geo_columns(std::string_view table) const;
  // Those of the document's table, its "_collection" member.
  std::vector<std::string> document_geo_columns(const JsonValue& doc) const;
  // Those of every declared table, for a query to look documents up by.
  GeoDeclarations geo_declarations() const;
  // A document's spatial summary as the grid holds it: compute_spatial_meta with the GEO
  // columns of the document's table.
  std::optional<SpatialMeta> spatial_meta_of(const JsonValue& doc) const;
  // The ids of the field's sorted index within the bounds; none when there is no index.
  std::optional<std::vector<uint64_t>> field_index_range(uint64_t collection_id,
                                                         std::string_view field, const KeyBound& lo,
                                                         const KeyBound& hi) const;

  // ---- sorted field indexes ----

  // The sorted index of the collection's field built from its documents and installed; a
  // document that does not decode throws as its own read does, and nothing is installed.
  void index_sorted_fields(std::string_view collection, std::string_view field);
  // The build alone, for a statement that must refuse before it logs anything.
  SortedIndex build_sorted_index(std::string_view collection, std::string_view field) const;
  void install_sorted_index(std::string_view collection, std::string_view field,
                            SortedIndex index);
  // For a caller that must finish whatever the documents hold (an undo, an open): a build
  // that throws IoError leaves the field without an index, so its queries read the
  // documents and raise on the damaged one, and clears its build version so the next open
  // tries again. False then.
  bool try_index_sorted_fields(std::string_view collection, std::string_view field);
  void sorted_index_remove(uint64_t collection_id, uint64_t id, PayloadLocation location);
  void sorted_index_add(uint64_t collection_id, uint64_t id, const JsonValue& doc, bool existed);
  // An undo showing a stored version again: its entries from its payload. A payload that
  // does not decode takes the collection's sorted indexes away instead (see
  // try_index_sorted_fields): an index without the document would answer without it.
  void sorted_index_add_stored(uint64_t collection_id, uint64_t id, PayloadLocation location);
  // Turns the field-index files attached for the collection into in-memory indexes: a write
  // to the collection is about to change what they describe.
  void adopt_field_index_files(uint64_t collection_id);
  bool has_sorted_indexes() const { return !btree_indexes.empty() || !field_index_files.empty(); }
  // Records the format version of a built index ("btree", "gin" or "bm25") on every
  // table that declares it; other kinds change nothing.
  void set_index_build_version(std::string_view kind, std::string_view field, uint32_t version);

  // ---- batches and the after-write hook ----

  // Every write ends here: listeners are told, and every 64th write outside bulk mode
  // checks whether the log has grown enough for a checkpoint.
  void after_write();
  void notify_listeners();
  // Rebuilds the text indexes queued while defer_index was set, then clears it.
  void flush_deferred_indexes();
  // Syncs the log unless syncing is off or there is no writer; a failure is fatal.
  void sync_wal_or_panic();

  // ---- write-ahead log (wal_replay.cpp) ----

  // The first step of every write: the entry goes to the log, synced unless bulk mode or
  // sync_disabled is set. Without a writer the entry is dropped. Refusals (a non-finite
  // vector, an entry above the frame limit) are IoError before anything is written; a
  // failed write or sync is fatal.
  void wal_append(WalEntry entry);
  // Logs a Clock entry: the clock the document writes after it stamp "_created_unix" and
  // "_updated_unix" with, so that replay stamps what they stamped. A put logs its own (with
  // its frame, when the clock moved); a statement that writes its puts' texts itself calls
  // this right before them.
  void log_clock(int64_t now);
  // Throws the IoError every write of this database meets before it changes anything:
  // "database is read-only" for a read-only open, or the loss of the log writer.
  void check_writable() const;
  // The memory step of one log entry at replay: logs nothing, runs no hook, reports no
  // failure (an entry that cannot be applied is skipped).
  void apply_wal_entry(WalEntry entry);

  // ---- vectors (vectors.cpp) ----

  // The vector write: refusals before the log, log entry, store, live insertion into the
  // field's graph when some table declares it, after-write hook. Throws IoError
  // (InvalidInput) for a refused field name or vector; nothing is logged or changed then.
  void put_vector(std::string_view slug, std::string_view field, std::span<const float> data);
  // The memory step of put_vector (checked, logged): the store, and the live insertion into
  // the field's graph when some table declares it. A statement that frames its log entries
  // stores its vectors only once the frame is durable: a vector file cannot forget a record.
  void store_vector(std::string_view slug, std::string_view field, std::span<const float> data);
  // The refusals of put_vector: the field name, then an empty vector, one over 65,535
  // components, a non-finite component, or another length than the field's vectors.
  void check_vector_put(std::string_view field, std::span<const float> data) const;
  // The memory step of a logged put (replay): the store only; a refused entry is skipped.
  void apply_put_vector(std::string_view slug, std::string_view field,
                        std::span<const float> data);
  // The field's store: its vector file when the database has a writable directory (an
  // in-memory store when that cannot be opened), else an in-memory one.
  VectorStore& ensure_vector_store(std::string_view field);
  // The stored vector of id into the field's graph when a table declares the field. `before`:
  // the store's generation before this id's vector was put, when nothing else changed since.
  void link_vector(std::string_view field, uint64_t id, std::optional<uint64_t> before = {});
  // The bulk scope's pending vectors into their graphs: a field whose graph they would grow
  // by a quarter or more is rebuilt whole by the parallel build, the others are inserted one
  // by one as put_vector does outside bulk.
  void flush_pending_vectors();
  std::optional<std::vector<float>> get_vector(std::string_view slug,
                                               std::string_view field) const;
  // Whether some table declares an HNSW index on the field.
  bool vector_field_indexed(std::string_view field) const;
  // Every store forgets the id; outside replay every graph unlinks it.
  void remove_vectors(uint64_t id);
  // The memory step of a logged RemoveVector: the field's store forgets the document's
  // vector and, outside replay, the field's graph unlinks it. Nothing when there is none.
  void drop_vector(std::string_view slug, std::string_view field);
  // The field's graph built anew from every vector of its store (the parallel build); on
  // success the graph, (m, ef_construction) and metric are recorded. Throws IoError
  // "no vectors stored for field '{}'" for a field without a store, changing nothing.
  void rebuild_hnsw_index(std::string_view field, uint64_t m, uint64_t ef_construction,
                          Metric metric);
  // rebuild_hnsw_index with the field's recorded parameters and metric (16, 200 and cosine
  // when none are recorded): another metric would change every answer the field gives.
  // Throws as rebuild_hnsw_index does.
  void rebuild_hnsw_index_as_recorded(std::string_view field);
  // Every declared field with its recorded parameters and metric; failures are dropped.
  void rebuild_hnsw_indexes();
  // After a declaration went away: the field's graph rebuilt from its stored vectors with its
  // recorded parameters and metric while some table still declares it, else removed.
  // Throws as rebuild_hnsw_index does.
  void build_hnsw_index(std::string_view field);

  // ---- memory ----
  void shrink_node_map();
  // Makes room for `more` new documents at once, so a batch does not rehash its way up.
  void reserve_documents(size_t more);

  // ---- text indexes (text_index_upkeep.cpp): the core decides when, the text layer builds ----
  //
  // Two kinds of build. A statement that declares or rebuilds an index builds it first
  // (gin_store_over_documents …) and installs it only once it is whole, so a document that
  // fails its check refuses the statement before it logs anything. Every other build (the
  // open, the upkeep after a write, an undo) must finish: where it meets such a document it
  // leaves the index unbuilt, and, for BM25 and search, whose queries have no road without
  // the index, notes the refusal in unbuilt_text_indexes so that those queries raise it
  // rather than answer without the document. LIKE without its GIN store reads the documents
  // and raises there by itself. The next open, or a write of the noted document, tries again.

  // One field's GIN store over every document (paged topology included) with a string
  // under the field, whatever its collection; records build version "gin" 3.
  void rebuild_gin_index(std::string_view field);
  // One field's BM25 index over every document; with a directory its files are committed
  // (through save_bm25_files); records build version "bm25" 1.
  void rebuild_bm25_index(std::string_view field);
  // One collection's search index over its members and these fields; nothing when the
  // collection has no member list.
  void build_search_index(std::string_view collection, const std::vector<std::string>& fields);
  // The builds alone, for a statement that must refuse before it logs: each throws IoError
  // naming the first document that fails its check. The search index is none when the
  // collection has no member list.
  GinStore gin_store_over_documents(std::string_view field) const;
  Bm25Index bm25_index_over_documents(std::string_view field) const;
  std::optional<SearchIndex> search_index_over_documents(
      std::string_view collection, const std::vector<std::string>& fields) const;
  // Installs a whole build (build version recorded, BM25 files committed, any note of it as
  // unbuilt dropped).
  void install_gin_store(std::string_view field, GinStore store);
  void install_bm25_index(std::string_view field, Bm25Index index);
  void install_search_index(std::string_view collection, SearchIndex index);
  // The index a query of the field (collection) reads; null when there is none. Throws the
  // noted refusal (IoError) for a declared index left unbuilt over a damaged document.
  const Bm25Index* bm25_index_for_query(std::string_view field) const;
  const SearchIndex* search_index_for_query(std::string_view collection) const;
  // After a put or removal of `id`: the text indexes left unbuilt over that document are
  // built again (queued when index deferral is on).
  void retry_unbuilt_text_indexes(uint64_t id);
  // Every declared index of the kind (BM25: one file commit for all of them).
  void rebuild_gin_indexes();
  void rebuild_bm25_indexes();
  // These fields' BM25 indexes, with one file commit for all of them.
  void rebuild_bm25_indexes(std::vector<std::string> fields);
  void rebuild_search_indexes();
  // After a declaration went away: the field's index over all documents while some table
  // still declares it, else removed.
  void build_gin_index_for_table(std::string_view field);
  void build_bm25_index_for_table(std::string_view field);
  // The BM25 ranking of a field, best first, of documents that still exist, cut to top_k.
  // Empty for a field without an index.
  std::vector<std::pair<uint64_t, double>> bm25_search(std::string_view field,
                                                       std::string_view query,
                                                       uint64_t top_k) const;
  // Commits the BM25 files when the database has a directory and a writer installed
  // bm25_files_saver; failures are dropped (the indexes in memory stay valid). Inside COMMIT
  // it only notes bm25_files_stale: files never describe what the log has not committed,
  // and COMMIT saves once it has ended either way.
  void save_bm25_files();

  // ---- fields ----

  // The descriptor of "db.lock" (-1 when none). Declared first, so released last: the lock
  // is held until every file of the database is closed.
  class LockFd {
   public:
    LockFd() = default;
    LockFd(const LockFd&) = delete;
    LockFd& operator=(const LockFd&) = delete;
    ~LockFd() { reset(); }
    int32_t get() const { return fd_; }
    void reset(int32_t fd = -1);

   private:
    int32_t fd_ = -1;
  };
  LockFd lock_fd;

  std::optional<uint64_t> ef_search_override;
  std::optional<int64_t> now_override;
  // The in-memory graph. A database opened from a directory replaces it with the one
  // EdgeMetaStore::open returns, whose metadata lives in "edge_meta.bin".
  Adjacency adjacency;
  // A change of which documents exist, or of a document's collection, changes the graph the
  // walk counts read (see Adjacency::version); every such write calls this.
  void note_graph_change() { ++adjacency.version; }
  // The compact copy of the graph the walk counts read, made by the first count that needs
  // it and kept while adjacency.version holds. The queries of several threads share it: the
  // lock guards this pointer and the copy's building (exec/dense_graph.h).
  mutable std::mutex dense_graph_lock;
  mutable std::shared_ptr<const DenseGraph> dense_graph;
  // The payload locations of a collection's members in member order, by collection: made
  // by the first scan of the whole collection and kept while the member list's stamp and
  // nodes.stamp() hold, so the next scans walk them instead of the node table. The lock
  // guards the map (exec/step_executor.cpp).
  mutable std::mutex member_locations_lock;
  mutable absl::flat_hash_map<uint64_t, std::shared_ptr<const MemberLocations>> member_locations;
  // Per collection: whether some member's "_key" is a string other than its slug's key,
  // which the key lookup through "<collection>/<key>" would miss, with the node table's
  // stamp and the record writes' log mark it was known at (exec/key_strays.h). Only queries
  // by key ask; a write adds an id to that log, and the next asking query reads those.
  struct KeyStrays {
    uint64_t node_stamp = 0;
    ForeignMembers::NotedMark noted;
    bool strays = false;
  };
  mutable std::mutex key_strays_lock;
  mutable absl::flat_hash_map<uint64_t, KeyStrays> key_strays;
  // Paged opens: the merged member lists member_list gives, with the stamps of what they were
  // made from (the collection's list, 0 when it had none; the node table; the tombstones).
  // Queries share the database, so the map is behind its lock; a list is replaced only when a
  // stamp moved, which takes a write, and no query runs during a write.
  struct PagedMembers {
    uint64_t list_stamp = 0;
    uint64_t node_stamp = 0;
    uint64_t tombstone_generation = 0;
    bool built = false;
    std::unique_ptr<MemberList> list;  // null: an unknown collection
    // The ids at the list's end that came from the node table's list (members put since
    // the open).
    absl::flat_hash_set<uint64_t> tail;
    // The files' members of the collection that the list leaves out of the files' part:
    // removed since the open, or spoken for by a node table record (put again, here or into
    // another collection).
    absl::flat_hash_set<uint64_t> left_out;
  };
  // Whether the files' part of a paged open's merged list of the collection holds `id`, one
  // of the files' members of it; `since` is the node table's list of the collection.
  bool files_part_holds(uint64_t id, uint64_t collection_id, const MemberList* since) const;
  // Brings every kept merged list up to the write that just ended, as the node table's lists
  // are at the write; a list that cannot be mended is dropped, for the next query to make.
  // The after-write hook calls it.
  void mend_kept_paged_members() const;
  // Makes the kept list afresh: a walk of every member the files hold.
  void build_paged_members(uint64_t collection_id, PagedMembers& kept) const;
  // Brings a kept merged list up to the writes since it was made, in place, at the cost of
  // what they changed; false when that cannot be done soundly (the list is then to be made
  // afresh).
  bool mend_paged_members(uint64_t collection_id, PagedMembers& kept) const;
  mutable std::mutex paged_members_lock;
  mutable absl::flat_hash_map<uint64_t, PagedMembers> paged_members;
  // The spatial grid: absent until built (open, CREATE INDEX … USING spatial); kept current
  // by apply_put and apply_remove once present.
  std::optional<SpatialGrid> spatial_grid;
  // A fresh grid over every document's spatial summary (spatial_upkeep.cpp); polygon rings
  // are cached too, except for a paged graph, whose documents stay on disk.
  void rebuild_spatial_grid();
  // A grid over one collection's documents alone (collection_grids.cpp), so that a
  // collection's spatial query costs what its own documents near the query cost, whatever
  // other collections hold there. `member` empty: the boxes the spatial grid holds (each
  // document's find_geometry pick); otherwise the box of that member as ST_DISTANCE reads it.
  // Made from the spatial grid or the documents at its first use and kept, catching up with
  // the spatial grid's writes at each later use; null without a spatial grid.
  std::shared_ptr<const SpatialGrid> collection_grid(uint64_t collection_id,
                                                     std::string_view member) const;
  // Makes the grids of the spatial indexes declared on the table's members now, rather than
  // in the first query that needs them.
  void prepare_collection_grids(std::string_view table, std::span<const std::string> members);
  // Drops every collection grid: for changes to records that the spatial grid is not told
  // of (a table renamed, its records restored), the next use makes them afresh.
  void forget_collection_grids() const;
  // Brings every collection grid up to the writes the spatial grid logged; the after-write
  // hook calls it, so that a query finds them current.
  void catch_up_collection_grids() const;
  // After the spatial grid was built anew from the same documents: the collection grids
  // made from the one of `old_serial`, caught up with its last write, serve over the new one.
  void adopt_collection_grids(uint64_t old_serial) const;
  struct CollectionGrid {
    // Null while `whole`.
    std::shared_ptr<SpatialGrid> grid;
    // The collection holds every entry of the spatial grid, which then serves as its own.
    bool whole = false;
    // The spatial grid's write log, taken up to here.
    uint64_t caught_up = 0;
    // The GEO columns of the collection's table when it was made: they decide which
    // members are geometry.
    std::vector<std::string> geo;
  };
  mutable std::mutex collection_grids_lock;
  // By (collection, member); all made from the spatial grid of this serial.
  mutable absl::flat_hash_map<std::pair<uint64_t, std::string>, CollectionGrid> collection_grids;
  mutable uint64_t collection_grids_source = 0;
  PendingNames pending_collections;
  PendingNames pending_slugs;
  PendingNames pending_edge_types;
  std::vector<std::pair<uint64_t, std::shared_ptr<ChangeListener>>> listeners;
  PayloadStore payload_store;
  // The mapped topology files of a paged database, and what was removed from them since.
  std::optional<Topology> topology;
  TopologyTombstones topology_tombstones;
  // Collections of the topology files whose names a removal dropped, as a removal that
  // empties a collection drops its name from collection_names_by_id: the files still name
  // them. Emptied by a move, a collection keeps its name. Cleared with new files.
  absl::flat_hash_set<uint64_t> dropped_topology_collections;
  // The log writer; absent for an in-memory database, a read-only open, and during replay.
  std::optional<Wal> wal;
  std::optional<std::string> dir;
  // ---- statement execution (src/statements owns these; the core only holds them) ----
  // The open transaction's buffered statements; null when no transaction is open. Opaque
  // here: the statement type lives above the core. Dropped, unlogged, with the database.
  std::shared_ptr<TxnBuffer> txn_buffer;
  // The undo record of the COMMIT in progress, owned by that COMMIT; null outside one.
  CommitJournal* commit_journal = nullptr;
  NodeTable nodes;
  absl::flat_hash_map<uint64_t, MemberList> collections;
  absl::flat_hash_map<uint64_t, std::string> collection_names_by_id;
  // Members under a slug that names another collection, for the lookup by key.
  ForeignMembers foreign_members;
  // Text indexes: GIN store and BM25 index by field name, search index by collection name.
  absl::flat_hash_map<std::string, GinStore> gin_indexes;
  absl::flat_hash_map<std::string, Bm25Index> bm25_indexes;
  absl::flat_hash_map<std::string, SearchIndex> search_indexes;
  absl::flat_hash_map<std::string, TableSchema> schemas;
  // ---- materialized views and the trigram signature index ----
  // View definitions by name (src/statements/materialized_views.*): logged as create_view
  // entries and kept in the snapshot, so a reopen knows them as a table's schema is known.
  absl::flat_hash_map<std::string, MaterializedView> views;
  // The signature index of CREATE INDEX … USING gist (gist_index.cpp): empty and unbuilt at
  // every open; once built, put and remove keep it current.
  GistIndex gist_index;
  uint8_t gist_index_built = 0;
  // Replaces the index by one over every stored document, the paged topology's included.
  // A document that fails its check leaves it unbuilt (LIKE then reads the documents).
  void build_gist_index();
  // The build alone, for a statement that must refuse first: throws IoError for a document
  // that fails its check.
  GistIndex gist_index_over_documents() const;
  // Per vector field, whatever the collection: the vectors, the live graph, its (m,
  // ef_construction) and its metric. A field without a parameter entry means m 16 and
  // ef_construction 200; without a metric entry, Cosine.
  // The compact indexes a paged open read from "vecidx.bin"; a field's entry goes at the
  // first put or removal on the field, and the graph answers from then on.
  absl::flat_hash_map<std::string, CompactVectorIndex> compact_vector_indexes;
  // How many entries the "vecidx.bin" read at the open held (0: none was read), and whether
  // any vector was put or removed since the open: the checkpoint keeps the file only while
  // it still describes the vectors.
  uint32_t vecidx_file_entries = 0;
  uint8_t vectors_changed = 0;
  // An open that reads no compact index saw a "vecidx.bin": only that file may be kept.
  uint8_t vecidx_seen_at_open = 0;
  absl::flat_hash_map<std::string, VectorStore> vector_stores;
  absl::flat_hash_map<std::string, HnswGraph> hnsw_indexes;
  // Vectors put into a declared field inside a bulk scope, by field, not yet in its graph:
  // inserted together by flush_pending_vectors (end_bulk, a checkpoint); until then the
  // field's nearest-k searches rank exactly.
  absl::flat_hash_map<std::string, std::vector<uint64_t>> pending_graph_vectors;
  absl::flat_hash_map<std::string, std::pair<uint64_t, uint64_t>> hnsw_params;
  absl::flat_hash_map<std::string, Metric> hnsw_metrics;
  SortedIndexMap btree_indexes;
  // Sorted indexes served from mapped "fieldidx_" files (a paged open attaches them in place
  // of the in-memory ones). An in-memory index of the same pair wins; the first write to the
  // collection turns the file's entries into an in-memory index, so a file always describes
  // every document of its collection.
  absl::flat_hash_map<SortedIndexId, FieldIndexFile> field_index_files;
  // A text index left unbuilt because a document it must cover fails its check: that
  // document and the refusal its read raised. BM25 by field, search by collection.
  struct UnbuiltTextIndex {
    uint64_t document = 0;
    std::string refusal;
  };
  absl::flat_hash_map<std::string, UnbuiltTextIndex> unbuilt_bm25;
  absl::flat_hash_map<std::string, UnbuiltTextIndex> unbuilt_search;
  absl::flat_hash_set<std::string> deferred_bm25;
  absl::flat_hash_set<std::string> deferred_gin;
  absl::flat_hash_set<std::string> deferred_search;
  uint64_t checkpoint_wal_bytes = 67108864;
  uint64_t checkpoint_node_count = 200000;
  // After a size-triggered checkpoint failed: the log size it waits for before trying
  // again (0: none pending). A failure that repeats would otherwise be retried, and fail,
  // at every check while the log grows.
  uint64_t checkpoint_retry_wal_bytes = 0;
  uint32_t commit_depth = 0;
  uint8_t bm25_files_stale = 0;
  uint32_t write_count = 0;
  // Opened with open_read_only: every write and the checkpoint are refused.
  uint8_t read_only = 0;
  // When not empty, every write is refused with this text (the log writer was lost).
  std::string writes_refused;
  // A paged open found the log the last checkpoint started lost: it answers from the
  // checkpoint, writes nothing and refuses writes (writes_refused) until a checkpoint, asked
  // for by the user, accepts the loss. Until then the loss stays on disk for every open.
  uint8_t log_lost = 0;
  // Slugs of edge endpoints that had no document when the edge was added: the graph
  // knows nodes by id only, and a checkpoint needs the slug to keep such an edge.
  absl::flat_hash_map<uint64_t, std::string> endpoint_slugs;
  // Notes from/to in endpoint_slugs when the node table lacks them.
  void note_edge_endpoints(std::string_view from, std::string_view to);
  uint8_t checkpoint_on_drop = 0;
  uint8_t checkpointing = 0;
  uint8_t wal_format = 0;
  uint8_t replaying = 0;
  // The last Clock entry a replay met: the clock the replayed writes after it stamp with.
  // None before the first, as in a log written before such entries existed: replay then
  // keeps the stamps a text holds and stamps only what lacks one, with now_ms().
  std::optional<int64_t> replay_clock;
  uint8_t bulk = 0;
  uint8_t defer_index = 0;
  uint8_t wal_mode = 0;
  uint8_t checkpoint_mode = 0;
  uint8_t sync_disabled = 0;
  uint8_t wal_sync = 0;

  // Installed by the open path of a database with a directory: runs a checkpoint. The
  // hook drops whatever it throws. The persistence layer sits above the core, so the
  // core reaches it only through this.
  std::function<void(Database&)> checkpoint_runner;
  // Installed by the open path of a writable directory: commits "bm25.bin" and the postings
  // files of the current BM25 indexes as one set. Throws IoError. Without it (in memory,
  // read-only) rebuilt BM25 indexes keep their postings in memory.
  std::function<void(Database&)> bm25_files_saver;

  // A paged database: the hook also checkpoints it once the node table holds
  // checkpoint_node_count records.
  bool has_topology() const { return topology.has_value(); }
};

// (tag, text) of the payload's top-level string member `field`, the tag passed through.
std::optional<std::pair<uint64_t, std::string>> payload_text_field(const PayloadStore& store,
                                                                   std::string_view field,
                                                                   uint64_t tag, uint64_t offset,
                                                                   uint32_t length);
// (name, expression) of a generated column; none for a plain one.
std::optional<std::pair<std::string, GenExpr>> clone_named_value(const FieldDef& def);
bool string_list_contains(std::string_view text, std::span<const std::string> list);

// The adjacency entry of a topology list entry: the peer's node id and the type's hash; none
// for a peer index out of range or without slug, or a type number out of range. `meta` is the
// entry's number unchanged.
std::optional<Edge> topology_neighbour_edge(const NeighbourEntry& entry, const Topology& topo);
std::vector<Edge> collect_neighbour_entries(std::span<const NeighbourEntry> entries,
                                            const Topology& topo);
// The metadata reference of a topology entry's metadata number: the number with the topology
// bit set; none stays none, and so does a number from 2^31 up, which the bit cannot carry
// (the writer never makes one).
inline uint32_t topology_meta_ref(uint32_t number) {
  return number < kTopologyMetaBit ? number | kTopologyMetaBit : kNoEdgeMeta;
}

// Refuses a collection or edge-type name longer than the topology files can hold (IoError
// InvalidInput naming the limit): accepted, it would make every later checkpoint fail.
// `what` is "collection" or "edge type".
void check_stored_name(std::string_view what, std::string_view name);

// The decimal text of a signed 64-bit integer.
std::string format_i64(int64_t v);
// Milliseconds since the Unix epoch by the system clock.
int64_t system_now_ms();

}  // namespace qv
