/*
 * Turns DELETE and UPDATE on documents into a pipeline: first a step that chooses the starting
 * documents, then one filter step per WHERE condition. A condition that fixes _key to a string
 * narrows the start to one document; otherwise it is the whole collection, or all documents for a
 * DELETE without a collection.
 */
#include "sql/document_dml_parser.h"

#include <optional>
#include <string>
#include <utility>

#include "common/seahash.h"
#include "sql/literals.h"
#include "sql/query_error.h"
#include "sql/statement_names.h"
#include "sql/table_names.h"

namespace qv {
namespace {

std::vector<Cond> optional_where(Parser& p) {
  if (!p.peek().is_keyword(Keyword::Where)) return {};
  p.advance();
  return parse_where(p);
}

}  // namespace

// Sees only a direct equality with a string, not one inside NOT or OR. The pointer refers into c,
// so it must be used before c is moved.
const std::string* key_lookup(const Cond& c) {
  const auto* cmp = c.get_if<Cond::Cmp>();
  if (!cmp || cmp->op != CondOp::Eq || cmp->field != "_key" || !cmp->value.is_string()) {
    return nullptr;
  }
  return &cmp->value.as_string();
}

Pipeline collection_filter_steps(const std::string& collection, std::vector<Cond> conds) {
  // Reordering comes first, because lookup below is an index into conds.
  put_vector_near_last(conds);
  Pipeline steps;
  size_t lookup = conds.size();
  for (size_t i = 0; i < conds.size() && lookup == conds.size(); ++i) {
    if (key_lookup(conds[i])) lookup = i;
  }
  if (lookup < conds.size()) {
    steps.push_back(Step::One{seahash(collection + "/" + *key_lookup(conds[lookup]))});
    // The start step finds a document by hash alone, here of "users/u1" for key u1 in users, so
    // its collection is checked as well.
    steps.push_back(Step::WhereEq{"_collection", JsonValue::string(collection)});
  } else {
    steps.push_back(Step::Collection{seahash(collection)});
  }
  // The key condition is compiled too, so _key = 'a' AND _key = 'b' starts at a and is then
  // rejected by b.
  for (Cond& c : conds) steps.push_back(compile_cond(std::move(c)));
  return steps;
}

Statement parse_delete(Parser& p) {
  p.expect_keyword(Keyword::From, "FROM");
  FromTarget target = parse_collection_or_all(p);
  // A name with "/" would reach the documents of another table whose keys hold "/".
  if (!target.is_all()) check_slug_table_name(*target.collection);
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
  check_slug_table_name(table);
  p.expect_keyword(Keyword::Set, "SET");
  Statement::Update s;
  while (true) {
    std::string field = p.expect_ident();
    // The slug is built from them: a document whose "_key" or "_collection" said otherwise
    // would live under a slug that no longer names it.
    if (field == "_key" || field == "_collection") refuse_system_key(field);
    p.expect_token(TokenKind::Eq, "=");
    s.assignments.emplace_back(std::move(field), parse_value_literal(p));
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  s.steps = collection_filter_steps(table, optional_where(p));
  return Statement{std::move(s)};
}

}  // namespace qv
