/*
 * Checks the readers that turn a graph pattern into records: a node in parentheses, the chain of
 * hops after it, and the choice of start nodes made from the first node. The chain reader goes on
 * where the node reader stopped, so both are called in that order on one Parser. Property maps on
 * hops and their targets come back as conditions beside the hops, tied to them by variable name.
 * Records are compared as JSON, and errors mostly as the kind followed by the message.
 */
#include "sql/match_pattern.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "query/match_query_json.h"
#include "match_test_util.h"

namespace qv {
namespace {

using test::error_of;
using test::params_of;
using test::parser_for;
using test::with_names;

// Properties are written as a list of pairs, not as an object, so that order and repeated keys
// stay visible: {k: 1, k: 2,} gives [["k",1],["k",2]]. Variable, label and keys are put in without
// escaping, so a row whose names hold a quote or a backslash would not give valid JSON.
std::string node_json(const NodePattern& n) {
  std::string out = "{\"variable\":";
  out += n.variable ? test::cat({"\"", *n.variable, "\""}) : "null";
  out += ",\"label\":";
  out += n.label ? test::cat({"\"", *n.label, "\""}) : "null";
  out += ",\"properties\":[";
  for (size_t i = 0; i < n.properties.size(); ++i) {
    if (i) out += ",";
    out += test::cat({"[\"", n.properties[i].first, "\",", write_json_value(n.properties[i].second), "]"});
  }
  return out + "]}";
}

// The hops and conditions of a chain written after a first node, as JSON.
std::string chain_json(std::string_view pattern) {
  Parser p = parser_for(pattern);
  // The first node is read only to move the parser to the first hop; its record is dropped.
  parse_node_pattern(p);
  HopChain c = parse_hop_chain(p);
  EXPECT_TRUE(p.at_end()) << pattern;
  std::string out = "{\"hops\":[";
  for (size_t i = 0; i < c.hops.size(); ++i) {
    if (i) out += ",";
    write_hop_pattern_json(c.hops[i], out);
  }
  out += "],\"conditions\":[";
  for (size_t i = 0; i < c.conditions.size(); ++i) {
    if (i) out += ",";
    write_match_condition_json(c.conditions[i], out);
  }
  // The rows expect an edge type as # and its name, such as #KNOWS, and a hop without a type as a
  // bare 0.
  return with_names(out + "]}", {"KNOWS", "knows", "in"});
}

// One hop's JSON, with the field list that changes from row to row.
std::string hop(std::string_view target, std::string_view edge_var, std::string_view label,
                std::string_view type, int min, int max, bool back, bool undirected) {
  // Only target gets its quotes here. The variable and label arguments go in as they are, so a
  // caller passes either null or text that already has quotes, and type is written without quotes.
  return test::cat({"{\"target\":\"", target, "\",\"edge_var\":", edge_var, ",\"target_label\":",
                    label, ",\"edge_type\":", type, ",\"min_hops\":", std::to_string(min),
                    ",\"max_hops\":", std::to_string(max), ",\"backward\":", back ? "true" : "false",
                    ",\"undirected\":", undirected ? "true" : "false", "}"});
}

TEST(NodePatternTest, Forms) {
  // The comma between map entries may be missing, and one may follow the last entry. A slug with a
  // slash stands in the variable's place, whether written out or given as $1. The label Order
  // shows that a keyword can be a label and comes out in small letters.
  const std::pair<const char*, const char*> cases[] = {
      {"()", R"({"variable":null,"label":null,"properties":[]})"},
      {"(a:people {name: 'Ali', age: 30})",
       R"({"variable":"a","label":"people","properties":[["name","Ali"],["age",30]]})"},
      {"(a:people {name: 'Ali' age: 30})",
       R"({"variable":"a","label":"people","properties":[["name","Ali"],["age",30]]})"},
      {"(:people)", R"({"variable":null,"label":"people","properties":[]})"},
      {"(students/ali)", R"({"variable":"students/ali","label":null,"properties":[]})"},
      {"('a b':Order)", R"({"variable":"a b","label":"order","properties":[]})"},
      {"(a {k: 1, k: 2,})", R"({"variable":"a","label":null,"properties":[["k",1],["k",2]]})"},
      {"({})", R"({"variable":null,"label":null,"properties":[]})"},
      {"($1)", R"({"variable":"students/ali","label":null,"properties":[]})"},
  };
  for (const auto& [sql, want] : cases) {
    Parser p = parser_for(sql, params_of(R"(["students/ali"])"));
    EXPECT_EQ(node_json(parse_node_pattern(p)), want) << sql;
    EXPECT_TRUE(p.at_end()) << sql;
  }
}

TEST(NodePatternTest, Errors) {
  // A keyword is not accepted as the variable of a node, so (select) fails where the closing
  // parenthesis is expected. Text that ends inside a node gives UnexpectedEnd and says what was
  // still needed.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"($1)", "[7]", "ParamType: parameter $1: expected string"},
      {"($1)", "[]", "ParamOutOfRange: parameter $1 out of range (only 0 parameter(s) provided)"},
      // A parameter is a whole slug: nothing may follow it.
      {"($1:people)", R"(["x"])", "Expected: expected ), got `Colon`"},
      {"(a:people:x)", "[]", "Expected: expected ), got `Colon`"},
      {"(select)", "[]", "Expected: expected ), got `Kw(Select)`"},
      {"a", "[]", "Expected: expected (, got `Ident(\"a\")`"},
      {"(a {k 1})", "[]", "Expected: expected :, got `Num(1.0)`"},
      {"(a {k", "[]", "UnexpectedEnd: unexpected end of input, expected :"},
      {"(a {k: 1", "[]", "UnexpectedEnd: unexpected end of input, expected }"},
      {"(a {k: x})", "[]", "Expected: expected value, got `Ident(\"x\")`"},
      {"(a", "[]", "UnexpectedEnd: unexpected end of input, expected )"},
  };
  for (const auto& [sql, params, want] : cases) {
    EXPECT_EQ(error_of(sql, [](Parser& p) { parse_node_pattern(p); }, params), want) << sql;
  }
}

TEST(HopChainTest, DirectionsRangesAndNames) {
  // A single number sets both ends, so *3 is 3 to 3. A bare * or {} means one hop, as if no range
  // were written. In braces a missing lower end becomes 1 and a missing upper end the maximum:
  // {2,} is 2 to 100000 and {,4} is 1 to 4. Braces after the arrow replace a range in the
  // brackets, so *2 followed by {5} gives 5 to 5. A hop with no arrowhead is undirected and not
  // backward.
  const std::pair<const char*, std::string> cases[] = {
      {"(a)-[:KNOWS*2..4]->(b)", hop("b", "null", "null", "#KNOWS", 2, 4, false, false)},
      {"(a)-[:KNOWS*3]->(b)", hop("b", "null", "null", "#KNOWS", 3, 3, false, false)},
      {"(a)-[:KNOWS*]->(b)", hop("b", "null", "null", "#KNOWS", 1, 1, false, false)},
      {"(a)-[:KNOWS*0..100000]->(b)", hop("b", "null", "null", "#KNOWS", 0, 100000, false, false)},
      {"(a)-[:KNOWS]->{1,3}(b)", hop("b", "null", "null", "#KNOWS", 1, 3, false, false)},
      {"(a)-->{2,}(b)", hop("b", "null", "null", "0", 2, 100000, false, false)},
      {"(a)-->{,4}(b)", hop("b", "null", "null", "0", 1, 4, false, false)},
      {"(a)-->{}(b)", hop("b", "null", "null", "0", 1, 1, false, false)},
      {"(a)-->{,}(b)", hop("b", "null", "null", "0", 1, 100000, false, false)},
      {"(a)-[:KNOWS*2]->{5}(b)", hop("b", "null", "null", "#KNOWS", 5, 5, false, false)},
      {"(a)<-[:KNOWS]-(b)", hop("b", "null", "null", "#KNOWS", 1, 1, true, false)},
      {"(a)-[:KNOWS]-(b)", hop("b", "null", "null", "#KNOWS", 1, 1, false, true)},
      {"(a)<--(b:people)", hop("b", "null", "\"people\"", "0", 1, 1, true, false)},
      {"(a)-[e:KNOWS]->()", hop("__anon_hop0", "\"e\"", "null", "#KNOWS", 1, 1, false, false)},
      // A keyword is a name in small letters here too.
      {"(a)-[in:KNOWS]->(b)", hop("b", "\"in\"", "null", "#KNOWS", 1, 1, false, false)},
      {"(a)-[:in]->(b)", hop("b", "null", "null", "#in", 1, 1, false, false)},
      {"(a)-[]->(b)", hop("b", "null", "null", "0", 1, 1, false, false)},
  };
  for (const auto& [sql, want] : cases) {
    EXPECT_EQ(chain_json(sql), test::cat({"{\"hops\":[", want, "],\"conditions\":[]}"})) << sql;
  }
}

// An edge gets a generated variable only when a map needs one to refer to. The first hop has a map
// and becomes __anon_edge0; the second has none, so its edge_var stays null although its target is
// named __anon_hop1.
TEST(HopChainTest, GeneratedNamesAndMapConditions) {
  // Targets without a variable and edges with a map but no variable are named by the hop's
  // index; the target's map comes before the edge's.
  EXPECT_EQ(chain_json("(a)-[{since: 2020}]->(b {x: 1})-->()-[e {w: 2}]-(c)"),
            test::cat({"{\"hops\":[", hop("b", "\"__anon_edge0\"", "null", "0", 1, 1, false, false),
                       ",", hop("__anon_hop1", "null", "null", "0", 1, 1, false, false), ",",
                       hop("c", "\"e\"", "null", "0", 1, 1, false, true),
                       R"(],"conditions":[{"var":"b","field":"x","value":{"Literal":1},"op":"Eq"},)"
                R"({"var":"__anon_edge0","field":"since","value":{"Literal":2020},"op":"Eq"},)"
                R"({"var":"e","field":"w","value":{"Literal":2},"op":"Eq"}]})"}));
  // The readers do not check repeated variables.
  EXPECT_EQ(chain_json("(a)-->(b)-->(a)"),
            test::cat({"{\"hops\":[", hop("b", "null", "null", "0", 1, 1, false, false), ",",
                       hop("a", "null", "null", "0", 1, 1, false, false), "],\"conditions\":[]}"}));
}

TEST(HopChainTest, NoHopConsumesNothing) {
  Parser p = parser_for("(a) WHERE");
  parse_node_pattern(p);
  // Taken after the node, so the comparison below covers the chain reader alone: with no hop to
  // read, WHERE must still be the next token for the caller.
  const size_t at = p.pos();
  HopChain c = parse_hop_chain(p);
  EXPECT_TRUE(c.hops.empty());
  EXPECT_EQ(p.pos(), at);
}

TEST(HopChainTest, Errors) {
  // Both range forms share the depth limit and the order check: 100001 is one over the maximum,
  // and 5..2 and {3,1} are refused because the lower end is above the upper. A parameter of -5 is
  // clamped to 0, so the message speaks of max 0. Where the text ends inside a hop, the error is
  // Expected with Eof, not the UnexpectedEnd of the node table.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"(a)<-[:KNOWS]->(b)", "[]",
       "Expected: expected -, got `Arrow (expected `-` to close backward `<-[…]-` hop)`"},
      {"(a)-[:KNOWS](b)", "[]",
       "Expected: expected -> or -, got `LParen (expected `->` for a directed hop or `-` for an "
       "undirected `-[…]-` hop)`"},
      {"(a)-(b)", "[]", "Expected: expected [ or `->` to close `-->`, got `LParen`"},
      {"(a)<-(b)", "[]", "Expected: expected [ or `-` to close `<--`, got `LParen`"},
      {"(a)-", "[]", "Expected: expected [ or `->` to close `-->`, got `Eof`"},
      {"(a)-[:KNOWS*0..100001]->(b)", "[]",
       "InvalidValue: invalid value: graph hop depth exceeds the maximum (100000)"},
      {"(a)-[:KNOWS*5..2]->(b)", "[]", "InvalidValue: invalid value: graph hop range invalid: min 5 > max 2"},
      {"(a)-->{3,1}(b)", "[]", "InvalidValue: invalid value: graph hop range invalid: min 3 > max 1"},
      {"(a)-->{99999999999}(b)", "[]",
       "InvalidValue: invalid value: graph hop depth exceeds the maximum (100000)"},
      // Hop counts are clamped before conversion; NaN is beyond any bound.
      {"(a)-[*1..$1]->(b)", "[-5]", "InvalidValue: invalid value: graph hop range invalid: min 1 > max 0"},
      {"(a)-[*1..$1]->(b)", "[\"x\"]", "ParamType: parameter $1: expected number"},
      {"(a)-->{1 2}(b)", "[]", "Expected: expected }, got `Num(2.0)`"},
      {"(a)-->{1", "[]", "Expected: expected }, got `Eof`"},
      // Tokens the bracket cannot hold are refused, not skipped.
      {"(a)-[:KNOWS OR LIKES]->(b)", "[]", "Expected: expected ], got `Kw(Or)`"},
      {"(a)-[e:KNOWS WHERE e.w > 1]->(b)", "[]", "Expected: expected ], got `Kw(Where)`"},
      {"(a)-[e:KNOWS some other words]->(b)", "[]", "Expected: expected ], got `Ident(\"some\")`"},
      {"(a)-[:KNOWS {w 1}]->(b)", "[]", "Expected: expected :, got `Num(1.0)`"},
      {"(a)-[:KNOWS {w", "[]", "Expected: expected :, got `Eof`"},
      {"(a)-[:]->(b)", "[]", "Expected: expected identifier, got `RBracket`"},
  };
  for (const auto& [sql, params, want] : cases) {
    // Every row starts with a valid (a), so the error comes from the hop chain and not from the
    // first node.
    EXPECT_EQ(error_of(
                  sql,
                  [](Parser& p) {
                    parse_node_pattern(p);
                    parse_hop_chain(p);
                  },
                  params),
              want)
        << sql;
  }
}

