// The trigram signature index that CREATE INDEX … USING gist builds: for every field path that
// holds a string in some document, each document's 96-bit trigram signature and its text as
// written. The LIKE step passes over documents whose signature lacks a bit of the pattern's
// and verifies the rest against the held text, so it reads no payload. It lives in memory
// only; once a build has made it, the core's put and remove steps keep it current.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <optional>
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
// The bits of trigram ids as text_trigram_ids makes them: text_signature of their text.
TrigramSignature trigram_ids_signature(std::span<const uint32_t> ids);
// Appends text_trigram_ids(text) to `ids` and gives their signature, in one pass over plain
// ASCII text.
TrigramSignature append_trigram_ids_signature(std::string_view text, std::vector<uint32_t>& ids);

// A signature a writer has already made from one string of a document it enters, so that
// the walk does not make it again: `text` is that string's own bytes, matched by address.
struct KnownSignature {
  std::string_view text;
  TrigramSignature sig;
};

// One document's entry under one path: its signature and where its text lies in the path's
// byte arena.
struct GistEntry {
  uint64_t id = 0;
  TrigramSignature sig;
  uint64_t text_at = 0;
  uint32_t text_len = 0;
  bool held = false;  // false: a free slot, reused by the next entry of the path
};

// One field path of the index: a flat array of entries, each document's text in one arena
// of bytes rather than a string apiece. `count` is the number of documents held: a document
// that has two strings under one path (a top-level key "a.b" beside a member b of a) keeps
// the one met last in key order, as a build does.
struct GistPathIndex {
  std::string path;
  std::vector<GistEntry> entries;  // by slot
  std::vector<uint32_t> free_slots;
  std::string bytes;      // the texts of the entries, end to end
  uint64_t garbage = 0;   // bytes no held entry points at any more
  uint64_t count = 0;

  std::string_view text(const GistEntry& e) const {
    return std::string_view(bytes).substr(e.text_at, e.text_len);
  }
};

// The whole index: its paths, and for each document held the slots it fills, so that a new
// version edits only the strings that changed and a removal needs no copy of the old
// version. A fresh build and the upkeep enter a document through the same walk.
class GistIndex {
 public:
  // The path, when some document holds a string of three or more characters there.
  const GistPathIndex* find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  // Holds no path.
  bool empty() const { return held_paths_ == 0; }
  // Has never held a document, or is as a clear() leaves it: no path is even named.
  bool pristine() const { return paths_.empty() && docs_.empty(); }
  void clear() { *this = GistIndex(); }

  // The document's entry under the path, or null.
  const GistEntry* entry(const GistPathIndex& path, uint64_t id) const;
  std::optional<std::string_view> text(std::string_view path, uint64_t id) const;
  std::optional<TrigramSignature> signature(std::string_view path, uint64_t id) const;

  // Calls f(path, entry) for every entry held.
  template <class F>
  void for_each_entry(F&& f) const {
    for (const GistPathIndex& p : paths_) {
      if (p.count == 0) continue;
      for (const GistEntry& e : p.entries) {
        if (e.held) f(p, e);
      }
    }
  }

  // Brings the document's entries to `doc` (the version as stored) and the extra (path,
  // text) pairs `added`, entered after its own strings; a null `doc` forgets the document.
  // `known`: signatures of some of doc's strings, made by the caller.
  void set_document(uint64_t id, const JsonValue* doc,
                    std::span<const std::pair<std::string_view, std::string_view>> added = {},
                    std::span<const KnownSignature> known = {});
  void forget(uint64_t id) { set_document(id, nullptr); }
  void reserve_documents(size_t n) { doc_of_.reserve(n); }

  // The index of pristine indexes that each entered one consecutive run of a list of new
  // documents, in order, no id in two runs: the entries, their slots and the paths' order
  // are those one index entering the whole list gives. (Only where a run left dead text
  // behind, by a key that spells another's path, may the texts lie elsewhere in the arena.)
  static GistIndex merge(std::vector<GistIndex>&& parts);

 private:
  struct Ref {
    uint32_t path = 0;
    uint32_t slot = 0;
  };
  struct Doc {
    uint64_t id = 0;
    absl::InlinedVector<Ref, 6> refs;  // in the order of the walk that entered them
  };
  class Walk;

  uint32_t path_id(std::string_view path, size_t position, bool create);
  uint32_t add_entry(uint32_t path, uint64_t id, const TrigramSignature& sig,
                     std::string_view text);
  void set_entry(uint32_t path, uint32_t slot, const TrigramSignature& sig,
                 std::string_view text);
  void remove_entry(uint32_t path, uint32_t slot);
  void drop_dead_paths();

  std::vector<GistPathIndex> paths_;
  absl::flat_hash_map<std::string, uint32_t> path_of_;
  size_t held_paths_ = 0;
  std::vector<Doc> docs_;
  absl::flat_hash_map<uint64_t, uint32_t> doc_of_;
  std::vector<uint32_t> free_docs_;
  // The paths of the last walk, by position: the next document most often has the same
  // strings in the same order, so its paths are found by a compare instead of a hash.
  std::vector<uint32_t> last_walk_;
};

using GistPathLists = absl::flat_hash_map<std::string, std::vector<std::pair<uint64_t, std::string>>>;

// The string leaves of a value by path: "<root>" for a string at the top; p + "." + key (the
// bare key when p is empty) for an object member; p + "[" + i + "]" for an array element.
// Numbers, booleans and nulls give nothing. Appends (node id, text) to the path's list.
void collect_field_paths(const JsonValue& value, std::string_view path, GistPathLists& out,
                         uint64_t node_id);

// The upkeep steps of put and remove; they do nothing until a build has made the index.
// Takes the document's entries out.
void gist_index_forget(Database& db, uint64_t node_id);
// Brings the document's entries to the version as stored: its own members, and "_id" and
// "_key" (which put adds when the document lacks them) when given. Only the strings that
// differ from the entries held are touched.
void gist_index_enter(Database& db, uint64_t node_id, const JsonValue& document,
                      std::span<const std::pair<std::string_view, std::string_view>> added = {});
// Brings one document's entries in line with what it stores now (none once it is gone), for
// writers that replace a payload outside put (ALTER TABLE rewrites, undo of a failed batch).
void gist_index_reindex_node(Database& db, uint64_t node_id);

}  // namespace qv
