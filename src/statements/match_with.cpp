#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "exec/match_expand.h"
#include "exec/match_filter.h"
#include "exec/payload_read.h"
#include "exec/query_budget.h"
#include "exec/query_statement.h"
#include "query/value_compare.h"
#include "statements/match_aggregate.h"
#include "statements/match_fold.h"
#include "statements/match_select_parts.h"
#include "statements/match_select_runner.h"
#include "statements/match_shortcuts.h"

namespace qv {

namespace {

// A named row of the WITH road and the node its last pattern ended on (0 after an
// aggregate, which stands for many), standing for `weight` alike rows: where every row made
// from it goes into a fold, rows equal in all they carry are kept once.
struct StageRow {
  BindingRow row;
  uint64_t final_id = 0;
  uint64_t weight = 1;
};

}  // namespace

RowExpr with_row_expr(const WithExpr& e) {
  return with_expr_as<RowExpr>(
      e, [](const WithExpr::Name& n) -> RowExpr { return RowExpr::Col{n.name}; });
}

namespace {

// How many times each row name is read by the expression (a field's variable counts).
void count_names(const WithExpr& e, absl::flat_hash_map<std::string, int>& reads) {
  if (const auto* f = std::get_if<WithExpr::Field>(&e.value)) {
    ++reads[f->var];
  } else if (const auto* n = std::get_if<WithExpr::Name>(&e.value)) {
    ++reads[n->name];
  } else if (const auto* bin = std::get_if<WithExpr::Binary>(&e.value)) {
    count_names(*bin->left, reads);
    count_names(*bin->right, reads);
  }
}

JsonValue finite_or_null(double v) {
  return std::isfinite(v) ? JsonValue::from_f64(v) : JsonValue();
}

bool stage_aggregates(const WithStage& stage) {
  for (const WithItem& item : stage.items) {
    if (item.agg != WithAgg::Plain) return true;
  }
  return false;
}

// The rows of a stage whose items aggregate, folded from its incoming rows handed in one at
// a time, so that a stage fed by a large extension never holds that extension's rows: one
// row per group of equal plain values (their keys joined by NUL), groups in first-seen
// order, each plain item's value read on the group's first row. SUM, AVG, MIN and MAX take a
// row only when their argument gives a number (eval_arith_counted); SUM and AVG add from
// -0.0 in row order, MIN and MAX pass NaN over; SUM of no number is 0.0, AVG, MIN and MAX
// of none null, as is a result that is not finite. What it holds (groups with their first
// rows) counts against the memory budget.
class StageFold {
 public:
  explicit StageFold(const WithStage& stage) : stage_(stage) {
    for (const WithItem& item : stage.items) {
      exprs_.push_back(item.expr ? std::optional<RowExpr>(with_row_expr(*item.expr))
                                 : std::nullopt);
      Acc a;
      if (item.agg == WithAgg::Sum || item.agg == WithAgg::Avg) a.value = -0.0;
      if (item.agg == WithAgg::Max) a.extreme = NumberExtreme(true);
      initial_.push_back(a);
    }
  }

  void add(const BindingRow& row, uint64_t weight = 1) {
    key_.clear();
    for (size_t i = 0; i < stage_.items.size(); ++i) {
      if (stage_.items[i].agg != WithAgg::Plain) continue;
      write_value_key(eval_arith_expr(*exprs_[i], row), key_);
      key_.push_back('\0');
    }
    auto [it, fresh] = by_key_.try_emplace(key_, groups_.size());
    if (fresh) {
      held_.add(approx_bytes(row) + 2 * (key_.size() + sizeof(std::string)) + sizeof(Group) +
                initial_.size() * sizeof(Acc));
      groups_.push_back(Group{row, initial_});
    }
    Group& g = groups_[it->second];
    for (size_t i = 0; i < stage_.items.size(); ++i) {
      Acc& a = g.accs[i];
      switch (stage_.items[i].agg) {
        case WithAgg::Plain:
          break;
        case WithAgg::Count:
          add_count(a.count, weight);
          break;
        case WithAgg::Sum:
        case WithAgg::Avg: {
          const std::optional<double> x = eval_arith_counted(*exprs_[i], row);
          if (!x) break;
          a.value += weight == 1 ? *x : *x * static_cast<double>(weight);
          add_count(a.count, weight);
          break;
        }
        case WithAgg::Min:
        case WithAgg::Max:
          add_extreme(a.extreme, *exprs_[i], row);
          break;
      }
    }
  }

  // The stage's rows, charged to `held`; the fold's own count is given back.
  std::vector<StageRow> finish(HeldBytes& held) {
    std::vector<StageRow> out;
    out.reserve(groups_.size());
    for (const Group& g : groups_) {
      StageRow next;
      for (size_t i = 0; i < stage_.items.size(); ++i) {
        const WithItem& item = stage_.items[i];
        const Acc& a = g.accs[i];
        JsonValue v;
        switch (item.agg) {
          case WithAgg::Plain:
            v = eval_arith_expr(*exprs_[i], g.first);
            break;
          case WithAgg::Count:
            v = JsonValue::from_u64(a.count);
            break;
          case WithAgg::Sum:
            v = a.count > 0 ? finite_or_null(a.value) : JsonValue::from_f64(0.0);
            break;
          case WithAgg::Avg:
            if (a.count > 0) v = finite_or_null(a.value / static_cast<double>(a.count));
            break;
          case WithAgg::Min:
          case WithAgg::Max:
            v = a.extreme.finish();
            break;
        }
        next.row.insert_or_assign(item.alias, std::move(v));
      }
      held.add(approx_bytes(next.row) + sizeof(StageRow));
      out.push_back(std::move(next));
    }
    groups_.clear();
    held_.release();
    return out;
  }

