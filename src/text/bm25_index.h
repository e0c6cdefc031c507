// The BM25 index of one document field: Okapi BM25 ranking (k1 = 1.2, b = 0.75) of documents
// against a query. Built once from (document id, text) pairs and never changed afterwards; the
// core builds a new one when documents change, and the index files keep a built one.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "text/shared_bytes.h"

namespace qv {

// Token counts by slot (a document's position in the build input).
struct Bm25DocLengths {
  using InMemory = std::vector<uint32_t>;
  // `count` little-endian u32 lengths at absolute `offset` of a mapped file.
  struct Mapped {
    SharedBytes map;
    uint64_t offset = 0;
    uint64_t count = 0;
  };
  std::variant<InMemory, Mapped> form;

  uint64_t size() const;
  // The length at a slot; 0 for a slot past the end or bytes past the mapped file.
  uint32_t at(uint64_t slot) const;
};

struct Bm25SlotRecord {
  uint64_t doc_id;
  uint32_t slot;
  bool operator==(const Bm25SlotRecord&) const = default;
};

// Document id -> slot. In memory the map is kept as records sorted by id, one per id: postings
// come sorted by id too, so scoring walks both in step instead of hashing every posting.
struct Bm25DocSlots {
  using InMemory = std::vector<Bm25SlotRecord>;
  // `count` 12-byte records (u64 id, u32 slot, little-endian, ascending id) at absolute `offset`
  // of a mapped file. A view that runs past the file finds nothing.
  struct Mapped {
    SharedBytes map;
    uint64_t offset = 0;
    uint64_t count = 0;
  };
  std::variant<InMemory, Mapped> form;

  // Number of usable records.
  uint64_t size() const;
  Bm25SlotRecord record(uint64_t i) const;  // i < size()
  std::optional<uint32_t> find(uint64_t doc_id) const;
};

// An open postings file, read with positional reads only (no shared file position). Owns the
// descriptor. `length` is the size known when it was opened or written.
class Bm25PostingsFile {
 public:
  // Opens read-only and takes the size from the file system; throws IoError.
  static Bm25PostingsFile open(const std::string& path);
  Bm25PostingsFile(int fd, uint64_t length) : fd_(fd), length_(length) {}
  Bm25PostingsFile(Bm25PostingsFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), length_(o.length_) {}
  Bm25PostingsFile& operator=(Bm25PostingsFile&& o) noexcept;
  Bm25PostingsFile(const Bm25PostingsFile&) = delete;
  Bm25PostingsFile& operator=(const Bm25PostingsFile&) = delete;
  ~Bm25PostingsFile();

  uint64_t length() const { return length_; }
  // Reads exactly out.size() bytes at offset; false on any failure or short read.
  bool read_at(uint64_t offset, std::span<uint8_t> out) const;

 private:
  int fd_ = -1;
  uint64_t length_ = 0;
};

// The concatenated postings records of all terms.
struct Bm25Postings {
  using InMemory = std::string;
  using File = Bm25PostingsFile;
  std::variant<InMemory, File> form;
};

// Location of a term's postings record in the postings blob.
struct Bm25TermEntry {
  uint64_t offset;
  uint32_t length;
  bool operator==(const Bm25TermEntry&) const = default;
};

struct Bm25Posting {
  uint64_t doc_id;
  uint32_t tf;
  bool operator==(const Bm25Posting&) const = default;
};

struct Bm25Hit {
  uint64_t doc_id;
  double score;
};

using Bm25Document = std::pair<uint64_t, std::string_view>;

// Per-term score bounds for top-k search, kept in memory only (the index files stay as they
// are). Moving hands the bounds on; the moved-from index starts afresh.
class Bm25BoundsCache {
 public:
  struct State;
  Bm25BoundsCache();
  ~Bm25BoundsCache();
  Bm25BoundsCache(Bm25BoundsCache&& o) noexcept;
  Bm25BoundsCache& operator=(Bm25BoundsCache&& o) noexcept;
  State& state() const { return *state_; }
  void clear();

 private:
  std::unique_ptr<State> state_;
};

struct Bm25Index {
  std::string field;
  uint64_t doc_count = 0;    // N: every document given to the build, token-less ones too
  double avg_doc_len = 1.0;  // total_tokens / doc_count, or 1.0 for no documents
  uint64_t total_tokens = 0;
  Bm25DocLengths doc_lengths;
  Bm25DocSlots doc_slots;
  absl::flat_hash_map<std::string, Bm25TermEntry> terms;
  Bm25Postings postings;

  // Every id should appear once. All storage forms of the result are in memory.
  static Bm25Index build(std::string_view field, std::span<const Bm25Document> documents);

  // Every document holding at least one known query term, best score first; equal scores by
  // ascending document id. A term repeated in the query counts once. Never cut.
  std::vector<Bm25Hit> search(std::string_view query) const;

  // The first top_k hits of search(query) among the documents keep() accepts, with the same
  // scores and order, without ranking every match: lists are skipped where their score bounds
  // cannot reach the current k-th score. keep is asked only about documents good enough to
  // enter the result. A build brings the bounds of all its terms; otherwise a term's bounds
  // are worked out on its first search. They notice changed counts and term entries, not
  // lengths, slots or postings rewritten with other contents.
  // With `ties`, the accepted hits that follow the k-th in search(query) with its very score
  // go there, in that order: a caller that breaks ties its own way gets every candidate for
  // the last places in one search. With `warm`, it is told a few documents keep() is about to
  // be asked about, so that a caller whose answers miss the cache can fetch them together.
  std::vector<Bm25Hit> search_top(std::string_view query, uint64_t top_k,
                                  const std::function<bool(uint64_t)>& keep,
                                  std::vector<Bm25Hit>* ties = nullptr,
                                  const std::function<void(uint64_t)>* warm = nullptr) const;

  // Decodes one postings record. A record outside the blob or file, a failed read, or a record
  // ending inside a varint yields fewer postings (maybe none), never an error.
  std::vector<Bm25Posting> read_postings(uint64_t offset, uint32_t length) const;

  // Sets a term's dictionary entry, replacing any earlier one.
  void term_entry(std::string_view term, uint64_t offset, uint32_t length);

  mutable Bm25BoundsCache bounds;
};

// Builds an index one document at a time, for callers that stream their documents.
class Bm25IndexBuilder {
 public:
  explicit Bm25IndexBuilder(std::string_view field);
  void add(uint64_t doc_id, std::string_view text);
  Bm25Index finish() &&;

 private:
  struct SlotPosting {
    uint32_t slot;
    uint32_t tf;
  };
  std::string field_;
  std::vector<uint64_t> ids_;  // by slot
  std::vector<uint32_t> lengths_;
  uint64_t total_tokens_ = 0;
  // Terms by first sight; the deque keeps each name where the map's views point.
  std::deque<std::string> term_names_;
  std::vector<std::vector<SlotPosting>> term_postings_;
  absl::flat_hash_map<std::string_view, uint32_t> term_ids_;
  std::string lowered_;
  std::vector<std::string_view> tokens_;
};

}  // namespace qv
