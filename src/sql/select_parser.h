// The SELECT parser: the one entry into the read side of the dialect. It chooses the form
// of a statement from its tokens before parsing (collection SELECT, graph SELECT over MATCH
// with its UNION arms, shortest path, multi-FROM join), parses it, and returns the
// SelectQuery the query-statement runner executes. A collection SELECT comes back already
// compiled into its Step pipeline:
//
//   seed (All, One by _key, Collection, or a radius / VECTOR_NEAR filter then the
//   collection test) → WHERE filters → GroupBy → Having → Distinct → Sort | SortByVector |
//   SortByExpr → Skip → Take → ScoreProject → Select
//
// Every form must end at the end of the text: a clause that is misspelled, out of order or
// not supported by the form is refused rather than silently ignored.
#pragma once

#include <vector>

#include "common/json_value.h"
#include "query/select_query.h"
#include "sql/parser.h"
#include "sql/select_form.h"
#include "sql/token.h"

namespace qv {

// The form of a token list, by linear scans and without parsing. A comma at bracket depth 0
// after the first FROM, before any ORDER, LIMIT, GROUP, UNION or WITH at depth 0, makes a
// join.
SelectForm choose_select_form(const std::vector<Token>& tokens);

SelectQuery parse_select(std::vector<Token> tokens, std::vector<JsonValue> params);
// The same for tokens whose form and nesting `scanned` has already read, all of them.
SelectQuery parse_select(std::vector<Token> tokens, std::vector<JsonValue> params,
                         const SelectFormScan& scanned);

// Refuses anything after the last clause: Expected "end of query" with the token's text.
void expect_end_of_query(const Parser& p);

}  // namespace qv
