// The topology files: the graph of a database directory in nine files (node records, both
// adjacency directions, the node id index, slugs, the name dictionary, collection members,
// edge metadata texts and spatial summaries). The checkpoint writes them with
// Topology::write; a paged database answers lookups from them through a `Topology` mapped
// in place; the open of a non-paged or remote database imports them whole (TopologyView).
//
// Layout rules shared by all nine: a 16-byte header (8-byte zero-padded magic, u32 version,
// u32 reserved), little-endian integers, no alignment, nodes referred to by node index (their
// position in "nodes.bin"), and 0xFFFFFFFF in a u32 number for "none". Readers check every
// offset against the bytes: a record outside them is IoError InvalidData naming the file, a
// number at or above its count or a text that is not UTF-8 is merely absent.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/mapped_file.h"
#include "storage/file_io.h"
#include "storage/spatialstore.h"

namespace qv {

inline constexpr uint32_t kTopologyVersion = 2;
inline constexpr uint32_t kTopologyNone = 0xFFFFFFFF;
inline constexpr size_t kTopologyHeaderSize = 16;
// "nodes.bin" records: 32 bytes from version 2 (id first), 24 bytes before (no id).
inline constexpr size_t kNodeRecordSize = 32;
inline constexpr size_t kNodeRecordSizeV1 = 24;
inline constexpr size_t kSpatialEntrySize = 48;
// Longest name "dict.bin" can hold (u16 length).
inline constexpr size_t kMaxTopologyNameLen = 65535;
// Edge metadata numbers reach the core's adjacency entries with bit 31 as the "from the
// topology" flag, so the file holds at most 2^31 - 1 of them (numbers 0 to 0x7FFFFFFE).
inline constexpr uint64_t kMaxTopologyMetaEntries = 0x7FFFFFFF;

inline constexpr std::string_view kNodesMagic = "QVNODE";
inline constexpr std::string_view kAdjFwdMagic = "QVADJF";
inline constexpr std::string_view kAdjRevMagic = "QVADJR";
inline constexpr std::string_view kIdxMagic = "QVIDX";
inline constexpr std::string_view kSlugsMagic = "QVSLUG";
inline constexpr std::string_view kDictMagic = "QVDICT";
inline constexpr std::string_view kCollectionsMagic = "QVCOLL";
inline constexpr std::string_view kEdgeMetaMagic = "QVEMET";
inline constexpr std::string_view kSpatialMagic = "QVSPAT";

// The nine file names in the order they are written and handed to the import.
inline constexpr std::array<std::string_view, 9> kTopologyFileNames = {
    "nodes.bin", "adj_fwd.bin", "adj_rev.bin",  "idx.bin",        "slugs.bin",
    "dict.bin",  "spatial.bin", "edgemeta.bin", "collections.bin"};

// ---- writer input and output ----

struct TopoNode {
  // The six values of the node's spatial summary, in SpatialMeta's field order.
  std::optional<SpatialMetaValues> spatial_meta;
  std::string slug;
  std::string collection;  // empty: no collection
  uint64_t id = 0;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
};

struct TopoEdge {
  std::string edge_type;
  std::optional<std::string> meta;  // compact JSON text
  uint64_t from = 0;
  uint64_t to = 0;
};

// The nine files' bytes, in kTopologyFileNames order.
struct TopologyFiles {
  std::string nodes;
  std::string adj_fwd;
  std::string adj_rev;
  std::string idx;
  std::string slugs;
  std::string dict;
  std::string spatial;
  std::string edgemeta;
  std::string collections;

