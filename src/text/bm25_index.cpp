#include "text/bm25_index.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "common/byte_order.h"
#include "common/errors.h"
#include "common/varint.h"
#include "text/bm25_tokenizer.h"
#include "text/unicode_text.h"

namespace qv {

namespace {

constexpr double kK1 = 1.2;
constexpr double kK1Plus1 = 2.2;  // k1 + 1
constexpr double kB = 0.75;
constexpr size_t kSlotRecordBytes = 12;
constexpr size_t kRecordAlign = 8;
// Smallest encoding of one posting: a one-byte delta and a one-byte frequency.
constexpr size_t kMinPostingBytes = 2;

// One term's share of a document's score. Both rankings use this one expression (the top-k
// search when it works out a term's bounds), so that the top-k search reproduces the full
// ranking's scores to the last bit.
inline double term_score(double tf, double idf, double dl, double avgdl) {
  const double norm = ((dl * kB) / avgdl + (1.0 - kB)) * kK1;
  return ((tf * kK1Plus1) * idf) / (norm + tf);
}

bool fits(uint64_t offset, uint64_t len, uint64_t total) {
  return offset <= total && len <= total - offset;
}

void decode_postings(std::span<const uint8_t> rec, std::vector<Bm25Posting>& out) {
  out.clear();
  if (rec.size() < 4) return;
  // The count only sizes the reservation, and never beyond what the record's bytes can hold.
  const uint64_t count = load_u32_le(rec.data());
  out.reserve(std::min<uint64_t>(count, (rec.size() - 4) / kMinPostingBytes));
  size_t pos = 4;
  uint64_t id = 0;
  while (pos < rec.size()) {
    auto delta = read_varint(rec, pos);
    if (!delta) break;
    auto tf = read_varint(rec, pos);
    if (!tf) break;
    id += *delta;
    out.push_back({id, static_cast<uint32_t>(*tf)});
  }
}

// Walks the slot records in ascending id order, for postings that also ascend: each lookup
// gallops forward from the previous one, so a whole postings list costs one pass.
template <class IdAt>
class SlotCursor {
 public:
  SlotCursor(uint64_t count, IdAt id_at) : count_(count), id_at_(id_at) {}

  // Index of the record with this id, or count when there is none. Ids must not decrease
  // between calls.
  uint64_t seek(uint64_t id) {
    if (pos_ >= count_ || id_at_(pos_) >= id) return hit(id);
    uint64_t lo = pos_;  // id_at(lo) < id
    uint64_t step = 1;
    uint64_t hi = pos_ + 1;
    while (hi < count_ && id_at_(hi) < id) {
      lo = hi;
      step *= 2;
      hi = pos_ + step;
    }
    if (hi > count_) hi = count_;
    // First index in (lo, hi] whose id is >= id.
    uint64_t first = lo + 1;
    uint64_t len = hi - first;
    while (len > 0) {
      uint64_t half = len / 2;
      if (id_at_(first + half) < id) {
        first += half + 1;
        len -= half + 1;
      } else {
        len = half;
      }
    }
    pos_ = first;
    return hit(id);
  }

 private:
  uint64_t hit(uint64_t id) const { return pos_ < count_ && id_at_(pos_) == id ? pos_ : count_; }
  uint64_t count_;
  IdAt id_at_;
  uint64_t pos_ = 0;
};

struct Cursor {
  const std::vector<Bm25Posting>* postings;
  size_t pos;
  double idf;
};

// Scores every document of the given postings lists, merging them by document id so that each
// document's slot and length are looked up once.
template <class SlotOf>
void score_documents(std::vector<Cursor>& cursors, double avgdl, const Bm25DocLengths& lengths,
                     SlotOf&& slot_of, std::vector<Bm25Hit>& hits) {
  constexpr uint64_t kDone = std::numeric_limits<uint64_t>::max();
  auto next_id = [&]() {
    uint64_t best = kDone;
    bool any = false;
    for (const Cursor& c : cursors) {
      if (c.pos < c.postings->size()) {
        uint64_t id = (*c.postings)[c.pos].doc_id;
        if (!any || id < best) best = id;
        any = true;
      }
    }
    return std::pair{any, best};
  };
  for (auto [any, id] = next_id(); any; std::tie(any, id) = next_id()) {
    std::optional<uint32_t> slot = slot_of(id);
    const double dl = slot ? static_cast<double>(lengths.at(*slot)) : 0.0;
    double score = 0.0;
    for (Cursor& c : cursors) {
      const auto& list = *c.postings;
      // Equal ids within one list (a build given a repeated id) each count.
      while (c.pos < list.size() && list[c.pos].doc_id == id) {
        if (slot) score += term_score(static_cast<double>(list[c.pos].tf), c.idf, dl, avgdl);
        ++c.pos;
      }
    }
    if (slot) hits.push_back({id, score});
  }
}

}  // namespace

// Where a posting's document stands: its place among the slot records (so ascending with
// the id) and its length.
struct SlotAt {
  uint32_t rank;
  uint32_t length;
};

// The build knows every posting's document, so it works out the bounds of all its terms at
// once instead of leaving them to each term's first search. key_built_bounds comes first: it
// names the counts the bounds belong to.
void key_built_bounds(const Bm25Index& index, uint64_t lengths, uint64_t slots);
void remember_built_bounds(const Bm25Index& index, std::string_view term, Bm25TermEntry entry,
                           std::span<const Bm25Posting> list, std::span<const SlotAt> slots);

// ---- lengths and slots ----

uint64_t Bm25DocLengths::size() const {
  if (auto* v = std::get_if<InMemory>(&form)) return v->size();
  return std::get<Mapped>(form).count;
}

uint32_t Bm25DocLengths::at(uint64_t slot) const {
  if (auto* v = std::get_if<InMemory>(&form)) return slot < v->size() ? (*v)[slot] : 0;
  const Mapped& m = std::get<Mapped>(form);
  if (slot >= m.count || slot > (std::numeric_limits<uint64_t>::max() - m.offset) / 4) return 0;
  const uint64_t at = m.offset + 4 * slot;
  if (!m.map.contains(at, 4)) return 0;
  return load_u32_le(m.map.data() + at);
}

uint64_t Bm25DocSlots::size() const {
  if (auto* v = std::get_if<InMemory>(&form)) return v->size();
  const Mapped& m = std::get<Mapped>(form);
  if (m.count > std::numeric_limits<uint64_t>::max() / kSlotRecordBytes) return 0;
  return m.map.contains(m.offset, m.count * kSlotRecordBytes) ? m.count : 0;
}

Bm25SlotRecord Bm25DocSlots::record(uint64_t i) const {
  if (auto* v = std::get_if<InMemory>(&form)) return (*v)[i];
  const Mapped& m = std::get<Mapped>(form);
  const uint8_t* p = m.map.data() + m.offset + kSlotRecordBytes * i;
  return {load_u64_le(p), load_u32_le(p + 8)};
}

std::optional<uint32_t> Bm25DocSlots::find(uint64_t doc_id) const {
  uint64_t lo = 0;
  uint64_t len = size();
  while (len > 0) {
    uint64_t half = len / 2;
    if (record(lo + half).doc_id < doc_id) {
      lo += half + 1;
      len -= half + 1;
    } else {
      len = half;
    }
  }
  if (lo < size()) {
    Bm25SlotRecord r = record(lo);
    if (r.doc_id == doc_id) return r.slot;
  }
  return std::nullopt;
}

// ---- postings file ----

Bm25PostingsFile Bm25PostingsFile::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw IoError::from_errno(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw IoError::from_errno(err);
  }
  return Bm25PostingsFile(fd, static_cast<uint64_t>(st.st_size));
}

