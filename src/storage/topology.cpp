// The reader side of the topology files: opening and validating, and the record reads the
// paged lookups and the import share.
#include "storage/topology.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "common/errors.h"
#include "common/packed_ints.h"
#include "common/seahash.h"
#include "common/varint.h"
#include "storage/utf8.h"

namespace qv {

namespace {

// The number of idx.bin entries per sparse key. open() keeps the keys of entries 0, 256, 512 and
// so on in memory, and node_index() narrows its search to one such run, so both must use the same
// stride.
constexpr uint64_t kSparseStride = 256;

// A bound the file's own bytes violate: the file is damaged, which is bad data, not a broken
// invariant of ours. `what` begins with the file's name.
[[noreturn]] void out_of_range(std::string_view what, uint64_t pos, uint64_t need, size_t size) {
  throw DamagedFileError(
      fmt::format("damaged topology file: {} needs bytes {}..{} of {}", what, pos,
                  pos + need, size));
}

// The adjacency files share their reader; the magic tells which one a list came from.
std::string_view adjacency_name(std::span<const uint8_t> adj) {
  // Bytes that do not begin with the reverse magic, even too short ones, get the forward name. The
  // name serves error texts alone.
  if (adj.size() >= kAdjRevMagic.size() &&
      std::equal(kAdjRevMagic.begin(), kAdjRevMagic.end(), adj.begin())) {
    return "adj_rev.bin list";
  }
  return "adj_fwd.bin list";
}

// pos + count * stride without overflow; out of range when it does not fit in 64 bits.
uint64_t table_pos(std::string_view what, uint64_t base, uint64_t index, uint64_t stride,
                   size_t size) {
  // The sum fits exactly when index is at most this quotient. Only the arithmetic is guarded here:
  // the position must still be checked against the file, as need() and u64_at() do.
  if (index > (UINT64_MAX - base) / stride) out_of_range(what, UINT64_MAX, stride, size);
  return base + index * stride;
}

// pos is compared with the size first, so the subtraction cannot wrap even for a pos near the
// 64-bit limit.
void need(std::span<const uint8_t> b, uint64_t pos, uint64_t n, std::string_view what) {
  if (pos > b.size() || b.size() - pos < n) out_of_range(what, pos, n, b.size());
}

uint64_t u64_at(std::span<const uint8_t> b, uint64_t pos, std::string_view what) {
  need(b, pos, 8, what);
  return load_u64_le(b.data() + pos);
}

uint32_t u32_at(std::span<const uint8_t> b, uint64_t pos, std::string_view what) {
  need(b, pos, 4, what);
  return load_u32_le(b.data() + pos);
}

// The byte range [offset[i], offset[i + 1]) of an offset table at `table`; a pair out of
// order or past the end is refused.
std::span<const uint8_t> offset_range(std::span<const uint8_t> b, uint64_t table, uint64_t i,
                                      std::string_view what) {
  // Entry i + 1 is read as well, so a table for n lists holds n + 1 offsets. The first read proves
  // that at + 8 is within the file, so the second position cannot wrap. The offsets count from the
  // start of the file, not from the table.
  uint64_t at = table_pos(what, table, i, 8, b.size());
  uint64_t start = u64_at(b, at, what);
  uint64_t end = u64_at(b, at + 8, what);
  // For a pair out of order the minimum makes the reported length 0 instead of a wrapped
  // difference. Equal offsets pass and give an empty range.
  if (start > end || end > b.size())
    out_of_range(what, start, end - std::min(start, end), b.size());
  return b.subspan(start, end - start);
}

// A list of node indexes: LEB128 count, then the packed deltas; running sums wrap. Returns
// the indexes and the bytes consumed. Running past the list is refused.
std::pair<std::vector<uint64_t>, size_t> read_index_list(std::span<const uint8_t> list,
                                                         std::string_view what) {
  size_t pos = 0;
  std::optional<uint64_t> n = read_varint(list, pos);
  // An empty range is refused here too, since even a list without nodes needs the byte of its
  // count 0.
  if (!n) out_of_range(what, 0, list.size() + 1, list.size());
  if (*n == 0) return {{}, pos};
  // Every value takes at least one byte: a larger count cannot fit and must not size anything.
  if (*n > list.size()) out_of_range(what, pos, *n, list.size());
  std::optional<std::vector<uint64_t>> deltas = read_packed(list, pos, static_cast<size_t>(*n));
  if (!deltas) out_of_range(what, pos, *n, list.size());
  uint64_t sum = 0;
  // The deltas become indexes in place: 3, 2, 5 turn into 3, 5, 10. Nothing here compares the
  // indexes with the node count.
  for (uint64_t& v : *deltas) {
    sum += v;
    v = sum;
  }
  return {std::move(*deltas), pos};
}

// A header refusal names the file it was found in.
std::string refusal_in(std::string_view file, const std::string& msg) {
  return fmt::format("{}: {}", file, msg);
}

// Throws what check_header() reports, for files checked one at a time; from_maps() hands the same
// text back as a value instead.
void check_or_throw(std::span<const uint8_t> bytes, std::string_view magic,
                    std::string_view file) {
  if (auto msg = check_header(bytes, magic)) {
    throw DamagedFileError(refusal_in(file, *msg));
  }
}

}  // namespace

// ---- file images ----

FileImage FileImage::owned(std::string bytes) {
  FileImage img;
  // The string lives in its own heap object, so spans into it stay valid when the image is moved,
  // even for a short string that keeps its characters inside itself.
  img.owned_ = std::make_unique<const std::string>(std::move(bytes));
  return img;
}

std::span<const uint8_t> FileImage::bytes() const {
  // A mapping takes precedence over an owned string, and an image with neither is empty. The span
  // borrows from the image and must not outlive it.
  if (!map_.empty()) return map_.bytes();
  if (owned_) return byte_span(*owned_);
  return {};
}

namespace {

// The error of a system call on a topology file, naming the file.
IoError file_error(const std::string& path, int err) {
  // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is taken as the
  // name.
  std::string_view name = std::string_view(path).substr(path.find_last_of('/') + 1);
  return IoError(io_kind_from_errno(err),
                 fmt::format("{}: {}", name, IoError::from_errno(err).what()));
}

}  // namespace

// An empty file, which cannot be mapped, and a file whose mapping fails are read into an owned
// string, so callers use bytes() the same way in each case. The descriptor is kept only along with
// a mapping. A failed open or stat throws an IoError, which Topology::open() catches for
// edgemeta.bin and spatial.bin.
FileImage map_topology_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw file_error(path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw file_error(path, errno);
  auto size = static_cast<uint64_t>(st.st_size);
  FileImage img;
  if (size > 0) {
    if (auto m = MappedFile::map(fd.get(), size)) {
      img.map_ = std::move(*m);
      img.fd_ = std::move(fd);
      return img;
    }
  }
  return FileImage::owned(read_fd_to_end(fd.get()));
}

// ---- headers and names ----

std::optional<std::string> check_header(std::span<const uint8_t> bytes, std::string_view magic) {
  // The magic is padded with zeros to 8 bytes and the padding is compared too, matching what
  // header_bytes() writes.
  char want[8] = {};
  std::copy_n(magic.data(), std::min<size_t>(magic.size(), 8), want);
  if (bytes.size() < kTopologyHeaderSize || !std::equal(want, want + 8, bytes.begin())) {
    return std::string("topology: bad or missing magic");
  }
  uint32_t version = load_u32_le(bytes.data() + 8);
  // Older versions pass, and the record readers branch on them. The magic was tested first, so a
  // foreign file is reported as such and not as a newer version.
  if (version > kTopologyVersion) {
    return fmt::format("topology: version {} newer than supported {}", version, kTopologyVersion);
  }
  return std::nullopt;
}

// Appends 16 bytes: the magic cut or padded to 8, the version, and a zero word that check_header()
// does not look at.
void header_bytes(std::string& out, std::string_view magic) {
  std::string m(magic.substr(0, 8));
  m.resize(8, '\0');
  out += m;
  append_u32_le(out, kTopologyVersion);
  append_u32_le(out, 0);
}

// Reads a u32 count, then for each name a u16 length and its bytes, and returns the position after
// the last name so that another list can follow directly. The count reserves nothing: one that is
// too large ends in DamagedFileError as soon as the bytes run out.
std::pair<std::vector<std::string>, size_t> read_name_list(std::span<const uint8_t> dict,
                                                           size_t pos) {
  uint32_t count = u32_at(dict, pos, "dict.bin name count");
  pos += 4;
  std::vector<std::string> names;
  for (uint32_t k = 0; k < count; ++k) {
    need(dict, pos, 2, "dict.bin name length");
    uint16_t len = load_u16_le(dict.data() + pos);
    pos += 2;
    need(dict, pos, len, "dict.bin name");
    // Invalid UTF-8 does not refuse the file here, unlike in slug_at(), which gives no slug for
    // it.
    names.push_back(utf8_lossy(dict.subspan(pos, len)));
    pos += len;
  }
  return {std::move(names), pos};
}

// ---- the six-file view ----

std::expected<TopologyView, std::string> TopologyView::from_maps(std::span<const uint8_t> nodes,
                                                                 std::span<const uint8_t> adj_fwd,
                                                                 std::span<const uint8_t> adj_rev,
                                                                 std::span<const uint8_t> idx,
                                                                 std::span<const uint8_t> slugs,
                                                                 std::span<const uint8_t> dict) {
  const std::span<const uint8_t> files[] = {nodes, adj_fwd, adj_rev, idx, slugs, dict};
  const std::string_view magics[] = {kNodesMagic, kAdjFwdMagic, kAdjRevMagic,
                                     kIdxMagic,   kSlugsMagic,  kDictMagic};
  // files, magics and kTopologyFileNames are all indexed by k and must keep the same order. A bad
  // header comes back as the unexpected value, while a cut-off name list or count further down
  // throws DamagedFileError, so a caller has to expect both.
  for (size_t k = 0; k < 6; ++k) {
    if (auto msg = check_header(files[k], magics[k])) {
      return std::unexpected(refusal_in(kTopologyFileNames[k], *msg));
    }
  }
  TopologyView v;
  // dict.bin holds two lists back to back, and the edge types start where the collections end. The
  // names are copies, while the other five files are borrowed by the view.
  auto [collections, end] = read_name_list(dict, kTopologyHeaderSize);
  v.dict_collections = std::move(collections);
  v.dict_edge_types = read_name_list(dict, end).first;
  v.node_count = u64_at(nodes, 16, "nodes.bin count");
  v.version = load_u32_le(nodes.data() + 8);
  v.nodes = nodes;
  v.adj_fwd = adj_fwd;
  v.adj_rev = adj_rev;
  v.idx = idx;
  v.slugs = slugs;
  return v;
}

// An index past the count gives nothing, but a record the file cuts off, or one with a bad
// collection number, throws. Records start at 24, after the 16-byte header and the u64 count.
std::optional<NodeRecord> TopologyView::node_record(uint64_t index) const {
  if (index >= node_count) return std::nullopt;
  NodeRecord r;
  if (version < 2) {
    uint64_t at = table_pos("nodes.bin record", 24, index, kNodeRecordSizeV1, nodes.size());
    need(nodes, at, kNodeRecordSizeV1, "nodes.bin record");
    const uint8_t* p = nodes.data() + at;
    r.payload_offset = load_u64_le(p);
    r.payload_len = load_u32_le(p + 8);
    r.collection = load_u32_le(p + 12);
    r.spatial = load_u32_le(p + 16);
    check_collection_number(index, r);
    // Version 1 records hold no id, so it is computed from the slug. A slug that cannot be had
    // leaves the id 0 here, while node_id() gives nothing for it.
    std::optional<std::string_view> s = slug(index);
    r.id = s ? seahash(*s) : 0;
    return r;
  }
  uint64_t at = table_pos("nodes.bin record", 24, index, kNodeRecordSize, nodes.size());
  need(nodes, at, kNodeRecordSize, "nodes.bin record");
  const uint8_t* p = nodes.data() + at;
  r.id = load_u64_le(p);
  r.payload_offset = load_u64_le(p + 8);
  r.payload_len = load_u32_le(p + 16);
  r.collection = load_u32_le(p + 20);
  r.spatial = load_u32_le(p + 24);
  check_collection_number(index, r);
  return r;
}

void TopologyView::check_collection_number(uint64_t index, const NodeRecord& r) const {
  // Past the names, the document would fall out of its collection without a word.
  if (r.collection != kTopologyNone && r.collection >= dict_collections.size()) {
    throw DamagedFileError(
        fmt::format("damaged topology file: nodes.bin: node {} names collection {} of "
                    "{}",
                    index, r.collection, dict_collections.size()));
  }
}

std::optional<uint64_t> TopologyView::node_id(uint64_t index) const {
  if (index >= node_count) return std::nullopt;
  if (version < 2) {
    std::optional<std::string_view> s = slug(index);
    if (!s) return std::nullopt;
    return seahash(*s);
  }
  // The index is below node_count here, so node_record() either holds a value or throws, and the
  // dereference is valid.
  return node_record(index)->id;
}

std::optional<std::string_view> TopologyView::slug_at(std::span<const uint8_t> slugs,
                                                      uint64_t count, uint64_t index) {
  if (index >= count) return std::nullopt;
  std::span<const uint8_t> s = offset_range(slugs, 24, index, "slugs.bin");
  // Offsets out of range throw, while invalid UTF-8 gives an absent result and leaves the decision
  // to the caller.
  if (!is_valid_utf8(s)) return std::nullopt;
  return char_view(s);
}

// A list holds the packed peer indexes, then n u32 types, then n u32 metadata numbers, all in the
// same order, so entry k combines position k of each. For n = 3 the types start at pos, the
// metadata numbers at pos + 12, and 24 bytes must be left.
std::vector<NeighbourEntry> TopologyView::neighbours(std::span<const uint8_t> adj, uint64_t index,
                                                     uint64_t count) {
  if (index >= count) return {};
  std::string_view what = adjacency_name(adj);
  std::span<const uint8_t> list = offset_range(adj, 32, index, what);
  auto [peers, pos] = read_index_list(list, what);
  const size_t n = peers.size();
  if (n == 0) return {};
  // This one check covers both arrays, so the loop needs none. read_index_list() keeps n within
  // the list's size, so the product cannot wrap.
  need(list, pos, 8 * static_cast<uint64_t>(n), what);
  std::vector<NeighbourEntry> out(n);
  const uint8_t* types = list.data() + pos;
  const uint8_t* metas = types + 4 * n;
  for (size_t k = 0; k < n; ++k) {
    out[k] = {peers[k], load_u32_le(types + 4 * k), load_u32_le(metas + 4 * k)};
  }
  return out;
}

std::optional<SpatialMetaValues> TopologyView::spatial_entry(std::span<const uint8_t> spatial,
                                                             uint32_t number) {
  // A file too short for its header and count gives no summary rather than an error, because there
  // is no count to hold the number against.
  if (number == kTopologyNone || spatial.size() < 24) return std::nullopt;
  // Past the summaries, the document would lose its geometry's place in the grid.
  if (uint64_t count = load_u64_le(spatial.data() + 16); number >= count) {
    throw DamagedFileError(
        fmt::format("damaged topology file: nodes.bin: spatial number {} is past the "
                    "{} entries of spatial.bin",
                    number, count));
  }
  uint64_t at = 24 + kSpatialEntrySize * uint64_t{number};
  need(spatial, at, kSpatialEntrySize, "spatial.bin entry");
  SpatialMetaValues m;
  for (size_t k = 0; k < 6; ++k) m[k] = load_f64_le(spatial.data() + at + 8 * k);
  return m;
}

// A check that fails here gives an absent result instead of throwing as offset_range() does. Entry
// e lies between offsets e and e + 1, hence the 16 bytes needed at its place in the table. Equal
// offsets give an empty text, which is not the same as an absent one.
std::optional<std::string_view> TopologyView::edge_meta_entry(std::span<const uint8_t> edgemeta,
                                                              uint32_t e) {
  if (edgemeta.size() < 24 || e >= load_u64_le(edgemeta.data() + 16)) return std::nullopt;
  // A count that promises more offsets than the file holds yields no metadata.
  uint64_t at = 24 + 8 * uint64_t{e};
  if (at > edgemeta.size() || edgemeta.size() - at < 16) return std::nullopt;
  uint64_t start = load_u64_le(edgemeta.data() + at);
  uint64_t end = load_u64_le(edgemeta.data() + at + 8);
  if (start > end || end > edgemeta.size()) return std::nullopt;
  return char_view(edgemeta.subspan(start, end - start));
}

// ---- the mapped topology ----

Topology Topology::open(const std::string& dir) {
  return open([&](std::string_view name) { return dir + "/" + std::string(name); });
}

Topology Topology::open(const std::function<std::string(std::string_view)>& path) {
  // With no checksum result to consult, a spatial.bin of a newer version is taken at its word and
  // the open is refused.
  return open(path, [] { return false; });
}

// Opens the six files of the view first, since the later steps use its names and counts. A file
// that cannot be opened ends the open with an exception, except edgemeta.bin and spatial.bin,
// which are replaced by well-formed empty images.
Topology Topology::open(const std::function<std::string(std::string_view)>& path,
                        const std::function<bool()>& spatial_damaged) {
  Topology t;
  t.nodes_ = map_topology_file(path("nodes.bin"));
  t.adj_fwd_ = map_topology_file(path("adj_fwd.bin"));
  t.adj_rev_ = map_topology_file(path("adj_rev.bin"));
  t.idx_ = map_topology_file(path("idx.bin"));
  t.slugs_ = map_topology_file(path("slugs.bin"));
  std::string dict;
  {
    FileImage image = map_topology_file(path("dict.bin"));
    // from_maps() copies the names out, so neither the image nor this string has to outlive the
    // open.
    dict.assign(reinterpret_cast<const char*>(image.bytes().data()), image.bytes().size());
  }

  auto view = TopologyView::from_maps(t.nodes_.bytes(), t.adj_fwd_.bytes(), t.adj_rev_.bytes(),
                                      t.idx_.bytes(), t.slugs_.bytes(), byte_span(dict));
  if (!view) throw DamagedFileError(view.error());
  // view_ borrows the images held by t, so those five must not be replaced from here on.
  t.view_ = std::move(*view);
  // The count is answered without reading a record, and the records are compared with their
  // checksum only when first read: the file must hold exactly that many.
  const uint64_t record = t.view_.version >= 2 ? kNodeRecordSize : kNodeRecordSizeV1;
  const uint64_t size = t.nodes_.bytes().size();
  // Dividing the size rather than multiplying the count keeps a huge damaged count from wrapping
  // to a size that matches. The test against 24 comes first because size - 24 would wrap, and the
  // remainder test refuses a partial record at the end.
  if (size < 24 || (size - 24) % record != 0 || (size - 24) / record != t.view_.node_count) {
    throw DamagedFileError(
        fmt::format("damaged topology file: nodes.bin: it counts {} records in {} "
                    "bytes",
                    t.view_.node_count, size));
  }
  for (const std::string& name : t.view_.dict_edge_types)
    t.edge_type_hashes_.push_back(seahash(name));

  t.collections_ = map_topology_file(path("collections.bin"));
  check_or_throw(t.collections_.bytes(), kCollectionsMagic, "collections.bin");

  try {
    t.edgemeta_ = map_topology_file(path("edgemeta.bin"));
  } catch (const IoError&) {
    std::string empty;
    header_bytes(empty, kEdgeMetaMagic);
    append_u64_le(empty, 0);
    append_u64_le(empty, 32);
    t.edgemeta_ = FileImage::owned(std::move(empty));
  }
  check_or_throw(t.edgemeta_.bytes(), kEdgeMetaMagic, "edgemeta.bin");

  // Collections are looked up by the hash of their name. try_emplace keeps the first position when
  // two names give the same hash.
  for (uint32_t k = 0; k < t.view_.dict_collections.size(); ++k) {
    t.collection_index_.try_emplace(seahash(t.view_.dict_collections[k]), k);
  }

  std::span<const uint8_t> idx = t.idx_.bytes();
  uint64_t keys = u64_at(idx, 16, "idx.bin count");
  // Rounds up without a sum that could wrap: 600 keys make 2 full blocks and one of 88, so the
  // keys of entries 0, 256 and 512 are kept.
  const uint64_t blocks = keys / kSparseStride + (keys % kSparseStride != 0 ? 1 : 0);
  for (uint64_t j = 0; j < blocks; ++j) {
    // An entry is 16 bytes, the key and then the node index, so blocks start 4096 bytes apart. If
    // the count promises more than the file holds, the first read past the end throws and stops
    // the loop.
    uint64_t at = table_pos("idx.bin key", 24, j, 16 * kSparseStride, idx.size());
    t.sparse_keys_.push_back(u64_at(idx, at, "idx.bin key"));
  }

  // The summaries are derived from the documents: a file that cannot be read, or that does
  // not begin with our header, is set aside like one that fails its checksum. A newer version
  // is another program's file, not a damaged one, and is refused, unless the bytes fail the
  // checksum their checkpoint recorded: then one damaged byte made the version.
  try {
    t.spatial_ = map_topology_file(path("spatial.bin"));
  } catch (const IoError&) {
    t.set_aside_spatial_file();
  }
  std::span<const uint8_t> spatial = t.spatial_.bytes();
  char magic[8] = {};
  std::copy_n(kSpatialMagic.data(), std::min<size_t>(kSpatialMagic.size(), 8), magic);
  if (spatial.size() < kTopologyHeaderSize || !std::equal(magic, magic + 8, spatial.begin())) {
    t.set_aside_spatial_file();
  } else if (check_header(spatial, kSpatialMagic) && spatial_damaged()) {
    // Size and magic are known to be right here, so check_header() can object only to the version.
    // spatial_damaged() is asked in that case alone.
    t.set_aside_spatial_file();
  }
  check_or_throw(t.spatial_.bytes(), kSpatialMagic, "spatial.bin");
  return t;
}

// Registers the checksum a file must match, without reading the file. A name outside
// kTopologyFileNames is ignored. checks_ and the crc are written without the lock, so this belongs
// before other threads use the object. The crc is stored before the state, so whoever acquires
// kPending also sees the value to compare with.
void Topology::check_at_first_read(std::string_view name, uint32_t crc) {
  auto it = std::find(kTopologyFileNames.begin(), kTopologyFileNames.end(), name);
  if (it == kTopologyFileNames.end()) return;
  size_t k = static_cast<size_t>(it - kTopologyFileNames.begin());
  if (!checks_) checks_ = std::make_unique<FirstReadChecks>();
  checks_->crc[k] = crc;
  checks_->state[k].store(FirstReadChecks::kPending, std::memory_order_release);
}

// k is a position in kTopologyFileNames. dict.bin has no image here, as open() lets it go once its
// names are copied.
std::span<const uint8_t> Topology::file_bytes(size_t k) const {
  switch (k) {
    case kNodesFile: return nodes_.bytes();
    case kAdjFwdFile: return adj_fwd_.bytes();
    case kAdjRevFile: return adj_rev_.bytes();
    case kIdxFile: return idx_.bytes();
    case kSlugsFile: return slugs_.bytes();
    case kSpatialFile: return spatial_.bytes();
    case kEdgeMetaFile: return edgemeta_.bytes();
    case kCollectionsFile: return collections_.bytes();
    default: return {};
  }
}

// Settles a pending check once. The lock is held while the file is summed, so threads arriving
// meanwhile wait and then find the result instead of summing again. The result stays: after a
// mismatch each later call throws again, except for the spatial file, which gives false because
// its contents are derived and can be done without.
bool Topology::verify_slow(size_t k) const {
  FirstReadChecks& c = *checks_;
  uint8_t s;
  {
    std::lock_guard<std::mutex> hold(c.lock);
    s = c.state[k].load(std::memory_order_relaxed);
    if (s == FirstReadChecks::kPending) {
      s = crc32_ieee(file_bytes(k)) == c.crc[k] ? FirstReadChecks::kPassed
                                                 : FirstReadChecks::kFailed;
      c.state[k].store(s, std::memory_order_release);
    }
  }
  if (s == FirstReadChecks::kPassed) return true;
  if (k == kSpatialFile) return false;
  throw DamagedFileError(
      fmt::format("damaged topology file: {}: its bytes fail their checksum",
                  kTopologyFileNames[k]));
}

// A file set aside at open answers false before verify() is reached, as the recorded checksum
// belongs to bytes no longer held.
bool Topology::has_spatial_file() const { return spatial_file_ && verify(kSpatialFile); }

// Puts a 24-byte image, a header and the count 0, in place of the file. Spans taken from the
// previous image are invalid afterwards.
void Topology::set_aside_spatial_file() {
  std::string empty;
  header_bytes(empty, kSpatialMagic);
  append_u64_le(empty, 0);
  spatial_ = FileImage::owned(std::move(empty));
  spatial_file_ = false;
}

// Both files are verified before use because the search trusts the order of the keys and the
// result is confirmed against the node's record.
std::optional<uint64_t> Topology::node_index(uint64_t id) const {
  verify(kIdxFile);
  verify(kNodesFile);
  std::span<const uint8_t> idx = idx_.bytes();
  uint64_t hi = u64_at(idx, 16, "idx.bin count");
  uint64_t lo = 0;
  if (!sparse_keys_.empty()) {
    // p counts the sparse keys not above id, so the entry can only be in block p - 1. With 600
    // keys, p = 2 searches entries 256 to 511, and p = 3 searches 512 to 599, cut by the count. p
    // = 0 means that id is below the smallest key.
    uint64_t p =
        std::upper_bound(sparse_keys_.begin(), sparse_keys_.end(), id) - sparse_keys_.begin();
    if (p == 0) return std::nullopt;
    lo = kSparseStride * (p - 1);
    hi = std::min(hi, kSparseStride * p);
  }
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    uint64_t at = table_pos("idx.bin entry", 24, mid, 16, idx.size());
    uint64_t key = u64_at(idx, at, "idx.bin entry");
    if (key < id) {
      lo = mid + 1;
    } else if (key > id) {
      hi = mid;
    } else {
      uint64_t index = u64_at(idx, at + 8, "idx.bin entry");
      // The record must be the id's own: a damaged entry would serve another document.
      if (view_.node_id(index) != id) {
        throw DamagedFileError(
            fmt::format("damaged topology file: idx.bin entry of id {} names node {}, "
                        "whose id differs",
                        id, index));
      }
      return index;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> Topology::slug(uint64_t index) const {
  if (index >= view_.node_count) return std::nullopt;
  verify(kNodesFile);
  // The index is already known to be in range, so an absent slug can only mean invalid UTF-8.
  std::optional<std::string_view> s = view_.slug(index);
  if (!s) {
    throw DamagedFileError(
        fmt::format("damaged topology file: slugs.bin: slug {} is not valid UTF-8", index));
  }
  // From version 2 on the id is stored apart from the slug, so the two can be compared. In version
  // 1 the id is the slug's hash and there is nothing to hold it against.
  if (view_.version >= 2 && seahash(*s) != view_.node_record(index)->id) {
    throw DamagedFileError(
        fmt::format("damaged topology file: slugs.bin: slug {} does not hash to its node "
                    "id", index));
  }
  return s;
}

// Builds the member ids of collection k on first use and keeps them. An exception leaves the slot
// empty, so the next call tries again. The lock is held for the whole build, including the
// node_index() calls, so nothing called from here may take it again.
std::shared_ptr<const std::vector<uint64_t>> Topology::members_in_heap_order(uint32_t k) const {
  std::lock_guard<std::mutex> guard(member_order_->lock);
  auto& slot = member_order_->lists[k];
  if (slot) return slot;
  std::span<const uint8_t> list = offset_range(collections_.bytes(), 24, k, "collections.bin list");
  const std::vector<uint64_t> indexes = read_index_list(list, "collections.bin list").first;
  std::vector<std::pair<uint64_t, uint64_t>> by_offset;  // (payload offset, id)
  by_offset.reserve(indexes.size());
  bool ascending = true;
  for (uint64_t index : indexes) {
    std::optional<NodeRecord> r = view_.node_record(index);
    std::optional<uint64_t> id = view_.node_id(index);
    // An index past the node count is left out of the list without an error.
    if (!r || !id) continue;
    // The id index (checked whole at open) must lead back to the record: a damaged id would
    // drop the member or name another document.
    if (node_index(*id) != index) {
      throw DamagedFileError(
          fmt::format("damaged topology file: nodes.bin: the id of node {} is not the "
                      "one idx.bin lists",
                      index));
    }
    // Equal offsets still count as ascending and keep their member order. Once a smaller offset
    // follows a larger one, the whole list is sorted and equal offsets are ordered by id.
    ascending = ascending && (by_offset.empty() || by_offset.back().first <= r->payload_offset);
    by_offset.emplace_back(r->payload_offset, *id);
  }
  // A checkpoint writes the documents in member order; files that tile the heap in node
  // order are in that order already.
  if (!ascending) std::sort(by_offset.begin(), by_offset.end());
  std::vector<uint64_t> ids;
  ids.reserve(by_offset.size());
  for (const auto& [offset, id] : by_offset) ids.push_back(id);
  slot = std::make_shared<const std::vector<uint64_t>>(std::move(ids));
  return slot;
}

// Gives nothing for an id that is no collection's name hash, or for a collection past the count in
// collections.bin. A collection without members gives an empty list instead. The caller receives
// its own copy, so changing it does not touch the kept list.
std::optional<std::vector<uint64_t>> Topology::collection_members(uint64_t collection_id) const {
  auto it = collection_index_.find(collection_id);
  if (it == collection_index_.end()) return std::nullopt;
  verify(kCollectionsFile);
  verify(kNodesFile);
  std::span<const uint8_t> coll = collections_.bytes();
  uint64_t count = u64_at(coll, 16, "collections.bin count");
  if (it->second >= count) return std::nullopt;
  // Members in the order their documents lie in the heap, worked out once.
  return *members_in_heap_order(it->second);
}

std::optional<SpatialMetaValues> Topology::spatial_meta(uint64_t index) const {
  std::optional<NodeRecord> r = node_record(index);
  if (!r || !has_spatial_file()) return std::nullopt;
  return TopologyView::spatial_entry(spatial_.bytes(), r->spatial);
}

}  // namespace qv
