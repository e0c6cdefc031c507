// The engine's database object: what one open `DB` holds. Every read and write of
// documents, edges, vectors and the catalog goes through it.
#pragma once

#include <cstdint>

namespace qv {

class Database {
 public:
  // The empty in-memory database: no directory, no files, no lock, no log writer.
  // It never fails. The open paths fill in the settings, stores and log writer.
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() = default;

  // seam: the node table, payload store, adjacency, catalog and indexes arrive
  // with the document and edge work; the directory, lock and log with open.
  int32_t lock_fd = -1;
  uint64_t checkpoint_wal_bytes = 67108864;
  uint64_t checkpoint_node_count = 200000;
  uint8_t checkpoint_mode = 0;
};

}  // namespace qv
