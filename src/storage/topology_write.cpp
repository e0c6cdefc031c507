// The writer side of the topology files: the nine byte strings built in memory, and their
// atomic replacement in a directory.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/byte_order.h"
#include "common/errors.h"
#include "common/packed_ints.h"
#include "common/varint.h"
#include "storage/topology.h"

namespace qv {

namespace {

// The largest count of a u32-numbered list: 0xFFFFFFFF itself means "none".
constexpr uint64_t kMaxNumbered = 0xFFFFFFFE;

// Interns names to dense numbers: a name's position in `names` is the number stored in the
// records, and `index` finds that position again. Both grow together in intern_name, so the order
// of first use fixes the order in the dictionary.
struct NameTable {
  std::vector<std::string> names;
  absl::flat_hash_map<std::string, uint32_t> index;
};

[[noreturn]] void refuse(std::string message) {
  throw IoError(IoErrorKind::InvalidInput, "topology: " + std::move(message));
}

// The position of `name` in the table, appending it when new. Refuses what "dict.bin" cannot
// hold, so that no unreadable dictionary is ever written.
uint32_t intern_name(NameTable& table, std::string_view name, std::string_view what) {
  if (auto it = table.index.find(absl::string_view(name.data(), name.size()));
      it != table.index.end()) {
    return it->second;
  }
  // append_name_list later writes this length as a u16, so the limit is enforced before the name
  // enters the table.
  if (name.size() > kMaxTopologyNameLen) {
    refuse(fmt::format("{} name of {} bytes is longer than {}", what, name.size(),
                       kMaxTopologyNameLen));
  }
  // The last position handed out is 0xFFFFFFFD, so a real position can't be mistaken for "none".
  if (table.names.size() >= kMaxNumbered) refuse(fmt::format("too many {} names", what));
  auto pos = static_cast<uint32_t>(table.names.size());
  table.names.emplace_back(name);
  table.index.emplace(std::string(name), pos);
  return pos;
}

// Writes a u32 count, then each name as a u16 length and its bytes. The narrowing casts rely on
// the limits intern_name applied when the names were added.
void append_name_list(std::string& out, const std::vector<std::string>& names) {
  append_u32_le(out, static_cast<uint32_t>(names.size()));
  for (const std::string& n : names) {
    append_u16_le(out, static_cast<uint16_t>(n.size()));
    out += n;
  }
}

// LEB128 count, then the packed deltas of ascending node indexes.
void encode_index_list(std::span<const uint64_t> ascending, std::string& out) {
  write_varint(ascending.size(), out);
  std::vector<uint64_t> deltas(ascending.size());
  uint64_t prev = 0;
  for (size_t k = 0; k < ascending.size(); ++k) {
    // The first delta is the first value itself, since prev starts at 0: 3, 7, 7, 12 becomes 3, 4,
    // 0, 5. Input out of order would wrap the unsigned subtraction to a huge delta.
    deltas[k] = ascending[k] - prev;
    prev = ascending[k];
  }
  std::string widths, values;
  encode_packed(deltas, widths, values);
  out += widths;
  out += values;
}

// Header, count, (for the adjacency files) the data start, then the count + 1 offsets and the
// items back to back; offset[count] is the end of the file.
std::string offset_table_file(std::string_view magic, const std::vector<std::string>& items,
                              bool with_data_start) {
  std::string out;
  header_bytes(out, magic);
  const uint64_t n = items.size();
  append_u64_le(out, n);
  // Offsets count from the start of the file: a 16-byte header, the 8-byte count, the optional
  // 8-byte data start, then n + 1 offsets of 8 bytes. Two items of 5 and 3 bytes without a data
  // start give offsets 48, 53 and 56.
  const uint64_t data_start = (with_data_start ? 40 : 32) + 8 * n;
  if (with_data_start) append_u64_le(out, data_start);
  size_t total = 0;
  for (const std::string& s : items) total += s.size();
  out.reserve(data_start + total);
  uint64_t at = data_start;
  append_u64_le(out, at);
  for (const std::string& s : items) {
    at += s.size();
    append_u64_le(out, at);
  }
  for (const std::string& s : items) out += s;
  return out;
}

}  // namespace

// Encodes each node's neighbours as columns: the packed peers, then the edge types, then the
// metadata numbers, all in the same order. The lists must already be ascending by peer, because
// encode_index_list stores differences.
std::string write_adjacency_file(std::string_view magic,
                                 const std::vector<std::vector<NeighbourEntry>>& lists) {
  std::vector<std::string> encoded(lists.size());
  std::vector<uint64_t> peers;
  for (size_t i = 0; i < lists.size(); ++i) {
    const std::vector<NeighbourEntry>& list = lists[i];
    peers.clear();
    for (const NeighbourEntry& e : list) peers.push_back(e.peer);
    std::string& out = encoded[i];
    encode_index_list(peers, out);
    for (const NeighbourEntry& e : list) append_u32_le(out, e.edge_type);
    for (const NeighbourEntry& e : list) append_u32_le(out, e.meta);
  }
  return offset_table_file(magic, encoded, true);
}

TopologyFiles Topology::write(std::span<const TopoNode> nodes, std::span<const TopoEdge> edges) {
  const uint64_t n = nodes.size();
  absl::flat_hash_map<uint64_t, uint64_t> node_map;
  node_map.reserve(n);
  // For a repeated id the last node wins, so edges naming that id attach to its last position.
  for (uint64_t i = 0; i < n; ++i) node_map.insert_or_assign(nodes[i].id, i);

  TopologyFiles f;
  NameTable collections;
  header_bytes(f.nodes, kNodesMagic);
  append_u64_le(f.nodes, n);
  f.nodes.reserve(24 + kNodeRecordSize * n);
  header_bytes(f.spatial, kSpatialMagic);
  // A placeholder for the count, which is known only after the node loop and is then stored over
  // these bytes.
  append_u64_le(f.spatial, 0);
  uint64_t spatial_count = 0;
  std::vector<uint32_t> collection_of(n, kTopologyNone);
  for (uint64_t i = 0; i < n; ++i) {
    const TopoNode& node = nodes[i];
    uint32_t coll = kTopologyNone;
    // A node without a collection keeps kTopologyNone and adds no name to the dictionary.
    if (!node.collection.empty()) coll = intern_name(collections, node.collection, "collection");
    collection_of[i] = coll;
    uint32_t spatial = kTopologyNone;
    if (node.spatial_meta) {
      if (spatial_count >= kMaxNumbered) refuse("too many spatial entries");
      // Numbers follow the order in which entries are appended, so a node's spatial number is also
      // its entry's position in the spatial file.
      spatial = static_cast<uint32_t>(spatial_count++);
      for (double v : *node.spatial_meta) append_f64_le(f.spatial, v);
    }
    append_u64_le(f.nodes, node.id);
    append_u64_le(f.nodes, node.payload_offset);
    append_u32_le(f.nodes, node.payload_len);
    append_u32_le(f.nodes, coll);
    append_u32_le(f.nodes, spatial);
    // Two zero u16 fields bring each record to 32 bytes: 8 + 8 + 4 + 4 + 4 + 2 + 2.
    append_u16_le(f.nodes, 0);
    append_u16_le(f.nodes, 0);
  }
  store_u64_le(f.spatial.data() + 16, spatial_count);

  std::vector<std::vector<NeighbourEntry>> fwd(n), rev(n);
  NameTable edge_types;
  std::vector<std::string_view> metas;
  for (const TopoEdge& e : edges) {
    auto from = node_map.find(e.from);
    auto to = node_map.find(e.to);
    // An edge with an unknown end is skipped before its type is interned or its metadata numbered,
    // so it leaves no trace in any file.
    if (from == node_map.end() || to == node_map.end()) continue;
    uint32_t type = intern_name(edge_types, e.edge_type, "edge type");
    uint32_t meta = kTopologyNone;
    if (e.meta) {
      if (metas.size() >= kMaxTopologyMetaEntries) refuse("too many edge metadata entries");
      meta = static_cast<uint32_t>(metas.size());
      // Only a view is kept here; the text is copied when the edge metadata file is built.
      metas.push_back(*e.meta);
    }
    // Both directions carry the same type and metadata number, so the metadata text is stored once
    // per edge. An edge from a node to itself appears in both of that node's lists.
    fwd[from->second].push_back({to->second, type, meta});
    rev[to->second].push_back({from->second, type, meta});
  }
  auto by_peer = [](const NeighbourEntry& a, const NeighbourEntry& b) { return a.peer < b.peer; };
  for (auto* lists : {&fwd, &rev}) {
    for (auto& list : *lists) {
      // Ascending peers are what the delta encoding needs; the stable sort keeps parallel edges to
      // one peer in input order.
      if (list.size() > 1) std::stable_sort(list.begin(), list.end(), by_peer);
    }
  }

  {
    std::vector<std::string> texts(metas.begin(), metas.end());
    f.edgemeta = offset_table_file(kEdgeMetaMagic, texts, false);
  }
  f.adj_fwd = write_adjacency_file(kAdjFwdMagic, fwd);
  // Frees the forward lists before the reverse file is encoded, which lowers peak memory.
  fwd.clear();
  f.adj_rev = write_adjacency_file(kAdjRevMagic, rev);
  rev.clear();

  std::vector<std::pair<uint64_t, uint64_t>> idx;
  idx.reserve(n);
  for (uint64_t i = 0; i < n; ++i) idx.emplace_back(nodes[i].id, i);
  // Sorted by id, with repeated ids kept in node order; unlike node_map, every position of a
  // repeated id is written.
  std::stable_sort(idx.begin(), idx.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  header_bytes(f.idx, kIdxMagic);
  append_u64_le(f.idx, n);
  f.idx.reserve(24 + 16 * n);
  for (const auto& [id, index] : idx) {
    append_u64_le(f.idx, id);
    append_u64_le(f.idx, index);
  }

  header_bytes(f.slugs, kSlugsMagic);
  append_u64_le(f.slugs, n);
  // The same layout as offset_table_file without a data start, written straight from the nodes so
  // that the slugs need no temporary vector.
  uint64_t at = 32 + 8 * n;
  append_u64_le(f.slugs, at);
  for (const TopoNode& node : nodes) {
    at += node.slug.size();
    append_u64_le(f.slugs, at);
  }
  for (const TopoNode& node : nodes) f.slugs += node.slug;

  std::vector<std::vector<uint64_t>> members(collections.names.size());
  for (uint64_t i = 0; i < n; ++i) {
    // Positions are visited in rising order, so each member list is already ascending for
    // encode_index_list.
    if (collection_of[i] != kTopologyNone) members[collection_of[i]].push_back(i);
  }
  std::vector<std::string> member_lists(members.size());
  for (size_t c = 0; c < members.size(); ++c) encode_index_list(members[c], member_lists[c]);
  f.collections = offset_table_file(kCollectionsMagic, member_lists, false);

  // Collections come first, then edge types, each in the order of its numbers, so a stored number
  // indexes its list directly.
  header_bytes(f.dict, kDictMagic);
  append_name_list(f.dict, collections.names);
  append_name_list(f.dict, edge_types.names);
  return f;
}

// Each file is written to a temporary name, synced and renamed over the old one. Atomicity holds
// per file: an error partway leaves the earlier files replaced and the later ones as they were.
void write_topology_file_set(const std::string& dir, const TopologyFiles& files) {
  const auto contents = files.in_order();
  for (size_t k = 0; k < contents.size(); ++k) {
    std::string path = dir + "/" + std::string(kTopologyFileNames[k]);
    std::string tmp = path + ".tmp";
    // O_TRUNC discards whatever an interrupted run left under the temporary name.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) throw IoError::from_errno(errno);
    const std::string& bytes = *contents[k];
    // A positive result is an errno value; a negative one means the write could not be completed
    // without an errno to report.
    if (int err = pwrite_full(fd.get(), bytes.data(), bytes.size(), 0); err != 0) {
      throw err > 0 ? IoError::from_errno(err)
                    : IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    }
    // The data is synced before the rename, so that after a crash the final name does not refer to
    // contents that never reached the disk.
    while (::fsync(fd.get()) != 0) {
      if (errno != EINTR) throw IoError::from_errno(errno);
    }
    fd.reset();
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw IoError::from_errno(errno);
  }
  // The renames themselves become durable with the directory.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) throw IoError::from_errno(errno);
  while (::fsync(d.get()) != 0) {
    if (errno != EINTR) throw IoError::from_errno(errno);
  }
}

}  // namespace qv
