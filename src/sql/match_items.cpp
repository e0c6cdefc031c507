/*
 * Recursive-descent reading of the items a graph select returns and of the filter pieces its WHERE
 * clause shares. The functions work on one Parser: each starts at the current token and stops at
 * the first one it does not use, so the order of calls is the grammar. parse_output_expr picks the
 * form of an item by keyword or upper-cased name, and parse_match_output adds the alias. Number
 * arguments run through parse_agg_expr and parse_agg_primary, which call each other; text runs
 * through parse_concat_chain, parse_str_item and parse_str_function in the same way. Depth is
 * bounded both by the nodes built and by a guard on the recursion.
 */
#include "sql/match_items.h"

#include <fmt/format.h>

#include <utility>

#include "query/variant_support.h"
#include "sql/literals.h"

namespace qv {

namespace {

// Takes a name already in upper case. parse_str_function reads a name it does not test for as
// CONCAT, so a function added here needs its own branch there.
bool is_str_function(std::string_view upper) {
  return upper == "LOWER" || upper == "CONCAT" || upper == "COALESCE" || upper == "CONCAT_WS";
}

// The PATH_ prefix admits names that do not exist: PATH_MEDIAN(p.x) passes here, has its argument
// read, and is refused at the end of field_function_output.
bool is_field_function(std::string_view upper) {
  return upper.starts_with("PATH_") || upper == "AGE_DAYS" || upper == "AGE_HOURS" ||
         upper == "JSON_ARRAY_LENGTH";
}

// Builds a node of a bounded tree, turning the query model's depth failure into the
// parse error.
template <typename Expr, typename Alt>
Expr build_bounded(Alt&& alt) {
  try {
    // The bound is enforced while the node is constructed, so a tree beyond it is not handed back.
    // Other exceptions pass through unchanged.
    return Expr(std::forward<Alt>(alt));
  } catch (const NestingError&) {
    throw expression_too_deep();
  }
}

// Expects one of the four kinds is_agg_operator accepts; the default branch is therefore division.
NumExpr combine_agg(TokenKind op, NumExpr left, NumExpr right) {
  switch (op) {
    case TokenKind::Star:
      return build_bounded<NumExpr>(NumExpr::Mul{std::move(left), std::move(right)});
    case TokenKind::Plus:
      return build_bounded<NumExpr>(NumExpr::Add{std::move(left), std::move(right)});
    case TokenKind::Dash:
      return build_bounded<NumExpr>(NumExpr::Sub{std::move(left), std::move(right)});
    default:
      return build_bounded<NumExpr>(NumExpr::Div{std::move(left), std::move(right)});
  }
}

// Must stay in step with combine_agg, where a kind added here without its own case would become a
// division.
bool is_agg_operator(const Token& t) {
  return t.is(TokenKind::Star) || t.is(TokenKind::Plus) || t.is(TokenKind::Dash) ||
         t.is(TokenKind::Slash);
}

// "(" var "." field ")".
std::pair<std::string, std::string> parse_var_field_arg(Parser& p) {
  p.expect_token(TokenKind::LParen, "(");
  std::string var = p.expect_ident();
  p.expect_token(TokenKind::Dot, ".");
  std::string field = p.expect_ident();
  p.expect_token(TokenKind::RParen, ")");
  return {std::move(var), std::move(field)};
}

// COUNT(*) and COUNT(a) give Count, COUNT(a.x) gives CountValue, COUNT(DISTINCT a) gives
// CountDistinct on a and "*", and COUNT(DISTINCT a.x) gives CountDistinct on a and x.
OutputExpr parse_count_item(Parser& p) {
  p.advance();  // COUNT
  p.expect_token(TokenKind::LParen, "(");
  bool distinct = false;
  if (p.peek().is_keyword(Keyword::Distinct)) {
    p.advance();
    distinct = true;
  }
  // The plain row count is the starting value; the branches below replace it where a variable
  // calls for another form.
  OutputExpr out{OutputExpr::Count{}};
  if (p.peek().is(TokenKind::Star)) {
    p.advance();
  } else {
    std::string var = p.expect_ident();
    // "*" stands for the whole variable and is what the test below uses to tell COUNT(a) from
    // COUNT(a.x).
    std::string field = "*";
    if (p.peek().is(TokenKind::Dot)) {
      p.advance();
      field = p.expect_ident();
    }
    // COUNT(a) counts rows like COUNT(*): a bound variable is never null. COUNT(a.x) counts
    // the rows where a.x is a number, as SUM and AVG read it.
    if (distinct) {
      out.value = OutputExpr::CountDistinct{{std::move(var), std::move(field)}};
    } else if (field != "*") {
      out.value = OutputExpr::CountValue{NumExpr::Prop{std::move(var), std::move(field)}};
    }
  }
  p.expect_token(TokenKind::RParen, ")");
  return out;
}

// A WHEN compares one var.field with a literal and yields a literal, so no expression nests here
// and no depth guard is needed. Branches are kept in the order written.
OutputExpr parse_case_item(Parser& p) {
  p.advance();  // CASE
  OutputExpr::Case c;
  while (true) {
    if (p.peek().is_keyword(Keyword::When)) {
      p.advance();
      CaseCond cond;
      cond.var = p.expect_ident();
      p.expect_token(TokenKind::Dot, ".");
      cond.field = p.expect_ident();
      cond.op = parse_match_cmp_op(p);
      cond.val = parse_value_literal(p);
      p.expect_keyword(Keyword::Then, "THEN");
      JsonValue result = parse_value_literal(p);
      c.branches.emplace_back(std::move(cond), std::move(result));
    } else if (p.peek().is_keyword(Keyword::Else)) {
      p.advance();
      c.else_val = parse_value_literal(p);
    } else {
      // Any other token, the end of the text included, leaves the loop, so a stray word is
      // reported as a missing END. The loop cannot stall, because both other branches consume a
      // token.
      break;
    }
  }
  p.expect_keyword(Keyword::End, "END");
  return OutputExpr{std::move(c)};
}

// The name depends on the kind of expression and is not made unique: two SUM items without AS are
// both called "sum". For a property it is "a.x", and for a whole variable just "a".
std::string default_alias(const OutputExpr& e) {
  return std::visit(
      [](const auto& alt) -> std::string {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, OutputExpr::Prop>) {
          return alt.prop == "*" ? alt.var : fmt::format("{}.{}", alt.var, alt.prop);
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Var>) {
          return alt.var;
        } else if constexpr (std::is_same_v<Alt, OutputExpr::CountDistinct> ||
                             std::is_same_v<Alt, OutputExpr::Count> ||
                             std::is_same_v<Alt, OutputExpr::CountValue>) {
          return "count";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Sum>) {
          return "sum";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Avg>) {
          return "avg";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Min>) {
          return "min";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Max>) {
          return "max";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::PathAvg>) {
          return "path_avg";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::PathSum>) {
          return "path_sum";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::PathMin>) {
          return "path_min";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::PathMax>) {
          return "path_max";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::PathProduct>) {
          return "path_product";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::PathFirst>) {
          return "path_first";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::PathLast>) {
          return "path_last";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Case>) {
          return "case";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::AgeDays>) {
          return "age_days";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::AgeHours>) {
          return "age_hours";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Now>) {
          return "now";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::ArrayLength>) {
          return "json_array_length";
        } else if constexpr (std::is_same_v<Alt, OutputExpr::PathAttr>) {
          switch (alt.attr) {
            case OutputExpr::PathAttribute::Length:
              return "length";
            case OutputExpr::PathAttribute::Nodes:
              return "nodes";
            default:
              return "relationships";
          }
        } else {
          // Text expressions end up here, and so would an alternative added to the variant without
          // a test above.
          return "text";
        }
      },
      e.value);
}

// The tests run from the most specific to the least: aggregate keywords, then function names, then
// a variable. A function name is recognised before looking for "(", so at the start of an item
// such a name is not read as a variable.
OutputExpr parse_output_expr(Parser& p) {
  const Token& cur = p.peek();
  if (cur.is(TokenKind::Kw)) {
    // Copied because the switch below still needs it after the parser has moved past this token.
    const Keyword kw = cur.keyword;
    if (kw == Keyword::Sum || kw == Keyword::Avg || kw == Keyword::Min || kw == Keyword::Max) {
      p.advance();
      p.expect_token(TokenKind::LParen, "(");
      NumExpr e = parse_agg_expr(p);
      p.expect_token(TokenKind::RParen, ")");
      switch (kw) {
        case Keyword::Sum:
          return OutputExpr{OutputExpr::Sum{std::move(e)}};
        case Keyword::Avg:
          return OutputExpr{OutputExpr::Avg{std::move(e)}};
        case Keyword::Min:
          return OutputExpr{OutputExpr::Min{std::move(e)}};
        // The condition above lets four keywords through, so what remains is MAX.
        default:
          return OutputExpr{OutputExpr::Max{std::move(e)}};
      }
    }
    if (kw == Keyword::Count) return parse_count_item(p);
    if (kw == Keyword::Case) return parse_case_item(p);
  }
  // Keywords not handled above fail here as well, whereas parse_agg_primary takes a keyword as a
  // variable name.
  if (!cur.is(TokenKind::Ident)) {
    p.fail_expected(
        "field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, "
        "AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH)");
  }
  // Used for matching alone, which makes function names work in any letter case; a variable is
  // read from its own token further down.
  const std::string upper = ascii_upper_copy(cur.text);
  if (is_field_function(upper)) {
    p.advance();
    auto [var, field] = parse_var_field_arg(p);
    // An unknown PATH_ name throws here, after its argument was found to be well formed.
    return field_function_output(upper, std::move(var), std::move(field));
  }
  if (upper == "NOW") {
    p.advance();
    p.expect_token(TokenKind::LParen, "(");
    p.expect_token(TokenKind::RParen, ")");
    return OutputExpr{OutputExpr::Now{}};
  }
  if (upper == "LENGTH" || upper == "NODES" || upper == "RELATIONSHIPS") {
    p.advance();
    p.expect_token(TokenKind::LParen, "(");
    std::string path = p.expect_ident();
    p.expect_token(TokenKind::RParen, ")");
    const auto attr = upper == "LENGTH"  ? OutputExpr::PathAttribute::Length
                      : upper == "NODES" ? OutputExpr::PathAttribute::Nodes
                                         : OutputExpr::PathAttribute::Relationships;
    return OutputExpr{OutputExpr::PathAttr{std::move(path), attr}};
  }
  if (is_str_function(upper)) {
    p.advance();
    return OutputExpr{OutputExpr::Text{parse_str_function(p, upper)}};
  }
  std::string var = p.expect_ident();
  // A bare a becomes Prop with field "*", while a.* becomes Var. They are different outputs,
  // though default_alias calls both "a".
  if (!p.peek().is(TokenKind::Dot)) return OutputExpr{OutputExpr::Prop{{std::move(var), "*"}}};
  p.advance();
  if (p.peek().is(TokenKind::Star)) {
    p.advance();
    return OutputExpr{OutputExpr::Var{std::move(var)}};
  }
  std::string field = p.expect_ident();
  // Without || the item stays a Prop and keeps the default name "a.x"; wrapped in a Concat it
  // would be called "text".
  if (!p.peek().is(TokenKind::Concat)) {
    return OutputExpr{OutputExpr::Prop{{std::move(var), std::move(field)}}};
  }
  // The first operand is already consumed as var and field, so the chain is gathered here instead
  // of in parse_concat_chain. a.x || '-' || b.y becomes one Concat with three parts.
  std::vector<StrExpr> parts;
  parts.emplace_back(StrExpr::Prop{std::move(var), std::move(field)});
  while (p.peek().is(TokenKind::Concat)) {
    p.advance();
    parts.push_back(parse_str_item(p));
  }
  return OutputExpr{OutputExpr::Text{build_bounded<StrExpr>(StrExpr::Concat{std::move(parts)})}};
}

}  // namespace

