/*
 * Checks how edge metadata is numbered, stored and read back, in memory and in a file, and how
 * edges are added and removed. A push hands out the next slot number, which an edge then carries
 * as its link to the stored JSON. Numbers and booleans can go to per-type columns indexed by the
 * same slot: split_numeric_attrs picks them, index_edge_numeric_meta writes them, and field_value
 * falls back to the stored object when the column has nothing.
 */
#include "storage/edge_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and removes it with its contents, so it is declared before
// the store that works inside it.
class EdgeDir {
 public:
  EdgeDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv_edges_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~EdgeDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file() const { return path_ + "/edge_meta.bin"; }
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::string path_;
};

// Gives an absent value its own marker, so that a missing slot and a stored JSON null stay apart
// in the checks.
std::string text(const std::optional<JsonValue>& v) {
  return v ? write_json_value(*v) : std::string("<none>");
}

TEST(EdgeMetaStore, InMemoryNumbersCopiesAndBounds) {
  EdgeMetaStore s;
  EXPECT_EQ(s.push(parse_json(R"({"a":1})")), 0u);
  EXPECT_EQ(s.push(JsonValue()), 1u);
  EXPECT_EQ(s.push(parse_json("[2]")), 2u);
  std::optional<JsonValue> got = s.get(0);
  got->as_object().insert_or_assign("b", JsonValue::from_u64(2));
  EXPECT_EQ(text(s.get(0)), R"({"a":1})");  // a copy
  EXPECT_EQ(text(s.get(1)), "null");
  s.set(2, parse_json("true"));
  s.set(3, parse_json("false"));  // beyond the count: dropped
  EXPECT_EQ(text(s.get(2)), "true");
  EXPECT_EQ(s.size(), 3u);
  // 3 is the first number past the three slots. The last case has 1, an existing slot, in its low
  // bits and must still find nothing.
  for (uint32_t n : {3u, kNoEdgeMeta, kTopologyMetaBit, kTopologyMetaBit | 1u}) {
    EXPECT_FALSE(s.get(n)) << n;
  }
}

TEST(EdgeMetaStore, FileFormAppendsCompactTextsAndTruncatesAtOpen) {
  EdgeDir dir;
  { std::ofstream(dir.file()) << "stale bytes of an earlier open"; }
  Adjacency adj = EdgeMetaStore::open(dir.path());
  EdgeMetaStore& s = adj.meta;
  EXPECT_TRUE(s.file_backed());
  EXPECT_EQ(s.file_len(), 0u);
  EXPECT_EQ(dir.contents(), "");

  EXPECT_EQ(s.push(parse_json(R"({ "b" : [1, 2.0], "a" : "x" })")), 0u);
  EXPECT_EQ(s.push(parse_json("null")), 1u);
  // Texts lie end to end with no separator, 21 bytes and then 4. Keys come out sorted, and 2.0
  // keeps its fraction.
  EXPECT_EQ(dir.contents(), R"({"a":"x","b":[1,2.0]})"
                            "null");
  // A set appends too: the old null stays in the file, and slot 1 now leads to the 7.
  s.set(1, parse_json("7"));
  s.set(5, parse_json("[]"));  // no slot refers to it, but the text is written
  EXPECT_EQ(dir.contents(), R"({"a":"x","b":[1,2.0]})"
                            "null7[]");
  EXPECT_EQ(s.file_len(), dir.contents().size());
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(text(s.get(0)), R"({"a":"x","b":[1,2.0]})");
  EXPECT_EQ(text(s.get(1)), "7");
  EXPECT_FALSE(s.get(2));
  EXPECT_FALSE(s.get(kNoEdgeMeta));

  // After the remap the texts so far come from the map; later ones by positional reads.
  s.remap();
  EXPECT_EQ(s.mapped_len(), s.file_len());
  uint32_t late = s.push(parse_json(R"({"late":true})"));
  // 28 bytes are mapped and this text adds 13, so the late slot lies wholly past the end of the
  // map.
  EXPECT_GT(s.file_len(), s.mapped_len());
  EXPECT_EQ(text(s.get(late)), R"({"late":true})");
  EXPECT_EQ(text(s.get(0)), R"({"a":"x","b":[1,2.0]})");
}

TEST(EdgeMetaStore, FileFormKeepsTextsLongerThanSixteenBitLengths) {
  EdgeDir dir;
  Adjacency adj = EdgeMetaStore::open(dir.path());
  std::string big(70000, 'z');
  JsonValue::Object o;
  o.insert_or_assign("s", JsonValue::string(big));
  uint32_t n = adj.meta.push(JsonValue::object(std::move(o)));
  std::optional<JsonValue> back = adj.meta.get(n);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get("s")->as_string(), big);
}

