// The text indexes a batch of puts (put_many) into an empty database fills once the batch is
// applied instead of put by put: the trigram signature index, when a build has made it and it
// holds nothing yet, and a GIN store for each field some table declares for GIN that has no
// store. The puts only note where each document's text lies; every text is read once more,
// on the data-parallel pool, into per-run signature indexes and GIN builders, which are
// joined in document order into exactly what entering the documents one by one makes.
//
// That reading starts, when the caller gives the whole batch up front (start()), while the
// puts still run: the pool enters the pairs as given, each as a new document. finish() takes
// that work only when the puts noted exactly those pairs, none replacing a document; after a
// failed put or a key put twice it is dropped and the noted documents are entered as ever.
//
// Test-only setting: QV_FORCE_PARALLEL_SCAN=1 in the environment cuts a batch of two or more
// documents into runs of a few, so that tests over small batches check the joins.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/gist_index.h"
#include "text/gin_store.h"

namespace qv {

class Database;

class GistBatchBuild {
 public:
  // Active when the database holds no document, index work is deferred to the end of the
  // batch, and there is something to fill: the signature index, or a declared GIN field.
  GistBatchBuild(const Database& db, size_t documents);
  // Waits for work start() left running.
  ~GistBatchBuild();
  GistBatchBuild(const GistBatchBuild&) = delete;
  GistBatchBuild& operator=(const GistBatchBuild&) = delete;

  // While active, a put of the batch leaves to finish() the signature index (when
  // defers_gist()) and the GIN fields its table declares without a store: it neither edits
  // them nor parses its text for them.
  bool active() const { return active_; }
  bool defers_gist() const { return active_ && gist_; }

  // Starts entering the batch on the pool while its puts run. `pairs`, the (slug, text)
  // pairs the puts will take in this order, must stay where they are until finish(). Does
  // nothing unless active.
  void start(std::span<const std::array<std::string_view, 2>> pairs);

  // After the memory step of a put: `existed` whether the id held a document before it. The
  // slug and text are read again by finish(), and must stay where they are until then.
  void note(uint64_t id, bool existed, std::string_view slug, std::string_view text);

  // Enters every noted document: after the batch's last put, or after the put that failed
  // (the documents before it stay stored). Runs once; later calls do nothing. When the work
  // itself fails, the signature index is built anew from the stored documents (or dropped,
  // if that fails too) and every declared field waits on its deferred rebuild, so no index
  // is left short of a document; the failure is then thrown.
  void finish(Database& db);

 private:
  struct Noted {
    uint64_t id = 0;
    std::string_view slug;
    std::string_view text;
    bool existed = false;
  };
  // What the runs and their joins make of a list of documents.
  struct Built {
    std::vector<uint8_t> queued;               // by field: some put queues its rebuild
    std::vector<std::optional<GinStore>> gin;  // by build: the joined store, when queued
    std::optional<GistIndex> gist;             // when gist_
  };
  struct Ahead;

  // `entered`: whether the documents are entered (else only what they queue is found).
  Built run_and_join(std::span<const Noted> docs, bool entered) const;
  void install(Database& db, Built&& built, bool entered);
  // The work start() began, when the puts noted exactly its pairs and it completed.
  std::optional<Built> take_ahead();
  void enter(Database& db);
  void recover(Database& db);

  bool active_ = false;
  bool gist_ = false;
  // An id put twice: the batch's GIN builds only add, and its signature index only enters
  // new documents, so both are left to builds from the stored documents.
  bool repeated_ = false;
  // The declared GIN fields without a store, and of those, the ones built here (a system key
  // is spliced into the stored text by put, not read from the caller's: its store is left to
  // the rebuild from the payloads, as is a field already waiting on one).
  std::vector<std::string> fields_;
  std::vector<uint32_t> builds_;  // indexes into fields_
  // Collection hash -> the fields (indexes into fields_) its tables declare: a put whose
  // text has one of them, or that replaces a document, queues the field's rebuild.
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> declared_;
  std::vector<Noted> docs_;
  std::unique_ptr<Ahead> ahead_;
};

}  // namespace qv
