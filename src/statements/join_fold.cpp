#include "statements/join_fold.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/absl_string.h"
#include "exec/join_runner.h"
#include "exec/match_rows.h"
#include "exec/query_budget.h"
#include "query/graph_expr.h"
#include "query/query_error.h"
#include "query/value_compare.h"
#include "statements/match_select_parts.h"

namespace qv {

namespace {

void collect_leaves(const NumExpr& e, std::vector<const NumExpr::Prop*>& out) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, NumExpr::Prop>) {
          out.push_back(&alt);
        } else if constexpr (requires { alt.left; }) {
          collect_leaves(*alt.left, out);
          collect_leaves(*alt.right, out);
        }
      },
      e.value());
}

constexpr size_t kNoItem = std::numeric_limits<size_t>::max();
// A property that is not a number in an item row. A number read from a document is never
// NaN, so NaN marks it in the leaves' numbers.
constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

// One output's accumulator and where its number comes from in a combined row: when every
// property it reads is bound by one item (or by none), the whole expression per row of that
// item; otherwise each property per row of its own item, the expression evaluated over them
// per combined row. A combined row whose argument gives no number is passed over
// (eval_num_counted); `count` is the rows taken.
struct Slot {
  FoldKind kind = FoldKind::Row;
  const NumExpr* arg = nullptr;
  size_t item = 0;
  // Per row of `item`: the expression's number, and whether it has one. A row without one
  // holds the number that leaves the accumulator as it is (-0.0 for a sum, the infinity
  // on the far side for a bound), so a turn folds the numbers without a test per row.
  std::vector<double> numbers;
  std::vector<uint8_t> has_number;
  struct Leaf {
    const NumExpr::Prop* prop = nullptr;
    size_t item = kNoItem;  // none for a name no item binds (the parser refuses it)
    std::vector<double> per_row;  // kNoNumber where the row's property is not a number
  };
  std::vector<Leaf> leaves;  // set only when the properties span items
  double value = 0.0;
  uint64_t count = 0;
  absl::flat_hash_set<std::string> distinct;
  // MIN or MAX of a bare property whose extreme is an integer beyond 2^53: that integer,
  // exact. Every row of the item meets the others in a product that is not empty, so the
  // extreme over the item's rows is the extreme over the product; the turns fold doubles.
  // `exact` follows the item's rows as they are taken, streamed or held alike.
  bool exact_bound = false;
  NumberExtreme exact;
  std::optional<JsonValue> wide;
};

size_t owner_of(const JoinProduct& p, std::string_view var) {
  auto it = p.owners->find(absl_view(var));
  return it == p.owners->end() ? kNoItem : it->second;
}

// SUM, AVG, MIN and MAX read numbers; a bare name bound to a document, an edge or a path has
// none, and reading it as 0 would answer a wrong number.
void refuse_bare_variable(const JoinProduct& p, const NumExpr& arg) {
  for (const auto& [var, field] : collect_condition_fields(arg)) {
    if (field != "*" || owner_of(p, var) == kNoItem) continue;
    throw QueryError::invalid_value(fmt::format(
        "aggregate over the bare variable {}: SUM, AVG, MIN and MAX need a property, as in "
        "{}.field",
        var, var));
  }
}

// Where the slot's numbers come from: the item binding every property its argument reads
// (item 0 when none is bound, since every item's rows read such an expression alike), or,
// when the properties span items, a leaf per property.
void plan_numbers(Slot& s, const JoinProduct& p) {
  std::vector<const NumExpr::Prop*> props;
  collect_leaves(*s.arg, props);
  size_t item = kNoItem;
  bool spans = false;
  for (const NumExpr::Prop* prop : props) {
    const size_t owner = owner_of(p, prop->var);
    if (owner == kNoItem) continue;
    if (item != kNoItem && owner != item) spans = true;
    item = owner;
  }
  if (!spans) {
    s.item = item == kNoItem ? 0 : item;
    s.exact_bound = (s.kind == FoldKind::Min || s.kind == FoldKind::Max) &&
                    bare_property(*s.arg) != nullptr;
    s.exact = NumberExtreme(s.kind == FoldKind::Max);
    return;
  }
  for (const NumExpr::Prop* prop : props) {
    Slot::Leaf leaf;
    leaf.prop = prop;
    leaf.item = owner_of(p, prop->var);
    s.leaves.push_back(std::move(leaf));
  }
}

