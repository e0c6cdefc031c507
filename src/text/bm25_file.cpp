/*
 * Turns BM25 indexes into the bytes of one shared file, with a postings blob for each, and back
 * again. The fit check has to come before the encoder, which narrows sizes to 32 bits without
 * testing them. Encoder and decoder must walk the same fields in the same order, since nothing in
 * the bytes labels them. Decoding stores the terms in the index but only notes where lengths and
 * slots begin in the mapping, and takes the postings from the caller's callback.
 */
#include "text/bm25_file.h"

#include <algorithm>

#include "common/errors.h"
#include "text/index_file_bytes.h"

namespace qv {

namespace {

constexpr std::string_view kPrefix = "bm25_";
constexpr std::string_view kSuffix = ".postings";
constexpr char kEncodedMarker = '~';
// Prefix and suffix use 14 of these bytes, which leaves 241 for a plain field name. An encoded
// name spends one more on the marker and two on each byte, so it fits up to 120 bytes.
constexpr size_t kMaxFileName = 255;

bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Since this never returns, code after a failed check can dereference the optional it tested.
[[noreturn]] void damaged(const char* what) { throw IoError(IoErrorKind::InvalidData, what); }

}  // namespace

std::optional<std::string> bm25_postings_file_name(std::string_view field) {
  std::string name(kPrefix);
  if (std::all_of(field.begin(), field.end(), is_plain)) {
    name.append(field);
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    name.push_back(kEncodedMarker);
    for (char c : field) {
      // The unsigned value keeps b >> 4 within 0 to 15 even where char is signed. The field a.b,
      // whose dot is not plain, becomes ~612e62.
      auto b = static_cast<uint8_t>(c);
      name.push_back(kHex[b >> 4]);
      name.push_back(kHex[b & 15]);
    }
  }
  name.append(kSuffix);
  if (name.size() > kMaxFileName) return std::nullopt;
  return name;
}

bool is_bm25_postings_file_name(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

bool bm25_index_fits_files(std::string_view name, const Bm25Index& index) {
  if (name.size() > kMaxIndexFileName || !bm25_postings_file_name(name)) return false;
  // The file stores these counts as u32; a larger one would be cut by the encoder's casts and
  // disagree with the data written after it.
  if (index.doc_lengths.size() > UINT32_MAX || index.doc_slots.size() > UINT32_MAX ||
      index.terms.size() > UINT32_MAX) {
    return false;
  }
  return std::all_of(index.terms.begin(), index.terms.end(),
                     [](const auto& t) { return t.first.size() <= kMaxIndexFileName; });
}

std::string encode_bm25_file(
    std::span<const std::pair<std::string_view, const Bm25Index*>> entries) {
  std::string out(kBm25FileMagic);
  put_u32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [name, index] : entries) {
    put_name(out, name);
    put_u64(out, index->doc_count);
    put_u64(out, index->total_tokens);
    uint64_t lengths = index->doc_lengths.size();
    put_u32(out, static_cast<uint32_t>(lengths));
    for (uint64_t i = 0; i < lengths; ++i) put_u32(out, index->doc_lengths.at(i));
    uint64_t slots = index->doc_slots.size();
    put_u32(out, static_cast<uint32_t>(slots));
    for (uint64_t i = 0; i < slots; ++i) {
      Bm25SlotRecord r = index->doc_slots.record(i);
      put_u64(out, r.doc_id);
      put_u32(out, r.slot);
    }
    // Sorting a separate list makes the written order independent of how the container iterates,
    // and leaves the index as it was.
    std::vector<std::pair<std::string_view, Bm25TermEntry>> terms(index->terms.begin(),
                                                                   index->terms.end());
    std::sort(terms.begin(), terms.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    put_u32(out, static_cast<uint32_t>(terms.size()));
    for (const auto& [term, e] : terms) {
      put_name(out, term);
      put_u64(out, e.offset);
      put_u32(out, e.length);
    }
  }
  return out;
}

std::optional<std::string> bm25_postings_blob(const Bm25Index& index) {
  if (const auto* mem = std::get_if<Bm25Postings::InMemory>(&index.postings.form)) return *mem;
  const auto& file = std::get<Bm25Postings::File>(index.postings.form);
  std::string blob(file.length(), '\0');
  if (!file.read_at(0, {reinterpret_cast<uint8_t*>(blob.data()), blob.size()})) {
    return std::nullopt;
  }
  return blob;
}

std::vector<std::pair<std::string, Bm25Index>> decode_bm25_file(
    const SharedBytes& map, const std::function<Bm25PostingsFile(std::string_view)>& open_postings) {
  IndexFileReader r(map.bytes);
  auto magic = r.text(kBm25FileMagic.size());
  if (!magic || *magic != kBm25FileMagic) damaged("bad bm25 magic");
  auto count = r.u32();
  if (!count) damaged("bm25 truncated");
  std::vector<std::pair<std::string, Bm25Index>> out;
  for (uint32_t e = 0; e < *count; ++e) {
    // Checked before each entry, so an entry count larger than the file can hold stops here once
    // the bytes run out.
    if (r.pos() > map.size() || r.left() == 0) damaged("bm25 blob range");
    auto name_len = r.u16();
    if (!name_len) damaged("bm25 field");
    auto name = r.text(*name_len);
    if (!name) damaged("bm25 field");
    if (!is_utf8_text(*name)) damaged("bm25 field utf8");
    Bm25Index index;
    index.field = std::string(*name);
    auto doc_count = r.u64();
    auto total = r.u64();
    auto lengths = r.u32();
    if (!doc_count || !total || !lengths) damaged("bm25 truncated");
    uint64_t lengths_at = r.pos();
    // The product is taken in 64 bits: 0x40000000 lengths need 4 GiB, which 32 bits would wrap to
    // 0 and let pass.
    if (!r.take(uint64_t{4} * *lengths)) damaged("bm25 truncated");
    auto slots = r.u32();
    if (!slots) damaged("bm25 truncated");
    uint64_t slots_at = r.pos();
    // A slot record is 12 bytes, a u64 document id and a u32 slot.
    if (!r.take(uint64_t{12} * *slots)) damaged("bm25 truncated");
    auto terms = r.u32();
    if (!terms) damaged("bm25 truncated");
    for (uint32_t t = 0; t < *terms; ++t) {
      auto term_len = r.u16();
      if (!term_len) damaged("bm25 term");
      auto term = r.text(*term_len);
      if (!term) damaged("bm25 term");
      if (!is_utf8_text(*term)) damaged("bm25 term utf8");
      auto offset = r.u64();
      auto length = r.u32();
      if (!offset || !length) damaged("bm25 truncated");
      index.term_entry(*term, *offset, *length);
    }
    index.doc_count = *doc_count;
    index.total_tokens = *total;
    // An index without documents gets 1.0, which avoids 0/0; 10 tokens over 4 documents give 2.5.
    index.avg_doc_len =
        *doc_count == 0 ? 1.0 : static_cast<double>(*total) / static_cast<double>(*doc_count);
    index.doc_lengths.form = Bm25DocLengths::Mapped{map, lengths_at, *lengths};
    index.doc_slots.form = Bm25DocSlots::Mapped{map, slots_at, *slots};
    // If the callback throws, the entries decoded so far are destroyed with the local list.
    index.postings.form = open_postings(index.field);
    // The pair builds its name before its index, so the field is copied before the move empties
    // it.
    out.emplace_back(index.field, std::move(index));
  }
  return out;
}

}  // namespace qv