// Returns the error without throwing it, so the throw stays visible at the call.
QueryError expression_too_deep() {
  return QueryError::invalid_value(
      fmt::format("expression nesting too deep (> {} levels)", kMaxQueryNesting));
}

// A comma commits to one more item, so a comma with nothing usable after it is an error from
// parse_output_expr, not the end of the list.
std::vector<MatchOutput> parse_match_outputs(Parser& p) {
  std::vector<MatchOutput> out;
  out.push_back(parse_match_output(p));
  while (p.peek().is(TokenKind::Comma)) {
    p.advance();
    out.push_back(parse_match_output(p));
  }
  return out;
}

// SUM(a.x) AS total is named "total", SUM(a.x) alone "sum". An alias needs the AS: a name
// following directly is left unread for the caller.
MatchOutput parse_match_output(Parser& p) {
  MatchOutput out{parse_output_expr(p), {}};
  if (p.peek().is_keyword(Keyword::As)) {
    p.advance();
    out.alias = p.expect_ident();
  } else {
    out.alias = default_alias(out.expr);
  }
  return out;
}

// With a single precedence, 2 + 3 * 4 is Mul of Add(2, 3) and 4, which is 20; 2 + (3 * 4) gives
// 14.
NumExpr parse_agg_expr(Parser& p) {
  NumExpr e = parse_agg_primary(p);
  while (is_agg_operator(p.peek())) {
    const TokenKind op = p.advance().kind;
    NumExpr right = parse_agg_primary(p);
    // The tree so far becomes the left child, so each operator adds a level. A long flat sum can
    // therefore reach the nesting bound without any parentheses.
    e = combine_agg(op, std::move(e), std::move(right));
  }
  return e;
}