  std::array<const std::string*, 9> in_order() const {
    return {&nodes, &adj_fwd, &adj_rev, &idx, &slugs, &dict, &spatial, &edgemeta, &collections};
  }
};

// ---- reader records ----

struct NodeRecord {
  uint64_t id = 0;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  uint32_t collection = kTopologyNone;
  uint32_t spatial = kTopologyNone;
};

struct NeighbourEntry {
  uint64_t peer = 0;  // node index
  uint32_t edge_type = 0;
  uint32_t meta = kTopologyNone;
  friend bool operator==(const NeighbourEntry&, const NeighbourEntry&) = default;
};

// One file's bytes: a read-only private map of the whole file (its descriptor open while the
// map lives) or bytes read into memory. The bytes do not move when the image is moved.
class FileImage {
 public:
  FileImage() = default;
  static FileImage owned(std::string bytes);
  std::span<const uint8_t> bytes() const;

 private:
  friend FileImage map_topology_file(const std::string& path);
  UniqueFd fd_;
  MappedFile map_;
  std::unique_ptr<const std::string> owned_;
};

// Maps the file (or reads it whole when it is empty or cannot be mapped). Throws the IoError
// of opening, examining or reading it.
FileImage map_topology_file(const std::string& path);

// The refusal message of a file whose header is not `magic` at a version this reader knows:
// "topology: bad or missing magic" or "topology: version {} newer than supported {}".
std::optional<std::string> check_header(std::span<const uint8_t> bytes, std::string_view magic);
// Appends the header of `magic` at the current version.
void header_bytes(std::string& out, std::string_view magic);
// The u32-counted list of u16-length names at pos (invalid UTF-8 replaced by U+FFFD) and the
// position after it. A list that runs past the bytes is IoError InvalidData.
std::pair<std::vector<std::string>, size_t> read_name_list(std::span<const uint8_t> dict,
                                                           size_t pos);

// The six files every reader needs, validated: the header checks, the two name lists of
// "dict.bin", the node count and the format version, over bytes the caller keeps alive.
// The reads shared by the mapped view and the import live here.
struct TopologyView {
  std::vector<std::string> dict_collections;
  std::vector<std::string> dict_edge_types;
  uint64_t node_count = 0;
  uint32_t version = 0;
  std::span<const uint8_t> nodes;
  std::span<const uint8_t> adj_fwd;
  std::span<const uint8_t> adj_rev;
  std::span<const uint8_t> idx;
  std::span<const uint8_t> slugs;

  // Checks the six headers in order (the first refusal is the error), then reads the names,
  // the count and the version.
  static std::expected<TopologyView, std::string> from_maps(std::span<const uint8_t> nodes,
                                                            std::span<const uint8_t> adj_fwd,
                                                            std::span<const uint8_t> adj_rev,
                                                            std::span<const uint8_t> idx,
                                                            std::span<const uint8_t> slugs,
                                                            std::span<const uint8_t> dict);

  // The record of a node index in the layout of `version`; below version 2 the id is the
  // SeaHash of the slug (0 without one). None at or above node_count. A collection number
  // past the dictionary's names is IoError InvalidData naming "nodes.bin".
  std::optional<NodeRecord> node_record(uint64_t index) const;
  std::optional<std::string_view> slug(uint64_t index) const {
    return slug_at(slugs, node_count, index);
  }
  // The node id of an index: the record's id from version 2, the SeaHash of the slug before
  // (none without a slug).
  std::optional<uint64_t> node_id(uint64_t index) const;

  // The slug of node `index` borrowed from the bytes; none at or above count or when the
  // bytes are not UTF-8.
  static std::optional<std::string_view> slug_at(std::span<const uint8_t> slugs, uint64_t count,
                                                 uint64_t index);
  // The entries of a node's list in an adjacency file, in ascending peer order; empty at or
  // above count.
  static std::vector<NeighbourEntry> neighbours(std::span<const uint8_t> adj, uint64_t index,
                                                uint64_t count);
  // The six values of spatial entry `number` of "spatial.bin" bytes; none when the bytes are
  // shorter than a header and count (no file), or the number is none. A number at or above
  // the count is IoError InvalidData naming "nodes.bin", whose record holds it.
  static std::optional<SpatialMetaValues> spatial_entry(std::span<const uint8_t> spatial,
                                                        uint32_t number);
  // The text of entry e of "edgemeta.bin" bytes; none when the bytes are too short, e is at
  // or above the count, or the entry's offsets are out of order or outside the bytes.
  static std::optional<std::string_view> edge_meta_entry(std::span<const uint8_t> edgemeta,
                                                         uint32_t e);

