#include "text/gin_store.h"

#include <roaring/roaring.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <stdexcept>

#include "common/byte_order.h"
#include "common/pool_handoff.h"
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

uint32_t next_dense_at(size_t documents) {
  if (documents > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("gin index holds at most 2^32 documents");
  }
  return static_cast<uint32_t>(documents);
}

uint32_t next_dense(const std::vector<uint64_t>& doc_ids) { return next_dense_at(doc_ids.size()); }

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

// The bitmap of an ascending list of numbers (a number may repeat) with the very containers
// adding them one by one makes: per 2^16 chunk, a sorted array up to 4096 numbers, a bitset
// above. Adding pays a container search and a type dispatch per number, the largest cost of
// a build; writing the list in the library's portable form and reading it back costs a copy.
// `buf` is scratch the caller keeps across calls.
RoaringBitmap bitmap_of_ascending(std::span<const uint32_t> values, std::string& buf) {
  constexpr uint32_t kNoRunCookie = 12346;
  constexpr uint32_t kArrayMax = 4096;
  constexpr size_t kBitsetBytes = 8192;
  struct Chunk {
    uint16_t key;
    uint32_t card;
    size_t begin;
    size_t end;
  };
  thread_local std::vector<Chunk> chunks;
  chunks.clear();
  for (size_t i = 0; i < values.size();) {
    const uint32_t key = values[i] >> 16;
    const size_t begin = i;
    uint32_t card = 0;
    for (; i < values.size() && (values[i] >> 16) == key; ++i) {
      if (i == begin || values[i] != values[i - 1]) ++card;
    }
    chunks.push_back(Chunk{static_cast<uint16_t>(key), card, begin, i});
  }
  if (chunks.empty()) return RoaringBitmap();
  size_t total = 8 + 8 * chunks.size();
  for (const Chunk& c : chunks) total += c.card <= kArrayMax ? 2 * size_t{c.card} : kBitsetBytes;
  buf.assign(total, '\0');
  char* out = buf.data();
  store_u32_le(out, kNoRunCookie);
  store_u32_le(out + 4, static_cast<uint32_t>(chunks.size()));
  size_t at = 8 + 8 * chunks.size();
  for (size_t k = 0; k < chunks.size(); ++k) {
    const Chunk& c = chunks[k];
    store_u16_le(out + 8 + 4 * k, c.key);
    store_u16_le(out + 8 + 4 * k + 2, static_cast<uint16_t>(c.card - 1));
    store_u32_le(out + 8 + 4 * chunks.size() + 4 * k, static_cast<uint32_t>(at));
    if (c.card <= kArrayMax) {
      for (size_t i = c.begin; i < c.end; ++i) {
        if (i != c.begin && values[i] == values[i - 1]) continue;
        store_u16_le(out + at, static_cast<uint16_t>(values[i]));
        at += 2;
      }
    } else {
      for (size_t i = c.begin; i < c.end; ++i) {
        const uint32_t low = values[i] & 0xFFFF;
        char* word = out + at + 8 * (low >> 6);
        store_u64_le(word, load_u64_le(word) | (uint64_t{1} << (low & 63)));
      }
      at += kBitsetBytes;
    }
  }
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(buf.data(), buf.size());
  if (r == nullptr) throw std::bad_alloc();
  return RoaringBitmap(r);
}

// The term ids of a text's trigrams, each once, ascending.
void unique_trigram_ids(std::string_view text, std::vector<uint32_t>& ids) {
  ids.clear();
  text_trigram_ids(text, ids);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Readies a built, loaded or file-backed store for edits in place. A loaded store's held
// numbers are those some postings name: its file keeps the numbers of removed documents.
void make_editable(GinStore& store) {
  if (store.editable) return;
  if (store.file) materialize(store);
  store.dense_of.clear();
  store.dense_of.reserve(store.doc_ids.size());
  for (size_t n = 0; n < store.doc_ids.size(); ++n) {
    store.dense_of.try_emplace(store.doc_ids[n], static_cast<uint32_t>(n));
  }
  store.live = RoaringBitmap();
  for (const auto& [term, bm] : store.terms) store.live |= bm;
  store.num_docs = store.live.cardinality();
  store.editable = true;
}

// Numbers the held documents 0..n-1 in their present order and drops the removed ones.
void renumber(GinStore& store) {
  constexpr uint32_t kGone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> to(store.doc_ids.size(), kGone);
  std::vector<uint64_t> ids;
  ids.reserve(store.live.cardinality());
  for (uint32_t dense : store.live) {
    to[dense] = static_cast<uint32_t>(ids.size());
    ids.push_back(store.doc_ids[dense]);
  }
  std::vector<uint32_t> values;
  for (auto it = store.terms.begin(); it != store.terms.end();) {
    values.clear();
    // Ascending in, ascending out: the renumbering keeps the order.
    for (uint32_t dense : it->second) {
      if (dense < to.size() && to[dense] != kGone) values.push_back(to[dense]);
    }
    if (values.empty()) {
      store.terms.erase(it++);
      continue;
    }
    RoaringBitmap fresh;
    fresh.addMany(values.size(), values.data());
    it->second = std::move(fresh);
    ++it;
  }
  store.doc_ids = std::move(ids);
  store.dense_of.clear();
  store.dense_of.reserve(store.doc_ids.size());
  for (size_t n = 0; n < store.doc_ids.size(); ++n) {
    store.dense_of.emplace(store.doc_ids[n], static_cast<uint32_t>(n));
  }
  store.live = RoaringBitmap();
  store.live.addRange(0, store.doc_ids.size());
}

}  // namespace

