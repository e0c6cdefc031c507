// Select-list items of a collection SELECT. Every item but a score expression becomes one
// projection column (a member, a JSON path, an aggregate, a function, a CASE or a geometry
// output, optionally aliased); score expressions come back as expressions with their alias
// and become score projections.
#pragma once

#include <string>
#include <variant>

#include "query/column_spec.h"
#include "query/score_expr.h"
#include "sql/parser.h"

namespace qv {

// The largest length SUBSTRING may ask for.
inline constexpr double kMaxSubstringLength = 100000000.0;

struct SelectItem {
  struct Column {
    ColumnSpec spec;
  };
  // BM25(field, 'query') written without AS.
  struct Bm25Shorthand {
    std::string field, query;
  };
  struct Score {
    std::string alias;
    ScoreExpr expr;
  };
  std::variant<Column, Bm25Shorthand, Score> value;
};

// Reads one item (not the bare "*") from the current token; stops on the first token after
// it, which the SELECT parser expects to be "," or FROM.
SelectItem parse_select_item(Parser& p);

}  // namespace qv
