// MATCH (p:label) [WHERE p.f op v AND ...] INSERT (p)-[:T {…}]->(target): one edge from every
// document the source selects to one fixed target. The source compiles at once into a Step
// pipeline; the target is resolved to a slug while parsing.
#pragma once

#include "sql/parser.h"
#include "sql/statement.h"

namespace qv {

// From MATCH (not consumed by the dispatcher): Statement::MatchInsert.
Statement parse_match_insert(Parser& p);

}  // namespace qv
