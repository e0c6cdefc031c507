// The nearest-neighbour shortcut of a collection scan: a Collection step followed by an
// ascending ST_DISTANCE sort and a limit is answered from the collection's grid of the member
// measured (Database::collection_grid), reading only the collection's documents near the
// point instead of scoring every member. Field filters before the sort
// are tested on the documents read, the neighbourhood widening until n members pass.
//
// The answer is exactly what the full sort would keep: the first n passing members by the
// field's vertex distance, members without one last, ties in member order. Where the grid cannot
// prove that answer (no spatial grid, boxes off the globe, fewer than n
// members with a distance, a NaN distance, a member listed twice) the shortcut declines and
// the Collection step carries on as without it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "exec/index_seed.h"
#include "query/step.h"

namespace qv {

class Database;

// `steps` are the steps after the Collection step; `rows_counted_by_runner` tells that Take
// counts result rows (DISTINCT, groups, aggregates), which no list of ids can answer.
std::optional<SeedResult> nearest_neighbour_seed(const Database& db, uint64_t collection_id,
                                                 std::span<const Step> steps,
                                                 bool rows_counted_by_runner);

// A Collection step followed by a spatial filter that keeps only the grid's candidates: the
// members among those candidates, in member order, instead of every member. The filter still
// runs over them (answered only when none is left), so its answer is the one it would give
// over the whole listing.
std::optional<SeedResult> spatial_candidate_seed(const Database& db, uint64_t collection_id,
                                                 std::span<const Step> steps);

}  // namespace qv