Bm25PostingsFile& Bm25PostingsFile::operator=(Bm25PostingsFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    length_ = o.length_;
  }
  return *this;
}

Bm25PostingsFile::~Bm25PostingsFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool Bm25PostingsFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < out.size()) {
    if (offset + done > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// ---- build ----

Bm25IndexBuilder::Bm25IndexBuilder(std::string_view field) : field_(field) {}

void Bm25IndexBuilder::add(uint64_t doc_id, std::string_view text) {
  if (ids_.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("bm25 index holds at most 2^32 documents");
  }
  const auto slot = static_cast<uint32_t>(ids_.size());
  ids_.push_back(doc_id);
  lowered_ = token_lowercase(text);
  tokens_.clear();
  bm25_tokenize_lowered(lowered_, tokens_);
  const uint64_t n = tokens_.size();
  lengths_.push_back(static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)));
  total_tokens_ += n;
  // Sorting the document's tokens turns counting into a run-length pass.
  std::sort(tokens_.begin(), tokens_.end());
  for (size_t i = 0; i < tokens_.size();) {
    size_t j = i + 1;
    while (j < tokens_.size() && tokens_[j] == tokens_[i]) ++j;
    const auto tf = static_cast<uint32_t>(std::min<size_t>(j - i, UINT32_MAX));
    auto it = term_ids_.find(tokens_[i]);
    if (it == term_ids_.end()) {
      term_names_.emplace_back(tokens_[i]);
      term_postings_.emplace_back();
      it = term_ids_.emplace(term_names_.back(), static_cast<uint32_t>(term_ids_.size())).first;
    }
    term_postings_[it->second].push_back({slot, tf});
    i = j;
  }
}

