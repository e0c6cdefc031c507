#include "statements/match_fold.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "common/json_member_find.h"
#include "common/json_scan.h"
#include "common/number_order.h"
#include "core/absl_string.h"
#include "core/database.h"
#include "exec/grouping.h"
#include "exec/match_expand.h"
#include "exec/match_filter.h"
#include "exec/match_rows.h"
#include "exec/payload_read.h"
#include "exec/query_budget.h"
#include "exec/vector_columns.h"
#include "query/value_compare.h"
#include "statements/match_select_parts.h"
#include "statements/match_select_runner.h"

namespace qv {

namespace {

constexpr size_t kNone = SIZE_MAX;
constexpr uint32_t kNoValue = UINT32_MAX;
// A member read as a number that is not one (missing, null, text, ...). A number read from a
// document is never NaN, so NaN marks it without widening the facts held per node.
constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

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
  // What a node source reads of its document: the whole of it when a key takes the bound
  // value itself, else only these top-level members (a large document is not decoded).
  bool whole = false;
  std::vector<std::string> fields;
  std::unique_ptr<MemberFinder> finder;  // the fields prepared once; views into `fields`
  // Finding the fields is a pass over the document before their values are read: when the
  // values read turn out to be most of the documents' bytes, decoding documents whole is
  // the one pass. Tallied over the first documents read by field.
  uint64_t doc_bytes = 0;
  uint64_t value_bytes = 0;
  uint32_t docs_read = 0;
};

// What a binding's value gives the fold: whether every condition on it holds, its numbers
// (kNoNumber where the member is not one) and its values' table entries (kNoValue for a
// missing member), in the source's order.
struct Facts {
  bool holds = true;
  std::vector<double> numbers;
  std::vector<uint32_t> keyed;
  // The integers no double holds (beyond 2^53), by their place in `numbers`, which holds their
  // rounding: MIN and MAX answer them exactly. Empty but for such values.
  std::vector<std::pair<uint32_t, JsonValue>> wide;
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
  NumberExtreme extreme;  // MIN and MAX
};

struct Group {
  std::optional<MatchRow> first;  // its first binding, ids only; none before one is met
  std::vector<Accumulator> accs;
  uint64_t ordinal = 0;  // the first binding's place in the expansion's order
};

// One step of an aggregate's argument compiled to postfix over the facts, so that a binding
// pays neither a variant visit nor a lookup of each property.
struct ArgStep {
  enum class Op : uint8_t { Lit, Leaf, Add, Sub, Mul, Div };
  Op op = Op::Lit;
  double lit = 0.0;
  ItemRef leaf;
};

struct Output {
  FoldKind kind = FoldKind::Row;
  const NumExpr* arg = nullptr;  // Sum, Avg, Min, Max, CountValue
  std::vector<ArgStep> program;  // arg, compiled
  ItemRef keyed;                 // Distinct
};

// One part of a WITH stage's group key: a plain item's value, read from a source, or the
// number its arithmetic gives.
struct KeyPart {
  ItemRef keyed;
  const NumExpr* number = nullptr;
};

// A member's value text as parse_member_value reads it. A string without escapes (the usual
// large value) is found with the reader's own block scan and copied at once, rather than
// tested a byte at a time; any other text, or one that scan refuses, is left to that reader.
std::optional<JsonValue> member_value(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"') {
    bool escaped = false;
    const char* end = text.data() + text.size();
    if (scan_json_string(text.data() + 1, end, &escaped) == end && !escaped) {
      return JsonValue::string(std::string(text.substr(1, text.size() - 2)));
    }
  }
  return parse_member_value(text);
}

JsonValue finite_or_null(double d) {
  return std::isfinite(d) ? JsonValue::from_f64(d) : JsonValue();
}

// A WITH item's arithmetic as a numeric expression over the pattern's variables. A bare
// name read as a number is 0 here: the pattern binds names to documents, edges and null,
// none of them a number.
NumExpr with_number(const WithExpr& e) {
  return with_expr_as<NumExpr>(
      e, [](const WithExpr::Name&) -> NumExpr { return NumExpr::Lit{0.0}; });
}

// The same as an aggregate's argument, where what is not a number is passed over: a bare name
// becomes a property of the empty name, which no pattern binds, so it reads as none.
NumExpr with_counted_number(const WithExpr& e) {
  return with_expr_as<NumExpr>(
      e, [](const WithExpr::Name&) -> NumExpr { return NumExpr::Prop{"", ""}; });
}

