#include "exec/join_runner.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "common/overloaded.h"
#include "core/database.h"
#include "exec/graph_vector_uses.h"
#include "exec/query_budget.h"
#include "exec/vector_columns.h"
#include "query/query_error.h"

namespace qv {

namespace {

// The hidden member a join orders by when its key is no output; never shown.
constexpr std::string_view kHiddenOrderKey = "__order_key__";

// The top-level members of each variable that a join's outputs and conditions read. A
// variable read whole (a bare name) is in `whole`; `known` is false when an output reads
// in a way this does not follow, and then every document is kept whole.
struct MembersRead {
  bool known = true;
  absl::flat_hash_map<std::string, std::vector<std::string>> members;
  absl::flat_hash_set<std::string> whole;

  void add(const std::string& var, const std::string& prop) {
    if (prop == "*") {
      whole.insert(var);
      return;
    }
    std::vector<std::string>& m = members[var];
    if (std::find(m.begin(), m.end(), prop) == m.end()) m.push_back(prop);
  }
  void add(const NumExpr& e) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          if constexpr (std::is_same_v<Alt, NumExpr::Prop>) {
            add(alt.var, alt.prop);
          } else if constexpr (requires { alt.left; }) {
            add(*alt.left);
            add(*alt.right);
          }
        },
        e.value());
  }
};

MembersRead join_members_read(const MultiFromJoin& j) {
  MembersRead r;
  for (const MatchOutput& m : j.outputs) {
    std::visit(Overloaded{
                   [&](const OutputExpr::Prop& p) { r.add(p.var, p.prop); },
                   [&](const OutputExpr::Var& v) { r.whole.insert(v.var); },
                   [&](const OutputExpr::CountDistinct& d) { r.add(d.var, d.prop); },
                   [&](const OutputExpr::Count&) {},
                   [&](const OutputExpr::Sum& a) { r.add(a.expr); },
                   [&](const OutputExpr::Avg& a) { r.add(a.expr); },
                   [&](const OutputExpr::Min& a) { r.add(a.expr); },
                   [&](const OutputExpr::Max& a) { r.add(a.expr); },
                   [&](const OutputExpr::CountValue& a) { r.add(a.expr); },
                   [&](const auto&) { r.known = false; },
               },
               m.expr.value);
  }
  for (const MatchCondition& c : j.conditions) r.add(c.var, c.field);
  return r;
}

// Walks a collection item's documents as rows, narrowed by the item's conditions: each row
// holds only the members `fields` names of its document when `trim` is set (a join that
// reads nothing else of them), else the whole document. One row lives at a time.
void walk_collection(const Database& db, const JoinItem::Collection& c, bool trim,
                     std::span<const std::string> fields,
                     std::span<const MatchCondition> conditions, const JoinRowSink& sink) {
  const std::vector<uint64_t> members =
      db.collection_members(c.collection).value_or(std::vector<uint64_t>{});
  BindingRow row;
  for (uint64_t id : members) {
    std::optional<JsonValue> doc = db.node_payload(id);
    if (!doc) continue;
    attach_node_vectors(db, id, *doc);
    row.clear();
    if (trim && doc->is_object()) {
      JsonValue::Object kept;
      for (const std::string& f : fields) {
        if (const JsonValue* v = doc->as_object().find(f)) kept.insert_or_assign(f, *v);
      }
      row.emplace(c.alias, JsonValue::object(std::move(kept)));
    } else {
      row.emplace(c.alias, std::move(*doc));
    }
    if (!conditions.empty() && !join_where_holds(conditions, row)) continue;
    if (!sink(row)) return;
  }
}

JoinFold& fold_slot() {
  static JoinFold fold;
  return fold;
}

std::vector<BindingRow> join_item_rows(const Database& db, const JoinItem& item) {
  return std::visit(
      Overloaded{
          [&](const JoinItem::Pattern& p) -> std::vector<BindingRow> {
            const MatchServices& s = match_services();
            if (!s.run_pattern) {
              throw QueryError::invalid_value(
                  "pattern FROM items need the MATCH expansion, not installed");
            }
            return s.run_pattern(db, p.query);
          },
          [&](const JoinItem::Shortest& s) -> std::vector<BindingRow> {
            std::optional<BindingRow> row = shortest_path_row(db, s.query);
            if (!row) return {};
            return {std::move(*row)};
          },
          [&](const JoinItem::Collection& c) -> std::vector<BindingRow> {
            std::vector<uint64_t> members =
                db.collection_members(c.collection).value_or(std::vector<uint64_t>{});
            return collection_binding_rows(db, c.alias, members);
          },
      },
      item.value);
}

// An output of a combined row. A bare variable (property "*") is its whole bound value:
// the document, or the edge's metadata.
JsonValue join_output(const OutputExpr& e, const BindingRow& row) {
  if (const auto* p = std::get_if<OutputExpr::Prop>(&e.value); p != nullptr && p->prop == "*") {
    auto it = row.find(p->var);
    return it == row.end() ? JsonValue() : it->second;
  }
  return eval_sql_expr(e, std::span<const RowMap>(&row, 1));
}

