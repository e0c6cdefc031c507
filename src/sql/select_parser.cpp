#include "sql/select_parser.h"

#include <fmt/format.h>

#include <algorithm>

#include <optional>
#include <string>
#include <utility>

#include "common/seahash.h"
#include "exec/grouping.h"
#include "query/variant_support.h"
#include "sql/conditions.h"
#include "sql/document_dml_parser.h"
#include "sql/field_text.h"
#include "sql/join_select.h"
#include "sql/literals.h"
#include "sql/lookahead.h"
#include "sql/match_select.h"
#include "sql/query_error.h"
#include "sql/score_expr_parser.h"
#include "sql/select_items.h"
#include "sql/select_names.h"
#include "sql/select_tail.h"
#include "sql/shortest_select.h"
#include "sql/table_names.h"
#include "sql/tokenizer.h"

namespace qv {

namespace {

constexpr std::string_view kBareMatch =
    "bare MATCH statement — write it as `SELECT ... FROM MATCH (...)`";
constexpr std::string_view kUnionAfterCollection =
    "UNION — plain `SELECT … UNION SELECT …` is not supported; use `SELECT … FROM MATCH … "
    "UNION SELECT … FROM MATCH …`, or run the two SELECTs separately and merge";

// What a collection SELECT collects while it reads, in text order.
struct CollectionSelect {
  bool distinct = false;
  bool star = false;  // SELECT *: whole documents, with any score columns added
  std::vector<ColumnSpec> columns;
  ScoreProjections projections;
  FromTarget from;
  // The head of the run's place, then the WHERE's filters in text order.
  Pipeline filters;
  WhereKinds kinds;
  std::vector<std::string> group_by;
  std::vector<Cond> having;
  std::optional<OrderKey> order;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> limit;
};

void add_projection(CollectionSelect& q, SelectItem item) {
  if (auto* score = std::get_if<SelectItem::Score>(&item.value)) {
    q.projections.emplace_back(std::move(score->expr), std::move(score->alias));
  } else if (auto* bm = std::get_if<SelectItem::Bm25Shorthand>(&item.value)) {
    std::string name = "_bm25_" + bm->field + "_score";
    q.projections.emplace_back(ScoreExpr::Bm25{std::move(bm->field), std::move(bm->query)},
                               std::move(name));
  }
}

void read_select_list(Parser& p, CollectionSelect& q) {
  if (p.peek().is(TokenKind::Ident) && peek_ahead(p, 1).is(TokenKind::Dot) &&
      peek_ahead(p, 2).is(TokenKind::Star)) {
    p.advance();  // t.* reads as *
    p.advance();
  }
  if (p.peek().is(TokenKind::Star)) {
    p.advance();
    q.star = true;
    while (p.peek().is(TokenKind::Comma)) {
      p.advance();
      SelectItem item = parse_select_item(p);
      if (std::holds_alternative<SelectItem::Column>(item.value)) {
        throw QueryError::invalid_value(
            "cannot mix * with plain fields; use score functions with AS alias after *");
      }
      add_projection(q, std::move(item));
    }
    return;
  }
  while (true) {
    SelectItem item = parse_select_item(p);
    if (auto* c = std::get_if<SelectItem::Column>(&item.value)) {
      q.columns.push_back(std::move(c->spec));
    } else {
      add_projection(q, std::move(item));
    }
    if (!p.peek().is(TokenKind::Comma)) return;
    p.advance();
  }
}

// A selected member must be grouped; every computed column (aggregate, function, CASE, JSON
// path, geometry) passes. An aliased column is judged, and named, by its source.
void check_grouping(const CollectionSelect& q) {
  for (const ColumnSpec& c : q.columns) {
    const auto* m = std::get_if<ColumnSpec::Member>(&c.body);
    if (m == nullptr) continue;
    const std::string field = member_text(m->name);
    bool grouped = false;
    for (const std::string& g : q.group_by) grouped = grouped || g == field;
    if (!grouped) throw QueryError::not_grouped(field);
  }
}

// A score (vector distance, BM25) is one number per document; a row that stands for a group
// or for the whole set has no one document to score, so such a column is refused rather
// than left out of the rows.
void check_scores_ungrouped(const CollectionSelect& q) {
  if (q.projections.empty()) return;
  const bool groups =
      !q.group_by.empty() || std::any_of(q.columns.begin(), q.columns.end(), [](const ColumnSpec& c) {
        return std::holds_alternative<ColumnSpec::Aggregate>(c.body);
      });
  if (groups) throw QueryError::not_grouped(q.projections.front().second);
}

std::optional<Metric> vector_metric(TokenKind kind) {
  switch (kind) {
    case TokenKind::VecCosineOp:
      return Metric::Cosine;
    case TokenKind::VecL2Op:
      return Metric::L2;
    case TokenKind::VecDotOp:
      return Metric::Dot;
    case TokenKind::VecL1Op:
      return Metric::L1;
    default:
      return std::nullopt;
  }
}

// ASC or DESC if present; `otherwise` when neither is written.
bool read_direction(Parser& p, bool otherwise) {
  if (p.peek().is_keyword(Keyword::Desc)) {
    p.advance();
    return false;
  }
  if (p.peek().is_keyword(Keyword::Asc)) {
    p.advance();
    return true;
  }
  return otherwise;
}

OrderKey read_order_by(Parser& p) {
  p.advance();  // ORDER
  p.expect_keyword(Keyword::By, "BY");
  if (p.peek().is(TokenKind::Ident)) {
    if (std::optional<Metric> metric = vector_metric(peek_ahead(p, 1).kind)) {
      std::string field = p.expect_ident();
      p.advance();
      return OrderKey{OrderKey::Vector{std::move(field), parse_vector_literal(p), *metric}};
    }
  }
  std::vector<OrderKey::Key> keys;
  do {
    if (!keys.empty()) p.advance();  // ,
    ScoreExpr expr = parse_score_expr(p);
    OrderKey::Key key;
    if (const auto* field = expr.get_if<ScoreExpr::Field>()) {
      key.field = field->name;
    } else {
      key.expr = std::move(expr);
    }
    // Plain fields sort ascending by default, scores best first.
    key.ascending = read_direction(p, !key.expr);
    keys.push_back(std::move(key));
  } while (p.peek().is(TokenKind::Comma));
  return OrderKey{std::move(keys)};
}

// An ORDER BY key that names a score column, wherever it stands among the keys, sorts by
// that score's expression; it keeps the direction a name has.
void order_by_alias(CollectionSelect& q) {
  if (!q.order || q.projections.empty()) return;
  auto* keys = std::get_if<std::vector<OrderKey::Key>>(&q.order->value);
  if (keys == nullptr) return;
  for (OrderKey::Key& key : *keys) {
    if (key.expr) continue;
    for (const auto& [expr, name] : q.projections) {
      if (name == key.field) {
        key.expr = expr;
        break;
      }
    }
  }
}

// The filters of a kind that go before the collection test (a radius or a nearest-vector
// filter seeds the working set), then WhereEq _collection, then the others, keeping their
// order. `steps[0]` is the head's place.
template <typename Pred>
Pipeline seed_with_filters(Pipeline steps, const std::string& collection, Pred first_kind) {
  Pipeline out;
  out.reserve(steps.size());
  std::vector<bool> first(steps.size(), false);
  for (size_t i = 1; i < steps.size(); ++i) {
    if (!first_kind(steps[i])) continue;
    first[i] = true;
    out.push_back(std::move(steps[i]));
  }
  out.push_back(Step::WhereEq{"_collection", JsonValue::string(collection)});
  for (size_t i = 1; i < steps.size(); ++i) {
    if (!first[i]) out.push_back(std::move(steps[i]));
  }
  return out;
}

// The run of a collection select: its head in `steps[0]`'s place, the filters after it.
// `kinds` says which filters the head depends on; a chain without any is left where it was
// compiled, and only the head is written.
Pipeline seed_and_filters(Pipeline steps, const WhereKinds& kinds, const FromTarget& from) {
  // A VECTOR_NEAR that seeds the run searches with the filters that follow it.
  if (kinds.nearest) put_vector_near_last(std::span<Step>(steps).subspan(1));
  if (from.is_all()) {
    steps[0] = Step::All{};
    return steps;
  }
  const std::string& collection = *from.collection;
  if (kinds.key) {
    // The first key lookup names the one slug to read, whose collection is then tested.
    const std::string* key = nullptr;
    for (size_t i = 1; i < steps.size() && key == nullptr; ++i) key = key_lookup_step(steps[i]);
    Step one = Step::One{seahash(collection + "/" + *key)};
    steps[0] = Step::WhereEq{"_collection", JsonValue::string(collection)};
    steps.insert(steps.begin(), std::move(one));
    return steps;
  }
  if (kinds.keys) {
    // A list of keys names the slugs to read; the list's own filter then reads their "_key"
    // members, as it would in a scan.
    const std::vector<JsonValue>* keys = nullptr;
    for (size_t i = 1; i < steps.size() && keys == nullptr; ++i) keys = key_list_step(steps[i]);
    std::vector<uint64_t> ids;
    ids.reserve(keys->size());
    std::string slug = collection + "/";
    for (const JsonValue& k : *keys) {
      slug.resize(collection.size() + 1);
      slug += k.as_string();
      ids.push_back(seahash(slug));
    }
    steps[0] = Step::WhereEq{"_collection", JsonValue::string(collection)};
    steps.insert(steps.begin(), Step::Many{std::move(ids)});
    return steps;
  }
  if (kinds.radius) {
    return seed_with_filters(std::move(steps), collection, [](const Step& s) {
      return s.get_if<Step::StDWithin>() != nullptr || s.get_if<Step::StDistance>() != nullptr;
    });
  }
  if (kinds.nearest) {
    return seed_with_filters(std::move(steps), collection, [](const Step& s) {
      return s.get_if<Step::VectorNear>() != nullptr;
    });
  }
  steps[0] = Step::Collection{seahash(collection)};
  return steps;
}

std::string output_name(const ColumnSpec& c) { return column_output_name(c.encode()); }

// The column without its aliases: the value it shows.
std::string body_text(const ColumnSpec& c) {
  ColumnSpec body;
  body.body = c.body;
  return body.encode();
}

bool is_group_key(const CollectionSelect& q, const std::string& field) {
  return std::any_of(q.group_by.begin(), q.group_by.end(),
                     [&](const std::string& g) { return g == field; });
}

// Every key a row of the select list lands under, before any hidden column is added.
void check_output_keys(const CollectionSelect& q) {
  std::vector<std::string> keys;
  keys.reserve(q.columns.size() + q.projections.size());
  for (const ColumnSpec& c : q.columns) keys.push_back(output_name(c));
  for (const auto& [expr, name] : q.projections) keys.push_back(name);
  check_distinct_output_keys(keys);
}

// A GROUP BY name resolves as an ORDER BY key does: an alias names its output column, so
// the alias of a plain field groups by that field and the alias of a computed column by the
// value it computes; an aggregate or a score has no value per document to group by. Any
// other name is a field. The keys become column texts.
void resolve_group_keys(CollectionSelect& q) {
  for (std::string& g : q.group_by) {
    for (const auto& [expr, name] : q.projections) {
      if (name == g) throw group_by_refused(g, "a score");
    }
    const ColumnSpec* aliased = nullptr;
    for (const ColumnSpec& c : q.columns) {
      if (!c.aliases.empty() && output_name(c) == g) {
        aliased = &c;
        break;
      }
    }
    if (aliased == nullptr) {
      g = member_text(std::move(g));
    } else if (std::holds_alternative<ColumnSpec::Aggregate>(aliased->body)) {
      throw group_by_refused(g, "an aggregate");
    } else {
      g = body_text(*aliased);
    }
  }
}

// HAVING may read a group key under the alias of the column that shows it.
bool is_group_key_alias(const CollectionSelect& q, const std::string& field) {
  return std::any_of(q.columns.begin(), q.columns.end(), [&](const ColumnSpec& c) {
    return !c.aliases.empty() && output_name(c) == field && is_group_key(q, body_text(c));
  });
}

// An ORDER BY key names an output column (by alias or name) or a field of the rows'
// source. Document rows sort by the value the named column shows, read from the document;
// group rows by their output members, a GROUP BY field that no column shows riding along
// in a hidden column; a key that is neither is refused.
void resolve_order_keys(CollectionSelect& q) {
  auto* keys = q.order ? std::get_if<std::vector<OrderKey::Key>>(&q.order->value) : nullptr;
  if (keys == nullptr) return;
  const bool grouped = !q.group_by.empty();
  for (OrderKey::Key& order_key : *keys) {
    if (order_key.expr) continue;
    std::string& key = order_key.field;
    const ColumnSpec* shown = nullptr;
    for (const ColumnSpec& c : q.columns) {
      if (output_name(c) == key) {
        shown = &c;
        break;
      }
    }
    if (!grouped) {
      // The one row of a whole-set aggregate needs no order.
      if (shown != nullptr && !std::holds_alternative<ColumnSpec::Aggregate>(shown->body)) {
        key = body_text(*shown);
      }
      continue;
    }
    if (shown != nullptr) continue;
    if (!is_group_key(q, key)) throw QueryError::not_grouped(key);
    for (const ColumnSpec& c : q.columns) {
      if (c.aliases.size() == 1 && body_text(c) == key) {
        shown = &c;
        break;
      }
    }
    if (shown != nullptr) {
      key = output_name(*shown);
      continue;
    }
    ColumnSpec hidden;
    hidden.aliases.push_back(hidden_column(q.columns.size()));
    hidden.body = ColumnSpec::parse(key).body;
    key = hidden.aliases.front();
    q.columns.push_back(std::move(hidden));
  }
}

// HAVING reads what a group's row knows: aggregates (by their text or the output name of an
// aggregate column) and GROUP BY fields. Without GROUP BY the whole set is the one group.
void check_having(const CollectionSelect& q, const Pipeline& having) {
  if (having.empty()) return;
  if (q.group_by.empty() && q.columns.empty()) throw QueryError::not_grouped("*");
  for (const std::string& field : having_fields(having)) {
    if (aggregate_spec_of(field) || is_group_key(q, field) || is_group_key_alias(q, field)) {
      continue;
    }
    const bool aggregate_alias =
        std::any_of(q.columns.begin(), q.columns.end(), [&](const ColumnSpec& c) {
          return std::holds_alternative<ColumnSpec::Aggregate>(c.body) && output_name(c) == field;
        });
    if (!aggregate_alias) throw QueryError::not_grouped(field);
  }
}

// Groups are sorted by their own keys and columns: a group has no one document to score, so
// a score among several keys of a grouped select would order nothing it could name.
void check_group_order(const CollectionSelect& q) {
  if (q.group_by.empty() || !q.order) return;
  const auto* keys = std::get_if<std::vector<OrderKey::Key>>(&q.order->value);
  if (keys == nullptr || keys->size() < 2) return;
  if (std::any_of(keys->begin(), keys->end(), [](const OrderKey::Key& k) { return k.expr; })) {
    throw QueryError::invalid_value(
        "ORDER BY a score takes no other key in a select that groups: a group has no one "
        "document to score");
  }
}

Pipeline compile_collection_select(CollectionSelect q) {
  check_group_order(q);
  order_by_alias(q);
  resolve_order_keys(q);
  Pipeline having = compile_conds(std::move(q.having));
  check_having(q, having);
  Pipeline steps = seed_and_filters(std::move(q.filters), q.kinds, q.from);
  std::vector<std::string> group_keys;
  group_keys.reserve(q.group_by.size());
  for (std::string& g : q.group_by) group_keys.push_back(std::move(g));
  append_group_having_distinct(steps, std::move(group_keys), std::move(having), q.distinct);
  // A list of score columns alone answers those columns, as it does beside other columns.
  std::optional<std::vector<std::string>> columns;
  if (!q.star) {
    columns.emplace();
    columns->reserve(q.columns.size());
    for (const ColumnSpec& c : q.columns) columns->push_back(c.encode());
  }
  append_order_page_project(steps, std::move(q.order), q.offset, q.limit,
                            std::move(q.projections), std::move(columns));
  return steps;
}

CollectionSelect parse_collection_select(Parser& p) {
  CollectionSelect q;
  p.expect_keyword(Keyword::Select, "SELECT");
  if (p.peek().is_keyword(Keyword::Distinct)) {
    p.advance();
    q.distinct = true;
  }
  read_select_list(p, q);
  check_output_keys(q);
  p.expect_keyword(Keyword::From, "FROM");
  q.from = parse_collection_or_all(p);
  q.filters.push_back(Step::All{});  // the head's place, written once the filters are known
  if (p.peek().is_keyword(Keyword::Where)) {
    p.advance();
    parse_where_into(p, q.filters, q.kinds);
  }
  if (p.peek().is_keyword(Keyword::Group)) {
    p.advance();
    p.expect_keyword(Keyword::By, "BY");
    q.group_by.push_back(p.expect_ident());
    while (p.peek().is(TokenKind::Comma)) {
      p.advance();
      q.group_by.push_back(p.expect_ident());
    }
    resolve_group_keys(q);
    check_grouping(q);
  }
  check_scores_ungrouped(q);
  if (p.peek().is_keyword(Keyword::Having)) {
    p.advance();
    q.having = parse_where(p);
  }
  if (p.peek().is_keyword(Keyword::Order)) q.order = read_order_by(p);
  while (p.peek().is_keyword(Keyword::Limit) || p.peek().is_keyword(Keyword::Offset)) {
    const bool limit = p.advance().is_keyword(Keyword::Limit);
    const uint64_t n = parse_limit_count(p);
    (limit ? q.limit : q.offset) = n;
  }
  if (p.peek().is_keyword(Keyword::Union)) {
    throw QueryError::expected("end of query", std::string(kUnionAfterCollection));
  }
  expect_end_of_query(p);
  return q;
}

// ORDER BY and LIMIT after the last arm read as SQL reads them: they order and cut the
// union. The key names an output column of the arms: by its name, or by the variable's
// property the first arm shows under it.
void take_union_order(SelectQuery::MatchUnion& u) {
  MatchQuery& last = u.arms.back();
  u.limit = std::exchange(last.limit, std::nullopt);
  if (!last.order_by) return;
  const auto* key = std::get_if<MatchOrder::Key>(&last.order_by->value);
  if (key == nullptr) {
    throw QueryError::invalid_value("ORDER BY after UNION takes an output column, not a score");
  }
  u.ascending = key->ascending;
  for (const MatchOutput& out : u.arms.front().outputs) {
    const auto* prop = std::get_if<OutputExpr::Prop>(&out.expr.value);
    if (out.alias == key->key || (prop && prop->var + "." + prop->prop == key->key)) {
      u.order_key = out.alias;
      break;
    }
  }
  if (!u.order_key) {
    throw QueryError::invalid_value(
        fmt::format("ORDER BY {} after UNION names no output column", key->key));
  }
  last.order_by.reset();
}

// FROM MATCH, and its UNION arms: every arm is a whole MATCH select.
SelectQuery parse_match_form(Parser& p) {
  MatchQuery first = parse_match_select(p);
  if (!p.peek().is_keyword(Keyword::Union)) {
    expect_end_of_query(p);
    check_match_variables(first);
    return SelectQuery{SelectQuery::Match{std::move(first)}};
  }
  SelectQuery::MatchUnion u;
  u.arms.push_back(std::move(first));
  while (p.peek().is_keyword(Keyword::Union)) {
    p.advance();
    u.arms.push_back(parse_match_select(p));
  }
  expect_end_of_query(p);
  take_union_order(u);
  // After the union's ORDER BY is taken from the last arm, which names it by the columns.
  for (const MatchQuery& arm : u.arms) check_match_variables(arm);
  return SelectQuery{std::move(u)};
}

// A step that would hold a score expression past the query model's bound.
QueryError nesting_error() {
  return QueryError::invalid_value(
      fmt::format("expression nesting too deep (> {} levels)", kMaxQueryNesting));
}

}  // namespace

void expect_end_of_query(const Parser& p) {
  if (!p.at_end()) throw QueryError::expected("end of query", token_debug_text(p.peek()));
}

namespace {

// choose_select_form's walk; with `check_nesting`, check_nesting_depth's check made in the
// same walk (a WHERE can hold a few hundred thousand tokens, each walk reads them all).
SelectForm scan_select_form(const std::vector<Token>& tokens, bool check_nesting) {
  SelectFormScan scan;
  scan.feed(tokens);
  if (check_nesting && scan.too_deep()) {
    throw QueryError::invalid_value(nesting_too_deep_text());
  }
  return scan.form();
}

}  // namespace

SelectForm choose_select_form(const std::vector<Token>& tokens) {
  return scan_select_form(tokens, false);
}

SelectQuery parse_select(std::vector<Token> tokens, std::vector<JsonValue> params) {
  SelectFormScan scan;
  scan.feed(tokens);
  return parse_select(std::move(tokens), std::move(params), scan);
}

SelectQuery parse_select(std::vector<Token> tokens, std::vector<JsonValue> params,
                         const SelectFormScan& scanned) {
  // The nesting check first, as every entry makes it before parsing: the one walk also
  // found the form.
  if (scanned.too_deep()) throw QueryError::invalid_value(nesting_too_deep_text());
  const SelectForm form = scanned.form();
  if (!tokens.empty() && tokens.front().is_keyword(Keyword::Match)) {
    throw QueryError::expected("SELECT ... FROM MATCH (...)", std::string(kBareMatch));
  }
  try {
    if (form == SelectForm::Collection) {
      std::optional<CollectionSelect> q;
      {
        Parser p(std::move(tokens), std::move(params));
        q = parse_collection_select(p);
        recycle_tokens(std::move(p).take_tokens());
      }
      // The tokens are gone before the rest of the pipeline is compiled.
      return SelectQuery{SelectQuery::PipelineForm{compile_collection_select(std::move(*q))}};
    }
  } catch (const NestingError&) {
    throw nesting_error();
  }
  Parser p(std::move(tokens), std::move(params));
  try {
    switch (form) {
      case SelectForm::Collection:
        break;
      case SelectForm::Match:
        return parse_match_form(p);
      case SelectForm::Shortest: {
        ShortestPathQuery q = parse_shortest_select(p);
        expect_end_of_query(p);
        return SelectQuery{SelectQuery::ShortestPath{std::move(q)}};
      }
      case SelectForm::Join:
        break;
    }
    MultiFromJoin j = parse_join_select(p);
    expect_end_of_query(p);
    check_join_select_variables(j);
    return SelectQuery{std::move(j)};
  } catch (const NestingError&) {
    // A step that would hold a score expression past the query model's bound.
    throw nesting_error();
  }
}

}  // namespace qv