void with_names(const WithExpr& e, NameSet& out) {
  if (const auto* f = std::get_if<WithExpr::Field>(&e.value)) {
    out.insert(f->var);
  } else if (const auto* n = std::get_if<WithExpr::Name>(&e.value)) {
    out.insert(n->name);
  } else if (const auto* b = std::get_if<WithExpr::Binary>(&e.value)) {
    with_names(*b->left, out);
    with_names(*b->right, out);
  }
}

double number_or_none(const JsonValue* v) {
  return v != nullptr && v->is_number() ? v->as_f64() : kNoNumber;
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
  // With a stage, the fold makes that WITH stage's rows instead of the select's outputs.
  explicit Fold(const AggregateShape& s, const WithStage* stage = nullptr)
      : s_(s),
        db_(s.db),
        q_(s.q),
        stage_(stage),
        grouped_(s.q.group_by || stage != nullptr),
        once_(s.q.hops.empty()),
        starts_in_turn_(!s.q.hops.empty() &&
                        std::all_of(s.q.hops.begin(), s.q.hops.end(),
                                    [](const HopPattern& h) { return h.max_hops == 1; })) {}

  // False when the select reads what the fold does not keep.
  bool plan();
  // Plans a count of the bindings per node bound to `var` instead of groups: false when the
  // name is not a node of the pattern or the fold declines the pattern.
  bool plan_carried(std::string_view var);
  std::vector<JsonValue> run();
  std::vector<BindingRow> run_stage();
  std::vector<NodeWalks> run_carried();
  // The select's groups over the bindings `produce` hands in, instead of the walk.
  std::vector<JsonValue> run_over(WeightedRows produce);

 private:
  size_t source_of(std::string_view name) const {
    auto it = names_.find(absl_view(name));
    return it == names_.end() ? kNone : it->second;
  }
  ItemRef number_ref(std::string_view var, const std::string& prop);
  ItemRef keyed_ref(std::string_view var, const std::string& prop, bool whole);
  uint32_t intern(const JsonValue& v);
  Facts facts_of(const Source& src, const JsonValue* value);
  // The integer beyond 2^53 the binding's number `r` stands for, if it is one.
  const JsonValue* wide_number(const ItemRef& r) const {
    if (r.source == kNone) return nullptr;
    for (const auto& [at, v] : facts_[r.source]->wide) {
      if (at == r.item) return &v;
    }
    return nullptr;
  }
  const Facts* node_facts(size_t at, uint64_t id);
  std::optional<JsonValue> node_reads(Source& src, uint64_t id);
  std::optional<JsonValue> node_reads_stored(Source& src, uint64_t id);
  bool plan_paths();
  std::vector<MatchRow> firsts_with_paths();
  void plan_stage_items();
  void plan_reads();
  void begin();
  void walk();
  std::vector<JsonValue> finish();
  // `weight` bindings alike: the walks a carried node stands for.
  void fold(const MatchRow& row, uint64_t weight = 1);
  double number(const NumExpr& e) const;
  void compile(const NumExpr& e, std::vector<ArgStep>& out) const;
  std::optional<double> counted(const Output& o);
  std::vector<BindingRow> first_rows(bool wanted, const NameSet& named);

  const AggregateShape& s_;
  const Database& db_;
  const MatchQuery& q_;
  const WithStage* stage_;
  const bool grouped_;  // groups are made as bindings reach them, none up front
  // A pattern of one node binds each start once: what is read of it is used at once and
  // never kept per node, so the fold holds its groups alone however many starts there are.
  const bool once_;
  // Over single hops the walk reaches every binding of a start before the next start's: the
  // start's facts are kept for its bindings only, not per start. (Bindings the key lookup
  // gives in another order read the start again.)
  const bool starts_in_turn_;
  Facts start_scratch_;
  std::optional<uint64_t> scratch_start_;  // the start start_scratch_ holds, over hops
  bool paths_ = false;  // the first bindings are read with their paths
  uint64_t ordinal_ = 0;  // the place of the binding being folded
  std::deque<NumExpr> owned_;  // the stage items' arithmetic, read through pointers
  std::vector<KeyPart> stage_keys_;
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
  uint32_t null_value_ = kNoValue;  // null's entry, once interned
  std::string key_text_;

  absl::flat_hash_map<std::vector<uint32_t>, size_t> group_index_;
  std::vector<Group> groups_;
  std::vector<uint32_t> key_;
  std::vector<double> stack_;  // the compiled arguments' operands
  std::vector<Accumulator> initial_;
  // Counting per carried node: its source, and the nodes with their walks, first met first.
  size_t carried_ = kNone;
  absl::flat_hash_map<uint64_t, size_t> carried_index_;
  std::vector<NodeWalks> carried_list_;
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

// A select may read the path, or the edges a variable-length hop walked, only in outputs
// read off each group's first binding: the bindings are folded as ids, and those first
// bindings alone are expanded again with their paths (plan_paths).
bool Fold::plan_paths() {
  const MatchQuery& q = q_;
  if (!q.path_var && !s_.track_paths) return true;
  // A stage's items, or a key lookup (whose rows carry no path), take the row road.
  if (stage_ != nullptr || (q.hops.size() == 1 && q.hops[0].target_label)) return false;
  std::vector<std::string> walked;
  if (q.path_var) walked.push_back(*q.path_var);
  for (const HopPattern& h : q.hops) {
    if (h.max_hops > 1 && h.edge_var) walked.push_back(*h.edge_var);
  }
  auto walked_name = [&](std::string_view n) {
    return std::find(walked.begin(), walked.end(), n) != walked.end();
  };
  for (const MatchCondition& c : q.conditions) {
    if (walked_name(c.var)) return false;
  }
  if (q.group_by) {
    for (const auto& [var, field] : *q.group_by) {
      if (walked_name(var)) return false;
    }
  }
  for (const MatchOutput& o : q.outputs) {
    if (!is_aggregate_output(o.expr)) continue;
    for (const std::string& n : walked) {
      if (expr_references_column(o.expr, n)) return false;
    }
  }
  paths_ = true;
  return true;
}

bool Fold::plan() {
  const MatchQuery& q = q_;
  if (!plan_paths()) return false;
  // Names as the row road binds them, a later binding of a name replacing an earlier one;
  // a name bound both to a node and to an edge is left to that road.
  absl::flat_hash_map<std::string, Source::Kind> kinds;
  auto bind = [&](const std::string& name, Source::Kind kind, size_t hop) {
    auto [it, fresh] = kinds.try_emplace(name, kind);
    const bool is_edge = kind == Source::Kind::Edge;
    if (!fresh && (it->second == Source::Kind::Edge) != is_edge) return false;
    it->second = kind;
    sources_.push_back(Source{kind, hop, {}, {}, {}, false, {}, nullptr});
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
  if (stage_ != nullptr) {
    plan_stage_items();
  } else if (q.group_by) {
    for (const auto& [var, field] : *q.group_by) keys_.push_back(keyed_ref(var, field, false));
  }
  for (const MatchOutput& o : q.outputs) {
    if (stage_ != nullptr) break;
    Output out;
    const auto& v = o.expr.value;
    if (std::holds_alternative<OutputExpr::Count>(v)) {
      out.kind = FoldKind::Count;
    } else if (const auto* d = std::get_if<OutputExpr::CountDistinct>(&v)) {
      out.kind = FoldKind::Distinct;
      out.keyed = d->prop == "*" ? keyed_ref(d->var, "", true) : keyed_ref(d->var, d->prop, false);
    } else {
      // SUM, AVG, MIN, MAX and COUNT(v.p) with their argument; any other output is Row.
      out.kind = fold_kind(o.expr);
      out.arg = value_argument(o.expr);
      if (out.arg != nullptr) {
        for_each_leaf(*out.arg, [&](const NumExpr::Prop& p) {
          leaves_.insert_or_assign(&p, number_ref(p.var, p.prop));
        });
      }
    }
    outputs_.push_back(out);
  }
  size_t longest = 0;
  for (Output& o : outputs_) {
    if (o.arg == nullptr) continue;
    compile(*o.arg, o.program);
    longest = std::max(longest, o.program.size());
  }
  stack_.resize(longest);
  lanes_ = hop_edge_lanes(db_, q.hops);
  node_cache_.resize(sources_.size());
  edge_scratch_.resize(sources_.size());
  facts_.assign(sources_.size(), nullptr);
  for (const Output& o : outputs_) {
    Accumulator a;
    if (o.kind == FoldKind::Sum || o.kind == FoldKind::Avg) a.value = -0.0;  // as the rows sum
    if (o.kind == FoldKind::Max) a.extreme = NumberExtreme(true);
    initial_.push_back(std::move(a));
  }
  key_.resize(keys_.size() + stage_keys_.size());
  plan_reads();
  return true;
}

void Fold::plan_stage_items() {
  for (const WithItem& item : stage_->items) {
    Output out;
    if (item.agg == WithAgg::Count) {
      out.kind = FoldKind::Count;
      outputs_.push_back(out);
      continue;
    }
    const WithExpr& e = *item.expr;
    if (item.agg == WithAgg::Plain) {
      // Grouped by its value; the value itself is read from the group's first binding.
      KeyPart part;
      if (const auto* f = std::get_if<WithExpr::Field>(&e.value)) {
        part.keyed = keyed_ref(f->var, f->field, false);
      } else if (const auto* n = std::get_if<WithExpr::Name>(&e.value)) {
        part.keyed = keyed_ref(n->name, "", true);
      } else {
        part.number = &owned_.emplace_back(with_number(e));
      }
      stage_keys_.push_back(part);
      outputs_.push_back(out);
      continue;
    }
    switch (item.agg) {
      case WithAgg::Sum:
        out.kind = FoldKind::Sum;
        break;
      case WithAgg::Avg:
        out.kind = FoldKind::Avg;
        break;
      case WithAgg::Min:
        out.kind = FoldKind::Min;
        break;
      default:
        out.kind = FoldKind::Max;
        break;
    }
    out.arg = &owned_.emplace_back(with_counted_number(e));
    outputs_.push_back(out);
  }
  for (const KeyPart& part : stage_keys_) {
    if (part.number == nullptr) continue;
    for_each_leaf(*part.number, [&](const NumExpr::Prop& p) {
      leaves_.insert_or_assign(&p, number_ref(p.var, p.prop));
    });
  }
  for (const Output& o : outputs_) {
    if (o.arg == nullptr) continue;
    for_each_leaf(*o.arg, [&](const NumExpr::Prop& p) {
      leaves_.insert_or_assign(&p, number_ref(p.var, p.prop));
    });
  }
}

void Fold::plan_reads() {
  for (Source& src : sources_) {
    auto add = [&](const std::string& f) {
      if (std::find(src.fields.begin(), src.fields.end(), f) == src.fields.end()) {
        src.fields.push_back(f);
      }
    };
    for (const MatchCondition* c : src.conditions) add(c->field);
    for (const std::string& f : src.numbers) add(f);
    for (const Source::Keyed& k : src.keyed) {
      if (k.whole) src.whole = true;
      add(k.prop);
    }
    // An edge's members are read by name from its columns and stored object.
    if (src.kind == Source::Kind::Edge) continue;
    // A name the quick reader cannot take as a top-level member leaves the whole document.
    for (const std::string& f : src.fields) {
      if (!is_plain_field(f)) src.whole = true;
    }
    if (src.whole || src.fields.empty() || src.fields.size() > kMaxFindNames) continue;
    std::vector<std::string_view> views(src.fields.begin(), src.fields.end());
    src.finder = std::make_unique<MemberFinder>(views);
  }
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
  // COUNT(DISTINCT …) passes null over, so its entry is known however it was met.
  if (v.is_null()) null_value_ = index;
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
    const JsonValue* v = value != nullptr ? value->get(prop) : nullptr;
    if (v != nullptr && v->is_number() && !f64_exact(*v)) {
      f.wide.emplace_back(static_cast<uint32_t>(f.numbers.size()), *v);
    }
    f.numbers.push_back(number_or_none(v));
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

// The node's document as the source reads it: whole, or an object of only the fields read
// (facts_of finds the same members in either); none without a readable document.
std::optional<JsonValue> Fold::node_reads(Source& src, uint64_t id) {
  std::optional<JsonValue> doc = node_reads_stored(src, id);
  if (doc) attach_node_vectors(db_, id, *doc, src.fields, !src.whole);
  return doc;
}

std::optional<JsonValue> Fold::node_reads_stored(Source& src, uint64_t id) {
  if (src.whole) return db_.node_payload(id);
  const std::optional<PayloadLocation> loc = db_.payload_location(id);
  if (!loc) return std::nullopt;
  constexpr uint32_t kTallied = 16;
  if (src.docs_read == kTallied && 2 * src.value_bytes > src.doc_bytes) {
    return db_.node_payload(id);
  }
  std::vector<std::optional<JsonValue>> values(src.fields.size());
  std::optional<std::string_view> bytes = db_.payload_store.view(loc->offset, loc->length);
  if (bytes) {
    std::vector<std::string_view> found(src.fields.size());
    std::string scratch;
    bool read = text_member_values(*bytes, src.fields, found, scratch, src.finder.get());
    for (size_t k = 0; read && k < found.size(); ++k) {
      if (found[k].data() == nullptr) continue;
      values[k] = member_value(found[k]);
      read = values[k].has_value();
      if (src.docs_read < kTallied) src.value_bytes += found[k].size();
    }
    if (src.docs_read < kTallied) {
      src.doc_bytes += bytes->size();
      ++src.docs_read;
    }
    if (!read) {
      values.assign(src.fields.size(), std::nullopt);
      read = payload_fields_into(db_, *bytes, src.fields, values, src.finder.get());
    }
    if (!read) bytes.reset();
  }
  if (bytes) {
    JsonValue::Object o;
    for (size_t k = 0; k < src.fields.size(); ++k) {
      if (values[k]) o.insert_or_assign(src.fields[k], std::move(*values[k]));
    }
    return JsonValue::object(std::move(o));
  }
  // Bytes held elsewhere, or that the quick reader cannot take apart: the reader of rows
  // decides (damage raises as the document's own read does).
  PayloadMap one;
  load_rows_fields(db_, std::span(&id, 1), one, src.fields, true);
  auto it = one.find(id);
  if (it == one.end()) return std::nullopt;
  return std::move(it->second);
}

const Facts* Fold::node_facts(size_t at, uint64_t id) {
  if (once_) {
    std::optional<JsonValue> doc = node_reads(sources_[at], id);
    start_scratch_ = facts_of(sources_[at], doc ? &*doc : nullptr);
    return &start_scratch_;
  }
  if (starts_in_turn_ && sources_[at].kind == Source::Kind::Start) {
    if (scratch_start_ != id) {
      std::optional<JsonValue> doc = node_reads(sources_[at], id);
      start_scratch_ = facts_of(sources_[at], doc ? &*doc : nullptr);
      scratch_start_ = id;
    }
    return &start_scratch_;
  }
  auto& cache = node_cache_[at];
  auto it = cache.find(id);
  if (it != cache.end()) return &it->second;
  // A node without a readable document binds null, as on the row road.
  std::optional<JsonValue> doc = node_reads(sources_[at], id);
  Facts f = facts_of(sources_[at], doc ? &*doc : nullptr);
  held_.add(2 * (sizeof(uint64_t) + sizeof(Facts)) + f.numbers.size() * sizeof(double) +
            f.keyed.size() * sizeof(uint32_t) +
            f.wide.size() * sizeof(std::pair<uint32_t, JsonValue>));
  return &cache.emplace(id, std::move(f)).first->second;
}

void Fold::fold(const MatchRow& row, uint64_t weight) {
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
    // A node met once is tested once; others keep their answer.
    if (once_ && !match_filters_hold(db_, q_.filters, scores_, end)) return;
    if (!once_) {
      auto [it, fresh] = filter_pass_.try_emplace(end, false);
      if (fresh) {
        held_.add(2 * (sizeof(uint64_t) + sizeof(bool)) + 8);
        it->second = match_filters_hold(db_, q_.filters, scores_, end);
      }
      if (!it->second) return;
    }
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
        // Only the members read are taken, unless a key is the edge's whole value.
        const JsonValue value =
            src.whole ? hop_edge_value(db_, hop, prev, row.hop_ids[src.hop], row.hop_edge_slots,
                                       src.hop, &lanes_[src.hop])
                      : hop_edge_members(db_, hop, prev, row.hop_ids[src.hop], row.hop_edge_slots,
                                         src.hop, &lanes_[src.hop], src.fields);
        edge_scratch_[at] = facts_of(src, &value);
        f = &edge_scratch_[at];
        break;
      }
    }
    if (!f->holds) return;
    facts_[at] = f;
  }
  if (carried_ != kNone) {
    const Source& src = sources_[carried_];
    const uint64_t id = src.kind == Source::Kind::Start ? row.start_id : row.hop_ids[src.hop];
    auto [it, fresh] = carried_index_.try_emplace(id, carried_list_.size());
    if (fresh) {
      held_.add(2 * (sizeof(uint64_t) + sizeof(size_t)) + 2 * sizeof(NodeWalks));
      carried_list_.push_back(NodeWalks{id, 0});
    }
    add_count(carried_list_[it->second].walks, weight);
    return;
  }

  size_t at = 0;  // without GROUP BY, the one group made up front
  if (grouped_) {
    // A missing key value groups with null, as group_key_text writes it.
    auto keyed = [&](const ItemRef& r) {
      const uint32_t v = r.source == kNone ? kNoValue : facts_[r.source]->keyed[r.item];
      if (v == kNoValue && null_value_ == kNoValue) null_value_ = intern(JsonValue());
      return v != kNoValue ? v : null_value_;
    };
    for (size_t k = 0; k < keys_.size(); ++k) key_[k] = keyed(keys_[k]);
    for (size_t k = 0; k < stage_keys_.size(); ++k) {
      const KeyPart& part = stage_keys_[k];
      // An arithmetic item's value is the number it gives, null when not finite.
      key_[keys_.size() + k] =
          part.number != nullptr ? intern(finite_or_null(number(*part.number))) : keyed(part.keyed);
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
    g.ordinal = ordinal_;
  }
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Output& o = outputs_[i];
    Accumulator& a = g.accs[i];
    switch (o.kind) {
      case FoldKind::Count:
        add_count(a.count, weight);
        break;
      case FoldKind::Sum:
      case FoldKind::Avg:
      case FoldKind::CountValue: {
        const std::optional<double> x = counted(o);
        if (!x) break;
        // A weighted binding adds its number that many times: exact for the integers and
        // halves sums usually hold, and one rounding rather than `weight` of them otherwise.
        a.value += weight == 1 ? *x : *x * static_cast<double>(weight);
        add_count(a.count, weight);
        break;
      }
      case FoldKind::Min:
      case FoldKind::Max: {
        const std::optional<double> x = counted(o);
        if (!x) break;
        const JsonValue* w = nullptr;
        if (o.program.size() == 1 && o.program[0].op == ArgStep::Op::Leaf) {
          w = wide_number(o.program[0].leaf);
        }
        if (w != nullptr) {
          a.extreme.add_value(*w);
        } else {
          a.extreme.add(*x);  // NaN compares false and is passed over
        }
        break;
      }
      case FoldKind::Distinct: {
        const ItemRef& r = o.keyed;
        if (r.source == kNone) break;
        const uint32_t v = facts_[r.source]->keyed[r.item];
        if (v == kNoValue || v == null_value_) break;
        // A set's slot and the slack a growing set keeps.
        if (a.distinct.insert(v).second) held_.add(2 * sizeof(uint32_t) + 2);
        break;
      }
      case FoldKind::Row:
        break;
    }
  }
}

