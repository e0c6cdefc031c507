// The step executor: runs one pipeline of steps over a database and gives the node ids it
// selects, in the pipeline's order. The query runner calls it for a compiled query without
// precomputed rows, UPDATE for the documents it changes, and the set steps for their nested
// pipelines (each a run of its own).
//
// A run, in order:
//   1. the top-N path: [Collection, Sort (one key), then only ScoreProject / Distinct /
//      Select / Take] is answered from the sort field's index when it holds every member;
//   2. otherwise the loop over the steps, with an empty working set, a cleared collection
//      scope and an empty set of answered positions:
//        seeds (One, Many, All, Collection with its index planners) .... step_executor.cpp
//        traversals (Forward, Backward, Hops, HopsTyped, Leaves, Roots)  traversal_steps.cpp
//        field filters and Like .......................................... filter_steps.cpp
//        WhereNot, WhereOr, set steps, Sort, Skip, Take .............. ordering_steps.cpp
//      ScoreProject, GroupBy, Having, Distinct and Select pass through: the runner's.
// Indexes only ever accelerate: every step gives the same ids in the same order with and
// without them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "query/step.h"

namespace qv {

class Database;
struct MemberScan;

// The ids the pipeline selects; an empty pipeline gives none. Never fails, never writes.
// With `scan`, the member locations of a collection scan whose ids are still the member
// list (step_run.h), for the caller's reads under the same borrow.
std::vector<uint64_t> execute_steps(const Database& db, std::span<const Step> steps,
                                    MemberScan* scan = nullptr);

}  // namespace qv
