// SelectQuery: the parsed form of one read query, what the SELECT parser returns and the
// query-statement runner consumes. A collection SELECT arrives already compiled into a Step
// pipeline; the graph forms arrive as records the runner and the MATCH executor interpret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "query/case_expr.h"
#include "query/match_query.h"
#include "query/step.h"

namespace qv {

// A quantified condition on the nodes of a SHORTEST path: NODES(path) … field op value.
struct PathPredicate {
  enum class Quantifier : uint8_t { Any = 0, All = 1, None = 2, Single = 3 };
  Quantifier quantifier = Quantifier::Any;
  std::string path;
  std::string field;
  JsonValue value;
  CmpOp op = CmpOp::Eq;
  bool operator==(const PathPredicate&) const = default;
};

struct ShortestPathQuery {
  std::optional<uint64_t> limit;
  std::string start;  // slug of the start node
  std::string end;    // slug of the end node
  std::string start_var;
  std::string end_var;
  std::vector<MatchOutput> outputs;
  std::vector<PathPredicate> predicates;
  std::optional<std::string> path_var;
  std::optional<std::string> order_key;
  bool ascending = true;
  bool operator==(const ShortestPathQuery&) const = default;
};

// One FROM item of a multi-FROM join.
struct JoinItem {
  struct Pattern {
    MatchQuery query;
    bool operator==(const Pattern&) const = default;
  };
  struct Shortest {
    ShortestPathQuery query;
    bool operator==(const Shortest&) const = default;
  };
  struct Collection {
    std::string alias;
    uint64_t collection = 0;  // SeaHash of the collection name
    bool operator==(const Collection&) const = default;
  };
  std::variant<Pattern, Shortest, Collection> value;
  bool operator==(const JoinItem&) const = default;
};

struct MultiFromJoin {
  std::optional<uint64_t> limit;
  std::vector<JoinItem> items;
  std::vector<MatchOutput> outputs;
  std::vector<MatchCondition> conditions;
  std::optional<std::string> order_key;
  bool ascending = true;
  bool operator==(const MultiFromJoin&) const = default;
};

struct SelectQuery {
  struct PipelineForm {
    Pipeline steps;
    bool operator==(const PipelineForm&) const = default;
  };
  struct Match {
    MatchQuery query;
    bool operator==(const Match&) const = default;
  };
  struct MatchUnion {
    std::vector<MatchQuery> arms;  // two or more, text order
    // The ORDER BY and LIMIT written after the last arm, which apply to the union: the key
    // is an output column's name.
    std::optional<std::string> order_key;
    bool ascending = true;
    std::optional<uint64_t> limit;
    bool operator==(const MatchUnion&) const = default;
  };
  struct ShortestPath {
    ShortestPathQuery query;
    bool operator==(const ShortestPath&) const = default;
  };
  using Join = MultiFromJoin;
  std::variant<PipelineForm, Match, MatchUnion, ShortestPath, Join> value;
  bool operator==(const SelectQuery&) const = default;
};

}  // namespace qv
