// VectorStore: the vectors of one vector field, by document (node) id. A file-backed
// database keeps them in the append-only file "vectors_{field}.bin", indexed in memory and
// read through a read-only map; a memory-only database (or one whose file cannot be opened)
// keeps them in a hash map. Vector search reads them through ids(); get() copies one.
//
// File: no header; records of u64 LE id, u16 LE dim (1..65535), u16 reserved (0), dim f32
// LE components. A later record of an id supersedes earlier ones; the checkpoint compacts.
// All vectors of one store have one dimension, fixed by the first vector stored or read;
// once every vector is removed the next one stored sets it again.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mapped_file.h"
#include "storage/file_io.h"

namespace qv {

inline constexpr size_t kVectorRecordHeaderSize = 12;
inline constexpr size_t kMaxVectorDim = 65535;

// "vectors_{field}.bin" for a name of ASCII letters, digits, '_' and '-'; any other name is
// written in lower-case hex behind '~' (which no plain name holds), so that every name stays
// one file inside the directory.
std::string vector_file_name(std::string_view field);
// The field a directory entry's name stands for (hex decoded); nothing for any other name.
std::optional<std::string> parse_vector_file_name(std::string_view name);
// Refuses (IoError, InvalidInput) a field name that cannot become a vector file's name:
// empty, holding NUL, or too long for "vectors_{}.bin.tmp" once encoded.
void check_vector_field_name(std::string_view field);

class VectorStore {
 public:
  enum class Kind : uint8_t { Disk, Memory };

  // An empty in-memory store: Database::ensure_vector_store (core) opens the disk store when
  // the database has a directory and falls back to this one when it has none or the open
  // fails.
  static VectorStore in_memory();
  // The disk store of the field in dir: creates the file when absent (never truncates a
  // whole file), scans its records, cuts off a torn or unreadable tail so that appends stay
  // parseable, and maps it. Throws IoError for a refused name or a failed open, stat or cut.
  static VectorStore open(const std::string& dir, std::string_view field);
  // An in-memory store holding the valid records of the vector file at `path`, which is
  // only read: a read-only open keeps what it replays in memory. An unreadable file gives
  // an empty store.
  static VectorStore copy_of_file(const std::string& path);
  // The same over the bytes of a vector file already in memory (an object fetched from a
  // remote store), checked record by record as a file is.
  static VectorStore copy_of_bytes(std::span<const uint8_t> bytes);

  VectorStore(VectorStore&&) noexcept = default;
  VectorStore& operator=(VectorStore&&) noexcept = default;

  // Refuses (IoError, InvalidInput) a vector this store cannot hold: empty, longer than
  // 65,535 components, or of another length than the vectors the store holds. Callers
  // check before logging the write; put() checks again.
  void check_vector(std::span<const float> v) const;

  // Stores v under id, replacing an earlier vector. Throws IoError as check_vector does. A
  // failed file write is fatal ("quorvel: vector disk write failed: ..."); the store is then
  // unchanged. Crash steps (crash_point.h): "vector.write" before the append,
  // "vector.write.torn" after half of the record.
  void put(uint64_t id, std::vector<float> v);
  // A copy of id's vector; absent when there is none or the disk read fails.
  std::optional<std::vector<float>> get(uint64_t id) const;
  // The id's vector read in place: the map entry, or for a disk store the record inside the
  // mapping (remap() first to see recent appends). The view lives until the store changes.
  std::optional<std::span<const float>> vector_of(uint64_t id) const;
  // Whether the store holds a vector of id, asked of its index: nothing is read.
  bool holds(uint64_t id) const {
    return kind_ == Kind::Disk ? index_.contains(id) : vectors_.contains(id);
  }
  // Forgets the id's vector. A disk store only drops it from its index: the record stays in
  // the file until the checkpoint compacts it, and the log's removal hides it until then.
  // Returns whether the store held the id.
  bool remove(uint64_t id);
  // The bytes of a compacted vector file: the valid record of every id, nothing else.
  std::string compacted_bytes() const;
  // Every (id, components) pair, in hash order; the views stay valid until the store is
  // modified. A disk store yields only records inside its mapping: those appended since the
  // last remap() are not seen until the next one.
  std::vector<std::pair<uint64_t, std::span<const float>>> ids() const;
  // Extends the disk store's mapping over records appended since the last mapping.
  void remap();
  // A number that changes with every put, removal and remap and that no other store shares:
  // what was copied out of the store (a graph's dense search copy) is current while it holds.
  uint64_t generation() const { return generation_; }

  Kind kind() const { return kind_; }
  uint16_t dim() const { return dim_; }
  size_t size() const { return kind_ == Kind::Disk ? index_.size() : vectors_.size(); }

  // Disk store only.
  const std::string& path() const { return path_; }
  uint64_t end() const { return end_; }
  bool has_mapping() const { return !map_.empty(); }
  // The file's bytes that the mapping shows: those up to the end at the last mapping or
  // remap().
  std::span<const uint8_t> mapping() const { return {map_.data(), mapped_}; }
  int fd() const { return fd_.get(); }
  // The file offset of every id's valid record.
  const absl::flat_hash_map<uint64_t, uint64_t>& offsets() const { return index_; }
  // In-memory store only: the vectors by id.
  const absl::flat_hash_map<uint64_t, std::vector<float>>& memory_vectors() const {
    return vectors_;
  }
  // The checkpoint compacts the file: it writes compacted_bytes() with the rest of its file
  // set (staged_files.h).

 private:
  VectorStore() = default;

  static uint64_t next_generation();

  Kind kind_ = Kind::Memory;
  uint16_t dim_ = 0;
  uint64_t generation_ = next_generation();
  // Disk store.
  std::string path_;
  UniqueFd fd_;
  // Past the file's end, when the file has grown since: appends then need no new mapping,
  // only a longer mapped_ (an untouched page of a private read-only mapping is the file's
  // cached page, which the appends write). Nothing past mapped_ is read.
  MappedFile map_;
  uint64_t mapped_ = 0;
  absl::flat_hash_map<uint64_t, uint64_t> index_;
  uint64_t end_ = 0;
  // In-memory store.
  absl::flat_hash_map<uint64_t, std::vector<float>> vectors_;
};

}  // namespace qv
