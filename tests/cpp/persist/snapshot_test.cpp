/*
 * Pins the JSON form of a whole snapshot. The writer is held to exact expected strings, and the
 * reader to the variants it must accept, the messages it must refuse with and its nesting limit.
 * At the end Gen builds random snapshots from a fixed seed, which are written, read back and
 * compared by expect_same, so writer and reader are also checked against each other.
 */
#include "persist/snapshot.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace qv {
namespace {

// An empty result means f threw no JsonError. Other exception types pass through and fail the
// calling test.
template <typename F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const JsonError& e) {
    return e.message();
  }
  return "";
}

std::string read_refusal(std::string text) {
  return refusal([&] { (void)read_snapshot_json(text); });
}

// What a default Snapshot writes: the flags and both main lists appear even when false or empty,
// while the optional lists leave no key at all.
constexpr const char* kEmptyRoot =
    R"({"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,)"
    R"("nodes":[],"edges":[]})";

// A root with the given members after "nodes":[],"edges":[].
std::string root_with(std::string_view members) {
  // The members must bring their own leading comma, as in ,"x":1; an empty argument gives the bare
  // root. The three flags are left out, so the reader's defaults apply to them.
  return R"({"version":3,"nodes":[],"edges":[])" + std::string(members) + "}";
}

TEST(SnapshotJson, MinimalAndOptionalListsAreWrittenExactly) {
  Snapshot s;
  EXPECT_EQ(write_snapshot_json(s), kEmptyRoot);

  s.is_disk_backed = true;
  s.topology_in_files = true;
  s.schemas.emplace();  // present but empty: written as []
  EXPECT_EQ(write_snapshot_json(s),
            R"({"version":3,"is_disk_backed":true,"has_vector_files":false,)"
            R"("topology_in_files":true,"nodes":[],"edges":[],"schemas":[]})");

  // Removing the value removes the key from the text, where the empty list above gave []. The two
  // flags set earlier stay true in the next expected text.
  s.schemas.reset();
  s.vectors.emplace();
  s.hnsw_indexes.emplace();
  s.btree_indexes.emplace();
  EXPECT_EQ(write_snapshot_json(s),
            R"({"version":3,"is_disk_backed":true,"has_vector_files":false,)"
            R"("topology_in_files":true,"nodes":[],"edges":[],"vectors":[],"hnsw_indexes":[],)"
            R"("btree_indexes":[]})");
}

TEST(SnapshotJson, RecordsAreWrittenExactly) {
  Snapshot s;
  SnapNode full;
  full.slug = "a\tb/é\x01";
  // The members are given as z, a, m and are expected in the text as a, m, z, so the order in the
  // source is not kept.
  full.payload = parse_json(R"({"z":1,"a":[true,null,1.5],"m":{"k":"v"}})");
  full.payload_offset = std::numeric_limits<uint64_t>::max();
  full.payload_len = 4294967295u;
  full.collection = "users";
  // Doubles keep a fraction or an exponent, so 5 becomes 5.0. Plain digits are still used at 1e15
  // and the exponent form at 1e16.
  full.spatial_meta = SpatialMeta{5, -0.5, 1e-6, 1e15, 1e16, 0};
  // The second node has only a slug and is written as {"slug":"b"}: absent members are left out
  // rather than written as null.
  s.nodes = {full, SnapNode{"b", {}, {}, {}, {}, {}}};
  s.edges = {SnapEdge{"a", "b", "knows", parse_json(R"({"w":2})")}, SnapEdge{"b", "a", "x", {}}};
  // Floats are written with the digits a float needs, 0.1 and not the longer expansion it has as a
  // double. Their exponent form is already in use at 1e13, where a double would still have plain
  // digits, and negative zero keeps its sign.
  s.vectors = {{SnapVector{"a", "emb", {1.0f, 0.1f, 1e13f, 1e12f, -0.0f}}}};
  EXPECT_EQ(
      write_snapshot_json(s),
      R"({"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,)"
      R"("nodes":[{"slug":"a\tb/é\u0001","payload":{"a":[true,null,1.5],"m":{"k":"v"},"z":1},)"
      R"("payload_offset":18446744073709551615,"payload_len":4294967295,"collection":"users",)"
      R"("spatial_meta":{"centroid_lat":5.0,"centroid_lon":-0.5,"bbox_min_lat":1e-6,)"
      R"("bbox_min_lon":1000000000000000.0,"bbox_max_lat":1e+16,"bbox_max_lon":0.0}},)"
      R"({"slug":"b"}],)"
      R"("edges":[{"from":"a","to":"b","edge_type":"knows","meta":{"w":2}},)"
      R"({"from":"b","to":"a","edge_type":"x"}],)"
      R"("vectors":[{"slug":"a","field":"emb","data":[1.0,0.1,1e+13,1000000000000.0,-0.0]}]})");
}

