/*
 * Builds a typo-tolerant text index over string fields of JSON payloads, then finds and scores
 * documents for a query. build gives documents consecutive numbers and collects bitmaps of those
 * numbers under three kinds of key: term, term with field, and term with position bucket.
 * write_dictionary turns each collection into an ordered key map whose values are offsets into a
 * postings buffer. Lookups work alike on memory and on mapped sections, and a record that is
 * absent or cannot be read counts as no match. matching_documents intersects the terms' postings,
 * while score_document rates one document number at a time.
 */
#include "text/search_index.h"

#include <absl/strings/string_view.h>
#include <roaring/roaring.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>

#include "common/byte_order.h"
#include "text/bm25_tokenizer.h"
#include "text/unicode_text.h"

namespace qv {

namespace {

constexpr uint32_t kMaxFieldLength = 65535;
constexpr uint64_t kMaxBucket = 65535;
constexpr uint64_t kBucketWidth = 8;

SharedBytes own(std::string bytes) {
  // The string reaches its final place on the heap before the span is taken, so moving the owner
  // afterwards does not disturb the pointer.
  auto holder = std::make_shared<const std::string>(std::move(bytes));
  SharedBytes out;
  out.bytes = byte_span(*holder);
  out.owner = std::move(holder);
  return out;
}

bool is_utf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    char32_t c;
    const size_t len = utf8_decode(s, pos, c);
    // utf8_decode reports a malformed byte as U+FFFD of length 1; a real U+FFFD takes 3.
    if (c == 0xFFFD && len == 1) return false;
    pos += len;
  }
  return true;
}

bool contains(const std::optional<RoaringBitmap>& b, uint32_t d) { return b && b->contains(d); }

// Writes each key's postings record and enters its offset, keys in ascending byte order.
SearchDictionary write_dictionary(absl::flat_hash_map<std::string, RoaringBitmap>& entries) {
  std::vector<std::pair<const std::string, RoaringBitmap>*> sorted;
  sorted.reserve(entries.size());
  for (auto& e : entries) sorted.push_back(&e);
  // The hash map has no order, but OrderedKeyMapBuilder throws unless keys ascend strictly. Keys
  // of a map are unique, so sorting is enough.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  OrderedKeyMapBuilder keys;
  std::string postings;
  for (auto* e : sorted) {
    RoaringBitmap& bm = e->second;
    bm.removeRunCompression();  // the record format has no run containers
    const size_t n = bm.getSizeInBytes(true);
    if (n > std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("search postings record exceeds 4 GiB");
    }
    // The stored value is the offset of the record's 4-byte length. If the first record has 20
    // bitmap bytes it takes 24 in all, and the second key gets offset 24.
    keys.add(e->first, postings.size());
    append_u32_le(postings, static_cast<uint32_t>(n));
    const size_t at = postings.size();
    postings.resize(at + n);
    bm.write(postings.data() + at, true);
  }
  return SearchDictionary::in_memory(std::move(keys).finish(), std::move(postings));
}

}  // namespace

// ---- tokens and keys ----

std::vector<SearchToken> search_tokenize(std::string_view text) {
  // Must stay alive until the loop has copied the tokens, since the views point into it.
  const std::string lowered = token_lowercase(text);
  std::vector<std::string_view> views;
  bm25_tokenize_lowered(lowered, views);
  std::vector<SearchToken> out;
  out.reserve(views.size());
  for (size_t i = 0; i < views.size(); ++i) out.push_back({std::string(views[i]), i});
  return out;
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (std::string& t : bm25_tokenize(query)) {
    // Drops repeats but keeps the order of first appearance, which score_document relies on when
    // it compares neighbouring terms: "red car red" becomes red, car.
    if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(std::move(t));
  }
  return terms;
}

uint32_t typo_budget(std::string_view term) {
  // Counts bytes, not characters: up to 4 allow no typo, 5 to 8 allow one, 9 or more allow two.
  // Four letters of two bytes each therefore already allow one.
  return term.size() < 5 ? 0 : term.size() < 9 ? 1 : 2;
}

// The zero byte ends the term, so a scan for "car" with its zero byte does not run into the keys
// of "cart". This depends on terms that contain no zero byte themselves.
std::string field_key(std::string_view term, uint8_t field) {
  std::string k(term);
  k.push_back('\0');
  k.push_back(static_cast<char>(field));
  return k;
}

