// The trigram signature index that CREATE INDEX … USING gist builds: for every field path that
// holds a string in some document, each document's 96-bit trigram signature and its text as
// written. The LIKE step passes over documents whose signature lacks a bit of the pattern's
// and verifies the rest against the held text, so it reads no payload. It lives in memory
// only; once a build has made it, the core's put and remove steps keep it current.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"

namespace qv {

class Database;

// A set of 96 bits: bits 0..63 in `lo`, bits 64..95 in bits 0..31 of `hi`.
struct TrigramSignature {
  uint64_t lo = 0;
  uint64_t hi = 0;

  void set_bit(uint32_t bit) {
    if (bit < 64) {
      lo |= uint64_t{1} << bit;
    } else {
      hi |= uint64_t{1} << (bit - 64);
    }
  }
  // Whether every bit of `need` is set here.
  bool covers(const TrigramSignature& need) const {
    return (lo & need.lo) == need.lo && (hi & need.hi) == need.hi;
  }
  bool empty() const { return lo == 0 && hi == 0; }
  friend bool operator==(const TrigramSignature&, const TrigramSignature&) = default;
};

inline constexpr uint32_t kSignatureBits = 96;

// The bit of one trigram: its 32-bit FNV-1a hash mod 96.
uint32_t trigram_signature_bit(std::string_view trigram);
// The bits of every trigram of the text (lower-cased, padded, as text_trigrams gives them);
// empty for a text of fewer than three characters.
TrigramSignature text_signature(std::string_view text);
// The bits of the given trigrams.
TrigramSignature trigram_set_signature(std::span<const std::string> trigrams);

// One field path of the index. `count` is the number of documents held: a document that has
// two strings under one path (a top-level key "a.b" beside a member b of a) keeps the one met
// last in key order, as a build does.
struct GistPathIndex {
  std::string path;
  absl::flat_hash_map<uint64_t, TrigramSignature> signatures;
  absl::flat_hash_map<uint64_t, std::string> texts;
  uint64_t count = 0;

  friend bool operator==(const GistPathIndex&, const GistPathIndex&) = default;
};

using GistIndex = absl::flat_hash_map<std::string, GistPathIndex>;
using GistPathLists = absl::flat_hash_map<std::string, std::vector<std::pair<uint64_t, std::string>>>;

// The string leaves of a value by path: "<root>" for a string at the top; p + "." + key (the
// bare key when p is empty) for an object member; p + "[" + i + "]" for an array element.
// Numbers, booleans and nulls give nothing. Appends (node id, text) to the path's list.
void collect_field_paths(const JsonValue& value, std::string_view path, GistPathLists& out,
                         uint64_t node_id);

// The upkeep steps of put and remove; they do nothing until a build has made the index.
// Takes the document's entries out, walking the paths of `old_document` (the version as
// stored, system keys included) when given, else every path of the index.
void gist_index_forget(Database& db, uint64_t node_id, const JsonValue* old_document);
// Enters the strings of the document as stored: its own members, and "_id" and "_key"
// (which put adds when the document lacks them) when given.
void gist_index_enter(Database& db, uint64_t node_id, const JsonValue& document,
                      std::span<const std::pair<std::string_view, std::string_view>> added = {});
// Brings one document's entries in line with what it stores now (none once it is gone), for
// writers that replace a payload outside put (ALTER TABLE rewrites, undo of a failed batch).
void gist_index_reindex_node(Database& db, uint64_t node_id);

}  // namespace qv
