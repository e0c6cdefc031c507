#include "remote/remote_open.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/errors.h"
#include "common/json_reader.h"
#include "persist/rebuild.h"
#include "persist/snapshot_file.h"
#include "persist/text_index_files.h"
#include "remote/block_cache.h"
#include "storage/qvbin.h"
#include "storage/topology.h"

namespace qv {

namespace {

constexpr std::string_view kPayloadsName = "payloads.bin";
constexpr std::string_view kInlinePayloads =
    "snapshot.json holds inline payloads; a remote open needs payloads.bin";
constexpr std::string_view kNoPayloadObject =
    "manifest.json lists no payloads.bin, but the documents are stored in it";
// Every listed index file shorter than this holds no index.
constexpr uint64_t kSmallestIndexFile = 12;

// The payload store's view of the block cache. The cache serialises its own reads; a read it
// cannot serve, or one interrupted by an exception, answers none.
class CachedPayloads final : public RemotePayloadSource {
 public:
  CachedPayloads(std::unique_ptr<BlockCache> cache, uint64_t size)
      : cache_(std::move(cache)), size_(size) {}

  std::optional<std::string> read(uint64_t offset, uint32_t length) override {
    try {
      std::optional<Bytes> bytes = cache_->read(offset, length);
      if (!bytes) return std::nullopt;
      return std::string(bytes->begin(), bytes->end());
    } catch (...) {
      return std::nullopt;
    }
  }
  uint64_t size() const override { return size_; }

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
    throw IoError(e.kind(), fmt::format("loading topology files: {}", e.what()));
  }
}

}  // namespace

Bytes fetch_named(const RemoteStore& store, std::string_view name) {
  try {
    return store.fetch(name);
  } catch (const IoError& e) {
    throw IoError(e.kind(), fmt::format("fetching {}: {}", name, e.what()));
  }
}

bool manifest_has_gin(const Manifest& manifest) { return listed_above(manifest, "gin.bin"); }

bool manifest_has_search(const Manifest& manifest) {
  return listed_above(manifest, "search.bin");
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
                                            cache_budget_bytes, cache_dir);
  auto db = std::make_unique<Database>();
  db->read_only = 1;
  db->payload_store =
      PayloadStore::over_remote(std::make_shared<CachedPayloads>(std::move(cache), payload_size));
  load_field_table(store, *db);

  bool in_files = snap.topology_in_files;
  SnapshotIndexState index_state = restore_from_snapshot(*db, std::move(snap), !in_files);
  if (in_files) load_topology(store, *db, payload_size);
  // seam: with has_vector_files, the "vectors_{field}.bin" objects become the vector stores
  // here and the HNSW graphs are rebuilt from them; arrives with the vector store wiring.
  db->adjacency.meta.remap();

  bool gin = manifest_has_gin(*manifest);
  bool search = manifest_has_search(*manifest);
  std::optional<std::string> gin_bytes = gin ? fetch_optional(store, "gin.bin") : std::nullopt;
  std::optional<std::string> search_bytes =
      search ? fetch_optional(store, "search.bin") : std::nullopt;
  rebuild_stale_indexes(*db, index_state);
  // A listed file that is missing or does not decode is rebuilt, as a local open does.
  load_text_indexes_from_bytes(*db, gin_bytes, search_bytes);
  // seam: the spatial grid rebuild arrives with the geospatial subsystem.
  return db;
}

}  // namespace qv