// Reads the slot's numbers of one row of `item`, the rows taken in item order; returns the
// bytes they add.
size_t take_numbers(Slot& s, size_t item, const BindingRow& row) {
  if (s.leaves.empty()) {
    if (s.item != item) return 0;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double neutral =
        s.kind == FoldKind::Min ? kInf : s.kind == FoldKind::Max ? -kInf : -0.0;
    const std::optional<double> x = eval_num_counted(*s.arg, row);
    s.numbers.push_back(x.value_or(neutral));
    s.has_number.push_back(x.has_value() ? 1 : 0);
    // Only an integer beyond 2^53 rounds to a double this large: the rest are exact.
    if (s.exact_bound && x && std::fabs(*x) >= 0x1p53) {
      add_extreme(s.exact, *s.arg, row);
    } else if (s.exact_bound && x) {
      s.exact.add(*x);
    }
    return sizeof(double) + sizeof(uint8_t);
  }
  size_t bytes = 0;
  for (Slot::Leaf& leaf : s.leaves) {
    if (leaf.item != item) continue;
    const NumExpr alone = NumExpr::Prop{leaf.prop->var, leaf.prop->prop};
    leaf.per_row.push_back(eval_num_counted(alone, row).value_or(kNoNumber));
    bytes += sizeof(double);
  }
  return bytes;
}

// Every row of the variable's item stands in some combined row once the product has any, so
// the distinct values of the product are those of the item's rows: each is keyed once, not
// once per combined row. Returns the bytes a new value adds.
size_t take_distinct(Slot& s, const OutputExpr::CountDistinct& d, const BindingRow& row,
                     std::string& text) {
  auto it = row.find(absl_view(d.var));
  if (it == row.end()) return 0;
  // A bare variable counts the distinct values it binds, a property its values; null is
  // no value, missing or written.
  const JsonValue* v = d.prop == "*" ? &it->second : it->second.get(d.prop);
  if (v == nullptr || v->is_null()) return 0;
  text.clear();
  write_value_key(*v, text);
  return s.distinct.insert(text).second ? text.size() + 2 * sizeof(std::string) + 16 : 0;
}

// The number of a spanning slot's expression in the combined row `at`, none when a property
// it reads is not a number.
std::optional<double> spanning_number(const Slot& s, std::span<const size_t> at) {
  return eval_num_leaves_counted(*s.arg, [&](const NumExpr::Prop& prop) -> std::optional<double> {
    for (const Slot::Leaf& leaf : s.leaves) {
      if (leaf.prop != &prop) continue;
      if (leaf.item == kNoItem) return std::nullopt;
      const double x = leaf.per_row[at[leaf.item]];
      return std::isnan(x) ? std::nullopt : std::optional<double>(x);
    }
    return std::nullopt;
  });
}

// Folds the numbers `number(i)` of `n` combined rows into the slot, passing over the rows
// without one. The accumulator stays in a local over the loop, which runs once per combined
// row.
template <class Number>
void fold_numbers(Slot& s, size_t n, const Number& number) {
  double value = s.value;
  uint64_t taken = 0;
  switch (s.kind) {
    case FoldKind::Sum:
    case FoldKind::Avg:
    case FoldKind::CountValue:
      for (size_t i = 0; i < n; ++i) {
        if (const std::optional<double> x = number(i)) {
          value += *x;
          ++taken;
        }
      }
      break;
    case FoldKind::Min:
      for (size_t i = 0; i < n; ++i) {
        const std::optional<double> x = number(i);
        if (x && *x < value) value = *x;  // NaN compares false and is passed over
      }
      break;
    case FoldKind::Max:
      for (size_t i = 0; i < n; ++i) {
        const std::optional<double> x = number(i);
        if (x && *x > value) value = *x;
      }
      break;
    default:
      break;
  }
  s.value = value;
  s.count += taken;
}