NumExpr parse_agg_primary(Parser& p) {
  const Token& cur = p.peek();
  switch (cur.kind) {
    case TokenKind::Num:
      return NumExpr::Lit{p.advance().num};
    case TokenKind::Ident:
    // expect_ident also reads a keyword as a name, so a variable spelled like one can be an
    // operand.
    case TokenKind::Kw: {
      std::string var = p.expect_ident();
      std::string field = "*";
      if (p.peek().is(TokenKind::Dot)) {
        p.advance();
        field = p.expect_ident();
      }
      return NumExpr::Prop{std::move(var), std::move(field)};
    }
    case TokenKind::LParen: {
      // Parentheses add no node, so the tree's bound does not see them.
      Parser::NestingGuard guard(p);
      p.advance();
      // The guard is held until this case ends, so it counts the whole recursion through
      // parse_agg_expr and back, and is released once the closing parenthesis has been read.
      NumExpr inner = parse_agg_expr(p);
      p.expect_token(TokenKind::RParen, ")");
      return inner;
    }
    case TokenKind::Param: {
      // The bound value is put into the tree as a literal. The result keeps no link to the
      // parameter and has to be parsed again for other values.
      const uint64_t n = p.advance().param;
      const JsonValue& v = p.param(n);
      if (!v.is_number()) throw QueryError::param_type(n, "number");
      return NumExpr::Lit{v.as_f64()};
    }
    default:
      p.fail_expected("number, var.field, or (expr)");
  }
}

