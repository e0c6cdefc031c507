/*
 * Reads one item of a SELECT list and returns it as a column or a score. parse_select_item chooses
 * the form from the next few tokens: CASE, a score expression, a known function call, or else a
 * field path. Function names are matched in capitals and count as functions just when "(" follows.
 * The helpers for calls start after that "(" and consume the matching ")" themselves, whereas
 * case_item and score_item start at the item's first token.
 */
#include "sql/select_items.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "sql/field_text.h"
#include "sql/literals.h"
#include "sql/lookahead.h"
#include "sql/query_error.h"
#include "sql/score_expr_parser.h"

namespace qv {

namespace {

bool one_of(const std::string& u, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (u == n) return true;
  }
  return false;
}

// Reads no tokens: a form returned straight through here leaves a following AS to the caller,
// unlike one returned through aliased.
SelectItem column(ColumnSpec::Body body) {
  ColumnSpec spec;
  spec.body = std::move(body);
  return SelectItem{SelectItem::Column{std::move(spec)}};
}

// An optional AS alias around a column.
SelectItem aliased(Parser& p, ColumnSpec::Body body) {
  SelectItem item = column(std::move(body));
  if (p.peek().is_keyword(Keyword::As)) {
    p.advance();
    std::get<SelectItem::Column>(item.value).spec.aliases.push_back(p.expect_ident());
  }
  return item;
}

void close(Parser& p) { p.expect_token(TokenKind::RParen, ")"); }

// "(" has been consumed; one plain name, then ")".
std::string single_name_arg(Parser& p) {
  std::string name = p.expect_ident();
  close(p);
  return name;
}

ColumnSpec::Function function(std::string name, std::vector<ColumnArg> args) {
  return ColumnSpec::Function{std::move(name), std::move(args)};
}

ColumnArg text_arg(Parser& p) {
  return ColumnArg::literal(JsonValue::string(parse_string_or_param(p)));
}

// The bound is 2^64, the first double past the uint64_t range; casting it or anything larger would
// be undefined. NaN and negatives must be refused before the call, as substring does. Fractions
// are dropped: 2.9 gives 2.
uint64_t saturating_count(double v) {
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

SelectItem substring(Parser& p) {
  std::string field = p.expect_ident();
  p.expect_comma();
  const double start = parse_literal(p);
  p.expect_comma();
  const double length = parse_literal(p);
  close(p);
  // This has to come before saturating_count, which cannot take NaN or negative values. Length has
  // an upper limit, while a huge start is merely clamped to the largest uint64_t.
  if (!std::isfinite(start) || start < 0 || !std::isfinite(length) || length < 0 ||
      length > kMaxSubstringLength) {
    throw QueryError::invalid_value(
        "SUBSTRING start/length must be finite, non-negative, and bounded");
  }
  return column(function(
      "SUBSTRING", {ColumnArg::field_ref(std::move(field)),
                    ColumnArg::literal(JsonValue::from_u64(saturating_count(start))),
                    ColumnArg::literal(JsonValue::from_u64(saturating_count(length)))}));
}

SelectItem aggregate(Parser& p, const std::string& upper) {
  ColumnSpec::Aggregate agg{upper, ""};
  // The star and DISTINCT are looked for under COUNT alone. COUNT(DISTINCT city) is stored as
  // function COUNTD with argument city, so the distinct count is told by its name and not by a
  // flag.
  if (upper == "COUNT" && p.peek().is(TokenKind::Star)) {
    p.advance();
    agg.arg = "*";
  } else {
    if (upper == "COUNT" && p.peek().is_keyword(Keyword::Distinct)) {
      p.advance();
      agg.func = "COUNTD";
    }
    agg.arg = p.expect_ident();
  }
  close(p);
  return aliased(p, std::move(agg));
}

SelectItem case_item(Parser& p) {
  p.advance();  // CASE
  PlainCase pc;
  // Runs until a token that is neither WHEN nor ELSE, which must then be END. Each WHEN compares
  // one field with one literal, and results are literals too, not expressions.
  while (true) {
    if (p.peek().is_keyword(Keyword::When)) {
      p.advance();
      CaseCond cond;
      cond.field = p.expect_ident();
      cond.op = parse_match_cmp_op(p);
      cond.val = parse_value_literal(p);
      p.expect_keyword(Keyword::Then, "THEN");
      JsonValue then = parse_value_literal(p);
      pc.branches.emplace_back(std::move(cond), std::move(then));
    } else if (p.peek().is_keyword(Keyword::Else)) {
      p.advance();
      pc.else_val = parse_value_literal(p);
    } else {
      break;
    }
  }
  p.expect_keyword(Keyword::End, "END");
  // Catches a CASE with nothing but an ELSE, which the loop above accepts.
  if (pc.branches.empty()) throw QueryError::invalid_value("CASE requires at least one WHEN branch");
  ColumnSpec::Case c;
  // The JSON form must be written before `pc` is moved into the expression on the next line.
  pc.write_json(c.json);
  c.expr = std::move(pc);
  return aliased(p, std::move(c));
}

SelectItem score_item(Parser& p) {
  ScoreExpr expr = parse_score_expr(p);
  // The alias is tested first, so an aliased BM25 call is an ordinary Score. Without an alias just
  // a lone BM25 call passes, as the shorthand; `BM25(body, 'x') * 2` is refused.
  if (p.peek().is_keyword(Keyword::As)) {
    p.advance();
    return SelectItem{SelectItem::Score{p.expect_ident(), std::move(expr)}};
  }
  if (const ScoreExpr::Bm25* b = expr.get_if<ScoreExpr::Bm25>()) {
    return SelectItem{SelectItem::Bm25Shorthand{b->field, b->query}};
  }
  throw QueryError::invalid_value("score expression in SELECT requires AS alias");
}

}  // namespace

SelectItem parse_select_item(Parser& p) {
  if (p.peek().is_keyword(Keyword::Case)) return case_item(p);
  // Looks three tokens ahead before consuming anything, so the qualifier is dropped only if a name
  // really follows the dot. For `a.b.c` just `a` goes, and `b` starts the path.
  if (p.peek().is(TokenKind::Ident) && peek_ahead(p, 1).is(TokenKind::Dot) &&
      (peek_ahead(p, 2).is(TokenKind::Ident) || peek_ahead(p, 2).is(TokenKind::Str))) {
    // u.name: the qualifier names no source a collection SELECT could tell apart.
    p.advance();
    p.advance();
  }
  // Taken after the qualifier is dropped, so the rewind below returns to the function name and not
  // to the qualifier.
  const size_t name_pos = p.pos();
  std::string name = p.expect_ident();
  if (p.peek().is(TokenKind::LParen)) {
    const std::string u = ascii_upper_copy(name);
    if (is_score_function(u)) {
      // The whole expression around the call is the item.
      p.rewind(name_pos);
      return score_item(p);
    }
    // A name listed here without a branch of its own below would fall through to the date
    // functions at the end. A name not listed is read as a field path, with its "(" still unread.
    const bool known =
        one_of(u, {"ST_CENTROID", "ST_ASGEOJSON", "COUNT", "SUM", "AVG", "MIN", "MAX", "LEN",
                   "TRIM", "LOWER", "UPPER", "LTRIM", "RTRIM", "LENGTH", "DAY", "DOW", "YEAR",
                   "HOUR", "MONTH", "MINUTE", "SECOND", "QUARTER", "AGE_DAYS", "AGE_HOURS",
                   "JSON_ARRAY_LENGTH", "NOW", "UUIDV4", "UUIDV5", "CONCAT", "REPLACE",
                   "SUBSTRING", "DATE_TRUNC"});
    if (known) {
      p.advance();  // "("
      if (u == "ST_CENTROID") return column(ColumnSpec::Centroid{single_name_arg(p)});
      if (u == "ST_ASGEOJSON") return aliased(p, ColumnSpec::AsGeoJson{single_name_arg(p)});
      if (one_of(u, {"COUNT", "SUM", "AVG", "MIN", "MAX"})) return aggregate(p, u);
      if (one_of(u, {"LEN", "TRIM", "LOWER", "UPPER", "LTRIM", "RTRIM", "LENGTH"})) {
        return column(function(u, {ColumnArg::field_ref(single_name_arg(p))}));
      }
      // Neither takes arguments, so ")" must follow at once; of the two, NOW alone reads an alias.
      if (u == "NOW" || u == "UUIDV4") {
        close(p);
        if (u == "UUIDV4") return column(function(u, {}));
        return aliased(p, function(u, {}));
      }
      if (u == "UUIDV5") {
        ColumnArg ns = text_arg(p);
        p.expect_comma();
        ColumnArg n = text_arg(p);
        close(p);
        return column(function(u, {std::move(ns), std::move(n)}));
      }
      // CONCAT takes a field and one text, REPLACE a field and two: REPLACE(name, 'a', 'b') gives
      // three arguments in that order.
      if (u == "CONCAT" || u == "REPLACE") {
        std::vector<ColumnArg> args{ColumnArg::field_ref(p.expect_ident())};
        p.expect_comma();
        args.push_back(text_arg(p));
        if (u == "REPLACE") {
          p.expect_comma();
          args.push_back(text_arg(p));
        }
        close(p);
        return column(function(u, std::move(args)));
      }
      if (u == "SUBSTRING") return substring(p);
      if (u == "DATE_TRUNC") {
        ColumnArg unit = ColumnArg::literal(JsonValue::string(parse_date_trunc_unit(p)));
        p.expect_comma();
        ColumnArg timestamp = parse_date_argument(p);
        close(p);
        return aliased(p, function(u, {std::move(unit), std::move(timestamp)}));
      }
      if (u == "JSON_ARRAY_LENGTH") {
        return aliased(p, function(u, {ColumnArg::field_ref(single_name_arg(p))}));
      }
      // The date parts and ages.
      ColumnArg timestamp = parse_date_argument(p);
      // What remains takes a single date argument, and the name in `u` alone tells YEAR from
      // AGE_DAYS later on.
      close(p);
      return aliased(p, function(u, {std::move(timestamp)}));
    }
  }
  // Reached by plain columns and by unknown names before a "("; `name` is already consumed, so the
  // path reader continues from the token after it.
  return aliased(p, read_field_path(p, std::move(name)).body);
}

}  // namespace qv