  void check_collection_number(uint64_t index, const NodeRecord& r) const;
};

// The mapped topology of a paged database: immutable once open, released with its owner.
class Topology {
 public:
  // Maps the files of `dir`. Throws IoError: the error of a missing or unreadable file among
  // the first six and "collections.bin" unchanged, a header refusal as InvalidData. A missing
  // "edgemeta.bin" or "spatial.bin" reads as an empty one.
  static Topology open(const std::string& dir);
  // The same with each file's path given by `path_of`, for an open that reads the files
  // where a pending commit leaves them.
  static Topology open(const std::function<std::string(std::string_view)>& path_of);
  // The same, where `spatial_damaged` tells whether "spatial.bin" fails the checksum its
  // checkpoint recorded: a version that reads newer than ours is then a damaged byte, and
  // the summaries are set aside to be derived again, not refused as another program's file.
  static Topology open(const std::function<std::string(std::string_view)>& path_of,
                       const std::function<bool()>& spatial_damaged);

  // Builds the nine files in memory: node index order is the order of `nodes`, edges with an
  // endpoint outside `nodes` are left out. Throws IoError (InvalidInput), building nothing,
  // for a name longer than "dict.bin" can hold or more names, spatial entries or metadata
  // entries than their numbers can count.
  static TopologyFiles write(std::span<const TopoNode> nodes, std::span<const TopoEdge> edges);

  Topology(Topology&&) noexcept = default;
  Topology& operator=(Topology&&) noexcept = default;

  uint64_t node_count() const { return view_.node_count; }
  uint32_t version() const { return view_.version; }
  const std::vector<std::string>& dict_collections() const { return view_.dict_collections; }
  const std::vector<std::string>& dict_edge_types() const { return view_.dict_edge_types; }
  const std::vector<uint64_t>& edge_type_hashes() const { return edge_type_hashes_; }
  const std::vector<uint64_t>& sparse_keys() const { return sparse_keys_; }
  // Collection id (SeaHash of the name) to collection number.
  const absl::flat_hash_map<uint64_t, uint32_t>& collection_index() const {
    return collection_index_;
  }

  // The CRC-32 a checkpoint recorded for one of the nine files (its length is checked at the
  // open). The file is compared whole at its first read, once, rather than at the open, so
  // that an open maps the files without reading them: a mismatch is IoError InvalidData
  // naming the file at that read and every later one. For "spatial.bin" a mismatch sets the
  // file aside instead (has_spatial_file turns false).
  void check_at_first_read(std::string_view name, uint32_t crc);

  std::optional<uint64_t> node_index(uint64_t id) const;
  std::optional<NodeRecord> node_record(uint64_t index) const {
    verify(kNodesFile);
    return view_.node_record(index);
  }
  // The slug of a node index, checked against the record's id as a full open checks it: a
  // damaged slug would rename or drop the document. IoError InvalidData naming "slugs.bin"
  // when it is not UTF-8 or does not hash to the id; none at or above the count.
  std::optional<std::string_view> slug(uint64_t index) const;
  std::optional<uint64_t> node_id(uint64_t index) const {
    verify(kNodesFile);
    return view_.node_id(index);
  }
  std::vector<NeighbourEntry> outgoing(uint64_t index) const {
    verify(kAdjFwdFile);
    return TopologyView::neighbours(view_.adj_fwd, index, view_.node_count);
  }
  std::vector<NeighbourEntry> incoming(uint64_t index) const {
    verify(kAdjRevFile);
    return TopologyView::neighbours(view_.adj_rev, index, view_.node_count);
  }
  // The member ids of a collection in the order of their documents in the heap, which a
  // checkpoint writes in member order; none for a collection the dictionary does not name.
  std::optional<std::vector<uint64_t>> collection_members(uint64_t collection_id) const;
  std::optional<SpatialMetaValues> spatial_meta(uint64_t index) const;
  // Whether "spatial.bin" serves the summaries: false when it was missing or set aside as
  // damaged, and the readers derive them from the documents instead.
  bool has_spatial_file() const;
  void set_aside_spatial_file();
  std::optional<std::string_view> edge_meta_text(uint32_t entry) const {
    verify(kEdgeMetaFile);
    return TopologyView::edge_meta_entry(edgemeta_.bytes(), entry);
  }

