/*
 * Decides whether a node, a document or a finished row passes one filter step. The node and
 * document entry points share holds, which peels off WhereNot, tries the branches of a WhereOr,
 * and for a field filter gets the value through filter_field_value, lets the vector columns
 * replace it and passes it to filter_holds. row_matches_step makes a similar walk over a row
 * alone, with no database and no recorded results. InListLookup and number_test restate
 * comparisons of filter_holds in another form, so a change to equality or range rules has to be
 * made in both.
 */
#include "exec/step_predicate.h"

#include <absl/hash/hash.h>

#include <limits>

#include "common/number_order.h"
#include "core/database.h"
#include "exec/vector_columns.h"
#include "query/column_spec.h"
#include "query/like_match.h"
#include "query/value_compare.h"

namespace qv {

namespace {

// A field name that starts with this is evaluated by eval_column_spec instead of being resolved as
// a path.
constexpr std::string_view kFuncMarker = "__FUNC__";

bool numbers_equal(const JsonValue& a, const JsonValue& b) {
  return a.is_number() && b.is_number() && compare_numbers(a, b) == 0;
}

// Two numbers go by compare_numbers whatever their kinds; any other pair goes by
// json_values_equal. InListLookup::Eq uses this too, so its hash must stay in step with it.
bool equals(const JsonValue& v, const JsonValue& x) {
  if (v.is_number() && x.is_number()) return compare_numbers(v, x) == 0;
  return json_values_equal(v, x);
}

// The order of a value against a range bound; unordered for a value that is not a number.
std::partial_ordering against(const JsonValue* v, const RangeNumber& bound) {
  if (v == nullptr || !v->is_number()) return std::partial_ordering::unordered;
  return compare_numbers(*v, bound.number);
}

bool in_list(const JsonValue& v, const std::vector<JsonValue>& list) {
  for (const JsonValue& e : list) {
    if (json_values_equal(e, v)) return true;
  }
  // A number that matched nothing gets a second pass by numeric order, so that IN accepts the same
  // numbers as WhereEq.
  if (!v.is_number()) return false;
  for (const JsonValue& e : list) {
    if (numbers_equal(e, v)) return true;
  }
  return false;
}

// An empty list holds for any array, and a value repeated in the list needs only one matching
// item. Unlike in_list, there is no numeric second pass: items match by json_values_equal alone.
bool contains_all(const JsonValue& v, const std::vector<JsonValue>& list) {
  if (!v.is_array()) return false;
  const JsonValue::Array& items = v.as_array();
  for (const JsonValue& e : list) {
    bool found = false;
    for (const JsonValue& item : items) {
      if (json_values_equal(e, item)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// The node's document, read at most once however many steps of a WhereOr look at it.
class LazyDocument {
 public:
  LazyDocument(const Database& db, uint64_t id) : db_(db), id_(id) {}
  // A document the caller has read already.
  LazyDocument(const Database& db, uint64_t id, const JsonValue& read)
      : db_(db), id_(id), read_(&read) {}
  const JsonValue* get() {
    if (read_ != nullptr) return read_;
    if (!loaded_) {
      doc_ = db_.node_payload(id_);
      // Set even when there is no payload, so a missing node is not looked up again by the next
      // step.
      loaded_ = true;
    }
    return doc_ ? &*doc_ : nullptr;
  }

 private:
  const Database& db_;
  uint64_t id_;
  // Not owned: the caller's document has to outlive this object. When set, get never asks the
  // database.
  const JsonValue* read_ = nullptr;
  bool loaded_ = false;
  std::optional<JsonValue> doc_;
};

bool is_field_filter(const Step& s) {
  // The range relies on the order of the alternatives in Step's variant: inserting or moving one
  // there shifts these indexes. Whatever is accepted here must have a string field, as holds
  // dereferences field_of without a check.
  size_t k = s.index();
  // WhereEq .. Like, and WhereIsNull.
  return (k >= 10 && k <= 19) || s.get_if<Step::WhereIsNull>() != nullptr;
}

bool holds(const Database& db, uint64_t id, const Step& step, const StepResults* results,
           LazyDocument& doc) {
  const Step* s = &step;
  bool negate = false;
  // Each WhereNot flips the answer, so two cancel out. The flip is applied at every return below.
  while (const Step::WhereNot* n = s->get_if<Step::WhereNot>()) {
    negate = !negate;
    s = &*n->step;
  }
  bool answer = true;
  if (results != nullptr) {
    // Results are keyed by the address of the step inside any WhereNot, so the caller must pass
    // the same Step objects it recorded, not copies. The recorded set is the plain answer;
    // negation is applied here.
    if (auto it = results->find(s); it != results->end()) {
      return it->second.contains(id) != negate;
    }
  }
  if (const Step::WhereOr* o = s->get_if<Step::WhereOr>()) {
    answer = false;
    for (const Pipeline& branch : o->branches) {
      // A branch holds when all its steps do, so an empty branch holds, while a WhereOr without
      // branches does not.
      bool all = true;
      for (const Step& b : branch) {
        if (!holds(db, id, b, results, doc)) {
          all = false;
          break;
        }
      }
      if (all) {
        answer = true;
        break;
      }
    }
  } else if (is_field_filter(*s)) {
    const JsonValue* d = doc.get();
    // Stays empty when the node has no document; filter_holds then sees a missing value, which
    // WhereNeq accepts and WhereEq rejects.
    std::optional<JsonValue> v;
    const std::string& field = *field_of(*s);
    if (d != nullptr) {
      v = filter_field_value(*d, field, s->get_if<Step::Like>() != nullptr);
      if (std::optional<VectorColumnRead> vectors = vector_column_read(db, field)) {
        const JsonValue* collection =
            d->is_object() ? d->as_object().find("_collection") : nullptr;
        bool stored = false;
        v = vectors->value(id, collection, std::move(v), &stored);
        // A stored vector meets the step's arrays as the column narrowed it.
        if (stored) {
          if (std::optional<Step> narrowed = narrowed_vector_step(*s)) {
            return filter_holds(*narrowed, v ? &*v : nullptr) != negate;
          }
        }
      }
    }
    answer = filter_holds(*s, v ? &*v : nullptr);
  }
  return answer != negate;
}

}  // namespace

// The pointer leads into the step and lasts only as long as it. Null for a kind with no field
// member, or one that is not a std::string.
const std::string* field_of(const Step& step) {
  return std::visit(
      [](const auto& s) -> const std::string* {
        if constexpr (requires { s.field; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s.field)>, std::string>) {
            return &s.field;
          }
        }
        return nullptr;
      },
      step.value());
}

std::optional<JsonValue> filter_field_value(const JsonValue& doc, std::string_view field,
                                            bool plain_only) {
  // With plain_only, as holds asks for Like, a name carrying the marker is still resolved as a
  // path.
  if (!plain_only && field.size() >= kFuncMarker.size() && field.starts_with(kFuncMarker)) {
    return eval_column_spec(field, doc);
  }
  return resolve_field_path(field, doc);
}

// A null v means the field is missing, which differs from a JSON null: WhereEq against null holds
// for the latter only, while WhereIsNull treats both alike. Range steps fail on a missing or
// non-numeric value because every comparison with unordered is false; under WhereNot they
// therefore hold.
bool filter_holds(const Step& step, const JsonValue* v) {
  return std::visit(
      [v](const auto& s) -> bool {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Step::WhereEq>) {
          return v != nullptr && equals(*v, s.value);
        } else if constexpr (std::is_same_v<T, Step::WhereNeq>) {
          return v == nullptr || !equals(*v, s.value);
        } else if constexpr (std::is_same_v<T, Step::WhereGt>) {
          return against(v, s.value) > 0;
        } else if constexpr (std::is_same_v<T, Step::WhereLt>) {
          return against(v, s.value) < 0;
        } else if constexpr (std::is_same_v<T, Step::WhereGte>) {
          return against(v, s.value) >= 0;
        } else if constexpr (std::is_same_v<T, Step::WhereLte>) {
          return against(v, s.value) <= 0;
        } else if constexpr (std::is_same_v<T, Step::WhereBetween>) {
          return against(v, s.low) >= 0 && against(v, s.high) <= 0;
        } else if constexpr (std::is_same_v<T, Step::WhereIn>) {
          return v != nullptr && in_list(*v, s.values);
        } else if constexpr (std::is_same_v<T, Step::ArrayContains>) {
          return v != nullptr && contains_all(*v, s.values);
        } else if constexpr (std::is_same_v<T, Step::Like>) {
          if (v == nullptr || !v->is_string()) return false;
          return s.case_insensitive ? ilike_match(v->as_string(), s.pattern)
                                    : like_match(v->as_string(), s.pattern);
        } else if constexpr (std::is_same_v<T, Step::WhereIsNull>) {
          bool is_null = v == nullptr || v->is_null();
          return is_null != s.not_null;
        } else {
          // A step that is not a field filter rules nothing out.
          return true;
        }
      },
      step.value());
}

namespace {
// Lists up to this long are walked: a few comparisons cost less than a hash.
constexpr size_t kInListWalkMax = 8;
}  // namespace

// The set keeps pointers into the list, so the vector must outlive the lookup and stay unchanged.
InListLookup::InListLookup(const std::vector<JsonValue>& values) {
  set_.reserve(values.size());
  for (const JsonValue& v : values) set_.insert(&v);
}

size_t InListLookup::Hash::operator()(const JsonValue* v) const {
  // Equal numbers of any kind round to the same double; -0.0 is 0.
  if (v->is_number()) {
    // Rounding may give unequal numbers one hash: the integers 9007199254740992 and
    // 9007199254740993 share a double. Eq then tells them apart.
    double x = v->as_f64();
    return absl::HashOf(uint8_t{1}, x == 0.0 ? 0.0 : x);
  }
  if (v->is_string()) return absl::HashOf(uint8_t{2}, v->as_string());
  if (v->is_bool()) return absl::HashOf(uint8_t{3}, v->as_bool());
  // Arrays and objects in a list are rare: their kind alone, equality decides.
  return absl::HashOf(static_cast<uint8_t>(v->is_null() ? 4 : v->is_array() ? 5 : 6));
}

bool InListLookup::Eq::operator()(const JsonValue* a, const JsonValue* b) const {
  return equals(*a, *b);
}

bool long_in_list(const Step& step) {
  const Step::WhereIn* in = step.get_if<Step::WhereIn>();
  // A list of 8 values is walked, one of 9 is hashed.
  return in != nullptr && in->values.size() > kInListWalkMax;
}

// The lookup points into the step's own values, so the step must outlive this test.
FieldTest::FieldTest(const Step& step) : step_(step) {
  if (long_in_list(step)) lookup_.emplace(step.get_if<Step::WhereIn>()->values);
}

// The range as low, high, then whether low and whether high is itself excluded. WhereGt 5 gives 5,
// infinity, true, false: 5 fails and 5.5 passes. Steps that are not ranges give nothing.
std::optional<NumberTest> number_test(const Step& step) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A bound that no double holds exactly is left to filter_holds.
  auto exact = [](const RangeNumber& b) { return f64_exact(b.number); };
  if (const auto* s = step.get_if<Step::WhereGt>(); s && exact(s->value)) {
    return NumberTest{s->value.as_f64(), kInf, true, false};
  }
  if (const auto* s = step.get_if<Step::WhereGte>(); s && exact(s->value)) {
    return NumberTest{s->value.as_f64(), kInf, false, false};
  }
  if (const auto* s = step.get_if<Step::WhereLt>(); s && exact(s->value)) {
    return NumberTest{-kInf, s->value.as_f64(), false, true};
  }
  if (const auto* s = step.get_if<Step::WhereLte>(); s && exact(s->value)) {
    return NumberTest{-kInf, s->value.as_f64(), false, false};
  }
  if (const auto* s = step.get_if<Step::WhereBetween>(); s && exact(s->low) && exact(s->high)) {
    return NumberTest{s->low.as_f64(), s->high.as_f64(), false, false};
  }
  return std::nullopt;
}

bool step_holds_for_node(const Database& db, uint64_t id, const Step& step,
                         const StepResults* results) {
  LazyDocument doc(db, id);
  return holds(db, id, step, results, doc);
}

// Tells whether step_holds_for_document can answer the step. One step inside a WhereOr that is not
// a field filter makes the whole WhereOr undecided.
bool decided_by_document(const Step& step) {
  const Step* s = &step;
  while (const Step::WhereNot* n = s->get_if<Step::WhereNot>()) s = &*n->step;
  if (const Step::WhereOr* o = s->get_if<Step::WhereOr>()) {
    for (const Pipeline& branch : o->branches) {
      for (const Step& b : branch) {
        if (!decided_by_document(b)) return false;
      }
    }
    return true;
  }
  return is_field_filter(*s);
}

bool step_holds_for_document(const Database& db, uint64_t id, const JsonValue& doc,
                             const Step& step) {
  LazyDocument read(db, id, doc);
  // No recorded results are passed, so a step that is not a field filter would simply count as
  // true; decided_by_document tells such steps apart beforehand. The database and id still serve
  // the vector columns.
  return holds(db, id, step, nullptr, read);
}

// WhereBetween, WhereIn and Like are not tested against the row: they count as true, and as false
// under an odd number of WhereNot. The same goes for steps that are not filters.
bool row_matches_step(const Step& step, const JsonValue& row) {
  const Step* s = &step;
  bool negate = false;
  while (const Step::WhereNot* n = s->get_if<Step::WhereNot>()) {
    negate = !negate;
    s = &*n->step;
  }
  bool answer = true;
  if (const Step::WhereOr* o = s->get_if<Step::WhereOr>()) {
    answer = false;
    for (const Pipeline& branch : o->branches) {
      bool all = true;
      for (const Step& b : branch) {
        if (!row_matches_step(b, row)) {
          all = false;
          break;
        }
      }
      if (all) {
        answer = true;
        break;
      }
    }
  } else if (s->get_if<Step::WhereBetween>() == nullptr && s->get_if<Step::WhereIn>() == nullptr &&
             s->get_if<Step::Like>() == nullptr && is_field_filter(*s)) {
    std::optional<JsonValue> v = filter_field_value(row, *field_of(*s));
    answer = filter_holds(*s, v ? &*v : nullptr);
  }
  return answer != negate;
}

}  // namespace qv