TEST(SnapshotJson, EdgeMetadataReadsBackAsDeepAsItWasAccepted) {
  // The record's own levels (root, list, edge) do not count against its metadata.
  const std::string deep = "{\"w\":" + std::string(126, '[') + std::string(126, ']') + "}";
  Snapshot s;
  // The metadata is one object around 126 arrays, 127 levels in all. Counted together with the
  // root, the list and the edge it would be 130.
  s.edges = {SnapEdge{"a", "b", "t", parse_json(deep)}};
  Snapshot back = read_snapshot_json(write_snapshot_json(s));
  // Stops the test here when the list is empty, because the next lines index its first element.
  ASSERT_EQ(back.edges.size(), 1u);
  ASSERT_TRUE(back.edges[0].meta);
  EXPECT_EQ(write_json_value(*back.edges[0].meta), deep);
}

TEST(SnapshotJson, ReaderDefaultsAndLenience) {
  // Version, nodes and edges are the only members a root must have; the flags read as false and
  // the lists as absent.
  Snapshot s = read_snapshot_json(R"({"version":3,"nodes":[],"edges":[]})");
  EXPECT_EQ(s.version, 3u);
  EXPECT_FALSE(s.is_disk_backed || s.has_vector_files || s.topology_in_files);
  EXPECT_FALSE(s.schemas || s.vectors || s.hnsw_indexes || s.btree_indexes);

  // Unknown keys and gin_indexes are skipped anywhere; null optionals are none; an integer
  // reads into an f64; whitespace may follow the root.
  Snapshot t = read_snapshot_json(
      R"({"gin_indexes":{"a":[1,{"b":null}]},"edges":[{"from":"a","to":"b","edge_type":"t",)"
      R"("meta":null,"extra":1}],"nodes":[{"slug":"a","payload":null,"collection":null},)"
      R"({"slug":"b","spatial_meta":{"bbox_max_lon":6,"centroid_lat":5,"centroid_lon":0,)"
      R"("bbox_min_lat":0,"bbox_min_lon":0,"bbox_max_lat":0,"unknown":[]}}],)"
      R"("schemas":null,"vectors":[{"slug":"a","field":"f","data":[1,2.5,-3]}],"version":0,)"
      R"("future":{"x":[[[]]]}})"
      "\n  \r\t");
  // The text puts edges before nodes and version near the end, so members are accepted in any
  // order.
  ASSERT_EQ(t.nodes.size(), 2u);
  EXPECT_EQ(t.nodes[0], (SnapNode{"a", {}, {}, {}, {}, {}}));
  EXPECT_EQ(t.nodes[1].spatial_meta->centroid_lat, 5.0);
  EXPECT_EQ(t.nodes[1].spatial_meta->bbox_max_lon, 6.0);
  EXPECT_FALSE(t.edges[0].meta.has_value());
  EXPECT_FALSE(t.schemas.has_value());
  EXPECT_EQ(t.vectors->at(0).data, (std::vector<float>{1.0f, 2.5f, -3.0f}));

  // Array forms: a node of six values; a root of ten or eleven values.
  Snapshot u = read_snapshot_json(
      R"([3,true,false,true,[["n",{"k":1},null,null,null,null]],[["a","b","t",null]],)"
      R"(null,null,null,null,{"ignored":1}])");
  // In the array form the values after the version are the three flags, then nodes, edges,
  // schemas, vectors, hnsw_indexes and btree_indexes. The eleventh value is read past.
  EXPECT_TRUE(u.is_disk_backed && u.topology_in_files);
  EXPECT_EQ(u.nodes.at(0).payload, parse_json(R"({"k":1})"));
  // The tenth value is btree_indexes, so [] gives a present but empty list, and the eleventh may
  // be left out.
  EXPECT_EQ(read_snapshot_json("[3,false,false,false,[],[],null,null,null,[]]").btree_indexes,
            std::vector<SnapBtree>{});
}

