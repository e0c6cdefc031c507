/*
 * Turns the tokens at the parser's cursor into constants, operators and small operands. The
 * general value reader looks at the current token to pick the clock, GeoJSON and array forms
 * before consuming anything, and takes the other literals as one token. Numbers follow two routes:
 * number_value keeps integers exact, while parse_literal and the vector readers work in doubles,
 * which vectors then narrow to floats. The readers hold no state but the Parser's position, and
 * nothing here moves it back after a failure.
 */
#include "sql/literals.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/json_reader.h"
#include "query/date_time.h"
#include "sql/float_text.h"
#include "sql/query_error.h"

namespace qv {

float to_f32_beyond_range(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two: the rounding boundary.
  const double kOverflow = kMax + std::ldexp(1.0, 103);
  // NaN must be caught first: it fails both comparisons below and would otherwise come out as an
  // infinity.
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(d) <= kMax) return static_cast<float>(d);
  // A double just above the largest float still rounds down to it, while 1e39 becomes infinity and
  // -1e39 negative infinity. The exact midpoint counts as overflow, as ties-to-even rounding
  // requires.
  const float limit = std::fabs(d) < kOverflow ? std::numeric_limits<float>::max()
                                               : std::numeric_limits<float>::infinity();
  return d < 0 ? -limit : limit;
}

namespace {

JsonValue now_millis() {
  const Instant t = now_instant();
  // The division drops the part below a millisecond: 5 s and 999999999 ns give 5999.
  const int64_t ms = t.seconds * 1000 + static_cast<int64_t>(t.nanos / 1000000);
  // Non-negative results are stored unsigned, the same form number_value gives a written integer.
  return ms >= 0 ? JsonValue::from_u64(static_cast<uint64_t>(ms)) : JsonValue::from_i64(ms);
}

JsonValue geometry_from_geojson(Parser& p) {
  p.advance();  // the function name
  p.expect_token(TokenKind::LParen, "(");
  const std::string text = parse_string_or_param(p);
  p.expect_token(TokenKind::RParen, ")");
  JsonValue doc;
  try {
    // The bounded reader: nesting inside the text cannot exhaust the stack.
    doc = parse_json(text);
  } catch (const JsonError& e) {
    throw QueryError::invalid_value(std::string("ST_GeomFromGeoJSON: invalid JSON: ") + e.what());
  }
  // Only the outer shape is checked, so the contents of "coordinates" or "geometries" pass through
  // as given.
  if (!doc.is_object() || doc.get("type") == nullptr ||
      (doc.get("coordinates") == nullptr && doc.get("geometries") == nullptr)) {
    throw QueryError::invalid_value(
        "ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have \"type\" and "
        "\"coordinates\" or \"geometries\")");
  }
  return doc;
}

// "[" numbers "]" (commas optional, "- n" negates), each as exact as written: an integer
// stays an integer, a float keeps its 64 bits. The current token is the "[".
JsonValue number_array_literal(Parser& p) {
  p.advance();
  JsonValue::Array items;
  // Only "]" ends the loop normally. Commas are skipped wherever they stand, so [1 2,,- 3] reads
  // as 1, 2, -3 and [] as an empty array; an unclosed list reaches Eof and fails in the default
  // case.
  while (true) {
    const Token& t = p.advance();
    switch (t.kind) {
      case TokenKind::Num:
        items.push_back(number_value(t));
        break;
      case TokenKind::Comma:
        break;
      case TokenKind::RBracket:
        return JsonValue::array(std::move(items));
      case TokenKind::Dash: {
        const Token& num = p.advance();
        if (!num.is(TokenKind::Num)) {
          throw QueryError::expected("number after -", token_debug_text(num));
        }
        items.push_back(number_value(num, true));
        break;
      }
      default:
        throw QueryError::expected("number or ]", token_debug_text(t));
    }
  }
}

}  // namespace

JsonValue number_value(const Token& t, bool negate) {
  // The sign comes from the token's float and is flipped by negate, because magnitude holds no
  // sign; negating an already negative token gives a positive value.
  const bool negative = std::signbit(t.num) != negate;
  if (t.integral) {
    if (!negative) return JsonValue::from_u64(t.magnitude);
    // For 5 negated, 0 - 5 wraps to 2^64 - 5, which the cast reads as -5. A negative magnitude
    // above 2^63 fits no signed integer and falls through to the float below.
    if (t.magnitude <= (uint64_t{1} << 63)) {
      // -2^63 has no positive counterpart in 64 bits; the unsigned negation reaches it.
      return JsonValue::from_i64(static_cast<int64_t>(uint64_t{0} - t.magnitude));
    }
  }
  const double v = negate ? -t.num : t.num;
  if (!std::isfinite(v)) throw QueryError::invalid_number(f64_display_text(v));
  return JsonValue::from_f64(v);
}