// A WITH item's arithmetic as a group key: what is not a number reads 0, as the row road
// computes the item's value.
double Fold::number(const NumExpr& e) const {
  return eval_num_leaves(e, [&](const NumExpr::Prop& p) {
    const ItemRef& r = leaves_.find(&p)->second;
    const double x = r.source == kNone ? kNoNumber : facts_[r.source]->numbers[r.item];
    return std::isnan(x) ? 0.0 : x;
  });
}

void Fold::compile(const NumExpr& e, std::vector<ArgStep>& out) const {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, NumExpr::Lit>) {
          out.push_back(ArgStep{ArgStep::Op::Lit, alt.value, {}});
        } else if constexpr (std::is_same_v<Alt, NumExpr::Prop>) {
          out.push_back(ArgStep{ArgStep::Op::Leaf, 0.0, leaves_.find(&alt)->second});
        } else {
          compile(*alt.left, out);
          compile(*alt.right, out);
          ArgStep::Op op = ArgStep::Op::Div;
          if constexpr (std::is_same_v<Alt, NumExpr::Add>) op = ArgStep::Op::Add;
          if constexpr (std::is_same_v<Alt, NumExpr::Sub>) op = ArgStep::Op::Sub;
          if constexpr (std::is_same_v<Alt, NumExpr::Mul>) op = ArgStep::Op::Mul;
          out.push_back(ArgStep{op, 0.0, {}});
        }
      },
      e.value());
}

