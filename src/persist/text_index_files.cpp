#include "persist/text_index_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "common/mapped_file.h"
#include "storage/file_io.h"
#include "text/bm25_file.h"
#include "text/gin_file.h"
#include "text/search_file.h"

namespace qv {

namespace {

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// The map's entries by name, so that the files do not depend on hash order.
template <class Map>
std::vector<typename Map::const_pointer> sorted_entries(const Map& map) {
  std::vector<typename Map::const_pointer> out;
  for (const auto& e : map) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](auto a, auto b) { return a->first < b->first; });
  return out;
}

std::string gin_file_bytes(const Database& db) {
  std::vector<std::pair<std::string_view, const GinStore*>> entries;
  for (const auto* e : sorted_entries(db.gin_indexes)) {
    if (gin_store_fits_file(e->first)) entries.emplace_back(e->first, &e->second);
  }
  return encode_gin_file(entries);
}

// None when no search index can be written: the file is then not kept.
std::optional<std::string> search_file_bytes(const Database& db) {
  std::vector<std::pair<std::string_view, const SearchIndex*>> entries;
  for (const auto* e : sorted_entries(db.search_indexes)) {
    if (search_index_fits_file(e->first, e->second)) entries.emplace_back(e->first, &e->second);
  }
  if (entries.empty()) return std::nullopt;
  return encode_search_file(entries);
}