// The name is consumed first because its meaning depends on the token after it: "(" for a
// function, "." for a property.
StrExpr parse_str_item(Parser& p) {
  const Token& cur = p.peek();
  if (cur.is(TokenKind::Ident)) {
    std::string name = p.advance().text;
    const std::string upper = ascii_upper_copy(name);
    // Both tests are needed: lower(a.x) is a call, while lower.x is field x of a variable named
    // lower.
    if (p.peek().is(TokenKind::LParen) && is_str_function(upper)) {
      return parse_str_function(p, upper);
    }
    if (p.peek().is(TokenKind::Dot)) {
      p.advance();
      std::string field = p.expect_ident();
      return StrExpr::Prop{std::move(name), std::move(field)};
    }
    // Reached by a bare variable or an unknown function. The name is already consumed, so it is
    // passed along as the text to report.
    throw QueryError::expected("var.field or a string function", name);
  }
  if (cur.is(TokenKind::Str)) return StrExpr::Lit{p.advance().text};
  p.fail_expected("string expression (var.field, 'literal', concat_ws, lower, coalesce)");
}

StrExpr parse_str_function(Parser& p, std::string_view upper_name) {
  // Nodes are built on the way back up, so their own bound would act only after the recursion had
  // gone all the way down. The guard stops deep nesting while descending.
  Parser::NestingGuard guard(p);
  p.expect_token(TokenKind::LParen, "(");
  // Takes exactly one operand, which may itself be a || chain; a comma fails at the ")" check.
  if (upper_name == "LOWER") {
    StrExpr operand = parse_concat_chain(p);
    p.expect_token(TokenKind::RParen, ")");
    return build_bounded<StrExpr>(StrExpr::Lower{std::move(operand)});
  }
  if (upper_name == "CONCAT_WS") {
    // The separator is a plain string or a parameter, not an expression. CONCAT_WS(', ', a.x, b.y)
    // has separator ", " and two parts; with the separator alone the list of parts is empty.
    std::string separator = parse_string_or_param(p);
    std::vector<StrExpr> parts;
    while (p.peek().is(TokenKind::Comma)) {
      p.advance();
      parts.push_back(parse_concat_chain(p));
    }
    p.expect_token(TokenKind::RParen, ")");
    return build_bounded<StrExpr>(StrExpr::ConcatWs{std::move(separator), std::move(parts)});
  }
  // CONCAT and COALESCE share this loop and need at least one argument. CONCAT(a.x) still makes a
  // Concat of one part, unlike a chain of one item.
  std::vector<StrExpr> parts;
  parts.push_back(parse_concat_chain(p));
  while (p.peek().is(TokenKind::Comma)) {
    p.advance();
    parts.push_back(parse_concat_chain(p));
  }
  p.expect_token(TokenKind::RParen, ")");
  if (upper_name == "COALESCE") return build_bounded<StrExpr>(StrExpr::Coalesce{std::move(parts)});
  // Any name not tested above is treated as CONCAT, so callers must check it with is_str_function
  // first.
  return build_bounded<StrExpr>(StrExpr::Concat{std::move(parts)});
}

