#include "remote/remote_open.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "common/json_reader.h"
#include "geo/spatial_grid_file.h"
#include "persist/file_checks.h"
#include "persist/rebuild.h"
#include "persist/snapshot_file.h"
#include "persist/text_index_files.h"
#include "remote/block_cache.h"
#include "storage/file_io.h"
#include "storage/qvbin.h"
#include "storage/topology.h"
#include "storage/vecstore.h"
#include "text/bm25_file.h"

namespace qv {

namespace {

constexpr std::string_view kPayloadsName = "payloads.bin";
constexpr std::string_view kInlinePayloads =
    "snapshot.json holds inline payloads; a remote open needs payloads.bin";
constexpr std::string_view kNoPayloadObject =
    "manifest.json lists no payloads.bin, but the documents are stored in it";
// Every listed index file shorter than this holds no index.
constexpr uint64_t kSmallestIndexFile = 12;

// The RAM tier's budget beside a disk tier. QV_REMOTE_RAM_BUDGET (bytes) is a test-only
// setting: the default holds whole small databases, so tests lower it to reach the disk tier.
uint64_t ram_budget_with_disk() {
  if (const char* v = std::getenv("QV_REMOTE_RAM_BUDGET"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (*end == '\0') return n;
  }
  return BlockCache::kRamBudgetWithDisk;
}

// The payload store's view of the block cache. The cache serialises its own reads. A store
// that fails to answer, or a caller that asks to stop, ends the read with that error: an
// outage is not damage. A read the cache cannot serve otherwise answers none.
class CachedPayloads final : public RemotePayloadSource {
 public:
  CachedPayloads(std::unique_ptr<BlockCache> cache, uint64_t size)
      : cache_(std::move(cache)), size_(size) {}

  std::optional<std::string> read(uint64_t offset, uint32_t length) override {
    try {
      std::optional<Bytes> bytes = cache_->read(offset, length);
      if (!bytes) return std::nullopt;
      return std::string(bytes->begin(), bytes->end());
    } catch (const ObjectShorterThanListed&) {
      throw;  // not a damaged document: the object is not the one the manifest lists
    } catch (const ObjectStoreError&) {
      throw;
    } catch (const Interrupted&) {
      throw;
    } catch (...) {
      return std::nullopt;
    }
  }
  uint64_t size() const override { return size_; }
  void will_read_everything() override {
    try {
      cache_->prefetch_all();
    } catch (const ObjectStoreError&) {
      throw;  // the reads that follow would only meet the same outage
    } catch (const Interrupted&) {
      throw;
    } catch (...) {
      // The reads that follow meet the poisoned cache and answer none, as any read would.
    }
  }

 private:
  std::unique_ptr<BlockCache> cache_;
  uint64_t size_;
};

std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool listed_above(const Manifest& manifest, std::string_view name) {
  for (const Segment& s : manifest.segments) {
    if (s.name == name && s.size > kSmallestIndexFile) return true;
  }
  return false;
}

// The whole object, or none when it cannot be fetched.
//
// Left for later: an outage is passed over here like a missing object, so a store that
// freezes after the open's first requests costs the open the client's idle limit once per
// optional object still to fetch, rather than once.
std::optional<std::string> fetch_optional(const RemoteStore& store, std::string_view name) {
  try {
    Bytes b = store.fetch(name);
    return std::string(as_text(b));
  } catch (const IoError&) {
    return std::nullopt;
  }
}

Snapshot read_remote_snapshot(const RemoteStore& store) {
  Bytes bytes = store.fetch("snapshot.json");
  try {
    // The header check inside throws the version message for a newer format.
    return decode_snapshot_bytes(as_text(bytes));
  } catch (const JsonError& e) {
    throw IoError(IoErrorKind::InvalidData, fmt::format("parsing snapshot: {}", e.what()));
  }
}

// Refusals that must come before the cache directory is made: documents whose bytes the
// remote store cannot serve.
void check_payload_sources(const Snapshot& snap, uint64_t payload_size) {
  if (snap.topology_in_files) return;
  for (const SnapNode& n : snap.nodes) {
    // The payload store is read-only: a payload carried in the record has nowhere to go.
    if (!snap.is_disk_backed && n.payload) {
      throw IoError(IoErrorKind::InvalidData, std::string(kInlinePayloads));
    }
    if (payload_size == 0 && n.payload_len.value_or(0) > 0) {
      throw IoError(IoErrorKind::InvalidData, std::string(kNoPayloadObject));
    }
  }
}

void load_field_table(const RemoteStore& store, Database& db) {
  for (std::string_view name : kFieldTableFileNames) {
    std::optional<std::string> bytes = fetch_optional(store, name);
    if (!bytes) continue;
    if (std::optional<FieldTable> t = FieldTable::read(std::string_view(*bytes))) {
      db.payload_store.field_table = std::move(*t);
      return;
    }
  }
}

void load_topology(const RemoteStore& store, Database& db, uint64_t payload_size) {
  TopologyFiles files;
  std::array<std::string*, 9> slots = {&files.nodes,   &files.adj_fwd,  &files.adj_rev,
                                       &files.idx,     &files.slugs,    &files.dict,
                                       &files.spatial, &files.edgemeta, &files.collections};
  for (size_t i = 0; i < kTopologyFileNames.size(); ++i) {
    if (i < 6) {
      *slots[i] = std::string(as_text(fetch_named(store, kTopologyFileNames[i])));
    } else if (std::optional<std::string> b = fetch_optional(store, kTopologyFileNames[i])) {
      *slots[i] = std::move(*b);
    }
  }
  try {
    db.import_topology(files);
  } catch (const IoError& e) {
    // Without the object every document location lies outside it.
    if (payload_size == 0 && std::string_view(e.what()).starts_with(kPayloadsName)) {
      throw IoError(IoErrorKind::InvalidData, std::string(kNoPayloadObject));
    }
    // A document the open reads (a collection's first member, checked against its name)
    // past the end of an object shorter than its listing: the object is at fault, and its
    // message says so as a read of that document later would.
    if (std::string_view(e.what()).find(" fewer than the ") != std::string_view::npos &&
        std::string_view(e.what()).starts_with(kPayloadsName)) {
      throw;
    }
    throw IoError(e.kind(), fmt::format("loading topology files: {}", e.what()));
  }
}

void add_field(std::vector<std::string>& fields, std::string_view field) {
  if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.emplace_back(field);
}

// The vector fields a published directory may hold files for: those of the snapshot's HNSW
// records, of the tables' vector declarations, of the manifest's "vectors_*.bin" names and
// of the files the checkpoint recorded.
// Read before the snapshot is handed over.
std::vector<std::string> vector_fields(const Snapshot& snap, const Manifest& manifest) {
  std::vector<std::string> fields;
  if (snap.hnsw_indexes) {
    for (const SnapHnsw& h : *snap.hnsw_indexes) add_field(fields, h.field);
  }
  if (snap.schemas) {
    for (const TableSchema& t : *snap.schemas) {
      for (const std::string& f : t.indexes.vector) add_field(fields, f);
    }
  }
  for (const Segment& s : manifest.segments) {
    if (std::optional<std::string> f = parse_vector_file_name(s.name)) add_field(fields, *f);
  }
  if (snap.file_checks) {
    for (const SnapFileCheck& rec : *snap.file_checks) {
      if (std::optional<std::string> f = parse_vector_file_name(rec.name)) add_field(fields, *f);
    }
  }
  return fields;
}

// Each field's "vectors_{field}.bin" becomes its store. The object name is made from the
// field name by the local file-name rule, never taken from the listing, and a name that
// rule refuses is passed over. A writer appends each vector put after the checkpoint to the
// file at once (making the file of a field new since), so a directory published with a log
// tail holds more than the checkpoint wrote: only the bytes the snapshot recorded are the
// published vectors, the rest belong to the log, which a remote open does not read, and a
// file the snapshot does not record holds none of them. Vectors exist nowhere else, so a
// recorded file that is missing, shorter or changed refuses the open, as a local open does.
// A snapshot that records no files vouches for none: what is there is taken, and a field
// without an object simply has no vectors.
void load_vector_files(const RemoteStore& store, Database& db,
                       const std::vector<std::string>& fields,
                       const std::optional<FileChecks>& records) {
  for (const std::string& field : fields) {
    if (db.vector_stores.contains(field)) continue;
    try {
      check_vector_field_name(field);
    } catch (const IoError&) {
      continue;
    }
    std::string name = vector_file_name(field);
    const SnapFileCheck* recorded = records ? records->find(name) : nullptr;
    std::optional<std::string> bytes;
    if (recorded) {
      bytes = std::string(as_text(fetch_named(store, name)));
      std::span<const uint8_t> all = byte_span(*bytes);
      records->require(name, all.first(std::min<uint64_t>(all.size(), recorded->bytes)));
      bytes->resize(recorded->bytes);
    } else if (records) {
      continue;
    } else {
      bytes = fetch_optional(store, name);
    }
    if (!bytes) continue;
    db.vector_stores.emplace(field, VectorStore::copy_of_bytes(byte_span(*bytes)));
  }
}

// A derived index file the manifest lists, fetched whole, and only when it is the file the
// snapshot's checkpoint wrote (length and CRC-32 recorded in the snapshot): a file of another
// checkpoint, or a damaged one, is not trusted and what it held is rebuilt instead.
std::optional<std::string> fetch_derived(const RemoteStore& store, const Manifest& manifest,
                                         const std::optional<FileChecks>& records,
                                         std::string_view name) {
  if (!records || records->find(name) == nullptr || !listed_above(manifest, name)) {
    return std::nullopt;
  }
  std::optional<std::string> bytes = fetch_optional(store, name);
  if (!bytes || !records->intact(name, byte_span(*bytes))) return std::nullopt;
  return bytes;
}

// "gin.bin" and "search.bin" are loaded when listed, as they always were; a snapshot that
// records its index files vouches for them too, and one that does not is an older publisher's.
std::optional<std::string> fetch_text_file(const RemoteStore& store, const Manifest& manifest,
                                           const std::optional<FileChecks>& records,
                                           std::string_view name) {
  if (records) return fetch_derived(store, manifest, records, name);
  if (!listed_above(manifest, name)) return std::nullopt;
  return fetch_optional(store, name);
}

// An anonymous in-memory file holding `bytes`, for readers that take a file descriptor.
UniqueFd memory_file(std::string_view bytes) {
  UniqueFd fd(static_cast<int>(::memfd_create("quorvel-index", MFD_CLOEXEC)));
  if (!fd.valid()) throw IoError::from_errno(errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw IoError::from_errno(n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd;
}

// The BM25 indexes of the snapshot's "bm25.bin" with their postings files, each fetched and
// checked against its record; none when any of them is missing or refused (all are rebuilt).
std::optional<std::vector<std::pair<std::string, Bm25Index>>> fetch_bm25(
    const RemoteStore& store, const Manifest& manifest,
    const std::optional<FileChecks>& records) {
  std::optional<std::string> file = fetch_derived(store, manifest, records, kBm25FileName);
  if (!file) return std::nullopt;
  auto owner = std::make_shared<const std::string>(std::move(*file));
  SharedBytes bytes{owner, {reinterpret_cast<const uint8_t*>(owner->data()), owner->size()}};
  try {
    return decode_bm25_file(bytes, [&](std::string_view field) {
      std::optional<std::string> name = bm25_postings_file_name(field);
      std::optional<std::string> postings =
          name ? fetch_derived(store, manifest, records, *name) : std::nullopt;
      if (!postings) throw IoError(IoErrorKind::NotFound, "bm25 postings file missing");
      UniqueFd fd = memory_file(*postings);
      return Bm25PostingsFile(fd.release(), postings->size());
    });
  } catch (const IoError&) {
    return std::nullopt;
  }
}

template <class List>
bool declares(const Database& db, List IndexHint::*list) {
  for (const auto& [name, schema] : db.schemas) {
    if (!(schema.indexes.*list).empty()) return true;
  }
  return false;
}

// The grid from the snapshot's "spatialgrid.bin" when it is the checkpoint's own, else built
// from the documents' spatial summaries.
void open_spatial_grid(const RemoteStore& store, const Manifest& manifest,
                       const std::optional<FileChecks>& records, Database& db) {
  std::optional<std::string> bytes = fetch_derived(store, manifest, records, "spatialgrid.bin");
  if (bytes) {
    if (std::optional<SpatialGrid> grid = load_spatial_grid_bytes(std::move(*bytes))) {
      db.spatial_grid = std::move(*grid);
      return;
    }
  }
  db.rebuild_spatial_grid();
}

}  // namespace

Bytes fetch_named(const RemoteStore& store, std::string_view name) {
  try {
    return store.fetch(name);
  } catch (const IoError& e) {
    throw IoError(e.kind(), fmt::format("fetching {}: {}", name, e.what()));
  }
}

std::unique_ptr<Database> open_remote(const RemoteStore& store, uint64_t cache_budget_bytes,
                                      const std::optional<std::string>& cache_dir) {
  std::optional<Manifest> manifest = store.fetch_manifest();
  if (!manifest) throw IoError(IoErrorKind::NotFound, "no manifest found on remote");
  const Segment* payloads = find_segment(*manifest, kPayloadsName);
  uint64_t payload_size = payloads ? payloads->size : 0;

  Snapshot snap = read_remote_snapshot(store);
  check_payload_sources(snap, payload_size);

  auto cache = std::make_unique<BlockCache>(store.client(), store.prefix(), payload_size,
                                            cache_budget_bytes, cache_dir,
                                            ram_budget_with_disk());
  auto db = std::make_unique<Database>();
  db->read_only = 1;
  db->payload_store =
      PayloadStore::over_remote(std::make_shared<CachedPayloads>(std::move(cache), payload_size));
  load_field_table(store, *db);

  bool in_files = snap.topology_in_files;
  std::vector<std::string> vector_file_fields;
  if (snap.has_vector_files) vector_file_fields = vector_fields(snap, *manifest);
  std::optional<FileChecks> records;
  if (snap.file_checks) records.emplace(std::move(*snap.file_checks));
  SnapshotIndexState index_state = restore_from_snapshot(*db, std::move(snap), !in_files);
  if (in_files) load_topology(store, *db, payload_size);
  load_vector_files(store, *db, vector_file_fields, records);
  db->adjacency.meta.remap();

  // As a local open whose log changed nothing: stale indexes rebuilt, then each derived
  // index taken from its file where the file is the checkpoint's own, built otherwise.
  rebuild_stale_indexes(*db, index_state);
  std::optional<std::string> gin_bytes = fetch_text_file(store, *manifest, records, "gin.bin");
  std::optional<std::string> search_bytes =
      fetch_text_file(store, *manifest, records, "search.bin");
  auto bm25 = fetch_bm25(store, *manifest, records);
  // A text index built from the documents reads all of them, in no useful order.
  if ((!bm25 && declares(*db, &IndexHint::bm25)) ||
      (!gin_bytes && declares(*db, &IndexHint::fulltext)) ||
      (!search_bytes && declares(*db, &IndexHint::search))) {
    db->payload_store.will_read_everything();
  }
  load_text_indexes_from_bytes(*db, gin_bytes, search_bytes, std::move(bm25));
  open_spatial_grid(store, *manifest, records, *db);
  open_hnsw_indexes(*db, index_state, false);
  return db;
}

}  // namespace qv
