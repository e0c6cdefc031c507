/*
 * Reads the condition part of a query from the parser's tokens by recursive descent and turns it
 * into filter steps. `condition_at` reads one condition, `and_list_at` joins conditions by AND and
 * `where_at` joins those lists by OR, so AND binds tighter than OR and a parenthesis leads back
 * into `where_at`. The result is either a tree of `Cond`, which `compile_cond` later moves into
 * steps, or, through `parse_where_into`, steps appended to a pipeline as each condition is read.
 * Nesting is bounded twice: NOT levels are counted on the way down, and the finished tree is
 * measured by `Cond::depth` on the way up.
 */
#include "sql/conditions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/json_writer.h"
#include "query/column_spec.h"
#include "sql/field_text.h"
#include "sql/float_text.h"
#include "sql/literals.h"
#include "sql/query_error.h"

namespace qv {

namespace {

constexpr std::string_view kComparisonOps =
    "comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE)";

// Shared by the check on the way down, the check on the way up and the one in `parse_where_into`,
// so each refuses with the same words.
std::string condition_too_deep_text() {
  return fmt::format("condition nesting too deep (> {} levels)", kMaxConditionDepth);
}

// JSON levels of a value: 0 for a scalar, one more than the deepest member for an array or
// an object. Stops counting once past the bound, so a deep value costs no deep recursion.
size_t value_depth(const JsonValue& v, size_t limit) {
  // At the bound the members are not visited: an array or object counts as one level whatever it
  // holds. With limit 2, [[[[1]]]] gives 1 + 1 + 1 = 3, which is over the limit without reaching
  // the 1.
  if (limit == 0) return v.is_array() || v.is_object() ? 1 : 0;
  size_t deepest = 0;
  if (v.is_array()) {
    for (const JsonValue& e : v.as_array()) deepest = std::max(deepest, value_depth(e, limit - 1));
    return deepest + 1;
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) {
      deepest = std::max(deepest, value_depth(e, limit - 1));
    }
    return deepest + 1;
  }
  return 0;
}

// Hands back the reference it was given, so it can stand in an expression or be called for the
// throw alone. A value exactly at the bound passes.
const JsonValue& checked_value(const JsonValue& v) {
  if (value_depth(v, kMaxConditionValueDepth) > kMaxConditionValueDepth) {
    throw QueryError::invalid_value(
        fmt::format("value nesting too deep (> {} levels)", kMaxConditionValueDepth));
  }
  return v;
}

JsonValue condition_literal(Parser& p) {
  JsonValue v = parse_value_literal(p);
  checked_value(v);
  return v;
}

// The value of a range comparison: the steps hold a float, so anything but a number would
// silently compare against 0.
JsonValue range_literal(Parser& p) {
  // A parameter is handled apart from a literal so that the error can name its number; for a
  // literal the error shows the value itself.
  if (p.peek().is(TokenKind::Param)) {
    const uint64_t n = p.advance().param;
    const JsonValue& v = p.param(n);
    if (!v.is_number()) throw QueryError::param_type(n, "number");
    return v;
  }
  JsonValue v = parse_value_literal(p);
  if (!v.is_number()) {
    throw QueryError::invalid_value("range comparison needs a number, got " +
                                    write_json_value(v));
  }
  return v;
}

// Measures the whole tree under the new level. Operands have been through the same check when they
// were built, so the recursion in `depth` stays short too.
Cond checked_level(Cond c) {
  if (c.depth() > kMaxConditionDepth) throw QueryError::invalid_value(condition_too_deep_text());
  return c;
}

// Takes one branch as well as several: a parenthesised AND list becomes an Or with a single
// branch.
Cond make_or(std::vector<std::vector<Cond>> branches) {
  return checked_level(Cond::Or{std::move(branches)});
}

// The values of = ANY (…) or @>: a parameter's array is spread into its elements.
std::vector<JsonValue> spread(JsonValue v) {
  // `v` is this function's own copy, so its elements can be moved out. An empty array gives an
  // empty list, and a scalar gives a list of one.
  if (v.is_array()) return std::move(v.as_array());
  std::vector<JsonValue> out;
  out.push_back(std::move(v));
  return out;
}

// "[" literal values "]", commas skipped; the current token is the "[".
std::vector<JsonValue> bracket_list(Parser& p) {
  p.advance();
  std::vector<JsonValue> out;
  // Commas separate nothing by themselves: "[1, 2]", "[1 2]" and "[1,,2]" each give two values,
  // and "[]" gives none.
  while (true) {
    if (p.peek().is(TokenKind::RBracket)) {
      p.advance();
      return out;
    }
    if (p.peek().is(TokenKind::Comma)) {
      p.advance();
      continue;
    }
    out.push_back(condition_literal(p));
  }
}

// Checks the elements, not the list around them, so the array that `spread` took apart adds no
// level of its own.
std::vector<JsonValue> checked_values(std::vector<JsonValue> values) {
  for (const JsonValue& v : values) checked_value(v);
  return values;
}

// The values inside = ANY (...), up to but not including the closing parenthesis. A parameter
// holding [1, 2] gives two values and one holding 1 gives one, so the caller must cope with zero,
// one or many.
std::vector<JsonValue> any_list(Parser& p) {
  if (p.peek().is(TokenKind::Param)) {
    const uint64_t n = p.advance().param;
    return checked_values(spread(p.param(n)));
  }
  if (p.peek().is(TokenKind::LBracket)) return bracket_list(p);
  return checked_values(spread(condition_literal(p)));
}

// Differs from `any_list` in the last case: a literal that is neither a parameter nor a bracket
// list is kept as one value and not spread.
std::vector<JsonValue> contains_list(Parser& p) {
  if (p.peek().is(TokenKind::Param)) {
    const uint64_t n = p.advance().param;
    return checked_values(spread(p.param(n)));
  }
  if (p.peek().is(TokenKind::LBracket)) return bracket_list(p);
  std::vector<JsonValue> out;
  out.push_back(condition_literal(p));
  return out;
}

Cond::In in_list(Parser& p, std::string field) {
  p.expect_token(TokenKind::LParen, "(");
  Cond::In in{std::move(field), {}};
  // The first value is read before a comma is looked for, so the list holds at least one. Nothing
  // is spread here: each item adds exactly one value.
  in.values.push_back(condition_literal(p));
  while (p.peek().is(TokenKind::Comma)) {
    p.advance();
    in.values.push_back(condition_literal(p));
  }
  p.expect_token(TokenKind::RParen, ")");
  // Counted once the closing parenthesis is read; a list of exactly `kMaxInList` values passes.
  if (in.values.size() > kMaxInList) {
    throw QueryError::invalid_value(fmt::format("IN list too large (> {})", kMaxInList));
  }
  return in;
}

// Empty for a token that is no comparison sign, which leaves the caller to try other forms or to
// fail with its own message.
std::optional<CondOp> cond_op_of(TokenKind kind) {
  switch (kind) {
    case TokenKind::Eq:
      return CondOp::Eq;
    case TokenKind::Neq:
      return CondOp::Neq;
    case TokenKind::Gt:
      return CondOp::Gt;
    case TokenKind::Lt:
      return CondOp::Lt;
    case TokenKind::Gte:
      return CondOp::Gte;
    case TokenKind::Lte:
      return CondOp::Lte;
    default:
      return std::nullopt;
  }
}

// True for the four ordering operators, whose steps carry a number. Callers use it to choose
// `range_literal` over `condition_literal`.
bool is_range(CondOp op) { return op != CondOp::Eq && op != CondOp::Neq; }

// The call becomes the field of an ordinary comparison, as encoded column text. COUNT(*) has the
// argument "*", and COUNT(DISTINCT x) becomes the function COUNTD with the argument x. The name
// arrives in upper case, so "sum(x)" and "SUM(x)" encode alike.
Cond aggregate_comparison(Parser& p, const std::string& upper) {
  p.expect_token(TokenKind::LParen, "(");
  ColumnSpec::Aggregate agg{upper, ""};
  if (upper == "COUNT" && p.peek().is(TokenKind::Star)) {
    p.advance();
    agg.arg = "*";
  } else if (upper == "COUNT" && p.peek().is_keyword(Keyword::Distinct)) {
    p.advance();
    agg.func = "COUNTD";
    agg.arg = p.expect_ident();
  } else {
    agg.arg = p.expect_ident();
  }
  p.expect_token(TokenKind::RParen, ")");
  ColumnSpec spec;
  spec.body = std::move(agg);
  // Just the six comparison signs are taken after an aggregate; BETWEEN, IN and LIKE fail here.
  std::optional<CondOp> op = cond_op_of(p.peek().kind);
  if (!op) p.fail_expected("comparison operator after aggregate function");
  p.advance();
  JsonValue v = is_range(*op) ? range_literal(p) : condition_literal(p);
  return Cond::Cmp{spec.encode(), std::move(v), *op};
}

Cond bm25_threshold(Parser& p) {
  p.expect_token(TokenKind::LParen, "(");
  // Serves as a holder for the two arguments while the rest is read; what is returned is a
  // `Cond::Bm25` with the threshold.
  Cond::Bm25Func call;
  call.field = p.expect_ident();
  p.expect_comma();
  call.query = parse_string_or_param(p);
  p.expect_token(TokenKind::RParen, ")");
  if (!p.peek().is(TokenKind::Gt) && !p.peek().is(TokenKind::Gte)) {
    p.fail_expected("> or >= after BM25(...)");
  }
  p.advance();
  const double threshold = parse_literal(p);
  return Cond::Bm25{std::move(call.field), std::move(call.query), threshold};
}

Cond search_filter(Parser& p) {
  p.expect_token(TokenKind::LParen, "(");
  Cond::Search s{parse_string_or_param(p), std::nullopt};
  if (p.peek().is(TokenKind::Comma)) {
    p.advance();
    std::string name = p.expect_ident();
    if (ascii_upper_copy(name) != "TYPO") throw QueryError::expected("typo", std::move(name));
    if (!p.peek().is(TokenKind::Eq)) p.fail_expected("=> or =");
    p.advance();
    // The arrow is read as two tokens, "=" and then ">", so "typo => 2" and "typo = 2" both end up
    // at the 2. Without the argument `typo` stays unset, which is distinct from 0.
    if (p.peek().is(TokenKind::Gt)) p.advance();
    const double v = parse_literal(p);
    // Clamped into the u32 range; NaN reads as no typo allowance.
    if (!(v > 0)) {
      s.typo = 0;
    } else if (v >= 4294967295.0) {
      s.typo = 4294967295u;
    } else {
      // The fraction is dropped, so 1.9 gives 1. The two cases above must come first: converting a
      // double outside the range of the target type is undefined in C++.
      s.typo = static_cast<uint32_t>(v);
    }
  }
  p.expect_token(TokenKind::RParen, ")");
  return s;
}

Cond vector_near(Parser& p) {
  p.expect_token(TokenKind::LParen, "(");
  Cond::VectorNear v;
  v.field = p.expect_ident();
  p.expect_comma();
  v.vector = parse_vector_literal(p);
  p.expect_comma();
  const double k = parse_literal(p);
  // NaN is false in both range comparisons, so it has to be caught by `isfinite` before the
  // conversion below. Zero is accepted, and a fraction is cut off: 2.7 gives 2.
  if (!std::isfinite(k) || k < 0) {
    throw QueryError::invalid_value("expected non-negative integer, got " + f64_display_text(k));
  }
  if (k > static_cast<double>(kMaxVectorNearK)) {
    throw QueryError::invalid_value(fmt::format("VECTOR_NEAR k too large (> {})", kMaxVectorNearK));
  }
  v.k = static_cast<uint64_t>(k);
  p.expect_token(TokenKind::RParen, ")");
  return v;
}

// One ring: "(" "(" lon lat {"," lon lat} ")" ")", kept as (lat, lon) points as written.
Polygon polygon_ring(Parser& p) {
  p.expect_token(TokenKind::LParen, "(");
  p.expect_token(TokenKind::LParen, "(");
  Polygon ring;
  while (true) {
    // The text has longitude first and the ring stores latitude first: "((10 50, 11 51))" becomes
    // (50, 10), (51, 11). Two statements keep the reading order fixed.
    const double lon = parse_literal(p);
    const double lat = checked_latitude(parse_literal(p));
    ring.emplace_back(lat, lon);
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  // Both parentheses must follow the first ring directly, so a polygon with a second ring is
  // refused here.
  p.expect_token(TokenKind::RParen, ")");
  p.expect_token(TokenKind::RParen, ")");
  return ring;
}

Polygon parse_polygon(Parser& p) {
  std::string word = p.expect_ident();
  if (ascii_upper_copy(word) != "POLYGON") throw QueryError::expected("POLYGON", std::move(word));
  return polygon_ring(p);
}

// Every form starts with a field name and a comma, but only the area, length, perimeter and
// distance conditions keep the name; the others hold just their geometry.
Cond spatial_predicate(Parser& p, const std::string& upper) {
  p.expect_token(TokenKind::LParen, "(");
  std::string field = p.expect_ident();
  p.expect_comma();
  auto close = [&p] { p.expect_token(TokenKind::RParen, ")"); };
  if (upper == "ST_AREA" || upper == "ST_LENGTH" || upper == "ST_PERIMETER") {
    const double minimum = parse_literal(p);
    close();
    if (upper == "ST_AREA") return Cond::Area{std::move(field), minimum};
    if (upper == "ST_LENGTH") return Cond::Length{std::move(field), minimum};
    return Cond::Perimeter{std::move(field), minimum};
  }
  if (upper == "ST_WITHIN" || upper == "ST_INTERSECTS") {
    Polygon polygon = parse_polygon(p);
    close();
    if (upper == "ST_WITHIN") return Cond::Within{std::move(polygon)};
    return Cond::Intersects{std::move(polygon)};
  }
  if (upper == "ST_CONTAINS") {
    std::string word = p.expect_ident();
    const std::string kind = ascii_upper_copy(word);
    if (kind == "POINT") {
      p.expect_token(TokenKind::LParen, "(");
      const double lon = parse_literal(p);
      const double lat = checked_latitude(parse_literal(p));
      p.expect_token(TokenKind::RParen, ")");
      close();
      return Cond::ContainsPoint{lat, lon};
    }
    if (kind == "POLYGON") {
      // The word POLYGON is already consumed in order to tell it from POINT, so the ring is read
      // directly; `parse_polygon` would ask for the word again.
      Polygon polygon = polygon_ring(p);
      close();
      return Cond::Contains{std::move(polygon)};
    }
    throw QueryError::expected("POINT or POLYGON", std::move(word));
  }
  // ST_DWITHIN and ST_DISTANCE: a point and a radius.
  const auto [lon, lat] = parse_point_literal(p);
  p.expect_comma();
  const double metres = checked_radius(parse_literal(p));
  close();
  if (upper == "ST_DWITHIN") return Cond::DWithin{lat, lon, metres};
  return Cond::Distance{std::move(field), lat, lon, metres};
}

// Names compare as views: their lengths first, so a field's name costs no byte compare
// against each word.
bool is_date_part(std::string_view u) {
  return u == "YEAR" || u == "QUARTER" || u == "MONTH" || u == "DAY" || u == "DOW" ||
         u == "HOUR" || u == "MINUTE" || u == "SECOND";
}

bool is_aggregate(std::string_view u) {
  return u == "COUNT" || u == "SUM" || u == "AVG" || u == "MIN" || u == "MAX";
}

bool is_spatial(std::string_view u) {
  return u == "ST_AREA" || u == "ST_LENGTH" || u == "ST_PERIMETER" || u == "ST_WITHIN" ||
         u == "ST_INTERSECTS" || u == "ST_CONTAINS" || u == "ST_DWITHIN" || u == "ST_DISTANCE";
}

// Encodes a function call as column text, which then takes the place of a field name in
// `parse_comparison`. That way YEAR(x) > 2020 goes through the same code as a plain field.
std::string function_text(std::string name, std::vector<ColumnArg> args) {
  ColumnSpec spec;
  spec.body = ColumnSpec::Function{std::move(name), std::move(args)};
  return spec.encode();
}

// Declared ahead because `condition_at` and `where_at` call each other through parentheses. The
// default for `room` may be given only once, so it stands here and not at the definition.
std::vector<Cond> where_at(Parser& p, size_t levels, size_t room = 0);

// `levels`: the NOT levels known to enclose this condition. A NOT always adds one, so a
// chain of them is refused on the way down, before it can run deep.
Cond condition_at(Parser& p, size_t levels) {
  if (p.peek().is(TokenKind::LParen)) {
    p.advance();
    std::vector<Cond> inner = where_at(p, levels);
    p.expect_token(TokenKind::RParen, ")");
    // A single condition needs no group: "(a = 1)" is the same as "a = 1", and "(a = 1 OR b = 2)"
    // is already one Or. For "(a = 1 AND b = 2)" the two conditions are wrapped in a one-branch
    // Or, which counts as a nesting level.
    if (inner.size() == 1) return std::move(inner.front());
    std::vector<std::vector<Cond>> branches;
    branches.push_back(std::move(inner));
    return make_or(std::move(branches));
  }
  if (p.peek().is_keyword(Keyword::Not)) {
    Parser::NestingGuard guard(p);
    // `levels` counts enclosing NOTs only. OR levels are not known until their branches have been
    // read, so `checked_level` measures the full tree again once the operand is back.
    if (levels + 1 > kMaxConditionDepth) {
      throw QueryError::invalid_value(condition_too_deep_text());
    }
    p.advance();
    return checked_level(Cond::Not{condition_at(p, levels + 1)});
  }
  std::string name = p.expect_ident();
  // Tested before the function names, so a field that shares its name with one, such as "search IS
  // NULL", is still read as a field.
  if (p.peek().is_keyword(Keyword::Is)) return parse_comparison(p, member_text(std::move(name)));
  const std::string upper = ascii_upper_copy(name);
  const bool call = p.peek().is(TokenKind::LParen);
  if (call && is_aggregate(upper)) return aggregate_comparison(p, upper);
  // Aggregates and date functions need the parenthesis to count as calls, so a field named "year"
  // falls through to the field path below.
  if (call && is_date_part(upper)) {
    p.advance();
    std::vector<ColumnArg> args{parse_date_argument(p)};
    p.expect_token(TokenKind::RParen, ")");
    return parse_comparison(p, function_text(upper, std::move(args)));
  }
  const std::string_view word = upper;
  if (call && word == "DATE_TRUNC") {
    p.advance();
    std::string unit = parse_date_trunc_unit(p);
    p.expect_comma();
    ColumnArg timestamp = parse_date_argument(p);
    p.expect_token(TokenKind::RParen, ")");
    std::vector<ColumnArg> args{ColumnArg::literal(JsonValue::string(std::move(unit))),
                                std::move(timestamp)};
    return parse_comparison(p, function_text(upper, std::move(args)));
  }
  // These names are taken with or without a parenthesis; their parsers demand the "(" themselves,
  // so "bm25 = 1" is an error and not a comparison of a field.
  if (word == "BM25") return bm25_threshold(p);
  if (word == "SEARCH") return search_filter(p);
  if (word == "VECTOR_NEAR") return vector_near(p);
  if (is_spatial(word)) return spatial_predicate(p, upper);
  return parse_comparison(p, parse_field_path(p, std::move(name)));
}

// `room`: the conditions the list is made for at once (0: grown as it comes).
std::vector<Cond> and_list_at(Parser& p, size_t levels, size_t room = 0) {
  std::vector<Cond> out;
  out.reserve(room);
  out.push_back(condition_at(p, levels));
  while (p.peek().is_keyword(Keyword::And)) {
    p.advance();
    out.push_back(condition_at(p, levels));
  }
  return out;
}

// Without an OR the AND list is returned as it is. With one, the result is a list of a single Or:
// "a = 1 AND b = 2 OR c = 3" gives Or with the branches [a, b] and [c]. Either way the caller can
// treat the result as conditions joined by AND.
std::vector<Cond> where_at(Parser& p, size_t levels, size_t room) {
  std::vector<Cond> first = and_list_at(p, levels, room);
  // The room counts every token left (an IN list's too): a list far from filling it keeps
  // only what it holds.
  if (first.capacity() > 2 * first.size() + 16) first.shrink_to_fit();
  if (!p.peek().is_keyword(Keyword::Or)) return first;
  std::vector<std::vector<Cond>> branches;
  branches.push_back(std::move(first));
  while (p.peek().is_keyword(Keyword::Or)) {
    p.advance();
    branches.push_back(and_list_at(p, levels));
  }
  std::vector<Cond> out;
  out.push_back(make_or(std::move(branches)));
  return out;
}

// The visitor behind `compile_cond`, with one overload for each kind of condition. It takes them
// by non-const reference because it moves their strings and lists into the step, so a condition is
// spent once compiled.
struct Compiler {
  Step operator()(Cond::Cmp& c) const {
    // Range conditions hold numbers (their parser refuses anything else).
    const RangeNumber f(c.value.is_number() ? c.value : JsonValue::from_f64(0.0));
    // `f` was made above while `c.value` was still whole, since the first two cases move it away.
    // They also ignore `f`, so the 0.0 used for a value that is not a number goes nowhere.
    switch (c.op) {
      case CondOp::Eq:
        return Step::WhereEq{std::move(c.field), std::move(c.value)};
      case CondOp::Neq:
        return Step::WhereNeq{std::move(c.field), std::move(c.value)};
      case CondOp::Gt:
        return Step::WhereGt{std::move(c.field), f};
      case CondOp::Lt:
        return Step::WhereLt{std::move(c.field), f};
      case CondOp::Gte:
        return Step::WhereGte{std::move(c.field), f};
      case CondOp::Lte:
        break;
    }
    return Step::WhereLte{std::move(c.field), f};
  }
  Step operator()(Cond::Between& c) const {
    return Step::WhereBetween{std::move(c.field), RangeNumber(std::move(c.low)),
                              RangeNumber(std::move(c.high))};
  }
  Step operator()(Cond::In& c) const { return Step::WhereIn{std::move(c.field), std::move(c.values)}; }
  Step operator()(Cond::Like& c) const {
    return Step::Like{std::move(c.field), std::move(c.pattern), c.case_insensitive};
  }
  Step operator()(Cond::DWithin& c) const { return Step::StDWithin{c.lat, c.lon, c.metres}; }
  Step operator()(Cond::ContainsPoint& c) const { return Step::StContainsPoint{c.lat, c.lon}; }
  Step operator()(Cond::Within& c) const { return Step::StWithin{std::move(c.polygon)}; }
  Step operator()(Cond::Contains& c) const { return Step::StContains{std::move(c.polygon)}; }
  Step operator()(Cond::Intersects& c) const { return Step::StIntersects{std::move(c.polygon)}; }
  Step operator()(Cond::Distance& c) const {
    return Step::StDistance{std::move(c.field), c.lat, c.lon, c.max_metres};
  }
  Step operator()(Cond::Length& c) const { return Step::StLength{std::move(c.field), c.minimum}; }
  Step operator()(Cond::Perimeter& c) const {
    return Step::StPerimeter{std::move(c.field), c.minimum};
  }
  Step operator()(Cond::Area& c) const { return Step::StArea{std::move(c.field), c.minimum}; }
  Step operator()(Cond::Bm25Func&) const {
    throw QueryError::invalid_value(
        "internal error: entered unreachable code: Bm25Func should not reach compile_cond");
  }
  Step operator()(Cond::Bm25& c) const {
    return Step::Bm25Filter{std::move(c.field), std::move(c.query), c.threshold};
  }
  Step operator()(Cond::VectorNear& c) const {
    return Step::VectorNear{std::move(c.field), std::move(c.vector), c.k};
  }
  Step operator()(Cond::IsNull& c) const { return Step::WhereIsNull{std::move(c.field), c.negated}; }
  Step operator()(Cond::ArrayContains& c) const {
    return Step::ArrayContains{std::move(c.field), std::move(c.values)};
  }
  // Compiles a copy of the operand, because `compile_cond` empties what it is given and the
  // condition behind the pointer keeps its contents.
  Step operator()(Cond::Not& c) const { return Step::WhereNot{compile_cond(Cond(*c.cond))}; }
  // Each branch becomes a pipeline of its own, with its steps in the order of the conditions.
  Step operator()(Cond::Or& c) const {
    std::vector<Pipeline> branches;
    branches.reserve(c.branches.size());
    for (std::vector<Cond>& b : c.branches) branches.push_back(compile_conds(std::move(b)));
    return Step::WhereOr{std::move(branches)};
  }
  Step operator()(Cond::Search& c) const {
    return Step::SearchFilter{std::move(c.query), c.typo};
  }
};

}  // namespace

// Counts NOT and OR levels; a plain condition is 0. NOT (a = 1 AND b = 2) is Not over a one-branch
// Or, so 1 + 1 + 0 = 2. The number of branches does not matter: a chain of ten ORs is one level.
size_t Cond::depth() const {
  if (const Not* n = get_if<Not>()) return 1 + n->cond->depth();
  if (const Or* o = get_if<Or>()) {
    size_t deepest = 0;
    for (const std::vector<Cond>& branch : o->branches) {
      for (const Cond& c : branch) deepest = std::max(deepest, c.depth());
    }
    return 1 + deepest;
  }
  return 0;
}

namespace {

// As many conditions as the tokens left can hold: each takes three tokens at least (a name,
// an operator, a value) and one AND after it. A chain of many is listed once at its size,
// not moved as it grows, and no walk ahead counts it.
size_t and_list_room(const Parser& p) { return (p.tokens().size() - p.pos()) / 4 + 1; }

}  // namespace

// Only this outermost list is given room ahead. "a = 1 AND b = 2" has seven tokens, so with just
// those left the room is 7 / 4 + 1 = 2. The figure is a reservation and no limit: a list that
// needs more still grows.
std::vector<Cond> parse_where(Parser& p) { return where_at(p, 0, and_list_room(p)); }

// Flags are only ever raised, so calling this for step after step collects the kinds of a whole
// AND list. It looks at the step itself and not inside a WhereNot or WhereOr.
void WhereKinds::note(const Step& s) {
  key = key || key_lookup_step(s) != nullptr;
  keys = keys || key_list_step(s) != nullptr;
  radius = radius || s.get_if<Step::StDWithin>() != nullptr ||
           s.get_if<Step::StDistance>() != nullptr;
  nearest = nearest || s.get_if<Step::VectorNear>() != nullptr;
}

// Appends to `out` and leaves the steps already there alone. `kinds` is written only after the
// condition has been read through, but on a throw `out` may already hold some of the new filters.
void parse_where_into(Parser& p, Pipeline& out, WhereKinds& kinds) {
  // where_at's first AND-list, each condition compiled while the tokens it came from are
  // still at hand; its NOT and OR levels are kept for the check an OR after it makes.
  const size_t first = out.size();
  out.reserve(first + and_list_room(p));
  size_t deepest = 0;
  WhereKinds seen;
  auto take = [&](Cond c) {
    // The depth has to be taken before the next line, which moves the condition away.
    deepest = std::max(deepest, c.depth());
    out.push_back(compile_cond(std::move(c)));
    seen.note(out.back());
  };
  take(condition_at(p, 0));
  while (p.peek().is_keyword(Keyword::And)) {
    p.advance();
    take(condition_at(p, 0));
  }
  // The same rule as in `where_at`: with room for 500 and 3 steps held, 500 > 2 * 3 + 16 = 22, so
  // the spare memory is given back.
  if (out.capacity() > 2 * out.size() + 16) out.shrink_to_fit();
  if (!p.peek().is_keyword(Keyword::Or)) {
    kinds = seen;
    return;
  }
  // An OR at the top: the filters read so far are its first branch, and the one Or is none
  // of the kinds.
  std::vector<Pipeline> branches;
  branches.emplace_back(std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(first)),
                        std::make_move_iterator(out.end()));
  // The moved-from steps must go before the Or is added. If `out` held 2 steps and 3 were read
  // before the OR, those 3 become the first branch, `out` is back to 2, and the Or becomes its
  // third.
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  while (p.peek().is_keyword(Keyword::Or)) {
    p.advance();
    std::vector<Cond> branch = and_list_at(p, 0);
    // Measured before `compile_conds` takes the branch, as in `take` above.
    for (const Cond& c : branch) deepest = std::max(deepest, c.depth());
    branches.push_back(compile_conds(std::move(branch)));
  }
  // make_or's check, on the levels the branches' conditions had.
  if (1 + deepest > kMaxConditionDepth) throw QueryError::invalid_value(condition_too_deep_text());
  // What was seen in the first branch no longer holds for the whole filter: with "_key = 'a' OR n
  // > 1" a row may match without having that key.
  kinds = WhereKinds{};
  out.push_back(Step::WhereOr{std::move(branches)});
}