 private:
  Topology() = default;

  // Positions in kTopologyFileNames.
  static constexpr size_t kNodesFile = 0;
  static constexpr size_t kAdjFwdFile = 1;
  static constexpr size_t kAdjRevFile = 2;
  static constexpr size_t kIdxFile = 3;
  static constexpr size_t kSlugsFile = 4;
  static constexpr size_t kSpatialFile = 6;
  static constexpr size_t kEdgeMetaFile = 7;
  static constexpr size_t kCollectionsFile = 8;
  // The checks check_at_first_read arms, one state per file; the readers of every thread
  // share them, and the first to read a file compares it under the lock.
  struct FirstReadChecks {
    enum State : uint8_t { kPassed = 0, kPending = 1, kFailed = 2 };
    std::array<std::atomic<uint8_t>, kTopologyFileNames.size()> state{};
    std::array<uint32_t, kTopologyFileNames.size()> crc{};
    std::mutex lock;
  };
  // Compares file k with its recorded checksum unless that is done (or nothing is recorded);
  // false when it fails (spatial.bin), IoError for the others.
  bool verify(size_t k) const {
    if (!checks_) return true;
    uint8_t s = checks_->state[k].load(std::memory_order_acquire);
    if (s == FirstReadChecks::kPassed) return true;
    if (s == FirstReadChecks::kFailed && k == kSpatialFile) return false;
    return verify_slow(k);
  }
  bool verify_slow(size_t k) const;
  std::span<const uint8_t> file_bytes(size_t k) const;

  TopologyView view_;
  std::vector<uint64_t> edge_type_hashes_;
  std::vector<uint64_t> sparse_keys_;
  FileImage nodes_;
  FileImage adj_fwd_;
  FileImage adj_rev_;
  FileImage idx_;
  FileImage slugs_;
  FileImage collections_;
  FileImage edgemeta_;
  FileImage spatial_;
  bool spatial_file_ = true;
  absl::flat_hash_map<uint64_t, uint32_t> collection_index_;
  std::unique_ptr<FirstReadChecks> checks_;
  // Per collection number, its members' ids in heap order, worked out and checked at the
  // first read (the files never change); shared by the readers of every thread.
  struct MemberOrder {
    std::mutex lock;
    absl::flat_hash_map<uint32_t, std::shared_ptr<const std::vector<uint64_t>>> lists;
  };
  std::unique_ptr<MemberOrder> member_order_ = std::make_unique<MemberOrder>();
  std::shared_ptr<const std::vector<uint64_t>> members_in_heap_order(uint32_t k) const;
};

// The bytes of an adjacency file (magic "QVADJF" or "QVADJR") holding one list per node
// index; each list must be in ascending peer order.
std::string write_adjacency_file(std::string_view magic,
                                 const std::vector<std::vector<NeighbourEntry>>& lists);

// Writes the nine files into `dir`, each through "<name>.tmp", fsync and rename, then syncs
// the directory. Throws the first IoError; files renamed before it stay new.
void write_topology_file_set(const std::string& dir, const TopologyFiles& files);

}  // namespace qv