// An aggregate's argument: none when a property it reads is not a number (so the whole
// expression has none), as eval_num_counted answers it; a zero divisor gives 0.
std::optional<double> Fold::counted(const Output& o) {
  double* st = stack_.data();
  size_t n = 0;
  for (const ArgStep& step : o.program) {
    switch (step.op) {
      case ArgStep::Op::Lit:
        st[n++] = step.lit;
        break;
      case ArgStep::Op::Leaf: {
        if (step.leaf.source == kNone) return std::nullopt;
        const double x = facts_[step.leaf.source]->numbers[step.leaf.item];
        if (std::isnan(x)) return std::nullopt;
        st[n++] = x;
        break;
      }
      case ArgStep::Op::Add:
        --n;
        st[n - 1] += st[n];
        break;
      case ArgStep::Op::Sub:
        --n;
        st[n - 1] -= st[n];
        break;
      case ArgStep::Op::Mul:
        --n;
        st[n - 1] *= st[n];
        break;
      case ArgStep::Op::Div:
        --n;
        st[n - 1] = st[n] == 0.0 ? 0.0 : st[n - 1] / st[n];
        break;
    }
  }
  return st[0];
}

void Fold::begin() {
  scores_ = prepare_match_filters(db_, q_.filters);
  if (!grouped_) {
    // An aggregate without GROUP BY answers one row even over no binding.
    groups_.push_back(Group{std::nullopt, initial_});
  }
}