// The pointer leads into the step, so it is good only while the step lives and is not changed. A
// `_key` compared with something other than a string gives null.
const std::string* key_lookup_step(const Step& s) {
  const auto* eq = s.get_if<Step::WhereEq>();
  if (eq == nullptr || eq->field != "_key" || !eq->value.is_string()) return nullptr;
  return &eq->value.as_string();
}

// One value that is not a string rules out the whole list. The empty list, which "_key = ANY ([])"
// produces, gives null as well. As above, the pointer belongs to the step.
const std::vector<JsonValue>* key_list_step(const Step& s) {
  const auto* in = s.get_if<Step::WhereIn>();
  if (in == nullptr || in->field != "_key" || in->values.empty()) return nullptr;
  for (const JsonValue& v : in->values) {
    if (!v.is_string()) return nullptr;
  }
  return &in->values;
}

// Stops in front of an OR and leaves that token to the caller.
std::vector<Cond> parse_and_list(Parser& p) { return and_list_at(p, 0); }

Cond parse_condition(Parser& p) { return condition_at(p, 0); }

// `field` is finished text by now, either a path or an encoded function. Every branch that
// consumes the operator returns or throws, so at the errors below `t` is still the current token.
Cond parse_comparison(Parser& p, std::string field) {
  const Token& t = p.peek();
  if (std::optional<CondOp> op = cond_op_of(t.kind)) {
    p.advance();
    if (*op == CondOp::Eq && p.peek().is_keyword(Keyword::Any)) {
      p.advance();
      p.expect_token(TokenKind::LParen, "(");
      std::vector<JsonValue> values = any_list(p);
      p.expect_token(TokenKind::RParen, ")");
      // One value becomes a plain equality, so "_key = ANY ($1)" with a single string is
      // recognised by `key_lookup_step`. Any other count, zero included, becomes an In.
      if (values.size() == 1) return Cond::Cmp{std::move(field), std::move(values[0]), CondOp::Eq};
      return Cond::In{std::move(field), std::move(values)};
    }
    JsonValue v = is_range(*op) ? range_literal(p) : condition_literal(p);
    return Cond::Cmp{std::move(field), std::move(v), *op};
  }
  if (t.kind == TokenKind::ArrayContains) {
    p.advance();
    return Cond::ArrayContains{std::move(field), contains_list(p)};
  }
  if (t.kind == TokenKind::Kw) {
    switch (t.keyword) {
      case Keyword::Between: {
        p.advance();
        JsonValue low = parse_number_literal(p);
        // This AND belongs to the range and is consumed here, so `and_list_at` does not take it
        // for the next condition: in "a BETWEEN 1 AND 5 AND b = 2" only the second AND joins two
        // conditions.
        p.expect_keyword(Keyword::And, "AND");
        JsonValue high = parse_number_literal(p);
        return Cond::Between{std::move(field), std::move(low), std::move(high)};
      }
      case Keyword::In:
        p.advance();
        return in_list(p, std::move(field));
      case Keyword::Not:
        p.advance();
        // After a field name NOT can only start NOT IN. Other negations put it in front, as in
        // "NOT a LIKE 'x'", which `condition_at` handles.
        p.expect_keyword(Keyword::In, "IN");
        return Cond::Not{Cond(in_list(p, std::move(field)))};
      case Keyword::Like:
      case Keyword::ILike: {
        const bool ci = p.advance().keyword == Keyword::ILike;
        return Cond::Like{std::move(field), parse_string_or_param(p), ci};
      }
      case Keyword::Is: {
        p.advance();
        // The negation is a flag of the condition and not a Not around it, so IS NOT NULL adds no
        // nesting level.
        bool negated = false;
        if (p.peek().is_keyword(Keyword::Not)) {
          p.advance();
          negated = true;
        }
        p.expect_keyword(Keyword::Null, "NULL");
        return Cond::IsNull{std::move(field), negated};
      }
      default:
        break;
    }
  }
  if (t.kind == TokenKind::Eof) throw QueryError::unexpected_end("comparison operator");
  throw QueryError::expected(kComparisonOps, token_debug_text(t));
}

