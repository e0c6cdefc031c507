#include "statements/match_fold.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/absl_string.h"
#include "core/database.h"
#include "exec/match_expand.h"
#include "exec/match_rows.h"
#include "exec/query_budget.h"
#include "query/value_compare.h"
#include "statements/match_select_parts.h"
#include "statements/match_select_runner.h"

namespace qv {

namespace {

constexpr size_t kNone = SIZE_MAX;
constexpr uint32_t kNoValue = UINT32_MAX;

// Where a name of the binding row takes its value, as the row road binds it: the start's
// document, a hop target's document, or the edge a hop took.
struct Source {
  enum class Kind : uint8_t { Start, Node, Edge };
  Kind kind = Kind::Start;
  size_t hop = 0;
  // What is read from the value, per binding or once per node.
  std::vector<const MatchCondition*> conditions;
  std::vector<std::string> numbers;  // members read as numbers
  struct Keyed {
    std::string prop;
    bool whole = false;  // the bound value itself (a bare variable)
  };
  std::vector<Keyed> keyed;  // members whose value keys go to the values' table
};

// What a binding's value gives the fold: whether every condition on it holds, its numbers
// and its values' table entries (kNoValue for a missing member), in the source's order.
struct Facts {
  bool holds = true;
  std::vector<double> numbers;
  std::vector<uint32_t> keyed;
};

// A reference to one number or key of one source.
struct ItemRef {
  size_t source = kNone;  // kNone: a name the row does not bind
  size_t item = 0;
};

struct Accumulator {
  double value = 0.0;
  uint64_t count = 0;
  absl::flat_hash_set<uint32_t> distinct;
};

struct Group {
  std::optional<MatchRow> first;  // its first binding, ids only; none before one is met
  std::vector<Accumulator> accs;
};

struct Output {
  FoldKind kind = FoldKind::Row;
  const NumExpr* arg = nullptr;  // Sum, Avg, Min, Max
  ItemRef keyed;                 // Distinct
};

double number_or_zero(const JsonValue* v) {
  return v != nullptr && v->is_number() ? v->as_f64() : 0.0;
}

template <class F>
void for_each_leaf(const NumExpr& e, F&& f) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, NumExpr::Prop>) {
          f(alt);
        } else if constexpr (requires { alt.left; }) {
          for_each_leaf(*alt.left, f);
          for_each_leaf(*alt.right, f);
        }
      },
      e.value());
}

class Fold {
 public:
  explicit Fold(const AggregateShape& s) : s_(s), db_(s.db), q_(s.q) {}

  // False when the select reads what the fold does not keep.
  bool plan();
  std::vector<JsonValue> run();

 private:
  size_t source_of(std::string_view name) const {
    auto it = names_.find(absl_view(name));
    return it == names_.end() ? kNone : it->second;
  }
  ItemRef number_ref(std::string_view var, const std::string& prop);
  ItemRef keyed_ref(std::string_view var, const std::string& prop, bool whole);
  uint32_t intern(const JsonValue& v);
  Facts facts_of(const Source& src, const JsonValue* value);
  const Facts* node_facts(size_t at, uint64_t id);
  void fold(const MatchRow& row);

  const AggregateShape& s_;
  const Database& db_;
  const MatchQuery& q_;
  absl::flat_hash_map<std::string, size_t> names_;
  std::vector<Source> sources_;
  std::vector<HopLanes> lanes_;
  bool never_ = false;  // a condition names what the row does not bind
  absl::flat_hash_map<const NumExpr::Prop*, ItemRef> leaves_;
  std::vector<ItemRef> keys_;  // GROUP BY
  std::vector<Output> outputs_;
  MatchFilterScores scores_;
  absl::flat_hash_map<uint64_t, bool> filter_pass_;

  // Per source, the facts of each node met (node sources only).
  std::vector<absl::flat_hash_map<uint64_t, Facts>> node_cache_;
  std::vector<Facts> edge_scratch_;
  std::vector<const Facts*> facts_;  // per source, this binding's
  absl::flat_hash_map<std::string, uint32_t> values_;
  uint32_t null_value_ = kNoValue;  // null's entry, once a key needs it
  std::string key_text_;

  absl::flat_hash_map<std::vector<uint32_t>, size_t> group_index_;
  std::vector<Group> groups_;
  std::vector<uint32_t> key_;
  std::vector<Accumulator> initial_;
  HeldBytes held_;
};

ItemRef Fold::number_ref(std::string_view var, const std::string& prop) {
  const size_t at = source_of(var);
  if (at == kNone) return {};
  std::vector<std::string>& list = sources_[at].numbers;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == prop) return {at, i};
  }
  list.push_back(prop);
  return {at, list.size() - 1};
}

