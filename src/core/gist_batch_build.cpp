#include "core/gist_batch_build.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/errors.h"
#include "common/forced_parallel.h"
#include "common/json_reader.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/gist_index.h"
#include "text/gin_store.h"

namespace qv {

namespace {

// Runs per pool thread, so that a run of long documents does not leave the others idle; and
// the fewest documents a run is given, below which the joins cost more than they spare.
constexpr size_t kRunsPerThread = 4;
constexpr size_t kRunMin = 2048;
constexpr size_t kForcedRun = 3;

std::string_view key_of_slug(std::string_view slug) {
  size_t slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

}  // namespace

GistBatchBuild::GistBatchBuild(const Database& db, size_t documents) {
  if (!db.defer_index || db.replaying || db.document_count() != 0) return;
  gist_ = db.gist_index_built && db.gist_index.pristine();
  for (const auto& [name, schema] : db.schemas) {
    const uint64_t collection = seahash(schema.collection);
    for (const std::string& field : schema.indexes.fulltext) {
      if (db.gin_indexes.contains(field)) continue;
      auto at = std::find(fields_.begin(), fields_.end(), field);
      const uint32_t f = static_cast<uint32_t>(at - fields_.begin());
      if (at == fields_.end()) {
        fields_.push_back(field);
        if (!field.empty() && field.front() != '_' && !db.deferred_gin.contains(field)) {
          builds_.push_back(f);
        }
      }
      std::vector<uint32_t>& declared = declared_[collection];
      if (std::find(declared.begin(), declared.end(), f) == declared.end()) declared.push_back(f);
    }
  }
  active_ = gist_ || !fields_.empty();
  if (active_) docs_.reserve(documents);
}

void GistBatchBuild::note(uint64_t id, bool existed, std::string_view slug,
                          std::string_view text) {
  if (!active_) return;
  docs_.push_back(Noted{id, slug, text, existed});
  repeated_ = repeated_ || existed;
}

void GistBatchBuild::finish(Database& db) {
  if (!active_) return;
  try {
    enter(db);
  } catch (const FatalError&) {
    active_ = false;
    throw;
  } catch (...) {
    active_ = false;
    recover(db);
    throw;
  }
  active_ = false;
}

void GistBatchBuild::recover(Database& db) {
  for (const std::string& field : fields_) db.deferred_gin.insert(field);
  if (!gist_) return;
  try {
    db.build_gist_index();
  } catch (...) {
    // Without the index a LIKE reads the documents: slower, not wrong.
    db.gist_index.clear();
    db.gist_index_built = 0;
  }
}

void GistBatchBuild::enter(Database& db) {
  if (docs_.empty()) return;
  const bool build = !repeated_;

  // What one run of documents gives: its signature index, a GIN builder per field built
  // here, and the fields whose rebuild its puts queue.
  struct Part {
    GistIndex gist;
    std::vector<GinStoreBuilder> gin;
    std::vector<uint8_t> queued;
  };
  auto run = [&](Part& part, size_t begin, size_t end) {
    part.queued.assign(fields_.size(), 0);
    if (build) {
      for (uint32_t f : builds_) part.gin.emplace_back(fields_[f]);
    }
    for (size_t i = begin; i < end; ++i) {
      const Noted& d = docs_[i];
      JsonValue v;
      try {
        v = parse_json(d.text);
      } catch (const JsonError&) {
        continue;  // a fresh build passes over a document that does not read back
      }
      if (!v.is_object()) continue;
      if (build && gist_) {
        // As put enters the stored version: the caller's members, then "_id" and "_key"
        // where put adds them.
        std::array<std::pair<std::string_view, std::string_view>, 2> added;
        size_t n_added = 0;
        if (v.get("_id") == nullptr) added[n_added++] = {"_id", d.slug};
        if (v.get("_key") == nullptr) added[n_added++] = {"_key", key_of_slug(d.slug)};
        part.gist.set_document(d.id, &v, std::span(added.data(), n_added));
      }
      if (build) {
        for (size_t b = 0; b < builds_.size(); ++b) {
          const JsonValue* fv = v.get(fields_[builds_[b]]);
          if (fv != nullptr && fv->is_string()) part.gin[b].add(d.id, fv->as_string());
        }
      }
      const JsonValue* collection = v.get("_collection");
      if (collection == nullptr || !collection->is_string()) continue;
      auto declared = declared_.find(seahash(collection->as_string()));
      if (declared == declared_.end()) continue;
      for (uint32_t f : declared->second) {
        if (part.queued[f]) continue;
        const JsonValue* fv = v.get(fields_[f]);
        if (d.existed || (fv != nullptr && fv->is_string())) part.queued[f] = 1;
      }
    }
  };

  const size_t n = docs_.size();
  size_t size = n;
  if (n >= 2 && forced_parallel()) {
    size = kForcedRun;
  } else {
    const size_t threads = static_cast<size_t>(tbb::this_task_arena::max_concurrency());
    if (threads > 1) size = std::max(kRunMin, n / (threads * kRunsPerThread) + 1);
  }
  std::vector<Part> parts((n + size - 1) / size);
  if (parts.size() == 1) {
    run(parts[0], 0, n);
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, parts.size(), 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t k = r.begin(); k != r.end(); ++k) {
                          run(parts[k], k * size, std::min(n, (k + 1) * size));
                        }
                      });
  }

  for (size_t f = 0; f < fields_.size(); ++f) {
    if (std::any_of(parts.begin(), parts.end(), [&](const Part& p) { return p.queued[f]; })) {
      db.deferred_gin.insert(fields_[f]);
    }
  }
  if (!build) {
    // The stored documents are all there is: the index is theirs.
    if (gist_) db.build_gist_index();
    return;
  }
  for (size_t b = 0; b < builds_.size(); ++b) {
    const std::string& field = fields_[builds_[b]];
    // No put of the batch asked for the store (none had a text for it): it is not wanted.
    if (!db.deferred_gin.contains(field) || db.gin_indexes.contains(field)) continue;
    std::vector<GinStoreBuilder> runs;
    runs.reserve(parts.size());
    for (Part& p : parts) runs.push_back(std::move(p.gin[b]));
    db.gin_indexes.insert_or_assign(field, GinStoreBuilder::merge(std::move(runs)));
    db.set_index_build_version("gin", field, kGinBuildVersion);
    db.deferred_gin.erase(field);
  }
  if (gist_) {
    std::vector<GistIndex> runs;
    runs.reserve(parts.size());
    for (Part& p : parts) runs.push_back(std::move(p.gist));
    db.gist_index = GistIndex::merge(std::move(runs));
  }
}

}  // namespace qv
