// The checkpoint: every data file rewritten from memory, then a fresh log.
//
// Every new file is first written and synced under its temporary name; only when all of
// them are complete are they renamed over the old ones, back to back, and the directory
// synced. A failure before that removes the temporary files and leaves memory as it was;
// node locations switch to the new payload heap only once it is in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "core/database.h"
#include "persist/graph_files.h"
#include "persist/snapshot_build.h"
#include "persist/snapshot_file.h"
#include "persist/staged_files.h"
#include "storage/file_io.h"
#include "storage/qvbin.h"

namespace qv {

namespace {

// Documents whose text is longer than this stay JSON text under the qvbin setting.
constexpr size_t kQvbinMaxText = 65536;
// A record of this one byte reads as "no document".
constexpr char kNoValueRecord = static_cast<char>(PayloadStore::kNoValueTag);
// Payload records are gathered into writes of about this size.
constexpr size_t kWriteChunk = size_t{4} << 20;

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// The record a document is rewritten as.
std::string payload_record(const PayloadStore& store, const Node& node, FieldTable& table,
                           bool qvbin) {
  std::optional<std::string> text = payload_json(store, node.payload_offset, node.payload_len);
  if (!text) {
    // Unreadable as a document (tag 1, a qvbin document that does not decode): its bytes
    // are kept as they are, so the node never points into another record. Bytes that
    // cannot even be read become the record that reads as no document.
    std::optional<std::string> raw = store.read(node.payload_offset, node.payload_len);
    return raw ? std::move(*raw) : std::string(1, kNoValueRecord);
  }
  if (!qvbin || text->size() > kQvbinMaxText) return std::move(*text);
  JsonValue v;
  try {
    v = parse_json(*text);
  } catch (const JsonError&) {
    return std::move(*text);  // not JSON: copied unchanged
  }
  std::optional<std::string> doc = qvbin_encode_document(v, table);
  return doc ? std::move(*doc) : std::move(*text);
}

// The new heap, written and synced as payloads.bin.tmp and still open.
struct NewHeap {
  UniqueFd fd;
  uint64_t length = 0;
  FieldTable table;
  absl::flat_hash_map<uint64_t, PayloadLocation> locations;
};

NewHeap write_payload_heap(const Database& db, const std::string& tmp_path) {
  NewHeap heap;
  int fd = ::open(tmp_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw IoError::from_errno(errno);
  heap.fd = UniqueFd(fd);
  // The table only grows, so working on a copy leaves the store's own as it was.
  heap.table = db.payload_store.field_table;
  bool qvbin = db.payload_store.compact_codec;
  heap.locations.reserve(db.nodes.size());

  std::string chunk;
  uint64_t chunk_at = 0;
  auto flush = [&]() {
    if (chunk.empty()) return;
    if (int rc = pwrite_full(fd, chunk.data(), chunk.size(), chunk_at); rc != 0) {
      throw IoError::from_errno(rc < 0 ? EIO : rc);
    }
    chunk_at += chunk.size();
    chunk.clear();
  };
  for (const auto& [id, node] : db.nodes) {
    std::string record = payload_record(db.payload_store, node, heap.table, qvbin);
    if (record.size() > UINT32_MAX) record.assign(1, kNoValueRecord);
    heap.locations.emplace(id, PayloadLocation{heap.length, static_cast<uint32_t>(record.size())});
    heap.length += record.size();
    chunk += record;
    if (chunk.size() >= kWriteChunk) flush();
  }
  flush();
  fsync_or_throw(fd);
  return heap;
}

// Moves wal.log aside, creates the fresh log and installs it, then drops the old writer and
// the old log. When no writer can be installed, every later write is refused, rather than
// acknowledged and lost.
void rotate_log(Database& db, const std::string& dir) {
  std::string wal_path = join(dir, "wal.log");
  std::string old_path = join(dir, "wal.old");
  struct stat st {};
  bool had_log = ::stat(wal_path.c_str(), &st) == 0;
  if (had_log && ::rename(wal_path.c_str(), old_path.c_str()) != 0) {
    throw IoError::from_errno(errno);
  }
  try {
    Wal fresh = Wal::create(wal_path, db.wal_format == 1);
    fresh.sync_level = db.wal_sync;
    db.wal = std::move(fresh);
  } catch (const IoError& e) {
    // The old log's entries are all in the new snapshot; the database cannot log anymore.
    db.wal.reset();
    db.writes_refused = std::string("write-ahead log unavailable: ") + e.what();
    throw;
  }
  if (had_log && ::unlink(old_path.c_str()) != 0) throw IoError::from_errno(errno);
}

}  // namespace

void Database::checkpoint() {
  if (!dir) return;
  if (read_only) throw IoError(IoErrorKind::PermissionDenied, "database is read-only");
  // seam: in paged mode the documents and edges served by the mapped topology are to be
  // merged into the new heap and files (tombstoned ones dropped); until the heap rewrite
  // takes them in, a paged database refuses to checkpoint rather than lose them.
  if (has_topology()) {
    throw IoError(IoErrorKind::Unsupported, "checkpoint of a paged database is not supported");
  }
  const std::string& d = *dir;

  StagedFiles files(d);
  // 1. The payload heap and the field table.
  files.adopt("payloads.bin", "payloads.bin.tmp");
  NewHeap heap = write_payload_heap(*this, join(d, "payloads.bin.tmp"));
  if (payload_store.compact_codec && !heap.table.empty()) {
    std::string table_bytes = FieldTable::write(heap.table.names());
    for (std::string_view name : kFieldTableFileNames) files.stage(name, table_bytes);
  }
  // seam: 2. the file-backed vector stores are compacted into "vectors_{field}.bin.tmp"
  // here once the database holds vector stores.

  // 3. The graph, located in the new heap, and the sorted indexes.
  GraphLists lists = collect_graph_lists(*this, &heap.locations);
  stage_topology_files(files, lists);
  // seam: spatialgrid.bin (when a grid exists), vecidx.bin and bm25.bin are written here by
  // their subsystems.
  stage_field_index_files(files, *this);

  // 4. The snapshot.
  files.stage("snapshot.json",
              encode_snapshot_file(build_snapshot(*this, std::move(lists.dangling))));

  // 5. Everything is on disk under temporary names: switch the files, then memory.
  files.commit();
  std::optional<MappedFile> map;
  if (heap.length > 0) map = MappedFile::map(heap.fd.get(), static_cast<size_t>(heap.length));
  PayloadStore store =
      PayloadStore::over_file(std::move(heap.fd), heap.length, std::move(map), true);
  store.field_table = std::move(heap.table);
  store.compact_codec = payload_store.compact_codec;
  payload_store = std::move(store);
  for (auto& [id, node] : nodes) {
    const PayloadLocation& loc = heap.locations.at(id);
    node.payload_offset = loc.offset;
    node.payload_len = loc.length;
  }
  // Slugs of endpoints that now have a document, or no edge, are no longer needed.
  for (auto it = endpoint_slugs.begin(); it != endpoint_slugs.end();) {
    uint64_t id = it->first;
    bool needed =
        !nodes.contains(id) && (adjacency.forward.contains(id) || adjacency.reverse.contains(id));
    if (needed) {
      ++it;
    } else {
      endpoint_slugs.erase(it++);
    }
  }

  // 6. The log.
  rotate_log(*this, d);
  // seam: gin.bin and search.bin are saved here (errors dropped) by the text subsystem.
  shrink_node_map();
}

}  // namespace qv
