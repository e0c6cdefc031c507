#include "sql/document_dml_parser.h"

#include <optional>
#include <string>
#include <utility>

#include "common/seahash.h"
#include "sql/literals.h"
#include "sql/query_error.h"
#include "sql/table_names.h"

namespace qv {
namespace {

std::vector<Cond> optional_where(Parser& p) {
  if (!p.peek().is_keyword(Keyword::Where)) return {};
  p.advance();
  return parse_where(p);
}

// The key of a top-level `_key = 'k'`, if the condition is one.
const std::string* key_lookup(const Cond& c) {
  const auto* cmp = c.get_if<Cond::Cmp>();
  if (!cmp || cmp->op != CondOp::Eq || cmp->field != "_key" || !cmp->value.is_string()) {
    return nullptr;
  }
  return &cmp->value.as_string();
}

}  // namespace

Pipeline collection_filter_steps(const std::string& collection, std::vector<Cond> conds) {
  put_vector_near_last(conds);
  Pipeline steps;
  size_t lookup = conds.size();
  for (size_t i = 0; i < conds.size() && lookup == conds.size(); ++i) {
    if (key_lookup(conds[i])) lookup = i;
  }
  if (lookup < conds.size()) {
    steps.push_back(Step::One{seahash(collection + "/" + *key_lookup(conds[lookup]))});
  } else {
    steps.push_back(Step::Collection{seahash(collection)});
  }
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i != lookup) steps.push_back(compile_cond(std::move(conds[i])));
  }
  return steps;
}

Statement parse_delete(Parser& p) {
  p.expect_keyword(Keyword::From, "FROM");
  FromTarget target = parse_collection_or_all(p);
  std::vector<Cond> conds = optional_where(p);
  Statement::Delete s;
  if (target.is_all()) {
    put_vector_near_last(conds);
    s.steps.push_back(Step::All{});
    for (Cond& c : conds) s.steps.push_back(compile_cond(std::move(c)));
  } else {
    s.steps = collection_filter_steps(*target.collection, std::move(conds));
  }
  return Statement{std::move(s)};
}

Statement parse_update(Parser& p) {
  p.expect_keyword(Keyword::Update, "UPDATE");
  const std::string table = parse_table_name(p);
  p.expect_keyword(Keyword::Set, "SET");
  Statement::Update s;
  while (true) {
    std::string field = p.expect_ident();
    p.expect_token(TokenKind::Eq, "=");
    s.assignments.emplace_back(std::move(field), parse_value_literal(p));
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  s.steps = collection_filter_steps(table, optional_where(p));
  return Statement{std::move(s)};
}

}  // namespace qv