// The high byte goes first so that byte order is also bucket order: bucket 300 is stored as 01 2C.
// position_buckets reads it back from the last two bytes.
std::string bucket_key(std::string_view term, uint16_t bucket) {
  std::string k(term);
  k.push_back('\0');
  k.push_back(static_cast<char>(bucket >> 8));
  k.push_back(static_cast<char>(bucket & 0xFF));
  return k;
}

std::string search_prefix_key(std::string_view term) {
  std::string k(term);
  k.push_back('\0');
  return k;
}

// ---- storage forms ----

std::span<const uint8_t> SearchMappedSection::bytes(uint64_t unit) const {
  // The product is tested before it is formed. Overflow and a range outside the map both give an
  // empty span, which the readers treat as holding no entries.
  if (unit != 0 && count > std::numeric_limits<uint64_t>::max() / unit) return {};
  const uint64_t len = count * unit;
  if (!map.contains(offset, len)) return {};
  return map.bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(len));
}

SearchDictionary::SearchDictionary(SharedBytes keys, SharedBytes postings, bool mapped)
    : keys_(std::move(keys)), postings_(std::move(postings)), mapped_(mapped) {
  // Rejected key bytes leave a dictionary without keys.
  if (auto m = OrderedKeyMap::open(keys_)) map_ = std::move(*m);
}

SearchDictionary SearchDictionary::in_memory(std::string keys, std::string postings) {
  return SearchDictionary(own(std::move(keys)), own(std::move(postings)), false);
}

SearchDictionary SearchDictionary::mapped(const SearchMappedSection& keys,
                                          const SearchMappedSection& postings) {
  // Each part takes along the map's owner, which keeps the bytes alive for as long as the
  // dictionary uses them.
  return SearchDictionary(SharedBytes{keys.map.owner, keys.bytes(1)},
                          SharedBytes{postings.map.owner, postings.bytes(1)}, true);
}

std::optional<RoaringBitmap> SearchDictionary::read_postings(uint64_t offset) const {
  // The length itself must lie inside the buffer before it is read, and then the bytes it
  // announces: at offset 24 with n = 50 the record ends at byte 78.
  if (!postings_.contains(offset, 4)) return std::nullopt;
  const uint32_t n = load_u32_le(postings_.data() + offset);
  if (!postings_.contains(offset + 4, n)) return std::nullopt;
  const char* at = reinterpret_cast<const char*>(postings_.data() + offset + 4);
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(at, n);
  if (r == nullptr) return std::nullopt;
  return RoaringBitmap(r);
}

std::optional<RoaringBitmap> SearchDictionary::get(std::string_view key) const {
  auto offset = map_.get(key);
  if (!offset) return std::nullopt;
  return read_postings(*offset);
}

uint64_t SearchDocIds::size() const {
  if (auto* m = std::get_if<InMemory>(&form)) return m->size();
  const auto& v = std::get<Mapped>(form);
  // Reports nothing when the section does not fit its map, so that size() agrees with at(), which
  // finds no id in that case.
  return v.bytes(8).empty() ? 0 : v.count;
}

std::optional<uint64_t> SearchDocIds::at(uint64_t d) const {
  if (auto* m = std::get_if<InMemory>(&form)) {
    if (d >= m->size()) return std::nullopt;
    return (*m)[d];
  }
  const auto bytes = std::get<Mapped>(form).bytes(8);
  if (d >= bytes.size() / 8) return std::nullopt;
  return load_u64_le(bytes.data() + 8 * d);
}

std::vector<std::pair<uint64_t, uint32_t>> collect_indexed_entries(const SearchDocIds& ids,
                                                                   uint32_t a, uint32_t b) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  if (b <= a) return out;
  out.reserve(b - a);
  // An id that cannot be read becomes 0 instead of being dropped, because the position in the
  // result has to go on matching the document number.
  for (uint32_t i = a; i < b; ++i) out.emplace_back(ids.at(i).value_or(0), i);
  return out;
}

