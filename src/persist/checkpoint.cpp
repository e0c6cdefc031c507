// The checkpoint: every data file rewritten from memory, then a fresh log.
//
// All new files, the new empty "wal.log" among them, form one set committed by a marker
// (staged_files.h): a crash before the marker leaves the old state whole, a crash after it
// leaves a set that the next open completes. So the snapshot, the files it points into and
// the log it folded in change together, and a replay never applies an entry twice. Memory
// switches to the new payload heap and log writer once the marker is on disk.
//
// A paged database is checkpointed whole: the documents and edges that only its mapped
// topology files hold are merged into the new heap and files, those removed or unlinked since
// the open are left out, and once the marker is down the database maps the new files and
// drops from memory what they now hold, so it stays paged.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/crc32.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "common/seahash.h"
#include "core/database.h"
#include "persist/graph_files.h"
#include "persist/snapshot_build.h"
#include "persist/snapshot_file.h"
#include "persist/staged_files.h"
#include "persist/vecidx_file.h"
#include "persist/text_index_files.h"
#include "storage/file_io.h"
#include "storage/qvbin.h"
#include "storage/vecstore.h"
#include "storage/wal.h"
#include "text/bm25_file.h"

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

// Whether the value holds a float that may stand for an integer literal too large for 64
// bits: integral and at least 2^63 in magnitude (a float literal such as 1e19 too, which
// the text check below tells apart).
bool has_widened_integer(const JsonValue& v) {
  if (v.is_f64()) {
    double x = v.as_f64();
    return std::abs(x) >= 9223372036854775808.0 && std::trunc(x) == x;
  }
  if (v.is_array()) {
    for (const JsonValue& item : v.as_array()) {
      if (has_widened_integer(item)) return true;
    }
  } else if (v.is_object()) {
    for (const auto& [name, member] : v.as_object()) {
      if (has_widened_integer(member)) return true;
    }
  }
  return false;
}

// Whether the JSON text holds an integer literal (no '.', 'e' or 'E') of 19 digits or more:
// only such a literal can have been widened to a float when parsed.
bool has_long_integer_literal(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t digits = 0;
    bool integral = true;
    for (; i < text.size(); ++i) {
      char d = text[i];
      if (d >= '0' && d <= '9') {
        ++digits;
      } else if (d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-') {
        integral = integral && d == '-' && digits == 0;
      } else {
        break;
      }
    }
    if (integral && digits >= 19) return true;
    --i;
  }
  return false;
}

// The record a document stored at `offset`/`length` is rewritten as.
std::string payload_record(const PayloadStore& store, uint64_t offset, uint32_t length,
                           FieldTable& table, bool qvbin) {
  std::optional<std::string> text = payload_json(store, offset, length);
  if (!text) {
    // Unreadable as a document (tag 1, a qvbin document that does not decode): its bytes
    // are kept as they are, so the node never points into another record. Bytes that
    // cannot even be read become the record that reads as no document.
    std::optional<std::string> raw = store.read(offset, length);
    return raw ? std::move(*raw) : std::string(1, kNoValueRecord);
  }
  // What stays text is kept behind its check. Bytes that cannot be a document are copied
  // unchanged: a check over them would make damage pass for a document.
  auto as_text = [&]() {
    if (!looks_like_object_text(*text)) return std::move(*text);
    return checked_text_record(*text);
  };
  if (!qvbin || text->size() > kQvbinMaxText) return as_text();
  JsonValue v;
  try {
    v = parse_json(*text);
  } catch (const JsonError&) {
    return std::move(*text);  // not JSON: copied unchanged
  }
  // The binary form holds an integer outside the 64-bit ranges as the nearest double; the
  // text keeps its digits. (A float literal such as 1e21 has no digits to keep.)
  if (has_widened_integer(v) && has_long_integer_literal(*text)) return as_text();
  std::optional<std::string> doc = qvbin_encode_document(v, table);
  return doc ? std::move(*doc) : as_text();
}

// The new heap, written and synced as payloads.bin.tmp and still open.
struct NewHeap {
  UniqueFd fd;
  uint64_t length = 0;
  FieldTable table;
};