// NaN compares false with every number, so a plain "greater than the maximum" test would let it
// through to the integer conversion. It has to end in the same message as a depth that is too
// large.
TEST(HopChainTest, NanParameterGivesTheDepthMessage) {
  // JSON has no NaN; a parameter built in code can carry one.
  Parser p(tokenize("(a)-[*1..$1]->(b)"), {JsonValue::from_f64(std::nan(""))});
  auto err = test::query_error_of([&] {
    parse_node_pattern(p);
    parse_hop_chain(p);
  });
  // The error must be present before its message is read on the next line.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "invalid value: graph hop depth exceeds the maximum (100000)");
}

TEST(StartNodeTest, MapFiltersTheStartNodes) {
  // Variable alone: one node by slug; a label: the collection; neither: everything.
  EXPECT_EQ(resolve_start_node(NodePattern{"ali", {}, {}}).start, test::single("ali"));
  // With a label present the variable is just a name, so "a" does not pick a node here as "ali"
  // does above.
  EXPECT_EQ(resolve_start_node(NodePattern{"a", "people", {}}).start, test::collection("people"));
  EXPECT_EQ(resolve_start_node(NodePattern{}).start, StartSpec{});

  // Three map entries give two conditions. The string _key moves into the start and picks ali
  // within people, while name and the numeric _key stay behind as conditions in the order written.
  Parser p = parser_for("(:people {name: 'Ali', _key: 'ali', _key: 7})");
  StartNode s = resolve_start_node(parse_node_pattern(p));
  // The node has no variable, so it gets a generated one that its conditions can refer to.
  EXPECT_EQ(s.var, "__anon_start");
  EXPECT_EQ(s.start, test::keyed("people", "ali"));
  // Both conditions are indexed below, so a wrong count has to end the test first.
  ASSERT_EQ(s.conditions.size(), 2u);
  std::string out;
  write_match_condition_json(s.conditions[0], out);
  out += ",";
  write_match_condition_json(s.conditions[1], out);
  // A non-string key stays a condition (it matches nothing) rather than vanishing.
  EXPECT_EQ(out,
            R"({"var":"__anon_start","field":"name","value":{"Literal":"Ali"},"op":"Eq"},)"
            R"({"var":"__anon_start","field":"_key","value":{"Literal":7},"op":"Eq"})");
}

}  // namespace
}  // namespace qv
