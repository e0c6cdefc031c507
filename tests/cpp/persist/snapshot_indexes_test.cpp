/*
 * Pins the JSON text of the saved HNSW and B-tree index records: the exact output of the
 * serializers, the alternative forms the readers accept, and the messages they refuse with. The
 * readers take lists, so helpers wrap one record in brackets and unwrap the result. Refusals are
 * compared as plain strings, with an empty string standing for text that was accepted.
 */
#include "persist/snapshot_indexes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/errors.h"

namespace qv {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Only JsonError is turned into a string; another exception type leaves the helper and fails the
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

// The text must be exactly one record: a second one after a top-level comma makes the list two
// long and fails the size expectation.
SnapHnsw hnsw_from(std::string_view text) {
  std::string list_text = "[" + std::string(text) + "]";
  JsonReader r(list_text);
  auto list = read_snap_hnsw(r);
  r.finish();
  EXPECT_TRUE(list.has_value() && list->size() == 1);
  return list->at(0);
}

// Wraps text in a one-element list, which reads the record as the snapshot reader does.
std::string hnsw_refusal(std::string text) {
  return refusal([&] {
    std::string list_text = "[" + text + "]";
    JsonReader r(list_text);
    (void)read_snap_hnsw(r);
    // Called inside the lambda too, so a JsonError raised after the list has been read still
    // counts as the refusal.
    r.finish();
  });
}

SnapBtree btree_from(std::string_view text) {
  std::string list_text = "[" + std::string(text) + "]";
  JsonReader r(list_text);
  auto list = read_snap_btree(r);
  r.finish();
  EXPECT_TRUE(list.has_value() && list->size() == 1);
  return list->at(0);
}

IndexKey key_from(std::string_view text) {
  JsonReader r(text);
  IndexKey k = read_index_key(r);
  r.finish();
  return k;
}

// Only "field" is set outside the graph, so the record's own version, m, ef_construction and
// metric are left to the reader's defaults.
std::string graph_json(std::string_view members) {
  return R"({"field":"f","graph":{)" + std::string(members) + "}}";
}

TEST(SnapHnswJson, WritesExactly) {
  SnapHnsw rec;
  rec.field = "emb";
  rec.version = kSnapHnswVersion;
  rec.metric = Metric::L2;
  // The largest id is used in both written forms, a quoted object key here and a bare number in
  // the entry point. Passing it through a double would round it to 2^64 and change the digits.
  rec.graph.nodes[kMax] = {{1, 2}, {3}};
  rec.graph.entry_point = {{kMax, 1}};
  std::string out;
  serialize_snap_hnsw(rec, out);
  // The members not set above show the defaults of a new record. The level_mult of
  // 0.36067376022224085 is 1/ln(16), in line with m = 16.
  EXPECT_EQ(
      out,
      R"({"field":"emb","version":1,"m":16,"ef_construction":200,"metric":"L2","graph":)"
      R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,)"
      R"("nodes":{"18446744073709551615":[[1,2],[3]]},"entry_point":[18446744073709551615,1]}})");
  SnapHnsw back = hnsw_from(out);
  EXPECT_EQ(back.field, "emb");
  EXPECT_EQ(back.version, 1u);
  EXPECT_EQ(back.metric, Metric::L2);
  // Compared exactly, without a tolerance, so the written digits must read back to the same
  // double.
  EXPECT_EQ(back.graph.level_mult, rec.graph.level_mult);
  EXPECT_EQ(back.graph.nodes, rec.graph.nodes);
  EXPECT_EQ(back.graph.entry_point, rec.graph.entry_point);

  // An empty graph: {} and null, read back as no nodes and no entry point.
  SnapHnsw empty;
  empty.field = "e";
  // The buffer is reused, so the first record's text must be gone before the second is searched
  // and read back.
  out.clear();
  serialize_snap_hnsw(empty, out);
  EXPECT_NE(out.find(R"("nodes":{},"entry_point":null)"), std::string::npos) << out;
  SnapHnsw e = hnsw_from(out);
  EXPECT_TRUE(e.graph.nodes.empty());
  EXPECT_FALSE(e.graph.entry_point.has_value());
}