// View definitions are written only when there are some, before "file_checks" (the last key),
// and read back; the array form of the root keeps its eleven positions.
TEST(SnapshotJson, ViewsAreWrittenWhenPresentAndReadBack) {
  Snapshot s;
  // The first view has an empty match_head and a false autoindex, which shows that both are
  // written at those values instead of being omitted.
  s.views = {{SnapView{"board", "SELECT * FROM src WHERE n >= 2", "", false},
              SnapView{"near", "SELECT a._key FROM MATCH (a:people)", "people", true}}};
  s.file_checks = {{SnapFileCheck{"nodes.bin", 4, 7}}};
  const std::string text = write_snapshot_json(s);
  EXPECT_EQ(text,
            R"({"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,)"
            R"("nodes":[],"edges":[],"views":[{"name":"board","query_text":"SELECT * FROM src WHERE n >= 2",)"
            R"("match_head":"","autoindex":false},{"name":"near","query_text":)"
            R"x("SELECT a._key FROM MATCH (a:people)","match_head":"people","autoindex":true}],)x"
            R"("file_checks":[{"name":"nodes.bin","bytes":4,"crc32":7}]})");
  Snapshot back = read_snapshot_json(text);
  EXPECT_EQ(back.views, s.views);
  EXPECT_EQ(back.file_checks, s.file_checks);
  EXPECT_FALSE(read_snapshot_json(kEmptyRoot).views.has_value());
  // An empty match_head is valid, but a missing one is refused: the reader has no default for it.
  EXPECT_EQ(read_refusal(root_with(R"(,"views":[{"name":"v","query_text":"q"}])")),
            "missing field `match_head`");
  EXPECT_EQ(read_refusal("[3,false,false,false,[],[],null,null,null,null,null,[]]"),
            "invalid length 12, expected struct Snapshot with 11 elements");
}

TEST(SnapshotJson, RefusesUndecodableFiles) {
  struct Case {
    std::string text;
    std::string message;  // "" when any refusal will do
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {R"({"nodes":[],"edges":[]})", "missing field `version`"},
      {R"({"version":3,"edges":[]})", "missing field `nodes`"},
      {R"({"version":3,"nodes":[]})", "missing field `edges`"},
      {root_with(R"(,"version":3)"), "duplicate field `version`"},
      {root_with(R"(,"gin_indexes":1,"gin_indexes":2)"), "duplicate field `gin_indexes`"},
      {root_with("") + "x", "trailing characters"},
      {root_with("") + "{}", "trailing characters"},
      {R"({"version":-1,"nodes":[],"edges":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296,"nodes":[],"edges":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":3,"nodes":[{"slug":"a","payload_len":5.0}],"edges":[]})",
       "invalid type: floating point `5.0`, expected u32"},
      {R"({"version":3,"nodes":[{"slug":"a","payload_len":-1}],"edges":[]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"version":3,"nodes":[{"slug":"a","slug":"b"}],"edges":[]})", "duplicate field `slug`"},
      {R"({"version":3,"nodes":[{"payload":{}}],"edges":[]})", "missing field `slug`"},
      {R"({"version":3,"nodes":[["n",{},null,null,null]],"edges":[]})",
       "invalid length 5, expected struct SnapNode with 6 elements"},
      {R"({"version":3,"nodes":[],"edges":[{"from":"a","to":"b"}]})", "missing field `edge_type`"},
      {R"({"version":3,"nodes":[],"edges":[],"vectors":[{"slug":"a","field":"f","data":[null]}]})",
       "invalid type: null, expected f32"},
      {R"({"version":3,"nodes":[{"slug":"a","spatial_meta":{"centroid_lat":1}}],"edges":[]})",
       "missing field `centroid_lon`"},
      {R"({"version":3,"nodes":[{"slug":"\ud800"}],"edges":[]})", ""},
      {R"({"version":true,"nodes":[],"edges":[]})", "invalid type: boolean `true`, expected u32"},
      {R"({"version":3,"is_disk_backed":1,"nodes":[],"edges":[]})", ""},
      {"[3,false,false,false,[],[],null,null,null]",
       "invalid length 9, expected struct Snapshot with 11 elements"},
      {"[3,false,false,false,[],[],null,null,null,null,null,null]",
       "invalid length 12, expected struct Snapshot with 11 elements"},
      {"7", "invalid type: integer `7`, expected struct Snapshot"},
      {root_with(R"(,"x":[1,])"), "trailing comma"},
  };
  for (const Case& c : cases) {
    std::string got = read_refusal(c.text);
    // Checked for each case, since those without an expected message have no other test that they
    // were refused.
    EXPECT_NE(got, "") << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(got, c.message) << c.text;
    }
  }
}

