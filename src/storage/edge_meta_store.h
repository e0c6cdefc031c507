// Edge metadata: one JSON value per metadata number (the EdgeMetaStore, in memory or as JSON
// texts appended to "edge_meta.bin") and the numeric and boolean top-level attributes of
// metadata objects as plain f64 columns, one per (edge type, attribute). The adjacency owns
// both; edge insertion, the updates by properties and the edge lookups read and write them.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"

namespace qv {

struct Adjacency;

// The metadata reference of an edge that has none.
inline constexpr uint32_t kNoEdgeMeta = 0xFFFFFFFF;
// References with this bit set name entries of the paged topology's edge metadata.
inline constexpr uint32_t kTopologyMetaBit = 0x80000000;

// One numeric or boolean top-level member taken out of a metadata object.
struct NumericAttr {
  std::string name;
  bool is_bool = false;
  bool bool_value = false;
  double number = 0.0;
};

// The column value of one attribute over metadata numbers; NaN marks "no value here", where
// the edge's stored object holds the member, if it has one. Whether the column holds
// booleans is fixed by the first attribute stored in it; a value of the other kind stays in
// the stored object.
struct MetaColumn {
  std::vector<double> values;
  bool is_bool = false;

  std::optional<JsonValue> value_at(uint32_t n) const;
  std::optional<std::pair<std::string, JsonValue>> entry_at(uint32_t n,
                                                            std::string_view name) const;
};

// A column value as JSON: booleans as x != 0, whole numbers below 2^53 as integers, other
// finite numbers as floats; NaN and infinities give no value.
std::optional<JsonValue> meta_column_value(double x, bool is_bool);

// Whether a number stored in a column reads back as the same JSON number: integers below 2^53
// in magnitude and finite floats other than -0.0 (a whole float below 2^53 reads back as the
// integer of the same value, 3.0 as 3).
bool column_keeps_number(const JsonValue& v);

// Edge-type hash -> attribute name -> column.
using MetaColumns = absl::flat_hash_map<uint64_t, absl::flat_hash_map<std::string, MetaColumn>>;

// Where a text of the file form lies. Offsets and lengths are full width, so texts past
// 4 GiB into the file or longer than 64 KiB stay addressable.
struct MetaSlot {
  uint64_t offset = 0;
  uint32_t length = 0;  // 0: no value
};

class EdgeMetaStore {
 public:
  // The in-memory form.
  EdgeMetaStore() = default;
  EdgeMetaStore(EdgeMetaStore&& other) noexcept;
  EdgeMetaStore& operator=(EdgeMetaStore&& other) noexcept;
  EdgeMetaStore(const EdgeMetaStore&) = delete;
  EdgeMetaStore& operator=(const EdgeMetaStore&) = delete;
  ~EdgeMetaStore();

  // An empty adjacency whose store is backed by "edge_meta.bin" in `dir`. The file is
  // created or truncated: its texts are rebuilt by every open and never read across opens,
  // so stale bytes are never addressed and the file does not grow from open to open.
  // Throws IoError when the file cannot be opened.
  static Adjacency open(const std::string& dir);

  // After an open has inserted its edges: maps what has been written so far, so those
  // texts are read without a system call. Nothing for the in-memory form.
  void remap();

  // Stores a value under the next number (0, 1, 2, ...; never reused). A failed write of
  // the file is fatal ("quorvel: edge meta disk write failed: ...").
  uint32_t push(JsonValue value);
  // Replaces the value of an existing number; a number beyond the count is ignored (the
  // file form still appends the text, unreferenced).
  void set(uint32_t n, JsonValue value);
  // A copy of the stored value; none for an unknown number, a number with the topology
  // bit, an empty slot or an unreadable text.
  std::optional<JsonValue> get(uint32_t n) const;
  // The stored value in place, for readers of a member or two: null for the file form (its
  // texts are parsed per read), an unknown number or a number with the topology bit.
  const JsonValue* peek(uint32_t n) const;

  // One attribute of an edge's metadata: the column value first, else the member of the
  // stored object.
  static std::optional<JsonValue> field_value(const Adjacency& adj, uint64_t type_hash, uint32_t n,
                                              std::string_view name);

  bool file_backed() const { return fd_ >= 0; }
  // How many numbers have been given out.
  size_t size() const { return file_backed() ? slots_.size() : values_.size(); }
  uint64_t file_len() const { return file_len_; }
  size_t mapped_len() const { return map_len_; }

 private:
  // Writes the value's compact text at the end of the file; returns its slot.
  MetaSlot append_text(const JsonValue& value);
  void unmap();
  void close_file();

  std::vector<JsonValue> values_;
  std::vector<MetaSlot> slots_;
  uint64_t file_len_ = 0;
  int fd_ = -1;
  const char* map_ = nullptr;
  size_t map_len_ = 0;
};

// Writes each attribute into the column of (type_hash, name) at n, creating the column
// (its boolean flag taken from the attribute) and extending it with NaN as needed. The
// attributes come from split_numeric_attrs against the same columns, so each fits its column;
// one that does not is left as no value rather than stored as the other kind.
void index_edge_numeric_meta(Adjacency& adj, uint64_t type_hash, uint32_t n,
                             std::span<const NumericAttr> attrs);

}  // namespace qv