// The order the documents go into the heap: each collection's members in member order,
// then the nodes of no collection in id order. The node files list nodes by id; an open
// lists a collection's members in the order their documents lie in the heap, so the member
// order a running database has is the one it has after a reopen.
std::vector<size_t> heap_order(const Database& db, const std::vector<TopoNode>& nodes) {
  absl::flat_hash_map<uint64_t, size_t> at;
  at.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) at.emplace(nodes[i].id, i);
  std::vector<size_t> order;
  order.reserve(nodes.size());
  std::vector<bool> placed(nodes.size(), false);
  absl::flat_hash_set<uint64_t> listed;
  const std::string* last = nullptr;
  for (const TopoNode& n : nodes) {
    if (n.collection.empty() || (last != nullptr && *last == n.collection)) continue;
    last = &n.collection;
    const uint64_t cid = seahash(n.collection);
    if (!listed.insert(cid).second) continue;
    for (uint64_t id : db.collection_members(cid).value_or(std::vector<uint64_t>{})) {
      auto it = at.find(id);
      if (it == at.end() || placed[it->second]) continue;
      placed[it->second] = true;
      order.push_back(it->second);
    }
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!placed[i]) order.push_back(i);
  }
  return order;
}

// Writes the document of every node of `nodes` (the node table's, and in paged mode the
// mapped topology's) into the new heap, in heap_order, and points each of them at its new
// record.
NewHeap write_payload_heap(const Database& db, std::vector<TopoNode>& nodes, UniqueFd fd) {
  NewHeap heap;
  heap.fd = std::move(fd);
  int raw = heap.fd.get();
  // The table only grows, so working on a copy leaves the store's own as it was.
  heap.table = db.payload_store.field_table;
  bool qvbin = db.payload_store.compact_codec;

  std::string chunk;
  uint64_t chunk_at = 0;
  auto flush = [&]() {
    if (chunk.empty()) return;
    if (int rc = pwrite_full(raw, chunk.data(), chunk.size(), chunk_at); rc != 0) {
      throw IoError::from_errno(rc < 0 ? EIO : rc);
    }
    chunk_at += chunk.size();
    chunk.clear();
  };
  for (size_t i : heap_order(db, nodes)) {
    TopoNode& node = nodes[i];
    std::string record =
        payload_record(db.payload_store, node.payload_offset, node.payload_len, heap.table, qvbin);
    if (record.size() > UINT32_MAX) record.assign(1, kNoValueRecord);
    node.payload_offset = heap.length;
    node.payload_len = static_cast<uint32_t>(record.size());
    heap.length += record.size();
    chunk += record;
    if (chunk.size() >= kWriteChunk) flush();
  }
  flush();
  fsync_or_throw(raw);
  return heap;
}

// The mapped topology of the staged files, opened before the commit so that a failure to
// map them fails the checkpoint while nothing has changed yet. The maps stay valid when the
// files are renamed into place.
Topology open_staged_topology(const std::string& dir) {
  return Topology::open([&](std::string_view name) {
    return join(dir, std::string(name) + std::string(kTmpSuffix));
  });
}

