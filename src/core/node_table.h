// The node table: node id -> Node, a flat hash map on large pages that also counts the
// chances it gave anyone to change an entry, and remembers which entries the latest of them
// were for. Readers that keep something derived from the table across queries (a scan's
// payload locations in member order) keep it while that count holds, or mend the few entries
// the table names as changed since, so no writer has to know about them.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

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
      : Map(std::move(other)),
        stamp_(other.stamp_.load(std::memory_order_relaxed) + 1),
        logged_after_(stamp()) {
    other.touch();
    other.forget_slots();
  }
  NodeTable& operator=(NodeTable&& other) noexcept {
    uint64_t after = std::max(stamp(), other.stamp()) + 1;
    forget_slots();
    other.forget_slots();
    Map::operator=(std::move(other));
    stamp_.store(after, std::memory_order_relaxed);
    other.stamp_.store(after, std::memory_order_relaxed);
    logged_after_ = after;
    other.logged_after_ = after;
    return *this;
  }
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // Grows with every non-const access below (a lookup that could be written through
  // included): equal stamps at two times mean no entry changed between them. Writers hold
  // the database exclusively, so a reader under the shared borrow sees it settled.
  uint64_t stamp() const { return stamp_.load(std::memory_order_relaxed); }
  // The ids of the entries that may have changed since the stamp was `since` (an id may come
  // more than once), when the table still knows them: a few changes, each through an access
  // to one entry. False when it cannot tell; `out` is then unspecified.
  bool changed_since(uint64_t since, std::vector<uint64_t>& out) const {
    const uint64_t now = stamp();
    out.clear();
    // The span check alone keeps a slot from being read for two stamps.
    if (since < logged_after_ || since > now || now - since > kLogged) return false;
    for (uint64_t s = since + 1; s <= now; ++s) out.push_back(log_[s % kLogged]);
    return true;
  }

  // Reading.
  using Map::capacity;
  using Map::cbegin;
  using Map::cend;
  using Map::contains;
  using Map::count;
  using Map::empty;
  using Map::prefetch;
  using Map::size;

  // For writers about to add many entries at random places (a batch of puts): starts
  // fetching, for writing, the slots a new entry for `id` most likely takes. The table's own
  // prefetch fetches the control bytes of the id's probe and the first line of the group's
  // first slot, while a new entry takes the group's first free slot, often a later one, and
  // spans two lines. A hint only: where the slots cannot be located (an empty table), the
  // table's own prefetch.
  void prefetch_new(uint64_t id) const {
    Map::prefetch(id);
    const char* slot = probe_slot(id);
    if (slot == nullptr) return;
    const size_t cap = Map::capacity();
    const size_t first = static_cast<size_t>(slot - located_slots_) / sizeof(value_type);
    for (size_t k = 0; k < kNewSlotsFetched; ++k) {
      const char* s = located_slots_ + ((first + k) & cap) * sizeof(value_type);
      __builtin_prefetch(s, 1);
      __builtin_prefetch(s + sizeof(value_type) - 1, 1);
    }
  }
  // The first slot of `id`'s probe, where a lookup of it begins; null where the table cannot
  // tell (it is empty). Writers only: the slots' place is remembered.
  const char* probe_slot(uint64_t id) const {
    if (located_capacity_ != Map::capacity()) locate_slots();
    if (located_slots_ == nullptr) return nullptr;
    namespace ci = absl::container_internal;
    const size_t offset = ci::H1(Map::hash_function()(id), located_ctrl_) & Map::capacity();
    return located_slots_ + offset * sizeof(value_type);
  }
  const_iterator find(uint64_t id) const { return Map::find(id); }
  const Node& at(uint64_t id) const { return Map::at(id); }
  const_iterator begin() const { return Map::begin(); }
  const_iterator end() const { return Map::end(); }

  // Writing (or a handle to write through): each counts, and names the one entry it is for
  // where there is one. A handle to one entry must not be used to reach another.
  iterator find(uint64_t id) {
    touch(id);
    return Map::find(id);
  }
  Node& at(uint64_t id) {
    touch(id);
    return Map::at(id);
  }
  Node& operator[](uint64_t id) {
    touch(id);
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
  template <class M>
  auto insert_or_assign(uint64_t id, M&& m) {
    touch(id);
    return Map::insert_or_assign(id, std::forward<M>(m));
  }
  template <class... A>
  auto emplace(A&&... a) {
    touch();
    return Map::emplace(std::forward<A>(a)...);
  }
  template <class... A>
  auto try_emplace(uint64_t id, A&&... a) {
    touch(id);
    return Map::try_emplace(id, std::forward<A>(a)...);
  }
  size_t erase(uint64_t id) {
    touch(id);
    return Map::erase(id);
  }
  void erase(const_iterator it) {
    touch(it->first);
    Map::erase(it);
  }
  void erase(iterator it) {
    touch(it->first);
    Map::erase(it);
  }
  void clear() {
    touch();
    forget_slots();
    Map::clear();
  }
  // For writers that reach entries through const lookups on many threads at once (a count
  // bumped from two threads loses changes): names the entries written through them, after
  // the threads are done and before any reader can look.
  void note_changed(std::span<const uint64_t> ids) {
    if (ids.size() > kLogged) {
      touch();
      return;
    }
    for (uint64_t id : ids) touch(id);
  }
  // Move entries, change none.
  void rehash(size_t n) {
    forget_slots();
    Map::rehash(n);
  }
  void reserve(size_t n) {
    forget_slots();
    Map::reserve(n);
  }

 private:
  // The slots prefetch_new fetches for a new entry: the first free slot of a group lies
  // within the first three at the loads the table keeps, mostly.
  static constexpr size_t kNewSlotsFetched = 3;
  static_assert(sizeof(typename Map::slot_type) == sizeof(value_type));
  static constexpr size_t kUnlocated = static_cast<size_t>(-1);

  // Finds where the table's slots and control bytes lie, from an entry it holds: its index
  // (a find that tells it) and its address. The control bytes precede the slots, padded to
  // the slots' alignment; the probe's start mixes in their address.
  void locate_slots() const {
    namespace ci = absl::container_internal;
    located_slots_ = nullptr;
    located_ctrl_ = nullptr;
    located_capacity_ = kUnlocated;
    if (Map::empty()) return;
    auto& self = const_cast<NodeTable&>(*this);
    const uint64_t known = Map::begin()->first;
    const auto [index, fresh] = self.Map::find_or_prepare_insert(known);
    if (fresh) return;  // cannot be: the id is held
    const size_t cap = Map::capacity();
    located_slots_ = reinterpret_cast<const char*>(&*self.Map::iterator_at(index)) -
                     index * sizeof(value_type);
    located_ctrl_ = reinterpret_cast<const ci::ctrl_t*>(
        located_slots_ - ci::SlotOffset(cap, alignof(value_type)));
    located_capacity_ = cap;
  }
  // The slots may move: located again when next asked.
  void forget_slots() { located_capacity_ = kUnlocated; }

  mutable const char* located_slots_ = nullptr;
  mutable const absl::container_internal::ctrl_t* located_ctrl_ = nullptr;
  mutable size_t located_capacity_ = kUnlocated;

  // The last kLogged changes' ids, each at its stamp modulo kLogged: a few puts' worth, for
  // 2 KiB a table.
  static constexpr uint64_t kLogged = 256;

  // A change of any entry or of many: what changed before it is no longer known.
  void touch() {
    const uint64_t now = bump();
    logged_after_ = now;
  }
  void touch(uint64_t id) {
    const uint64_t now = bump();
    log_[now % kLogged] = id;
    if (now - logged_after_ > kLogged) logged_after_ = now - kLogged;
  }

  // A plain load and store, not a locked add: writers are exclusive, and a locked add would
  // wait for every store before it, the misses of a removal's table edits among them.
  uint64_t bump() {
    const uint64_t now = stamp_.load(std::memory_order_relaxed) + 1;
    stamp_.store(now, std::memory_order_relaxed);
    return now;
  }

  std::atomic<uint64_t> stamp_{0};
  // Every change with a stamp above this one is in log_.
  uint64_t logged_after_ = 0;
  std::array<uint64_t, kLogged> log_{};
};

}  // namespace qv