// A root whose single node's payload nests `levels` arrays below its object, which is the
// payload's first level (the root, "nodes" and the node around it are the record's).
std::string nested_payload(int levels) {
  // The payload's depth is levels + 1: nested_payload(2) holds {"k":[[]]}, which is three levels.
  return R"({"version":3,"edges":[],"nodes":[{"slug":"s","payload":{"k":)" +
         std::string(levels, '[') + std::string(levels, ']') + "}}]}";
}

TEST(SnapshotJson, NestingBoundCountsReadValuesOnly) {
  // A payload (like edge metadata) was accepted as a text of its own, so it has the whole
  // budget whatever the record's levels: 127 levels read, 128 do not.
  EXPECT_EQ(read_refusal(nested_payload(126)), "");
  EXPECT_EQ(read_refusal(nested_payload(127)), "recursion limit exceeded");
  // A value under a key the record does not know is skipped, however deep.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_EQ(read_refusal(root_with(R"(,"unknown":)" + deep)), "");
  // The reader knows this key, as a second one is refused as a duplicate, yet its value is skipped
  // like an unknown one and so is not held to the depth limit.
  EXPECT_EQ(read_refusal(root_with(R"(,"gin_indexes":)" + deep)), "");
}

// A table whose column holds a chain of Lower nesting `depth` levels of JSON.
TableSchema schema_with_expr_depth(int depth) {
  // The field is the first level, so the loop starts at 1 and adds depth - 1 wrappers: a depth of
  // 3 gives two Lower around the field.
  GenExpr e = GenExpr::field("a");
  for (int i = 1; i < depth; ++i) e = GenExpr::lower(std::move(e));
  FieldDef f;
  f.name = "g";
  f.generated = std::move(e);
  return TableSchema{"t", {f}, IndexHint::default_for_table()};
}

// The bound that CREATE and ALTER TABLE enforce keeps every written snapshot readable.
TEST(SnapshotJson, GeneratedExpressionsWithinTheBoundReadBack) {
  Snapshot s;
  // Exactly at the bound, the deepest expression that must still read back.
  s.schemas = {schema_with_expr_depth(kMaxGenExprJsonDepth)};
  ASSERT_TRUE(gen_expr_within_json_depth(*s.schemas->at(0).fields[0].generated));
  Snapshot back = read_snapshot_json(write_snapshot_json(s));
  EXPECT_EQ(back.schemas, s.schemas);

  s.schemas = {schema_with_expr_depth(kMaxGenExprJsonDepth + 1)};
  ASSERT_FALSE(gen_expr_within_json_depth(*s.schemas->at(0).fields[0].generated));
  // The writer does not enforce the bound. Its text is made before read_refusal starts catching,
  // so an exception from it would fail the test, and the refusal can only come from the reader.
  EXPECT_EQ(read_refusal(write_snapshot_json(s)), "recursion limit exceeded");
}

// ---- randomized round trips ----

class Gen {
 public:
  // The seed fixes the engine's sequence, so a failure repeats on the same build. The standard
  // library's distributions may differ between implementations, and adding or moving a draw
  // changes everything generated after it.
  explicit Gen(uint32_t seed) : rng_(seed) {}
  uint64_t u64() { return rng_(); }
  // Gives 0 to n - 1. n must be at least 1, since 0 would wrap the upper limit round to the
  // largest size_t.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }

  std::string text() {
    // The pieces are what a JSON writer can get wrong: characters that need an escape, control
    // bytes, and UTF-8 sequences of two, three and four bytes. Up to four are joined, so empty
    // strings occur as well.
    static const std::vector<std::string> pieces = {"a",  "Q",    " ", "\"", "\\", "/",
                                                    "\n", "\x1f", "é", "€",  "😀",  "\x7f"};
    std::string s;
    for (size_t n = below(5); n > 0; --n) s += pieces[below(pieces.size())];
    return s;
  }
  double f64() {
    switch (below(4)) {
      case 0:
        return static_cast<double>(static_cast<int64_t>(u64())) / 7.0;
      case 1:
        // Scales a value between -1 and 1 by 2^-100 to 2^99. The cast to int comes before the
        // subtraction, which in size_t would wrap for draws below 100.
        return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_),
                          static_cast<int>(below(200)) - 100);
      case 2:
        return static_cast<double>(below(1000));
      default:
        // Any finite bit pattern: a random sign and fraction, an exponent below all-ones.
        return std::bit_cast<double>((u64() & ~(uint64_t{0x7FF} << 52)) |
                                     (uint64_t{below(2046) + 1} << 52));
    }
  }
  float f32() {
    uint32_t bits = static_cast<uint32_t>(u64());
    float f = std::bit_cast<float>(bits);
    // An exponent of all ones, about one draw in 256, is infinity or NaN and is replaced because
    // JSON has no form for it.
    return std::isfinite(f) ? f : 1.5f;
  }
  JsonValue value(int depth) {
    // At depth 0 only the five scalar kinds can be drawn, which ends the recursion. Arrays and
    // objects pass on depth - 1, so value(3) nests at most three containers.
    switch (depth <= 0 ? below(5) : below(7)) {
      case 0:
        return JsonValue();
      case 1:
        return JsonValue::boolean(coin());
      case 2:
        // The signed branch gives -1 down to -2^20 and the unsigned one zero and up, so the two
        // never produce the same number.
        return coin() ? JsonValue::from_u64(u64())
                      : JsonValue::from_i64(-static_cast<int64_t>(below(1 << 20)) - 1);
      case 3:
        return JsonValue::from_f64(f64());
      case 4:
        return JsonValue::string(text());
      case 5: {
        JsonValue::Array a;
        for (size_t n = below(4); n > 0; --n) a.push_back(value(depth - 1));
        return JsonValue::array(std::move(a));
      }
      default:
        return object(depth - 1);
    }
  }
  JsonValue object(int depth) {
    std::vector<JsonValue::Object::Member> m;
    // Names can repeat, since text() is empty one time in five. The snapshot holds what
    // from_members made of them, and that is what is compared.
    for (size_t n = below(4); n > 0; --n) m.emplace_back(text(), value(depth));
    return JsonValue::object(JsonValue::Object::from_members(std::move(m)));
  }
  IndexKey key() {
    switch (below(4)) {
      case 0:
        return IndexKey::null();
      case 1:
        return IndexKey::boolean(coin());
      case 2:
        return IndexKey::number(f64());
      default:
        return IndexKey::str(text());
    }
  }
  std::vector<uint64_t> ids() {
    std::vector<uint64_t> v(below(4));
    for (auto& x : v) x = u64();
    return v;
  }

  Snapshot snapshot() {
    Snapshot s;
    s.version = static_cast<uint32_t>(below(4));
    s.is_disk_backed = coin();
    s.has_vector_files = coin();
    s.topology_in_files = coin();
    for (size_t n = below(4); n > 0; --n) {
      SnapNode node;
      node.slug = text();
      // An object and never null, because a null payload reads back as none and would not compare
      // equal.
      if (coin()) node.payload = object(3);
      if (coin()) node.payload_offset = u64();
      if (coin()) node.payload_len = static_cast<uint32_t>(u64());
      if (coin()) node.collection = text();
      if (coin()) node.spatial_meta = SpatialMeta{f64(), f64(), f64(), f64(), f64(), f64()};
      s.nodes.push_back(std::move(node));
    }
    for (size_t n = below(4); n > 0; --n) {
      s.edges.push_back(SnapEdge{text(), text(), text(), {}});
      if (coin()) s.edges.back().meta = value(3);
      // value() can return null, which would be read back as no metadata. Dropping it first keeps
      // the comparison fair.
      if (s.edges.back().meta && s.edges.back().meta->is_null()) s.edges.back().meta.reset();
    }
    if (coin()) {
      s.schemas.emplace();
      for (size_t n = below(3); n > 0; --n) {
        TableSchema t{text(), {}, IndexHint::default_for_table()};
        t.indexes.range = {text()};
        t.indexes.build_versions["btree:" + text()] = static_cast<uint32_t>(u64());
        s.schemas->push_back(std::move(t));
      }
    }
    if (coin()) {
      s.vectors.emplace();
      for (size_t n = below(3); n > 0; --n) {
        SnapVector v{text(), text(), {}};
        for (size_t d = below(6); d > 0; --d) v.data.push_back(f32());
        s.vectors->push_back(std::move(v));
      }
    }
    if (coin()) {
      s.hnsw_indexes.emplace();
      for (size_t n = below(3); n > 0; --n) {
        SnapHnsw h;
        h.field = text();
        h.version = static_cast<uint32_t>(u64());
        h.m = u64();
        h.ef_construction = u64();
        // Relies on the four metrics being numbered 0 to 3 without gaps.
        h.metric = static_cast<Metric>(below(4));
        h.graph.m = u64();
        h.graph.m_max0 = u64();
        h.graph.level_mult = f64();
        for (size_t k = below(5); k > 0; --k) {
          // One to three levels, each then given up to three random ids. These ids, like the entry
          // point below, need not be nodes of the graph, so the round trip also needs a reader
          // that does not reject unknown ids.
          HnswGraph::Levels levels(below(3) + 1);
          for (auto& l : levels) l = ids();
          h.graph.nodes[u64()] = std::move(levels);
        }
        if (coin()) h.graph.entry_point = {{u64(), u64()}};
        s.hnsw_indexes->push_back(std::move(h));
      }
    }
    if (coin()) {
      s.btree_indexes.emplace();
      for (size_t n = below(3); n > 0; --n) {
        SnapBtree b{u64(), text(), {}};
        // Keys are neither sorted nor unique here, and the entries must come back in the order
        // they were written.
        for (size_t k = below(4); k > 0; --k) b.entries.emplace_back(key(), ids());
        s.btree_indexes->push_back(std::move(b));
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// Most members are compared whole, the HNSW records field by field. A member newly added to
// Snapshot takes part in the random test only once it is compared here and filled in by Gen.
void expect_same(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.is_disk_backed, b.is_disk_backed);
  EXPECT_EQ(a.has_vector_files, b.has_vector_files);
  EXPECT_EQ(a.topology_in_files, b.topology_in_files);
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.edges, b.edges);
  EXPECT_EQ(a.schemas, b.schemas);
  EXPECT_EQ(a.vectors, b.vectors);
  EXPECT_EQ(a.btree_indexes, b.btree_indexes);
  // Both sides must agree before the early return below, which then means that both are absent.
  // The size check after it keeps at(i) in range for b.
  ASSERT_EQ(a.hnsw_indexes.has_value(), b.hnsw_indexes.has_value());
  if (!a.hnsw_indexes) return;
  ASSERT_EQ(a.hnsw_indexes->size(), b.hnsw_indexes->size());
  for (size_t i = 0; i < a.hnsw_indexes->size(); ++i) {
    const SnapHnsw& x = a.hnsw_indexes->at(i);
    const SnapHnsw& y = b.hnsw_indexes->at(i);
    EXPECT_EQ(x.field, y.field);
    EXPECT_EQ(x.version, y.version);
    EXPECT_EQ(x.m, y.m);
    EXPECT_EQ(x.ef_construction, y.ef_construction);
    EXPECT_EQ(x.metric, y.metric);
    EXPECT_EQ(x.graph.m, y.graph.m);
    EXPECT_EQ(x.graph.m_max0, y.graph.m_max0);
    // Compares bits, because == treats 0.0 and -0.0 as equal and would miss a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(x.graph.level_mult),
              std::bit_cast<uint64_t>(y.graph.level_mult));
    EXPECT_EQ(x.graph.nodes, y.graph.nodes);
    EXPECT_EQ(x.graph.entry_point, y.graph.entry_point);
  }
}

TEST(SnapshotJson, RandomSnapshotsRoundTrip) {
  Gen g(77);
  for (int i = 0; i < 300; ++i) {
    Snapshot s = g.snapshot();
    std::string json = write_snapshot_json(s);
    Snapshot back = read_snapshot_json(json);
    // Adds the full text to each failure reported in this round, which is enough to replay the
    // case without the generator.
    SCOPED_TRACE(json);
    expect_same(s, back);
    // An ASSERT in expect_same leaves only that function, so the loop has to stop itself at the
    // first bad snapshot.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace qv