// Term id -> list of document numbers, for a build that looks a term up once per trigram of
// every text: term ids are FNV hashes, spread well enough for a multiplicative hash and
// linear probing over a table kept at most half full.
struct GinStoreBuilder::TermLists {
  // A table slot holds its term beside the list's index, so that a probe reads one line.
  struct Slot {
    uint32_t term = 0;
    uint32_t at = 0;  // list index + 1, 0 empty
  };
  std::vector<uint32_t> terms;
  std::vector<std::vector<uint32_t>> lists;
  // By list: the last number it was given + 1, so that a trigram a text repeats is passed
  // over without touching its list.
  std::vector<uint32_t> last;
  std::vector<Slot> table = std::vector<Slot>(1024);
  int shift = 32 - 10;

  // Called for every trigram of every text: kept inline, the insertion out of line.
  [[gnu::always_inline]] uint32_t index_of(uint32_t term) {
    const size_t mask = table.size() - 1;
    for (size_t i = (term * 0x9E3779B1u) >> shift;; i = (i + 1) & mask) {
      const Slot slot = table[i];
      if (slot.at == 0) return add(term);
      if (slot.term == term) return slot.at - 1;
    }
  }

  [[gnu::noinline]] uint32_t add(uint32_t term) {
    size_t mask = table.size() - 1;
    terms.push_back(term);
    lists.emplace_back();
    last.push_back(0);
    if (terms.size() * 2 > table.size()) {
      table.assign(table.size() * 2, Slot{});
      --shift;
      mask = table.size() - 1;
      for (uint32_t k = 0; k < terms.size(); ++k) place(k, mask);
    } else {
      place(static_cast<uint32_t>(terms.size() - 1), mask);
    }
    return static_cast<uint32_t>(terms.size() - 1);
  }

  void place(uint32_t k, size_t mask) {
    size_t i = (terms[k] * 0x9E3779B1u) >> shift;
    while (table[i].at != 0) i = (i + 1) & mask;
    table[i] = Slot{terms[k], k + 1};
  }
};

GinStoreBuilder::GinStoreBuilder(std::string_view field) : lists_(std::make_unique<TermLists>()) {
  store_.field = std::string(field);
}

GinStoreBuilder::GinStoreBuilder(GinStoreBuilder&&) noexcept = default;
GinStoreBuilder& GinStoreBuilder::operator=(GinStoreBuilder&&) noexcept = default;
GinStoreBuilder::~GinStoreBuilder() = default;

void GinStoreBuilder::reserve(size_t documents) { store_.dense_of.reserve(documents); }

void GinStoreBuilder::add(uint64_t id, std::string_view text) {
  ids_.clear();
  text_trigram_ids(text, ids_);
  add_ids(id, ids_);
}

void GinStoreBuilder::add_ids(uint64_t id, std::span<const uint32_t> ids) {
  if (ids.empty()) return;
  auto [it, fresh] = store_.dense_of.try_emplace(id, 0);
  if (fresh) {
    it->second = next_dense(store_.doc_ids);
    store_.doc_ids.push_back(id);
  }
  const uint32_t dense = it->second;
  // Each term's numbers gathered in a plain list and turned into a bitmap once: numbers
  // arrive ascending, so a repeat within one text is the list's last entry, and no text
  // needs its trigrams sorted.
  TermLists& lists = *lists_;
  for (uint32_t t : ids) {
    const uint32_t k = lists.index_of(t);
    // A repeated id met out of order (its earlier number) is rare: the bitmap dedupes it.
    if (lists.last[k] == dense + 1) continue;
    lists.last[k] = dense + 1;
    lists.lists[k].push_back(dense);
  }
  ++store_.num_docs;
}

GinStore GinStoreBuilder::finish() && {
  GinStore store = std::move(store_);
  TermLists& lists = *lists_;
  std::string buf;
  store.terms.reserve(lists.terms.size());
  for (size_t i = 0; i < lists.terms.size(); ++i) {
    const uint32_t term = lists.terms[i];
    std::vector<uint32_t>& list = lists.lists[i];
    if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
    store.terms.emplace(term, bitmap_of_ascending(list, buf));
  }
  store.live.addRange(0, store.doc_ids.size());
  store.editable = true;
  return store;
}