// Folds one turn of the innermost item: the combined rows `at` with the last position
// running over all of that item's rows. SUM and AVG add in combined-row order from -0.0,
// MIN and MAX pass NaN over, as the MATCH fold does; a row without a number is passed over.
void fold_sweep(Slot& s, std::vector<size_t>& at, size_t inner) {
  const size_t last = at.size() - 1;
  if (!s.leaves.empty()) {
    fold_numbers(s, inner, [&](size_t i) {
      at[last] = i;
      return spanning_number(s, at);
    });
    return;
  }
  if (s.item == last) {
    const double* xs = s.numbers.data();
    if (s.kind == FoldKind::Min || s.kind == FoldKind::Max) {
      // A bound changes rarely over a turn. Kept in the slot, it is stored only when it
      // changes, which keeps the loop a branch rather than a chain of min or max
      // instructions through every row. NaN compares false and is passed over.
      const bool min = s.kind == FoldKind::Min;
      for (size_t i = 0; i < inner; ++i) {
        if (min ? xs[i] < s.value : xs[i] > s.value) s.value = xs[i];
      }
      return;
    }
    const uint8_t* has = s.has_number.data();
    double value = s.value;
    uint64_t taken = 0;
    for (size_t i = 0; i < inner; ++i) {
      value += xs[i];
      taken += has[i];
    }
    s.value = value;
    s.count += taken;
    return;
  }
  // The number stays the same for the whole turn: a bound needs it once, a sum once per row.
  const size_t row = at[s.item];
  if (s.has_number[row] == 0) return;
  const double x = s.numbers[row];
  if (s.kind == FoldKind::Sum || s.kind == FoldKind::Avg || s.kind == FoldKind::CountValue) {
    double value = s.value;
    for (size_t i = 0; i < inner; ++i) value += x;
    s.value = value;
    s.count += inner;
    return;
  }
  fold_numbers(s, 1, [x](size_t) { return std::optional<double>(x); });
}

// An accumulator before its first number: a sum starts from -0.0, as rows sum.
double initial_value(FoldKind kind) {
  if (kind == FoldKind::Sum || kind == FoldKind::Avg) return -0.0;
  if (kind == FoldKind::Min) return std::numeric_limits<double>::infinity();
  if (kind == FoldKind::Max) return -std::numeric_limits<double>::infinity();
  return 0.0;
}

// Forgets the slot's numbers of `item`'s rows, for the next row of a streamed item.
void drop_numbers(Slot& s, size_t item) {
  if (s.leaves.empty()) {
    if (s.item == item) {
      s.numbers.clear();
      s.has_number.clear();
    }
    return;
  }
  for (Slot::Leaf& leaf : s.leaves) {
    if (leaf.item == item) leaf.per_row.clear();
  }
}

// Whether the slot reads numbers of `item`'s rows alone (not with another item's).
bool reads_item_alone(const Slot& s, size_t item) {
  return s.arg != nullptr && s.leaves.empty() && s.item == item;
}

// Folds one row's number of a slot that reads its item alone, straight into the slot: the
// fold of a streamed last item, whose rows are the combined rows in order when the items
// before it have one combination, and otherwise feed only folds that any order gives alike.
void fold_row_number(Slot& s, const BindingRow& row) {
  const std::optional<double> x = eval_num_counted(*s.arg, row);
  if (!x) return;
  if (s.exact_bound) {
    // Only an integer beyond 2^53 rounds to a double this large: the rest are exact.
    if (std::fabs(*x) >= 0x1p53) {
      add_extreme(s.exact, *s.arg, row);
    } else {
      s.exact.add(*x);
    }
  }
  fold_numbers(s, 1, [&](size_t) { return x; });
}

