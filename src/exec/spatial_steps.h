// The spatial steps of a pipeline: five tests of a document's own geometry (StDWithin,
// StContainsPoint, StWithin, StContains, StIntersects), the distance of a named field
// (StDistance) and the three measures of a named field (StLength, StPerimeter, StArea).
//
// Each step narrows the working set in order, duplicates kept; one that meets an empty set
// fills it first. With a spatial grid the grid only prunes: a document is kept exactly when
// the document test without a grid keeps it.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/step_run.h"
#include "geo/geo_columns.h"

namespace qv {

// Runs the step at `pos` when it is one of the nine spatial kinds; false for any other kind.
bool run_spatial_step(StepRun& run, size_t pos);

// The candidates, among the collection's documents, of a step that keeps only ids among them
// when its set is not empty: StDWithin, StWithin, StContains, StIntersects, and StDistance
// (from the collection's grid of the member it names). None without a spatial grid and for
// every other step, which may keep ids no grid lists. The same list the step's own narrowing
// uses over the collection's members.
std::optional<std::vector<uint64_t>> spatial_step_candidates(const Database& db, const Step& step,
                                                             uint64_t collection_id);

// Whether the document's geometry lies within `metres` of (lat, lon), as ST_DWITHIN decides it:
// a polygon by its edges (0 inside), any other geometry, or one of a single repeated position,
// by its nearest vertex, the distance ST_DISTANCE reports. The graph selects' ST_DWITHIN asks
// the same of a bound document. `geo`: the GEO columns of the document's table.
bool document_within_distance(const JsonValue& doc, double lat, double lon, double metres,
                              GeoColumns geo);

// An elapsed time in the largest of s, ms, µs and ns that fits, with that unit's fractional
// digits and no trailing zeros ("1.5ms", "250µs", "870ns").
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace qv