ItemRef Fold::keyed_ref(std::string_view var, const std::string& prop, bool whole) {
  const size_t at = source_of(var);
  if (at == kNone) return {};
  std::vector<Source::Keyed>& list = sources_[at].keyed;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].prop == prop && list[i].whole == whole) return {at, i};
  }
  list.push_back(Source::Keyed{prop, whole});
  return {at, list.size() - 1};
}

bool Fold::plan() {
  const MatchQuery& q = q_;
  if (q.path_var || s_.track_paths) return false;
  // Names as the row road binds them, a later binding of a name replacing an earlier one;
  // a name bound both to a node and to an edge is left to that road.
  absl::flat_hash_map<std::string, Source::Kind> kinds;
  auto bind = [&](const std::string& name, Source::Kind kind, size_t hop) {
    auto [it, fresh] = kinds.try_emplace(name, kind);
    const bool is_edge = kind == Source::Kind::Edge;
    if (!fresh && (it->second == Source::Kind::Edge) != is_edge) return false;
    it->second = kind;
    sources_.push_back(Source{kind, hop, {}, {}, {}});
    names_.insert_or_assign(name, sources_.size() - 1);
    return true;
  };
  if (q.start_var && !bind(*q.start_var, Source::Kind::Start, 0)) return false;
  for (size_t i = 0; i < q.hops.size(); ++i) {
    const HopPattern& h = q.hops[i];
    if (h.edge_var && !bind(*h.edge_var, Source::Kind::Edge, i)) return false;
    if (!bind(h.target, Source::Kind::Node, i)) return false;
  }

  for (const MatchCondition& c : q.conditions) {
    if (!c.value.is_literal()) return false;
    const size_t at = source_of(c.var);
    if (at == kNone) {
      never_ = true;
      continue;
    }
    sources_[at].conditions.push_back(&c);
  }
  if (q.group_by) {
    for (const auto& [var, field] : *q.group_by) keys_.push_back(keyed_ref(var, field, false));
  }
  for (const MatchOutput& o : q.outputs) {
    Output out;
    const auto& v = o.expr.value;
    if (std::holds_alternative<OutputExpr::Count>(v)) {
      out.kind = FoldKind::Count;
    } else if (const auto* d = std::get_if<OutputExpr::CountDistinct>(&v)) {
      out.kind = FoldKind::Distinct;
      out.keyed = d->prop == "*" ? keyed_ref(d->var, "", true) : keyed_ref(d->var, d->prop, false);
    } else {
      if (const auto* a = std::get_if<OutputExpr::Sum>(&v)) {
        out = Output{FoldKind::Sum, &a->expr, {}};
      } else if (const auto* a = std::get_if<OutputExpr::Avg>(&v)) {
        out = Output{FoldKind::Avg, &a->expr, {}};
      } else if (const auto* a = std::get_if<OutputExpr::Min>(&v)) {
        out = Output{FoldKind::Min, &a->expr, {}};
      } else if (const auto* a = std::get_if<OutputExpr::Max>(&v)) {
        out = Output{FoldKind::Max, &a->expr, {}};
      }
      if (out.arg != nullptr) {
        for_each_leaf(*out.arg, [&](const NumExpr::Prop& p) {
          leaves_.insert_or_assign(&p, number_ref(p.var, p.prop));
        });
      }
    }
    outputs_.push_back(out);
  }
  lanes_ = hop_edge_lanes(db_, q.hops);
  node_cache_.resize(sources_.size());
  edge_scratch_.resize(sources_.size());
  facts_.assign(sources_.size(), nullptr);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const Output& o : outputs_) {
    Accumulator a;
    if (o.kind == FoldKind::Sum || o.kind == FoldKind::Avg) a.value = -0.0;  // as the rows sum
    if (o.kind == FoldKind::Min) a.value = kInf;
    if (o.kind == FoldKind::Max) a.value = -kInf;
    initial_.push_back(std::move(a));
  }
  key_.resize(keys_.size());
  return true;
}

uint32_t Fold::intern(const JsonValue& v) {
  key_text_.clear();
  write_value_key(v, key_text_);
  auto it = values_.find(key_text_);
  if (it != values_.end()) return it->second;
  // The text, the table's slot and the slack a growing table keeps.
  held_.add(key_text_.size() + 2 * (sizeof(std::string) + sizeof(uint32_t)) + 16);
  const auto index = static_cast<uint32_t>(values_.size());
  values_.emplace(key_text_, index);
  return index;
}

