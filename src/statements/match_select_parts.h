// The pieces the MATCH select runner's files share. A select passes through them in order:
//   1. bind_match_pattern (match_select_runner.cpp): the start set, the expansion, every
//      condition and filter function, giving named rows and the node each row ends on;
//   2. the WITH road (match_with.cpp) carries those rows through its stages, or the
//      projection road of the runner turns them into output objects;
//      A stage whose items aggregate folds its input as it is made: the first pattern's
//      bindings as ids (fold_with_stage, match_fold.cpp), a previous stage's extension row
//      by row; the patterns' documents hold only the members later stages read.
//      An aggregate select after WITH stages folds the last stage's rows as they are made
//      (RowFold, match_row_fold.cpp) instead of holding them;
//      Where every row after a stage goes into a fold, the stage keeps rows equal in all
//      they carry once, with the number of rows each stands for: the first pattern's walks
//      counted per carried node (or tuple of nodes), a later stage's rows merged as made;
//      Where nothing folds (a row select), the first pattern's walks are bound a part at a
//      time (stream_bound_pattern, or as ids by stream_pattern_matches when the first stage
//      carries nodes alone, each tuple's rows made once) and go through every stage and
//      out in walk order, so a LIMIT ends the walk, and a sort by a column under a LIMIT
//      cuts the rows as they come (RowsKept);
//   3. the runner's finishing stages: DISTINCT, order_rows_by_score (match_score_order.cpp)
//      or ORDER BY a column, LIMIT, hidden columns removed.
// SELECT graph takes export_match_graph (match_export.cpp) instead. Statement-layer only.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/result_row.h"
#include "exec/match_rows.h"
#include "query/match_query.h"
#include "query/match_row.h"
#include "query/score_expr.h"

namespace qv {

class Database;
struct MatchFilterScores;

// What an output of a folded MATCH aggregate select is: an accumulator's kind, or a value
// read from its group's first binding (Row). CountValue is COUNT(v.p).
enum class FoldKind : uint8_t { Count, Sum, Avg, Min, Max, Distinct, Row, CountValue };

// The kind of an output, and the expression a value aggregate (SUM, AVG, MIN, MAX, COUNT(v.p))
// reads (null for the other outputs).
FoldKind fold_kind(const OutputExpr& e);
const NumExpr* value_argument(const OutputExpr& e);

// Every accumulator takes a row's argument only when it gives a number (eval_num_counted and
// its kin): `count` is the number of rows taken (the rows themselves for COUNT(*)).
// The value an accumulator of `kind` (any but Row) gives, as grouping rows gives it: SUM of no
// number 0, AVG, MIN and MAX of none null, a sum, mean or bound that is not finite null.
JsonValue folded_value(FoldKind kind, double value, uint64_t count, size_t distinct);

// Named rows of a pattern, each with the node it started from and the node it ends on (the
// last hop's target, the start without hops).
struct BoundRows {
  std::vector<BindingRow> rows;  // empty when not projected
  std::vector<uint64_t> start_ids;
  std::vector<uint64_t> final_ids;
  std::vector<MatchRow> matches;  // kept only on request
  HeldBytes held;                 // what they hold, against the query's memory budget
};

struct PatternRowsOptions {
  std::optional<uint64_t> limit;  // only when nothing after the expansion drops a row
  bool hop_conditions = false;    // literal conditions on hop targets
  const MatchFilterScores* filters = nullptr;  // the filter functions, on each end node
  bool walked_edges = false;  // a variable-length hop's edge variable holds its edges
  bool project = true;        // build the named rows
  bool keep_matches = false;  // hand back the matches too, every node slug recorded
  // When given, the nodes' documents in the rows hold only these top-level members (for a
  // caller that reads no other member and never the document whole).
  const std::vector<std::string>* fields = nullptr;
};

// The rows of the pattern (q.start_var, q.hops, q.path_var) from the start ids. Applied
// here: labels, repeated variables, and what the options ask. Conditions on the start
// variable and on edge variables are the caller's.
BoundRows pattern_rows(const Database& db, std::span<const uint64_t> starts, const MatchQuery& q,
                       const PatternRowsOptions& how);

// The select's own pattern, bound from its start set, with every condition and filter
// function applied; at most `limit` rows.
BoundRows bind_match_pattern(const Database& db, const MatchQuery& q,
                             std::optional<uint64_t> limit);
// The same, the documents of a pattern with hops holding only `fields` (all members when
// null); the conditions' fields must be among them.
BoundRows bind_match_pattern(const Database& db, const MatchQuery& q,
                             std::optional<uint64_t> limit,
                             const std::vector<std::string>* fields);

// The rows bind_match_pattern(db, q, std::nullopt, fields) gives, in the same order,
// handed to `take` a part at a time as the expansion reaches them, so that what is held at
// once is one part and the expansion's own frontier; `take` may throw to stop the walk.
// Parts hold at least one row each.
void stream_bound_pattern(const Database& db, const MatchQuery& q,
                          const std::vector<std::string>* fields,
                          absl::FunctionRef<void(BoundRows&&)> take);

// The rows pattern_rows(db, starts, q, how) gives without a limit, in the same order, handed
// to `take` a part at a time as the expansion reaches them; `take` may throw to stop the walk.
void stream_pattern_rows(const Database& db, std::span<const uint64_t> starts,
                         const MatchQuery& q, const PatternRowsOptions& how,
                         absl::FunctionRef<void(BoundRows&&)> take);

// The matches whose rows stream_bound_pattern gives, in the same order, as ids: handed to
// `take` a part at a time, each one bound by bind_pattern_matches as that gives its row.
// False, with nothing handed on, where a row must be named to be tested (a condition on the
// start variable or an edge variable, or any on a pattern of one node) or the walks' paths
// are read.
bool stream_pattern_matches(const Database& db, const MatchQuery& q,
                            absl::FunctionRef<void(std::span<const MatchRow>)> take);
// The rows of matches stream_pattern_matches handed on, as bind_match_pattern names them.
BoundRows bind_pattern_matches(const Database& db, const MatchQuery& q,
                               std::vector<MatchRow> matches,
                               const std::vector<std::string>* fields);

// One output object over the rows an output stands for (one row, a group, or all rows).
JsonValue::Object project_match_outputs(std::span<const MatchOutput> outputs,
                                        std::span<const BindingRow> rows);

// Whether some output aggregates its rows (COUNT, COUNT DISTINCT, SUM, AVG, MIN, MAX).
bool has_aggregate_output(std::span<const MatchOutput> outputs);

// An edge variable of a variable-length hop, bound to the edges its walk took: an object
// holding, per property name met on those edges, the array of that property along the
// walk (null where an edge lacks it). Rows need their path slugs and segment ends.
void bind_walked_edges(const Database& db, std::span<const MatchRow> matches,
                       std::span<const HopPattern> hops, std::span<BindingRow> rows);

// A WITH item's expression built as another expression type, which names the same kinds
// (Prop, Lit, Add, Sub, Mul, Div); a bare name becomes what `name` makes of it.
template <class Expr, class Name>
Expr with_expr_as(const WithExpr& e, const Name& name) {
  return std::visit(
      [&](const auto& alt) -> Expr {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, WithExpr::Field>) {
          return typename Expr::Prop{alt.var, alt.field};
        } else if constexpr (std::is_same_v<Alt, WithExpr::Name>) {
          return name(alt);
        } else if constexpr (std::is_same_v<Alt, WithExpr::Number>) {
          return typename Expr::Lit{alt.value};
        } else {
          Expr left = with_expr_as<Expr>(*alt.left, name);
          Expr right = with_expr_as<Expr>(*alt.right, name);
          switch (alt.op) {
            case WithExpr::Op::Mul:
              return typename Expr::Mul{std::move(left), std::move(right)};
            case WithExpr::Op::Add:
              return typename Expr::Add{std::move(left), std::move(right)};
            case WithExpr::Op::Sub:
              return typename Expr::Sub{std::move(left), std::move(right)};
            case WithExpr::Op::Div:
              break;
          }
          return typename Expr::Div{std::move(left), std::move(right)};
        }
      },
      e.value);
}