 private:
  struct Acc {
    double value = 0.0;
    uint64_t count = 0;
    NumberExtreme extreme;  // MIN and MAX
  };
  struct Group {
    BindingRow first;
    std::vector<Acc> accs;
  };
  const WithStage& stage_;
  std::vector<std::optional<RowExpr>> exprs_;
  std::vector<Acc> initial_;
  absl::flat_hash_map<std::string, size_t> by_key_;
  std::vector<Group> groups_;
  std::string key_;
  HeldBytes held_;
};

// The values of one stage's items over the rows: a projection per row, or, when an item
// aggregates, one row per group of equal plain values, groups in first-seen order.
// The rows made are charged to `held`.
std::vector<StageRow> apply_items(const WithStage& stage, std::vector<StageRow> rows,
                                  HeldBytes& held) {
  std::vector<StageRow> out;
  if (!stage_aggregates(stage)) {
    std::vector<RowExpr> exprs;
    for (const WithItem& item : stage.items) exprs.push_back(with_row_expr(*item.expr));
    // An item that is a bare name read by no other item takes the value over instead of
    // copying a whole document.
    absl::flat_hash_map<std::string, int> reads;
    for (const WithItem& item : stage.items) count_names(*item.expr, reads);
    std::vector<const std::string*> movable(stage.items.size(), nullptr);
    for (size_t i = 0; i < stage.items.size(); ++i) {
      const auto* n = std::get_if<WithExpr::Name>(&stage.items[i].expr->value);
      if (n != nullptr && reads[n->name] == 1) movable[i] = &n->name;
    }
    out.reserve(rows.size());
    for (StageRow& r : rows) {
      StageRow next{{}, r.final_id, r.weight};
      for (size_t i = 0; i < stage.items.size(); ++i) {
        if (movable[i] != nullptr) {
          auto it = r.row.find(*movable[i]);
          next.row.insert_or_assign(stage.items[i].alias,
                                    it == r.row.end() ? JsonValue() : std::move(it->second));
          continue;
        }
        next.row.insert_or_assign(stage.items[i].alias, eval_arith_expr(exprs[i], r.row));
      }
      held.add(approx_bytes(next.row) + sizeof(StageRow));
      out.push_back(std::move(next));
    }
    return out;
  }
  StageFold fold(stage);
  for (const StageRow& r : rows) fold.add(r.row, r.weight);
  rows.clear();
  return fold.finish(held);
}

// The rows of a stage whose items do not aggregate, made from incoming rows handed in one at
// a time, where every row after the stage goes into a fold: rows equal in every item (by
// their exact text) are kept once, first met first, with the weights of the rows they stand
// for. Everything after a stage reads only its items, so such rows give the folds what the
// rows one by one give them, groups in the same order. What it holds counts against the
// memory budget.
class StageCollapse {
 public:
  explicit StageCollapse(const WithStage& stage) : stage_(stage) {
    for (const WithItem& item : stage.items) exprs_.push_back(with_row_expr(*item.expr));
  }

  void add(const BindingRow& row, uint64_t weight) {
    StageRow next{{}, 0, weight};
    key_.clear();
    for (size_t i = 0; i < stage_.items.size(); ++i) {
      JsonValue v = eval_arith_expr(exprs_[i], row);
      write_json_value(v, key_);
      key_.push_back('\0');
      next.row.insert_or_assign(stage_.items[i].alias, std::move(v));
    }
    auto [it, fresh] = index_.try_emplace(key_, rows_.size());
    if (!fresh) {
      add_count(rows_[it->second].weight, weight);
      return;
    }
    held_.add(approx_bytes(next.row) + sizeof(StageRow) + 2 * (key_.size() + sizeof(std::string)));
    rows_.push_back(std::move(next));
  }

  // The stage's rows, charged to `held`; the collapse's own count is given back.
  std::vector<StageRow> finish(HeldBytes& held) {
    for (const StageRow& r : rows_) held.add(approx_bytes(r.row) + sizeof(StageRow));
    index_.clear();
    held_.release();
    return std::move(rows_);
  }

