// Opening a database directory: the writer's lock, snapshot.json, the payload file and its
// field table, the graph, the log replay and the new log writer.
//
// A read-only open touches nothing on disk: files are opened read-only, nothing is created,
// truncated or renamed, and what the replay and the rebuilds produce stays in memory. A
// checkpoint that a crash interrupted after its commit point is completed by the next
// writable open; until then a read-only open reads the state it committed through its marker
// (CommittedFiles), and ignores the files of one that had not committed.
//
// A read-only open takes no lock, so a writer may checkpoint while it reads. Each file is
// held open from its first read, and once everything is read the open checks that neither
// the marker nor any file it read has changed since; when one has, the files may belong to
// two checkpoints (or be a later set's half-written ".tmp"), and the open starts over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/errors.h"
#include "core/database.h"
#include "core/list_routines.h"
#include "core/wal_replay.h"
#include "core/writer_lock.h"
#include "geo/spatial_grid_file.h"
#include "persist/file_checks.h"
#include "persist/graph_files.h"
#include "persist/rebuild.h"
#include "persist/snapshot_build.h"
#include "persist/snapshot_file.h"
#include "persist/staged_files.h"
#include "persist/text_index_files.h"
#include "persist/vecidx_file.h"
#include "storage/edge_meta_store.h"
#include "storage/fieldstore.h"
#include "storage/file_io.h"
#include "storage/qvbin.h"
#include "storage/topology.h"
#include "storage/vecstore.h"
#include "storage/wal_file.h"
#include "storage/wal_reader.h"
#include "text/bm25_file.h"
#include "text/gin_file.h"
#include "text/search_file.h"

namespace qv {

namespace {

// A snapshot.json above this size is rewritten at open with the graph in topology files,
// so that later opens parse a small JSON text.
constexpr uint64_t kLargeSnapshotBytes = 524288000;

// The size of a file; none when it does not exist (or cannot be examined).
std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// The directory that holds `path`.
std::string parent_of(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p with mode 0o777 (before the umask). Each directory it creates is synced into its
// parent, so that a power loss cannot take away a directory whose log acknowledged writes.
void create_directories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw IoError::from_errno(ENOTDIR);
  }
  size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0) create_directories(path.substr(0, slash));
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST) return;
    throw IoError::from_errno(errno);
  }
  sync_directory(parent_of(path));
}

// Attempts of a read-only open that a writer's checkpoint keeps overtaking before it gives up.
constexpr int kReadOnlyAttempts = 20;

std::optional<Snapshot> read_snapshot(CommittedFiles& files) {
  std::optional<std::string> path = files.path("snapshot.json");
  if (!path) return std::nullopt;
  try {
    return read_snapshot_file(*path);
  } catch (const JsonError& e) {
    // Opening without it would let the next checkpoint replace the catalog and index
    // records it holds with nothing.
    throw IoError(IoErrorKind::InvalidData, std::string("parsing snapshot: ") + e.what());
  }
}

// Whether the directory holds files only a checkpoint writes, which a snapshot describes.
// ("payloads.bin" alone is not one: the log's puts append to it before any checkpoint.)
bool holds_checkpoint_files(CommittedFiles& files) {
  for (std::string_view name : kTopologyFileNames) {
    if (files.exists(name)) return true;
  }
  for (std::string_view name : kFieldTableFileNames) {
    if (files.exists(name)) return true;
  }
  return files.exists("spatialgrid.bin");
}

void install_payload_file(Database& db, CommittedFiles& files, bool points_into_file,
                          bool read_only) {
  std::optional<uint64_t> size = files.size("payloads.bin");
  std::optional<std::string> path = files.path("payloads.bin");
  if (points_into_file && size && path) {
    db.payload_store = map_file_readonly(*path, *size, !read_only);
    return;
  }
  if (read_only) {
    db.payload_store = PayloadStore();  // what the replay appends stays in memory
    return;
  }
  db.payload_store = open_rw_data_file(files.shown_path("payloads.bin"));
}

// The first copy of the field table that reads; an unreadable copy is passed over like a
// damaged one.
std::optional<FieldTable> load_field_table(CommittedFiles& files) {
  for (std::string_view name : kFieldTableFileNames) {
    std::optional<std::string> path = files.path(name);
    if (!path) continue;
    std::string bytes;
    try {
      bytes = read_whole_file(*path);
    } catch (const IoError&) {
      continue;
    }
    if (std::optional<FieldTable> t = FieldTable::read(bytes)) return t;
  }
  return std::nullopt;
}