Bm25Index Bm25IndexBuilder::finish() && {
  Bm25Index index;
  index.field = std::move(field_);
  index.doc_count = ids_.size();
  index.total_tokens = total_tokens_;
  index.avg_doc_len = index.doc_count == 0 ? 1.0
                                           : static_cast<double>(index.total_tokens) /
                                                 static_cast<double>(index.doc_count);

  // Slot records in id order; a repeated id keeps its last slot, as a map insert would.
  std::vector<Bm25SlotRecord> records(ids_.size());
  for (size_t s = 0; s < ids_.size(); ++s) records[s] = {ids_[s], static_cast<uint32_t>(s)};
  std::stable_sort(
      records.begin(), records.end(),
      [](const Bm25SlotRecord& a, const Bm25SlotRecord& b) { return a.doc_id < b.doc_id; });
  // rank[slot]: the slot's position in id order, so that sorting postings by rank sorts them by
  // id without carrying 64-bit ids through the build.
  std::vector<uint32_t> rank(ids_.size());
  for (size_t r = 0; r < records.size(); ++r) rank[records[r].slot] = static_cast<uint32_t>(r);
  std::vector<uint64_t> id_of_rank(records.size());
  for (size_t r = 0; r < records.size(); ++r) id_of_rank[r] = records[r].doc_id;
  std::vector<Bm25SlotRecord> unique;
  unique.reserve(records.size());
  // unique_of_rank[r]: where rank r's id stands among the unique records.
  std::vector<uint32_t> unique_of_rank(records.size());
  for (size_t r = 0; r < records.size(); ++r) {
    unique_of_rank[r] = static_cast<uint32_t>(unique.size());
    if (r + 1 < records.size() && records[r + 1].doc_id == records[r].doc_id) continue;
    unique.push_back(records[r]);
  }

  term_ids_.clear();
  std::vector<uint32_t> order(term_names_.size());
  for (size_t t = 0; t < order.size(); ++t) order[t] = static_cast<uint32_t>(t);
  // Records go into the blob in ascending byte order of their terms.
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return term_names_[a] < term_names_[b]; });

  // Lengths by rank for the bounds; a repeated id scores with its last slot's length.
  std::vector<uint32_t> len_of_rank(records.size());
  for (size_t r = records.size(); r-- > 0;) {
    len_of_rank[r] = r + 1 < records.size() && records[r + 1].doc_id == records[r].doc_id
                         ? len_of_rank[r + 1]
                         : lengths_[records[r].slot];
  }
  key_built_bounds(index, lengths_.size(), unique.size());
  std::vector<Bm25Posting> placed;
  std::vector<SlotAt> placed_slots;

  std::string blob;
  index.terms.reserve(order.size());
  uint8_t buf[2 * kMaxVarintLen];
  for (uint32_t t : order) {
    std::vector<SlotPosting>* list = &term_postings_[t];
    for (SlotPosting& p : *list) p.slot = rank[p.slot];
    if (!std::is_sorted(list->begin(), list->end(), [](const SlotPosting& a, const SlotPosting& b) {
          return a.slot < b.slot;
        })) {
      std::sort(list->begin(), list->end(),
                [](const SlotPosting& a, const SlotPosting& b) { return a.slot < b.slot; });
    }
    blob.resize((blob.size() + kRecordAlign - 1) / kRecordAlign * kRecordAlign, '\0');
    const uint64_t offset = blob.size();
    append_u32_le(blob, static_cast<uint32_t>(list->size()));
    uint64_t prev = 0;
    placed.clear();
    placed_slots.clear();
    for (const SlotPosting& p : *list) {
      const uint64_t id = id_of_rank[p.slot];
      placed.push_back({id, p.tf});
      placed_slots.push_back({unique_of_rank[p.slot], len_of_rank[p.slot]});
      size_t n = encode_varint(id - prev, buf);
      n += encode_varint(p.tf, buf + n);
      blob.append(reinterpret_cast<const char*>(buf), n);
      prev = id;
    }
    const uint64_t len = blob.size() - offset;
    const Bm25TermEntry entry{offset, static_cast<uint32_t>(len)};
    remember_built_bounds(index, term_names_[t], entry, placed, placed_slots);
    index.terms.insert_or_assign(std::move(term_names_[t]), entry);
    std::vector<SlotPosting>().swap(*list);
  }
  term_names_.clear();
  term_postings_.clear();

  index.doc_lengths.form = std::move(lengths_);
  index.doc_slots.form = std::move(unique);
  index.postings.form = std::move(blob);
  return index;
}

Bm25Index Bm25Index::build(std::string_view field, std::span<const Bm25Document> documents) {
  Bm25IndexBuilder builder(field);
  for (const auto& [id, text] : documents) builder.add(id, text);
  return std::move(builder).finish();
}

// ---- reading ----

std::vector<Bm25Posting> Bm25Index::read_postings(uint64_t offset, uint32_t length) const {
  std::vector<Bm25Posting> out;
  if (length == 0) return out;
  if (auto* blob = std::get_if<Bm25Postings::InMemory>(&postings.form)) {
    if (!fits(offset, length, blob->size())) return out;
    decode_postings(byte_span(std::string_view(*blob).substr(offset, length)), out);
    return out;
  }
  const Bm25PostingsFile& file = std::get<Bm25Postings::File>(postings.form);
  if (!fits(offset, length, file.length())) return out;
  std::vector<uint8_t> rec(length);
  if (!file.read_at(offset, rec)) return out;
  decode_postings(rec, out);
  return out;
}

void Bm25Index::term_entry(std::string_view term, uint64_t offset, uint32_t length) {
  terms.insert_or_assign(std::string(term), Bm25TermEntry{offset, length});
}

std::vector<Bm25Hit> Bm25Index::search(std::string_view query) const {
  std::vector<Bm25Hit> hits;
  const std::string lowered = token_lowercase(query);
  std::vector<std::string_view> tokens;
  bm25_tokenize_lowered(lowered, tokens);
  if (tokens.empty()) return hits;

  // Distinct known terms, in query order. Each record is read once and its decoded postings
  // serve both the document frequency and the scoring.
  const double n_docs = static_cast<double>(doc_count);
  std::vector<std::string_view> seen;
  std::vector<std::vector<Bm25Posting>> lists;
  std::vector<Cursor> cursors;
  for (std::string_view tok : tokens) {
    if (std::find(seen.begin(), seen.end(), tok) != seen.end()) continue;
    seen.push_back(tok);
    auto it = terms.find(absl::string_view(tok.data(), tok.size()));
    if (it == terms.end()) continue;
    lists.push_back(read_postings(it->second.offset, it->second.length));
    const double df = static_cast<double>(lists.back().size());
    double idf = std::log((n_docs - df + 0.5) / (df + 0.5) + 1.0);
    if (idf < 0.0) idf = 0.0;
    cursors.push_back({nullptr, 0, idf});
  }
  if (cursors.empty()) return hits;
  for (size_t i = 0; i < cursors.size(); ++i) cursors[i].postings = &lists[i];

  const double avgdl =
      doc_count == 0 ? 1.0 : static_cast<double>(total_tokens) / static_cast<double>(doc_count);

  if (auto* mem = std::get_if<Bm25DocSlots::InMemory>(&doc_slots.form)) {
    auto id_at = [mem](uint64_t i) { return (*mem)[i].doc_id; };
    SlotCursor<decltype(id_at)> slots(mem->size(), id_at);
    score_documents(
        cursors, avgdl, doc_lengths,
        [&](uint64_t id) -> std::optional<uint32_t> {
          uint64_t i = slots.seek(id);
          if (i == mem->size()) return std::nullopt;
          return (*mem)[i].slot;
        },
        hits);
  } else {
    const uint64_t count = doc_slots.size();
    auto id_at = [this](uint64_t i) { return doc_slots.record(i).doc_id; };
    SlotCursor<decltype(id_at)> slots(count, id_at);
    score_documents(
        cursors, avgdl, doc_lengths,
        [&](uint64_t id) -> std::optional<uint32_t> {
          uint64_t i = slots.seek(id);
          if (i == count) return std::nullopt;
          return doc_slots.record(i).slot;
        },
        hits);
  }

  // Best first, ties by ascending id. A score that is not a number (possible only with stored
  // counters that contradict the postings) goes last.
  std::sort(hits.begin(), hits.end(), [](const Bm25Hit& a, const Bm25Hit& b) {
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return bn;
    if (!an && a.score != b.score) return a.score > b.score;
    return a.doc_id < b.doc_id;
  });
  return hits;
}

