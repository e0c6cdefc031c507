/*
 * Turns the tokens of a SELECT into a reusable compiled query and fills arguments into it. The
 * constructor does all the analysis: it sorts parameters into strings and vectors, compiles with
 * two placeholder sets, and records a slot for each step that differs. Both compile overloads
 * first try bind, which copies the kept query and rewrites its slot steps, and fall back to
 * compile_tokens on the stored tokens. The single-vector calls skip JSON values and write floats
 * straight into the one slot. They all rest on compiled_, slots_ and vector_, which are set during
 * construction and only read afterwards.
 */
#include "sql/prepared_select.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/seahash.h"
#include "sql/compile_select.h"
#include "sql/literals.h"
#include "sql/query_error.h"

namespace qv {

namespace {

// A string no caller writes, different for each set and parameter.
JsonValue placeholder(char set, size_t param) {
  return JsonValue::string(std::string("\x01qv prepared ") + set + ' ' + std::to_string(param) +
                           '\x01');
}

// A vector placeholder of its own length, so that a compile steered by the vector's length
// shows up as a difference.
JsonValue vector_placeholder(char set, size_t param) {
  JsonValue::Array a;
  // The first number names the parameter: index 0 gives [0.25] in set a and [0.25, 0.5] in set b,
  // index 3 starts with 3.25. Up to kMaxPreparedParam these values are exact as 32-bit floats, so
  // narrowing cannot make two parameters look alike.
  a.push_back(JsonValue::from_f64(static_cast<double>(param) + 0.25));
  if (set == 'b') a.push_back(JsonValue::from_f64(0.5));
  return JsonValue::array(std::move(a));
}

// Parameters written only as the vector of a VECTOR_NEAR (the second argument, after the
// field): their placeholders are vectors, and a run binds an array of numbers into them.
std::vector<bool> vector_params(const std::vector<Token>& tokens, size_t count) {
  // Starts true and is ANDed over each occurrence, so one use outside VECTOR_NEAR makes the
  // parameter a string one. `count` must be at least the highest $n in the tokens, as both lists
  // are indexed by it.
  std::vector<bool> vector(count, true);
  std::vector<bool> seen(count, false);
  for (size_t i = 0; i < tokens.size(); ++i) {
    // $0 has no index: subtracting 1 from it would wrap around.
    if (tokens[i].kind != TokenKind::Param || tokens[i].param == 0) continue;
    const size_t k = tokens[i].param - 1;
    seen[k] = true;
    // Matches VECTOR_NEAR ( field , $n by looking back four tokens. A qualified field such as
    // doc.body puts a dot where the parenthesis is wanted, so its parameter gets a string
    // placeholder.
    const bool near = i >= 4 && tokens[i - 4].is_keyword(Keyword::VectorNear) &&
                      tokens[i - 3].is(TokenKind::LParen) && tokens[i - 2].is(TokenKind::Ident) &&
                      tokens[i - 1].is(TokenKind::Comma);
    vector[k] = vector[k] && near;
  }
  for (size_t k = 0; k < count; ++k) vector[k] = vector[k] && seen[k];
  return vector;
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
    // Both sides must match at the same index. A value that fits in one compile alone was not
    // simply passed through.
    if (a == set_a[k] && b == set_b[k]) return k;
  }
  return std::nullopt;
}

}  // namespace

uint64_t highest_param(const std::vector<Token>& tokens) {
  // This is the highest number, not a count of distinct parameters: a text naming only $2 gives 2.
  // The constructor then finds no place for $1 and keeps no compile.
  uint64_t n = 0;
  for (const Token& t : tokens) {
    if (t.kind == TokenKind::Param) n = std::max(n, t.param);
  }
  return n;
}

PreparedSelect prepare_select(std::string_view text) {
  std::vector<Token> tokens = prepare_tokens(text);
  if (const uint64_t n = highest_param(tokens); n > kMaxPreparedParam) {
    throw QueryError::invalid_value(
        fmt::format("parameter ${} is past ${}, the last a prepared query can name", n,
                    kMaxPreparedParam));
  }
  return PreparedSelect(std::move(tokens));
}