// The operands go side by side into one node, so a long chain adds a single level of depth, where
// an arithmetic chain adds one for each operator.
StrExpr parse_concat_chain(Parser& p) {
  StrExpr first = parse_str_item(p);
  if (!p.peek().is(TokenKind::Concat)) return first;
  std::vector<StrExpr> parts;
  parts.push_back(std::move(first));
  while (p.peek().is(TokenKind::Concat)) {
    p.advance();
    parts.push_back(parse_str_item(p));
  }
  return build_bounded<StrExpr>(StrExpr::Concat{std::move(parts)});
}

// Compares exact upper-case names, so the caller converts first. vp is moved in the one branch
// that returns.
OutputExpr field_function_output(std::string_view upper_name, std::string var,
                                  std::string field) {
  OutputExpr::VarProp vp{std::move(var), std::move(field)};
  if (upper_name == "PATH_AVG") return OutputExpr{OutputExpr::PathAvg{std::move(vp)}};
  if (upper_name == "PATH_SUM") return OutputExpr{OutputExpr::PathSum{std::move(vp)}};
  if (upper_name == "PATH_MIN") return OutputExpr{OutputExpr::PathMin{std::move(vp)}};
  if (upper_name == "PATH_MAX") return OutputExpr{OutputExpr::PathMax{std::move(vp)}};
  if (upper_name == "PATH_PRODUCT") return OutputExpr{OutputExpr::PathProduct{std::move(vp)}};
  if (upper_name == "PATH_FIRST") return OutputExpr{OutputExpr::PathFirst{std::move(vp)}};
  if (upper_name == "PATH_LAST") return OutputExpr{OutputExpr::PathLast{std::move(vp)}};
  if (upper_name == "AGE_DAYS") return OutputExpr{OutputExpr::AgeDays{std::move(vp)}};
  if (upper_name == "AGE_HOURS") return OutputExpr{OutputExpr::AgeHours{std::move(vp)}};
  if (upper_name == "JSON_ARRAY_LENGTH") return OutputExpr{OutputExpr::ArrayLength{std::move(vp)}};
  throw QueryError::expected("known PATH_* or time function", std::string(upper_name));
}

