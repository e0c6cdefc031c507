#include "query/value_compare.h"

#include <string_view>

#include "common/json_writer.h"
#include "common/number_order.h"
#include "query/like_match.h"

namespace qv {

namespace {

using Type = JsonValue::Type;

// Byte order of UTF-8 texts: unsigned bytes, a proper prefix first.
Ordering byte_order(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}

// Ordering of two texts under Lt, Gt, Lte, Gte; false for Eq, Neq, ILike.
bool ordered_holds(CmpOp op, Ordering o) {
  switch (op) {
    case CmpOp::Lt:
      return o == Ordering::Less;
    case CmpOp::Gt:
      return o == Ordering::Greater;
    case CmpOp::Lte:
      return o != Ordering::Greater;
    case CmpOp::Gte:
      return o != Ordering::Less;
    default:
      return false;
  }
}

// The place of a value's kind in the sort order; a missing value (nullptr) comes first.
constexpr int kNumberRank = 4;
constexpr int kStringRank = 5;
int sort_rank(const JsonValue* v) {
  if (v == nullptr) return 0;
  switch (v->type()) {
    case Type::Null:
      return 1;
    case Type::Bool:
      return v->as_bool() ? 3 : 2;
    case Type::Number:
      return kNumberRank;
    case Type::String:
      return kStringRank;
    case Type::Array:
    case Type::Object:
      break;
  }
  return 6;
}

// `a op b` from the exact order of two numbers; an unordered pair satisfies Neq alone.
bool number_holds(CmpOp op, std::partial_ordering o) {
  switch (op) {
    case CmpOp::Eq:
      return o == 0;
    case CmpOp::Neq:
      return o != 0;
    case CmpOp::Lt:
      return o < 0;
    case CmpOp::Gt:
      return o > 0;
    case CmpOp::Lte:
      return o <= 0;
    case CmpOp::Gte:
      return o >= 0;
    case CmpOp::ILike:
      return false;
  }
  return false;
}

}  // namespace

bool json_values_equal(const JsonValue& a, const JsonValue& b) {
  // JsonValue's own equality is exactly this structural rule, kinds of numbers included.
  return a == b;
}

bool eval_comparison(const JsonValue& left, CmpOp op, const JsonValue& right) {
  switch (op) {
    case CmpOp::Eq:
    case CmpOp::Neq: {
      bool eq = left.is_number() && right.is_number() ? compare_numbers(left, right) == 0
                                                      : json_values_equal(left, right);
      return op == CmpOp::Eq ? eq : !eq;
    }
    case CmpOp::Lt:
    case CmpOp::Gt:
    case CmpOp::Lte:
    case CmpOp::Gte:
      if (left.is_number() && right.is_number()) {
        return number_holds(op, compare_numbers(left, right));
      }
      if (left.is_string() && right.is_string()) {
        return ordered_holds(op, byte_order(left.as_string(), right.as_string()));
      }
      return false;
    case CmpOp::ILike:
      return left.is_string() && right.is_string() &&
             ilike_match(left.as_string(), right.as_string());
  }
  return false;
}

bool eval_cmp_op(CmpOp op, const JsonValue& left, const JsonValue& right) {
  if (left.is_null()) return right.is_null() ? op == CmpOp::Eq : op == CmpOp::Neq;
  if (right.is_null()) return op == CmpOp::Neq;
  switch (left.type()) {
    case Type::Bool:
      if (!right.is_bool()) return false;
      if (op == CmpOp::Eq) return left.as_bool() == right.as_bool();
      if (op == CmpOp::Neq) return left.as_bool() != right.as_bool();
      return false;
    case Type::Number:
      return right.is_number() && number_holds(op, compare_numbers(left, right));
    case Type::String: {
      if (!right.is_string()) return false;
      const std::string& l = left.as_string();
      const std::string& r = right.as_string();
      if (op == CmpOp::Eq) return l == r;
      if (op == CmpOp::Neq) return l != r;
      if (op == CmpOp::ILike) return ilike_match(l, r);
      return ordered_holds(op, byte_order(l, r));
    }
    default:
      return false;
  }
}

Ordering order_json_values(const JsonValue* a, const JsonValue* b) {
  const int ra = sort_rank(a);
  const int rb = sort_rank(b);
  if (ra != rb) return ra < rb ? Ordering::Less : Ordering::Greater;
  if (ra == kNumberRank) {
    const std::partial_ordering o = compare_numbers(*a, *b);
    if (o < 0) return Ordering::Less;
    if (o > 0) return Ordering::Greater;
    return Ordering::Equal;
  }
  if (ra == kStringRank) return byte_order(a->as_string(), b->as_string());
  return Ordering::Equal;
}

void write_value_key(const JsonValue& v, std::string& out) {
  // Arrays and objects are written member by member so that a zero inside them is written
  // the one way too; everything else is its compact JSON text.
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const JsonValue& e : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      write_value_key(e, out);
    }
    out.push_back(']');
    return;
  }
  if (v.is_object()) {
    write_row_key(v, out);
    return;
  }
  if (v.is_f64() && v.as_f64() == 0) {
    write_json_value(JsonValue::from_f64(0.0), out);
    return;
  }
  write_json_value(v, out);
}

void write_row_key(const JsonValue& row, std::string& out, bool (*skip)(std::string_view name)) {
  if (!row.is_object()) {
    write_value_key(row, out);
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : row.as_object()) {
    if (skip != nullptr && skip(name)) continue;
    if (!first) out.push_back(',');
    first = false;
    write_json_string(name, out);
    out.push_back(':');
    write_value_key(value, out);
  }
  out.push_back('}');
}

}  // namespace qv