 private:
  const WithStage& stage_;
  std::vector<RowExpr> exprs_;
  absl::flat_hash_map<std::string, size_t> index_;
  std::vector<StageRow> rows_;
  std::string key_;
  HeldBytes held_;
};

// ---- what later stages read of the rows

// What the rows at one point of the road must keep of each name for everything after it:
// a name absent is not read; null, its whole value; else the top-level members read.
using FieldSet = absl::flat_hash_set<std::string>;
using FieldNeeds = absl::flat_hash_map<std::string, std::optional<FieldSet>>;

void need_whole(FieldNeeds& needs, const std::string& name) { needs[name] = std::nullopt; }

void need_field(FieldNeeds& needs, const std::string& name, const std::string& field) {
  auto [it, fresh] = needs.try_emplace(name, FieldSet{});
  if (it->second) it->second->insert(field);
}

// Adds what the name must keep for a later reader that needs `later` of it.
void need_as(FieldNeeds& needs, const std::string& name, const std::optional<FieldSet>& later) {
  if (!later) {
    need_whole(needs, name);
    return;
  }
  auto [it, fresh] = needs.try_emplace(name, FieldSet{});
  if (it->second) it->second->insert(later->begin(), later->end());
}

// The reads of the select's outputs and GROUP BY keys. An output whose reads are not
// listed here keeps every name it mentions whole.
FieldNeeds output_needs(const MatchQuery& q, std::span<const std::string> names) {
  FieldNeeds needs;
  auto var_prop = [&](const OutputExpr::VarProp& p) {
    if (p.prop == "*") {
      need_whole(needs, p.var);
    } else {
      need_field(needs, p.var, p.prop);
    }
  };
  auto numeric = [&](const NumExpr& e) {
    for (const auto& [var, field] : collect_condition_fields(e)) need_field(needs, var, field);
  };
  for (const MatchOutput& o : q.outputs) {
    const auto& v = o.expr.value;
    if (const auto* p = std::get_if<OutputExpr::Prop>(&v)) {
      var_prop(*p);
    } else if (const auto* d = std::get_if<OutputExpr::CountDistinct>(&v)) {
      var_prop(*d);
    } else if (const auto* a = std::get_if<OutputExpr::Sum>(&v)) {
      numeric(a->expr);
    } else if (const auto* a = std::get_if<OutputExpr::Avg>(&v)) {
      numeric(a->expr);
    } else if (const auto* a = std::get_if<OutputExpr::Min>(&v)) {
      numeric(a->expr);
    } else if (const auto* a = std::get_if<OutputExpr::Max>(&v)) {
      numeric(a->expr);
    } else if (const auto* a = std::get_if<OutputExpr::CountValue>(&v)) {
      numeric(a->expr);
    } else if (const auto* c = std::get_if<OutputExpr::Case>(&v)) {
      for (const auto& [cond, value] : c->branches) need_field(needs, cond.var, cond.field);
    } else if (std::holds_alternative<OutputExpr::Count>(v) ||
               std::holds_alternative<OutputExpr::Now>(v)) {
      continue;
    } else {
      for (const std::string& n : names) {
        if (expr_references_column(o.expr, n)) need_whole(needs, n);
      }
    }
  }
  if (q.group_by) {
    for (const auto& [var, field] : *q.group_by) need_field(needs, var, field);
  }
  return needs;
}

// The top-level members the node documents a stage's pattern binds must hold for the stages
// after it, or none when one is read whole or the pattern meets a carried name (compared
// whole with the node's document).
std::optional<std::vector<std::string>> stage_pattern_fields(const WithStage& stage,
                                                             const FieldNeeds& after) {
  if (stage.hops.empty()) return std::nullopt;
  FieldSet fields;
  std::vector<const std::string*> nodes;
  if (stage.start_var) nodes.push_back(&*stage.start_var);
  for (const HopPattern& h : stage.hops) {
    nodes.push_back(&h.target);
    for (const WithItem& item : stage.items) {
      if (item.alias == h.target || (h.edge_var && item.alias == *h.edge_var)) {
        return std::nullopt;
      }
    }
  }
  for (const std::string* name : nodes) {
    auto it = after.find(*name);
    if (it == after.end()) continue;
    if (!it->second) return std::nullopt;
    fields.insert(it->second->begin(), it->second->end());
  }
  for (const MatchCondition& c : stage.conditions) fields.insert(c.field);
  for (const std::string& f : fields) {
    if (!is_plain_field(f)) return std::nullopt;
  }
  return std::vector<std::string>(fields.begin(), fields.end());
}

// What the rows entering a stage (before its items) must keep, given what the rows it makes
// must keep for the stages after it.
FieldNeeds stage_needs(const WithStage& stage, const FieldNeeds& after) {
  // The rows the items make, before the stage's pattern extends them.
  FieldNeeds made;
  if (!stage.hops.empty() || stage.start_var) {
    NameSet bound;  // what the pattern binds afresh
    if (stage.start_var) bound.insert(*stage.start_var);
    for (const HopPattern& h : stage.hops) {
      bound.insert(h.target);
      if (h.edge_var) bound.insert(*h.edge_var);
    }
    for (const auto& [name, need] : after) {
      if (!bound.contains(name)) need_as(made, name, need);
    }
    // A carried name the pattern binds again is compared whole; the start names its node by
    // its slug.
    for (const std::string& name : bound) need_whole(made, name);
    if (stage.start_var) {
      made.erase(*stage.start_var);
      need_field(made, *stage.start_var, "_id");
    }
    for (const MatchCondition& c : stage.conditions) {
      if (!bound.contains(c.var)) need_field(made, c.var, c.field);
      if (!c.value.is_literal()) {
        need_whole(made, std::get<MatchValue::RowRef>(c.value.value).name);
      }
    }
  } else {
    made = after;
  }
  FieldNeeds needs;
  const bool aggregates = stage_aggregates(stage);
  std::function<void(const WithExpr&, const std::optional<FieldSet>&)> read;
  read = [&](const WithExpr& e, const std::optional<FieldSet>& later) {
    if (const auto* f = std::get_if<WithExpr::Field>(&e.value)) {
      need_field(needs, f->var, f->field);
    } else if (const auto* n = std::get_if<WithExpr::Name>(&e.value)) {
      need_as(needs, n->name, later);
    } else if (const auto* b = std::get_if<WithExpr::Binary>(&e.value)) {
      // A name read as a number is read whole: whether it is a number at all.
      read(*b->left, std::nullopt);
      read(*b->right, std::nullopt);
    }
  };
  for (const WithItem& item : stage.items) {
    if (!item.expr) continue;
    if (item.agg != WithAgg::Plain || aggregates) {
      // Groups are keyed by whole values, and accumulators read numbers.
      read(*item.expr, std::nullopt);
      continue;
    }
    auto it = made.find(item.alias);
    if (it != made.end()) read(*item.expr, it->second);
  }
  return needs;
}

// The first pattern's share of road_fields, from what the first stage's items need.
std::optional<std::vector<std::string>> first_fields(const MatchQuery& q,
                                                    const FieldNeeds& needs) {
  FieldSet fields;
  auto node_name = [&](const std::string& name) {
    auto it = needs.find(name);
    if (it == needs.end()) return true;
    if (!it->second) return false;
    fields.insert(it->second->begin(), it->second->end());
    return true;
  };
  if (q.start_var && !node_name(*q.start_var)) return std::nullopt;
  for (const HopPattern& h : q.hops) {
    if (!node_name(h.target)) return std::nullopt;
  }
  for (const MatchCondition& c : q.conditions) fields.insert(c.field);
  for (const std::string& f : fields) {
    if (!is_plain_field(f)) return std::nullopt;
  }
  return std::vector<std::string>(fields.begin(), fields.end());
}

// What each pattern of the road keeps of its nodes' documents: the first pattern's fields,
// then each stage's pattern's (none: whole documents).
struct RoadFields {
  std::optional<std::vector<std::string>> first;
  std::vector<std::optional<std::vector<std::string>>> stages;
};

// The top-level members the node documents of the first pattern and of each stage's pattern
// must hold for the rest of the road; none for a pattern some of whose documents are read
// whole (or by a reader this does not follow).
RoadFields road_fields(const MatchQuery& q) {
  std::vector<std::string> names;
  if (q.start_var) names.push_back(*q.start_var);
  for (const HopPattern& h : q.hops) {
    names.push_back(h.target);
    if (h.edge_var) names.push_back(*h.edge_var);
  }
  for (const WithStage& stage : *q.with_stages) {
    for (const WithItem& item : stage.items) names.push_back(item.alias);
    if (stage.start_var) names.push_back(*stage.start_var);
    for (const HopPattern& h : stage.hops) {
      names.push_back(h.target);
      if (h.edge_var) names.push_back(*h.edge_var);
    }
  }
  FieldNeeds needs = output_needs(q, names);
  const std::vector<WithStage>& stages = *q.with_stages;
  RoadFields out;
  out.stages.resize(stages.size());
  for (size_t i = stages.size(); i-- > 0;) {
    out.stages[i] = stage_pattern_fields(stages[i], needs);
    needs = stage_needs(stages[i], needs);
  }
  out.first = first_fields(q, needs);
  return out;
}

// The start node a row names through the stage's start variable: its binding must be a
// document carrying its own slug in "_id", or its "_collection" and "_key". The slug comes
// first: a document filed under another collection's slug is not "<collection>/<key>".
std::optional<uint64_t> node_named_by(const JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  const JsonValue* id = v.as_object().find("_id");
  if (id != nullptr && id->is_string()) return seahash(id->as_string());
  const JsonValue* coll = v.as_object().find("_collection");
  const JsonValue* key = v.as_object().find("_key");
  if (coll == nullptr || key == nullptr || !coll->is_string() || !key->is_string()) {
    return std::nullopt;
  }
  return seahash(coll->as_string() + "/" + key->as_string());
}

// A stage condition on the extended row: its variable bound to an object holding the field,
// compared with the literal or with the incoming row's value of the name it references.
bool stage_condition_holds(const MatchCondition& c, const BindingRow& incoming,
                           const BindingRow& row) {
  const JsonValue* rhs = c.value.literal();
  if (rhs == nullptr) {
    auto ref = incoming.find(std::get<MatchValue::RowRef>(c.value.value).name);
    if (ref == incoming.end()) return false;
    rhs = &ref->second;
  }
  auto it = row.find(c.var);
  if (it == row.end() || !it->second.is_object()) return false;
  const JsonValue* v = it->second.as_object().find(c.field);
  return v != nullptr && eval_cmp_op(c.op, *v, *rhs);
}

// Extends each row through the stage's pattern, expanded as the first pattern is (direction,
// both ways, variable length, labels), once for every distinct start node, handing each
// extended row to `emit` in order.
void extend_rows(const Database& db, const WithStage& stage, std::vector<StageRow> rows,
                 const std::vector<std::string>* fields,
                 absl::FunctionRef<void(StageRow&&)> emit) {
  std::vector<uint64_t> seed;
  bool seed_read = false;
  std::vector<std::vector<uint64_t>> row_starts(rows.size());
  std::vector<uint64_t> starts;
  absl::flat_hash_map<uint64_t, std::vector<size_t>> bound_of;  // start -> bound row indices
  for (size_t i = 0; i < rows.size(); ++i) {
    const BindingRow& row = rows[i].row;
    auto named = stage.start_var ? row.find(*stage.start_var) : row.end();
    if (named != row.end()) {
      // A name bound to anything but a document cannot start a pattern.
      if (std::optional<uint64_t> id = node_named_by(named->second)) row_starts[i] = {*id};
    } else {
      if (!seed_read) {
        seed = start_node_ids(db, stage.start);
        seed_read = true;
      }
      row_starts[i] = seed;
    }
    for (uint64_t id : row_starts[i]) {
      if (bound_of.try_emplace(id).second) starts.push_back(id);
    }
  }

  MatchQuery pattern;
  pattern.start_var = stage.start_var;
  pattern.hops = stage.hops;
  // Literal conditions on hop targets narrow the shared expansion, where an index may
  // answer them; every condition is tested again on the extended row below.
  for (const MatchCondition& c : stage.conditions) {
    if (c.value.is_literal()) pattern.conditions.push_back(c);
  }
  PatternRowsOptions how;
  how.hop_conditions = true;
  how.walked_edges = true;
  how.fields = fields;

  // The incoming row extended by one binding of the pattern, when the binding meets it.
  auto join = [&](const StageRow& in, BindingRow& b, uint64_t final_id, bool take_over) {
    const BindingRow& incoming = in.row;
    // A name the incoming row already binds must bind the same value here: the stage
    // pattern meets the earlier one there, as a repeated variable does within a pattern.
    // The start variable named the node itself; it now holds that node's document, which
    // a reference object carrying only "_collection" and "_key" is not.
    for (const auto& [name, value] : b) {
      if (stage.start_var && name == *stage.start_var) continue;
      auto prior = incoming.find(name);
      if (prior != incoming.end() && !(prior->second == value)) return;
    }
    StageRow next{incoming, final_id, in.weight};
    for (auto& [name, value] : b) {
      next.row.insert_or_assign(name, take_over ? std::move(value) : value);
    }
    for (const MatchCondition& c : stage.conditions) {
      if (!stage_condition_holds(c, incoming, next.row)) return;
    }
    emit(std::move(next));
  };

  if (rows.size() == 1 && row_starts[0].size() == 1 && !stage.hops.empty()) {
    // One row from one node: its extensions go out as the expansion reaches them, so that a
    // caller stopping after a few holds no more of them.
    stream_pattern_rows(db, row_starts[0], pattern, how, [&](BoundRows&& part) {
      charge_match_work(part.rows.size());
      for (size_t j = 0; j < part.rows.size(); ++j) {
        join(rows[0], part.rows[j], part.final_ids[j], true);
      }
    });
    return;
  }

  BoundRows bound;
  if (stage.hops.empty()) {
    for (uint64_t id : starts) {
      if (std::optional<BindingRow> r = node_payload_for_id(db, stage.start_var, id)) {
        bound.held.add(approx_bytes(*r));
        bound.rows.push_back(std::move(*r));
        bound.start_ids.push_back(id);
        bound.final_ids.push_back(id);
      }
    }
  } else {
    bound = pattern_rows(db, starts, pattern, how);
  }
  for (size_t j = 0; j < bound.rows.size(); ++j) bound_of[bound.start_ids[j]].push_back(j);
  // The uses left of each start's rows: the last use takes them over instead of copying.
  absl::flat_hash_map<uint64_t, size_t> uses;
  for (const std::vector<uint64_t>& list : row_starts) {
    for (uint64_t id : list) ++uses[id];
  }

  for (size_t i = 0; i < rows.size(); ++i) {
    for (uint64_t start : row_starts[i]) {
      const std::vector<size_t>& matches = bound_of[start];
      const bool last_use = --uses[start] == 0;
      charge_match_work(matches.size());
      for (size_t j : matches) join(rows[i], bound.rows[j], bound.final_ids[j], last_use);
    }
  }
}

// Whether the stage's pattern starts from a node each incoming row names (its start variable
// is one of the stage's items), so that extending rows a part at a time extends each row as
// extending them all at once does.
bool starts_from_rows(const WithStage& stage) {
  if (!stage.start_var) return false;
  return std::any_of(stage.items.begin(), stage.items.end(),
                     [&](const WithItem& item) { return item.alias == *stage.start_var; });
}

// Whether the rows of a first pattern of one node can go through the first stage a part at a
// time: the stage makes a row per incoming row, extends each from the node it names, and what
// its rows go to takes them one at a time (the select's fold or outputs, or the next stage's
// fold).
bool first_stage_streams(const MatchQuery& q) {
  const std::vector<WithStage>& stages = *q.with_stages;
  if (!q.hops.empty() || stage_aggregates(stages.front()) || !starts_from_rows(stages.front())) {
    return false;
  }
  return stages.size() == 1 || stage_aggregates(stages[1]);
}

// The binding rows of a first pattern of one node, as bind_match_pattern binds them, handed
// to `take` a part at a time in start order.
void first_node_rows(const Database& db, const MatchQuery& q,
                     const std::vector<std::string>* fields,
                     absl::FunctionRef<void(std::vector<StageRow>&&, HeldBytes&)> take) {
  const std::vector<uint64_t> starts = start_node_ids(db, q.start);
  const MatchFilterScores scores = prepare_match_filters(db, q.filters);
  // Small enough that a part's rows are a passing cost beside what the stage folds.
  constexpr size_t kPart = 4096;
  for (size_t at = 0; at < starts.size(); at += kPart) {
    std::vector<StageRow> part;
    HeldBytes held;
    for (size_t i = at; i < starts.size() && i < at + kPart; ++i) {
      const uint64_t id = starts[i];
      if (!match_filters_hold(db, q.filters, scores, id)) continue;
      std::optional<BindingRow> row = node_payload_for_id(db, q.start_var, id);
      if (!row) continue;
      if (fields != nullptr && q.start_var) {
        // Held down to the members the road reads, as bind_match_pattern holds them.
        JsonValue& doc = row->at(*q.start_var);
        if (doc.is_object()) {
          JsonValue::Object kept;
          for (const std::string& f : *fields) {
            if (const JsonValue* v = doc.as_object().find(f)) kept.insert_or_assign(f, *v);
          }
          doc = JsonValue::object(std::move(kept));
        }
      }
      if (!q.conditions.empty() && !join_where_holds(q.conditions, *row)) continue;
      held.add(approx_bytes(*row) + sizeof(StageRow));
      part.push_back(StageRow{std::move(*row), id});
    }
    if (!part.empty()) take(std::move(part), held);
  }
}

// A grouped or aggregate select whose one WITH stage carries one node into a pattern from
// it (MATCH … WITH b MATCH (b)-…), folded as the single patterns are: the rows after the
// stage are the first pattern's rows, each extended through the stage's pattern from the node
// it names, made in that order as ids (the stage's pattern expanded once per node named) and
// folded as they come, each node's document read once; no row holds a document. None for any
// other select, or one the fold declines. A first pattern of one node is left to
// first_stage_streams, whose rows keep nothing per node they end on.
//
// Rows carrying the same node extend alike, so the stage keeps each carried node once with
// the number of first-pattern walks that carry it, in the order its first walk is met, and
// each extension folds with that weight: what it holds is one entry a node however many walks
// the first pattern has. The groups and their first rows come out as row by row, since a later
// row carrying a node met before reaches no group its first row did not.
std::optional<std::vector<JsonValue>> fold_carried_node(const Database& db, const MatchQuery& q,
                                                        const RoadFields& road) {
  const std::vector<WithStage>& stages = *q.with_stages;
  if (stages.size() != 1 || q.hops.empty() || !match_aggregate_fold()) return std::nullopt;
  const WithStage& stage = stages.front();
  if (stage.hops.empty() || !stage.start_var || stage.items.size() != 1) return std::nullopt;
  const WithItem& item = stage.items.front();
  const auto* carried = item.agg == WithAgg::Plain && item.expr
                            ? std::get_if<WithExpr::Name>(&item.expr->value)
                            : nullptr;
  if (carried == nullptr || item.alias != *stage.start_var) return std::nullopt;

  // The rows after the stage bind its start variable and its pattern's names, nothing else.
  MatchQuery after;
  after.start_var = stage.start_var;
  after.hops = stage.hops;
  after.conditions = stage.conditions;
  after.outputs = q.outputs;
  after.group_by = q.group_by;
  const AggregateShape shape = aggregate_shape(db, after, {});

  // The first pattern alone: its walks are only counted per carried node.
  MatchQuery first;
  first.start = q.start;
  first.start_var = q.start_var;
  first.hops = q.hops;
  first.conditions = q.conditions;
  first.filters = q.filters;
  const std::vector<uint64_t> first_starts = start_node_ids(db, q.start);
  const AggregateShape first_shape = aggregate_shape(db, first, first_starts);
  std::optional<std::vector<NodeWalks>> carried_walks;
  if (!shape.track_paths && !shape.q.path_var) {
    // The node the first pattern ends on, with nothing to test per walk, is counted without
    // a walk bound; any other node by the fold over the walks.
    const bool last = std::none_of(q.hops.begin(), q.hops.end(), [&](const HopPattern& h) {
      return h.edge_var == carried->name;
    }) && q.hops.back().target == carried->name;
    if (last) carried_walks = count_walks_to_each_end(first_shape);
    if (!carried_walks) carried_walks = count_bindings_per_node(first_shape, carried->name);
  }

  return fold_match_rows(shape, [&](absl::FunctionRef<void(const MatchRow&, uint64_t)> visit) {
    // Per carried entry, the node its document names (as extend_rows finds it) and its weight;
    // the first pattern's rows, where they are bound at all, are let go before the stage's
    // pattern is expanded from the nodes named.
    std::vector<NodeWalks> named;
    std::vector<uint64_t> starts;
    absl::flat_hash_map<uint64_t, std::vector<size_t>> of_start;
    HeldBytes held;
    auto name = [&](std::optional<uint64_t> id, uint64_t walks) {
      if (!id) return;
      named.push_back(NodeWalks{*id, walks});
      if (of_start.try_emplace(*id).second) starts.push_back(*id);
    };
    if (carried_walks) {
      held.add(carried_walks->size() * 2 * sizeof(NodeWalks));
      for (const NodeWalks& w : *carried_walks) {
        std::optional<BindingRow> doc = node_payload_for_id(db, carried->name, w.node);
        name(doc ? node_named_by(doc->at(carried->name)) : std::nullopt, w.walks);
      }
    } else {
      const BoundRows first_rows =
          bind_match_pattern(db, q, std::nullopt, road.first ? &*road.first : nullptr);
      held.add(first_rows.rows.size() * sizeof(NodeWalks));
      named.reserve(first_rows.rows.size());
      for (const BindingRow& row : first_rows.rows) {
        auto it = row.find(carried->name);
        name(it == row.end() ? std::nullopt : node_named_by(it->second), 1);
      }
    }
    ExpandOptions options;
    options.record_slugs = false;
    options.held = &held;
    const std::vector<MatchRow> matches = expand_match_pattern(db, starts, stage.hops, options);
    held.add(matches.size() * 2 * sizeof(size_t));
    for (size_t j = 0; j < matches.size(); ++j) of_start[matches[j].start_id].push_back(j);
    // Each entry extended in order, as extend_rows emits the rows it stands for.
    for (const NodeWalks& w : named) {
      const std::vector<size_t>& list = of_start[w.node];
      charge_match_work(list.size());
      for (size_t j : list) visit(matches[j], w.walks);
    }
  });
}

// Whether every row made at stage `from` or after goes into a fold before the select's
// output: the select aggregates, or one of those stages does.
bool folds_from(const MatchQuery& q, size_t from) {
  if (q.group_by || has_aggregate_output(q.outputs)) return true;
  const std::vector<WithStage>& stages = *q.with_stages;
  for (size_t i = from; i < stages.size(); ++i) {
    if (stage_aggregates(stages[i])) return true;
  }
  return false;
}

// The rows of a first stage that carries nodes of the first pattern and nothing else (WITH c,
// WITH b, c AS x), where every row after it goes into a fold: the first pattern's walks
// counted per tuple of carried nodes as the fold groups them, each tuple once with its walks
// as its weight, in the order its first walk is met. None for any other stage, or when the
// fold declines the pattern.
std::optional<std::vector<StageRow>> carried_nodes_once(const Database& db, const MatchQuery& q) {
  const std::vector<WithStage>& stages = *q.with_stages;
  const WithStage& stage = stages.front();
  if (q.hops.empty() || stage_aggregates(stage) || !folds_from(q, 1)) return std::nullopt;
  NameSet nodes;
  if (q.start_var) nodes.insert(*q.start_var);
  for (const HopPattern& h : q.hops) nodes.insert(h.target);
  for (const HopPattern& h : q.hops) {
    if (h.edge_var) nodes.erase(*h.edge_var);  // a name bound to an edge too is not a node
  }
  for (const WithItem& item : stage.items) {
    const auto* name = std::get_if<WithExpr::Name>(&item.expr->value);
    if (name == nullptr || !nodes.contains(name->name)) return std::nullopt;
  }
  // The stage's own items, keyed by the carried documents, and their walks counted.
  static constexpr std::string_view kWalks = "__walks";
  WithStage counted = stage;
  counted.items.push_back(WithItem{WithAgg::Count, std::nullopt, std::string(kWalks)});
  const std::vector<uint64_t> starts = start_node_ids(db, q.start);
  const AggregateShape shape = aggregate_shape(db, q, starts);
  std::optional<std::vector<BindingRow>> groups = fold_with_stage(shape, counted);
  if (!groups) return std::nullopt;
  std::vector<StageRow> out;
  out.reserve(groups->size());
  for (BindingRow& row : *groups) {
    auto it = row.find(std::string(kWalks));
    const uint64_t walks = it->second.as_u64().value_or(0);
    row.erase(it);
    out.push_back(StageRow{std::move(row), 0, walks});
  }
  return out;
}

// Where in a match of the first pattern each item of the first stage finds its node, when
// every item carries a node of that pattern as it is (WITH c, WITH b, c AS x) and the stage
// goes on through a pattern: what the stage makes of a walk then depends on those nodes
// alone. kStartNode for the start; none for any other stage.
constexpr size_t kStartNode = SIZE_MAX;
std::optional<std::vector<size_t>> carried_node_positions(const MatchQuery& q) {
  const WithStage& stage = q.with_stages->front();
  if (stage.hops.empty() && !stage.start_var) return std::nullopt;
  std::vector<size_t> at;
  for (const WithItem& item : stage.items) {
    const auto* name = item.agg == WithAgg::Plain && item.expr
                           ? std::get_if<WithExpr::Name>(&item.expr->value)
                           : nullptr;
    if (name == nullptr) return std::nullopt;
    for (const HopPattern& h : q.hops) {
      if (h.edge_var == name->name) return std::nullopt;
    }
    std::optional<size_t> pos;
    if (q.start_var == name->name) pos = kStartNode;
    for (size_t i = 0; i < q.hops.size() && !pos; ++i) {
      if (q.hops[i].target == name->name) pos = i;
    }
    if (!pos) return std::nullopt;
    at.push_back(*pos);
  }
  return at;
}

// The rows of a select in which neither a stage nor the select aggregates. A row select emits
// a row per walk and continuation in walk order, so rows made walk by walk come out in the
// order binding every walk first gives: each part of the first pattern's walks, as the
// expansion reaches them, goes through every stage and out before the next part is walked.
// Walks alike in the first stage's items give the same rows: those are made once, from the
// first such walk, and repeated for the others; where the stage carries nodes of the walk
// and nothing else, a walk costs a lookup of its nodes. What is held is a part per stage, the
// rows out and those made per key of items; a LIMIT ends the walk at its last row, and a
// sort under a LIMIT (`kept`) cuts the rows out as they come.
std::vector<ResultRow> stream_rows(const Database& db, const MatchQuery& q,
                                   const RoadFields& road, const RowsKept* kept) {
  const std::vector<WithStage>& stages = *q.with_stages;
  // Rows wait this many at a time before a stage's pattern goes on from them.
  constexpr size_t kPart = 4096;
  struct Enough {};  // the rows asked for are made
  std::vector<ResultRow> out;
  HeldBytes out_held;
  HeldBytes made_held;  // the rows made per tuple of carried nodes, below
  // Under a sort and a cut, the rows out are sorted and cut whenever they pass twice the
  // rows kept: the best rows of those made so far, ties in the order made, are among the
  // rows kept, and each later row sorts after those it ties with.
  const size_t trim_at = kept ? std::max<uint64_t>(2 * kept->count, 64) : SIZE_MAX;
  auto trim = [&] {
    if (out.size() < trim_at) return;
    kept->sort(out);
    out.resize(kept->count);
    out_held.release();
    for (const ResultRow& r : out) out_held.add(approx_bytes(*r.payload) + sizeof(ResultRow));
  };
  // Where the rows made go, and how many it takes.
  std::vector<ResultRow>* sink = &out;
  size_t wanted = q.limit ? *q.limit : SIZE_MAX;
  // The rows entering stage `si` go through it and on; `items_made` when they already are
  // its items.
  std::function<void(size_t, std::vector<StageRow>&&, bool)> pass;
  pass = [&](size_t si, std::vector<StageRow>&& rows, bool items_made) {
    if (si == stages.size()) {
      for (const StageRow& r : rows) {
        JsonValue row = JsonValue::object(project_match_outputs(q.outputs, std::span(&r.row, 1)));
        (sink == &out ? out_held : made_held).add(approx_bytes(row) + sizeof(ResultRow));
        sink->push_back(ResultRow{"", std::move(row), r.final_id});
        if (sink->size() >= wanted) throw Enough{};
        if (sink == &out) trim();
      }
      return;
    }
    const WithStage& stage = stages[si];
    HeldBytes items_held;
    if (!items_made) rows = apply_items(stage, std::move(rows), items_held);
    if (stage.hops.empty() && !stage.start_var) {
      pass(si + 1, std::move(rows), false);
      return;
    }
    std::vector<StageRow> next;
    HeldBytes next_held;
    auto hand_on = [&] {
      std::vector<StageRow> part = std::exchange(next, {});
      next_held.release();
      pass(si + 1, std::move(part), false);
    };
    const std::vector<std::string>* fields = road.stages[si] ? &*road.stages[si] : nullptr;
    extend_rows(db, stage, std::move(rows), fields, [&](StageRow&& r) {
      next_held.add(approx_bytes(r.row) + sizeof(StageRow));
      next.push_back(std::move(r));
      if (next.size() >= kPart) hand_on();
    });
    if (!next.empty()) hand_on();
  };
  auto first_rows = [&](BoundRows&& part) {
    std::vector<StageRow> rows;
    rows.reserve(part.rows.size());
    for (size_t i = 0; i < part.rows.size(); ++i) {
      rows.push_back(StageRow{std::move(part.rows[i]), part.final_ids[i]});
    }
    return rows;
  };
  const std::vector<std::string>* fields = road.first ? &*road.first : nullptr;
  // Where the first stage goes on through a pattern, what a walk gives after it depends on
  // the stage's items alone: per key of those (the carried nodes' ids, else the items' text),
  // the rows a walk gives, made once from the first walk with the key (the stage's pattern
  // from one row streams) and repeated for the others. Past kMostMade keys (items unlike
  // from walk to walk, a path) walks go on uncached.
  constexpr size_t kMostMade = 65536;
  struct Made {
    std::vector<ResultRow> rows;
    uint64_t repeats = 0;  // the walks they were emitted for
  };
  absl::flat_hash_map<std::string, Made> made;
  std::string key;
  // The rows of the walk whose key is `key`; `make` sends its stage rows on.
  auto emit_walk = [&](absl::FunctionRef<void()> make) {
    auto it = made.find(key);
    if (it == made.end()) {
      if (made.size() >= kMostMade) {
        make();
        return;
      }
      std::vector<ResultRow> rows;
      sink = &rows;
      wanted = q.limit ? *q.limit - out.size() : SIZE_MAX;
      try {
        make();
      } catch (const Enough&) {
        // The LIMIT is reached within these rows: no later walk needs them whole.
      }
      sink = &out;
      wanted = q.limit ? *q.limit : SIZE_MAX;
      made_held.add(key.size() + sizeof(std::string) + sizeof(Made));
      it = made.emplace(key, Made{std::move(rows)}).first;
    }
    // Under a sort and a cut of k rows, a walk whose rows were emitted k times before adds
    // none kept: each of its rows ties with k made earlier, which sort before it.
    if (kept && it->second.repeats >= kept->count) return;
    ++it->second.repeats;
    const std::vector<ResultRow>& rows = it->second.rows;
    charge_match_work(rows.size());
    for (const ResultRow& r : rows) {
      out_held.add(approx_bytes(*r.payload) + sizeof(ResultRow));
      out.push_back(r);
      if (out.size() >= wanted) throw Enough{};
      trim();
    }
  };
  try {
    const std::optional<std::vector<size_t>> carried = carried_node_positions(q);
    const bool by_nodes = carried && stream_pattern_matches(db, q, [&](std::span<const MatchRow>
                                                                           part) {
      for (const MatchRow& m : part) {
        key.clear();
        for (size_t at : *carried) {
          const uint64_t id = at == kStartNode ? m.start_id : m.hop_ids[at];
          key.append(reinterpret_cast<const char*>(&id), sizeof(id));
        }
        emit_walk([&] { pass(0, first_rows(bind_pattern_matches(db, q, {m}, fields)), false); });
      }
    });
    const WithStage& stage = stages.front();
    // A path or a walk's edges differ from walk to walk: rows carrying them are made a part
    // at a time, as no key would come twice. Left for later: such a part's rows go through
    // the stage's pattern together, so a pattern reaching very many walks from each node
    // holds them all for the part before a LIMIT can stop it.
    absl::flat_hash_map<std::string, int> reads;
    for (const WithItem& item : stage.items) {
      if (item.expr) count_names(*item.expr, reads);
    }
    bool alike = !q.path_var || !reads.contains(*q.path_var);
    for (const HopPattern& h : q.hops) {
      if (h.edge_var && reads.contains(*h.edge_var)) alike = false;
    }
    if (!by_nodes && alike && (!stage.hops.empty() || stage.start_var)) {
      stream_bound_pattern(db, q, fields, [&](BoundRows&& part) {
        HeldBytes items_held;
        std::vector<StageRow> rows = apply_items(stage, first_rows(std::move(part)), items_held);
        for (StageRow& r : rows) {
          key.clear();
          for (const WithItem& item : stage.items) {
            auto it = r.row.find(item.alias);
            if (it != r.row.end()) write_json_value(it->second, key);
            key.push_back('\0');
          }
          emit_walk([&] {
            std::vector<StageRow> one;
            one.push_back(std::move(r));
            pass(0, std::move(one), true);
          });
        }
      });
    } else if (!by_nodes) {
      stream_bound_pattern(db, q, fields,
                           [&](BoundRows&& part) { pass(0, first_rows(std::move(part)), false); });
    }
  } catch (const Enough&) {
  }
  return out;
}

}  // namespace

std::vector<ResultRow> run_with_road(const Database& db, const MatchQuery& q,
                                     const RowsKept* kept) {
  const std::vector<WithStage>& stages = q.with_stages.value();
  // Documents that later stages read a few members of are held as just those members.
  const RoadFields road = road_fields(q);
  if (q.group_by || has_aggregate_output(q.outputs)) {
    if (std::optional<std::vector<JsonValue>> folded = fold_carried_node(db, q, road)) {
      std::vector<ResultRow> out;
      for (JsonValue& v : *folded) {
        if (q.limit && out.size() == *q.limit) break;
        out.push_back(ResultRow{"", std::move(v), 0});
      }
      return out;
    }
  }
  // A row select's rows come walk by walk; binding every walk first, below, is the road the
  // fold's tests compare them with.
  if (match_aggregate_fold() && !folds_from(q, 0)) return stream_rows(db, q, road, kept);
  std::vector<StageRow> rows;
  // What the current stage's rows hold, against the query's memory budget.
  HeldBytes rows_held;
  // Whether `rows` are already the next stage's items: a stage that aggregates folds its
  // input as it is made instead of holding it.
  bool items_made = false;
  if (stage_aggregates(stages.front()) && match_aggregate_fold()) {
    const std::vector<uint64_t> starts = start_node_ids(db, q.start);
    const AggregateShape shape = aggregate_shape(db, q, starts);
    if (std::optional<std::vector<BindingRow>> folded = fold_with_stage(shape, stages.front())) {
      rows.reserve(folded->size());
      for (BindingRow& r : *folded) {
        rows_held.add(approx_bytes(r) + sizeof(StageRow));
        rows.push_back(StageRow{std::move(r), 0});
      }
      items_made = true;
    }
  } else if (match_aggregate_fold()) {
    if (std::optional<std::vector<StageRow>> carried = carried_nodes_once(db, q)) {
      for (const StageRow& r : *carried) rows_held.add(approx_bytes(r.row) + sizeof(StageRow));
      rows = std::move(*carried);
      items_made = true;
    }
  }
  // A grouped or aggregate select folds the last stage's rows as they are made.
  std::optional<RowFold> fold;
  if (q.group_by || has_aggregate_output(q.outputs)) fold.emplace(q);
  bool folded = false;
  size_t first_stage = 0;
  std::vector<ResultRow> out;
  if (!items_made && first_stage_streams(q)) {
    // A row per start goes through the first stage a part at a time; what comes out is
    // folded (by the select or the next stage) or projected as it comes.
    const WithStage& stage = stages.front();
    const std::vector<std::string>* fields = road.stages[0] ? &*road.stages[0] : nullptr;
    std::optional<StageFold> next;
    if (stages.size() > 1) next.emplace(stages[1]);
    first_node_rows(db, q, road.first ? &*road.first : nullptr,
                    [&](std::vector<StageRow>&& part, HeldBytes& part_held) {
      HeldBytes items_held;
      part = apply_items(stage, std::move(part), items_held);
      part_held.release();
      extend_rows(db, stage, std::move(part), fields, [&](StageRow&& r) {
        if (next) {
          next->add(r.row, r.weight);
        } else if (fold) {
          fold->add(r.row, r.weight);
        } else {
          out.push_back(ResultRow{
              "", JsonValue::object(project_match_outputs(q.outputs, std::span(&r.row, 1))),
              r.final_id});
        }
      });
    });
    if (!next) {
      if (!fold) {
        if (q.limit && out.size() > *q.limit) out.resize(*q.limit);
        return out;
      }
      folded = true;
    } else {
      rows = next->finish(rows_held);
      items_made = true;
      first_stage = 1;
    }
  } else if (!items_made) {
    const std::vector<std::string>* fields = road.first ? &*road.first : nullptr;
    BoundRows first = bind_match_pattern(db, q, std::nullopt, fields);
    rows.reserve(first.rows.size());
    for (size_t i = 0; i < first.rows.size(); ++i) {
      rows.push_back(StageRow{std::move(first.rows[i]), first.final_ids[i]});
    }
    rows_held = std::move(first.held);
  }
  for (size_t si = first_stage; si < stages.size() && !folded; ++si) {
    const WithStage& stage = stages[si];
    if (rows.empty()) break;
    HeldBytes next_held;
    if (!items_made) {
      rows = apply_items(stage, std::move(rows), next_held);
      rows_held = std::move(next_held);
    }
    items_made = false;
    const std::vector<std::string>* fields = road.stages[si] ? &*road.stages[si] : nullptr;
    if (!stage.hops.empty() || stage.start_var) {
      if (fold && si + 1 == stages.size()) {
        extend_rows(db, stage, std::move(rows), fields,
                    [&](StageRow&& r) { fold->add(r.row, r.weight); });
        rows.clear();
        rows_held.release();
        folded = true;
        break;
      }
      if (si + 1 < stages.size() && stage_aggregates(stages[si + 1])) {
        StageFold next(stages[si + 1]);
        extend_rows(db, stage, std::move(rows), fields,
                    [&](StageRow&& r) { next.add(r.row, r.weight); });
        rows = next.finish(next_held);
        items_made = true;
      } else if (si + 1 < stages.size() && folds_from(q, si + 2)) {
        // The next stage's items are made as the rows come, equal ones kept once.
        StageCollapse next(stages[si + 1]);
        extend_rows(db, stage, std::move(rows), fields,
                    [&](StageRow&& r) { next.add(r.row, r.weight); });
        rows = next.finish(next_held);
        items_made = true;
      } else {
        std::vector<StageRow> extended;
        extend_rows(db, stage, std::move(rows), fields, [&](StageRow&& r) {
          next_held.add(approx_bytes(r.row) + sizeof(StageRow));
          extended.push_back(std::move(r));
        });
        rows = std::move(extended);
      }
      rows_held = std::move(next_held);
    }
  }
  if (fold) {
    if (!folded) {
      for (const StageRow& r : rows) fold->add(r.row, r.weight);
    }
    std::vector<ResultRow> out = fold->finish();
    if (q.limit && out.size() > *q.limit) out.resize(*q.limit);
    return out;
  }

  auto emit = [&](std::span<const BindingRow> group, uint64_t id) {
    out.push_back(ResultRow{"", JsonValue::object(project_match_outputs(q.outputs, group)), id});
  };
  // Rows are kept once for their weight only on the way to a fold; none reaches here.
  for (StageRow& r : rows) {
    for (uint64_t k = 0; k < r.weight; ++k) emit(std::span(&r.row, 1), r.final_id);
  }
  if (q.limit && out.size() > *q.limit) out.resize(*q.limit);
  return out;
}

}  // namespace qv
