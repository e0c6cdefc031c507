// The four vector metrics and the one distance each uses inside HNSW. Graph code is written
// against `metric_distance<M>`, a compile-time choice, so no search or build dispatches on the
// metric per comparison; `with_metric` turns a runtime metric into that choice once per call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "vector/distance.h"

namespace qv {

enum class Metric : uint8_t { Cosine = 0, L2 = 1, Dot = 2, L1 = 3 };

// The JSON form: the variant name.
std::string_view metric_name(Metric metric);
std::optional<Metric> metric_from_name(std::string_view name);
// The stored byte; none for a byte no variant has.
std::optional<Metric> metric_from_byte(uint8_t byte);

// Distance as used inside HNSW; smaller is nearer for every metric. `a` is the query or the
// candidate, `b` the stored or already selected vector.
template <Metric M>
inline float metric_distance(std::span<const float> a, std::span<const float> b) {
  if constexpr (M == Metric::Cosine) {
    return cosine_distance(a, b);
  } else if constexpr (M == Metric::L2) {
    return l2_distance_sq(a, b);
  } else if constexpr (M == Metric::Dot) {
    return -dot_product(a, b);
  } else {
    return l1_distance(a, b);
  }
}

// out[j] = metric_distance<M>(a, bs[j]) for every j, through the batch kernels where there
// are any; the values are exactly the single-pair ones.
template <Metric M>
inline void metric_distances(std::span<const float> a, std::span<const std::span<const float>> bs,
                             float* out) {
  if constexpr (M == Metric::Cosine) {
    cosine_distance_many(a, bs, out);
  } else if constexpr (M == Metric::L2) {
    l2_distance_sq_many(a, bs, out);
  } else if constexpr (M == Metric::Dot) {
    dot_product_many(a, bs, out);
    for (size_t j = 0; j < bs.size(); ++j) out[j] = -out[j];
  } else {
    for (size_t j = 0; j < bs.size(); ++j) out[j] = l1_distance(a, bs[j]);
  }
}

float metric_distance(Metric metric, std::span<const float> a, std::span<const float> b);

template <Metric M>
using MetricTag = std::integral_constant<Metric, M>;

// Calls f(MetricTag<M>{}) for the runtime metric, so that f can instantiate per-metric code.
template <typename F>
decltype(auto) with_metric(Metric metric, F&& f) {
  switch (metric) {
    case Metric::L2:
      return f(MetricTag<Metric::L2>{});
    case Metric::Dot:
      return f(MetricTag<Metric::Dot>{});
    case Metric::L1:
      return f(MetricTag<Metric::L1>{});
    case Metric::Cosine:
      break;
  }
  return f(MetricTag<Metric::Cosine>{});
}

}  // namespace qv