// After a paged checkpoint the new files hold every document and every edge between
// documents: the node table, the member lists and the tombstones of the old files are
// emptied, and the adjacency keeps only the edges the files cannot hold (an endpoint without
// a document), as an open of the new files would leave it.
void adopt_new_topology(Database& db, Topology topology, const std::vector<TopoNode>& written) {
  absl::flat_hash_set<uint64_t> in_files;
  in_files.reserve(written.size());
  for (const TopoNode& t : written) in_files.insert(t.id);

  db.topology = std::move(topology);
  db.topology_tombstones = TopologyTombstones{};
  db.dropped_topology_collections.clear();
  db.note_graph_change();
  db.nodes.clear();
  db.collections.clear();
  db.collection_names_by_id.clear();
  db.foreign_members.clear();

  Adjacency& adj = db.adjacency;
  absl::flat_hash_set<uint32_t> moved_meta;
  auto drop_moved = [&](absl::flat_hash_map<uint64_t, std::vector<Edge>>& lists, bool forward) {
    for (auto it = lists.begin(); it != lists.end();) {
      if (in_files.contains(it->first)) {
        std::erase_if(it->second, [&](const Edge& e) {
          if (!in_files.contains(e.peer)) return false;
          if (forward && e.meta != kNoEdgeMeta && e.has_store_meta()) moved_meta.insert(e.meta);
          return true;
        });
      }
      if (it->second.empty()) {
        lists.erase(it++);
      } else {
        ++it;
      }
    }
  };
  drop_moved(adj.forward, true);
  drop_moved(adj.reverse, false);
  // A key that named a moved edge would otherwise update metadata no edge refers to.
  absl::erase_if(adj.key_index, [&](const auto& entry) {
    return in_files.contains(std::get<0>(entry.first)) && moved_meta.contains(entry.second);
  });
}

// A name no other log of any directory carries: an older copy of wal.log put back never
// begins with it.
std::string new_log_name() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
}

// The new log, empty, as "wal.log.tmp" in the set: it replaces "wal.log" together with the
// snapshot that holds what the old log held. The writer appends to that same file once it
// is renamed.
// It begins with a LogStart frame naming it, the name the snapshot records.
Wal stage_new_log(StagedFiles& files, const Database& db, const std::string& name) {
  std::string tmp_path = join(files.dir(), "wal.log.tmp");
  // A left-over file of 8 bytes or more would be kept as it is.
  if (::unlink(tmp_path.c_str()) != 0 && errno != ENOENT) throw IoError::from_errno(errno);
  files.adopt("wal.log");
  // The file is synced here; its name by the commit marker, which syncs the directory
  // before it is written.
  Wal fresh = Wal::create(tmp_path, db.wal_format == 1, open_wal_file, false, name);
  fresh.sync_level = db.wal_sync;
  return fresh;
}

}  // namespace