TEST(EdgeMetaStore, OpenFailsForAMissingDirectory) {
  EXPECT_THROW(EdgeMetaStore::open("/nonexistent/dir/for/edges"), IoError);
}

TEST(MetaColumn, ValueConversion) {
  struct Case {
    double x;
    bool is_bool;
    const char* want;
  };
  // Whole values come back as integers below 2^53; at 2^53, where a double stops telling
  // neighbouring integers apart, the value stays a float. NaN means no value in both kinds of
  // column, and a boolean column takes 7.0 as true.
  const Case cases[] = {
      {3.0, false, "3"},
      {-4.0, false, "-4"},
      {2.5, false, "2.5"},
      {0.0, false, "0"},
      {9007199254740992.0, false, "9007199254740992.0"},
      {1e300, false, "1e+300"},
      {std::nan(""), false, "<none>"},
      {INFINITY, false, "<none>"},
      {-INFINITY, false, "<none>"},
      {1.0, true, "true"},
      {7.0, true, "true"},
      {0.0, true, "false"},
      {std::nan(""), true, "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(meta_column_value(c.x, c.is_bool)), c.want) << c.x << " " << c.is_bool;
  }
  MetaColumn col{{1.0, std::nan("")}, false};
  EXPECT_EQ(text(col.value_at(0)), "1");
  EXPECT_FALSE(col.value_at(1));
  EXPECT_FALSE(col.value_at(2));
  auto entry = col.entry_at(0, "w");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first, "w");
}

TEST(EdgeMetaStore, ColumnsAndFieldValue) {
  Adjacency adj;
  uint32_t n0 = adj.meta.push(parse_json(R"({"w":"json","s":"x"})"));
  uint32_t n1 = adj.meta.push(JsonValue());
  std::vector<NumericAttr> attrs = {{"ok", true, true, 0.0}, {"w", false, false, 2.0}};
  // Slot 1 is indexed before slot 0, so the new columns get length 2 with NaN filling the gap.
  index_edge_numeric_meta(adj, 9, n1, attrs);
  const MetaColumn& ok = adj.meta_columns[9]["ok"];
  EXPECT_TRUE(ok.is_bool);
  ASSERT_EQ(ok.values.size(), 2u);
  EXPECT_TRUE(std::isnan(ok.values[0]));
  // The column's kind is fixed by its first attribute; a value of the other kind is never
  // stored as that kind.
  std::vector<NumericAttr> later = {{"ok", false, false, 5.0}};
  index_edge_numeric_meta(adj, 9, n0, later);
  EXPECT_FALSE(EdgeMetaStore::field_value(adj, 9, n0, "ok"));
  EXPECT_EQ(text(EdgeMetaStore::field_value(adj, 9, n1, "w")), "2");
  // NaN in the column falls back to the stored object.
  EXPECT_EQ(text(EdgeMetaStore::field_value(adj, 9, n0, "w")), R"("json")");
  EXPECT_EQ(text(EdgeMetaStore::field_value(adj, 9, n0, "s")), R"("x")");
  EXPECT_FALSE(EdgeMetaStore::field_value(adj, 9, n1, "s"));
  EXPECT_FALSE(EdgeMetaStore::field_value(adj, 8, n1, "w"));  // another type's columns
}

TEST(SplitNumericAttrs, NumbersAndBooleansLeaveTheRest) {
  Adjacency adj;
  auto [attrs, rest] = split_numeric_attrs(
      adj, 9, parse_json(R"({"b":true,"n":-3,"f":1.5,"s":"x","z":null,"a":[1]})").as_object());
  // Members are visited in key order, not text order, so the columns' share is b, f, n.
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].name, "b");
  EXPECT_TRUE(attrs[0].is_bool && attrs[0].bool_value);
  EXPECT_EQ(attrs[1].name, "f");
  EXPECT_EQ(attrs[1].number, 1.5);
  EXPECT_EQ(attrs[2].number, -3.0);
  ASSERT_TRUE(rest);
  EXPECT_EQ(write_json_value(JsonValue::object(*rest)), R"({"a":[1],"s":"x","z":null})");
  EXPECT_FALSE(split_numeric_attrs(adj, 9, parse_json(R"({"w":1})").as_object()).second);
}