// ---- top-k search ----

namespace bm25_detail {

// Postings per block of the bounds table: small enough that a block's bound stays close to the
// scores inside it, large enough that the table is a small fraction of the postings.
constexpr uint32_t kBlock = 64;
// Shares kept per term for the floor: enough for the usual LIMIT and a few refused ids.
constexpr size_t kBestShares = 16;
// Past every rank: a walk that stands here is done. No slot record has it as its place.
constexpr uint32_t kEndRank = std::numeric_limits<uint32_t>::max();

struct BoundBlock {
  uint32_t last_rank;  // the block's last (largest) rank
  double max_score;
};

// One term's postings in the form the top-k walk reads, decoded once: 12 bytes per posting
// (and 16 per block of kBlock) beside the index's own record, in exchange for no varint
// decoding, slot lookup or length lookup per query.
struct TermBounds {
  // The dictionary entry the bounds were worked out from.
  uint64_t offset = 0;
  uint32_t length = 0;
  double idf = 0.0;
  double max_score = 0.0;
  // False when a list repeats an id or a score is not a finite number: the pruned walk cannot
  // reproduce the full ranking's sums for those, so it hands the query to the full ranking.
  bool usable = true;
  // The postings whose documents have a slot (the others are never scored), in list order:
  // each document's place among the slot records, which ascends with its id, and the term's
  // share of its score under the counts the bounds were worked out for.
  // Both end with a mark past the last posting: rank kEndRank, share 0.
  std::vector<uint32_t> ranks;
  std::vector<double> shares;
  std::vector<BoundBlock> blocks;  // one per kBlock postings, the last maybe shorter
  // The list's best shares (at most kBestShares), best first: a floor under the k-th score
  // that costs nothing per query.
  std::vector<std::pair<double, uint64_t>> best;
};

}  // namespace bm25_detail

using bm25_detail::BoundBlock;
using bm25_detail::kBestShares;
using bm25_detail::kBlock;
using bm25_detail::kEndRank;
using bm25_detail::TermBounds;

struct Bm25BoundsCache::State {
  std::mutex mu;
  // The index counts the bounds were worked out under; other counts drop them all.
  bool keyed = false;
  uint64_t doc_count = 0;
  uint64_t total_tokens = 0;
  uint64_t lengths = 0;
  uint64_t slots = 0;
  // Whether the slot records ascend strictly by id, as the ranks in the bounds assume. Only
  // a damaged file has them otherwise; its queries take the full ranking.
  bool slots_ascend = false;
  absl::flat_hash_map<std::string, std::shared_ptr<const TermBounds>> terms;
};

Bm25BoundsCache::Bm25BoundsCache() : state_(std::make_unique<State>()) {}
Bm25BoundsCache::~Bm25BoundsCache() = default;
Bm25BoundsCache::Bm25BoundsCache(Bm25BoundsCache&& o) noexcept
    : state_(std::exchange(o.state_, std::make_unique<State>())) {}
Bm25BoundsCache& Bm25BoundsCache::operator=(Bm25BoundsCache&& o) noexcept {
  if (this != &o) state_ = std::exchange(o.state_, std::make_unique<State>());
  return *this;
}
void Bm25BoundsCache::clear() {
  std::lock_guard lock(state_->mu);
  state_->keyed = false;
  state_->terms.clear();
}