bool next_match_where_item(Parser& p) {
  // Tested ahead of the return below, which would otherwise make OR look like the end of the
  // clause.
  if (p.peek().is_keyword(Keyword::Or)) {
    throw QueryError::invalid_value(
        "OR is not supported in a MATCH WHERE; write the alternatives as UNION arms");
  }
  if (!p.peek().is_keyword(Keyword::And)) return false;
  p.advance();
  return true;
}

bool read_match_between(Parser& p, const std::string& var, const std::string& field,
                        std::vector<MatchCondition>& out) {
  if (!p.peek().is_keyword(Keyword::Between)) return false;
  p.advance();
  JsonValue low = parse_value_literal(p);
  // This AND belongs to BETWEEN and must be consumed here. In a.x BETWEEN 1 AND 5 AND a.y = 2, the
  // second AND is left for next_match_where_item.
  p.expect_keyword(Keyword::And, "AND");
  JsonValue high = parse_value_literal(p);
  // Added once both bounds have been read, so a parse failure leaves out untouched. The bounds are
  // not swapped: BETWEEN 5 AND 1 asks for >= 5 and <= 1, which no number meets.
  out.push_back(MatchCondition{var, field, MatchValue{std::move(low)}, CmpOp::Gte});
  out.push_back(MatchCondition{var, field, MatchValue{std::move(high)}, CmpOp::Lte});
  return true;
}

// Looks at the name alone, not at a following "(". It is the gate for parse_match_filter_fn, which
// reads any name other than ST_DWITHIN as BM25.
bool peek_is_match_filter_fn(const Parser& p) {
  const Token& t = p.peek();
  if (!t.is(TokenKind::Ident)) return false;
  const std::string upper = ascii_upper_copy(t.text);
  return upper == "BM25" || upper == "ST_DWITHIN";
}

MatchFilter parse_match_filter_fn(Parser& p) {
  const std::string upper = ascii_upper_copy(p.expect_ident());
  p.expect_token(TokenKind::LParen, "(");
  if (upper == "ST_DWITHIN") {
    parse_field_name_arg(p);  // the field is not recorded: the executor reads the location
    p.expect_comma();
    const auto [lon, lat] = parse_point_literal(p);
    p.expect_comma();
    const double metres = checked_radius(parse_literal(p));
    p.expect_token(TokenKind::RParen, ")");
    // The point is read longitude first but stored latitude first; the fields are filled by
    // position, so the order here matters.
    return MatchFilter{MatchFilter::DWithin{lat, lon, metres}};
  }
  MatchFilter::Bm25 f;
  f.field = parse_field_name_arg(p);
  p.expect_comma();
  f.query = parse_string_or_param(p);
  p.expect_token(TokenKind::RParen, ")");
  // ST_DWITHIN is complete at its ")", but BM25 gives a score that has to be compared: BM25(body,
  // 'x') > 2.5 stores the operator and 2.5 as the threshold.
  f.op = parse_match_cmp_op(p);
  f.threshold = parse_literal(p);
  return MatchFilter{std::move(f)};
}

}  // namespace qv
