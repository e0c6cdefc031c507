// The aggregate road of multi-FROM joins (exec/join_runner.h, road 2): a join whose outputs
// aggregate answers one row, as a MATCH select without GROUP BY answers over its bindings,
// with the same accumulators and value forms (FoldKind, folded_value). The combined rows are
// folded as the odometer over the narrowed items turns, and none is formed: each output's
// number is read per item row once, then added per combined row. A collection item's rows
// are walked once and never held; what the fold holds (those numbers, DISTINCT sets by their
// bytes) counts against the query's memory budget, and each combined row against its work
// budget.
#pragma once

namespace qv {

// Installs the fold into the join runner; install_match_select_runner does this too.
void install_join_fold_runner();

}  // namespace qv