void Database::checkpoint() {
  if (read_only) throw IoError(IoErrorKind::PermissionDenied, "database is read-only");
  if (!dir) return;
  const std::string& d = *dir;
  // An earlier checkpoint that failed after its commit point is finished first: its marker
  // must not outlive it beside the temporary files of this one.
  if (commit_pending(d)) recover_staged_files(d);
  // The graphs are written as they stand: a bulk scope's vectors go in first.
  flush_pending_vectors();

  if (log_lost) {
    // The user accepts the loss: whatever bytes stand in the log's place are set aside
    // (never replayed, never destroyed) before the new log replaces them.
    std::string log = join(d, "wal.log");
    struct stat st {};
    if (::stat(log.c_str(), &st) == 0 && st.st_size > 0) {
      std::string side = set_aside_wal_bytes(log, 0, static_cast<uint64_t>(st.st_size));
      std::fprintf(stderr, "quorvel: the %llu bytes that stood in `%s` are kept in `%s`.\n",
                   static_cast<unsigned long long>(st.st_size), log.c_str(), side.c_str());
    }
  }

  StagedFiles files(d);
  // 1. The graph: every document (in paged mode those only the mapped files hold as well,
  // less the removed ones) and every edge, as they are now.
  GraphLists lists = collect_graph_lists(*this);
  // 2. The payload heap, which relocates every listed node, and the field table.
  NewHeap heap = write_payload_heap(*this, lists.nodes, files.create("payloads.bin"));
  if (payload_store.compact_codec && !heap.table.empty()) {
    std::string table_bytes = FieldTable::write(heap.table.names());
    for (std::string_view name : kFieldTableFileNames) files.stage(name, table_bytes);
  }
  // 3. Every vector store, compacted (superseded and removed records gone) into its file.
  // A store kept in memory (its file could not be opened) gets its file here too: the
  // snapshot records no vectors of its own.
  for (const auto& [field, store] : vector_stores) {
    files.stage(vector_file_name(field), store.compacted_bytes());
  }

  // 4. The graph files, located in the new heap, and the sorted indexes.
  stage_topology_files(files, lists);
  std::optional<Topology> paged;
  if (has_topology()) paged = open_staged_topology(d);
  stage_field_index_files(files, *this);
  // The text index files (gin.bin, search.bin, bm25.bin and its postings) commit with the
  // snapshot they describe.
  std::vector<std::string> bm25_attach = stage_text_index_files(files, *this);
  // The spatial grid of exactly the documents written here, freshly built so that the file
  // holds nothing of an earlier one.
  {
    std::string grid_bytes;
    SpatialGrid::build(collect_spatial_entries()).write(grid_bytes);
    files.stage("spatialgrid.bin", grid_bytes);
  }
  // Nothing can rebuild vecidx.bin: it is kept while it describes the vectors, else trimmed
  // to the entries still in use or removed.
  stage_vector_index_file(files, *this);

  // 5. The snapshot and the new log.
  Snapshot snap = build_snapshot(*this, std::move(lists.dangling));
  snap.wal_start = new_log_name();
  std::vector<SnapFileCheck>& checks = snap.file_checks.emplace();
  for (const StagedFiles::Staged& f : files.staged()) checks.push_back({f.name, f.bytes, f.crc32});
  // Postings files the set keeps as they are (written by an earlier set) are recorded too.
  for (const auto& [field, index] : bm25_indexes) {
    std::optional<std::string> name = bm25_postings_file_name(field);
    if (!name || std::ranges::any_of(checks, [&](const SnapFileCheck& c) { return c.name == *name; })) {
      continue;
    }
    try {
      std::string bytes = read_whole_file(join(d, *name));
      checks.push_back({*name, bytes.size(), crc32_ieee(bytes)});
    } catch (const IoError&) {
      // Not on disk: the open rebuilds the index.
    }
  }
  files.stage("snapshot.json", encode_snapshot_file(snap));
  Wal fresh_log = stage_new_log(files, *this, *snap.wal_start);

  // 6. The commit point. Before it nothing has changed, on disk or in memory.
  files.commit_marker();

  // 7. Memory follows the committed set: the new heap, the new locations (or, paged, the new
  // topology files), the new writer.
  std::optional<MappedFile> map;
  if (heap.length > 0) map = MappedFile::map(heap.fd.get(), static_cast<size_t>(heap.length));
  PayloadStore store =
      PayloadStore::over_file(std::move(heap.fd), heap.length, std::move(map), true);
  store.field_table = std::move(heap.table);
  store.compact_codec = payload_store.compact_codec;
  payload_store = std::move(store);
  if (paged) {
    adopt_new_topology(*this, std::move(*paged), lists.nodes);
  } else {
    // Without a topology the lists hold exactly the node table.
    for (const TopoNode& t : lists.nodes) {
      Node& node = nodes.at(t.id);
      node.payload_offset = t.payload_offset;
      node.payload_len = t.payload_len;
    }
  }
  // Slugs of endpoints that now have a document, or no edge, are no longer needed.
  for (auto it = endpoint_slugs.begin(); it != endpoint_slugs.end();) {
    uint64_t id = it->first;
    bool needed =
        !has_node(id) && (adjacency.forward.contains(id) || adjacency.reverse.contains(id));
    if (needed) {
      ++it;
    } else {
      endpoint_slugs.erase(it++);
    }
  }
  // The writer appends to the new log's file under either name: a failure of the renames
  // below leaves it to the next open, which renames that same file into place.
  wal = std::move(fresh_log);
  if (log_lost) {
    log_lost = 0;
    writes_refused.clear();
  }

  // 8. The renames. A failure is reported, but the checkpoint stands.
  files.apply();
  if (vecidx_file_entries != 0) vecidx_file_entries = compact_vector_indexes.size();
  // The stores follow their compacted files.
  for (auto& [field, store] : vector_stores) {
    try {
      store = VectorStore::open(d, field);
    } catch (const IoError&) {
      // The old store still holds every vector; the next checkpoint tries again.
    }
  }
  attach_bm25_postings(*this, bm25_attach);
  shrink_node_map();
}

}  // namespace qv
