#include "sql/prepared_select.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "common/seahash.h"
#include "sql/compile_select.h"

namespace qv {

namespace {

// A string no caller writes, different for each set and parameter.
JsonValue placeholder(char set, size_t param) {
  return JsonValue::string(std::string("\x01qv prepared ") + set + ' ' + std::to_string(param) +
                           '\x01');
}

std::optional<SelectQuery> try_compile(const std::vector<Token>& tokens,
                                       std::vector<JsonValue> params) {
  try {
    return compile_tokens(tokens, std::move(params));
  } catch (const std::exception&) {
    // The runs parse again and meet the error themselves.
    return std::nullopt;
  }
}

// The parameter whose placeholders are `a` and `b` in the two compiles.
std::optional<size_t> param_of(const JsonValue& a, const JsonValue& b,
                               const std::vector<JsonValue>& set_a,
                               const std::vector<JsonValue>& set_b) {
  for (size_t k = 0; k < set_a.size(); ++k) {
    if (a == set_a[k] && b == set_b[k]) return k;
  }
  return std::nullopt;
}

}  // namespace

PreparedSelect::PreparedSelect(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  for (const Token& t : tokens_) {
    if (t.kind == TokenKind::Param) param_count_ = std::max<size_t>(param_count_, t.param);
  }
  if (reads_clock(tokens_)) return;
  std::vector<JsonValue> set_a, set_b;
  for (size_t k = 0; k < param_count_; ++k) {
    set_a.push_back(placeholder('a', k));
    set_b.push_back(placeholder('b', k));
  }
  std::optional<SelectQuery> a = try_compile(tokens_, set_a);
  if (!a) return;
  if (param_count_ == 0) {
    compiled_ = std::move(a);
    return;
  }
  std::optional<SelectQuery> b = try_compile(tokens_, set_b);
  if (!b) return;
  const auto* pa = std::get_if<SelectQuery::PipelineForm>(&a->value);
  const auto* pb = std::get_if<SelectQuery::PipelineForm>(&b->value);
  if (pa == nullptr || pb == nullptr || pa->steps.size() != pb->steps.size()) return;
  const Pipeline& sa = pa->steps;
  const Pipeline& sb = pb->steps;
  std::vector<Slot> slots;
  std::vector<bool> placed(param_count_, false);
  for (size_t i = 0; i < sa.size(); ++i) {
    if (sa[i] == sb[i]) continue;
    std::optional<Slot> slot;
    if (const auto* ea = sa[i].get_if<Step::WhereEq>()) {
      const auto* eb = sb[i].get_if<Step::WhereEq>();
      if (eb != nullptr && ea->field == eb->field) {
        if (auto k = param_of(ea->value, eb->value, set_a, set_b)) slot = Slot{i, *k, false, {}};
      }
    } else if (const auto* na = sa[i].get_if<Step::WhereNeq>()) {
      const auto* nb = sb[i].get_if<Step::WhereNeq>();
      if (nb != nullptr && na->field == nb->field) {
        if (auto k = param_of(na->value, nb->value, set_a, set_b)) slot = Slot{i, *k, false, {}};
      }
    } else if (const auto* ra = sa[i].get_if<Step::SortByExpr>()) {
      // ORDER BY BM25(f, $n): the query text is kept as written, tokenized only when run.
      const auto* rb = sb[i].get_if<Step::SortByExpr>();
      const auto* la = ra->expr.get_if<ScoreExpr::Bm25>();
      const auto* lb = rb != nullptr ? rb->expr.get_if<ScoreExpr::Bm25>() : nullptr;
      if (la != nullptr && lb != nullptr && la->field == lb->field &&
          ra->ascending == rb->ascending) {
        if (auto k = param_of(JsonValue::string(la->query), JsonValue::string(lb->query), set_a,
                              set_b)) {
          slot = Slot{i, *k, false, {}};
        }
      }
    } else if (const auto* oa = sa[i].get_if<Step::One>()) {
      // A `_key` lookup: the slug is the collection, "/" and the key; the collection's test
      // follows the lookup.
      const auto* ob = sb[i].get_if<Step::One>();
      const auto* test = i + 1 < sa.size() ? sa[i + 1].get_if<Step::WhereEq>() : nullptr;
      if (ob != nullptr && test != nullptr && test->field == "_collection" &&
          test->value.is_string()) {
        std::string prefix = test->value.as_string() + "/";
        for (size_t k = 0; k < param_count_ && !slot; ++k) {
          if (oa->id == seahash(prefix + set_a[k].as_string()) &&
              ob->id == seahash(prefix + set_b[k].as_string())) {
            slot = Slot{i, k, true, prefix};
          }
        }
      }
    }
    if (!slot) return;
    placed[slot->param] = true;
    slots.push_back(std::move(*slot));
  }
  // A parameter that left no value behind steered the compile some other way.
  if (std::find(placed.begin(), placed.end(), false) != placed.end()) return;
  compiled_ = std::move(a);
  slots_ = std::move(slots);
}

SelectQuery PreparedSelect::compile(const std::vector<JsonValue>& params) const {
  const bool bindable =
      compiled_ && params.size() == param_count_ &&
      std::all_of(params.begin(), params.end(), [](const JsonValue& v) { return v.is_string(); });
  if (!bindable) return compile_tokens(tokens_, clone_params(params));
  SelectQuery q = *compiled_;
  if (slots_.empty()) return q;
  Pipeline& steps = std::get<SelectQuery::PipelineForm>(q.value).steps;
  for (const Slot& slot : slots_) {
    const std::string& value = params[slot.param].as_string();
    Step& step = steps[slot.step];
    if (slot.slug_hash) {
      step = Step::One{seahash(slot.prefix + value)};
    } else if (const auto* eq = step.get_if<Step::WhereEq>()) {
      step = Step::WhereEq{eq->field, JsonValue::string(value)};
    } else if (const auto* neq = step.get_if<Step::WhereNeq>()) {
      step = Step::WhereNeq{neq->field, JsonValue::string(value)};
    } else if (const auto* sort = step.get_if<Step::SortByExpr>()) {
      const auto& leaf = *sort->expr.get_if<ScoreExpr::Bm25>();
      step = Step::SortByExpr{ScoreExpr::Bm25{leaf.field, value}, sort->ascending};
    }
  }
  return q;
}

}  // namespace qv
