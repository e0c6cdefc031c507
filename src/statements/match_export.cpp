/*
 * Exports what a MATCH reaches as a single row: an object with an array of nodes and an array of
 * edges. The start nodes are filtered and cut to the LIMIT first. A pattern without hops then
 * exports those starts alone, while one with hops is expanded by pattern_rows and each match's
 * path is split back into hops to find its edges. Both roads feed one GraphAccumulator, which
 * drops repeats.
 */
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "common/seahash.h"
#include "core/database.h"
#include "exec/match_expand.h"
#include "exec/match_filter.h"
#include "exec/query_statement.h"
#include "statements/match_select_parts.h"
#include "statements/match_select_runner.h"

namespace qv {

namespace {

// Nodes and edges in the order first met, each once.
class GraphAccumulator {
 public:
  explicit GraphAccumulator(const Database& db) : db_(db) {}

  // The first slash splits the slug: "a/b/c" gives collection "a" and key "b/c", and a slug
  // without one gives an empty collection. A node without a readable document is still listed,
  // with a null payload.
  void add_node(const std::string& slug) {
    if (!slugs_.insert(slug).second) return;
    const size_t slash = slug.find('/');
    JsonValue::Object node;
    const bool bare = slash == std::string::npos;
    node.insert_or_assign("collection", JsonValue::string(bare ? "" : slug.substr(0, slash)));
    node.insert_or_assign("key", JsonValue::string(bare ? slug : slug.substr(slash + 1)));
    std::optional<JsonValue> doc = db_.node_payload(seahash(slug));
    node.insert_or_assign("payload", doc ? std::move(*doc) : JsonValue());
    node.insert_or_assign("slug", JsonValue::string(slug));
    nodes_.push_back(JsonValue::object(std::move(node)));
  }

  // Two edges are the same when from, type and to agree; whatever else a later one carries is
  // dropped. The set copies the three strings before `rel` is moved away.
  void add_edge(PathRelationship rel) {
    if (!edges_seen_.emplace(rel.from, rel.type, rel.to).second) return;
    edges_.push_back(relationship_json(std::move(rel)));
  }

  // Moves both arrays out, so it is called once, last.
  ResultRow finish() {
    JsonValue::Object graph;
    graph.insert_or_assign("edges", JsonValue::array(std::move(edges_)));
    graph.insert_or_assign("nodes", JsonValue::array(std::move(nodes_)));
    return ResultRow{"", JsonValue::object(std::move(graph)), 0};
  }

 private:
  const Database& db_;
  absl::flat_hash_set<std::string> slugs_;
  JsonValue::Array nodes_;
  absl::flat_hash_set<std::tuple<std::string, std::string, std::string>> edges_seen_;
  JsonValue::Array edges_;
};

}  // namespace

std::vector<ResultRow> export_match_graph(const Database& db, const MatchQuery& q) {
  std::vector<uint64_t> starts = start_node_ids(db, q.start);
  // The start filter comes before LIMIT, which counts start nodes, not paths.
  std::vector<MatchCondition> on_start;
  std::vector<MatchCondition> on_bound;  // start (again) and edge variables, on the bound row
  NameSet hop_targets;
  for (const HopPattern& h : q.hops) hop_targets.insert(h.target);
  // Conditions on hop targets enter neither list unless the target is also the start's name; they
  // are left to pattern_rows.
  for (const MatchCondition& c : q.conditions) {
    const bool is_start = q.start_var && c.var == *q.start_var;
    if (is_start) on_start.push_back(c);
    if (!hop_targets.contains(c.var) && !is_start) on_bound.push_back(c);
  }
  if (!on_start.empty()) {
    std::erase_if(starts, [&](uint64_t id) {
      std::optional<BindingRow> row = node_payload_for_id(db, q.start_var, id);
      return !row || !join_where_holds(on_start, *row);
    });
  }
  // LIMIT 2 over starts 5, 8, 9 keeps 5 and 8, however many paths leave them.
  if (q.limit && starts.size() > *q.limit) starts.resize(*q.limit);

  const MatchFilterScores scores = prepare_match_filters(db, q.filters);
  GraphAccumulator graph(db);
  if (q.hops.empty()) {
    for (uint64_t id : starts) {
      NodeRef node = db.node(id);
      if (node && match_filters_hold(db, q.filters, scores, id)) graph.add_node(node->slug);
    }
    return {graph.finish()};
  }

  PatternRowsOptions how;
  how.hop_conditions = true;
  // Only a pointer is handed over, so `scores` must outlive the call to pattern_rows.
  how.filters = &scores;
  how.walked_edges = match_uses_path_variable(q);
  how.project = !on_bound.empty();
  how.keep_matches = true;
  BoundRows bound = pattern_rows(db, starts, q, how);
  for (size_t r = 0; r < bound.matches.size(); ++r) {
    // bound.rows is read only when projection was asked for, and row r then belongs to match r.
    if (how.project && !join_where_holds(on_bound, bound.rows[r])) continue;
    const MatchRow& m = bound.matches[r];
    charge_match_work(m.path_slugs.size());
    for (const std::string& slug : m.path_slugs) graph.add_node(slug);
    // A path of n slugs has n - 1 steps; the test keeps an empty path from wrapping below zero.
    const size_t pairs = m.path_slugs.empty() ? 0 : m.path_slugs.size() - 1;
    size_t c = 0;
    for (size_t k = 0; k < q.hops.size(); ++k) {
      // With slugs A, B, C, D and segment ends {2, 3}, hop 0 covers A-B and B-C and hop 1 covers
      // C-D. A hop without a recorded end takes one step. The cap below keeps i + 1 inside the
      // path.
      size_t e = k < m.segment_ends.size() ? m.segment_ends[k] : c + 1;
      e = std::min(e, pairs);
      for (size_t i = c; i < e; ++i) {
        graph.add_edge(match_edges_between(db, m.path_slugs[i], m.path_slugs[i + 1], q.hops[k]));
      }
      c = e;
    }
  }
  return {graph.finish()};
}

}  // namespace qv