JsonValue parse_value_literal(Parser& p) {
  const Token& cur = p.peek();
  if (cur.is(TokenKind::Ident)) {
    const std::string upper = ascii_upper_copy(cur.text);
    if (upper == "NOW") {
      p.advance();
      p.expect_token(TokenKind::LParen, "(");
      p.expect_token(TokenKind::RParen, ")");
      return now_millis();
    }
    // The name is left unconsumed because geometry_from_geojson skips it itself; any other
    // identifier falls through and is refused as no value.
    if (upper == "ST_GEOMFROMGEOJSON") return geometry_from_geojson(p);
  }
  if (cur.is(TokenKind::LBracket)) return number_array_literal(p);
  const Token& t = p.advance();
  switch (t.kind) {
    case TokenKind::Kw:
      if (t.keyword == Keyword::Null) return JsonValue();
      if (t.keyword == Keyword::True) return JsonValue::boolean(true);
      if (t.keyword == Keyword::False) return JsonValue::boolean(false);
      break;
    case TokenKind::Str:
      return JsonValue::string(t.text);
    case TokenKind::Num:
      return number_value(t);
    case TokenKind::Param:
      // A parameter of any JSON type is accepted, so a caller that needs a number or a text has to
      // check the result.
      return p.param(t.param);
    case TokenKind::Eof:
      throw QueryError::unexpected_end("value");
    default:
      break;
  }
  throw QueryError::expected("value", token_debug_text(t));
}

CmpOp parse_match_cmp_op(Parser& p) {
  const Token& t = p.advance();
  switch (t.kind) {
    case TokenKind::Eq:
      return CmpOp::Eq;
    case TokenKind::Neq:
      return CmpOp::Neq;
    case TokenKind::Lt:
      return CmpOp::Lt;
    case TokenKind::Gt:
      return CmpOp::Gt;
    case TokenKind::Lte:
      return CmpOp::Lte;
    case TokenKind::Gte:
      return CmpOp::Gte;
    case TokenKind::Kw:
      // ILIKE is the one operator that arrives as a keyword; other keywords leave the switch and
      // are refused.
      if (t.keyword == Keyword::ILike) return CmpOp::ILike;
      break;
    default:
      break;
  }
  throw QueryError::expected("comparison operator (=, !=, <>, <, >, <=, >=, ILIKE)",
                             token_debug_text(t));
}

std::string parse_string_or_param(Parser& p) {
  const Token& t = p.advance();
  switch (t.kind) {
    case TokenKind::Str:
      return t.text;
    case TokenKind::Param: {
      // The type is checked before as_string, and the error carries the parameter's number so the
      // caller can tell which binding is wrong.
      const JsonValue& v = p.param(t.param);
      if (!v.is_string()) throw QueryError::param_type(t.param, "string");
      return v.as_string();
    }
    case TokenKind::Eof:
      throw QueryError::unexpected_end("string literal");
    default:
      throw QueryError::expected("string literal", token_debug_text(t));
  }
}

std::string parse_date_trunc_unit(Parser& p) {
  std::string unit = parse_string_or_param(p);
  if (!is_date_trunc_unit(unit)) {
    throw QueryError::invalid_value(
        fmt::format("DATE_TRUNC does not know the unit '{}'; its units are {}", unit,
                    kDateTruncUnits));
  }
  // The unit is returned as written, with its letter case unchanged.
  return unit;
}

ColumnArg parse_date_argument(Parser& p) {
  if (p.peek().is(TokenKind::Str)) return ColumnArg::literal(JsonValue::string(p.advance().text));
  return ColumnArg::field_ref(p.expect_ident());
}

double parse_literal(Parser& p) {
  // Testing for the end before advancing reports a missing number as an unexpected end, not as a
  // wrong token.
  if (p.at_end()) throw QueryError::unexpected_end("number");
  const Token& t = p.advance();
  switch (t.kind) {
    case TokenKind::Num:
      // The value is a double, so integers beyond 2^53 may be rounded; parse_number_literal keeps
      // them exact. A separate Dash token is not accepted here.
      return t.num;
    case TokenKind::Param: {
      const JsonValue& v = p.param(t.param);
      if (!v.is_number()) throw QueryError::param_type(t.param, "number");
      return v.as_f64();
    }
    default:
      throw QueryError::expected("number", token_debug_text(t));
  }
}

JsonValue parse_number_literal(Parser& p) {
  if (p.at_end()) throw QueryError::unexpected_end("number");
  const Token& t = p.advance();
  switch (t.kind) {
    case TokenKind::Num:
      return number_value(t);
    case TokenKind::Param: {
      const JsonValue& v = p.param(t.param);
      if (!v.is_number()) throw QueryError::param_type(t.param, "number");
      return v;
    }
    default:
      throw QueryError::expected("number", token_debug_text(t));
  }
}