PreparedSelect::PreparedSelect(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  static std::atomic<uint64_t> serials{0};
  // Relaxed order is enough because only uniqueness matters. Serials start at 1.
  serial_ = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t highest = highest_param(tokens_);
  // Leaves param_count_ at 0 and vector_ empty, so readers must test compiled_ before they index
  // vector_.
  if (highest > kMaxPreparedParam || reads_clock(tokens_)) return;
  param_count_ = static_cast<size_t>(highest);
  vector_ = vector_params(tokens_, param_count_);
  std::vector<JsonValue> set_a, set_b;
  for (size_t k = 0; k < param_count_; ++k) {
    set_a.push_back(vector_[k] ? vector_placeholder('a', k) : placeholder('a', k));
    set_b.push_back(vector_[k] ? vector_placeholder('b', k) : placeholder('b', k));
  }
  // The sets are passed as copies because the comparison below still needs them.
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
  // Steps are compared by index, so both compiles must be pipelines of equal length.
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
      // Only the value may differ. bind takes the field from the kept step, so a field that varied
      // would be lost.
      if (eb != nullptr && ea->field == eb->field) {
        if (auto k = param_of(ea->value, eb->value, set_a, set_b)) slot = Slot{i, *k, false, {}};
      }
    } else if (const auto* na = sa[i].get_if<Step::WhereNeq>()) {
      const auto* nb = sb[i].get_if<Step::WhereNeq>();
      if (nb != nullptr && na->field == nb->field) {
        if (auto k = param_of(na->value, nb->value, set_a, set_b)) slot = Slot{i, *k, false, {}};
      }
    } else if (const auto* va = sa[i].get_if<Step::VectorNear>()) {
      const auto* vb = sb[i].get_if<Step::VectorNear>();
      if (vb != nullptr && va->field == vb->field && va->k == vb->k) {
        for (size_t k = 0; k < param_count_ && !slot; ++k) {
          // Compared in the form vector_param gives, the same conversion bind uses; its second
          // argument is the number as written, from 1.
          if (vector_[k] && va->query == vector_param(set_a[k], k + 1) &&
              vb->query == vector_param(set_b[k], k + 1)) {
            slot = Slot{i, k, false, {}};
          }
        }
      }
    } else if (const auto* ra = sa[i].get_if<Step::SortByExpr>()) {
      // ORDER BY BM25(f, $n): the query text is kept as written, tokenized only when run.
      const auto* rb = sb[i].get_if<Step::SortByExpr>();
      // The whole expression must be one BM25 leaf, since bind rebuilds it from that leaf's field
      // and the new text alone.
      const auto* la = ra->expr->get_if<ScoreExpr::Bm25>();
      const auto* lb = rb != nullptr ? rb->expr->get_if<ScoreExpr::Bm25>() : nullptr;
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
        // A hash cannot be read back, so each string parameter is tried. With collection notes,
        // the id must equal seahash("notes/" + placeholder) in both compiles; a run with "x7" then
        // looks up seahash("notes/x7"). The prefix comes from the first compile, so a collection
        // that changed between the two does not match.
        for (size_t k = 0; k < param_count_ && !slot; ++k) {
          if (vector_[k]) continue;
          if (oa->id == seahash(prefix + set_a[k].as_string()) &&
              ob->id == seahash(prefix + set_b[k].as_string())) {
            slot = Slot{i, k, true, prefix};
          }
        }
      }
    }
    // One unexplained difference drops the whole attempt. The members are assigned only at the
    // end, so nothing half-built is kept.
    if (!slot) return;
    // A parameter used in two filters gets two slots but is marked once.
    placed[slot->param] = true;
    slots.push_back(std::move(*slot));
  }
  // A parameter that left no value behind steered the compile some other way.
  if (std::find(placed.begin(), placed.end(), false) != placed.end()) return;
  // The kept query still holds set a's placeholders in its slot steps until a binding replaces
  // them.
  compiled_ = std::move(a);
  slots_ = std::move(slots);
}

SelectQuery PreparedSelect::compile(const std::vector<JsonValue>& params) const {
  if (std::optional<SelectQuery> q = bind(params)) return std::move(*q);
  return compile_tokens(tokens_, clone_params(params));
}

