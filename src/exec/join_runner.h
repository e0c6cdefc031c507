// Multi-FROM joins (SELECT … FROM r AS a, MATCH (…), … WHERE …). Each FROM item gives its
// rows (a collection's documents, a pattern's bindings, a shortest path), and every WHERE
// condition narrows the one item binding its variable; every combination of the narrowed
// items is then a combined row of the join, walked as an odometer with the last item varying
// fastest. A join leaves by one of three roads:
//   1. every output COUNT(*): the product of the item counts, no combined row formed and
//      no collection item's row held;
//   2. some output aggregates: the installed join fold folds the combined rows into the one
//      row, holding none of them, nor a collection item's rows (statements/join_fold.cpp);
//   3. otherwise one output row per combined row, within the join row cap.
// The query-statement runner calls it inside the query's budget scope.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "core/result_row.h"
#include "exec/query_statement.h"
#include "query/select_query.h"

namespace qv {

class Database;

// Hands a walked item's rows one at a time; false stops the walk.
using JoinRowSink = std::function<bool(const BindingRow&)>;
// Walks an item's narrowed rows in item order, holding none of them.
using JoinWalk = std::function<void(const JoinRowSink&)>;

// The combined rows of a join, as its narrowed items: every combination of one row of each
// item, in odometer order. No item, or an empty one, stands for no combined row.
struct JoinProduct {
  // Per item, its rows when they are held. An item with a walk in `walks` holds none here:
  // its rows are read once through the walk, which may find none.
  std::span<const std::vector<BindingRow>> items;
  std::span<const JoinWalk> walks;  // empty, or one per item (empty for a held item)
  // For each name some item binds, the item whose value of it a combined row holds (the
  // last one binding it).
  const absl::flat_hash_map<std::string, size_t>* owners = nullptr;
};

// The one output object of a join whose outputs aggregate, as a MATCH select without
// GROUP BY answers over its bindings. The statement layer installs it
// (install_join_fold_runner, called by install_match_select_runner): it shares that
// layer's accumulators.
using JoinFold =
    std::function<JsonValue::Object(std::span<const MatchOutput> outputs, const JoinProduct&)>;
void install_join_fold(JoinFold fold);

// The rows of the join: throws QueryError past the row cap, the budgets of the open scope,
// or an aggregate without the join fold installed.
std::vector<ResultRow> run_join(const Database& db, const MultiFromJoin& j);

}  // namespace qv