// Names of the directory's postings files (temporary ones aside).
std::vector<std::string> postings_files_on_disk(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw IoError::from_errno(errno);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (is_bm25_postings_file_name(name)) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

std::optional<SharedBytes> map_shared(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return std::nullopt;
  std::optional<MappedFile> m = MappedFile::map(fd.get(), static_cast<size_t>(st.st_size));
  if (!m) return std::nullopt;
  auto owner = std::make_shared<MappedFile>(std::move(*m));
  return SharedBytes{owner, owner->bytes()};
}

// ---- loaders: each returns none when the file is missing or damaged ----

std::optional<std::vector<std::pair<std::string, GinStore>>> load_gin(CommittedFiles& files,
                                                                     bool paged) {
  std::optional<std::string> path = files.path(kGinFileName);
  if (!path) return std::nullopt;
  if (paged) {
    if (std::optional<SharedBytes> map = map_shared(*path)) {
      try {
        return map_gin_file(*map);
      } catch (const IoError&) {
        // The whole-file form decides.
      }
    }
  }
  try {
    std::string bytes = read_whole_file(*path);
    return decode_gin_file({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  } catch (const IoError&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::pair<std::string, SearchIndex>>> load_search(
    CommittedFiles& files, bool paged) {
  std::optional<std::string> path = files.path(kSearchFileName);
  if (!path) return std::nullopt;
  if (paged) {
    if (std::optional<SharedBytes> map = map_shared(*path)) {
      try {
        return map_search_file(*map);
      } catch (const IoError&) {
      }
    }
  }
  try {
    std::string bytes = read_whole_file(*path);
    return decode_search_file({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  } catch (const IoError&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::pair<std::string, Bm25Index>>> load_bm25(CommittedFiles& files) {
  std::optional<std::string> path = files.path(kBm25FileName);
  if (!path) return std::nullopt;
  std::optional<SharedBytes> map = map_shared(*path);
  if (!map) return std::nullopt;
  try {
    return decode_bm25_file(*map, [&](std::string_view field) {
      std::optional<std::string> name = bm25_postings_file_name(field);
      std::optional<std::string> postings = name ? files.path(*name) : std::nullopt;
      if (!postings) throw IoError(IoErrorKind::NotFound, "bm25 postings file missing");
      return Bm25PostingsFile::open(*postings);
    });
  } catch (const IoError&) {
    return std::nullopt;
  }
}

void save_gin_file(Database& db) {
  try {
    write_file_atomic(*db.dir, kGinFileName, gin_file_bytes(db));
  } catch (const IoError&) {
  }
}

// True when search.bin now holds every search index written.
bool save_search_file(Database& db) {
  try {
    if (std::optional<std::string> bytes = search_file_bytes(db)) {
      write_file_atomic(*db.dir, kSearchFileName, *bytes);
      return true;
    }
  } catch (const IoError&) {
  }
  return false;
}

absl::flat_hash_set<std::string> declared(const Database& db,
                                          std::vector<std::string> IndexHint::*list) {
  absl::flat_hash_set<std::string> out;
  for (const auto& [name, schema] : db.schemas) {
    for (const std::string& f : schema.indexes.*list) out.insert(f);
  }
  return out;
}

// collection -> the field list its search index is built over (the last declared).
absl::flat_hash_map<std::string, std::vector<std::vector<std::string>>> declared_search(
    const Database& db) {
  absl::flat_hash_map<std::string, std::vector<std::vector<std::string>>> out;
  for (const auto& [name, schema] : db.schemas) {
    if (!schema.indexes.search.empty()) out[schema.collection] = schema.indexes.search;
  }
  return out;
}

// Installs from `gin` what the catalog declares and builds the rest; true when something
// was built.
bool install_gin(Database& db, std::optional<std::vector<std::pair<std::string, GinStore>>>& gin) {
  bool built = false;
  absl::flat_hash_set<std::string> gin_fields = declared(db, &IndexHint::fulltext);
  if (gin) {
    for (auto& [name, store] : *gin) {
      // A store the stale-version rebuild just made is newer than the file's.
      if (!gin_fields.contains(name) || db.gin_indexes.contains(name)) continue;
      db.gin_indexes.insert_or_assign(name, std::move(store));
      db.set_index_build_version("gin", name, kGinBuildVersion);
    }
  }
  for (const std::string& f : gin_fields) {
    if (db.gin_indexes.contains(f)) continue;
    db.rebuild_gin_index(f);
    built = true;
  }
  return built;
}

// The same for search indexes: one is taken only when it covers the declared fields.
bool install_search(Database& db,
                    std::optional<std::vector<std::pair<std::string, SearchIndex>>>& search) {
  bool built = false;
  auto search_decl = declared_search(db);
  if (search) {
    for (auto& [name, index] : *search) {
      auto it = search_decl.find(name);
      if (it == search_decl.end() || it->second.back() != index.fields) continue;
      db.search_indexes.insert_or_assign(name, std::move(index));
    }
  }
  for (const auto& [collection, lists] : search_decl) {
    if (db.search_indexes.contains(collection)) continue;
    for (const std::vector<std::string>& fields : lists) db.build_search_index(collection, fields);
    built = true;
  }
  return built;
}

// The same for BM25 indexes; those built here are built without the per-field save, so that
// the caller saves once for all of them. True when something was built.
bool install_bm25(Database& db,
                  std::optional<std::vector<std::pair<std::string, Bm25Index>>>& bm25) {
  absl::flat_hash_set<std::string> bm25_fields = declared(db, &IndexHint::bm25);
  if (bm25) {
    for (auto& [name, index] : *bm25) {
      if (!bm25_fields.contains(name) || db.bm25_indexes.contains(name)) continue;
      db.bm25_indexes.insert_or_assign(name, std::move(index));
      db.set_index_build_version("bm25", name, kBm25BuildVersion);
    }
  }
  bool built = false;
  for (const std::string& f : bm25_fields) {
    if (db.bm25_indexes.contains(f)) continue;
    auto saver = std::exchange(db.bm25_files_saver, nullptr);
    db.rebuild_bm25_index(f);
    db.bm25_files_saver = std::move(saver);
    built = true;
  }
  return built;
}

}  // namespace

std::vector<std::string> stage_bm25_files(StagedFiles& files, const Database& db) {
  std::vector<std::string> attach;
  std::vector<std::pair<std::string_view, const Bm25Index*>> entries;
  absl::flat_hash_set<std::string> kept;
  for (const auto* e : sorted_entries(db.bm25_indexes)) {
    const auto& [field, index] = *e;
    // An index that cannot be written stays out of the files; the open rebuilds it.
    if (!bm25_index_fits_files(field, index)) continue;
    std::string name = *bm25_postings_file_name(field);
    if (std::holds_alternative<Bm25Postings::InMemory>(index.postings.form)) {
      const auto& blob = std::get<Bm25Postings::InMemory>(index.postings.form);
      files.stage(name, blob);
      attach.push_back(field);
    }
    // A file-backed index reads the committed file of its name: it is kept as it is.
    kept.insert(std::move(name));
    entries.emplace_back(field, &index);
  }
  for (const std::string& name : postings_files_on_disk(files.dir())) {
    if (!kept.contains(name)) files.stage_removal(name);
  }
  if (entries.empty()) {
    files.stage_removal(kBm25FileName);
  } else {
    files.stage(kBm25FileName, encode_bm25_file(entries));
  }
  return attach;
}

std::vector<std::string> stage_text_index_files(StagedFiles& files, const Database& db) {
  files.stage(kGinFileName, gin_file_bytes(db));
  if (std::optional<std::string> bytes = search_file_bytes(db)) {
    files.stage(kSearchFileName, *bytes);
  } else {
    files.stage_removal(kSearchFileName);
  }
  return stage_bm25_files(files, db);
}

void attach_bm25_postings(Database& db, const std::vector<std::string>& fields) {
  for (const std::string& field : fields) {
    auto it = db.bm25_indexes.find(field);
    if (it == db.bm25_indexes.end()) continue;
    auto* blob = std::get_if<Bm25Postings::InMemory>(&it->second.postings.form);
    if (blob == nullptr) continue;
    try {
      Bm25PostingsFile file = Bm25PostingsFile::open(join(*db.dir, *bm25_postings_file_name(field)));
      if (file.length() != blob->size()) continue;
      it->second.postings.form = std::move(file);
    } catch (const IoError&) {
      // The postings stay in memory.
    }
  }
}

void commit_bm25_files(Database& db) {
  const std::string& dir = *db.dir;
  // The files must never be ahead of the log: in a bulk scope the writes that led to this
  // rebuild may not be synced yet, and files describing documents the log lost would be
  // loaded as current by an open whose replay sees no change.
  db.sync_wal_or_panic();
  // A set that a failure left after its commit point is finished first.
  if (commit_pending(dir)) recover_staged_files(dir);
  StagedFiles files(dir);
  std::vector<std::string> attach = stage_bm25_files(files, db);
  files.commit();
  attach_bm25_postings(db, attach);
}

void open_text_indexes(Database& db, CommittedFiles& files, bool nodes_changed) {
  const bool writes = db.dir && !db.read_only;
  const bool paged = db.has_topology();
  if (nodes_changed) {
    db.rebuild_bm25_indexes();
    db.rebuild_gin_indexes();
    db.rebuild_search_indexes();
    if (writes) {
      save_gin_file(db);
      // A paged database keeps its search indexes in the mapped file it just wrote.
      if (save_search_file(db) && paged) {
        auto written = load_search(files, true);
        bool complete = written && written->size() == db.search_indexes.size();
        if (complete) {
          for (auto& [name, index] : *written) complete = complete && db.search_indexes.contains(name);
        }
        if (complete) {
          for (auto& [name, index] : *written) db.search_indexes.insert_or_assign(name, std::move(index));
        }
      }
    }
    return;
  }

  // GIN and search: what the catalog declares, from the files where they have it.
  auto gin = load_gin(files, paged);
  bool gin_built = install_gin(db, gin);
  if (writes && (!gin || gin_built)) save_gin_file(db);
  auto search = load_search(files, paged);
  bool search_built = install_search(db, search);
  if (writes && (!search || search_built)) save_search_file(db);

  // BM25.
  auto bm25 = load_bm25(files);
  if (install_bm25(db, bm25)) db.save_bm25_files();
}

void load_text_indexes_from_bytes(
    Database& db, const std::optional<std::string>& gin_bytes,
    const std::optional<std::string>& search_bytes,
    std::optional<std::vector<std::pair<std::string, Bm25Index>>> bm25) {
  auto span_of = [](const std::string& b) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  };
  std::optional<std::vector<std::pair<std::string, GinStore>>> gin;
  if (gin_bytes) {
    try {
      gin = decode_gin_file(span_of(*gin_bytes));
    } catch (const IoError&) {
    }
  }
  install_gin(db, gin);
  std::optional<std::vector<std::pair<std::string, SearchIndex>>> search;
  if (search_bytes) {
    try {
      search = decode_search_file(span_of(*search_bytes));
    } catch (const IoError&) {
    }
  }
  install_search(db, search);
  install_bm25(db, bm25);
}

}  // namespace qv