uint64_t parse_limit_count(Parser& p) {
  const double v = parse_literal(p);
  // Refusing NaN, infinities and negatives first keeps the final cast defined. -0.5 is refused
  // rather than truncated to 0, while 2.9 passes and becomes 2.
  if (!std::isfinite(v) || v < 0) {
    throw QueryError::invalid_value("expected non-negative integer, got " + f64_display_text(v));
  }
  // 2^64 is exactly representable; everything from there on saturates.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

std::string parse_json_path(Parser& p, std::string name) {
  // A plain field name returns unchanged, so callers can pass every name through here.
  if (!p.peek().is(TokenKind::Arrow) && !p.peek().is(TokenKind::LongArrow)) return name;
  std::vector<std::string> segments{std::move(name)};
  const char* marker = "__JP_OBJ__";
  while (true) {
    if (p.peek().is(TokenKind::Arrow)) {
      p.advance();
      segments.push_back(take_name_token(p));
    } else if (p.peek().is(TokenKind::LongArrow)) {
      p.advance();
      segments.push_back(take_name_token(p));
      // ->> yields the final step, so reading stops even if another operator follows; that one is
      // left for the caller.
      marker = "__JP_TEXT__";
      break;
    } else {
      break;
    }
  }
  // The marker is known only after the last operator, so the text is built at the end: meta -> a
  // ->> b becomes __JP_TEXT__meta__a__b, and meta -> a becomes __JP_OBJ__meta__a.
  std::string out = marker;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += "__";
    out += segments[i];
  }
  return out;
}

bool is_number_array(const JsonValue& v) {
  if (!v.is_array()) return false;
  // An empty array passes, since no element fails the test.
  for (const JsonValue& e : v.as_array()) {
    if (!e.is_number()) return false;
  }
  return true;
}

std::vector<float> vector_param(const JsonValue& v, uint64_t n) {
  // Checking the whole array first means as_f64 below meets only numbers; n serves just to name
  // the parameter in the error.
  if (!is_number_array(v)) throw QueryError::param_type(n, "array of numbers");
  std::vector<float> out;
  out.reserve(v.as_array().size());
  for (const JsonValue& e : v.as_array()) out.push_back(to_f32_nearest(e.as_f64()));
  return out;
}

std::vector<float> parse_vector_literal(Parser& p) {
  std::vector<float> out;
  if (p.peek().is(TokenKind::Param)) {
    const uint64_t n = p.advance().param;
    return vector_param(p.param(n), n);
  }
  // A NumList token already holds the whole list, so no brackets are read on this path.
  if (p.peek().is(TokenKind::NumList)) {
    const Token& t = p.peek();
    out.reserve(t.numbers->size());
    for (double x : *t.numbers) out.push_back(to_f32_nearest(x));
    p.advance();
    return out;
  }
  p.expect_token(TokenKind::LBracket, "[");
  while (true) {
    const Token& t = p.advance();
    switch (t.kind) {
      case TokenKind::Num:
        out.push_back(to_f32_nearest(t.num));
        break;
      case TokenKind::Comma:
        break;
      case TokenKind::RBracket:
        return out;
      case TokenKind::Dash: {
        const Token& num = p.advance();
        if (!num.is(TokenKind::Num)) {
          throw QueryError::expected("number after -", token_debug_text(num));
        }
        // The sign is applied before narrowing. Out-of-range components become infinities here
        // without an error.
        out.push_back(to_f32_nearest(-num.num));
        break;
      }
      default:
        throw QueryError::expected("number or ]", token_debug_text(t));
    }
  }
}

std::pair<double, double> parse_point_literal(Parser& p) {
  const std::string name = p.expect_ident();
  if (ascii_upper_copy(name) != "POINT") throw QueryError::expected("POINT", name);
  p.expect_token(TokenKind::LParen, "(");
  // The coordinates stand side by side: a comma between them would reach parse_literal and be
  // refused. Either one may be a numeric parameter.
  const double x = parse_literal(p);
  const double y = checked_latitude(parse_literal(p));
  p.expect_token(TokenKind::RParen, ")");
  return {x, y};
}

double checked_latitude(double lat) {
  // Written as a negated <= so that NaN, which fails every comparison, is refused too; exactly 90
  // and -90 pass.
  if (!(std::fabs(lat) <= 90.0)) {
    throw QueryError::invalid_value("latitude " + f64_display_text(lat) +
                                    " is beyond ±90 degrees");
  }
  return lat;
}

double checked_radius(double metres) {
  // The negated >= also refuses NaN. Zero passes, and there is no upper bound.
  if (!(metres >= 0.0)) {
    throw QueryError::invalid_value("distance " + f64_display_text(metres) +
                                    " metres is negative");
  }
  return metres;
}

}  // namespace qv