namespace {

// Bounds are compared after this widening: a sum taken in another order than the ranking's
// may round differently, by far less than this.
constexpr double kWiden = 1.0 + 1e-9;

// A record's bytes as read_postings would see them: a view of the blob, or read into buf.
// Empty when the record lies outside the blob or file or the read fails.
std::span<const uint8_t> record_bytes(const Bm25Postings& postings, uint64_t offset,
                                      uint32_t length, std::vector<uint8_t>& buf) {
  if (length == 0) return {};
  if (auto* blob = std::get_if<Bm25Postings::InMemory>(&postings.form)) {
    if (!fits(offset, length, blob->size())) return {};
    return byte_span(std::string_view(*blob).substr(offset, length));
  }
  const Bm25PostingsFile& file = std::get<Bm25Postings::File>(postings.form);
  if (!fits(offset, length, file.length())) return {};
  buf.resize(length);
  if (!file.read_at(offset, buf)) return {};
  return buf;
}

bool slots_ascend(const Bm25DocSlots& slots) {
  if (const auto* v = std::get_if<Bm25DocSlots::InMemory>(&slots.form)) {
    return std::adjacent_find(v->begin(), v->end(), [](const auto& a, const auto& b) {
             return a.doc_id >= b.doc_id;
           }) == v->end();
  }
  const uint64_t n = slots.size();
  for (uint64_t i = 1; i < n; ++i) {
    if (slots.record(i - 1).doc_id >= slots.record(i).doc_id) return false;
  }
  return true;
}

// Fills the bounds of one decoded list; slot_of(i) tells where posting i's document stands,
// or nothing when it has no slot.
template <class SlotOf>
void fill_bounds(TermBounds& tb, std::span<const Bm25Posting> list, size_t record_size,
                 uint64_t doc_count, double avgdl, SlotOf&& slot_of) {
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].doc_id == list[i - 1].doc_id) tb.usable = false;
  }
  const double n_docs = static_cast<double>(doc_count);
  const double df = static_cast<double>(list.size());
  tb.idf = std::log((n_docs - df + 0.5) / (df + 0.5) + 1.0);
  if (tb.idf < 0.0) tb.idf = 0.0;
  if (list.size() > std::numeric_limits<uint32_t>::max() ||
      record_size > std::numeric_limits<uint32_t>::max()) {
    tb.usable = false;
  }
  if (!tb.usable) return;
  tb.ranks.reserve(list.size() + 1);
  tb.shares.reserve(list.size() + 1);
  tb.blocks.reserve((list.size() + kBlock - 1) / kBlock);
  for (size_t i = 0; i < list.size(); ++i) {
    const std::optional<SlotAt> at = slot_of(i);
    if (!at) continue;  // never scored, so the walk never stops there
    if (at->rank == kEndRank || (!tb.ranks.empty() && at->rank <= tb.ranks.back())) {
      tb.usable = false;
    }
    const double score =
        term_score(static_cast<double>(list[i].tf), tb.idf, static_cast<double>(at->length), avgdl);
    // The bounds add shares up: a negative one would let a sum shrink.
    if (!std::isfinite(score) || score < 0.0) tb.usable = false;
    if (!tb.usable) break;
    if (tb.ranks.size() % kBlock == 0) tb.blocks.push_back({0, 0.0});
    BoundBlock& b = tb.blocks.back();
    b.last_rank = at->rank;
    b.max_score = std::max(b.max_score, score);
    tb.max_score = std::max(tb.max_score, score);
    tb.ranks.push_back(at->rank);
    tb.shares.push_back(score);
    if (tb.best.size() < kBestShares || score > tb.best.front().first) {
      tb.best.emplace_back(score, list[i].doc_id);
      std::push_heap(tb.best.begin(), tb.best.end(), std::greater<>());
      if (tb.best.size() > kBestShares) {
        std::pop_heap(tb.best.begin(), tb.best.end(), std::greater<>());
        tb.best.pop_back();
      }
    }
  }
  if (!tb.usable) {
    tb.ranks = {};
    tb.shares = {};
    tb.blocks = {};
    tb.best = {};
    return;
  }
  std::sort(tb.best.begin(), tb.best.end(), std::greater<>());
  tb.ranks.push_back(kEndRank);  // the end mark that ListWalk stops at
  tb.shares.push_back(0.0);
}

std::shared_ptr<const TermBounds> work_out_bounds(const Bm25Index& index, Bm25TermEntry entry,
                                                  double avgdl) {
  auto tb = std::make_shared<TermBounds>();
  tb->offset = entry.offset;
  tb->length = entry.length;
  std::vector<uint8_t> buf;
  const std::span<const uint8_t> rec =
      record_bytes(index.postings, entry.offset, entry.length, buf);
  std::vector<Bm25Posting> list;
  decode_postings(rec, list);
  // The slot records ascend by id (the caller has checked), and so do the postings: one
  // forward pass finds every posting's place.
  const uint64_t n_slots = index.doc_slots.size();
  auto id_at = [&index](uint64_t i) { return index.doc_slots.record(i).doc_id; };
  SlotCursor<decltype(id_at)> cursor(n_slots, id_at);
  fill_bounds(*tb, list, rec.size(), index.doc_count, avgdl,
              [&](size_t i) -> std::optional<SlotAt> {
                const uint64_t at = cursor.seek(list[i].doc_id);
                if (at == n_slots) return std::nullopt;
                // A place that does not fit makes the list unusable.
                const uint32_t rank = at < kEndRank ? static_cast<uint32_t>(at) : kEndRank;
                return SlotAt{rank, index.doc_lengths.at(index.doc_slots.record(at).slot)};
              });
  return tb;
}

double average_length(const Bm25Index& index) {
  return index.doc_count == 0 ? 1.0
                              : static_cast<double>(index.total_tokens) /
                                    static_cast<double>(index.doc_count);
}

}  // namespace

void remember_built_bounds(const Bm25Index& index, std::string_view term, Bm25TermEntry entry,
                           std::span<const Bm25Posting> list, std::span<const SlotAt> slots) {
  auto tb = std::make_shared<TermBounds>();
  tb->offset = entry.offset;
  tb->length = entry.length;
  fill_bounds(*tb, list, entry.length, index.doc_count, average_length(index),
              [&](size_t i) -> std::optional<SlotAt> { return slots[i]; });
  Bm25BoundsCache::State& st = index.bounds.state();
  std::lock_guard lock(st.mu);
  st.terms.insert_or_assign(std::string(term), std::move(tb));
}

