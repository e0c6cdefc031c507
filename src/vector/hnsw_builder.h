// Whole-field HNSW builds. The serial build inserts a field's vectors one by one with the live
// insertion procedure; the parallel build numbers the vectors, keeps them in one array and, from
// kParallelThreshold vectors on, inserts them concurrently on the process-wide TBB pool with one
// reader-writer lock per node; the searches copy level-0 lists without it, checking a version
// word that every write moves on. A pool of one thread (a process held to one core) inserts
// them one after another without locks. Below that threshold it runs in rounds, on the pool
// once a round is large enough to fill it, whose outcome does not depend on the threads, so a
// small field's graph is the same on every build.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vector/hnsw_graph.h"
#include "vector/large_page_arrays.h"
#include "vector/metric.h"
#include "vector/vector_map.h"

namespace qv {

// The build input of one field: ids in the order given and their vectors in one array. The
// dimension is the length of the first non-empty vector; a vector of another length is skipped
// (counted in `skipped`), since the build finds vector i by position. When every vector is
// empty, all are kept with dimension 0.
class FlatVectors {
 public:
  // Room for `count` vectors, taken once the dimension is known: the values then grow in place
  // instead of being copied over at each doubling.
  void reserve(size_t count) { expected_ = count; }
  void add(uint64_t id, std::span<const float> vector);

  size_t dim() const { return dim_; }
  size_t size() const { return ids_.size() + (dim_ == 0 ? pending_empty_.size() : 0); }
  size_t skipped() const { return skipped_ + (dim_ != 0 ? pending_empty_.size() : 0); }
  // Ids and values as the build reads them; takes the empty vectors met before the dimension
  // was known into account.
  std::vector<uint64_t> ids() const;
  std::span<const float> values() const { return values_; }
  // The values, taken out for a build that runs on them (build_hnsw_parallel below): the input
  // is left without any.
  LargePageArray<float> take_values() && { return std::move(values_); }

 private:
  std::vector<uint64_t> ids_;
  // On large pages, as the build reads them: a build that takes them copies nothing.
  LargePageArray<float> values_;
  std::vector<uint64_t> pending_empty_;
  size_t dim_ = 0;
  size_t skipped_ = 0;
  size_t expected_ = 0;
};

struct HnswBuilder {
  static constexpr uint64_t kSerialM = 16;
  static constexpr uint64_t kSerialEfConstruction = 200;
  static constexpr size_t kParallelThreshold = 4000;

  // Serial build over the build map, in the map's iteration order, with m 16 and
  // ef_construction 200. Vectors whose length differs from the first non-empty one met are
  // left out.
  template <Metric M>
  static HnswGraph build(const VectorMap& map);

  // A back-link that takes a neighbour's list past its bound re-chooses that list with the
  // selection heuristic, as live insertion does; cutting it to the nearest members instead
  // disconnects clustered data.
  //
  // Parallel build over `ids.size()` vectors of `dim` values each, vector i at values
  // [i*dim, (i+1)*dim). Inserts concurrently from kParallelThreshold vectors on; below that in
  // deterministic rounds (the same graph for the same input). An m below 2 is
  // raised to 2. Should `vectors` hold fewer than ids.size()*dim values, only the ids whose
  // vectors are complete are built.
  //
  // With `store_generation`, the graph comes with its dense form (hnsw_search_index.h) made
  // from the build's own arrays, in step with a store of that generation that holds these
  // vectors for these ids, and with the records of its level-0 lists that the selection
  // heuristic made (ListPicks, hnsw_graph.h): the first live insertion then neither makes the
  // dense form from the graph nor chooses those lists again from scratch.
  template <Metric M>
  static HnswGraph build_parallel(std::span<const float> vectors, size_t dim,
                                  std::span<const uint64_t> ids, uint64_t m,
                                  uint64_t ef_construction,
                                  std::optional<uint64_t> store_generation = std::nullopt);
  // The same on vectors it takes: the build reads them where they are and the dense form keeps
  // them, where the form above copies them first.
  template <Metric M>
  static HnswGraph build_parallel(LargePageArray<float>&& vectors, size_t dim,
                                  std::span<const uint64_t> ids, uint64_t m,
                                  uint64_t ef_construction,
                                  std::optional<uint64_t> store_generation = std::nullopt);
};

// The same builds with the metric chosen at run time.
HnswGraph build_hnsw_serial(Metric metric, const VectorMap& map);
HnswGraph build_hnsw_parallel(Metric metric, std::span<const float> vectors, size_t dim,
                              std::span<const uint64_t> ids, uint64_t m, uint64_t ef_construction,
                              std::optional<uint64_t> store_generation = std::nullopt);
inline HnswGraph build_hnsw_parallel(Metric metric, const FlatVectors& input, uint64_t m,
                                     uint64_t ef_construction,
                                     std::optional<uint64_t> store_generation = std::nullopt) {
  const std::vector<uint64_t> ids = input.ids();
  return build_hnsw_parallel(metric, input.values(), input.dim(), ids, m, ef_construction,
                             store_generation);
}
// The same on the input's values, which the build takes.
HnswGraph build_hnsw_parallel(Metric metric, FlatVectors&& input, uint64_t m,
                              uint64_t ef_construction,
                              std::optional<uint64_t> store_generation = std::nullopt);

// The core (Database::rebuild_hnsw_index) feeds a field's stored vectors into FlatVectors,
// calls the parallel build with the store's generation and then repair_reachability
// (hnsw_repair.h), which works in the dense form the build handed over.

}  // namespace qv