std::optional<uint32_t> SearchDocNumbers::find(uint64_t node_id) const {
  if (auto* m = std::get_if<InMemory>(&form)) {
    auto it = m->find(node_id);
    if (it == m->end()) return std::nullopt;
    return it->second;
  }
  const auto bytes = std::get<Mapped>(form).bytes(12);
  // Searches by halving over 12-byte records, the node id in the first 8 bytes and the document
  // number in the last 4. This needs the ascending id order that the file encoder writes.
  size_t lo = 0, hi = bytes.size() / 12;  // a table shorter than one record is empty
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint64_t id = load_u64_le(bytes.data() + 12 * mid);
    if (id == node_id) return load_u32_le(bytes.data() + 12 * mid + 8);
    if (id < node_id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<uint16_t>> SearchFieldLengths::row(uint64_t d, size_t fields) const {
  // Ensures that (d + 1) * fields, the end of the row, fits in 64 bits. Row 2 of a 3-field index
  // is entries 6 to 8.
  if (fields != 0 && d > std::numeric_limits<uint64_t>::max() / fields - 1) return std::nullopt;
  const uint64_t first = d * fields;
  if (auto* m = std::get_if<InMemory>(&form)) {
    if (first + fields > m->size()) return std::nullopt;
    return std::vector<uint16_t>(m->begin() + first, m->begin() + first + fields);
  }
  const auto bytes = std::get<Mapped>(form).bytes(2);
  if (first + fields > bytes.size() / 2) return std::nullopt;
  std::vector<uint16_t> out(fields);
  for (size_t i = 0; i < fields; ++i) out[i] = load_u16_le(bytes.data() + 2 * (first + i));
  return out;
}

// ---- build ----

SearchIndex SearchIndex::build(std::span<const std::string> fields,
                               std::span<const uint64_t> node_ids, SearchPayloadSource payload_of) {
  SearchIndex index;
  index.fields.assign(fields.begin(), fields.end());
  std::vector<uint64_t> doc_ids;
  SearchDocNumbers::InMemory doc_numbers;
  std::vector<uint16_t> lengths;
  absl::flat_hash_map<std::string, RoaringBitmap> by_term, by_field, by_bucket;
  std::string lowered;
  std::vector<std::string_view> tokens;

  for (uint64_t node_id : node_ids) {
    std::optional<JsonValue> payload = payload_of(node_id);
    // A node without a payload takes no number, so numbers have no gaps but differ from positions
    // in node_ids: with ids 7, 8, 9 and no payload for 8, node 9 becomes document 1.
    if (!payload) continue;
    if (doc_ids.size() > std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("search index holds at most 2^32 documents");
    }
    const auto d = static_cast<uint32_t>(doc_ids.size());
    doc_numbers.insert_or_assign(node_id, d);
    doc_ids.push_back(node_id);
    uint64_t p = 0;  // document-wide position: fields follow each other
    for (size_t i = 0; i < fields.size(); ++i) {
      // Stays empty when the field is missing or not a string. A length of 0 is still pushed for
      // it, since row() finds a document's lengths by multiplying.
      std::string_view text;
      if (payload->is_object()) {
        const JsonValue* v = payload->as_object().find(fields[i]);
        if (v != nullptr && v->is_string()) text = v->as_string();
      }
      tokens.clear();
      lowered = token_lowercase(text);
      bm25_tokenize_lowered(lowered, tokens);
      lengths.push_back(static_cast<uint16_t>(std::min<size_t>(tokens.size(), kMaxFieldLength)));
      // The key has one byte for the field, so numbers wrap at 256 and fields 0 and 256 share
      // keys. score_document wraps its lookups in the same way.
      const auto f = static_cast<uint8_t>(i % 256);
      for (std::string_view t : tokens) {
        // Debian's Abseil has its own string_view; convert for a lookup without a copy.
        by_term[absl::string_view(t.data(), t.size())].add(d);
        by_field[field_key(t, f)].add(d);
        // Eight neighbouring positions share a bucket: 0 to 7 fall in bucket 0 and position 20 in
        // bucket 2. Positions from 524280 on are gathered in the last one, 65535.
        by_bucket[bucket_key(t, static_cast<uint16_t>(std::min(p / kBucketWidth, kMaxBucket)))].add(
            d);
        ++p;
      }
    }
  }
  index.doc_count = static_cast<uint32_t>(doc_ids.size());
  index.doc_ids.form = std::move(doc_ids);
  index.doc_numbers.form = std::move(doc_numbers);
  index.field_lengths.form = std::move(lengths);
  index.term_dict = write_dictionary(by_term);
  index.field_dict = write_dictionary(by_field);
  index.bucket_dict = write_dictionary(by_bucket);
  return index;
}

// ---- lookups ----

std::optional<RoaringBitmap> SearchIndex::exact_postings(std::string_view term) const {
  return term_dict.get(term);
}

std::pair<RoaringBitmap, std::vector<std::string>> SearchIndex::fuzzy_postings(
    std::string_view term, uint32_t distance) const {
  std::optional<LevenshteinAutomaton> automaton;
  if (distance > 0) automaton = LevenshteinAutomaton::build(term, distance);
  // With distance 0, or when no automaton results, only the term itself is looked up, and it is
  // returned as the single variant if it has postings.
  if (!automaton) {
    if (auto b = exact_postings(term)) return {std::move(*b), {std::string(term)}};
    return {};
  }
  std::pair<RoaringBitmap, std::vector<std::string>> out;
  // The stream keeps a pointer to the automaton, so the automaton has to live until the loop ends.
  auto s = term_dict.keys().matching(*automaton);
  while (s.next()) {
    if (auto b = term_dict.read_postings(s.value())) out.first |= *b;
    if (is_utf8(s.key())) out.second.emplace_back(s.key());
  }
  return out;
}

std::vector<std::pair<std::string, RoaringBitmap>> SearchIndex::prefix_postings(
    const SearchDictionary& dict, std::string_view prefix) {
  std::vector<std::pair<std::string, RoaringBitmap>> out;
  auto s = dict.keys().from(prefix);
  // Keys ascend, so those with the prefix lie side by side from the starting point on, and the
  // first key without it ends the scan.
  while (s.next() && s.key().starts_with(prefix)) {
    if (auto b = dict.read_postings(s.value())) out.emplace_back(s.key(), std::move(*b));
  }
  return out;
}

std::vector<uint16_t> SearchIndex::position_buckets(std::span<const std::string> variants,
                                                    uint32_t d) const {
  std::vector<uint16_t> out;
  for (const std::string& v : variants) {
    const std::string prefix = search_prefix_key(v);
    auto s = bucket_dict.keys().from(prefix);
    while (s.next() && s.key().starts_with(prefix)) {
      const std::string_view k = s.key();
      // Only keys whose postings include the document count. A bucket may appear twice when two
      // variants fall in it, which changes nothing for the caller, as it looks for the smallest
      // gap.
      if (!contains(bucket_dict.read_postings(s.value()), d)) continue;
      // The bucket is the key's last two bytes, big-endian.
      out.push_back(k.size() < 2
                        ? 0
                        : static_cast<uint16_t>(static_cast<uint8_t>(k[k.size() - 2]) << 8 |
                                                static_cast<uint8_t>(k[k.size() - 1])));
    }
  }
  return out;
}

double SearchIndex::score_document(std::string_view query, uint32_t d) const {
  const std::vector<std::string> terms = query_terms(query);
  if (terms.empty()) return 0;
  const size_t n = fields.size();
  // The value n means that no field has been found yet; any real field number is smaller.
  size_t best_field = n;
  uint32_t matched = 0, typos = 0;
  std::vector<std::vector<std::string>> variants(terms.size());

  for (size_t k = 0; k < terms.size(); ++k) {
    const std::string& t = terms[k];
    const size_t len = t.size();
    uint32_t term_typos = 0;
    // Goes from strict to loose, so a term is charged the fewest typos that reach this document
    // and the dictionary walk is skipped after an exact hit. The length limits agree with
    // typo_budget.
    if (contains(exact_postings(t), d)) {
      variants[k] = {t};
    } else if (auto one = len > 4 ? fuzzy_postings(t, 1)
                                  : std::pair<RoaringBitmap, std::vector<std::string>>{};
               one.first.contains(d)) {
      // These are the dictionary terms within reach, including some that this document may not
      // contain; the field and bucket lookups below test for the document again.
      variants[k] = std::move(one.second);
      term_typos = 1;
    } else if (auto two = len >= 9 ? fuzzy_postings(t, 2)
                                   : std::pair<RoaringBitmap, std::vector<std::string>>{};
               two.first.contains(d)) {
      variants[k] = std::move(two.second);
      term_typos = 2;
    } else {
      // Leaves variants[k] empty, which tells the proximity loop to pass over both pairs this term
      // belongs to.
      continue;
    }
    ++matched;
    typos += term_typos;
    for (const std::string& v : variants[k]) {
      if (best_field == 0) break;
      for (size_t f = 0; f < n; ++f) {
        if (contains(field_dict.get(field_key(v, static_cast<uint8_t>(f % 256))), d)) {
          best_field = std::min(best_field, f);
          break;
        }
      }
    }
  }
  if (matched == 0) return 0;

  double proximity;
  if (terms.size() < 2) {
    proximity = 1e6;
  } else {
    double sum = 0;
    uint32_t count = 0;
    std::vector<uint16_t> prev;
    bool prev_known = false;  // buckets of term k are computed once, for both of its pairs
    for (size_t k = 0; k + 1 < terms.size(); ++k) {
      if (variants[k].empty() || variants[k + 1].empty()) {
        prev_known = false;
        continue;
      }
      std::vector<uint16_t> a = prev_known ? std::move(prev) : position_buckets(variants[k], d);
      std::vector<uint16_t> b = position_buckets(variants[k + 1], d);
      if (!a.empty() && !b.empty()) {
        int w = std::numeric_limits<int>::max();
        for (uint16_t x : a) {
          for (uint16_t y : b) w = std::min(w, std::abs(int{x} - int{y}));
        }
        // Buckets {2, 9} against {4} have a smallest gap of 2 and add 1/3; a shared bucket adds 1.
        // The average over the measured pairs is then scaled to at most 1e6.
        sum += 1.0 / (w + 1);
        ++count;
      }
      prev = std::move(b);
      prev_known = true;
    }
    // Without a single measurable pair the document gets the middle of the range, neither rewarded
    // nor ranked last.
    proximity = count > 0 ? sum / count * 1e6 : 500000;
  }

  // Falls evenly from the first field to the last: with three fields the ranks are 1000, 500 and
  // 0. Requiring two fields keeps the divisor above zero.
  const double field_rank =
      n >= 2 && best_field < n
          ? (1.0 - static_cast<double>(best_field) / static_cast<double>(n - 1)) * 1000
          : 1000;

  double exactness = 0;
  const size_t k = terms.size();
  if (auto row = field_lengths.row(d, n)) {
    const auto k16 = static_cast<uint16_t>(k);
    uint16_t smallest = 0;  // smallest non-zero length
    bool equal = false;
    for (uint16_t len : *row) {
      if (len == k16) equal = true;
      if (len != 0 && (smallest == 0 || len < smallest)) smallest = len;
    }
    // Looks at lengths alone, not at which field holds the terms. For two terms, a field of
    // exactly two tokens gives 1; if the shortest non-empty field has 8 tokens the result is 2/8 =
    // 0.25.
    if (equal) {
      exactness = 1;
    } else if (smallest > k) {
      exactness = static_cast<double>(k) / smallest;
    }
  }

  // The parts are scaled so that matched terms weigh most, then typos, proximity, field and
  // exactness. Two terms, both matched with one typo between them, give 1e12 for the matches and
  // (1 - 1/4) * 1e9 = 7.5e8 for the typos. The early return above keeps matched from being zero
  // here.
  double score = (1.0 - static_cast<double>(typos) / (2.0 * matched)) * 1e9;
  score += static_cast<double>(matched) / static_cast<double>(k) * 1e12;
  score += proximity;
  score += field_rank;
  score += exactness;
  return score;
}

RoaringBitmap SearchIndex::matching_documents(std::string_view query,
                                              std::optional<uint32_t> typos) const {
  const std::vector<std::string> terms = query_terms(query);
  RoaringBitmap result;
  for (size_t i = 0; i < terms.size(); ++i) {
    RoaringBitmap set;
    // Typos are tried only when the exact term has no documents at all, whereas score_document
    // decides this for each document. A given typos value replaces the length-based budget, even
    // when it is 0.
    if (auto exact = exact_postings(terms[i]); exact && !exact->isEmpty()) {
      set = std::move(*exact);
    } else {
      set = fuzzy_postings(terms[i], typos.value_or(typo_budget(terms[i]))).first;
    }
    // Each term has to match, so one empty set settles the result and saves the remaining lookups.
    if (set.isEmpty()) return {};
    if (i == 0) {
      // The first set is taken as it is, because intersecting it with the still empty result would
      // leave nothing.
      result = std::move(set);
    } else {
      result &= set;
    }
  }
  return result;
}

}  // namespace qv