void open_spatial_grid(Database& db, CommittedFiles& files, const FileChecks& checks,
                       bool may_load) {
  if (may_load) {
    std::optional<std::string> path = files.path("spatialgrid.bin");
    // A grid that is not the one the checkpoint wrote is built again from the documents.
    if (path && !checks.file_intact("spatialgrid.bin", *path)) path.reset();
    if (path) {
      if (std::optional<SpatialGrid> grid = load_spatial_grid_file(*path)) {
        // Documents the node table holds beside the files (none after a clean replay); the
        // files' own are in the grid already, and walking their records would read them all.
        grid->overlay_entries(db.node_table_spatial_entries());
        db.spatial_grid = std::move(*grid);
        return;
      }
    }
  }
  db.rebuild_spatial_grid();
}

// Rewrites a large snapshot with the graph in topology files. The payloads it held were
// appended to payloads.bin by the rebuild: that file is synced before the snapshot that
// points into it is written. Failures are dropped: the old snapshot stays valid.
// The new snapshot keeps the old one's record of how its log begins.
void convert_large_snapshot(Database& db, const std::string& dir,
                            const std::optional<std::string>& wal_start) {
  try {
    if (db.payload_store.file_backed()) fsync_or_throw(db.payload_store.fd());
    GraphLists lists = collect_graph_lists(db, nullptr);
    StagedFiles files(dir);
    stage_topology_files(files, lists);
    Snapshot snap = build_snapshot(db, std::move(lists.dangling));
    snap.wal_start = wal_start;
    files.stage("snapshot.json", encode_snapshot_file(snap));
    files.commit();
  } catch (const IoError&) {
  }
}

// A paged open serves the sorted indexes the snapshot restored from their "fieldidx_" files,
// written by the same checkpoint, and drops the in-memory copies. A file that is missing or
// not ours leaves the in-memory index in place.
void attach_field_index_files(Database& db, CommittedFiles& files, const FileChecks& checks) {
  std::vector<SortedIndexId> pairs;
  pairs.reserve(db.btree_indexes.size());
  for (const auto& [key, index] : db.btree_indexes) pairs.push_back(key);
  for (SortedIndexId& key : pairs) {
    std::string name = field_index_file_name(key.first, key.second);
    std::optional<std::string> path = files.path(name);
    // A damaged file is passed over like a missing one: the snapshot's copy serves.
    if (!path || !checks.file_intact(name, *path)) continue;
    std::optional<FieldIndexFile> file;
    try {
      file = FieldIndexFile::open(*path);
    } catch (const IoError&) {
      continue;
    }
    if (!file) continue;
    db.btree_indexes.erase(key);
    db.field_index_files.insert_or_assign(std::move(key), std::move(*file));
  }
}

// Whether the text index files the checkpoint recorded still hold what it wrote; when one
// does not, every text index is built again from the documents.
bool text_index_files_intact(CommittedFiles& files, const FileChecks& checks) {
  for (const SnapFileCheck& rec : checks.records()) {
    std::string_view n = rec.name;
    bool text = n == kGinFileName || n == kSearchFileName || n == kBm25FileName ||
                (n.starts_with("bm25_") && n.ends_with(".postings"));
    if (!text) continue;
    std::optional<std::string> path = files.path(n);
    if (!path || !checks.file_intact(n, *path)) return false;
  }
  return true;
}