TEST(SnapHnswJson, ReaderDefaultsAndForms) {
  SnapHnsw rec = hnsw_from(graph_json(R"("m":4,"m_max0":8,"level_mult":1,"nodes":{})"));
  EXPECT_EQ(rec.version, 0u);  // the open rebuilds such an index
  // The record's m and the graph's m are separate: the text gives only the graph's, 4, and the
  // record's falls back to 16.
  EXPECT_EQ(rec.m, 16u);
  EXPECT_EQ(rec.ef_construction, 200u);
  EXPECT_EQ(rec.metric, Metric::Cosine);
  EXPECT_EQ(rec.graph.m, 4u);
  EXPECT_EQ(rec.graph.level_mult, 1.0);
  EXPECT_FALSE(rec.graph.entry_point.has_value());

  // Unknown keys anywhere; repeated node ids keep the later lists; array forms.
  SnapHnsw b = hnsw_from(
      R"({"x":{"y":[1]},"metric":{"Dot":null},"graph":{"nodes":{"7":[[1]],"7":[[2],[3]]},)"
      R"("m":1,"m_max0":2,"level_mult":0.5,"q":null,"entry_point":[7,1]},"field":"g"})");
  EXPECT_EQ(b.metric, Metric::Dot);
  EXPECT_EQ(b.graph.nodes.at(7), (HnswGraph::Levels{{2}, {3}}));
  // The array form goes by position: field, version, m, ef_construction, metric, graph. Here 3 is
  // ef_construction, and the graph's own array gives m, m_max0, level_mult, nodes and entry point.
  SnapHnsw c = hnsw_from(R"(["g",1,2,3,"L1",[1,2,0.25,{"0":[[]]},null]])");
  EXPECT_EQ(c.metric, Metric::L1);
  EXPECT_EQ(c.ef_construction, 3u);
  // One level without neighbours, which is not the same as a node with no levels.
  EXPECT_EQ(c.graph.nodes.at(0), (HnswGraph::Levels{{}}));
}

TEST(SnapHnswJson, RefusesMalformedRecords) {
  // Supplies the numeric members, so that in the cases built on it only "nodes" or "entry_point"
  // is at fault.
  const std::string g = R"("m":1,"m_max0":2,"level_mult":0.5)";
  struct Case {
    std::string text;
    std::string message;  // "" when any refusal will do
  };
  // Node ids must be plain decimal digits that fit 64 bits: a sign, a trailing space, an escaped
  // digit and 2^64 are all refused. Where "graph" is {} the graph would be refused as well, but
  // the earlier error in the text is the one reported.
  const std::vector<Case> cases = {
      {R"({"field":"f"})", "missing field `graph`"},
      {R"({"graph":[1,2,0.5,{},null]})", "missing field `field`"},
      {graph_json(g), "missing field `nodes`"},
      {R"(["f",1,16,200,"Cosine"])", "invalid length 5, expected struct SnapHnsw with 6 elements"},
      {R"(["f",1,16,200,"Cosine",[1,2,0.5,{}]])",
       "invalid length 4, expected struct HnswGraph with 5 elements"},
      {R"({"field":"f","graph":7})", "invalid type: integer `7`, expected struct HnswGraph"},
      {R"({"field":"f","field":"g","graph":{}})", "duplicate field `field`"},
      {graph_json(g + R"(,"nodes":{"abc":[]})"), ""},
      {graph_json(g + R"(,"nodes":{"-1":[]})"), ""},
      {graph_json(g + R"(,"nodes":{"1 ":[]})"), ""},
      {graph_json(g + R"(,"nodes":{"\u0031":[]})"), ""},
      {graph_json(g + R"(,"nodes":{"18446744073709551616":[]})"), ""},
      {graph_json(g + R"(,"nodes":{"1":[1]})"), ""},
      {graph_json(g + R"(,"nodes":{},"entry_point":[1])"),
       "invalid length 1, expected a tuple of size 2"},
      {graph_json(g + R"(,"nodes":{},"entry_point":[1,2,3])"),
       "invalid length 3, expected a tuple of size 2"},
      {R"({"field":"f","metric":"cosine","graph":{}})",
       "unknown variant `cosine`, expected one of `Cosine`, `L2`, `Dot`, `L1`"},
      {R"({"field":"f","version":-1,"graph":{}})", "invalid value: integer `-1`, expected u32"},
      {R"({"field":"f","m":1.0,"graph":{}})", "invalid type: floating point `1.0`, expected u64"},
  };
  for (const Case& c : cases) {
    std::string got = hnsw_refusal(c.text);
    EXPECT_NE(got, "") << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(got, c.message) << c.text;
    }
  }
}

