// A stable merge sort for the query engine's orders. Several of those orders are not strict
// weak orders (values of different kinds compare Equal, NaN is unordered), and std::sort or
// std::stable_sort with such a comparator is undefined behaviour. This sort only ever asks
// "does the right element come strictly before the left one?", keeps equal elements in
// input order, and for any comparator whatsoever returns a permutation of its input after
// O(n log n) comparisons.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

namespace merge_sort_detail {
template <typename R>
bool after(R r) {
  if constexpr (std::is_enum_v<R>) {
    return static_cast<int>(r) > 0;
  } else {
    return r > 0;
  }
}
}  // namespace merge_sort_detail

// `order(a, b)` is a three-way comparison whose result compares with 0 (an Ordering, an
// int, std::weak_ordering, ...); an element moves ahead of an earlier one only when
// order(earlier, later) is greater than 0.
template <typename T, typename Order>
void stable_merge_sort(std::span<T> items, Order order) {
  const size_t n = items.size();
  if (n < 2) return;
  // Short runs by insertion sort: each element moves left past strictly greater ones.
  constexpr size_t kRun = 16;
  for (size_t lo = 0; lo < n; lo += kRun) {
    size_t hi = std::min(n, lo + kRun);
    for (size_t i = lo + 1; i < hi; ++i) {
      size_t j = i;
      while (j > lo && merge_sort_detail::after(order(items[j - 1], items[j]))) {
        std::swap(items[j - 1], items[j]);
        --j;
      }
    }
  }
  std::vector<T> buffer;
  buffer.reserve(n);
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo + width < n; lo += 2 * width) {
      size_t mid = lo + width;
      size_t hi = std::min(n, lo + 2 * width);
      buffer.clear();
      size_t i = lo;
      size_t j = mid;
      while (i < mid && j < hi) {
        // Take from the right only when it is strictly ahead: equal elements keep their order.
        if (merge_sort_detail::after(order(items[i], items[j]))) {
          buffer.push_back(std::move(items[j++]));
        } else {
          buffer.push_back(std::move(items[i++]));
        }
      }
      while (i < mid) buffer.push_back(std::move(items[i++]));
      while (j < hi) buffer.push_back(std::move(items[j++]));
      std::move(buffer.begin(), buffer.end(), items.begin() + static_cast<std::ptrdiff_t>(lo));
    }
  }
}

template <typename T, typename Order>
void stable_merge_sort(std::vector<T>& items, Order order) {
  stable_merge_sort(std::span<T>(items), order);
}

}  // namespace qv