// The names an item's rows bind.
std::vector<std::string_view> join_item_names(const JoinItem& item) {
  std::vector<std::string_view> names;
  std::visit(Overloaded{
                 [&](const JoinItem::Pattern& p) {
                   const MatchQuery& q = p.query;
                   if (q.start_var) names.push_back(*q.start_var);
                   for (const HopPattern& h : q.hops) {
                     names.push_back(h.target);
                     if (h.edge_var) names.push_back(*h.edge_var);
                   }
                   if (q.path_var) names.push_back(*q.path_var);
                 },
                 [&](const JoinItem::Shortest& s) {
                   names.push_back(s.query.start_var);
                   names.push_back(s.query.end_var);
                   if (s.query.path_var) names.push_back(*s.query.path_var);
                 },
                 [&](const JoinItem::Collection& c) { names.push_back(c.alias); },
             },
             item.value);
  return names;
}

[[noreturn]] void join_too_large(uint64_t cap) {
  throw QueryError::invalid_value(fmt::format(
      "join exceeded its limit of {} combined rows; narrow the FROM items or add WHERE "
      "conditions",
      cap));
}

// Every output a COUNT(*): the join answers one count of its combined rows.
bool join_counts_only(const MultiFromJoin& j) {
  return !j.outputs.empty() &&
         std::all_of(j.outputs.begin(), j.outputs.end(), [](const MatchOutput& m) {
           return std::holds_alternative<OutputExpr::Count>(m.expr.value);
         });
}

// The one row of such a join: each of its aliases holding the count (none under LIMIT 0).
std::vector<ResultRow> join_count_row(const MultiFromJoin& j, uint64_t combined) {
  if (j.limit && *j.limit == 0) return {};
  JsonValue::Object o;
  for (const MatchOutput& m : j.outputs) o.insert_or_assign(m.alias, JsonValue::from_u64(combined));
  std::vector<ResultRow> rows;
  rows.push_back(ResultRow{std::string(), JsonValue::object(std::move(o))});
  return rows;
}

// The one row of a join some of whose outputs aggregate (none under LIMIT 0, which the
// caller answers before any item is read).
std::vector<ResultRow> join_fold_row(const MultiFromJoin& j, const JoinProduct& product) {
  const JoinFold& fold = fold_slot();
  if (!fold) {
    throw QueryError::invalid_value("aggregates over a join need the join fold, not installed");
  }
  std::vector<ResultRow> rows;
  rows.push_back(ResultRow{std::string(), JsonValue::object(fold(j.outputs, product))});
  return rows;
}

}  // namespace

void install_join_fold(JoinFold fold) { fold_slot() = std::move(fold); }