TEST(SnapBtreeJson, WritesEveryKeyKindExactly) {
  SnapBtree rec;
  rec.collection_hash = kMax;
  rec.field = "f";
  // The keys cover each kind, and the entry for 1e16 has no ids to show that an empty id list is
  // still written.
  rec.entries = {{IndexKey::null(), {1}},
                 {IndexKey::boolean(true), {2, 3}},
                 {IndexKey::number(-2.5), {kMax}},
                 {IndexKey::number(1e16), {}},
                 {IndexKey::str("a\"b"), {4}}};
  std::string out;
  serialize_snap_btree(rec, out);
  EXPECT_EQ(out, R"({"collection_hash":18446744073709551615,"field":"f","entries":[["Null",[1]],)"
                 R"([{"Bool":true},[2,3]],[{"Number":-2.5},[18446744073709551615]],)"
                 R"([{"Number":1e+16},[]],[{"Str":"a\"b"},[4]]]})");
  EXPECT_EQ(btree_from(out), rec);
  EXPECT_EQ(btree_from(R"({"entries":[],"z":[[[]]],"field":"f","collection_hash":9})"),
            (SnapBtree{9, "f", {}}));
  EXPECT_EQ(btree_from(R"([9,"f",[[{"Str":"s"},[1]]]])"),
            (SnapBtree{9, "f", {{IndexKey::str("s"), {1}}}}));
}

TEST(SnapBtreeJson, IndexKeyFormsAndRefusals) {
  EXPECT_EQ(key_from(R"("Null")"), IndexKey::null());
  EXPECT_EQ(key_from(R"({"Null":null})"), IndexKey::null());
  EXPECT_EQ(key_from(R"({"Number":3})"), IndexKey::number(3.0));
  EXPECT_EQ(key_from(R"({"Bool":false})"), IndexKey::boolean(false));
  auto refused = [](std::string text) { return refusal([&] { key_from(text); }); };
  // A bare name is enough only for Null; the other kinds carry a value and need the object form.
  EXPECT_NE(refused(R"("Number")"), "");
  EXPECT_NE(refused(R"("Bool")"), "");
  EXPECT_EQ(refused(R"("Foo")"),
            "unknown variant `Foo`, expected one of `Null`, `Bool`, `Number`, `Str`");
  // A key object holds exactly one kind.
  EXPECT_NE(refused(R"({"Bool":true,"Str":"x"})"), "");
  EXPECT_NE(refused(R"({"Str":1})"), "");
  EXPECT_NE(refused(R"({"Null":0})"), "");
  EXPECT_NE(refused("5"), "");

  // There is no finish() here, so these refusals must come from reading the list itself.
  auto btree_refused = [](std::string text) {
    return refusal([&] {
      std::string list_text = "[" + text + "]";
      JsonReader r(list_text);
      (void)read_snap_btree(r);
    });
  };
  EXPECT_EQ(btree_refused(R"({"collection_hash":1,"entries":[]})"), "missing field `field`");
  EXPECT_EQ(btree_refused(R"({"collection_hash":1,"field":"f","entries":[["Null"]]})"),
            "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(btree_refused(R"({"collection_hash":1,"field":"f","entries":[],"field":"g"})"),
            "duplicate field `field`");
  EXPECT_EQ(btree_refused(R"([1,"f"])"),
            "invalid length 2, expected struct SnapBtree with 3 elements");
  EXPECT_NE(btree_refused(R"({"collection_hash":-1,"field":"f","entries":[]})"), "");
}

TEST(SnapIndexLists, NullIsNoneAndOtherValuesAreRefused) {
  // A null list and an empty list stay distinct: the first reads as no value, the second as a
  // present list of size zero.
  JsonReader a("null");
  EXPECT_FALSE(read_snap_hnsw(a).has_value());
  JsonReader b(" [ ] ");
  auto empty = read_snap_btree(b);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_NE(refusal([] {
              JsonReader r("{}");
              (void)read_snap_btree(r);
            }),
            "");
}

}  // namespace
}  // namespace qv
