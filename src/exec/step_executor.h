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

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/node.h"
#include "query/step.h"

namespace qv {

class Database;
struct MemberScan;

// The ids the pipeline selects; an empty pipeline gives none. Never writes, and fails only
// on a query vector that does not fit its field (check_query_vectors, before any step).
// With `scan`, the member locations of a collection scan whose ids are still the member
// list (step_run.h), for the caller's reads under the same borrow. With `bm25_scores`, the
// scores a BM25 top-k ranking knew of the ids it kept, by (field, query): exact, but of
// those ids only.
std::vector<uint64_t> execute_steps(const Database& db, std::span<const Step> steps,
                                    MemberScan* scan = nullptr,
                                    Bm25Table* bm25_scores = nullptr);

// What execute_steps reads in a walk of all the steps before it runs any: whether Skip and
// Take (and, with groups, Sort) count the runner's rows, and whether there is a Take at all.
// A caller that walks the steps for its own reason notes them in the same walk (note_step on
// each step, in order) and hands the notes to execute_steps, which then does not walk them.
struct StepNotes {
  bool rows_counted_by_runner = false;
  bool sort_by_runner = false;
  bool take = false;
};
// One step of that walk: checks its query vectors (check_query_vectors, which may throw) and
// notes it.
void note_step(const Database& db, const Step& s, StepNotes& notes);

// A node table entry as a step that looked it up found it: the id beside its node.
using FoundNode = std::pair<const uint64_t, Node>;
// The entries of a set of ids, one per id; a nearest-k answer's fit without an allocation.
using FoundNodes = absl::InlinedVector<const FoundNode*, 16>;

// execute_steps, and in `found` the node table entries of the ids, one per id in order, when
// the run looked every one up and kept it (a nearest-vector search checked against its
// collection); empty otherwise. They stay valid under the borrow the run was made under, so
// the rows built next need not look the nodes up again.
std::vector<uint64_t> execute_steps(const Database& db, std::span<const Step> steps,
                                    FoundNodes& found);
// The same with the steps already noted, every one of them, by the caller.
std::vector<uint64_t> execute_steps(const Database& db, std::span<const Step> steps,
                                    FoundNodes& found, const StepNotes& notes);

}  // namespace qv
