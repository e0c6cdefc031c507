// The Snapshot record: the JSON body of snapshot.json. It carries the catalog, the index
// records and, in layouts that keep them nowhere else, the documents, edges and vectors.
// The checkpoint writes it with write_snapshot_json; the open and the remote open read it
// with read_snapshot_json. The 16-byte file header is in snapshot_file.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "core/catalog.h"
#include "geo/spatial_meta.h"
#include "persist/snapshot_indexes.h"

namespace qv {

// The JSON format version writers put in "version"; readers take 0 to 3 alike.
inline constexpr uint32_t kSnapshotJsonVersion = 3;

struct SnapNode {
  std::string slug;
  std::optional<JsonValue> payload;  // the document, embedded as JSON
  std::optional<uint64_t> payload_offset;
  std::optional<uint32_t> payload_len;
  std::optional<std::string> collection;
  std::optional<SpatialMeta> spatial_meta;

  friend bool operator==(const SnapNode&, const SnapNode&) = default;
};

struct SnapEdge {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<JsonValue> meta;

  friend bool operator==(const SnapEdge&, const SnapEdge&) = default;
};

struct SnapVector {
  std::string slug;
  std::string field;
  std::vector<float> data;

  friend bool operator==(const SnapVector&, const SnapVector&) = default;
};

// A materialized view's definition (core/materialized_view.h) under its name.
struct SnapView {
  std::string name;
  std::string query_text;
  std::string match_head;
  bool autoindex = false;

  friend bool operator==(const SnapView&, const SnapView&) = default;
};

// A file the checkpoint wrote beside the snapshot: its name, length and CRC-32. The formats
// of the data files carry no checksum of their own, so the open compares what it reads with
// these (a vector file only over this prefix: records appended since follow it, and the log
// holds them too).
struct SnapFileCheck {
  std::string name;
  uint64_t bytes = 0;
  uint32_t crc32 = 0;

  friend bool operator==(const SnapFileCheck&, const SnapFileCheck&) = default;
};

struct Snapshot {
  uint32_t version = kSnapshotJsonVersion;
  bool is_disk_backed = false;
  bool has_vector_files = false;
  bool topology_in_files = false;
  std::vector<SnapNode> nodes;
  std::vector<SnapEdge> edges;
  // An absent list and a present empty one differ: only present lists are written.
  std::optional<std::vector<TableSchema>> schemas;
  std::optional<std::vector<SnapVector>> vectors;
  std::optional<std::vector<SnapHnsw>> hnsw_indexes;
  std::optional<std::vector<SnapBtree>> btree_indexes;
  // Written only when the database defines a view; a build that does not know the key skips
  // it as it skips every unknown key of the record.
  std::optional<std::vector<SnapView>> views;
  // The name in the LogStart frame the checkpoint began its new log with: an open whose
  // wal.log does not begin with it has lost the log that held the writes since (deleted,
  // emptied, or an older copy put back). Absent before any checkpoint wrote one; a build that
  // does not know the key skips it.
  std::optional<std::string> wal_start;
  // Absent in snapshots written before the files were checked: nothing is checked then.
  std::optional<std::vector<SnapFileCheck>> file_checks;
};

// Decodes one Snapshot from the JSON text (byte 16 of a file with a header, byte 0 of a
// headerless one). Only whitespace may follow the root object; records and embedded
// values nest at most 127 levels. Refusals are JsonError with line and column.
Snapshot read_snapshot_json(std::string_view json);

// The compact JSON text, without the header.
std::string write_snapshot_json(const Snapshot& snap);

}  // namespace qv