JsonValue::Object fold_join(std::span<const MatchOutput> outputs, const JoinProduct& p) {
  const size_t n_items = p.items.size();
  bool empty = n_items == 0;
  HeldBytes held;
  std::vector<Slot> slots(outputs.size());
  std::vector<size_t> distinct_item(outputs.size(), kNoItem);
  for (size_t i = 0; i < outputs.size(); ++i) {
    Slot& s = slots[i];
    s.kind = fold_kind(outputs[i].expr);
    s.arg = value_argument(outputs[i].expr);
    if (s.arg != nullptr) refuse_bare_variable(p, *s.arg);
    s.value = initial_value(s.kind);
    if (empty) continue;
    if (s.arg != nullptr) plan_numbers(s, p);
    if (s.kind == FoldKind::Distinct) {
      distinct_item[i] = owner_of(p, std::get<OutputExpr::CountDistinct>(outputs[i].expr.value).var);
    }
  }

  // Each item's rows read once: their numbers and distinct values are kept, and the first
  // row's bindings for the outputs that aggregate nothing. A walked item's rows are gone
  // once read, so what the fold holds of it is those numbers alone. A walked first item is
  // not even that: it is read last, each of its rows folded with every combination of the
  // others as it comes, which is the odometer's own order, and then dropped.
  bool stream_first = n_items > 0 && !p.walks.empty() && p.walks[0];
  std::vector<size_t> sizes(n_items, 0);
  std::vector<BindingRow> firsts(n_items);
  std::string text;
  // Takes one row of `item` into the slots; `bytes` gathers what it keeps.
  auto take_row = [&](size_t item, const BindingRow& row, uint64_t& numbers_bytes,
                      uint64_t& distinct_bytes) {
    if (sizes[item]++ == 0) firsts[item] = row;
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.arg != nullptr) numbers_bytes += take_numbers(s, item, row);
      if (distinct_item[i] == item) {
        distinct_bytes += take_distinct(
            s, std::get<OutputExpr::CountDistinct>(outputs[i].expr.value), row, text);
      }
    }
  };
  // A walked last item is streamed too when what its rows feed does not need them again:
  // its numbers are folded as its rows come, once. That holds when the items before it have
  // one combination (its rows are then the combined rows, in order), or when every output
  // reading it alone is a bound or a count, which any order and any repeat give alike; and
  // in both cases only when no output reads it together with another item. The outputs
  // reading only the items before it then turn with the odometer, its row count standing
  // for its rows.
  const size_t last = n_items - 1;
  bool stream_last = false;
  bool last_order_free = true;
  bool last_spanned = false;  // an output reads the last item with another
  if (n_items >= 2 && !p.walks.empty() && p.walks[last]) {
    for (const Slot& s : slots) {
      if (s.arg == nullptr) continue;
      if (!s.leaves.empty()) {
        for (const Slot::Leaf& leaf : s.leaves) last_spanned |= leaf.item == last;
      } else if (s.item == last) {
        last_order_free &= s.kind == FoldKind::Min || s.kind == FoldKind::Max ||
                           s.kind == FoldKind::CountValue;
      }
    }
  }
  if (stream_first && n_items >= 2 && p.walks[last] && !last_order_free && !last_spanned) {
    // A first item of one row holds one row of numbers: the last item is streamed instead,
    // when the items between make one combination too.
    size_t first_rows = 0;
    p.walks[0]([&](const BindingRow&) { return ++first_rows < 2; });
    if (first_rows == 1) stream_first = false;
  }
  for (size_t item = stream_first ? 1 : 0; item < n_items && !empty; ++item) {
    if (item == last && n_items >= 2 && !p.walks.empty() && p.walks[last]) {
      bool one_combination = !stream_first;
      for (size_t k = 0; k < last && one_combination; ++k) one_combination = sizes[k] == 1;
      stream_last = !last_spanned && (one_combination || last_order_free);
    }
    if (stream_last) {
      uint64_t distinct_bytes = 0;
      p.walks[last]([&](const BindingRow& row) {
        if (sizes[last]++ == 0) firsts[last] = row;
        for (size_t i = 0; i < slots.size(); ++i) {
          Slot& s = slots[i];
          if (reads_item_alone(s, last)) fold_row_number(s, row);
          if (distinct_item[i] == last) {
            distinct_bytes += take_distinct(
                s, std::get<OutputExpr::CountDistinct>(outputs[i].expr.value), row, text);
          }
        }
        if (distinct_bytes >= (64u << 10)) {
          held.add(distinct_bytes);
          distinct_bytes = 0;
        }
        return true;
      });
      held.add(distinct_bytes);
      empty |= sizes[last] == 0;
      continue;
    }
    uint64_t bytes = 0;
    auto take = [&](const BindingRow& row) {
      take_row(item, row, bytes, bytes);
      // Counted as it grows, so a walk over a large item meets the budget as it reads.
      if (bytes >= (64u << 10)) {
        held.add(bytes);
        bytes = 0;
      }
      return true;
    };
    if (!p.walks.empty() && p.walks[item]) {
      p.walks[item](take);
    } else {
      for (const BindingRow& row : p.items[item]) take(row);
    }
    held.add(bytes);
    empty |= sizes[item] == 0;
  }

  // The odometer over the items' kept numbers, the last item varying fastest; each turn of
  // it is charged as the combined rows it folds.
  uint64_t combined = 0;
  std::vector<size_t> at(n_items, 0);
  auto turn_odometer = [&](std::span<const size_t> counts) {
    std::fill(at.begin(), at.end(), 0);
    const size_t inner = counts.back();
    while (true) {
      charge_match_work(inner);
      for (Slot& s : slots) {
        if (s.arg != nullptr && !(stream_last && reads_item_alone(s, last))) {
          fold_sweep(s, at, inner);
        }
      }
      combined += inner;
      size_t d = n_items - 1;
      at[d] = 0;
      while (d > 0 && ++at[d - 1] == counts[d - 1]) at[--d] = 0;
      if (d == 0) break;
    }
  };
  if (stream_first && !empty) {
    // Each row of the first item stands as its only row while the others turn under it.
    std::vector<size_t> counts = sizes;
    counts[0] = 1;
    uint64_t distinct_bytes = 0;
    p.walks[0]([&](const BindingRow& row) {
      for (Slot& s : slots) drop_numbers(s, 0);
      uint64_t numbers_bytes = 0;
      take_row(0, row, numbers_bytes, distinct_bytes);
      if (distinct_bytes >= (64u << 10)) {
        held.add(distinct_bytes);
        distinct_bytes = 0;
      }
      turn_odometer(counts);
      return true;
    });
    held.add(distinct_bytes);
    empty = sizes[0] == 0;
  } else if (!empty) {
    turn_odometer(sizes);
  }
  if (stream_last && !empty && combined != sizes[last]) {
    // Each row of the streamed item stands in combined / rows combined rows: its counts are
    // that many times its own (its bounds are the same over any number of repeats).
    const uint64_t repeats = combined / sizes[last];
    for (Slot& s : slots) {
      if (reads_item_alone(s, last)) s.count *= repeats;
    }
  }
  if (empty) {
    // No combined row: the accumulators as they started, and no distinct value.
    for (Slot& s : slots) {
      s.distinct.clear();
      s.value = initial_value(s.kind);
      s.count = 0;
    }
    combined = 0;
  }
  for (Slot& s : slots) {
    if (s.exact.wide() != nullptr) s.wide = *s.exact.wide();
  }
  BindingRow first;
  if (!empty) {
    for (const BindingRow& row : firsts) {
      for (const auto& [name, value] : row) first.insert_or_assign(name, value);
    }
  }

  // Outputs that aggregate nothing read the first combined row, as the MATCH fold reads a
  // group's first binding.
  std::span<const BindingRow> group =
      empty ? std::span<const BindingRow>() : std::span<const BindingRow>(&first, 1);
  JsonValue::Object o;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const MatchOutput& m = outputs[i];
    const Slot& s = slots[i];
    if (s.kind != FoldKind::Row) {
      const uint64_t count = s.kind == FoldKind::Count ? combined : s.count;
      o.insert_or_assign(m.alias, s.wide && !empty
                                      ? *s.wide
                                      : folded_value(s.kind, s.value, count, s.distinct.size()));
      continue;
    }
    // A bare variable (property "*") stands for its whole bound value.
    const auto* prop = std::get_if<OutputExpr::Prop>(&m.expr.value);
    if (prop != nullptr && prop->prop == "*") {
      const JsonValue* v = nullptr;
      if (!group.empty()) {
        auto it = first.find(absl_view(prop->var));
        if (it != first.end()) v = &it->second;
      }
      o.insert_or_assign(m.alias, v != nullptr ? *v : JsonValue());
      continue;
    }
    project_row_column(o, m.expr, m.alias, group);
  }
  return o;
}

}  // namespace

void install_join_fold_runner() { install_join_fold(fold_join); }

}  // namespace qv