void key_built_bounds(const Bm25Index& index, uint64_t lengths, uint64_t slots) {
  Bm25BoundsCache::State& st = index.bounds.state();
  std::lock_guard lock(st.mu);
  st.terms.clear();
  st.keyed = true;
  st.doc_count = index.doc_count;
  st.total_tokens = index.total_tokens;
  st.lengths = lengths;
  st.slots = slots;
  st.slots_ascend = true;  // the build writes them so
}

namespace {
// One term's walk over its decoded postings. The rank past the last posting is kEndRank, so
// a walk that is done stands there without a test of its own.
struct ListWalk {
  const uint32_t* ranks = nullptr;
  const double* shares = nullptr;
  const BoundBlock* blocks = nullptr;
  uint32_t n = 0;  // postings before the end mark
  uint32_t n_blocks = 0;
  uint32_t pos = 0;

  explicit ListWalk(const TermBounds& tb)
      : ranks(tb.ranks.data()),
        shares(tb.shares.data()),
        blocks(tb.blocks.data()),
        n(static_cast<uint32_t>(tb.ranks.size() - 1)),
        n_blocks(static_cast<uint32_t>(tb.blocks.size())) {}
  ListWalk() = default;

  uint32_t rank() const { return ranks[pos]; }
  bool done() const { return ranks[pos] == kEndRank; }
  const BoundBlock& block() const { return blocks[pos / kBlock]; }  // not when done
  // The first block at or after the current one that can hold target, or n_blocks.
  uint32_t block_for(uint32_t target) const {
    const uint32_t b = pos / kBlock;
    if (b >= n_blocks || blocks[b].last_rank >= target) return b;
    // Galloping from the current block: a rare list's targets lie far apart in a common one.
    uint32_t lo = b;  // blocks[lo].last_rank < target
    uint32_t step = 1;
    uint32_t hi = b + 1;
    while (hi < n_blocks && blocks[hi].last_rank < target) {
      lo = hi;
      step *= 2;
      hi = b + step;
    }
    hi = std::min(hi + 1, n_blocks);
    return static_cast<uint32_t>(
        std::partition_point(blocks + lo + 1, blocks + hi,
                             [&](const BoundBlock& x) { return x.last_rank < target; }) -
        blocks);
  }
  // Moves to the first posting at or past target inside block b, which block_for(target)
  // named; a block past the last one leaves the walk done.
  [[gnu::always_inline]] void advance_in(uint32_t b, uint32_t target) {
    if (b == n_blocks) {
      pos = n;
      return;
    }
    // The block's last rank reaches target, so the search ends inside it.
    const uint32_t from = std::max(pos, b * kBlock);
    const uint32_t last = std::min(n, b * kBlock + kBlock) - 1;
    // Halving without branches on the data: the lookups land at unforeseeable places.
    const uint32_t* first = ranks + from;
    for (uint32_t len = last - from + 1; len > 1;) {
      const uint32_t half = len / 2;
      first = first[half] < target ? first + half : first;
      len -= half;
    }
    pos = static_cast<uint32_t>(first - ranks) + (*first < target ? 1 : 0);
  }
  // Starts fetching block b's postings: the documents of a window are looked up in it at
  // places no prefetcher foresees.
  void prefetch_block(uint32_t b) const {
    const uint32_t at = b * kBlock;
    for (uint32_t i = 0; i < kBlock; i += 16) __builtin_prefetch(ranks + at + i);
    for (uint32_t i = 0; i < kBlock; i += 8) __builtin_prefetch(shares + at + i);
  }
  void advance(uint32_t target) {
    if (ranks[pos] < target) advance_in(block_for(target), target);
  }
};

// A hit by rank: best first, equal scores by ascending rank, which is ascending id, the full
// ranking's order (no NaN reaches here).
struct RankHit {
  uint32_t rank;
  double score;
  uint64_t id;  // read once the hit is offered to the heap
};
inline bool ranks_before(const RankHit& a, const RankHit& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.rank < b.rank;
}

}  // namespace

