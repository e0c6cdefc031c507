// The topology files: exact bytes of the writer, the mapped reader over written and
// hand-made files, and the refusals and fatal stops of damaged ones.
#include "storage/topology.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "common/errors.h"
#include "common/seahash.h"
#include "storage/storage_test_util.h"

namespace qv {
namespace {

using qv::testing::bytes;
using qv::testing::TempDir;

TopoNode make_node(std::string slug, std::string collection = "",
                   std::optional<SpatialMetaValues> spatial = std::nullopt) {
  TopoNode n;
  n.id = seahash(slug);
  n.slug = std::move(slug);
  n.collection = std::move(collection);
  n.spatial_meta = spatial;
  n.payload_offset = n.id % 1000;
  n.payload_len = static_cast<uint32_t>(n.slug.size());
  return n;
}

// prefix + decimal i (appending sidesteps a false -Wrestrict of g++ 12 on "lit" + string).
std::string numbered(std::string_view prefix, int64_t i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

// Nodes in ascending id order, as the checkpoint hands them over.
std::vector<TopoNode> sorted(std::vector<TopoNode> nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return nodes;
}

void write_dir(const TempDir& dir, const TopologyFiles& files) {
  write_topology_file_set(dir.path(), files);
}

uint64_t u64_at(const std::string& s, size_t pos) { return load_u64_le(s.data() + pos); }
uint32_t u32_at(const std::string& s, size_t pos) { return load_u32_le(s.data() + pos); }

// The bytes of node i's list in an adjacency file.
std::string adjacency_list(const std::string& file, uint64_t i) {
  uint64_t start = u64_at(file, 32 + 8 * i), end = u64_at(file, 40 + 8 * i);
  return file.substr(start, end - start);
}

std::string& file_at(TopologyFiles& f, size_t k) {
  std::string* files[] = {&f.nodes, &f.adj_fwd, &f.adj_rev,  &f.idx,        &f.slugs,
                          &f.dict,  &f.spatial, &f.edgemeta, &f.collections};
  return *files[k];
}

template <class F>
std::string expect_io_error(F&& f, IoErrorKind kind) {
  try {
    f();
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no IoError";
  return {};
}

TEST(TopologyWrite, EmptyGraphSizesAndHeaders) {
  TopologyFiles f = Topology::write({}, {});
  const std::pair<const std::string*, size_t> sizes[] = {
      {&f.nodes, 24}, {&f.idx, 24},         {&f.spatial, 24},  {&f.adj_fwd, 40}, {&f.adj_rev, 40},
      {&f.slugs, 32}, {&f.collections, 32}, {&f.edgemeta, 32}, {&f.dict, 24}};
  for (auto [file, size] : sizes) EXPECT_EQ(file->size(), size);
  EXPECT_EQ(u64_at(f.adj_fwd, 24), 40u);  // data start
  EXPECT_EQ(u64_at(f.adj_fwd, 32), 40u);  // offset[0] = end
  EXPECT_EQ(u64_at(f.slugs, 24), 32u);
  const std::string_view magics[] = {kNodesMagic,   kAdjFwdMagic,   kAdjRevMagic,
                                     kIdxMagic,     kSlugsMagic,    kDictMagic,
                                     kSpatialMagic, kEdgeMetaMagic, kCollectionsMagic};
  auto files = f.in_order();
  for (size_t k = 0; k < 9; ++k) {
    std::string magic(magics[k]);
    magic.resize(8, '\0');
    EXPECT_EQ(files[k]->substr(0, 8), magic);
    EXPECT_EQ(u32_at(*files[k], 8), 2u);
    EXPECT_EQ(u32_at(*files[k], 12), 0u);
    EXPECT_FALSE(check_header(byte_span(*files[k]), magics[k]));
  }
}

TEST(TopologyWrite, AdjacencyListExampleBytes) {
  std::vector<std::vector<NeighbourEntry>> lists = {
      {{3, 0, kTopologyNone}, {300, 1, 0}, {70000, 0, kTopologyNone}}, {}};
  std::string file = write_adjacency_file(kAdjFwdMagic, lists);
  EXPECT_EQ(adjacency_list(file, 0),
            bytes({0x03, 0x24, 0x03, 0x29, 0x01, 0x44, 0x10, 0x01, 0x00, 0,    0,
                   0,    0,    1,    0,    0,    0,    0,    0,    0,    0,    0xFF,
                   0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(adjacency_list(file, 1), bytes({0x00}));
  EXPECT_EQ(u64_at(file, 24), 40u + 16);
  EXPECT_EQ(u64_at(file, 48), file.size());
  auto back = TopologyView::neighbours(byte_span(file), 0, 2);
  EXPECT_EQ(back, lists[0]);
}

TEST(TopologyWrite, NumberingCollectionsSpatialAndMembers) {
  // Node index order is the given order here: members 0, 1, 2 and 5 of "c".
  std::vector<TopoNode> nodes;
  for (int i = 0; i < 6; ++i) {
    std::optional<SpatialMetaValues> sp;
    if (i % 2 == 1) sp = SpatialMetaValues{1.0 * i, 2, 3, 4, 5, 6};
    nodes.push_back(make_node(numbered("n/", i), i == 3 ? "d" : i == 4 ? "" : "c", sp));
  }
  TopologyFiles f = Topology::write(nodes, {});
  // Collection numbers by first appearance; no collection is none.
  EXPECT_EQ(u32_at(f.nodes, 24 + 32 * 0 + 20), 0u);
  EXPECT_EQ(u32_at(f.nodes, 24 + 32 * 3 + 20), 1u);
  EXPECT_EQ(u32_at(f.nodes, 24 + 32 * 4 + 20), kTopologyNone);
  // Spatial numbers count up without gaps over the nodes that have one.
  EXPECT_EQ(u32_at(f.nodes, 24 + 32 * 0 + 24), kTopologyNone);
  EXPECT_EQ(u32_at(f.nodes, 24 + 32 * 1 + 24), 0u);
  EXPECT_EQ(u32_at(f.nodes, 24 + 32 * 3 + 24), 1u);
  EXPECT_EQ(u32_at(f.nodes, 24 + 32 * 5 + 24), 2u);
  EXPECT_EQ(u64_at(f.spatial, 16), 3u);
  EXPECT_EQ(f.spatial.size(), 24u + 3 * 48);
  EXPECT_EQ(load_f64_le(f.spatial.data() + 24 + 48), 3.0);
  // collections.bin: C = 2, "c" = 0, 1, 2, 5; "d" = 3.
  EXPECT_EQ(u64_at(f.collections, 16), 2u);
  uint64_t s0 = u64_at(f.collections, 24), s1 = u64_at(f.collections, 32);
  EXPECT_EQ(s0, 32u + 16);
  EXPECT_EQ(f.collections.substr(s0, s1 - s0), bytes({0x04, 0x00, 0x00, 0x01, 0x01, 0x03}));
  EXPECT_EQ(f.collections.substr(s1), bytes({0x01, 0x00, 0x03}));
  EXPECT_EQ(f.dict.substr(16), bytes({2, 0, 0, 0, 1, 0, 'c', 1, 0, 'd', 0, 0, 0, 0}));
  // Slugs back to back behind their offsets.
  EXPECT_EQ(u64_at(f.slugs, 24), 32u + 8 * 6);
  EXPECT_EQ(f.slugs.substr(32 + 8 * 6), "n/0n/1n/2n/3n/4n/5");
}

TEST(TopologyWrite, EdgesParallelSelfLoopsAndDroppedEndpoints) {
  std::vector<TopoNode> nodes = {make_node("a"), make_node("b"), make_node("c")};
  std::vector<TopoEdge> edges = {
      {"knows", R"({"w":1})", seahash("a"), seahash("c")},
      {"ghost", R"({"lost":true})", seahash("a"), seahash("nowhere")},  // left out wholly
      {"likes", std::nullopt, seahash("a"), seahash("b")},
      {"knows", R"({"w":2})", seahash("a"), seahash("c")},  // parallel: kept, in order
      {"self", std::nullopt, seahash("b"), seahash("b")},
  };
  TopologyFiles f = Topology::write(nodes, edges);
  // Edge types by first appearance among kept edges; "ghost" never enters the dictionary.
  EXPECT_EQ(f.dict.substr(16),
            bytes({0,   0, 0, 0,   3,   0,   0,   0,   5, 0, 'k', 'n', 'o', 'w',
                   's', 5, 0, 'l', 'i', 'k', 'e', 's', 4, 0, 's', 'e', 'l', 'f'}));
  EXPECT_EQ(u64_at(f.edgemeta, 16), 2u);
  EXPECT_EQ(f.edgemeta.substr(u64_at(f.edgemeta, 24)), R"({"w":1}{"w":2})");
  // a's list: peer b (1) first, then the two parallel edges to c (2) with delta 0.
  EXPECT_EQ(TopologyView::neighbours(byte_span(f.adj_fwd), 0, 3),
            (std::vector<NeighbourEntry>{{1, 1, kTopologyNone}, {2, 0, 0}, {2, 0, 1}}));
  EXPECT_EQ(adjacency_list(f.adj_fwd, 0).substr(0, 5), bytes({3, 0x00, 1, 1, 0}));
  // The self-loop is in both lists of b; c has no outgoing edges: the byte 0x00.
  EXPECT_EQ(TopologyView::neighbours(byte_span(f.adj_fwd), 1, 3),
            (std::vector<NeighbourEntry>{{1, 2, kTopologyNone}}));
  EXPECT_EQ(TopologyView::neighbours(byte_span(f.adj_rev), 1, 3),
            (std::vector<NeighbourEntry>{{0, 1, kTopologyNone}, {1, 2, kTopologyNone}}));
  EXPECT_EQ(adjacency_list(f.adj_fwd, 2), bytes({0x00}));
  EXPECT_EQ(TopologyView::neighbours(byte_span(f.adj_rev), 2, 3),
            (std::vector<NeighbourEntry>{{0, 0, 0}, {0, 0, 1}}));
  EXPECT_TRUE(TopologyView::neighbours(byte_span(f.adj_fwd), 3, 3).empty());
}

TEST(TopologyWrite, RefusesNamesDictCannotHold) {
  std::vector<TopoNode> nodes = {make_node("a", std::string(65535, 'x')), make_node("b")};
  EXPECT_NO_THROW(Topology::write(nodes, {}));
  nodes[1].collection = std::string(65536, 'y');
  std::string msg = expect_io_error([&] { Topology::write(nodes, {}); }, IoErrorKind::InvalidInput);
  EXPECT_NE(msg.find("65536"), std::string::npos);
  std::vector<TopoEdge> edges = {{std::string(70000, 'e'), std::nullopt, nodes[0].id, nodes[0].id}};
  nodes[1].collection.clear();
  expect_io_error([&] { Topology::write(nodes, edges); }, IoErrorKind::InvalidInput);
}

// A graph written, mapped back and read through every lookup.
TEST(TopologyRead, RoundTripThroughMappedFiles) {
  std::vector<TopoNode> nodes;
  for (int i = 0; i < 600; ++i) {
    std::optional<SpatialMetaValues> sp;
    if (i % 7 == 0) sp = SpatialMetaValues{0.5 * i, -0.5 * i, 1, 2, 3, 4};
    nodes.push_back(make_node(numbered("doc/", i), numbered("coll", i % 3), sp));
  }
  nodes = sorted(std::move(nodes));
  std::vector<TopoEdge> edges;
  for (int i = 0; i < 600; ++i) {
    edges.push_back({numbered("t", i % 4), std::nullopt, nodes[i].id, nodes[(i * 7 + 1) % 600].id});
    if (i % 5 == 0)
      edges.push_back(
          {"m", "{\"i\":" + std::to_string(i) + "}", nodes[i].id, nodes[(i + 2) % 600].id});
  }
  TempDir dir;
  write_dir(dir, Topology::write(nodes, edges));
  Topology t = Topology::open(dir.path());
  ASSERT_EQ(t.node_count(), 600u);
  EXPECT_EQ(t.version(), 2u);
  EXPECT_EQ(t.sparse_keys().size(), 3u);
  EXPECT_EQ(t.dict_collections().size(), 3u);
  for (uint64_t i = 0; i < 600; ++i) {
    const TopoNode& n = nodes[i];
    ASSERT_EQ(t.node_index(n.id), i);
    auto r = t.node_record(i);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, n.id);
    EXPECT_EQ(r->payload_offset, n.payload_offset);
    EXPECT_EQ(r->payload_len, n.payload_len);
    EXPECT_EQ(t.dict_collections()[r->collection], n.collection);
    EXPECT_EQ(t.slug(i), n.slug);
    EXPECT_EQ(t.spatial_meta(i), n.spatial_meta);
  }
  EXPECT_FALSE(t.node_index(nodes.front().id - 1));
  EXPECT_FALSE(t.node_index(nodes.back().id + 1));
  EXPECT_FALSE(t.node_index(seahash("not there")));
  EXPECT_FALSE(t.node_record(600));
  EXPECT_FALSE(t.slug(600));
  EXPECT_TRUE(t.outgoing(600).empty());

  // Every edge appears once in each direction, with its type and metadata text.
  size_t fwd = 0, rev = 0, with_meta = 0;
  for (uint64_t i = 0; i < 600; ++i) {
    for (const NeighbourEntry& e : t.outgoing(i)) {
      ++fwd;
      if (e.meta != kTopologyNone) {
        ++with_meta;
        EXPECT_EQ(t.dict_edge_types()[e.edge_type], "m");
        auto text = t.edge_meta_text(e.meta);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->substr(0, 5), "{\"i\":");
      }
    }
    rev += t.incoming(i).size();
  }
  EXPECT_EQ(fwd, edges.size());
  EXPECT_EQ(rev, edges.size());
  EXPECT_EQ(with_meta, 120u);
  EXPECT_FALSE(t.edge_meta_text(120));
  EXPECT_EQ(t.edge_type_hashes()[0], seahash(t.dict_edge_types()[0]));

  // Members in the order their documents lie in the heap (a checkpoint writes them in
  // member order), the same again at the next read.
  auto members = t.collection_members(seahash("coll1"));
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 200u);
  std::vector<uint64_t> want;
  for (const TopoNode& n : nodes) {
    if (n.collection == "coll1") want.push_back(n.id);
  }
  std::stable_sort(want.begin(), want.end(), [&](uint64_t a, uint64_t b) {
    return t.node_record(*t.node_index(a))->payload_offset <
           t.node_record(*t.node_index(b))->payload_offset;
  });
  EXPECT_EQ(*members, want);
  EXPECT_EQ(t.collection_members(seahash("coll1")), members);
  EXPECT_FALSE(t.collection_members(seahash("nope")));
}

TEST(TopologyRead, SparseKeysAt257Nodes) {
  std::vector<TopoNode> nodes;
  for (int i = 0; i < 257; ++i) nodes.push_back(make_node(numbered("k", i)));
  nodes = sorted(std::move(nodes));
  TempDir dir;
  write_dir(dir, Topology::write(nodes, {}));
  Topology t = Topology::open(dir.path());
  ASSERT_EQ(t.sparse_keys().size(), 2u);
  EXPECT_EQ(t.sparse_keys()[1], nodes[256].id);
  EXPECT_EQ(t.node_index(nodes[256].id), 256u);
  EXPECT_EQ(t.node_index(nodes[255].id), 255u);
  EXPECT_EQ(t.node_index(nodes[0].id), 0u);

  TempDir empty;
  write_dir(empty, Topology::write({}, {}));
  Topology e = Topology::open(empty.path());
  EXPECT_TRUE(e.sparse_keys().empty());
  EXPECT_FALSE(e.node_index(nodes[0].id));
}

TEST(TopologyRead, OptionalAndRequiredFiles) {
  std::vector<TopoNode> nodes = {make_node("a", "c", SpatialMetaValues{1, 2, 3, 4, 5, 6}),
                                 make_node("b")};
  std::vector<TopoEdge> edges = {{"e", R"({"x":1})", nodes[0].id, nodes[1].id}};
  TempDir dir;
  write_dir(dir, Topology::write(nodes, edges));
  std::filesystem::remove(dir.file("edgemeta.bin"));
  std::filesystem::remove(dir.file("spatial.bin"));
  Topology t = Topology::open(dir.path());
  EXPECT_FALSE(t.spatial_meta(0));
  ASSERT_EQ(t.outgoing(0).size(), 1u);
  EXPECT_FALSE(t.edge_meta_text(t.outgoing(0)[0].meta));
  std::filesystem::remove(dir.file("collections.bin"));
  expect_io_error([&] { Topology::open(dir.path()); }, IoErrorKind::NotFound);
}

TEST(TopologyRead, HeaderRefusals) {
  TopologyFiles good = Topology::write(std::vector{make_node("a")}, {});
  struct Case {
    size_t file;  // position in kTopologyFileNames
    std::string bytes;
    std::string message;
  };
  auto with_version = [](std::string f, uint32_t v) {
    store_u32_le(f.data() + 8, v);
    return f;
  };
  const std::string bad_magic = "topology: bad or missing magic";
  const std::string v3 = "topology: version 3 newer than supported 2";
  std::vector<Case> cases;
  for (size_t k = 0; k < 9; ++k) {
    std::string f = *good.in_order()[k];
    cases.push_back({k, with_version(f, 3), v3});
    std::string wrong = f;
    wrong[1] = 'X';
    cases.push_back({k, wrong, bad_magic});
    cases.push_back({k, f.substr(0, 15), bad_magic});
  }
  for (const Case& c : cases) {
    TempDir dir;
    TopologyFiles f = good;
    file_at(f, c.file) = c.bytes;
    write_dir(dir, f);
    if (kTopologyFileNames[c.file] == "spatial.bin" && c.message == bad_magic) {
      // Derived from the documents: set aside, not refused.
      EXPECT_FALSE(Topology::open(dir.path()).has_spatial_file());
      continue;
    }
    std::string msg =
        expect_io_error([&] { Topology::open(dir.path()); }, IoErrorKind::InvalidData);
    EXPECT_EQ(msg, std::string(kTopologyFileNames[c.file]) + ": " + c.message);
  }
  // A newer spatial version whose bytes fail their recorded checksum is a damaged byte: set
  // aside. One whose bytes are intact stays another program's file.
  {
    TempDir dir;
    TopologyFiles f = good;
    f.spatial = with_version(f.spatial, 3);
    write_dir(dir, f);
    auto path_of = [&](std::string_view name) { return dir.path() + "/" + std::string(name); };
    EXPECT_FALSE(Topology::open(path_of, [] { return true; }).has_spatial_file());
    std::string msg = expect_io_error([&] { Topology::open(path_of, [] { return false; }); },
                                      IoErrorKind::InvalidData);
    EXPECT_EQ(msg, "spatial.bin: " + v3);
  }
  // Versions 0 and 1 of the other files are read as version 2.
  TempDir dir;
  TopologyFiles f = good;
  f.adj_fwd = with_version(f.adj_fwd, 0);
  f.dict = with_version(f.dict, 1);
  write_dir(dir, f);
  EXPECT_EQ(Topology::open(dir.path()).node_index(seahash("a")), 0u);
}

// "nodes.bin" at version 1: 24-byte records without ids; ids come from the slugs.
TEST(TopologyRead, VersionOneNodeRecords) {
  TopologyFiles f = Topology::write(std::vector{make_node("a"), make_node("b")}, {});
  std::string nodes;
  header_bytes(nodes, kNodesMagic);
  store_u32_le(nodes.data() + 8, 1);
  append_u64_le(nodes, 2);
  for (uint64_t i = 0; i < 2; ++i) {
    append_u64_le(nodes, 100 + i);  // payload offset
    append_u32_le(nodes, 7);
    append_u32_le(nodes, kTopologyNone);
    append_u32_le(nodes, kTopologyNone);
    append_u32_le(nodes, 0xDEADBEEF);  // not read
  }
  f.nodes = nodes;
  // b's slug byte becomes invalid UTF-8.
  f.slugs.back() = '\xFF';
  TempDir dir;
  write_dir(dir, f);
  Topology t = Topology::open(dir.path());
  EXPECT_EQ(t.version(), 1u);
  auto r0 = t.node_record(0);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->id, seahash("a"));
  EXPECT_EQ(r0->payload_offset, 100u);
  EXPECT_EQ(r0->payload_len, 7u);
  EXPECT_EQ(t.node_record(1)->id, 0u);
  // A slug that is not UTF-8 is damage the paged reads refuse, naming the file.
  try {
    (void)t.slug(1);
    ADD_FAILURE() << "no IoError";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("slugs.bin"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(t.node_id(1));
}

TEST(TopologyRead, NamesAreReadLossily) {
  std::string dict;
  header_bytes(dict, kDictMagic);
  dict += bytes({1, 0, 0, 0, 3, 0, 'a', 0xFF, 'b', 0, 0, 0, 0});
  auto [names, end] = read_name_list(byte_span(dict), 16);
  EXPECT_EQ(names, std::vector<std::string>{"a\xEF\xBF\xBD"
                                            "b"});
  EXPECT_EQ(read_name_list(byte_span(dict), end).first.size(), 0u);
  // A list that runs past the file is refused as bad data.
  EXPECT_THROW(read_name_list(byte_span(dict.substr(0, dict.size() - 6)), 16), IoError);
}

// Damage that a read meets: out-of-range records and offsets are refused (IoError), values
// merely out of range are absent.
TEST(TopologyRead, DamagedFiles) {
  std::vector<TopoNode> nodes = sorted({make_node("a", "c"), make_node("b", "c"), make_node("d")});
  std::vector<TopoEdge> edges = {{"e", R"({"x":1})", nodes[0].id, nodes[1].id}};
  const TopologyFiles good = Topology::write(nodes, edges);
  auto open_with = [&](auto&& damage) {
    TopologyFiles f = good;
    damage(f);
    TempDir dir;
    write_dir(dir, f);
    return Topology::open(dir.path());
  };
  // nodes.bin / idx.bin of 16 to 23 bytes.
  EXPECT_THROW(open_with([](TopologyFiles& f) { f.nodes.resize(20); }), IoError);
  EXPECT_THROW(open_with([](TopologyFiles& f) { f.idx.resize(16); }), IoError);
  // A node count other than the records the file holds: the count is answered without a
  // record read, so the open refuses it.
  for (uint64_t count : {2, 4, 5}) {
    try {
      open_with([&](TopologyFiles& f) { store_u64_le(f.nodes.data() + 16, count); });
      ADD_FAILURE() << count;
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find("nodes.bin"), std::string::npos) << e.what();
    }
  }
  // Slug offsets out of order or past the end.
  {
    Topology t = open_with([](TopologyFiles& f) {
      store_u64_le(f.slugs.data() + 32, u64_at(f.slugs, 24) - 1);
      store_u64_le(f.slugs.data() + 48, f.slugs.size() + 1);
    });
    EXPECT_THROW(t.slug(0), IoError);
    EXPECT_THROW(t.slug(2), IoError);
  }
  // An adjacency list whose count promises more than it holds, and offsets past the end.
  {
    Topology t = open_with([](TopologyFiles& f) {
      f.adj_fwd[u64_at(f.adj_fwd, 32 + 8 * 0)] = 0x7F;
      store_u64_le(f.adj_rev.data() + 32 + 8 * 3, f.adj_rev.size() + 10);
    });
    EXPECT_THROW(t.outgoing(0), IoError);
    EXPECT_THROW(t.incoming(2), IoError);
    EXPECT_TRUE(t.outgoing(1).empty());
  }
  // A collection list running past its end; a member index at or above N is left out.
  {
    Topology t = open_with([](TopologyFiles& f) {
      f.collections.back() = 9;  // second member delta: index 0 + 9
    });
    uint64_t first = nodes[0].collection == "c" ? nodes[0].id : nodes[1].id;
    EXPECT_EQ(t.collection_members(seahash("c")), std::vector<uint64_t>{first});
    Topology u =
        open_with([](TopologyFiles& f) { f.collections.resize(f.collections.size() - 1); });
    EXPECT_THROW(u.collection_members(seahash("c")), IoError);
  }
  // A record's spatial or collection number past the entries or names is refused naming
  // nodes.bin; metadata numbers out of range are absent, and so is metadata with bad offsets.
  {
    Topology t = open_with([](TopologyFiles& f) {
      store_u32_le(f.nodes.data() + 24 + 24, 4);       // spatial number of node 0
      store_u32_le(f.nodes.data() + 24 + 32 + 20, 7);  // collection number of node 1
      store_u64_le(f.edgemeta.data() + 24, 1000);      // start beyond the file
    });
    for (uint64_t index : {0, 1}) {
      try {
        index == 0 ? (void)t.spatial_meta(0) : (void)t.node_record(1);
        ADD_FAILURE() << index;
      } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("nodes.bin"), std::string::npos) << e.what();
      }
    }
    EXPECT_FALSE(t.edge_meta_text(0));
    EXPECT_FALSE(t.edge_meta_text(7));
  }
  // A spatial count that promises more entries than the file holds.
  {
    Topology t = open_with([](TopologyFiles& f) {
      store_u32_le(f.nodes.data() + 24 + 24, 2);
      store_u64_le(f.spatial.data() + 16, 3);
    });
    EXPECT_THROW(t.spatial_meta(0), IoError);
  }
}

// A recorded checksum is compared at the file's first read, not at the open: a damaged file
// fails that read and every later one, naming the file; a damaged spatial.bin is set aside.
TEST(TopologyRead, RecordedChecksumsAreComparedAtFirstRead) {
  std::vector<TopoNode> nodes = sorted({make_node("a", "c", SpatialMetaValues{1, 2, 3, 4, 5, 6}),
                                        make_node("b", "c"), make_node("d")});
  std::vector<TopoEdge> edges = {{"e", R"({"x":1})", nodes[0].id, nodes[1].id}};
  const TopologyFiles good = Topology::write(nodes, edges);
  TempDir clean;
  write_dir(clean, good);
  for (size_t k : {0, 1, 2, 3, 6, 7, 8}) {
    const std::string_view name = kTopologyFileNames[k];
    const uint32_t crc = crc32_ieee(*good.in_order()[k]);
    TopologyFiles f = good;
    std::string& bytes = *const_cast<std::string*>(f.in_order()[k]);
    bytes.back() ^= 0x01;
    TempDir dir;
    write_dir(dir, f);
    Topology t = Topology::open(dir.path());
    t.check_at_first_read(name, crc);
    Topology u = Topology::open(clean.path());
    u.check_at_first_read(name, crc);
    if (name == "spatial.bin") {
      EXPECT_FALSE(t.has_spatial_file());
      EXPECT_TRUE(u.has_spatial_file());
      continue;
    }
    auto read_all = [](const Topology& topo) {
      for (uint64_t i = 0; i < topo.node_count(); ++i) {
        topo.node_index(*topo.node_id(i));
        topo.outgoing(i);
        topo.incoming(i);
      }
      topo.edge_meta_text(0);
      topo.collection_members(seahash("c"));
    };
    for (int twice = 0; twice < 2; ++twice) {
      try {
        read_all(t);
        ADD_FAILURE() << name;
      } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      }
    }
    EXPECT_NO_THROW(read_all(u)) << name;
  }
}

}  // namespace
}  // namespace qv
