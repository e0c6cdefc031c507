/*
 * Turns GIN stores into the bytes of gin.bin and back. The encoder writes a store from its bitmaps
 * in memory, or copies the sections of the mapping it was opened from. Both readers move one
 * cursor forward through the layout, so fields must be read in exactly the order they are written.
 * One decodes the ids and bitmaps into memory; the other notes where each section lies and leaves
 * decoding to GinStore's lookups. Damage they detect throws, so no partial list is returned.
 */
#include "text/gin_file.h"

#include <roaring/roaring.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/errors.h"
#include "text/index_file_bytes.h"

namespace qv {

namespace {

// Term id, blob offset and length: 4 + 8 + 4 bytes. gin_store.cpp reads entries with its own equal
// constant, so both must change together.
constexpr uint64_t kDirEntryBytes = 16;

[[noreturn]] void damaged(std::string what) {
  throw IoError(IoErrorKind::InvalidData, std::move(what));
}

void check_magic(IndexFileReader& r) {
  auto magic = r.text(kGinFileMagic.size());
  if (!magic || *magic != kGinFileMagic) damaged("bad gin magic");
}

void encode_in_memory(std::string& out, const GinStore& s) {
  put_u64(out, s.doc_ids.size());
  for (uint64_t id : s.doc_ids) put_u64(out, id);
  std::vector<std::pair<uint32_t, std::string>> bitmaps;
  bitmaps.reserve(s.terms.size());
  for (const auto& [term, bm] : s.terms) {
    RoaringBitmap copy = bm;
    copy.removeRunCompression();  // the file holds no run containers
    // Measured after the run containers are gone, since converting them changes the size.
    std::string bytes(copy.getSizeInBytes(true), '\0');
    copy.write(bytes.data(), true);
    bitmaps.emplace_back(term, std::move(bytes));
  }
  // The directory must ascend by term id, because GinStore::postings binary-searches it in a
  // mapped store.
  std::sort(bitmaps.begin(), bitmaps.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  put_u32(out, static_cast<uint32_t>(bitmaps.size()));
  // Offsets count from the blob's start: bitmaps of 20 and 30 bytes get offsets 0 and 20, and the
  // blob length is 50. The bytes must then follow in this same order.
  uint64_t offset = 0;
  for (const auto& [term, bytes] : bitmaps) {
    put_u32(out, term);
    put_u64(out, offset);
    put_u32(out, static_cast<uint32_t>(bytes.size()));
    offset += bytes.size();
  }
  put_u64(out, offset);
  for (const auto& [term, bytes] : bitmaps) out.append(bytes);
}

// A mapped store's sections as they lie; a section that does not fit its map (a damaged
// file the mapped loader let through) is written empty, consistent with its own counts.
void encode_mapped(std::string& out, const GinFileSection& f) {
  // Dividing the map size first bounds doc_count, so that 8 * doc_count cannot wrap to a small
  // number and pass.
  const bool ids_fit = f.doc_count <= f.map.size() / 8 && f.map.contains(f.ids_offset, 8 * f.doc_count);
  const bool dir_fits = f.map.contains(f.dir_offset, kDirEntryBytes * f.term_count);
  const bool blob_fits = f.map.contains(f.blob_offset, f.blob_len);
  if (!ids_fit || !dir_fits || !blob_fits) {
    put_u64(out, 0);
    put_u32(out, 0);
    put_u64(out, 0);
    return;
  }
  // Directory offsets are relative to the blob, so the copied entries stay valid wherever the
  // section lands.
  put_u64(out, f.doc_count);
  put_bytes(out, f.map.bytes.subspan(f.ids_offset, 8 * f.doc_count));
  put_u32(out, f.term_count);
  put_bytes(out, f.map.bytes.subspan(f.dir_offset, kDirEntryBytes * f.term_count));
  put_u64(out, f.blob_len);
  put_bytes(out, f.map.bytes.subspan(f.blob_offset, f.blob_len));
}

std::string_view read_name(IndexFileReader& r, const char* truncated) {
  auto len = r.u16();
  if (!len) damaged(truncated);
  auto name = r.text(*len);
  if (!name) damaged(truncated);
  if (!is_utf8_text(*name)) damaged("gin field utf8");
  return *name;
}

}  // namespace

bool gin_store_fits_file(std::string_view name) { return name.size() <= kMaxIndexFileName; }

std::string encode_gin_file(std::span<const std::pair<std::string_view, const GinStore*>> entries) {
  std::string out(kGinFileMagic);
  put_u32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [name, store] : entries) {
    put_name(out, name);
    put_u32(out, kGinFileVersion);
    // Editing a mapped store first resets its file member, so an edited store takes the in-memory
    // branch.
    if (store->file) {
      encode_mapped(out, *store->file);
    } else {
      encode_in_memory(out, *store);
    }
  }
  return out;
}

std::vector<std::pair<std::string, GinStore>> decode_gin_file(std::span<const uint8_t> bytes) {
  IndexFileReader r(bytes);
  check_magic(r);
  auto count = r.u32();
  if (!count) damaged("truncated gin blob");
  std::vector<std::pair<std::string, GinStore>> out;
  for (uint32_t s = 0; s < *count; ++s) {
    GinStore store;
    store.field = std::string(read_name(r, "truncated gin blob"));
    auto version = r.u32();
    if (!version) damaged("truncated gin blob");
    if (*version != kGinFileVersion) {
      damaged(fmt::format("gin.bin version {} != expected {}", *version, kGinFileVersion));
    }
    auto n = r.u64();
    // Bounds the reserve below and makes each unchecked id read succeed: with 80 bytes left, N may
    // be at most 10.
    if (!n || *n > r.left() / 8) damaged("truncated gin blob");
    store.doc_ids.reserve(*n);
    for (uint64_t i = 0; i < *n; ++i) store.doc_ids.push_back(*r.u64());
    auto t = r.u32();
    if (!t) damaged("truncated gin blob");
    auto dir = r.take(kDirEntryBytes * *t);
    auto blob_len = r.u64();
    if (!dir || !blob_len) damaged("truncated gin blob");
    auto blob = r.take(*blob_len);
    if (!blob) damaged("truncated gin blob");
    IndexFileReader d(*dir);
    for (uint32_t i = 0; i < *t; ++i) {
      uint32_t term = *d.u32();
      uint64_t offset = *d.u64();
      uint32_t length = *d.u32();
      // Testing offset first keeps the subtraction from wrapping. In a 100-byte blob, offset 90
      // allows a length up to 10.
      if (offset > blob->size() || length > blob->size() - offset) {
        damaged("gin blob offset out of range");
      }
      roaring_bitmap_t* bm = roaring_bitmap_portable_deserialize_safe(
          reinterpret_cast<const char*>(blob->data() + offset), length);
      if (bm == nullptr) damaged("gin bitmap");
      // The wrapper takes ownership of bm. A term id repeated in the directory keeps its last
      // bitmap.
      store.terms.insert_or_assign(term, RoaringBitmap(bm));
    }
    store.num_docs = *n;
    std::string name = store.field;
    out.emplace_back(std::move(name), std::move(store));
  }
  return out;
}

// Directory entries and bitmaps are not checked here; a bad one later makes GinStore::postings
// return nothing.
std::vector<std::pair<std::string, GinStore>> map_gin_file(const SharedBytes& map) {
  IndexFileReader r(map.bytes);
  check_magic(r);
  auto count = r.u32();
  if (!count) damaged("truncated gin blob");
  std::vector<std::pair<std::string, GinStore>> out;
  for (uint32_t s = 0; s < *count; ++s) {
    const uint64_t start = r.pos();
    if (start > map.size()) damaged("gin blob range");
    std::string_view name = read_name(r, "truncated gin blob");
    auto version = r.u32();
    if (!version) damaged("truncated gin blob");
    if (*version != kGinFileVersion) damaged("gin version mismatch");
    auto n = r.u64();
    if (!n || *n > r.left() / 8) damaged("truncated gin blob");
    GinFileSection f;
    f.name = std::string(name);
    f.map = map;
    f.ids_offset = r.pos();
    f.doc_count = *n;
    r.take(8 * *n);
    auto t = r.u32();
    // The extra 8 bytes cover the blob length, so the reads below cannot fail: T = 3 needs 48 + 8
    // = 56 bytes.
    if (!t || !r.has(kDirEntryBytes * *t + 8)) damaged("truncated gin blob");
    f.term_count = *t;
    f.dir_offset = r.pos();
    r.take(kDirEntryBytes * *t);
    f.blob_len = *r.u64();
    f.blob_offset = r.pos();
    if (!r.take(f.blob_len)) damaged("gin blob overruns file");
    GinStore store;
    store.field = f.name;
    store.num_docs = *n;
    // doc_ids and terms stay empty, so lookups fall through to the file section.
    store.file = std::move(f);
    std::string key = store.field;
    out.emplace_back(std::move(key), std::move(store));
  }
  return out;
}

}  // namespace qv
