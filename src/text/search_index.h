// The typo-tolerant search index of one collection: dense document numbers for the collection's
// documents, their per-field token counts, and three dictionaries from a key (a term; a term and
// a field; a term and a position bucket) to the Roaring bitmap of the documents that produced
// it. The core builds one per collection with search fields and replaces it whole when documents
// change; the SQL SEARCH filter and SEARCH_SCORE read it.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "text/gin_store.h"  // RoaringBitmap
#include "text/ordered_key_map.h"
#include "text/shared_bytes.h"

namespace qv {

// ---- tokens and keys ----

struct SearchToken {
  std::string term;
  uint64_t position;  // among the kept tokens of the text
  bool operator==(const SearchToken&) const = default;
};

// Lower-cased runs of alphanumeric characters of at least three UTF-8 bytes, as BM25 takes them,
// each with its position among the kept tokens.
std::vector<SearchToken> search_tokenize(std::string_view text);

// The distinct tokens of a query, in order of first occurrence.
std::vector<std::string> query_terms(std::string_view query);

// Typos a query term may have when no document holds it exactly: by its length in bytes, 0 below
// 5, 1 up to 8, 2 from 9.
uint32_t typo_budget(std::string_view term);

// Terms never hold a 0 byte, so "term 0x00" selects exactly that term's entries in the field and
// bucket dictionaries; the big-endian bucket keeps a term's entries in bucket order.
std::string field_key(std::string_view term, uint8_t field);
std::string bucket_key(std::string_view term, uint16_t bucket);
std::string search_prefix_key(std::string_view term);

// ---- storage forms ----

// A section of a mapped index file: absolute offset into the shared mapping and a length whose
// unit the holder names. Sections are not checked when the file is parsed; each use checks its
// bounds and a section reaching past the mapping reads as empty.
struct SearchMappedSection {
  SharedBytes map;
  uint64_t offset = 0;
  uint64_t count = 0;

  // The section's bytes for `count` elements of `unit` bytes; empty when they do not all lie
  // within the mapping.
  std::span<const uint8_t> bytes(uint64_t unit) const;
};

// Key -> offset of the key's postings record in `postings`. A record is a u32 little-endian byte
// length n followed by n bytes of a Roaring bitmap of document numbers in the portable format,
// without run containers.
class SearchDictionary {
 public:
  // A dictionary without keys.
  SearchDictionary() = default;
  static SearchDictionary in_memory(std::string keys, std::string postings);
  // `keys` and `postings` counted in bytes.
  static SearchDictionary mapped(const SearchMappedSection& keys,
                                 const SearchMappedSection& postings);

  bool is_mapped() const { return mapped_; }
  // The bytes as held, for the index file's writer.
  std::span<const uint8_t> key_bytes() const { return keys_.bytes; }
  std::span<const uint8_t> postings_bytes() const { return postings_.bytes; }
  // Empty when the key bytes were rejected.
  const OrderedKeyMap& keys() const { return map_; }

  // The bitmap of one key; none for a missing key or a record that does not read.
  std::optional<RoaringBitmap> get(std::string_view key) const;
  // The record at a postings offset; none when it lies outside the blob or does not decode.
  std::optional<RoaringBitmap> read_postings(uint64_t offset) const;

 private:
  SearchDictionary(SharedBytes keys, SharedBytes postings, bool mapped);

  SharedBytes keys_;  // owned bytes sit behind a shared pointer, so map_'s views survive moves
  SharedBytes postings_;
  bool mapped_ = false;
  OrderedKeyMap map_;
};

// Node id of each document number.
struct SearchDocIds {
  using InMemory = std::vector<uint64_t>;
  using Mapped = SearchMappedSection;  // count u64 ids
  std::variant<InMemory, Mapped> form;