// The "vectors_{field}.bin" files of the committed state become the fields' stores: a
// writable open appends to them, a read-only one keeps a copy in memory and leaves them be.
void open_vector_files(Database& db, const std::string& dir, CommittedFiles& files,
                       const FileChecks& checks, bool checkpointed) {
  // Vectors exist nowhere else: a file the checkpoint wrote must still hold what it wrote.
  for (const SnapFileCheck& rec : checks.records()) {
    if (!parse_vector_file_name(rec.name)) continue;
    std::optional<std::string> path = files.path(rec.name);
    if (!path) {
      throw IoError(IoErrorKind::NotFound,
                    rec.name + " is missing but snapshot.json lists its vectors");
    }
    checks.require_prefix(rec.name, *path);
  }
  std::vector<std::string> fields;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // A committed set not yet renamed into place still names its files by their final names.
    if (name.ends_with(".tmp")) name.resize(name.size() - 4);
    std::optional<std::string> field = parse_vector_file_name(name);
    if (!field || vector_file_name(*field) != name) continue;
    if (std::find(fields.begin(), fields.end(), *field) == fields.end()) fields.push_back(*field);
  }
  for (const std::string& field : fields) {
    if (db.vector_stores.contains(field)) continue;
    std::optional<std::string> path = files.path(vector_file_name(field));
    if (!path) continue;
    // Records past the checkpoint's were appended after their log entries, which the replay
    // puts again. Read from the file, they would outlive entries a damaged log no longer
    // holds: a vector from after the point where the replay stopped, beside a state from
    // before it. A checkpoint records every vector file it keeps, so a file it does not list
    // was begun after it and is the log's alone, as every file is before the first
    // checkpoint. Only a snapshot without records (written by an open that rewrote a large
    // one) leaves the file to be read whole.
    std::optional<uint64_t> kept;
    if (const SnapFileCheck* rec = checks.find(vector_file_name(field))) {
      kept = rec->bytes;
    } else if (!checkpointed || !checks.records().empty()) {
      kept = 0;
    }
    if (db.read_only) {
      if (!kept) {
        db.vector_stores.emplace(field, VectorStore::copy_of_file(*path));
        continue;
      }
      std::string bytes = read_whole_file(*path);
      bytes.resize(std::min<uint64_t>(bytes.size(), *kept));
      db.vector_stores.emplace(
          field, VectorStore::copy_of_bytes(std::span<const uint8_t>(
                     reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
      continue;
    }
    if (kept && file_size(*path).value_or(0) > *kept &&
        ::truncate(path->c_str(), static_cast<off_t>(*kept)) != 0) {
      throw IoError::from_errno(errno);
    }
    try {
      db.vector_stores.emplace(field, VectorStore::open(dir, field));
    } catch (const IoError&) {
      // Unreadable: the field starts empty in memory; the log still replays into it.
      db.vector_stores.emplace(field, VectorStore::in_memory());
    }
  }
}

// When the checkpoint recorded how its log begins (`wal_start`): what became of the log at
// `log` (none when the state has no wal.log) if it does not begin so; none when it does,
// whatever follows (no write since the checkpoint, or the writes since).
std::optional<std::string> lost_log(const std::optional<std::string>& log,
                                    const std::string& wal_start) {
  if (!log) return "is missing";
  std::optional<uint64_t> size = file_size(*log);
  if (size && *size == 0) return "is empty";
  if (read_log_start(*log) == wal_start) return std::nullopt;
  return "does not begin as the log the last checkpoint started (it is zeroed or corrupted at "
         "its start, or another log stands in its place)";
}

// Everything an open reads, read from `files`; `lock` (or -1) passes to the database.
std::unique_ptr<Database> load_directory(const std::string& dir, CommittedFiles& files,
                                         const OpenConfig& config, int lock) {
  bool read_only = config.read_only != 0;
  auto db = std::make_unique<Database>();
  db->lock_fd.reset(lock);
  db->dir = dir;
  db->read_only = read_only ? 1 : 0;
  if (config.edge_meta_on_disk && !read_only) db->adjacency = EdgeMetaStore::open(dir);

  bool large_snapshot = files.size("snapshot.json").value_or(0) > kLargeSnapshotBytes;
  std::optional<Snapshot> snap = read_snapshot(files);
  const bool checkpointed = snap.has_value();
  const std::optional<std::string> wal_start = snap ? snap->wal_start : std::nullopt;
  if (!snap && holds_checkpoint_files(files)) {
    // Without it the tables, indexes and vector columns would be gone without a word, and
    // the next checkpoint would make that final.
    throw IoError(IoErrorKind::NotFound,
                  "snapshot.json is missing but the directory holds the files of a checkpoint");
  }
  FileChecks checks;
  if (snap && snap->file_checks) checks = FileChecks(std::move(*snap->file_checks));
  checks.set_paths([&files](std::string_view name) { return files.path(name); });
  bool nodes_file = !snap && files.exists("nodes.bin");

  if (snap && snap->is_disk_backed && !files.exists("payloads.bin")) {
    throw IoError(IoErrorKind::NotFound,
                  "payloads.bin is missing but snapshot.json points into it");
  }
  install_payload_file(*db, files, snap ? snap->is_disk_backed : nodes_file, read_only);
  db->payload_store.compact_codec = config.qvbin_payloads != 0;
  if (std::optional<FieldTable> t = load_field_table(files)) {
    db->payload_store.field_table = std::move(*t);
  }

  db->checkpoint_wal_bytes = config.checkpoint_wal_bytes;
  db->checkpoint_node_count = config.checkpoint_node_count;
  db->checkpoint_mode = config.checkpoint_mode;
  db->sync_disabled = config.sync_disabled;
  db->checkpoint_on_drop = config.checkpoint_on_drop;

  SnapshotIndexState index_state;
  bool paged_topology =
      snap && config.paged && files.exists("nodes.bin") && files.exists("collections.bin");
  if (paged_topology) {
    // The graph stays in the mapped files; only what the snapshot lists besides it (schemas,
    // index records, edges without documents) comes into memory.
    db->topology = Topology::open(
        [&](std::string_view name) { return files.path(name).value_or(files.shown_path(name)); },
        [&] {
          std::optional<std::string> path = files.path("spatial.bin");
          return checks.find("spatial.bin") != nullptr && path &&
                 !checks.file_intact("spatial.bin", *path);
        });
    // Every file the checkpoint wrote must be there at its length. The dictionary, read
    // whole by the open, is compared whole now; the other files at their first read, so that
    // the open reads no more than it needs (the slugs are checked one by one against the
    // node ids instead). The spatial summaries are derived from the documents when their file
    // is damaged.
    for (std::string_view name : kTopologyFileNames) {
      const SnapFileCheck* rec = checks.find(name);
      if (rec == nullptr) continue;
      std::optional<uint64_t> size = files.size(name);
      if (name == "spatial.bin") {
        if (size && *size != rec->bytes) db->topology->set_aside_spatial_file();
        if (size && *size == rec->bytes) db->topology->check_at_first_read(name, rec->crc32);
        continue;
      }
      if (!size) throw IoError(IoErrorKind::NotFound, fmt::format("{} is missing", name));
      if (*size != rec->bytes) {
        checks.refuse(name, fmt::format("it holds {} bytes where the checkpoint wrote {}",
                                        *size, rec->bytes));
      }
      if (name == "dict.bin") {
        std::optional<std::string> path = files.path(name);
        if (path && !checks.file_intact(name, *path)) {
          checks.refuse(name, "its bytes fail their checksum");
        }
      } else if (name != "slugs.bin") {
        db->topology->check_at_first_read(name, rec->crc32);
      }
    }
    index_state = restore_from_snapshot(*db, std::move(*snap), false);
    snap.reset();
    attach_field_index_files(*db, files, checks);
    if (std::optional<std::string> vecidx = files.path(kVecidxFileName)) {
      // Nothing can rebuild it.
      if (!checks.file_intact(kVecidxFileName, *vecidx)) {
        throw IoError(IoErrorKind::InvalidData,
                      std::string(kVecidxFileName) + " is damaged: its bytes fail their checksum");
      }
      read_vector_index_file(*db, *vecidx);
    }
  } else if (snap) {
    bool in_files = snap->topology_in_files;
    index_state = restore_from_snapshot(*db, std::move(*snap), !in_files);
    snap.reset();
    if (in_files) load_topology_files(*db, files, checks);
  } else if (nodes_file) {
    try {
      load_topology_files(*db, files, checks);
    } catch (const IoError&) {
      // Without a snapshot the topology files are a best effort.
    }
  }
  db->vecidx_seen_at_open = files.exists(kVecidxFileName) ? 1 : 0;
  open_vector_files(*db, dir, files, checks, checkpointed);

  std::string wal_path = files.shown_path("wal.log");
  std::optional<std::string> log = files.path("wal.log");
  std::optional<std::string> lost = wal_start ? lost_log(log, *wal_start) : std::nullopt;
  if (lost && !read_only && !config.paged) {
    // Opening on would answer without the writes the log held, and the next checkpoint would
    // make that final.
    throw IoError(IoErrorKind::NotFound,
                  fmt::format("wal.log {}: the writes made since the last checkpoint are "
                              "logged there. Put the log back, or open the directory "
                              "read-only or paged to read the checkpoint's state",
                              *lost));
  }
  // A read-only open racing a writer's checkpoint may have met the new snapshot beside the
  // old log: it starts over (any error does, once the files changed) and says nothing.
  if (lost && read_only && !files.unchanged()) {
    throw IoError(IoErrorKind::WouldBlock, "a checkpoint replaced the files being read");
  }

  if (large_snapshot && !read_only) convert_large_snapshot(*db, dir, wal_start);

  std::optional<WalReplayReport> replay;
  if (lost) {
    // As after a damaged frame: the open answers from what it can trust, and says so.
    std::fprintf(stderr,
                 "quorvel: WAL at `%s` %s — any write made since the last checkpoint is "
                 "lost; answering from the checkpoint.\n",
                 wal_path.c_str(), lost->c_str());
  } else if (log) {
    replay = replay_wal(*db, *log, wal_path);
  }
  db->adjacency.meta.remap();
  if (!read_only && lost) {
    // Starting a log here would make the checkpoint's state the directory's without a word
    // at the next open: the loss is the user's to accept.
    db->log_lost = 1;
    db->wal_format = config.binary_wal != 0 ? 1 : 0;
    db->writes_refused = fmt::format(
        "wal.log {}: the writes made since the last checkpoint are lost, and this open "
        "answers without them. Writes are refused until compact() accepts the loss",
        *lost);
  } else if (!read_only) {
    start_wal(*db, wal_path, config.binary_wal != 0, replay);
    db->wal_format = db->wal->binary() ? 1 : 0;
    db->wal->sync_level = db->wal_sync;
  }

  // A writable database commits its BM25 files after each rebuild; a read-only one keeps
  // rebuilt postings in memory.
  if (!read_only) db->bm25_files_saver = commit_bm25_files;
  // Stale indexes are rebuilt only now, when the graph and the replayed log are in place.
  rebuild_stale_indexes(*db, index_state);
  // The text indexes: loaded through `files` when the replay changed no document, else
  // rebuilt (a deletion the marker lists reads as absent, so the index is rebuilt).
  open_text_indexes(*db, files,
                    (replay && replay->nodes_changed) || !text_index_files_intact(files, checks));
  open_hnsw_indexes(*db, index_state, replay && replay->nodes_changed);
  // The spatial grid: a paged graph that the replay left as the checkpoint wrote it reads
  // "spatialgrid.bin" in place; otherwise, or when that file is missing or damaged, the
  // grid is rebuilt in memory (a read-only open too; nothing is saved here). Each index file
  // is read through `files`, and a read-only open saves none of them.
  open_spatial_grid(*db, files, checks, db->topology.has_value() && !(replay && replay->nodes_changed));

  db->checkpoint_runner = [](Database& d) { d.checkpoint(); };
  return db;
}

}  // namespace

std::unique_ptr<Database> Database::open(const std::string& dir, const OpenConfig& config) {
  if (config.read_only == 0) {
    create_directories(dir);
    int lock = take_writer_lock(dir);
    try {
      // A checkpoint that a crash interrupted: completed when it had committed, else its
      // temporary files removed. Either way the files below belong to one state.
      recover_staged_files(dir);
    } catch (const IoError&) {
      release_writer_lock(lock);
      throw;
    }
    CommittedFiles files = CommittedFiles::final_names(dir);
    return load_directory(dir, files, config, lock);
  }

  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw IoError::from_errno(errno);
  if (!S_ISDIR(st.st_mode)) throw IoError::from_errno(ENOTDIR);
  for (int attempt = 1;; ++attempt) {
    CommittedFiles files = CommittedFiles::resolve(dir);
    std::unique_ptr<Database> db;
    try {
      db = load_directory(dir, files, config, -1);
    } catch (...) {
      // A failure over files that a checkpoint replaced meanwhile says nothing: start over.
      if (files.unchanged()) throw;
    }
    if (db && files.unchanged()) return db;
    if (attempt == kReadOnlyAttempts) {
      throw IoError(IoErrorKind::WouldBlock, "a checkpoint is in progress; try again");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt, 10)));
  }
}

}  // namespace qv
