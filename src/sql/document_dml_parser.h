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

// The key of a top-level `_key = 'string'` condition, if the condition is one.
const std::string* key_lookup(const Cond& c);

// One for the slug of the first top-level `_key = 'string'` condition and a test of the
// collection, else Collection; then every condition's filter, in order. The slug's node
// need not be a member of the collection nor hold that key: its document decides.
Pipeline collection_filter_steps(const std::string& collection, std::vector<Cond> conds);

}  // namespace qv