void Fold::walk() {
  begin();
  auto visit = [&](const MatchRow& row) {
    fold(row);
    ++ordinal_;
  };
  const MatchQuery& q = q_;
  // The key lookup builds the target's slug from its label; without one the walk answers.
  std::optional<std::vector<MatchRow>> by_key;
  if (q.hops.size() == 1 && q.hops[0].target_label) {
    by_key = lookup_by_key_condition(db_, s_.starts, q.hops, q.conditions);
  }
  if (once_) {
    // As the row road binds a pattern of one node: each start that holds a document.
    MatchRow row;
    for (uint64_t id : s_.starts) {
      if (!has_document(db_, id)) continue;
      row.start_id = id;
      visit(row);
    }
  } else if (by_key) {
    for (const MatchRow& r : *by_key) visit(r);
  } else {
    stream_match_pattern(db_, s_.starts, q.hops, visit);
  }
}

// Each group's first binding when `wanted`, projected as the row road projects its rows,
// with the documents of the named variables only. Only the group of a select without GROUP
// BY may have no first binding.
std::vector<BindingRow> Fold::first_rows(bool wanted, const NameSet& named) {
  std::vector<MatchRow> firsts;
  if (wanted && paths_) {
    firsts = firsts_with_paths();
  } else if (wanted) {
    firsts.reserve(groups_.size());
    for (const Group& g : groups_) {
      if (g.first) firsts.push_back(*g.first);
    }
  }
  const bool start_named = q_.start_var && named.contains(*q_.start_var);
  // Charged to the fold's count, which the caller's rows then stand beside.
  std::vector<BindingRow> rows =
      project_match_rows(db_, firsts, q_.hops, start_named ? q_.start_var : std::nullopt, true,
                         &named, paths_ ? q_.path_var : std::nullopt, &held_);
  if (paths_ && s_.track_paths) bind_walked_edges(db_, firsts, q_.hops, rows);
  return rows;
}

