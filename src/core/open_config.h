// The open settings of a database directory: two checkpoint thresholds and the mode bytes
// that the Python entry points pass to Database::open. A plain value, read during the open
// and not kept; the fields that outlive it are copied into the Database.
#pragma once

#include <cstdint>

namespace qv {

struct OpenConfig {
  // wal.log larger than this (bytes) makes the after-write hook checkpoint.
  uint64_t checkpoint_wal_bytes = 67108864;
  // With a paged topology attached, this many in-memory nodes make the hook checkpoint.
  uint64_t checkpoint_node_count = 200000;
  // 2 turns the size-triggered checkpoint on; any other value leaves it off.
  uint8_t checkpoint_mode = 2;
  uint8_t sync_disabled = 0;
  // Edge metadata in "edge_meta.bin" instead of memory.
  uint8_t edge_meta_on_disk = 1;
  // No lock, no log writer, nothing on disk created or changed.
  uint8_t read_only = 0;
  // Form of a wal.log the open has to create: 1 binary, 0 JSON.
  uint8_t binary_wal = 1;
  uint8_t checkpoint_on_drop = 0;
  // The checkpoint re-encodes JSON payloads as qvbin documents.
  uint8_t qvbin_payloads = 1;
  // Serve the graph from the mapped topology files when the directory has them.
  uint8_t paged = 0;

  // The settings of DB(path), open_read_only and open_paged.
  static OpenConfig for_path() { return {}; }
  static OpenConfig for_read_only() {
    OpenConfig c;
    c.read_only = 1;
    return c;
  }
  static OpenConfig for_paged() {
    OpenConfig c;
    c.paged = 1;
    return c;
  }
};

}  // namespace qv
