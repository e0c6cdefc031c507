#include "statements/statement_template.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <stdexcept>

#include "common/seahash.h"
#include "query/query_error.h"
#include "sql/parser.h"

namespace qv {

namespace {

using Slot = StatementTemplate::Slot;

// A value written as one token whose parse does not depend on when it runs (NOW() does):
// text, number, NULL, TRUE, FALSE or a parameter.
bool single_value_token(const Token& t) {
  switch (t.kind) {
    case TokenKind::Str:
    case TokenKind::Num:
    case TokenKind::Param:
      return true;
    case TokenKind::Kw:
      return t.keyword == Keyword::Null || t.keyword == Keyword::True ||
             t.keyword == Keyword::False;
    default:
      return false;
  }
}

// The position of the Eof that closes the tokens (the parser adds one where it is missing).
size_t end_of(const std::vector<Token>& tokens) {
  return !tokens.empty() && tokens.back().is(TokenKind::Eof) ? tokens.size() - 1 : tokens.size();
}

const JsonValue& bound(uint64_t n, const std::vector<JsonValue>& params) {
  if (n == 0 || n > params.size()) throw QueryError::param_out_of_range(n, params.size());
  return params[n - 1];
}

InsertValue bind_slot(const Slot& s, const std::vector<JsonValue>& params) {
  if (s.param == 0) return s.literal;
  return InsertValue{bound(s.param, params), false};
}

InsertValue take_slot(const Slot& s, std::vector<JsonValue>& params) {
  if (s.param == 0) return s.literal;
  bound(s.param, params);
  return InsertValue{std::move(params[s.param - 1]), false};
}

// The rows of an INSERT end the statement: "(" v ("," v)* ")" per row, rows separated by
// ",", each value one token. Fills `t.rows` from the parse's rows when the tokens lie so.
bool insert_rows_of(const std::vector<Token>& tokens, const ParsedInsert& parsed,
                    StatementTemplate& t) {
  const size_t rows = parsed.rows.size();
  const size_t cols = parsed.columns.size();
  const size_t end = end_of(tokens);
  const size_t length = rows * (2 * cols + 2) - 1;
  if (rows == 0 || cols == 0 || length + 1 > end) return false;
  size_t at = end - length;
  if (!tokens[at - 1].is_keyword(Keyword::Values)) return false;
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0 && !tokens[at++].is(TokenKind::Comma)) return false;
    if (!tokens[at++].is(TokenKind::LParen)) return false;
    std::vector<Slot> row;
    row.reserve(cols);
    for (size_t c = 0; c < cols; ++c) {
      if (c > 0 && !tokens[at++].is(TokenKind::Comma)) return false;
      const Token& v = tokens[at++];
      if (!single_value_token(v)) return false;
      if (v.is(TokenKind::Param)) {
        row.push_back(Slot{v.param, {}});
      } else {
        row.push_back(Slot{0, parsed.rows[r][c]});
      }
    }
    if (!tokens[at++].is(TokenKind::RParen)) return false;
    t.rows.push_back(std::move(row));
  }
  return at == end;
}

std::optional<StatementTemplate> insert_template(const std::vector<Token>& tokens,
                                                 const std::vector<JsonValue>& params) {
  ParsedInsert parsed;
  try {
    Parser p(tokens, params);
    p.advance();  // INSERT
    parsed = parse_insert(p);
  } catch (const QueryError&) {
    return std::nullopt;
  }
  StatementTemplate t;
  t.kind = StatementTemplate::Kind::Insert;
  if (!insert_rows_of(tokens, parsed, t)) return std::nullopt;
  t.table = std::move(parsed.table);
  t.columns.emplace(parsed.columns);
  std::vector<uint64_t> named;
  for (const std::vector<Slot>& row : t.rows) {
    for (const Slot& s : row) {
      if (s.param != 0) named.push_back(s.param);
    }
  }
  std::sort(named.begin(), named.end());
  t.params_once = std::adjacent_find(named.begin(), named.end()) == named.end();
  return t;
}

