// The schema statements: CREATE TABLE (typed columns, key, UUID and time defaults, generated
// columns), CREATE INDEX, REINDEX, ALTER TABLE and DROP. The parsers build the complete
// catalog records the executor stores or applies as they are.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/catalog.h"
#include "core/catalog_gen_expr.h"
#include "sql/parser.h"
#include "sql/statement.h"

namespace qv {

// From TABLE (the dispatcher has consumed CREATE) to the closing ")".
TableSchema parse_create_table(Parser& p);

// TEXT, INTEGER, REAL, BOOL/BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, JSON in any case.
ColumnType parse_column_type(Parser& p);

struct ColumnDefault {
  bool uuid4 = false;
  std::optional<std::pair<std::string, std::string>> uuid5;  // (namespace, name)
};
// DEFAULT UUIDV4() or DEFAULT UUIDV5('ns', 'name'); nothing read without DEFAULT.
ColumnDefault parse_column_default(Parser& p);

// GENERATED [ALWAYS] AS (expr) [STORED]; none without GENERATED.
std::optional<GenExpr> parse_generated_column(Parser& p);
// primary || primary || ...
GenExpr parse_gen_concat(Parser& p);
// A field, a quoted text, a parenthesised expression or LOWER/UPPER/CONCAT/COALESCE/CONCAT_WS.
GenExpr parse_gen_expr(Parser& p);

// From INDEX (the dispatcher has consumed CREATE and seen INDEX).
Statement parse_create_index(Parser& p);
// From ON (the dispatcher has consumed REINDEX).
Statement parse_reindex(Parser& p);
// From TABLE (the dispatcher has consumed ALTER).
Statement parse_alter_table(Parser& p);
// From TABLE or INDEX (the dispatcher has consumed DROP).
Statement parse_drop(Parser& p);

}  // namespace qv