  uint64_t size() const;  // usable ids
  std::optional<uint64_t> at(uint64_t d) const;
};

// (node id, document number) of each number in [a, b), in order; a number the table does
// not hold gives id 0. The search file writer's id-to-number table comes from this.
std::vector<std::pair<uint64_t, uint32_t>> collect_indexed_entries(const SearchDocIds& ids,
                                                                   uint32_t a, uint32_t b);

// Node id -> document number.
struct SearchDocNumbers {
  using InMemory = absl::flat_hash_map<uint64_t, uint32_t>;
  // count 12-byte records (u64 node id, u32 document number), ascending by node id.
  using Mapped = SearchMappedSection;
  std::variant<InMemory, Mapped> form;

  std::optional<uint32_t> find(uint64_t node_id) const;
};

// Kept-token counts, one u16 per field per document, document-major.
struct SearchFieldLengths {
  using InMemory = std::vector<uint16_t>;
  using Mapped = SearchMappedSection;  // count u16 values
  std::variant<InMemory, Mapped> form;

  // The `fields` lengths of document d; none when d has no full row.
  std::optional<std::vector<uint16_t>> row(uint64_t d, size_t fields) const;
};

// The core hands the build its documents through this: the decoded payload of a node, or
// none when the node is not in the node table, has no payload location, or its payload cannot be
// read or decoded or holds no value.
using SearchPayloadSource = absl::FunctionRef<std::optional<JsonValue>(uint64_t node_id)>;

struct SearchIndex {
  SearchDocIds doc_ids;
  SearchDictionary term_dict;    // term
  SearchDictionary field_dict;   // field_key
  SearchDictionary bucket_dict;  // bucket_key
  std::vector<std::string> fields;
  SearchDocNumbers doc_numbers;
  SearchFieldLengths field_lengths;
  uint32_t doc_count = 0;

  // Numbers the candidates that yield a payload in the given order, from 0 without gaps, and
  // indexes the string values of their top-level members named by `fields`. A repeated node id
  // is numbered again; doc_numbers keeps its later number. Everything is held in memory.
  static SearchIndex build(std::span<const std::string> fields, std::span<const uint64_t> node_ids,
                           SearchPayloadSource payload_of);

  // The documents holding the term; none when the term is absent or its record does not read.
  std::optional<RoaringBitmap> exact_postings(std::string_view term) const;

  // The union of the bitmaps of every dictionary term within `distance` edits of the term, and
  // those terms in ascending order (keys that are not UTF-8 left out). Distance 0, or an
  // automaton refused for size, looks the term up exactly.
  std::pair<RoaringBitmap, std::vector<std::string>> fuzzy_postings(std::string_view term,
                                                                    uint32_t distance) const;

  // Every key of the dictionary beginning with prefix, ascending, with its bitmap; keys whose
  // record does not read are skipped.
  static std::vector<std::pair<std::string, RoaringBitmap>> prefix_postings(
      const SearchDictionary& dict, std::string_view prefix);

  // The position buckets in document d of each variant in turn (ascending per variant).
  std::vector<uint16_t> position_buckets(std::span<const std::string> variants, uint32_t d) const;

  // The packed relevance of document d for the query: term coverage, typos, proximity of
  // consecutive terms, best field, closeness of a field's length to the query's. 0 when no
  // query term matches d.
  double score_document(std::string_view query, uint32_t d) const;

  // The document numbers matching every query term: a term found exactly matches only those
  // documents, any other within `typos` edits when given, else within its typo budget. Empty for
  // a query without terms.
  RoaringBitmap matching_documents(std::string_view query, std::optional<uint32_t> typos) const;

  // One "search.bin" body at `offset` of a mapping: the index with mapped sections, and the
  // body's length (text/search_file.cpp, beside the file's format). Sections are not checked
  // against the mapping here; each use checks its bounds. Throws IoError: InvalidData "search
  // blob out of range", "bad search index magic", "search index version mismatch";
  // UnexpectedEof "failed to fill whole buffer"; InvalidInput "invalid seek to a negative or
  // overflowing position".
  static std::pair<SearchIndex, uint64_t> parse(const SharedBytes& map, uint64_t offset);

  std::optional<uint32_t> document_number(uint64_t node_id) const {
    return doc_numbers.find(node_id);
  }
};

// search.bin (text/search_file.h) writes these indexes and loads them back owned or mapped.

}  // namespace qv