// The table of a keyed selection: One, then the collection test, then the key's filter.
const std::string* keyed_table(const Pipeline& steps) {
  if (steps.size() != 3 || steps[0].get_if<Step::One>() == nullptr) return nullptr;
  const auto* in = steps[1].get_if<Step::WhereEq>();
  if (in == nullptr || in->field != "_collection" || !in->value.is_string()) return nullptr;
  return &in->value.as_string();
}

// The statement ends in WHERE name = $n: that $n, and where WHERE stands.
std::optional<std::pair<uint64_t, size_t>> trailing_key_param(const std::vector<Token>& tokens) {
  const size_t end = end_of(tokens);
  if (end < 5) return std::nullopt;
  const size_t where = end - 4;
  if (!tokens[where].is_keyword(Keyword::Where) || !tokens[end - 2].is(TokenKind::Eq) ||
      !tokens[end - 1].is(TokenKind::Param)) {
    return std::nullopt;
  }
  return std::pair{tokens[end - 1].param, where};
}

// SET name = v ("," name = v)* right before WHERE, each value one token.
bool assignments_of(const std::vector<Token>& tokens, size_t where,
                    const Assignments& parsed, StatementTemplate& t) {
  const size_t length = 4 * parsed.size() - 1;
  if (parsed.empty() || length + 1 > where) return false;
  size_t at = where - length;
  if (!tokens[at - 1].is_keyword(Keyword::Set)) return false;
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (i > 0 && !tokens[at++].is(TokenKind::Comma)) return false;
    ++at;  // the name, as the parse read it
    if (!tokens[at++].is(TokenKind::Eq)) return false;
    const Token& v = tokens[at++];
    if (!single_value_token(v)) return false;
    Slot s;
    if (v.is(TokenKind::Param)) {
      s.param = v.param;
    } else {
      s.literal.value = parsed[i].second;
    }
    t.assignments.emplace_back(parsed[i].first, std::move(s));
  }
  return at == where;
}

// What collection_filter_steps gives for the one condition `_key = key` (a string): the
// slug's lookup, the collection test and the key's filter. Built straight, since a loop of
// keyed statements binds one per call; make_statement_template checks the two agree.
Pipeline keyed_steps(const std::string& table, const JsonValue& key) {
  const std::string& k = key.as_string();
  std::string slug;
  slug.reserve(table.size() + 1 + k.size());
  slug.append(table).push_back('/');
  slug.append(k);
  Pipeline steps;
  steps.reserve(3);
  steps.push_back(Step::One{seahash(slug)});
  steps.push_back(Step::WhereEq{"_collection", JsonValue::string(table)});
  steps.push_back(Step::WhereEq{"_key", key});
  return steps;
}

std::optional<StatementTemplate> shape_of(const std::vector<Token>& tokens,
                                          const std::vector<JsonValue>& params,
                                          const Statement& parsed) {
  if (parsed.get_if<Statement::Insert>() || parsed.get_if<Statement::InsertMany>()) {
    return insert_template(tokens, params);
  }
  const Pipeline* steps = nullptr;
  if (const auto* d = parsed.get_if<Statement::Delete>()) steps = &d->steps;
  const auto* u = parsed.get_if<Statement::Update>();
  if (u != nullptr) steps = &u->steps;
  if (steps == nullptr) return std::nullopt;
  const std::string* table = keyed_table(*steps);
  std::optional<std::pair<uint64_t, size_t>> key = trailing_key_param(tokens);
  if (table == nullptr || !key) return std::nullopt;
  StatementTemplate t;
  t.table = *table;
  t.key_param = key->first;
  if (u == nullptr) {
    t.kind = StatementTemplate::Kind::KeyedDelete;
    return t;
  }
  t.kind = StatementTemplate::Kind::KeyedUpdate;
  if (!assignments_of(tokens, key->second, u->assignments, t)) return std::nullopt;
  return t;
}

}  // namespace