GinStore GinStoreBuilder::merge(std::vector<GinStoreBuilder>&& parts) {
  if (parts.empty()) return GinStore();
  if (parts.size() == 1) return std::move(parts.front()).finish();
  GinStore store = std::move(parts.front().store_);
  // Each part numbered its documents from 0: the numbers of part k follow those before it.
  std::vector<uint32_t> base(parts.size(), 0);
  size_t docs = store.doc_ids.size();
  for (size_t k = 1; k < parts.size(); ++k) {
    base[k] = next_dense_at(docs);
    docs += parts[k].store_.doc_ids.size();
  }
  next_dense_at(docs);
  store.doc_ids.reserve(docs);
  store.dense_of.reserve(docs);
  for (size_t k = 1; k < parts.size(); ++k) {
    GinStore& part = parts[k].store_;
    store.doc_ids.insert(store.doc_ids.end(), part.doc_ids.begin(), part.doc_ids.end());
    for (size_t n = 0; n < part.doc_ids.size(); ++n) {
      store.dense_of.emplace(part.doc_ids[n], static_cast<uint32_t>(base[k] + n));
    }
    store.num_docs += part.num_docs;
  }

  // The terms in the order one builder would have met them, each with its list in every
  // part: ascending within a part, and the parts' numbers ascend from part to part.
  struct Term {
    uint32_t term = 0;
    std::vector<std::pair<uint32_t, uint32_t>> lists;  // (part, list index)
  };
  std::vector<Term> terms;
  absl::flat_hash_map<uint32_t, uint32_t> term_at;
  for (size_t k = 0; k < parts.size(); ++k) {
    const TermLists& lists = *parts[k].lists_;
    for (uint32_t i = 0; i < lists.terms.size(); ++i) {
      auto [it, fresh] = term_at.try_emplace(lists.terms[i], static_cast<uint32_t>(terms.size()));
      if (fresh) terms.push_back(Term{lists.terms[i], {}});
      terms[it->second].lists.emplace_back(static_cast<uint32_t>(k), i);
    }
  }
  std::vector<RoaringBitmap> bitmaps(terms.size());
  PoolHandoff handoff;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, terms.size()),
                    [&](const tbb::blocked_range<size_t>& r) {
                      PoolHandoff::Task task(handoff);
                      std::vector<uint32_t> list;
                      std::string buf;
                      for (size_t t = r.begin(); t != r.end(); ++t) {
                        list.clear();
                        for (const auto& [k, i] : terms[t].lists) {
                          for (uint32_t dense : parts[k].lists_->lists[i]) {
                            list.push_back(base[k] + dense);
                          }
                        }
                        // As finish() makes a term's bitmap, so that the containers match.
                        if (!std::is_sorted(list.begin(), list.end())) {
                          std::sort(list.begin(), list.end());
                        }
                        bitmaps[t] = bitmap_of_ascending(list, buf);
                      }
                    });
  handoff.joined();
  store.terms.reserve(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) store.terms.emplace(terms[t].term, std::move(bitmaps[t]));
  store.live.addRange(0, store.doc_ids.size());
  store.editable = true;
  return store;
}

GinStore GinStore::build(std::span<const GinDocument> items, std::string_view field) {
  GinStoreBuilder builder(field);
  builder.reserve(items.size());
  for (const auto& [id, text] : items) builder.add(id, text);
  return std::move(builder).finish();
}

void GinStore::add_document(uint64_t id, std::string_view text) {
  replace_document(id, std::nullopt, text);
}

void GinStore::replace_document(uint64_t id, std::optional<std::string_view> old_text,
                                std::optional<std::string_view> new_text) {
  thread_local std::vector<uint32_t> old_ids;
  thread_local std::vector<uint32_t> new_ids;
  new_ids.clear();
  if (new_text) unique_trigram_ids(*new_text, new_ids);
  auto found = editable ? dense_of.find(id) : dense_of.end();
  if (new_ids.empty() && editable && found == dense_of.end()) return;  // never held, still not
  make_editable(*this);
  found = dense_of.find(id);
  const bool held = found != dense_of.end() && live.contains(found->second);
  if (new_ids.empty() && !held) return;
  old_ids.clear();
  if (held && old_text) unique_trigram_ids(*old_text, old_ids);
  uint32_t dense = 0;
  if (found != dense_of.end()) {
    dense = found->second;
  } else {
    dense = next_dense(doc_ids);
    doc_ids.push_back(id);
    dense_of.emplace(id, dense);
  }
  // Both lists ascend: one merge finds the trigrams that leave and those that come.
  size_t i = 0;
  size_t j = 0;
  while (i < old_ids.size() || j < new_ids.size()) {
    if (j == new_ids.size() || (i < old_ids.size() && old_ids[i] < new_ids[j])) {
      if (auto t = terms.find(old_ids[i]); t != terms.end()) {
        t->second.remove(dense);
        if (t->second.isEmpty()) terms.erase(t);
      }
      ++i;
    } else if (i == old_ids.size() || new_ids[j] < old_ids[i]) {
      terms[new_ids[j]].add(dense);
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
  if (new_ids.empty()) {
    live.remove(dense);
    --num_docs;
    const uint64_t held_count = live.cardinality();
    if (doc_ids.size() - held_count > std::max<uint64_t>(held_count, 1024)) renumber(*this);
  } else if (!held) {
    live.add(dense);
    ++num_docs;
  }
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