// The groups' first bindings with their paths, in group order: the expansion again, with
// paths, as far as the last of them (the same bindings in the same order as the walk).
std::vector<MatchRow> Fold::firsts_with_paths() {
  uint64_t last = 0;
  bool any = false;
  for (const Group& g : groups_) {
    if (!g.first) continue;
    last = std::max(last, g.ordinal);
    any = true;
  }
  if (!any) return {};
  ExpandOptions options;
  options.limit = last + 1;
  options.track_paths = true;
  options.record_slugs = true;
  HeldBytes held;
  options.held = &held;
  std::vector<MatchRow> walked = expand_match_pattern(db_, s_.starts, q_.hops, options);
  std::vector<MatchRow> out;
  for (const Group& g : groups_) {
    if (!g.first) continue;
    // Both walks give the bindings in one order; a difference is a fault, not an answer.
    if (g.ordinal >= walked.size() || walked[g.ordinal].start_id != g.first->start_id ||
        walked[g.ordinal].hop_ids != g.first->hop_ids) {
      throw std::logic_error("the expansion with paths met other bindings than the walk");
    }
    out.push_back(std::move(walked[g.ordinal]));
  }
  return out;
}

std::vector<BindingRow> Fold::run_stage() {
  walk();
  NameSet named;
  for (const WithItem& item : stage_->items) {
    if (item.agg == WithAgg::Plain) with_names(*item.expr, named);
  }
  std::vector<BindingRow> firsts = first_rows(!stage_keys_.empty(), named);
  std::vector<BindingRow> out;
  out.reserve(groups_.size());
  for (size_t gi = 0; gi < groups_.size(); ++gi) {
    const Group& g = groups_[gi];
    BindingRow row;
    for (size_t i = 0; i < outputs_.size(); ++i) {
      const WithItem& item = stage_->items[i];
      const Accumulator& a = g.accs[i];
      if (outputs_[i].kind != FoldKind::Row) {
        const FoldKind kind = outputs_[i].kind;
        row.insert_or_assign(item.alias,
                             kind == FoldKind::Min || kind == FoldKind::Max
                                 ? a.extreme.finish()
                                 : folded_value(kind, a.value, a.count, a.distinct.size()));
        continue;
      }
      static const BindingRow kUnbound;
      const BindingRow& first = gi < firsts.size() ? firsts[gi] : kUnbound;
      row.insert_or_assign(item.alias, eval_arith_expr(with_row_expr(*item.expr), first));
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<JsonValue> Fold::run() {
  walk();
  return finish();
}

std::vector<JsonValue> Fold::run_over(WeightedRows produce) {
  begin();
  produce([&](const MatchRow& row, uint64_t weight) {
    fold(row, weight);
    ++ordinal_;
  });
  return finish();
}

bool Fold::plan_carried(std::string_view var) {
  // The path is not carried past a stage: a select that reads it goes the row road.
  if (s_.track_paths || q_.path_var || stage_ != nullptr || q_.group_by) return false;
  if (!plan()) return false;
  const size_t at = source_of(var);
  if (at == kNone || sources_[at].kind == Source::Kind::Edge) return false;
  carried_ = at;
  return true;
}

std::vector<NodeWalks> Fold::run_carried() {
  walk();
  std::vector<NodeWalks> out = std::move(carried_list_);
  carried_index_.clear();
  // A node without a readable document binds null, which names no node to go on from.
  std::erase_if(out, [&](const NodeWalks& w) { return !has_document(db_, w.node); });
  return out;
}

std::vector<JsonValue> Fold::finish() {
  const MatchQuery& q = q_;
  // The outputs that are not aggregates read each group's first binding.
  NameSet named;
  bool any_row_output = false;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    if (outputs_[i].kind != FoldKind::Row) continue;
    any_row_output = true;
    for (const auto& [name, at] : names_) {
      if (expr_references_column(q.outputs[i].expr, name)) named.insert(name);
    }
  }
  std::vector<BindingRow> first_rows = this->first_rows(any_row_output, named);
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
        case FoldKind::CountValue:
        case FoldKind::Sum:
        case FoldKind::Avg:
        case FoldKind::Min:
        case FoldKind::Max:
        case FoldKind::Distinct:
          o.insert_or_assign(alias, outputs_[i].kind == FoldKind::Min ||
                                            outputs_[i].kind == FoldKind::Max
                                        ? a.extreme.finish()
                                        : folded_value(outputs_[i].kind, a.value, a.count,
                                                       a.distinct.size()));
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

std::optional<std::vector<JsonValue>> fold_match_rows(const AggregateShape& s,
                                                     WeightedRows produce) {
  // The first bindings of groups that read a path are walked again by the pattern's own
  // expansion, which the rows handed in need not follow.
  if (s.track_paths || s.q.path_var || s.q.hops.empty()) return std::nullopt;
  Fold fold(s);
  if (!fold.plan()) return std::nullopt;
  return fold.run_over(produce);
}

std::optional<std::vector<BindingRow>> fold_with_stage(const AggregateShape& s,
                                                       const WithStage& stage) {
  Fold fold(s, &stage);
  if (!fold.plan()) return std::nullopt;
  return fold.run_stage();
}

std::optional<std::vector<NodeWalks>> count_bindings_per_node(const AggregateShape& s,
                                                              std::string_view var) {
  Fold fold(s);
  if (!fold.plan_carried(var)) return std::nullopt;
  return fold.run_carried();
}

}  // namespace qv
