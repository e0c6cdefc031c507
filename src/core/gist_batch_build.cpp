#include "core/gist_batch_build.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/errors.h"
#include "common/forced_parallel.h"
#include "common/pool_handoff.h"
#include "common/json_reader.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/gist_index.h"
#include "text/gin_store.h"
#include "text/trigrams.h"

namespace qv {

namespace {

// Runs per pool thread, so that a run of long documents does not leave the others idle; and
// the fewest documents a run is given, below which the joins cost more than they spare.
constexpr size_t kRunsPerThread = 4;
constexpr size_t kRunMin = 2048;
constexpr size_t kForcedRun = 3;

struct Cancelled {};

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

// The batch as start() was given it, and the pool's work on it: entered as new documents,
// since the database held none when the batch began.
struct GistBatchBuild::Ahead {
  std::span<const std::array<std::string_view, 2>> pairs;
  tbb::task_group work;
  std::optional<Built> built;
  bool failed = false;
  PoolHandoff handoff;
};

GistBatchBuild::~GistBatchBuild() {
  if (!ahead_) return;
  ahead_->work.cancel();
  try {
    ahead_->work.wait();
  } catch (...) {
    // Its work is dropped unused.
  }
}

void GistBatchBuild::start(std::span<const std::array<std::string_view, 2>> pairs) {
  if (!active_ || ahead_ || pairs.empty()) return;
  ahead_ = std::make_unique<Ahead>();
  Ahead& ahead = *ahead_;
  ahead.pairs = pairs;
  ahead.handoff.give();
  ahead.work.run([this, &ahead] {
    PoolHandoff::Task task(ahead.handoff);
    try {
      std::vector<Noted> docs(ahead.pairs.size());
      for (size_t i = 0; i < docs.size(); ++i) {
        docs[i] = Noted{seahash(ahead.pairs[i][0]), ahead.pairs[i][0], ahead.pairs[i][1], false};
      }
      ahead.built = run_and_join(docs, true);
    } catch (...) {
      ahead.failed = true;
    }
  });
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
    if (std::optional<Built> built = take_ahead()) {
      install(db, std::move(*built), true);
    } else {
      enter(db);
    }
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

std::optional<GistBatchBuild::Built> GistBatchBuild::take_ahead() {
  if (!ahead_) return std::nullopt;
  std::unique_ptr<Ahead> ahead = std::move(ahead_);
  // A put that failed ends the batch early; a key put twice, or a put over a node that was
  // there before, is no new document: the noted list is then not the pairs entered ahead.
  const bool same = !repeated_ && docs_.size() == ahead->pairs.size();
  if (!same) ahead->work.cancel();
  try {
    ahead->work.wait();
  } catch (...) {
    return std::nullopt;
  }
  ahead->handoff.joined();
  if (!same || ahead->failed || !ahead->built) return std::nullopt;
  for (size_t i = 0; i < docs_.size(); ++i) {
    if (docs_[i].slug.data() != ahead->pairs[i][0].data() ||
        docs_[i].text.data() != ahead->pairs[i][1].data()) {
      return std::nullopt;
    }
  }
  return std::move(ahead->built);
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
  const bool entered = !repeated_;
  install(db, run_and_join(docs_, entered), entered);
}

GistBatchBuild::Built GistBatchBuild::run_and_join(std::span<const Noted> docs,
                                                   bool entered) const {
  // What one run of documents gives: its signature index, a GIN builder per field built
  // here, and the fields whose rebuild its puts queue.
  struct Part {
    GistIndex gist;
    std::vector<GinStoreBuilder> gin;
    std::vector<uint8_t> queued;
  };
  auto run = [&](Part& part, size_t begin, size_t end) {
    part.queued.assign(fields_.size(), 0);
    if (entered) {
      for (uint32_t f : builds_) part.gin.emplace_back(fields_[f]);
    }
    std::vector<uint32_t> ids;
    std::vector<KnownSignature> known;
    for (size_t i = begin; i < end; ++i) {
      const Noted& d = docs[i];
      JsonValue v;
      try {
        v = parse_json(d.text);
      } catch (const JsonError&) {
        continue;  // a fresh build passes over a document that does not read back
      }
      if (!v.is_object()) continue;
      if (entered) {
        // A text both indexes read is cut into trigrams once: its ids feed the GIN builder
        // and make its signature.
        known.clear();
        for (size_t b = 0; b < builds_.size(); ++b) {
          const JsonValue* fv = v.get(fields_[builds_[b]]);
          if (fv == nullptr || !fv->is_string()) continue;
          ids.clear();
          const TrigramSignature sig = append_trigram_ids_signature(fv->as_string(), ids);
          part.gin[b].add_ids(d.id, ids);
          if (gist_) known.push_back(KnownSignature{fv->as_string(), sig});
        }
      }
      if (entered && gist_) {
        // As put enters the stored version: the caller's members, then "_id" and "_key"
        // where put adds them.
        std::array<std::pair<std::string_view, std::string_view>, 2> added;
        size_t n_added = 0;
        if (v.get("_id") == nullptr) added[n_added++] = {"_id", d.slug};
        if (v.get("_key") == nullptr) added[n_added++] = {"_key", key_of_slug(d.slug)};
        part.gist.set_document(d.id, &v, std::span(added.data(), n_added), known);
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

  const size_t n = docs.size();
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
    PoolHandoff handoff;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, parts.size(), 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                        PoolHandoff::Task task(handoff);
                        for (size_t k = r.begin(); k != r.end(); ++k) {
                          run(parts[k], k * size, std::min(n, (k + 1) * size));
                        }
                      });
    handoff.joined();
  }
  // Work started ahead and cancelled half-way (its batch went otherwise) left runs undone.
  if (tbb::is_current_task_group_canceling()) throw Cancelled{};

  Built built;
  built.queued.assign(fields_.size(), 0);
  for (size_t f = 0; f < fields_.size(); ++f) {
    built.queued[f] =
        std::any_of(parts.begin(), parts.end(), [&](const Part& p) { return p.queued[f]; });
  }
  if (!entered) return built;
  built.gin.resize(builds_.size());
  // Join j: the GIN store of build j, and after them the signature index. Each join has
  // stretches that run on one thread; side by side, those of one overlap the others'.
  auto join = [&](size_t j) {
    if (j == builds_.size()) {
      std::vector<GistIndex> runs;
      runs.reserve(parts.size());
      for (Part& p : parts) runs.push_back(std::move(p.gist));
      built.gist = GistIndex::merge(std::move(runs));
      return;
    }
    // No put of the batch asked for the store (none had a text for it): it is not wanted.
    if (!built.queued[builds_[j]]) return;
    std::vector<GinStoreBuilder> runs;
    runs.reserve(parts.size());
    for (Part& p : parts) runs.push_back(std::move(p.gin[j]));
    built.gin[j] = GinStoreBuilder::merge(std::move(runs));
  };
  const size_t joins = builds_.size() + (gist_ ? 1 : 0);
  PoolHandoff handoff;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, joins, 1),
                    [&](const tbb::blocked_range<size_t>& r) {
                      PoolHandoff::Task task(handoff);
                      for (size_t j = r.begin(); j != r.end(); ++j) join(j);
                    });
  handoff.joined();
  if (tbb::is_current_task_group_canceling()) throw Cancelled{};  // the joins too
  return built;
}

void GistBatchBuild::install(Database& db, Built&& built, bool entered) {
  for (size_t f = 0; f < fields_.size(); ++f) {
    if (built.queued[f]) db.deferred_gin.insert(fields_[f]);
  }
  if (!entered) {
    // The stored documents are all there is: the index is theirs.
    if (gist_) db.build_gist_index();
    return;
  }
  for (size_t b = 0; b < builds_.size(); ++b) {
    const std::string& field = fields_[builds_[b]];
    // A field wanted without a store joined here is left to its deferred rebuild.
    if (!built.gin[b] || !db.deferred_gin.contains(field) || db.gin_indexes.contains(field)) {
      continue;
    }
    db.gin_indexes.insert_or_assign(field, std::move(*built.gin[b]));
    db.set_index_build_version("gin", field, kGinBuildVersion);
    db.deferred_gin.erase(field);
  }
  if (gist_) db.gist_index = std::move(*built.gist);
}

}  // namespace qv
