/*
 * Answers a SelectQuery according to its form. A pipeline only has its steps moved into the
 * CompiledQuery, for the query runner to execute later; MATCH, unions of MATCH, SHORTEST and joins
 * are run at once and leave finished rows there. MATCH selects go through a function held in a
 * process-wide slot, so it has to be installed before the first of them runs. SHORTEST and
 * shortest_path_row share one breadth-first search, and unions run their arms through the same
 * MATCH entry and merge the rows here. The ordering helpers sort stably and cut to a LIMIT only
 * after sorting.
 */
#include "exec/query_statement.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "common/errors.h"
#include "common/json_writer.h"
#include "common/overloaded.h"
#include "common/seahash.h"
#include "core/database.h"
#include "exec/graph_vector_uses.h"
#include "exec/join_runner.h"
#include "exec/match_expand.h"
#include "exec/query_budget.h"
#include "exec/vector_columns.h"
#include "query/merge_sort.h"
#include "query/query_error.h"
#include "query/value_compare.h"

namespace qv {

namespace {

CompiledQuery answer_query_statement(const Database& db, SelectQuery query);

// The language guards only the construction of this static, on the first call. Replacing the
// services later takes no lock, so installation must not overlap with queries that read them.
MatchServices& services_slot() {
  static MatchServices services;
  return services;
}

uint64_t& join_cap_slot() {
  static uint64_t cap = kDefaultJoinRowCap;
  return cap;
}

// Runs plain MATCH selects and also each arm of a union, so both get the vector checks before the
// installed runner starts. An empty slot is reported as a query error instead of calling an empty
// function.
std::vector<ResultRow> run_match_select(const Database& db, const MatchQuery& q) {
  const MatchServices& s = match_services();
  if (!s.run_match_select) {
    throw QueryError::invalid_value("MATCH selects need the MATCH select runner, not installed");
  }
  check_graph_vector_uses(db, q);
  return s.run_match_select(db, q);
}

// ---- SHORTEST

std::optional<std::string> slug_of_id(const Database& db, uint64_t id) {
  NodeRef n = db.node(id);
  if (!n) return std::nullopt;
  return n->slug;
}

// Asks the adjacency's names first, then the topology's two parallel lists, where the name at
// position i belongs to the hash at position i; the loop stops at the shorter list. A type known
// to neither gives nothing, which path_object writes as null.
std::optional<std::string> type_name_of(const Database& db, uint64_t type_hash) {
  if (const std::string* name = db.adjacency.type_name(type_hash)) return *name;
  if (db.topology) {
    const auto& hashes = db.topology->edge_type_hashes();
    const auto& names = db.topology->dict_edge_types();
    for (size_t i = 0; i < hashes.size() && i < names.size(); ++i) {
      if (hashes[i] == type_hash) return names[i];
    }
  }
  return std::nullopt;
}

// A found path holds one more node than edges. A path from a node to itself is one node and no
// edges, so nodes is never empty and front() and back() may be the same node.
struct FoundPath {
  std::vector<uint64_t> nodes;  // start first
  std::vector<Edge> edges;      // edges[i] leads from nodes[i] to nodes[i + 1]
};

// The existence test and the one search both routes share: a missing endpoint (the start's
// first) is the query's error, which names it and hints at the collection; nothing when no
// directed path leads from start to end.
std::optional<FoundPath> find_shortest_path(const Database& db, const ShortestPathQuery& q) {
  // Node ids are the hashes of slugs, so the endpoints are looked up without any search by name.
  uint64_t start = seahash(q.start);
  uint64_t end = seahash(q.end);
  if (!db.node(start)) {
    throw IoError(IoErrorKind::InvalidInput,
                  fmt::format("MATCH SHORTEST: start node '{}' not found \u2014 did you specify the "
                              "collection? e.g. ({}:collection)",
                              q.start, q.start_var));
  }
  if (!db.node(end)) {
    throw IoError(IoErrorKind::InvalidInput,
                  fmt::format("MATCH SHORTEST: end node '{}' not found \u2014 did you specify the "
                              "collection? e.g. ({}:collection)",
                              q.end, q.end_var));
  }
  FoundPath path;
  // Needed as a case of its own: the search enters the start as already reached, so no edge could
  // arrive at it again and a path to itself would never be found.
  if (start == end) {
    path.nodes.push_back(start);
    return path;
  }
  // Breadth-first over out-edges of any type; each reached node remembers how it was
  // reached, so the first arrival at the end is a path with the fewest hops.
  absl::flat_hash_map<uint64_t, std::pair<uint64_t, Edge>> came_from;
  // The start is entered as its own predecessor, which keeps cycles from reaching it again. Its
  // empty edge is never read, because the walk back stops at the start.
  came_from.try_emplace(start, start, Edge{});
  std::deque<uint64_t> queue{start};
  while (!queue.empty()) {
    uint64_t at = queue.front();
    queue.pop_front();
    std::optional<EdgeList> edges = db.adjacent_edges(at);
    if (!edges) continue;
    for (const Edge& e : edges->edges()) {
      // The first arrival at a node wins and later ones are dropped, so each node is queued at
      // most once and cycles end. Of several edges between the same two nodes, the one listed
      // first is kept.
      if (!came_from.try_emplace(e.peer, at, e).second) continue;
      // Tested when the end is discovered, not when it leaves the queue, which spares expanding
      // the rest of the level before it.
      if (e.peer == end) {
        // Follows the predecessors back from the end. For A to B to C it collects nodes C, B and
        // edges B-C, A-B, then adds A; reversing both lists gives A, B, C and A-B, B-C, so
        // edges[i] again leads out of nodes[i].
        for (uint64_t n = end; n != start;) {
          const auto& [prev, edge] = came_from.at(n);
          path.nodes.push_back(n);
          path.edges.push_back(edge);
          n = prev;
        }
        path.nodes.push_back(start);
        std::reverse(path.nodes.begin(), path.nodes.end());
        std::reverse(path.edges.begin(), path.edges.end());
        return path;
      }
      queue.push_back(e.peer);
    }
  }
  return std::nullopt;
}

// Builds the value a path variable is bound to. A node whose slug can't be found becomes null
// instead of being left out, so the nodes keep their positions and relationship i still joins
// nodes i and i + 1.
JsonValue path_object(const Database& db, const FoundPath& p) {
  JsonValue::Array nodes;
  for (uint64_t id : p.nodes) {
    std::optional<std::string> slug = slug_of_id(db, id);
    nodes.push_back(slug ? JsonValue::string(std::move(*slug)) : JsonValue());
  }
  JsonValue::Array rels;
  for (size_t i = 0; i < p.edges.size(); ++i) {
    const Edge& e = p.edges[i];
    JsonValue::Object r;
    std::optional<std::string> from = slug_of_id(db, p.nodes[i]);
    std::optional<std::string> to = slug_of_id(db, p.nodes[i + 1]);
    r.insert_or_assign("from", from ? JsonValue::string(std::move(*from)) : JsonValue());
    r.insert_or_assign("to", to ? JsonValue::string(std::move(*to)) : JsonValue());
    std::optional<std::string> type = type_name_of(db, e.type_hash);
    r.insert_or_assign("type", type ? JsonValue::string(std::move(*type)) : JsonValue());
    // An edge without metadata gets no "attrs" member at all, unlike an unknown type, which is
    // present as null.
    if (std::optional<JsonValue> meta = db.edge_metadata(e)) {
      r.insert_or_assign("attrs", std::move(*meta));
    }
    rels.push_back(JsonValue::object(std::move(r)));
  }
  JsonValue::Object o;
  o.insert_or_assign("length", JsonValue::from_u64(p.edges.size()));
  o.insert_or_assign("nodes", JsonValue::array(std::move(nodes)));
  o.insert_or_assign("relationships", JsonValue::array(std::move(rels)));
  return JsonValue::object(std::move(o));
}

// Binds the endpoints' documents with their vectors attached, and the path object only if the
// query names the path. An endpoint without a payload leaves its variable unbound.
BindingRow path_binding_row(const Database& db, const ShortestPathQuery& q, const FoundPath& p) {
  BindingRow row;
  if (std::optional<JsonValue> d = db.node_payload(p.nodes.front())) {
    attach_node_vectors(db, p.nodes.front(), *d);
    row[q.start_var] = std::move(*d);
  }
  if (std::optional<JsonValue> d = db.node_payload(p.nodes.back())) {
    attach_node_vectors(db, p.nodes.back(), *d);
    row[q.end_var] = std::move(*d);
  }
  if (q.path_var) row[*q.path_var] = path_object(db, p);
  return row;
}

// The part of a slug after its first '/', as the document's own "_key" member holds it.
std::string_view key_of_slug(std::string_view slug) {
  // Only the first slash splits: "people/ann/2" gives "ann/2", and a slug without a slash is
  // returned whole. The view borrows the caller's bytes.
  size_t slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

// Outputs that need no document: the path's length, and _key or _id of an endpoint.
bool shortest_fast_outputs(const ShortestPathQuery& q) {
  // Predicates read the documents of the path's nodes, so a single one rules the shortcut out.
  if (!q.predicates.empty()) return false;
  for (const MatchOutput& o : q.outputs) {
    if (const auto* a = std::get_if<OutputExpr::PathAttr>(&o.expr.value)) {
      if (!q.path_var || a->var != *q.path_var || a->attr != OutputExpr::PathAttribute::Length) {
        return false;
      }
    } else if (const auto* p = std::get_if<OutputExpr::Prop>(&o.expr.value)) {
      // run_shortest relies on these refusals: once they pass, it takes every path attribute for
      // the length and every property for _key or _id of an endpoint without checking again.
      if (p->var != q.start_var && p->var != q.end_var) return false;
      if (p->prop != "_key" && p->prop != "_id") return false;
    } else {
      return false;
    }
  }
  return true;
}

// Collects one test result per node of the path, then lets the quantifier judge the count. With
// results true, false, true the count is 2 of 3, so Any holds while All, None and Single fail. If
// the path isn't bound there are no results, and only None holds.
bool predicate_holds(const Database& db, const PathPredicate& pred, const BindingRow& row) {
  std::vector<bool> tests;
  auto it = row.find(pred.path);
  if (it != row.end() && it->second.is_object()) {
    const JsonValue* nodes = it->second.as_object().find("nodes");
    if (nodes != nullptr && nodes->is_array()) {
      for (const JsonValue& n : nodes->as_array()) {
        std::optional<std::string> slug = value_as_text(n);
        // A node written as null, having no slug, adds no result, whereas one whose document is
        // missing counts as a failed test and so defeats All.
        if (!slug) continue;
        std::optional<JsonValue> doc = db.node_payload(seahash(*slug));
        if (!doc) {
          tests.push_back(false);
          continue;
        }
        const JsonValue* member = doc->is_object() ? doc->as_object().find(pred.field) : nullptr;
        // A field the document lacks is compared as JSON null, leaving the outcome to the
        // operator.
        static const JsonValue kNull;
        tests.push_back(eval_comparison(member ? *member : kNull, pred.op, pred.value));
      }
    }
  }
  size_t yes = 0;
  for (bool t : tests) yes += t ? 1 : 0;
  switch (pred.quantifier) {
    case PathPredicate::Quantifier::Any:
      return yes > 0;
    case PathPredicate::Quantifier::All:
      // No results at all refuse the path instead of passing it for want of a counterexample.
      return !tests.empty() && yes == tests.size();
    case PathPredicate::Quantifier::None:
      return yes == 0;
    case PathPredicate::Quantifier::Single:
      return yes == 1;
  }
  return false;
}

// Gives at most one row: none when no path exists or a predicate refuses the one found. With a
// single row the ordering has no effect, and of the limits only 0 changes anything.
std::vector<ResultRow> run_shortest(const Database& db, const ShortestPathQuery& q) {
  std::optional<FoundPath> path = find_shortest_path(db, q);
  if (!path) return {};
  JsonValue::Object o;
  if (shortest_fast_outputs(q)) {
    for (const MatchOutput& out : q.outputs) {
      if (std::holds_alternative<OutputExpr::PathAttr>(out.expr.value)) {
        o.insert_or_assign(out.alias, JsonValue::from_u64(path->edges.size()));
        continue;
      }
      const auto& p = std::get<OutputExpr::Prop>(out.expr.value);
      // The slug as the query wrote it serves as the answer without reading a document, since the
      // search has already shown that the endpoint exists.
      std::string_view slug = p.var == q.start_var ? q.start : q.end;
      o.insert_or_assign(out.alias, JsonValue::string(std::string(
                                        p.prop == "_id" ? slug : key_of_slug(slug))));
    }
  } else {
    BindingRow row = path_binding_row(db, q, *path);
    for (const PathPredicate& pred : q.predicates) {
      if (!predicate_holds(db, pred, row)) return {};
    }
    for (const MatchOutput& out : q.outputs) {
      o.insert_or_assign(out.alias, eval_sql_expr(out.expr, std::span<const RowMap>(&row, 1)));
    }
  }
  std::vector<JsonValue> values;
  values.push_back(JsonValue::object(std::move(o)));
  return order_limit_rows(std::move(values), q.order_key, q.ascending, q.limit);
}

// ---- UNION

// Whether an arm's rows can be thinned to its distinct rows before the union sees them,
// giving the union the same rows: neither a LIMIT nor an ORDER BY of the arm decides which
// repeat comes first, and no column is left out of the distinct key ("__" members are).
bool arm_thins_alone(const MatchQuery& arm) {
  // Thinning first would change what a LIMIT keeps: rows A, A, B with LIMIT 2 give the union just
  // A, but thinned first they would give A and B.
  if (arm.limit || arm.order_by) return false;
  return std::none_of(arm.outputs.begin(), arm.outputs.end(),
                      [](const MatchOutput& o) { return o.alias.starts_with("__"); });
}

std::vector<ResultRow> run_union(const Database& db, const SelectQuery::MatchUnion& u) {
  std::vector<ResultRow> out;
  // Shared by all arms, so a row repeated in a later arm is dropped too and the first one seen
  // keeps its place.
  absl::flat_hash_set<std::string> seen;
  HeldBytes held;  // the union's rows and their keys
  std::string key;
  for (const MatchQuery& arm : u.arms) {
    // Each arm keeps only its distinct rows as it reads them (run_match_select's DISTINCT
    // roads), rather than a row per binding, where that gives the union the same rows.
    std::vector<ResultRow> rows;
    if (!arm.distinct && arm_thins_alone(arm)) {
      // The arm is copied because the union is only read here; setting the flag must not alter the
      // query.
      MatchQuery distinct = arm;
      distinct.distinct = true;
      rows = run_match_select(db, std::move(distinct));
    } else {
      rows = run_match_select(db, arm);
    }
    for (ResultRow& row : rows) {
      // Tagged, so that a slug never meets a payload text of the same bytes.
      key.clear();
      if (row.payload) {
        key.push_back('p');
        write_row_key(*row.payload, key);
      } else {
        key.push_back('s');
        key += row.slug;
      }
      if (!seen.insert(key).second) continue;
      // Counted only for rows that are kept, and before the move below, which would leave no
      // payload or slug to measure.
      held.add(approx_set_entry_bytes(key) + sizeof(ResultRow) +
               (row.payload ? approx_bytes(*row.payload) : 0) + row.slug.capacity());
      out.push_back(std::move(row));
    }
  }
  if (u.order_key) {
    const std::string& k = *u.order_key;
    auto member = [&](const ResultRow& r) -> const JsonValue* {
      return r.payload && r.payload->is_object() ? r.payload->as_object().find(k) : nullptr;
    };
    // Negating the comparison, instead of reversing the result, keeps equal rows in arm order for
    // descending sorts as well.
    stable_merge_sort(out, [&](const ResultRow& a, const ResultRow& b) {
      const int c = static_cast<int>(order_json_values(member(a), member(b)));
      return u.ascending ? c : -c;
    });
  }
  // Cut last, so the limit counts distinct rows in their final order.
  if (u.limit && out.size() > *u.limit) out.resize(static_cast<size_t>(*u.limit));
  return out;
}

}  // namespace

void install_match_services(MatchServices services) { services_slot() = std::move(services); }
const MatchServices& match_services() { return services_slot(); }

void set_join_row_cap(uint64_t cap) { join_cap_slot() = cap; }
uint64_t join_row_cap() { return join_cap_slot(); }

// Only an allocation failure is translated here; query and input errors raised by the individual
// forms pass through unchanged.
CompiledQuery execute_query_statement(const Database& db, SelectQuery query) {
  try {
    return answer_query_statement(db, std::move(query));
  } catch (const std::bad_alloc&) {
    // A graph query that meets the end of memory past the heap reserve is refused like one
    // past its budget: everything it held is released as the error unwinds.
    throw_query_out_of_memory();
  }
}

namespace {

// Whether rows is set tells run_query_plan what remains to be done: a pipeline leaves it unset,
// while the other forms set it even when they found nothing, so an empty answer isn't run again.
CompiledQuery answer_query_statement(const Database& db, SelectQuery query) {
  CompiledQuery out;
  out.database = &db;
  std::visit(Overloaded{
                 [&](SelectQuery::PipelineForm& p) { out.steps = std::move(p.steps); },
                 [&](SelectQuery::Match& m) {
                   // Opened before the run and closed when this branch ends, so the budget covers
                   // everything the select holds while it works.
                   MatchBudgetScope budget;
                   out.rows = run_match_select(db, m.query);
                 },
                 [&](SelectQuery::MatchUnion& u) {
                   // Every arm draws on the one budget of the query.
                   MatchBudgetScope budget;
                   out.rows = run_union(db, u);
                 },
                 [&](SelectQuery::ShortestPath& s) { out.rows = run_shortest(db, s.query); },
                 [&](SelectQuery::Join& j) {
                   MatchBudgetScope budget;
                   out.rows = run_join(db, j);
                 },
             },
             query.value);
  return out;
}

}  // namespace

// ---- ordering

Ordering compare_rows_by_key(const JsonValue& a, const JsonValue& b, std::string_view key) {
  // A row that isn't an object is treated like one lacking the member: both reach the comparison
  // as a null pointer.
  const JsonValue* va = a.is_object() ? a.as_object().find(key) : nullptr;
  const JsonValue* vb = b.is_object() ? b.as_object().find(key) : nullptr;
  return order_json_values(va, vb);
}

void sort_rows_by_key(std::vector<JsonValue>& rows, std::string_view key, bool ascending) {
  stable_merge_sort(rows, [&](const JsonValue& a, const JsonValue& b) {
    int c = static_cast<int>(compare_rows_by_key(a, b, key));
    return ascending ? c : -c;
  });
}

void sort_strings(std::vector<std::string>& items) {
  // Compares bytes, not language order or numeric value: "Z" comes before "a", and "10" before
  // "9".
  stable_merge_sort(items, [](const std::string& a, const std::string& b) { return a.compare(b); });
}

std::vector<ResultRow> order_limit_rows(std::vector<JsonValue> values,
                                        const std::optional<std::string>& order_key,
                                        bool ascending, std::optional<uint64_t> limit) {
  // Sorting has to precede the cut: values 3, 1, 2 ascending with a limit of 2 give 1, 2, where
  // cutting first would give 1, 3. Without an order key the values keep the order they came in.
  if (order_key && values.size() >= 2) sort_rows_by_key(values, *order_key, ascending);
  if (limit && values.size() > *limit) values.resize(*limit);
  std::vector<ResultRow> rows;
  rows.reserve(values.size());
  for (JsonValue& v : values) rows.push_back(ResultRow{std::string(), std::move(v), 0});
  return rows;
}

// ---- small services

std::optional<std::string> value_as_text(const JsonValue& v) {
  // Numbers, booleans and null are not converted; only a JSON string has text here.
  if (!v.is_string()) return std::nullopt;
  return v.as_string();
}

// Members without a payload are skipped, so the result can be shorter than the member list and its
// positions don't match the ids.
std::vector<BindingRow> collection_binding_rows(const Database& db, std::string_view alias,
                                                std::span<const uint64_t> members) {
  std::vector<BindingRow> out;
  out.reserve(members.size());
  for (uint64_t id : members) {
    std::optional<JsonValue> doc = db.node_payload(id);
    if (!doc) continue;
    attach_node_vectors(db, id, *doc);
    BindingRow row;
    row.emplace(std::string(alias), std::move(*doc));
    out.push_back(std::move(row));
  }
  return out;
}

// All conditions must hold, and an empty list accepts the row. An unbound variable or a missing
// field refuses the row whatever the operator is, unlike predicate_holds, which compares a missing
// field as null; a null that is stored does reach the operator.
bool join_where_holds(std::span<const MatchCondition> conditions, const BindingRow& row) {
  for (const MatchCondition& c : conditions) {
    const JsonValue* literal = c.value.literal();
    if (literal == nullptr) continue;  // a reference to a WITH row: joins have none
    auto it = row.find(c.var);
    if (it == row.end() || !it->second.is_object()) return false;
    const JsonValue* v = it->second.as_object().find(c.field);
    if (v == nullptr || !eval_cmp_op(c.op, *v, *literal)) return false;
  }
  return true;
}

// Gives the bindings alone: the query's predicates, outputs, order and limit are not applied. No
// path gives nothing, but a missing endpoint still throws.
std::optional<BindingRow> shortest_path_row(const Database& db, const ShortestPathQuery& q) {
  std::optional<FoundPath> path = find_shortest_path(db, q);
  if (!path) return std::nullopt;
  return path_binding_row(db, q, *path);
}

}  // namespace qv