std::optional<StatementTemplate> make_statement_template(const std::vector<Token>& tokens,
                                                         const std::vector<JsonValue>& params,
                                                         const Statement& parsed) {
  std::optional<StatementTemplate> t = shape_of(tokens, params, parsed);
  if (!t) return std::nullopt;
  // The shape is read from the tokens; the template is kept only where it gives back what
  // the parser gave.
  try {
    std::vector<JsonValue> copy = params;
    std::optional<Statement> again = bind_statement_template(*t, copy);
    if (!again || !(*again == parsed)) return std::nullopt;
  } catch (const QueryError&) {
    return std::nullopt;
  }
  return t;
}

namespace {

std::vector<InsertValue> bind_row(const StatementTemplate& t, const std::vector<Slot>& slots,
                                  std::vector<JsonValue>& params) {
  std::vector<InsertValue> values;
  values.reserve(slots.size());
  for (const Slot& s : slots) {
    values.push_back(t.params_once ? take_slot(s, params) : bind_slot(s, params));
  }
  return values;
}

}  // namespace

InsertRow bind_single_insert_row(const StatementTemplate& t, std::vector<JsonValue>& params) {
  if (t.kind != StatementTemplate::Kind::Insert || t.rows.size() != 1) {
    throw std::logic_error("bind_single_insert_row: not a single-row INSERT template");
  }
  return t.columns->build_row(t.table, bind_row(t, t.rows[0], params));
}

void bind_single_insert_row_into(const StatementTemplate& t, std::span<const ValueRef> params,
                                 InsertRow& row) {
  if (t.kind != StatementTemplate::Kind::Insert || t.rows.size() != 1) {
    throw std::logic_error("bind_single_insert_row_into: not a single-row INSERT template");
  }
  // Every slot is bound, in order, before the row is built, as bind_row binds them.
  const std::vector<Slot>& slots = t.rows[0];
  absl::InlinedVector<ValueRef, 16> values;
  values.reserve(slots.size());
  for (const Slot& s : slots) {
    if (s.param == 0) {
      values.push_back(ValueRef{&s.literal.value, {}, s.literal.text_literal});
      continue;
    }
    if (s.param > params.size()) throw QueryError::param_out_of_range(s.param, params.size());
    values.push_back(params[s.param - 1]);
  }
  t.columns->build_row_into(t.table, values, row);
}

std::optional<Statement> bind_statement_template(const StatementTemplate& t,
                                                 std::vector<JsonValue>& params) {
  switch (t.kind) {
    case StatementTemplate::Kind::Insert: {
      if (t.rows.size() == 1) {
        return Statement{Statement::Insert{t.table, bind_single_insert_row(t, params)}};
      }
      // Every value is bound before the first row is built, as the parser reads them all
      // before it builds any row.
      std::vector<std::vector<InsertValue>> values;
      values.reserve(t.rows.size());
      for (const std::vector<Slot>& slots : t.rows) values.push_back(bind_row(t, slots, params));
      std::vector<InsertRow> rows;
      rows.reserve(values.size());
      for (auto& v : values) rows.push_back(t.columns->build_row(t.table, std::move(v)));
      return Statement{Statement::InsertMany{t.table, std::move(rows)}};
    }
    case StatementTemplate::Kind::KeyedDelete: {
      const JsonValue& key = bound(t.key_param, params);
      if (!key.is_string()) return std::nullopt;
      return Statement{Statement::Delete{keyed_steps(t.table, key)}};
    }
    case StatementTemplate::Kind::KeyedUpdate: {
      Statement::Update u;
      u.assignments.reserve(t.assignments.size());
      for (const auto& [field, slot] : t.assignments) {
        u.assignments.emplace_back(field, bind_slot(slot, params).value);
      }
      const JsonValue& key = bound(t.key_param, params);
      if (!key.is_string()) return std::nullopt;
      u.steps = keyed_steps(t.table, key);
      return Statement{std::move(u)};
    }
  }
  return std::nullopt;
}

}  // namespace qv