SelectQuery PreparedSelect::compile(std::vector<JsonValue>&& params) const {
  // bind only reads the parameters, so they are still whole when the fallback moves them.
  if (std::optional<SelectQuery> q = bind(params)) return std::move(*q);
  return compile_tokens(tokens_, std::move(params));
}

std::optional<SelectQuery> PreparedSelect::bind_vector(std::vector<float> v) const {
  if (!binds_one_vector()) return std::nullopt;
  // std::get cannot throw here: a slot exists only when the kept query is a pipeline.
  const Pipeline& kept = std::get<SelectQuery::PipelineForm>(compiled_->value).steps;
  const size_t at = slots_[0].step;
  const auto* near = kept[at].get_if<Step::VectorNear>();
  if (near == nullptr) return std::nullopt;
  // Step by step, so that the placeholder vector is never copied only to be replaced.
  Pipeline steps;
  steps.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i == at) {
      steps.push_back(Step::VectorNear{near->field, std::move(v), near->k});
    } else {
      steps.push_back(kept[i]);
    }
  }
  return SelectQuery{SelectQuery::PipelineForm{std::move(steps)}};
}

std::vector<float>* PreparedSelect::vector_slot(Pipeline& steps) const {
  if (!binds_one_vector()) return nullptr;
  const Pipeline& kept = std::get<SelectQuery::PipelineForm>(compiled_->value).steps;
  const size_t at = slots_[0].step;
  if (kept[at].get_if<Step::VectorNear>() == nullptr) return nullptr;
  // Length is the sole sign that the pipeline was already copied in, so `steps` must not come from
  // another prepared query: one of equal length would be kept and written into.
  if (steps.size() != kept.size()) steps = kept;
  return steps[at].near_query_if();
}

bool PreparedSelect::bind_vector_in_place(std::span<const double> v, Pipeline& steps) const {
  std::vector<float>* query = vector_slot(steps);
  if (query == nullptr) return false;
  // The length follows this call's vector, and an earlier call's storage is reused when it is
  // large enough.
  query->resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) (*query)[i] = to_f32_nearest(v[i]);
  return true;
}

std::optional<SelectQuery> PreparedSelect::bind(const std::vector<JsonValue>& params) const {
  // The count must match exactly: two values for a text with only $1 go to the full parse. The
  // mismatch also stops the loop before vector_ is indexed.
  bool bindable = compiled_ && params.size() == param_count_;
  for (size_t k = 0; bindable && k < params.size(); ++k) {
    bindable = vector_[k] ? is_number_array(params[k]) : params[k].is_string();
  }
  if (!bindable) return std::nullopt;
  SelectQuery q = *compiled_;
  // Must come before the std::get below, because a query without parameters is kept in whatever
  // form it compiled to.
  if (slots_.empty()) return q;
  Pipeline& steps = std::get<SelectQuery::PipelineForm>(q.value).steps;
  for (const Slot& slot : slots_) {
    Step& step = steps[slot.step];
    if (const auto* near = step.get_if<Step::VectorNear>()) {
      // The new step is built from the old field and k before the assignment destroys what `near`
      // points to. The branches below rely on the same order.
      step = Step::VectorNear{near->field, vector_param(params[slot.param], slot.param + 1),
                              near->k};
      continue;
    }
    const std::string& value = params[slot.param].as_string();
    if (slot.slug_hash) {
      step = Step::One{seahash(slot.prefix + value)};
    } else if (const auto* eq = step.get_if<Step::WhereEq>()) {
      step = Step::WhereEq{eq->field, JsonValue::string(value)};
    } else if (const auto* neq = step.get_if<Step::WhereNeq>()) {
      step = Step::WhereNeq{neq->field, JsonValue::string(value)};
    } else if (const auto* sort = step.get_if<Step::SortByExpr>()) {
      // Dereferenced without a test because the constructor makes a sort slot only for a BM25
      // leaf.
      const auto& leaf = *sort->expr->get_if<ScoreExpr::Bm25>();
      step = Step::SortByExpr{ScoreExpr::Bm25{leaf.field, value}, sort->ascending};
    }
  }
  return q;
}

}  // namespace qv
