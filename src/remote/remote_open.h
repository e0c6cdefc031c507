// Opening a database published to an object store: the manifest, the snapshot, the field
// table, the graph and the text index files are fetched whole and loaded as a local open
// loads them; the documents stay in "payloads.bin" and are read through the block cache.
// The database is read-only: it has no directory, no lock and no log, and every write is
// refused. The open writes nothing outside the block cache's disk tier.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "remote/manifest.h"
#include "remote/remote_store.h"

namespace qv {

// Opens the database under the store's prefix. Failures throw IoError with the message the
// caller shows as it stands ("no manifest found on remote", "fetching {}: {}", "parsing
// snapshot: {}", the version message, "loading topology files: {}", ...).
std::unique_ptr<Database> open_remote(const RemoteStore& store, uint64_t cache_budget_bytes,
                                      const std::optional<std::string>& cache_dir);

// `store.fetch(name)`, its failure wrapped as "fetching {name}: {message}".
Bytes fetch_named(const RemoteStore& store, std::string_view name);

}  // namespace qv
