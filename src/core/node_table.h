// The node table: node id -> Node, a flat hash map on large pages that also counts the
// chances it gave anyone to change an entry. Readers that keep something derived from the
// table across queries (a scan's payload locations in member order) keep it while that
// count holds, so no writer has to know about them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "core/large_page_allocator.h"
#include "core/node.h"

namespace qv {

class NodeTable : private LargePageHashMap<uint64_t, Node> {
  using Map = LargePageHashMap<uint64_t, Node>;

 public:
  using Map::const_iterator;
  using Map::iterator;
  using Map::key_type;
  using Map::mapped_type;
  using Map::value_type;

  NodeTable() = default;
  NodeTable(NodeTable&& other) noexcept
      : Map(std::move(other)), stamp_(other.stamp_.load(std::memory_order_relaxed) + 1) {
    other.touch();
  }
  NodeTable& operator=(NodeTable&& other) noexcept {
    uint64_t after = std::max(stamp(), other.stamp()) + 1;
    Map::operator=(std::move(other));
    stamp_.store(after, std::memory_order_relaxed);
    other.stamp_.store(after, std::memory_order_relaxed);
    return *this;
  }
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // Grows with every non-const access below (a lookup that could be written through
  // included): equal stamps at two times mean no entry changed between them. Writers hold
  // the database exclusively, so a reader under the shared borrow sees it settled.
  uint64_t stamp() const { return stamp_.load(std::memory_order_relaxed); }

  // Reading.
  using Map::capacity;
  using Map::cbegin;
  using Map::cend;
  using Map::contains;
  using Map::count;
  using Map::empty;
  using Map::prefetch;
  using Map::size;
  const_iterator find(uint64_t id) const { return Map::find(id); }
  const Node& at(uint64_t id) const { return Map::at(id); }
  const_iterator begin() const { return Map::begin(); }
  const_iterator end() const { return Map::end(); }

  // Writing (or a handle to write through): each counts.
  iterator find(uint64_t id) {
    touch();
    return Map::find(id);
  }
  Node& at(uint64_t id) {
    touch();
    return Map::at(id);
  }
  Node& operator[](uint64_t id) {
    touch();
    return Map::operator[](id);
  }
  iterator begin() {
    touch();
    return Map::begin();
  }
  iterator end() { return Map::end(); }
  template <class... A>
  auto insert(A&&... a) {
    touch();
    return Map::insert(std::forward<A>(a)...);
  }
  template <class... A>
  auto insert_or_assign(A&&... a) {
    touch();
    return Map::insert_or_assign(std::forward<A>(a)...);
  }
  template <class... A>
  auto emplace(A&&... a) {
    touch();
    return Map::emplace(std::forward<A>(a)...);
  }
  template <class... A>
  auto try_emplace(A&&... a) {
    touch();
    return Map::try_emplace(std::forward<A>(a)...);
  }
  template <class... A>
  auto erase(A&&... a) {
    touch();
    return Map::erase(std::forward<A>(a)...);
  }
  void clear() {
    touch();
    Map::clear();
  }
  // Moves entries, changes none.
  using Map::rehash;
  using Map::reserve;

 private:
  void touch() { stamp_.fetch_add(1, std::memory_order_relaxed); }

  std::atomic<uint64_t> stamp_{0};
};

}  // namespace qv
