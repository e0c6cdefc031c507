// MatchQuery: the parsed form of one graph SELECT (SELECT … FROM MATCH …) and the records
// inside it. The MATCH parsers in sql/ build them; the query-statement runner and the MATCH
// select executor read them. They live here, below both, so that the executor never
// depends on the parser. Plain owned values: nothing refers back to tokens or parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "query/case_expr.h"
#include "query/graph_expr.h"
#include "query/score_expr.h"

namespace qv {

// How a pattern chooses its start nodes.
struct StartSpec {
  enum class Kind : uint8_t { SingleNode, CollectionNodes, AllNodes, NodeList };
  Kind kind = Kind::AllNodes;
  uint64_t hash = 0;  // the node id (SingleNode) or the collection hash (CollectionNodes)
  std::vector<uint64_t> ids{};  // NodeList: the named nodes' ids, in text order, each once
  // SingleNode and NodeList of a key lookup in a collection ("<collection>/<key>" slugs):
  // the collection's hash. The start is then the collection's members with that key, under
  // whatever slug they are filed, and no node that is not a member. 0: the ids as they are.
  uint64_t member_of = 0;
  bool operator==(const StartSpec&) const = default;
};

// One parenthesised node pattern as written.
struct NodePattern {
  std::optional<std::string> variable;
  std::optional<std::string> label;
  std::vector<std::pair<std::string, JsonValue>> properties;  // text order, repeats kept
  bool operator==(const NodePattern&) const = default;
};

// One hop and the node it reaches.
struct HopPattern {
  std::string target;  // the target's variable, or "__anon_hop<i>"
  std::optional<std::string> edge_var;
  std::optional<std::string> target_label;
  uint64_t edge_type = 0;  // SeaHash of the type name; 0 = any type
  uint32_t min_hops = 1;
  uint32_t max_hops = 1;
  bool backward = false;
  bool undirected = false;
  bool operator==(const HopPattern&) const = default;
};

// The value side of a condition: a literal, or a name of the incoming WITH row.
struct MatchValue {
  struct RowRef {
    std::string name;
    bool operator==(const RowRef&) const = default;
  };
  std::variant<JsonValue, RowRef> value;
  bool is_literal() const { return value.index() == 0; }
  const JsonValue* literal() const { return std::get_if<JsonValue>(&value); }
  bool operator==(const MatchValue&) const = default;
};

// One conjunct var.field op value.
struct MatchCondition {
  std::string var;
  std::string field;
  MatchValue value;
  CmpOp op = CmpOp::Eq;
  bool operator==(const MatchCondition&) const = default;
};

// One select item with its output name; `expr` is the graph-select expression of the
// query model (its 22 kinds are OutputExpr's alternatives, in the same order).
struct MatchOutput {
  OutputExpr expr;
  std::string alias;
  bool operator==(const MatchOutput&) const = default;
};

// A filter function of a MATCH WHERE clause.
struct MatchFilter {
  struct Bm25 {
    std::string field;
    std::string query;
    CmpOp op = CmpOp::Gt;
    double threshold = 0.0;
    bool operator==(const Bm25&) const = default;
  };
  struct DWithin {
    double lat = 0.0;
    double lon = 0.0;
    double metres = 0.0;
    bool operator==(const DWithin&) const = default;
  };
  std::variant<Bm25, DWithin> value;
  bool operator==(const MatchFilter&) const = default;
};

// The expression of a WITH item: an owned tree.
struct WithExpr {
  struct Field {
    std::string var, field;
    bool operator==(const Field&) const = default;
  };
  struct Name {
    std::string name;
    bool operator==(const Name&) const = default;
  };
  struct Number {
    double value = 0.0;
    bool operator==(const Number&) const = default;
  };
  enum class Op : uint8_t { Mul, Add, Sub, Div };
  struct Binary {
    Op op = Op::Add;
    std::shared_ptr<const WithExpr> left, right;  // never null
    bool operator==(const Binary& o) const {
      return op == o.op && *left == *o.left && *right == *o.right;
    }
  };
  std::variant<Field, Name, Number, Binary> value;
  bool operator==(const WithExpr&) const = default;
};

enum class WithAgg : uint8_t { Plain = 0, Sum = 1, Avg = 2, Min = 3, Max = 4, Count = 5 };

struct WithItem {
  WithAgg agg = WithAgg::Plain;
  std::optional<WithExpr> expr;  // absent for Count
  std::string alias;
  bool operator==(const WithItem&) const = default;
};

struct WithStage {
  StartSpec start;
  std::vector<WithItem> items;
  std::vector<HopPattern> hops;
  std::vector<MatchCondition> conditions;
  std::optional<std::string> start_var;
  bool operator==(const WithStage&) const = default;
};

// The single ORDER BY key of a MATCH select.
struct MatchOrder {
  struct Key {
    std::string key;  // "var.field" or one name
    bool ascending = true;
    bool operator==(const Key&) const = default;
  };
  struct Score {
    ScoreExpr expr;
    bool ascending = true;
    // The variable whose node the expression scores, when it names one (`a.emb`); without
    // one, the node each row ends on. `reads_end` when a field is named without a variable.
    std::optional<std::string> var;
    bool reads_end = true;
    bool operator==(const Score&) const = default;
  };
  std::variant<Key, Score> value;
  bool operator==(const MatchOrder&) const = default;
};

struct MatchQuery {
  bool distinct = false;
  bool graph = false;  // SELECT graph FROM MATCH …; outputs is then empty
  std::vector<MatchOutput> outputs;
  std::optional<std::string> path_var;
  std::optional<std::string> start_var;
  StartSpec start;
  std::vector<HopPattern> hops;
  std::vector<MatchCondition> conditions;
  std::vector<MatchFilter> filters;
  std::optional<std::vector<WithStage>> with_stages;  // never an empty list
  std::optional<std::vector<std::pair<std::string, std::string>>> group_by;  // (var, field)
  std::optional<MatchOrder> order_by;
  std::optional<uint64_t> limit;
  bool operator==(const MatchQuery&) const = default;
};

}  // namespace qv
