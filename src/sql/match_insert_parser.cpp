#include "sql/match_insert_parser.h"

#include "sql/query_error.h"

namespace qv {

// seam: MATCH … INSERT reads its node patterns with the shared pattern reader
// (parse_node_pattern), which arrives with the MATCH select front end.
Statement parse_match_insert(Parser& p) {
  p.expect_keyword(Keyword::Match, "MATCH");
  throw QueryError::invalid_value("MATCH … INSERT is not supported yet");
}

}  // namespace qv
