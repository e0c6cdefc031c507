// The GIN trigram index of one field: trigram term id -> Roaring bitmap of the dense numbers of
// the documents whose text holds the trigram. It narrows LIKE and ILIKE filters to candidates,
// which the query executor still tests with the LIKE matcher.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/shared_bytes.h"

namespace qv {

// CRoaring's C++ bitmap (portable serialisation, 32-bit values).
using RoaringBitmap = ::Roaring;

// Where one field's section lies in a mapped index file; offsets are absolute. Postings are
// decoded from the map on demand.
struct GinFileSection {
  std::string name;
  SharedBytes map;
  uint64_t ids_offset = 0;  // doc_count u64 document ids, by dense number
  uint64_t doc_count = 0;
  uint64_t dir_offset = 0;  // term_count 16-byte entries (u32 term id, u64 offset, u32 length)
  uint32_t term_count = 0;
  uint64_t blob_offset = 0;  // portable-format bitmaps, located by the directory
  uint64_t blob_len = 0;
};

using GinDocument = std::pair<uint64_t, std::string_view>;

struct GinStore {
  std::vector<uint64_t> doc_ids;  // by dense number
  std::string field;
  std::optional<GinFileSection> file;
  absl::flat_hash_map<uint32_t, RoaringBitmap> terms;
  uint64_t num_docs = 0;

  // What edits in place need: the dense number each id was given (a removed document keeps
  // its number, so that doc_ids never names an id twice), and the numbers whose document is
  // held. A build sets them; a store read from a file gets them on its first edit.
  absl::flat_hash_map<uint64_t, uint32_t> dense_of;
  RoaringBitmap live;
  bool editable = false;

  // Indexes every item whose text yields a trigram; a repeated id keeps its first dense number.
  static GinStore build(std::span<const GinDocument> items, std::string_view field);

  // Indexes one more document, which the caller knows to be new; a text without trigrams
  // changes nothing.
  void add_document(uint64_t id, std::string_view text);

  // Moves a document from the text the store holds for it (`old_text`, none when it holds
  // nothing) to `new_text` (none when the document is gone or has no text): only the
  // trigrams that differ are touched. When numbers of removed documents outnumber the held
  // ones, the store renumbers its documents densely.
  void replace_document(uint64_t id, std::optional<std::string_view> old_text,
                        std::optional<std::string_view> new_text);

  // A copy of the term's postings, or none. In-memory postings hide the file's; a file entry
  // that does not fit the file or does not decode counts as absent.
  std::optional<RoaringBitmap> postings(uint32_t term_id) const;

  std::optional<uint64_t> doc_id(uint32_t dense) const;
};

// A store built one document at a time, as GinStore::build builds it from a list: each
// term's numbers gathered in a plain list and made into a bitmap once, by finish(). For
// writers that meet the documents one by one and would otherwise gather their texts first.
class GinStoreBuilder {
 public:
  explicit GinStoreBuilder(std::string_view field);
  GinStoreBuilder(GinStoreBuilder&&) noexcept;
  GinStoreBuilder& operator=(GinStoreBuilder&&) noexcept;
  ~GinStoreBuilder();

  void reserve(size_t documents);
  // Indexes the document's text; a text without trigrams changes nothing, and a repeated id
  // keeps its first number and adds its trigrams.
  void add(uint64_t id, std::string_view text);
  // The same with the text's trigram ids (text_trigram_ids) already made.
  void add_ids(uint64_t id, std::span<const uint32_t> ids);
  GinStore finish() &&;

  // The store of builders that indexed consecutive runs of one list of documents, each fed
  // its run in order, no id in two runs: the very store that one builder fed the whole list
  // gives (numbers, postings and their bitmaps' containers alike). The postings of distinct
  // terms are made on the data-parallel pool.
  static GinStore merge(std::vector<GinStoreBuilder>&& parts);

 private:
  struct TermLists;
  GinStore store_;
  std::unique_ptr<TermLists> lists_;
  std::vector<uint32_t> ids_;
};

// The candidate documents of a LIKE or ILIKE pattern: the ids of the documents that hold every
// trigram the pattern requires. None when the pattern yields no trigram (no narrowing); an empty
// list when some trigram has no postings.
std::optional<std::vector<uint64_t>> gin_like_candidates(const GinStore& store,
                                                         std::string_view pattern);

}  // namespace qv