Facts Fold::facts_of(const Source& src, const JsonValue* value) {
  Facts f;
  for (const MatchCondition* c : src.conditions) {
    const JsonValue* member = value != nullptr && value->is_object()
                                  ? value->as_object().find(c->field)
                                  : nullptr;
    if (member == nullptr || !eval_cmp_op(c->op, *member, *c->value.literal())) {
      f.holds = false;
      return f;
    }
  }
  f.numbers.reserve(src.numbers.size());
  for (const std::string& prop : src.numbers) {
    f.numbers.push_back(number_or_zero(value != nullptr ? value->get(prop) : nullptr));
  }
  f.keyed.reserve(src.keyed.size());
  for (const Source::Keyed& k : src.keyed) {
    const JsonValue* v = nullptr;
    if (k.whole) {
      if (value != nullptr && !value->is_null()) v = value;
    } else if (value != nullptr) {
      v = value->get(k.prop);
    }
    f.keyed.push_back(v != nullptr ? intern(*v) : kNoValue);
  }
  return f;
}

const Facts* Fold::node_facts(size_t at, uint64_t id) {
  auto& cache = node_cache_[at];
  auto it = cache.find(id);
  if (it != cache.end()) return &it->second;
  // A node without a readable document binds null, as on the row road.
  std::optional<JsonValue> doc = db_.node_payload(id);
  Facts f = facts_of(sources_[at], doc ? &*doc : nullptr);
  held_.add(2 * (sizeof(uint64_t) + sizeof(Facts)) + f.numbers.size() * sizeof(double) +
            f.keyed.size() * sizeof(uint32_t));
  return &cache.emplace(id, std::move(f)).first->second;
}

void Fold::fold(const MatchRow& row) {
  if (never_) return;
  // Variables named twice bind one node.
  for (size_t i = 0; i < s_.same_as.size() && i < row.hop_ids.size(); ++i) {
    if (!s_.same_as[i]) continue;
    const size_t at = *s_.same_as[i];
    const uint64_t other = at == kRepeatsStart ? row.start_id : row.hop_ids[at];
    if (row.hop_ids[i] != other) return;
  }
  if (!q_.filters.empty()) {
    const uint64_t end = row.hop_ids.empty() ? row.start_id : row.hop_ids.back();
    auto [it, fresh] = filter_pass_.try_emplace(end, false);
    if (fresh) {
      held_.add(2 * (sizeof(uint64_t) + sizeof(bool)) + 8);
      it->second = match_filters_hold(db_, q_.filters, scores_, end);
    }
    if (!it->second) return;
  }
  for (size_t at = 0; at < sources_.size(); ++at) {
    const Source& src = sources_[at];
    if (src.conditions.empty() && src.numbers.empty() && src.keyed.empty()) continue;
    const Facts* f = nullptr;
    switch (src.kind) {
      case Source::Kind::Start:
        f = node_facts(at, row.start_id);
        break;
      case Source::Kind::Node:
        f = node_facts(at, row.hop_ids[src.hop]);
        break;
      case Source::Kind::Edge: {
        const HopPattern& hop = q_.hops[src.hop];
        const uint64_t prev = src.hop == 0 ? row.start_id : row.hop_ids[src.hop - 1];
        const JsonValue value = hop_edge_value(db_, hop, prev, row.hop_ids[src.hop],
                                               row.hop_edge_slots, src.hop, &lanes_[src.hop]);
        edge_scratch_[at] = facts_of(src, &value);
        f = &edge_scratch_[at];
        break;
      }
    }
    if (!f->holds) return;
    facts_[at] = f;
  }

  size_t at = 0;  // without GROUP BY, the one group made up front
  if (q_.group_by) {
    // A missing key value groups with null, as group_key_text writes it.
    for (size_t k = 0; k < keys_.size(); ++k) {
      const ItemRef& r = keys_[k];
      const uint32_t v = r.source == kNone ? kNoValue : facts_[r.source]->keyed[r.item];
      if (v == kNoValue && null_value_ == kNoValue) null_value_ = intern(JsonValue());
      key_[k] = v != kNoValue ? v : null_value_;
    }
    auto [it, fresh] = group_index_.try_emplace(key_, groups_.size());
    if (fresh) {
      held_.add(2 * (key_.size() * sizeof(uint32_t) + sizeof(std::vector<uint32_t>)) +
                sizeof(Group) + initial_.size() * sizeof(Accumulator));
      groups_.push_back(Group{std::nullopt, initial_});
    }
    at = it->second;
  }
  Group& g = groups_[at];
  if (!g.first) {
    held_.add(approx_bytes(row));
    g.first = row;
  }
  auto number = [&](const NumExpr& e) {
    return eval_num_leaves(e, [&](const NumExpr::Prop& p) {
      const ItemRef& r = leaves_.find(&p)->second;
      return r.source == kNone ? 0.0 : facts_[r.source]->numbers[r.item];
    });
  };
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Output& o = outputs_[i];
    Accumulator& a = g.accs[i];
    switch (o.kind) {
      case FoldKind::Count:
        add_count(a.count, 1);
        break;
      case FoldKind::Sum:
      case FoldKind::Avg:
        a.value += number(*o.arg);
        add_count(a.count, 1);
        break;
      case FoldKind::Min: {
        const double x = number(*o.arg);
        if (x < a.value) a.value = x;  // NaN compares false and is passed over
        break;
      }
      case FoldKind::Max: {
        const double x = number(*o.arg);
        if (x > a.value) a.value = x;
        break;
      }
      case FoldKind::Distinct: {
        const ItemRef& r = o.keyed;
        if (r.source == kNone) break;
        const uint32_t v = facts_[r.source]->keyed[r.item];
        // A set's slot and the slack a growing set keeps.
        if (v != kNoValue && a.distinct.insert(v).second) held_.add(2 * sizeof(uint32_t) + 2);
        break;
      }
      case FoldKind::Row:
        break;
    }
  }
}