// Takes the condition by value because the visitor moves out of it; a caller that still needs its
// depth must read that first.
Step compile_cond(Cond c) { return std::visit(Compiler{}, c.value); }

void put_vector_near_last(std::vector<Cond>& conds) {
  auto other = [](const Cond& c) { return c.get_if<Cond::VectorNear>() == nullptr; };
  // Most lists hold none: they stay as they are, not moved through a buffer of their size.
  auto first = std::find_if_not(conds.begin(), conds.end(), other);
  if (first == conds.end()) return;
  // Stable, so both groups keep their own order: with V for a vector condition, [a, V1, b, V2]
  // becomes [a, b, V1, V2]. Only this list is rearranged, not the branches of an Or inside it.
  std::stable_partition(first, conds.end(), other);
}

// The same rearrangement for conditions already compiled. A span lets the caller pass just part of
// a pipeline, and the steps outside it keep their places.
void put_vector_near_last(std::span<Step> steps) {
  auto other = [](const Step& s) { return s.get_if<Step::VectorNear>() == nullptr; };
  auto first = std::find_if_not(steps.begin(), steps.end(), other);
  if (first == steps.end()) return;
  std::stable_partition(first, steps.end(), other);
}

// One step for each condition, in the same order, so a list arranged by `put_vector_near_last`
// stays arranged. An empty list gives an empty pipeline.
Pipeline compile_conds(std::vector<Cond> conds) {
  Pipeline out;
  out.reserve(conds.size());
  for (Cond& c : conds) out.push_back(compile_cond(std::move(c)));
  return out;
}

}  // namespace qv