TEST(SplitNumericAttrs, ValuesAColumnWouldAlterStayInTheRest) {
  Adjacency adj;
  std::vector<NumericAttr> first = {{"flag", true, true, 0.0}, {"num", false, false, 1.0}};
  index_edge_numeric_meta(adj, 9, adj.meta.push(JsonValue()), first);
  struct Case {
    const char* member;
    bool to_column;
  };
  // A member stays in the rest when its kind differs from the column's or a double would alter it:
  // 2^53 as an integer would return as a float, and -0.0 would lose its sign. 0.0 is taken
  // although it reads back as 0.
  const Case cases[] = {
      {R"({"flag":false})", true},
      {R"({"flag":0})", false},
      {R"({"num":true})", false},
      {R"({"num":-9007199254740991})", true},
      {R"({"num":9007199254740992})", false},
      {R"({"num":-9223372036854775808})", false},
      {R"({"num":18446744073709551615})", false},
      {R"({"num":1e300})", true},
      {R"({"num":-0.0})", false},
      {R"({"num":0.0})", true},
      // Another type's column of the same name does not decide.
      {R"({"other":true})", true},
  };
  for (const Case& c : cases) {
    auto [attrs, rest] = split_numeric_attrs(adj, 9, parse_json(c.member).as_object());
    EXPECT_EQ(attrs.size(), c.to_column ? 1u : 0u) << c.member;
    EXPECT_EQ(rest.has_value(), !c.to_column) << c.member;
    if (rest) EXPECT_EQ(write_json_value(JsonValue::object(*rest)), c.member);
  }
  // Kinds are fixed per type: type 8 has no num column yet, so a boolean may go to one there.
  auto [attrs, rest] = split_numeric_attrs(adj, 8, parse_json(R"({"num":true})").as_object());
  EXPECT_EQ(attrs.size(), 1u);
}

TEST(Adjacency, AddRemoveAndKeyedEntries) {
  Adjacency adj;
  adj.add_edge(1, 2, 7, "t");
  adj.add_edge(1, 2, 7, "t");
  adj.append_edge(1, 3, 7, 0);
  adj.append_edge(1, 2, 7, 1);
  adj.key_index[{1, 7, 100}] = 0;  // the keyed edge to 3
  adj.key_index[{1, 7, 101}] = 1;  // the keyed edge to 2
  adj.add_edge(2, 2, 8, "loop");
  EXPECT_EQ(adj.edge_count(), 5u);
  // Matches source, target and type whatever the metadata: the two plain edges and the one
  // numbered 1, whose key entry goes with it.
  EXPECT_EQ(adj.remove_edge(1, 2, 7), 3u);
  EXPECT_EQ(adj.forward[1], (std::vector<Edge>{{3, 7, 0}}));
  EXPECT_EQ(adj.reverse[2], (std::vector<Edge>{{2, 8, kNoEdgeMeta}}));
  EXPECT_EQ(adj.key_index.size(), 1u);
  EXPECT_TRUE(adj.key_index.contains(EdgeKey{1, 7, 100}));
  EXPECT_EQ(adj.remove_edge(5, 6, 7), 0u);
  EXPECT_EQ(*adj.type_name(7), "t");

  // The cleanup of a removed node: its lists go, and the peers' entries pointing at it.
  adj.add_edge(3, 1, 7, "t");
  // Node 3 has one edge in and one out by now, so both lists of node 1 must lose an entry.
  adj.drop_node(3);
  EXPECT_FALSE(adj.forward.contains(3));
  EXPECT_FALSE(adj.reverse.contains(3));
  EXPECT_TRUE(adj.forward[1].empty());
  EXPECT_TRUE(adj.reverse[1].empty());
  adj.drop_node(2);  // a self-loop goes with its node
  EXPECT_EQ(adj.edge_count(), 0u);
  EXPECT_EQ(adj.key_index.size(), 1u);  // keyed entries stay
}

TEST(CompactEdgeList, RangesOutsideTheRecordsAreNoList) {
  CompactEdgeList c;
  c.records = {{1, 2, 3}, {4, 5, 6}};
  // Pairs are a start and a count. {5, 0} starts past the end but asks for nothing, so it is an
  // empty list; {1, 2} would end at 3 with two records, so it is none.
  c.index[10] = {0, 2};
  c.index[11] = {5, 0};
  c.index[12] = {1, 2};
  // UINT64_MAX + 1 wraps to 0, so a check on the sum of start and count alone would accept this
  // range.
  c.index[13] = {UINT64_MAX, 1};
  EXPECT_EQ(c.find(10)->size(), 2u);
  EXPECT_TRUE(c.find(11)->empty());
  EXPECT_FALSE(c.find(12));
  EXPECT_FALSE(c.find(13));
  EXPECT_FALSE(c.find(99));
}

}  // namespace
}  // namespace qv
