/*
 * Turns metrics into names and back, checks stored bytes, and routes a runtime metric to its
 * compile-time distance.
 */
#include "vector/metric.h"

namespace qv {

std::string_view metric_name(Metric metric) {
  switch (metric) {
    case Metric::Cosine:
      return "Cosine";
    case Metric::L2:
      return "L2";
    case Metric::Dot:
      return "Dot";
    case Metric::L1:
      return "L1";
  }
  return "Cosine";
}

std::optional<Metric> metric_from_name(std::string_view name) {
  // A metric missing from this list has a name that never parses; matching is case-sensitive.
  for (Metric m : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    if (metric_name(m) == name) return m;
  }
  return std::nullopt;
}

std::optional<Metric> metric_from_byte(uint8_t byte) {
  // 3 is L1, the highest enumerator, so a new metric must raise this bound.
  if (byte > 3) return std::nullopt;
  return static_cast<Metric>(byte);
}

float metric_distance(Metric metric, std::span<const float> a, std::span<const float> b) {
  return with_metric(metric, [&]<Metric M>(MetricTag<M>) { return metric_distance<M>(a, b); });
}

}  // namespace qv