std::vector<Bm25Hit> Bm25Index::search_top(std::string_view query, uint64_t top_k,
                                           const std::function<bool(uint64_t)>& keep,
                                           std::vector<Bm25Hit>* ties,
                                           const std::function<void(uint64_t)>* warm) const {
  std::vector<Bm25Hit> out;
  if (ties != nullptr) ties->clear();
  if (top_k == 0) return out;
  auto full_ranking = [&] {
    for (const Bm25Hit& hit : search(query)) {
      if (out.size() == top_k) {
        if (ties == nullptr || !(hit.score == out.back().score)) break;
        if (keep(hit.doc_id)) ties->push_back(hit);
        continue;
      }
      if (!keep(hit.doc_id)) continue;
      out.push_back(hit);
    }
    return out;
  };
  const double avgdl = average_length(*this);
  // Counters that contradict the postings can make scores that are not numbers; the full
  // ranking knows where those go.
  if (!(avgdl > 0.0) || !std::isfinite(avgdl)) return full_ranking();

  const std::string lowered = token_lowercase(query);
  std::vector<std::string_view> tokens;
  bm25_tokenize_lowered(lowered, tokens);
  std::vector<std::string_view> seen;
  std::vector<std::pair<std::string_view, Bm25TermEntry>> known;
  for (std::string_view tok : tokens) {
    if (std::find(seen.begin(), seen.end(), tok) != seen.end()) continue;
    seen.push_back(tok);
    auto it = terms.find(absl::string_view(tok.data(), tok.size()));
    if (it != terms.end()) known.emplace_back(tok, it->second);
  }
  if (known.empty()) return out;

  std::vector<std::shared_ptr<const TermBounds>> bounds(known.size());
  Bm25BoundsCache::State& st = this->bounds.state();
  {
    std::lock_guard lock(st.mu);
    const uint64_t n_lengths = doc_lengths.size(), n_slots = doc_slots.size();
    if (!st.keyed || st.doc_count != doc_count || st.total_tokens != total_tokens ||
        st.lengths != n_lengths || st.slots != n_slots) {
      st.terms.clear();
      st.keyed = true;
      st.doc_count = doc_count;
      st.total_tokens = total_tokens;
      st.lengths = n_lengths;
      st.slots = n_slots;
      st.slots_ascend = slots_ascend(doc_slots);
    }
    if (!st.slots_ascend) return full_ranking();
    for (size_t i = 0; i < known.size(); ++i) {
      auto it = st.terms.find(absl::string_view(known[i].first.data(), known[i].first.size()));
      if (it != st.terms.end() && it->second->offset == known[i].second.offset &&
          it->second->length == known[i].second.length) {
        bounds[i] = it->second;
      }
    }
  }
  for (size_t i = 0; i < known.size(); ++i) {
    if (bounds[i]) continue;
    // Worked out without the lock; a racing search may do the same work, and either result
    // is the same.
    bounds[i] = work_out_bounds(*this, known[i].second, avgdl);
    std::lock_guard lock(st.mu);
    st.terms.insert_or_assign(std::string(known[i].first), bounds[i]);
  }
  for (const auto& b : bounds) {
    if (!b->usable) return full_ranking();
  }

  const size_t m = known.size();
  absl::InlinedVector<ListWalk, 8> lists(m);  // by query place
  for (size_t i = 0; i < m; ++i) lists[i] = ListWalk(*bounds[i]);
  // Lists by ascending bound; prefix[j] bounds what the first j + 1 of them can add.
  absl::InlinedVector<size_t, 8> order(m);
  for (size_t i = 0; i < m; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return bounds[a]->max_score < bounds[b]->max_score;
  });
  absl::InlinedVector<double, 8> prefix(m);
  double acc = 0.0;
  for (size_t j = 0; j < m; ++j) {
    acc += bounds[order[j]]->max_score;
    prefix[j] = acc;
  }
  auto id_at = [this](uint32_t rank) { return doc_slots.record(rank).doc_id; };

  // The heap's front is the worst hit kept. Documents arrive in ascending id order, so a
  // later one that only ties the worst ranks after it: a bound at or below the worst score
  // rules a document out.
  std::vector<RankHit> heap;
  std::vector<RankHit> tied;  // accepted hits outside the heap that equal its worst
  heap.reserve(static_cast<size_t>(std::min<uint64_t>(top_k, 1024)));
  bool full = false;
  double threshold = 0.0;
  // Lists order[0 .. first_essential) cannot lift a document into the result on their own.
  size_t first_essential = 0;

  // A floor under the k-th score before the walk starts. A term's share never exceeds the
  // whole score of its document, so when k accepted documents have shares of at least x in
  // one list, x bounds the k-th score from below and nothing scoring under it can make the
  // result. Without it the bar would rise only as the walk goes, and early documents would
  // all be scored in full. Each list keeps its best shares; keep() is asked of those only.
  double floor = -1.0;  // below every score
  if (top_k <= kBestShares) {
    // The list with the highest k-th share first: the others are asked only if it fails.
    absl::InlinedVector<size_t, 8> by_kth;
    for (size_t i = 0; i < m; ++i) {
      if (bounds[i]->best.size() >= top_k) by_kth.push_back(i);
    }
    std::sort(by_kth.begin(), by_kth.end(), [&](size_t a, size_t b) {
      return bounds[a]->best[top_k - 1].first > bounds[b]->best[top_k - 1].first;
    });
    for (size_t i : by_kth) {
      const std::vector<std::pair<double, uint64_t>>& best = bounds[i]->best;
      if (best[top_k - 1].first <= floor) break;
      if (warm != nullptr) {
        for (size_t b = 0; b < top_k; ++b) (*warm)(best[b].second);
      }
      uint64_t accepted = 0;
      for (const auto& [share, id] : best) {
        if (share <= floor) break;
        if (!keep(id)) continue;
        if (++accepted == top_k) {
          floor = share;
          break;
        }
      }
    }
  }
  // Whether documents bounded by ub can no longer make the result.
  auto beaten = [&](double ub) {
    ub *= kWiden;
    return ub < floor || (full && ub <= threshold);
  };
  while (first_essential < m && beaten(prefix[first_essential])) ++first_essential;

  uint64_t bar_raised = 1;  // counts the rises of the bar, for the window below
  // Scored documents wait here, in walk order, until a few have gathered: then their ids are
  // read and keep() asked about them together, so that the fetches behind both overlap. The
  // bar lags a little meanwhile, which only lets a few more documents be scored; each is
  // offered to the heap as the walk would have offered it, and one the bar has risen above
  // since is passed over as the walk would have passed over it.
  constexpr size_t kSettleBatch = 8;
  absl::InlinedVector<RankHit, kSettleBatch> waiting;
  auto settle = [&] {
    for (RankHit& h : waiting) h.id = id_at(h.rank);
    if (warm != nullptr) {
      for (const RankHit& h : waiting) {
        if (!beaten(h.score)) (*warm)(h.id);
      }
    }
    for (const RankHit& hit : waiting) {
      if (beaten(hit.score)) continue;
      if ((!full || ranks_before(hit, heap.front())) && keep(hit.id)) {
        if (full) {
          std::pop_heap(heap.begin(), heap.end(), ranks_before);
          const RankHit dropped = heap.back();
          heap.back() = hit;
          std::push_heap(heap.begin(), heap.end(), ranks_before);
          // The ties are the accepted hits outside the heap that equal its worst: the one
          // just dropped joins them while the worst score stands, and a higher one ends them.
          if (ties != nullptr) {
            if (heap.front().score == dropped.score) {
              tied.push_back(dropped);
            } else {
              tied.clear();
            }
          }
        } else {
          heap.push_back(hit);
          std::push_heap(heap.begin(), heap.end(), ranks_before);
        }
        if (heap.size() == top_k) {
          full = true;
          threshold = heap.front().score;
          ++bar_raised;
          while (first_essential < m && beaten(prefix[first_essential])) ++first_essential;
        }
      } else if (ties != nullptr && full && hit.score == heap.front().score && keep(hit.id)) {
        // Ties the worst but comes later in id order; the bounds never pass over such a
        // document, as they pass over only those that cannot reach the worst score.
        tied.push_back(hit);
      }
    }
    waiting.clear();
  };

  // The window: up to window_end, no essential list leaves its current block and no other
  // list's share can exceed its share of window_rest, their block bounds summed. When the
  // essential lists' block bounds (of those with a posting in it) and window_rest together
  // cannot beat the bar, the whole window is passed over. It is worked out again when a
  // document passes its end or the bar rises (bar_seen is the count of rises the window was
  // worked out under).
  uint32_t window_end = 0;
  double window_rest = 0.0;
  uint64_t bar_seen = 0;
  // By query place, the shares of the document at hand; 0 for a list without it. Adding a 0
  // changes no sum, so the score is the full ranking's sum over the lists that hold it.
  absl::InlinedVector<double, 8> shares(m, 0.0);
  while (first_essential < m) {
    // The document at hand, the least rank of the essential lists, and the next rank after
    // it among the other essential lists.
    uint32_t cand = kEndRank, next = kEndRank;
    size_t lead = 0;
    for (size_t j = first_essential; j < m; ++j) {
      const uint32_t r = lists[order[j]].rank();
      if (r < cand) {
        next = cand;
        cand = r;
        lead = order[j];
      } else if (r < next) {
        next = r;
      }
    }
    if (cand == kEndRank) break;

    if (cand > window_end || bar_seen != bar_raised) {
      uint32_t end = kEndRank;
      for (size_t j = first_essential; j < m; ++j) {
        const ListWalk& w = lists[order[j]];
        if (!w.done()) end = std::min(end, w.block().last_rank);
      }
      double rest = 0.0;
      for (size_t j = 0; j < first_essential; ++j) {
        const ListWalk& w = lists[order[j]];
        const uint32_t b = w.block_for(cand);
        if (b == w.n_blocks) continue;
        end = std::min(end, w.blocks[b].last_rank);
        rest += w.blocks[b].max_score;
        w.prefetch_block(b);
      }
      double ub = rest;
      for (size_t j = first_essential; j < m; ++j) {
        const ListWalk& w = lists[order[j]];
        if (w.rank() <= end) ub += w.block().max_score;
      }
      if (beaten(ub)) {
        // end is the rank of a posting, so below kEndRank.
        for (size_t j = first_essential; j < m; ++j) lists[order[j]].advance(end + 1);
        continue;
      }
      window_end = end;
      window_rest = rest;
      bar_seen = bar_raised;
    }

    // Below next only the lead list has documents, and within the window the others can
    // add no more than window_rest: its postings that this cannot lift are passed over in a
    // tight loop.
    if (next > cand) {
      ListWalk& w = lists[lead];
      const uint32_t last = std::min(window_end, next - 1);
      while (w.rank() <= last && beaten(w.shares[w.pos] + window_rest)) ++w.pos;
      if (w.rank() != cand) continue;
    }

    // The essential lists standing at the document give their shares and move past it.
    double known = 0.0;
    for (size_t j = first_essential; j < m; ++j) {
      ListWalk& w = lists[order[j]];
      const size_t i = order[j];
      if (w.rank() == cand) {
        shares[i] = w.shares[w.pos];
        known += shares[i];
        ++w.pos;
      } else {
        shares[i] = 0.0;
      }
    }
    // The others are looked up only while the document can still make the result.
    bool pruned = beaten(known + window_rest);
    for (size_t j = first_essential; !pruned && j-- > 0;) {
      const double below = j == 0 ? 0.0 : prefix[j - 1];
      ListWalk& w = lists[order[j]];
      const size_t i = order[j];
      shares[i] = 0.0;
      if (beaten(known + prefix[j])) {
        pruned = true;
        break;
      }
      if (w.rank() < cand) {
        const uint32_t b = w.block_for(cand);
        if (b != w.n_blocks && beaten(known + w.blocks[b].max_score + below)) {
          pruned = true;
          break;
        }
        w.advance_in(b, cand);
      } else if (w.rank() > cand) {
        continue;
      }
      if (w.rank() == cand) {
        shares[i] = w.shares[w.pos];
        known += shares[i];
      }
    }
    if (pruned || beaten(known)) continue;
    // Summed in query order, as the full ranking sums.
    double score = 0.0;
    for (size_t i = 0; i < m; ++i) score += shares[i];
    waiting.push_back({cand, score, 0});
    if (waiting.size() == kSettleBatch) settle();
  }
  settle();
  std::sort_heap(heap.begin(), heap.end(), ranks_before);
  out.reserve(heap.size());
  for (const RankHit& h : heap) out.push_back({h.id, h.score});
  if (ties != nullptr) {
    std::sort(tied.begin(), tied.end(), ranks_before);
    for (const RankHit& h : tied) ties->push_back({h.id, h.score});
  }
  return out;
}

}  // namespace qv
