#include "text/gin_store.h"

#include <roaring/roaring.h>

#include <limits>
#include <stdexcept>

#include "common/byte_order.h"
#include "text/trigrams.h"

namespace qv {

namespace {

constexpr uint64_t kDirEntryBytes = 16;

struct DirEntry {
  uint32_t term_id;
  uint64_t offset;
  uint32_t length;
};

DirEntry dir_entry(const GinFileSection& f, uint64_t i) {
  const uint8_t* p = f.map.data() + f.dir_offset + kDirEntryBytes * i;
  return {load_u32_le(p), load_u64_le(p + 4), load_u32_le(p + 12)};
}

bool directory_fits(const GinFileSection& f) {
  return f.map.contains(f.dir_offset, kDirEntryBytes * f.term_count);
}

// Decodes the entry's bitmap, after checking that blob and entry lie within the map.
std::optional<RoaringBitmap> decode_entry(const GinFileSection& f, const DirEntry& e) {
  if (!f.map.contains(f.blob_offset, f.blob_len)) return std::nullopt;
  if (e.offset > f.blob_len || e.length > f.blob_len - e.offset) return std::nullopt;
  const char* at = reinterpret_cast<const char*>(f.map.data() + f.blob_offset + e.offset);
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(at, e.length);
  if (r == nullptr) return std::nullopt;
  return RoaringBitmap(r);
}

uint32_t next_dense(const std::vector<uint64_t>& doc_ids) {
  if (doc_ids.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("gin index holds at most 2^32 documents");
  }
  return static_cast<uint32_t>(doc_ids.size());
}

// A store opened from a file numbers the file's documents 0..N-1 and holds nothing in memory.
// Before a document is added to it, the section is copied into memory, so that the new
// document's number follows the file's instead of reusing one, and its postings join the file's
// instead of hiding them. Ids or entries that do not fit the file are dropped, as the lookups
// would drop them; when the ids themselves do not fit, none of the file's postings are kept.
void materialize(GinStore& store) {
  const GinFileSection& f = *store.file;
  const bool ids_fit =
      f.doc_count <= f.map.size() / 8 && f.map.contains(f.ids_offset, 8 * f.doc_count);
  store.doc_ids.clear();
  store.terms.clear();
  if (ids_fit) {
    store.doc_ids.reserve(f.doc_count);
    for (uint64_t n = 0; n < f.doc_count; ++n) {
      store.doc_ids.push_back(load_u64_le(f.map.data() + f.ids_offset + 8 * n));
    }
    if (directory_fits(f)) {
      for (uint64_t i = 0; i < f.term_count; ++i) {
        DirEntry e = dir_entry(f, i);
        if (auto bm = decode_entry(f, e)) store.terms.insert_or_assign(e.term_id, std::move(*bm));
      }
    }
  }
  store.num_docs = store.doc_ids.size();
  store.file.reset();
}

}  // namespace

GinStore GinStore::build(std::span<const GinDocument> items, std::string_view field) {
  GinStore store;
  store.field = std::string(field);
  absl::flat_hash_map<uint64_t, uint32_t> dense_of;
  std::vector<uint32_t> ids;
  for (const auto& [id, text] : items) {
    ids.clear();
    text_trigram_ids(text, ids);
    if (ids.empty()) continue;
    auto [it, fresh] = dense_of.try_emplace(id, 0);
    if (fresh) {
      it->second = next_dense(store.doc_ids);
      store.doc_ids.push_back(id);
    }
    for (uint32_t t : ids) store.terms[t].add(it->second);
    ++store.num_docs;
  }
  return store;
}

void GinStore::add_document(uint64_t id, std::string_view text) {
  std::vector<uint32_t> ids;
  text_trigram_ids(text, ids);
  if (ids.empty()) return;
  if (file && doc_ids.empty() && terms.empty()) materialize(*this);
  const uint32_t dense = next_dense(doc_ids);
  doc_ids.push_back(id);
  for (uint32_t t : ids) terms[t].add(dense);
  ++num_docs;
}

std::optional<RoaringBitmap> GinStore::postings(uint32_t term_id) const {
  if (!terms.empty()) {
    auto it = terms.find(term_id);
    if (it != terms.end()) return it->second;
  }
  if (!file || !directory_fits(*file)) return std::nullopt;
  const GinFileSection& f = *file;
  uint64_t lo = 0;
  uint64_t len = f.term_count;
  while (len > 0) {
    uint64_t half = len / 2;
    if (dir_entry(f, lo + half).term_id < term_id) {
      lo += half + 1;
      len -= half + 1;
    } else {
      len = half;
    }
  }
  if (lo == f.term_count) return std::nullopt;
  DirEntry e = dir_entry(f, lo);
  if (e.term_id != term_id) return std::nullopt;
  return decode_entry(f, e);
}

std::optional<uint64_t> GinStore::doc_id(uint32_t dense) const {
  if (dense < doc_ids.size()) return doc_ids[dense];
  if (file && dense < file->doc_count) {
    const uint64_t at = file->ids_offset + 8 * uint64_t{dense};
    if (at >= file->ids_offset && file->map.contains(at, 8))
      return load_u64_le(file->map.data() + at);
  }
  return std::nullopt;
}

std::optional<std::vector<uint64_t>> gin_like_candidates(const GinStore& store,
                                                         std::string_view pattern) {
  const std::vector<std::string> trigrams = dedupe_trigrams(like_pattern_trigrams(pattern));
  if (trigrams.empty()) return std::nullopt;
  std::vector<uint64_t> out;
  std::optional<RoaringBitmap> acc;
  for (const std::string& t : trigrams) {
    std::optional<RoaringBitmap> p = store.postings(trigram_term_id(t));
    if (!p) return out;
    if (!acc) {
      acc = std::move(p);
    } else {
      *acc &= *p;
    }
    if (acc->isEmpty()) return out;
  }
  out.reserve(acc->cardinality());
  for (uint32_t dense : *acc) {
    if (auto id = store.doc_id(dense)) out.push_back(*id);
  }
  return out;
}

}  // namespace qv