// A WITH item's expression as the row expression it is evaluated by.
RowExpr with_row_expr(const WithExpr& e);

// The stable sort the runner gives the finished rows and how many of them it keeps after it:
// rows past that many in the sorted order can be let go as they are made, since a row made
// later is sorted after every row it ties with.
struct RowsKept {
  uint64_t count = 0;
  std::function<void(std::vector<ResultRow>&)> sort;
};

// The select's rows when it has WITH stages: the first pattern's rows carried through each
// stage, then the select's outputs. Each row's id is the node its last pattern ended on,
// 0 when an aggregate made it. With `kept`, rows past its count in its order may be left out.
std::vector<ResultRow> run_with_road(const Database& db, const MatchQuery& q,
                                     const RowsKept* kept = nullptr);

// The grouped or aggregate outputs of a select over named rows handed in one at a time (the
// WITH road's last rows, as its last stage makes them): one set of accumulators per group
// and the group's first row, groups in first-seen order, instead of the rows. The
// accumulators follow the grouping of rows exactly (SUM and AVG add in row order from -0.0,
// MIN and MAX pass NaN over, COUNT DISTINCT keys values as write_value_key does); outputs
// that aggregate nothing are read from the group's first row by project_match_outputs. What
// it holds (groups, first rows, distinct keys by their bytes) counts against the budget.
class RowFold {
 public:
  explicit RowFold(const MatchQuery& q);
  ~RowFold();
  RowFold(const RowFold&) = delete;
  RowFold& operator=(const RowFold&) = delete;

  // `weight` alike rows at once: COUNT adds it, SUM and AVG add the number that many times.
  void add(const BindingRow& row, uint64_t weight = 1);
  // One row per group (one without GROUP BY, also over no row), ids 0.
  std::vector<ResultRow> finish();

 private:
  struct Accumulator {
    double value = 0.0;
    uint64_t count = 0;
    absl::flat_hash_set<std::string> distinct;
    NumberExtreme extreme;  // MIN and MAX
  };
  struct Group;
  const MatchQuery& q_;
  std::vector<Accumulator> initial_;
  absl::flat_hash_map<std::string, size_t> index_;
  std::vector<Group> groups_;
  std::string key_;
  HeldBytes held_;
};

// The node a score order scores when its expression names a variable: the row member
// holding that variable's document. Empty: the node each row's id names.
struct ScoredNode {
  std::string_view member;
  std::string_view variable;
};

// Sorts the rows stably by the score of the node each row's id names (id 0: node 0 with a
// null document), or of the document in `node.member`; NaN compares equal to every score,
// and rows whose node has no score (no vector for a vector leaf) come after all others in
// either direction. A row without a node document in `node.member` is refused.
void order_rows_by_score(const Database& db, const ScoreExpr& expr, bool ascending,
                         std::vector<ResultRow>& rows, const ScoredNode& node = {});

// SELECT graph: every node and edge on the matched paths, as one row
// {"edges": [...], "nodes": [...]}.
std::vector<ResultRow> export_match_graph(const Database& db, const MatchQuery& q);

}  // namespace qv
