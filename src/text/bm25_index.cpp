#include "text/bm25_index.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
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
        if (slot) {
          const double tf = static_cast<double>(list[c.pos].tf);
          score += ((tf * kK1Plus1) * c.idf) / (((dl * kB) / avgdl + (1.0 - kB)) * kK1 + tf);
        }
        ++c.pos;
      }
    }
    if (slot) hits.push_back({id, score});
  }
}

}  // namespace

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
  lowered_ = unicode_lowercase(text);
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
  for (size_t r = 0; r < records.size(); ++r) {
    if (r + 1 < records.size() && records[r + 1].doc_id == records[r].doc_id) continue;
    unique.push_back(records[r]);
  }

  term_ids_.clear();
  std::vector<uint32_t> order(term_names_.size());
  for (size_t t = 0; t < order.size(); ++t) order[t] = static_cast<uint32_t>(t);
  // Records go into the blob in ascending byte order of their terms.
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return term_names_[a] < term_names_[b]; });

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
    for (const SlotPosting& p : *list) {
      const uint64_t id = id_of_rank[p.slot];
      size_t n = encode_varint(id - prev, buf);
      n += encode_varint(p.tf, buf + n);
      blob.append(reinterpret_cast<const char*>(buf), n);
      prev = id;
    }
    const uint64_t len = blob.size() - offset;
    index.terms.insert_or_assign(std::move(term_names_[t]),
                                 Bm25TermEntry{offset, static_cast<uint32_t>(len)});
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
  const std::string lowered = unicode_lowercase(query);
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

}  // namespace qv
