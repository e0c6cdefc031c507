// DELETE FROM and UPDATE … SET of documents. The selection is compiled at once into a Step
// pipeline the executor runs to find the documents; a top-level _key = 'k' on a named
// collection becomes a direct lookup of its slug instead of a scan.
#pragma once

#include <string>
#include <vector>

#include "query/step.h"
#include "sql/conditions.h"
#include "sql/parser.h"
#include "sql/statement.h"

namespace qv {

// From FROM (the dispatcher has consumed DELETE and seen FROM): Statement::Delete.
Statement parse_delete(Parser& p);
// From UPDATE: Statement::Update with its steps and assignments.
Statement parse_update(Parser& p);

// One for the slug of the first top-level `_key = 'string'` condition (the condition
// itself gives no step), else Collection; then every other condition's filter, in order.
Pipeline collection_filter_steps(const std::string& collection, std::vector<Cond> conds);

}  // namespace qv
