// Every decoder of the data files fed random bytes, truncations and bit flips of valid
// files. A decoder may refuse (IoError, or an absent result); it may not stop with the fatal
// error, crash, hang or read outside its bytes (run under the "asan" preset for the last).
// QV_FUZZ_SCALE=N runs N times the default number of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "common/seahash.h"
#include "storage/fieldstore.h"
#include "storage/qvbin.h"
#include "storage/spatialstore.h"
#include "storage/storage_test_util.h"
#include "storage/topology.h"
#include "storage/vecstore.h"

namespace qv {
namespace {

int scale() {
  const char* s = std::getenv("QV_FUZZ_SCALE");
  int n = s ? std::atoi(s) : 1;
  return n > 0 ? n : 1;
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  std::string random_bytes(size_t max_len) {
    std::string s(below(max_len + 1), '\0');
    // Small values are over-represented: they are the tags, counts and lengths.
    for (char& c : s) c = static_cast<char>(below(4) == 0 ? below(10) : below(256));
    return s;
  }

  // A truncation, one to four bit flips, a run of random bytes, or a wholly random input.
  std::string mutate(const std::string& valid) {
    std::string s = valid;
    switch (below(4)) {
      case 0:
        s.resize(below(valid.size() + 1));
        break;
      case 1:
        for (size_t k = 0, n = 1 + below(4); k < n && !s.empty(); ++k) {
          s[below(s.size())] ^= static_cast<char>(1u << below(8));
        }
        break;
      case 2:
        for (size_t k = 0, n = 1 + below(8); k < n && !s.empty(); ++k) {
          s[below(s.size())] = static_cast<char>(below(256));
        }
        break;
      default:
        s = random_bytes(valid.size() + 16);
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

std::string with_doc_header(std::string_view body) {
  std::string d(1, '\x02');
  append_u32_le(d, crc32_ieee(body));
  d.append(body);
  return d;
}

// Re-signs a mutated table file so that the name parser, not the checksum, meets the damage.
std::string resign_table(std::string f) {
  if (f.size() < kFieldTableHeaderSize) return f;
  store_u32_le(f.data() + 5, crc32_ieee(std::string_view(f).substr(kFieldTableHeaderSize)));
  return f;
}

TEST(Robustness, QvbinDecoders) {
  FieldTable table;
  std::vector<std::string> bodies;
  for (const char* text : {
           R"({"a":1,"b":[true,false,null,-5,2.5,"s"],"c":{"d":{"e":[[],{}]}},"f":"ünï"})",
           R"({"n":18446744073709551615,"m":-9223372036854775808,"x":[1,[2,[3,[4]]]]})",
           R"([{"a":"xyz"},{"b":1e300},{"c":[0,0,0,0,0,0,0,0,0]}])",
       }) {
    std::string body;
    ASSERT_TRUE(qvbin_encode_value(parse_json(text), table, body));
    bodies.push_back(body);
  }
  Mutator m(1);
  const int cases = 150000 * scale();
  int decoded = 0;
  for (int i = 0; i < cases; ++i) {
    const std::string& valid = bodies[i % bodies.size()];
    std::string body = m.mutate(valid);
    auto span = byte_span(body);
    size_t p1 = 0, p2 = 0;
    auto v = qvbin_decode_value(span, p1, table);
    bool passed = qvbin_pass_value(span, p2);
    // The skipper accepts every value the decoder accepts, and ends where it ends.
    if (v) {
      ++decoded;
      ASSERT_TRUE(passed);
      ASSERT_EQ(p1, p2);
    }
    // Signed documents reach the value decoders; unsigned ones are refused up front.
    std::string doc = with_doc_header(body);
    ASSERT_EQ(qvbin_decode(doc, table).has_value(), v.has_value());
    (void)qvbin_get_field(doc, "b", table);
    (void)qvbin_get_field(doc, "f", table);
    std::string raw = m.mutate(with_doc_header(valid));
    (void)qvbin_decode(raw, table);
    (void)qvbin_get_field(raw, "c", table);
  }
  // The mutations leave some inputs valid, so both outcomes were exercised.
  EXPECT_GT(decoded, 0);
  EXPECT_LT(decoded, cases);
}

TEST(Robustness, FieldTableReader) {
  std::vector<std::string> names = {"alpha", "b", "", "ünï", "a much longer field name here"};
  std::string valid = FieldTable::write(names);
  Mutator m(2);
  int accepted = 0;
  for (int i = 0, n = 50000 * scale(); i < n; ++i) {
    std::string f = m.mutate(valid);
    if (FieldTable::read(f)) ++accepted;
    if (auto t = FieldTable::read(resign_table(f))) {
      for (const auto& name : t->names()) ASSERT_TRUE(t->id_of(name));
    }
  }
  EXPECT_GT(accepted, 0);
}

TEST(Robustness, FieldIndexFile) {
  std::vector<FieldIndexEntry> entries;
  entries.emplace_back(FieldIndexKey::null(), std::vector<uint64_t>{1});
  entries.emplace_back(FieldIndexKey::of_bool(true), std::vector<uint64_t>{2, 3});
  for (int i = 0; i < 6; ++i) {
    entries.emplace_back(FieldIndexKey::of_number(i * 1.5), std::vector<uint64_t>(i, i));
  }
  for (const char* s : {"a", "ab", "b", "ünï"}) {
    entries.emplace_back(FieldIndexKey::of_str(s), std::vector<uint64_t>{9, 8});
  }
  std::string valid = encode_field_index_file(entries);
  const FieldIndexKey probes[] = {FieldIndexKey::null(), FieldIndexKey::of_number(3.0),
                                  FieldIndexKey::of_str("ab"), FieldIndexKey::of_str("zz")};
  Mutator m(3);
  int opened = 0, refused = 0;
  for (int i = 0, n = 40000 * scale(); i < n; ++i) {
    auto f = FieldIndexFile::from_bytes(m.mutate(valid));
    if (!f) continue;
    ++opened;
    try {
      for (const auto& k : probes) (void)f->lookup(k);
      (void)f->range(FieldIndexBound::included(probes[1]), FieldIndexBound::unbounded());
      (void)f->entries(i % 2 == 0);
    } catch (const IoError&) {
      // Damage is bad data: never the fatal error, which would escape this loop.
      ++refused;
    }
  }
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

TEST(Robustness, VectorFileScan) {
  qv::testing::TempDir dir;
  std::string valid;
  for (uint64_t id = 0; id < 6; ++id) {
    append_u64_le(valid, id);
    append_u16_le(valid, 3);
    append_u16_le(valid, 0);
    for (int k = 0; k < 3; ++k) append_f32_le(valid, static_cast<float>(id + k));
  }
  Mutator m(4);
  for (int i = 0, n = 400 * scale(); i < n; ++i) {
    std::string data = m.mutate(valid);
    std::string path = dir.file("vectors_f.bin");
    qv::testing::write_file(path, data);
    // Every other case scans through reads instead of the map.
    std::optional<MappedFile::RefuseForTesting> refuse;
    if (i % 2 == 1) refuse.emplace();
    VectorStore s = VectorStore::open(dir.path(), "f");
    ASSERT_LE(s.end(), data.size());
    for (auto [id, v] : s.ids()) {
      ASSERT_EQ(v.size(), s.dim());
      ASSERT_TRUE(s.get(id));
    }
    // An append after whatever the scan kept is found again by the next scan.
    std::vector<float> v(s.dim() == 0 ? 2 : s.dim(), 1.0f);
    s.put(1000, v);
    VectorStore again = VectorStore::open(dir.path(), "f");
    ASSERT_EQ(again.get(1000), v);
  }
}

// A valid grid region: entries of ids 10k+1, cells whose ids sit in one blob.
struct GridFixture {
  struct Cell {
    int32_t row, col;
    std::vector<uint64_t> ids;
  };
  std::vector<Cell> cells = {{-2, -1, {7}},   {-1, 3, {8, 9, 10}}, {0, 0, {}},
                             {0, 2, {11, 12}}, {1, -4, {13}},      {3, 3, {14, 15, 16, 17}}};
  static constexpr uint64_t kEntries = 5;
  std::string bytes;
  SpatialGridFile grid;

  GridFixture() {
    grid.cell_size = 1.0;
    grid.entry_count = kEntries;
    grid.entries_offset = 0;
    for (uint64_t k = 0; k < kEntries; ++k) {
      append_u64_le(bytes, 10 * k + 1);
      for (int v = 0; v < 6; ++v) append_f64_le(bytes, static_cast<double>(k) + v / 8.0);
    }
    grid.cell_count = cells.size();
    grid.cells_offset = bytes.size();
    uint64_t at = 0;
    for (const Cell& c : cells) {
      append_u32_le(bytes, static_cast<uint32_t>(c.row));
      append_u32_le(bytes, static_cast<uint32_t>(c.col));
      append_u64_le(bytes, at);
      append_u32_le(bytes, static_cast<uint32_t>(c.ids.size()));
      at += 8 * c.ids.size();
    }
    grid.id_blob_offset = bytes.size();
    grid.id_blob_len = at;
    for (const Cell& c : cells) {
      for (uint64_t id : c.ids) append_u64_le(bytes, id);
    }
  }
};

TEST(Robustness, SpatialGridReaders) {
  const GridFixture fx;
  // The undamaged grid answers every cell and entry exactly, and misses what it lacks.
  {
    SpatialGridFile g = fx.grid;
    g.bytes = byte_span(fx.bytes);
    for (const auto& c : fx.cells) EXPECT_EQ(g.cell_lookup(c.row, c.col), c.ids);
    EXPECT_FALSE(g.cell_lookup(0, 1));
    EXPECT_EQ(g.entry(31), (SpatialMetaValues{3, 3.125, 3.25, 3.375, 3.5, 3.625}));
    EXPECT_FALSE(g.entry(30));
  }
  Mutator m(5);
  int found = 0, missed = 0, fatal = 0;
  for (int i = 0, n = 100000 * scale(); i < n; ++i) {
    std::string data = m.mutate(fx.bytes);
    // Each region is the true one or a random, often absurd, one.
    auto pick = [&](uint64_t truth, uint64_t size) -> uint64_t {
      switch (m.below(5)) {
        case 0:
          return m.below(size + 8);
        case 1:
          return UINT64_MAX - m.below(64);
        case 2:
          return uint64_t{1} << m.below(64);
        default:
          return truth;
      }
    };
    SpatialGridFile g{.bytes = byte_span(data),
                      .cell_size = 1.0,
                      .entry_count = pick(fx.grid.entry_count, 8),
                      .entries_offset = pick(fx.grid.entries_offset, data.size()),
                      .cell_count = pick(fx.grid.cell_count, 8),
                      .cells_offset = pick(fx.grid.cells_offset, data.size()),
                      .id_blob_offset = pick(fx.grid.id_blob_offset, data.size()),
                      .id_blob_len = pick(fx.grid.id_blob_len, data.size())};
    const auto& cell = fx.cells[m.below(fx.cells.size())];
    if (auto ids = g.cell_lookup(cell.row, cell.col)) {
      ++found;
      // Only ids inside the blob, however large the record's count.
      ASSERT_LE(8 * ids->size(), g.id_blob_len);
      ASSERT_LE(g.id_blob_offset + g.id_blob_len, data.size());
    } else {
      ++missed;
    }
    if (g.entry(10 * m.below(GridFixture::kEntries) + 1)) {
      ASSERT_LE(g.entries_offset + kGridEntrySize, data.size());
    }
    const uint64_t pos = m.below(data.size() + 8);
    try {
      uint32_t v = spatial_read_u32(byte_span(data), pos);
      ASSERT_LE(pos + 4, data.size());
      ASSERT_EQ(v, load_u32_le(data.data() + pos));
    } catch (const FatalError& e) {
      ++fatal;
      ASSERT_GT(pos + 4, data.size());
      ASSERT_STREQ(e.what(), "quorvel: spatial grid file: index out of bounds");
    }
  }
  EXPECT_GT(found, 0);
  EXPECT_GT(missed, 0);
  EXPECT_GT(fatal, 0);
}

// A small graph's nine topology files.
TopologyFiles valid_topology() {
  std::vector<TopoNode> nodes;
  for (int i = 0; i < 24; ++i) {
    TopoNode& n = nodes.emplace_back();
    n.slug = std::string("n/") + static_cast<char>('a' + i);
    n.id = seahash(n.slug);
    n.collection = i % 3 == 0 ? "" : (i % 3 == 1 ? "one" : "two");
    if (i % 4 == 0) n.spatial_meta = SpatialMetaValues{1.0 * i, 2, 3, 4, 5, 6};
    n.payload_offset = 10 * i;
    n.payload_len = 10;
  }
  std::sort(nodes.begin(), nodes.end(), [](auto& a, auto& b) { return a.id < b.id; });
  std::vector<TopoEdge> edges;
  for (int i = 0; i < 60; ++i) {
    edges.push_back({i % 2 ? "x" : "y",
                     i % 3 ? std::optional<std::string>("{\"k\":1}") : std::nullopt,
                     nodes[i % 24].id, nodes[(i * 5 + 3) % 24].id});
  }
  return Topology::write(nodes, edges);
}

std::string& topology_file(TopologyFiles& f, size_t k) {
  std::string* files[] = {&f.nodes, &f.adj_fwd, &f.adj_rev,  &f.idx,        &f.slugs,
                          &f.dict,  &f.spatial, &f.edgemeta, &f.collections};
  return *files[k];
}

// Every read a paged database or an import makes, over whatever the view accepted.
void read_everything(const TopologyView& v, std::span<const uint8_t> spatial,
                     std::span<const uint8_t> edgemeta) {
  const uint64_t n = std::min<uint64_t>(v.node_count, 64);
  for (uint64_t i = 0; i < n + 2; ++i) {
    if (auto r = v.node_record(i)) (void)TopologyView::spatial_entry(spatial, r->spatial);
    (void)v.slug(i);
    (void)v.node_id(i);
    for (const auto& e : TopologyView::neighbours(v.adj_fwd, i, v.node_count)) {
      (void)TopologyView::edge_meta_entry(edgemeta, e.meta);
      (void)v.slug(e.peer);
    }
    (void)TopologyView::neighbours(v.adj_rev, i, v.node_count);
  }
}

TEST(Robustness, TopologyViewReads) {
  const TopologyFiles valid = valid_topology();
  Mutator m(6);
  int accepted = 0, refused = 0;
  for (int i = 0, cases = 60000 * scale(); i < cases; ++i) {
    TopologyFiles f = valid;
    for (size_t k = 0, damaged = 1 + m.below(2); k < damaged; ++k) {
      std::string& file = topology_file(f, m.below(9));
      file = m.mutate(file);
    }
    try {
      auto v =
          TopologyView::from_maps(byte_span(f.nodes), byte_span(f.adj_fwd), byte_span(f.adj_rev),
                                  byte_span(f.idx), byte_span(f.slugs), byte_span(f.dict));
      if (!v) continue;
      ++accepted;
      read_everything(*v, byte_span(f.spatial), byte_span(f.edgemeta));
    } catch (const IoError&) {
      ++refused;
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

TEST(Robustness, MappedTopology) {
  const TopologyFiles valid = valid_topology();
  qv::testing::TempDir dir;
  Mutator m(7);
  int opened = 0;
  for (int i = 0, cases = 1500 * scale(); i < cases; ++i) {
    TopologyFiles f = valid;
    size_t k = m.below(9);
    topology_file(f, k) = m.mutate(topology_file(f, k));
    for (size_t j = 0; j < 9; ++j) {
      // Removed first: rewriting a truncated file makes some file systems flush it on close.
      std::string path = dir.file(kTopologyFileNames[j]);
      std::remove(path.c_str());
      qv::testing::write_file(path, *f.in_order()[j]);
    }
    try {
      Topology t = Topology::open(dir.path());
      ++opened;
      for (uint64_t x = 0; x < std::min<uint64_t>(t.node_count(), 32) + 1; ++x) {
        (void)t.node_record(x);
        (void)t.spatial_meta(x);
        (void)t.outgoing(x);
        (void)t.incoming(x);
      }
      for (const char* s : {"n/a", "n/b", "n/x"}) (void)t.node_index(seahash(s));
      for (const char* c : {"one", "two"}) (void)t.collection_members(seahash(c));
      for (uint32_t e = 0; e < 45; ++e) (void)t.edge_meta_text(e);
    } catch (const IoError&) {
    }
  }
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace qv
