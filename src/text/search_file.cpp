/*
 * Writes a set of search indexes into one file and reads them back, either copied into memory or
 * left in place as mapped sections. encode_body fixes the order of the parts, and
 * decode_search_file and SearchIndex::parse both walk that order after a common start in
 * read_body_head, so a change of layout has to be made in all of them. The in-memory reader copies
 * values as it goes and checks counts against the bytes left; the mapped reader adds up lengths
 * and notes where each section lies.
 */
#include "text/search_file.h"

#include <algorithm>
#include <limits>

#include "common/errors.h"
#include "text/index_file_bytes.h"

namespace qv {

namespace {

[[noreturn]] void damaged(const char* what) { throw IoError(IoErrorKind::InvalidData, what); }
[[noreturn]] void short_read() {
  throw IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void put_section(std::string& out, std::span<const uint8_t> bytes) {
  put_u64(out, bytes.size());
  put_bytes(out, bytes);
}

void encode_body(std::string& out, const SearchIndex& index) {
  out.append(kSearchBodyMagic);
  put_u32(out, kSearchBodyVersion);
  const size_t f = index.fields.size();
  put_u16(out, static_cast<uint16_t>(f));
  for (const std::string& name : index.fields) put_name(out, name);
  const uint32_t d = index.doc_count;
  put_u32(out, d);
  // Kept in document order for the id column, then sorted by node id for the closing table. Ids
  // 30, 10, 20 give that column as it stands and the table 10 to 1, 20 to 2, 30 to 0, which
  // SearchDocNumbers::find can search by halving.
  std::vector<std::pair<uint64_t, uint32_t>> records = collect_indexed_entries(index.doc_ids, 0, d);
  for (const auto& [id, number] : records) put_u64(out, id);
  for (uint32_t i = 0; i < d; ++i) {
    std::optional<std::vector<uint16_t>> row = index.field_lengths.row(i, f);
    // A row that cannot be read is written as zeros, because leaving it out would shift each part
    // that follows.
    for (size_t j = 0; j < f; ++j) put_u16(out, row ? (*row)[j] : 0);
  }
  for (const SearchDictionary* dict : {&index.term_dict, &index.field_dict, &index.bucket_dict}) {
    put_section(out, dict->key_bytes());
    put_section(out, dict->postings_bytes());
  }
  std::sort(records.begin(), records.end());
  put_u32(out, d);
  for (const auto& [id, number] : records) {
    put_u64(out, id);
    put_u32(out, number);
  }
}

// Reads one name (u16 length and UTF-8 bytes) for the whole-file form.
std::string_view read_name(IndexFileReader& r) {
  auto len = r.u16();
  if (!len) short_read();
  auto name = r.text(*len);
  if (!name) short_read();
  if (!is_utf8_text(*name)) damaged("search name utf8");
  return *name;
}

// Leaves the reader just after the last field name, at the document count, where both readers
// carry on.
void read_body_head(IndexFileReader& r, std::vector<std::string>& fields) {
  auto magic = r.text(kSearchBodyMagic.size());
  if (!magic) short_read();
  if (*magic != kSearchBodyMagic) damaged("bad search index magic");
  auto version = r.u32();
  if (!version) short_read();
  if (*version != kSearchBodyVersion) damaged("search index version mismatch");
  auto f = r.u16();
  if (!f) short_read();
  for (uint16_t i = 0; i < *f; ++i) fields.emplace_back(read_name(r));
}

}  // namespace

// Has to hold before encoding, as encode_body narrows the field count to 16 bits without a check:
// 65536 fields would be written as 0.
bool search_index_fits_file(std::string_view name, const SearchIndex& index) {
  if (name.size() > kMaxIndexFileName || index.fields.size() > UINT16_MAX) return false;
  return std::all_of(index.fields.begin(), index.fields.end(),
                     [](const std::string& f) { return f.size() <= kMaxIndexFileName; });
}

std::string encode_search_file(
    std::span<const std::pair<std::string_view, const SearchIndex*>> entries) {
  std::string out(kSearchFileMagic);
  put_u32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [name, index] : entries) {
    put_name(out, name);
    encode_body(out, *index);
  }
  return out;
}

std::vector<std::pair<std::string, SearchIndex>> decode_search_file(
    std::span<const uint8_t> bytes) {
  IndexFileReader r(bytes);
  auto magic = r.text(kSearchFileMagic.size());
  if (!magic || *magic != kSearchFileMagic) damaged("bad search magic");
  auto count = r.u32();
  if (!count) short_read();
  std::vector<std::pair<std::string, SearchIndex>> out;
  for (uint32_t e = 0; e < *count; ++e) {
    std::string name(read_name(r));
    SearchIndex index;
    read_body_head(r, index.fields);
    const uint64_t f = index.fields.size();
    auto d = r.u32();
    // Proves that the id column is present before memory is reserved for it, so a damaged count
    // cannot ask for a huge allocation and the unchecked u64 reads below have their bytes.
    // Dividing avoids an overflowing product: 20 bytes left admit at most 2 ids.
    if (!d || *d > r.left() / 8) short_read();
    SearchDocIds::InMemory ids;
    SearchDocNumbers::InMemory numbers;
    ids.reserve(*d);
    for (uint32_t i = 0; i < *d; ++i) {
      uint64_t id = *r.u64();
      ids.push_back(id);
      numbers.insert_or_assign(id, i);  // a repeated id keeps its later number
    }
    // The same test for the length column; without fields there is nothing to read and the divisor
    // would be zero.
    if (f != 0 && *d > r.left() / (2 * f)) short_read();
    SearchFieldLengths::InMemory lengths;
    lengths.reserve(*d * f);
    for (uint64_t i = 0; i < *d * f; ++i) lengths.push_back(*r.u16());
    // Keys and postings alternate in the order encode_body writes them, so sections 0 and 1 belong
    // to the term dictionary, 2 and 3 to the field dictionary, 4 and 5 to the bucket dictionary.
    std::string sections[6];
    for (std::string& s : sections) {
      auto len = r.u64();
      if (!len) short_read();
      auto b = r.take(*len);
      if (!b) short_read();
      s = as_text(*b);
    }
    auto m = r.u32();
    // The number table is passed over, not read, since the map was already filled from the id
    // column. Taking its bytes still matters: it brings the reader to the next index's name.
    if (!m || !r.take(uint64_t{12} * *m)) short_read();
    index.doc_count = *d;
    index.doc_ids.form = std::move(ids);
    index.doc_numbers.form = std::move(numbers);
    index.field_lengths.form = std::move(lengths);
    index.term_dict = SearchDictionary::in_memory(std::move(sections[0]), std::move(sections[1]));
    index.field_dict = SearchDictionary::in_memory(std::move(sections[2]), std::move(sections[3]));
    index.bucket_dict = SearchDictionary::in_memory(std::move(sections[4]), std::move(sections[5]));
    out.emplace_back(std::move(name), std::move(index));
  }
  return out;
}

std::pair<SearchIndex, uint64_t> SearchIndex::parse(const SharedBytes& map, uint64_t offset) {
  if (offset > map.size()) damaged("search blob out of range");
  IndexFileReader r(map.bytes, offset);
  SearchIndex index;
  read_body_head(r, index.fields);
  const uint64_t f = index.fields.size();
  auto d = r.u32();
  if (!d) short_read();
  uint64_t pos = r.pos();
  auto advance = [&](uint64_t n) {
    // Guards only against wraparound. Whether a section lies inside the map is decided later by
    // SearchMappedSection::bytes, which gives an empty span when it does not.
    if (n > std::numeric_limits<uint64_t>::max() - pos) {
      throw IoError(IoErrorKind::InvalidInput, "invalid seek to a negative or overflowing position");
    }
    pos += n;
  };
  auto read_len = [&]() -> uint64_t {
    IndexFileReader at(map.bytes, pos);
    auto len = at.u64();
    if (!len) short_read();
    pos += 8;
    return *len;
  };
  index.doc_count = *d;
  // The count is in elements, not bytes; readers pass the element size to bytes(), 8 for ids, 2
  // for field lengths, 12 for number records and 1 for the dictionary sections.
  index.doc_ids.form = SearchMappedSection{map, pos, *d};
  advance(uint64_t{8} * *d);
  index.field_lengths.form = SearchMappedSection{map, pos, uint64_t{*d} * f};
  advance(uint64_t{2} * *d * f);
  SearchMappedSection sections[6];
  for (SearchMappedSection& s : sections) {
    uint64_t len = read_len();
    s = SearchMappedSection{map, pos, len};
    advance(len);
  }
  IndexFileReader at(map.bytes, pos);
  auto m = at.u32();
  if (!m) short_read();
  pos += 4;
  index.doc_numbers.form = SearchMappedSection{map, pos, *m};
  advance(uint64_t{12} * *m);
  // The key sections are opened here, yet bad key bytes do not fail the parse: the dictionary
  // simply ends up without keys.
  index.term_dict = SearchDictionary::mapped(sections[0], sections[1]);
  index.field_dict = SearchDictionary::mapped(sections[2], sections[3]);
  index.bucket_dict = SearchDictionary::mapped(sections[4], sections[5]);
  return {std::move(index), pos - offset};
}

std::vector<std::pair<std::string, SearchIndex>> map_search_file(const SharedBytes& map) {
  IndexFileReader r(map.bytes);
  auto magic = r.text(kSearchFileMagic.size());
  if (!magic || *magic != kSearchFileMagic) damaged("bad search magic");
  auto count = r.u32();
  if (!count) short_read();
  std::vector<std::pair<std::string, SearchIndex>> out;
  uint64_t pos = r.pos();
  for (uint32_t e = 0; e < *count; ++e) {
    IndexFileReader n(map.bytes, pos);
    std::string name(read_name(n));
    auto [index, len] = SearchIndex::parse(map, n.pos());
    // parse returns the length of the body alone, so it is added to the position after the name to
    // reach the next entry.
    pos = n.pos() + len;
    out.emplace_back(std::move(name), std::move(index));
  }
  return out;
}

}  // namespace qv