std::vector<ResultRow> run_join(const Database& db, const MultiFromJoin& j) {
  check_join_vector_uses(db, j);
  const bool counts_only = join_counts_only(j);
  const bool folds =
      !counts_only && std::any_of(j.outputs.begin(), j.outputs.end(),
                                  [](const MatchOutput& m) { return is_aggregate_output(m.expr); });
  if (folds && j.limit && *j.limit == 0) return {};
  absl::flat_hash_map<std::string, size_t> owners;
  for (size_t i = 0; i < j.items.size(); ++i) {
    for (std::string_view name : join_item_names(j.items[i])) {
      owners.insert_or_assign(std::string(name), i);
    }
  }
  // The answer when no combined row passes.
  auto nothing = [&]() -> std::vector<ResultRow> {
    if (counts_only) return join_count_row(j, 0);
    if (folds) return join_fold_row(j, JoinProduct{{}, {}, &owners});
    return {};
  };
  // Every WHERE condition names one variable, so it narrows the one item whose binding of
  // that name the combined row keeps (the last item binding it) before the product is
  // formed. The parser refuses a name no item binds; a join built some other way is refused
  // the same, since reading the name as missing would answer nothing, silently.
  std::vector<std::vector<MatchCondition>> item_conditions(j.items.size());
  for (const MatchCondition& c : j.conditions) {
    auto owner = owners.find(c.var);
    if (owner == owners.end()) {
      throw QueryError::invalid_value(
          fmt::format("variable \"{}\" is not bound by any FROM item", c.var));
    }
    item_conditions[owner->second].push_back(c);
  }
  std::vector<std::vector<BindingRow>> items(j.items.size());
  // The item counts, for the count road.
  std::vector<uint64_t> sizes(j.items.size(), 0);
  HeldBytes held;
  // The aggregate roads hold no collection item's rows: the count road counts them as they
  // are read, and the fold reads each once, keeping a few numbers per row (none of a first
  // item, which it folds row by row under the turning others).
  // They read only the outputs' and conditions' members, so each row is trimmed to those.
  MembersRead read;
  if (counts_only || folds) {
    read = join_members_read(j);
  } else {
    read.known = false;
  }
  std::vector<JoinWalk> walks(counts_only || folds ? j.items.size() : 0);
  for (size_t i = 0; i < j.items.size(); ++i) {
    const auto* c = std::get_if<JoinItem::Collection>(&j.items[i].value);
    if (c != nullptr && !walks.empty()) {
      const bool trim = read.known && !read.whole.contains(c->alias);
      const auto it = read.members.find(c->alias);
      const std::span<const std::string> fields =
          !trim || it == read.members.end() ? std::span<const std::string>()
                                            : std::span<const std::string>(it->second);
      const std::span<const MatchCondition> conditions = item_conditions[i];
      walks[i] = [&db, c, trim, fields, conditions](const JoinRowSink& sink) {
        walk_collection(db, *c, trim, fields, conditions, sink);
      };
      // An empty item answers before any later item is read, as a held one does; the fold
      // needs only to know there is a row, the count road how many.
      uint64_t n = 0;
      walks[i]([&](const BindingRow&) {
        ++n;
        return counts_only;
      });
      if (n == 0) return nothing();
      sizes[i] = n;
      continue;
    }
    std::vector<BindingRow> rows = join_item_rows(db, j.items[i]);
    if (!item_conditions[i].empty()) {
      std::erase_if(rows, [&](const BindingRow& r) {
        return !join_where_holds(item_conditions[i], r);
      });
    }
    if (rows.empty()) return nothing();
    for (const BindingRow& r : rows) held.add(approx_bytes(r));
    sizes[i] = rows.size();
    items[i] = std::move(rows);
  }
  // Each condition narrowed its one item above, so every combination of the narrowed items
  // is a combined row that passes: the count is the product of the item counts, and no
  // combined row is formed.
  if (counts_only) {
    uint64_t combined = 1;
    for (const uint64_t n : sizes) {
      if (__builtin_mul_overflow(combined, n, &combined)) {
        throw QueryError::invalid_value(
            "join row count exceeds the largest unsigned 64-bit number");
      }
    }
    return join_count_row(j, combined);
  }
  // Folded as the odometer turns: the fold holds its accumulators, never a combined row.
  if (folds) return join_fold_row(j, JoinProduct{items, walks, &owners});
  const uint64_t cap = join_row_cap();
  // A key that is a variable's property, shown or not, rides in the hidden order member
  // until the rows are sorted, as the combined row holds it: a column shows a missing
  // member as null, but missing sorts before null. Another output's key sorts its column.
  std::optional<OutputExpr::Prop> order_prop;
  if (j.order_key) {
    const auto shown = std::find_if(j.outputs.begin(), j.outputs.end(),
                                    [&](const MatchOutput& m) { return m.alias == *j.order_key; });
    if (shown == j.outputs.end()) {
      const size_t dot = j.order_key->find('.');
      order_prop = OutputExpr::Prop{{j.order_key->substr(0, dot), j.order_key->substr(dot + 1)}};
    } else if (const auto* p = std::get_if<OutputExpr::Prop>(&shown->expr.value);
               p != nullptr && p->prop != "*") {
      order_prop = *p;
    }
  }
  // Without ORDER BY the first `limit` rows are the answer.
  const bool stops_early = !j.order_key && j.limit.has_value();
  const uint64_t stop_at = stops_early ? *j.limit : UINT64_MAX;
  if (stop_at == 0) return {};
  // Every combined row is an answer row now, so a product past the cap that no LIMIT cuts
  // short is refused before it is formed.
  uint64_t product = 1;
  for (const auto& rows : items) {
    product = rows.size() > cap / product ? cap + 1 : product * rows.size();
  }
  if (product > cap && !stops_early) join_too_large(cap);

  // The product in order, the last item varying fastest, walked as an odometer so that a
  // long FROM list costs no stack.
  std::vector<JsonValue> out;
  std::vector<size_t> at(items.size(), 0);
  BindingRow row;
  uint64_t combined = 0;
  while (true) {
    if (++combined > cap) join_too_large(cap);
    row.clear();
    for (size_t d = 0; d < items.size(); ++d) {
      for (const auto& [name, value] : items[d][at[d]]) row.insert_or_assign(name, value);
    }
    JsonValue::Object o;
    for (const MatchOutput& m : j.outputs) o.insert_or_assign(m.alias, join_output(m.expr, row));
    if (order_prop) {
      const auto bound = row.find(order_prop->var);
      const JsonValue* v = bound == row.end() ? nullptr : bound->second.get(order_prop->prop);
      if (v != nullptr) o.insert_or_assign(std::string(kHiddenOrderKey), *v);
    }
    out.push_back(JsonValue::object(std::move(o)));
    held.add(approx_bytes(out.back()) + sizeof(JsonValue));
    if (out.size() >= stop_at) break;
    size_t d = items.size();
    while (d > 0 && ++at[d - 1] == items[d - 1].size()) at[--d] = 0;
    if (d == 0) break;
  }
  if (!order_prop) return order_limit_rows(std::move(out), j.order_key, j.ascending, j.limit);
  std::vector<ResultRow> rows =
      order_limit_rows(std::move(out), std::string(kHiddenOrderKey), j.ascending, j.limit);
  for (ResultRow& r : rows) r.payload->as_object().erase(kHiddenOrderKey);
  return rows;
}

}  // namespace qv
