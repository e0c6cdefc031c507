// Filters that stop early: a run of field filters followed (past the runner's own steps) by
// a Skip and Take that count documents needs only the first ids that pass. Those ids are
// tested in order, in growing chunks, until enough pass; each field filter keeps or drops a
// document by itself, so they are the ids a run over the whole set would have kept first.
// The step executor asks here before it lists a collection's members for such a run (where
// an index would gather every id of its answer to keep a few) and before it runs such
// filters over a working set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "exec/index_seed.h"

namespace qv {

struct StepRun;

// The first members of `collection_id` that pass the run of filters right after the
// Collection step at `pos`, when a documents bound follows the run and reading documents in
// member order costs less than the filters' indexes would; none otherwise. Positions in
// `answered` count from the step after `pos`, as every seed's do.
std::optional<SeedResult> bounded_filter_seed(const StepRun& run, size_t pos,
                                              uint64_t collection_id);

// Runs the filters from `pos` on over the working set this way when a documents bound
// follows them: true when it did, their positions then noted as answered.
bool run_bounded_filters(StepRun& run, size_t pos);

}  // namespace qv
