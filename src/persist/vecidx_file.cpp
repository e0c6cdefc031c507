#include "persist/vecidx_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "common/errors.h"
#include "storage/file_io.h"
#include "storage/utf8.h"

namespace qv {

namespace {

constexpr std::string_view kMagic = "QVVEC001";

}  // namespace

void read_vector_index_file(Database& db, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 12) return;
  const auto size = static_cast<uint64_t>(st.st_size);
  std::optional<MappedFile> m = MappedFile::map(fd.get(), size);
  if (!m) return;
  auto map = std::make_shared<const MappedFile>(std::move(*m));
  const uint8_t* b = map->data();
  if (std::string_view(reinterpret_cast<const char*>(b), 8) != kMagic) return;
  const uint32_t count = load_u32_le(b + 8);
  std::vector<std::pair<std::string, CompactVectorIndex>> kept;
  uint64_t p = 12;
  try {
    for (uint32_t e = 0; e < count; ++e) {
      if (p + 2 > size) return;
      const uint16_t len = load_u16_le(b + p);
      if (p + 2 + len > size) return;
      std::span<const uint8_t> name(b + p + 2, len);
      if (!is_valid_utf8(name)) return;
      auto [index, blob_len] = CompactVectorIndex::decode(map, p + 2 + len);
      kept.emplace_back(std::string(name.begin(), name.end()), std::move(index));
      p += 2 + len + blob_len;
    }
  } catch (const IoError&) {
    return;  // the whole file is dropped
  }
  for (auto& [name, index] : kept) {
    db.compact_vector_indexes.insert_or_assign(std::move(name), std::move(index));
  }
  db.vecidx_file_entries = count;
}

void stage_vector_index_file(StagedFiles& files, const Database& db) {
  const auto& indexes = db.compact_vector_indexes;
  if (db.vecidx_file_entries == 0) {
    // None was read (another kind of open, or a damaged file): the file is kept while it
    // can still describe the vectors, and removed once they changed.
    // A file that appeared since the open belongs to another state.
    if (db.vectors_changed || !db.vecidx_seen_at_open) files.stage_removal(kVecidxFileName);
    return;
  }
  if (indexes.size() == db.vecidx_file_entries) return;  // every entry in use: byte for byte
  if (indexes.empty()) {
    files.stage_removal(kVecidxFileName);
    return;
  }
  std::string out(kMagic);
  append_u32_le(out, static_cast<uint32_t>(indexes.size()));
  for (const auto& [name, index] : indexes) {
    append_u16_le(out, static_cast<uint16_t>(name.size()));
    out += name;
    std::span<const uint8_t> blob = index.blob();
    out.append(reinterpret_cast<const char*>(blob.data()), blob.size());
  }
  files.stage(kVecidxFileName, out);
}

}  // namespace qv