std::vector<JsonValue> Fold::run() {
  scores_ = prepare_match_filters(db_, q_.filters);
  if (!q_.group_by) {
    // An aggregate without GROUP BY answers one row even over no binding.
    groups_.push_back(Group{std::nullopt, initial_});
  }
  auto visit = [&](const MatchRow& row) { fold(row); };
  const MatchQuery& q = q_;
  // The key lookup builds the target's slug from its label; without one the walk answers.
  std::optional<std::vector<MatchRow>> by_key;
  if (q.hops.size() == 1 && q.hops[0].target_label) {
    by_key = lookup_by_key_condition(db_, s_.starts, q.hops, q.conditions);
  }
  if (by_key) {
    for (const MatchRow& r : *by_key) visit(r);
  } else {
    stream_match_pattern(db_, s_.starts, q.hops, visit);
  }
  // The outputs that are not aggregates read each group's first binding, projected as the
  // row road projects its rows, with the documents of the variables they name only. Only
  // the group of a select without GROUP BY may have no first binding.
  NameSet named;
  bool any_row_output = false;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    if (outputs_[i].kind != FoldKind::Row) continue;
    any_row_output = true;
    for (const auto& [name, at] : names_) {
      if (expr_references_column(q.outputs[i].expr, name)) named.insert(name);
    }
  }
  std::vector<MatchRow> firsts;
  if (any_row_output) {
    firsts.reserve(groups_.size());
    for (const Group& g : groups_) {
      if (g.first) firsts.push_back(*g.first);
    }
  }
  const bool start_named = q.start_var && named.contains(*q.start_var);
  HeldBytes rows_held;
  std::vector<BindingRow> first_rows =
      project_match_rows(db_, firsts, q.hops, start_named ? q.start_var : std::nullopt, true,
                         &named, std::nullopt, &rows_held);
  std::vector<JsonValue> out;
  out.reserve(groups_.size());
  for (size_t gi = 0; gi < groups_.size(); ++gi) {
    const Group& g = groups_[gi];
    std::span<const BindingRow> rows =
        gi < first_rows.size() ? std::span(&first_rows[gi], 1) : std::span<const BindingRow>();
    JsonValue::Object o;
    for (size_t i = 0; i < outputs_.size(); ++i) {
      const Accumulator& a = g.accs[i];
      const std::string& alias = q.outputs[i].alias;
      switch (outputs_[i].kind) {
        case FoldKind::Count:
        case FoldKind::Sum:
        case FoldKind::Avg:
        case FoldKind::Min:
        case FoldKind::Max:
        case FoldKind::Distinct:
          o.insert_or_assign(alias, folded_value(outputs_[i].kind, a.value, a.count, a.distinct.size()));
          break;
        case FoldKind::Row:
          project_group_output(o, q.outputs[i], rows);
          break;
      }
    }
    out.push_back(JsonValue::object(std::move(o)));
  }
  return out;
}

}  // namespace

std::optional<std::vector<JsonValue>> fold_match_aggregate(const AggregateShape& s) {
  Fold fold(s);
  if (!fold.plan()) return std::nullopt;
  return fold.run();
}

}  // namespace qv
