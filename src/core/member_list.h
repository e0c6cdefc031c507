// The members of one collection: node ids in the order of their last put. Re-putting a
// document moves it to the end, so removal from the middle must stay cheap for large
// collections: a position index is built the first time a long list loses a member by
// remove, while forget lets a few removals wait and drops them all in one pass.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qv {

class MemberList {
 public:
  MemberList() = default;
  ~MemberList();
  MemberList(const MemberList& other);
  MemberList& operator=(const MemberList& other);
  MemberList(MemberList&& other) noexcept;
  MemberList& operator=(MemberList&& other) noexcept;

  // A number that changes with every change of the list, never repeating in the process:
  // facts about member order found under one stamp hold while it stays.
  uint64_t stamp() const { return stamp_; }

  void append(uint64_t id);
  // The first call on a long list builds its position index.
  bool contains(uint64_t id) const;
  // Removes every occurrence of `id`; true when there was one.
  bool remove(uint64_t id);
  // Removes every occurrence of `id` as remove does, without telling whether there was one.
  // A long list without its position index only notes the id: the noted ids leave in one
  // pass over the list when it is next read (or when many are noted), so a few removals
  // from a large list build no index and make no pass each.
  void forget(uint64_t id);
  // Removes every occurrence of each id: one pass over the list when many go, so a large
  // removal neither builds the position index nor compacts it again and again.
  void remove_many(std::span<const uint64_t> ids);
  // Moves `ids` to the end in the order given: the list becomes what remove_many(ids) and
  // then an append of each id leave. Ids met in member order (a scan's order) move in one
  // pass over the list that builds no set of them; a list that this leaves as it was keeps
  // its stamp.
  void move_to_end(std::span<const uint64_t> ids);

  size_t size() const {
    settle_for_readers();
    const Index* ix = index();
    return ids_.size() - (ix ? ix->holes : 0);
  }
  // Answers without the pass that waiting removals need: the list keeps a position it
  // knows to stay while they wait.
  bool empty() const {
    if (unsettled_.load(std::memory_order_acquire)) return live_ == kNone;
    const Index* ix = index();
    return ids_.size() == (ix ? ix->holes : 0);
  }
  // Reserved room of the id list (tombstoned slots included), for the memory report.
  size_t capacity() const { return ids_.capacity(); }

  // The members in order.
  std::vector<uint64_t> to_vector() const;
  // The last `n` members in order (all of them when fewer), read from the end: what the
  // latest appends added costs them alone.
  std::vector<uint64_t> last(size_t n) const;
  // A number that orders members as the list does, so that a few of them can be put in
  // member order without listing all; none for an id that is not a member, or when an id
  // occurs twice. The first call on a long list builds its position index.
  std::optional<uint64_t> rank(uint64_t id) const;
  // Where a member stands, for put_back once a write has moved it: the slot of the held
  // list when `slot` is set (the list keeps a position index, and a removal leaves a
  // tombstone there), else the count of members before it.
  struct Place {
    uint64_t at = 0;
    bool slot = false;
  };
  // None for an id that is not a member, or that occurs twice. The first call on a long list
  // builds its position index.
  std::optional<Place> place_of(uint64_t id) const;
  // While held, a removal leaves its tombstone instead of compacting the list, so that the
  // slots place_of gave stay where they are. Holds nest.
  void hold_slots() { ++slot_holds_; }
  void release_slots() {
    if (slot_holds_ > 0) --slot_holds_;
  }
  // Puts `id`, no member now, back at `place`, which place_of gave before writes that are
  // since undone, latest first, up to the one that moved it away: each undone write left
  // the list as the write found it, so the place is exact. A slot needs the list held since
  // place_of; a slot that no longer holds the id's tombstone appends it instead.
  void put_back(uint64_t id, Place place);
  // Starts fetching the memory rank(id) will read; callers ranking many ids call it a few
  // ids ahead.
  void prefetch_rank(uint64_t id) const {
    if (const Index* ix = index()) ix->slot.prefetch(id);
  }
  // Visits members in order while f(id) returns true.
  template <class F>
  void for_each_while(F&& f) const {
    settle_for_readers();
    const Index* ix = index();
    if (ix == nullptr || ix->holes == 0) {
      for (uint64_t id : ids_) {
        if (!f(id)) return;
      }
      return;
    }
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (ix->dead[i]) continue;
      if (!f(ids_[i])) return;
    }
  }
  template <class F>
  void for_each(F&& f) const {
    settle_for_readers();
    const Index* ix = index();
    if (ix == nullptr || ix->holes == 0) {
      for (uint64_t id : ids_) f(id);
      return;
    }
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (!ix->dead[i]) f(ids_[i]);
    }
  }

 private:
  // Lists shorter than this are searched linearly; longer ones get an index on the first
  // removal.
  static constexpr size_t kIndexThreshold = 64;

  struct Index {
    absl::flat_hash_map<uint64_t, uint32_t> slot;  // id -> its (last) position
    std::vector<uint8_t> dead;                     // tombstones, parallel to ids_
    size_t holes = 0;
    bool may_repeat = false;  // an id was appended while present: fall back to scans
  };

  // The removals forget let wait. Their ids are not looked up when noted, so a noted id
  // may be no member at all; an id appended after it was noted stays.
  struct Pending {
    absl::flat_hash_map<uint64_t, size_t> before;  // id -> its occurrences below this go
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The index as readers see it: a reader that builds it publishes it whole (release) once
  // built, so another reader on another thread either finds none or all of it (acquire).
  const Index* index() const { return index_.load(std::memory_order_acquire); }
  // The index for writers, who have the list to themselves.
  Index* own_index() const { return index_.load(std::memory_order_relaxed); }
  // Publishes `ix` in place of the index held, which is freed: writers only, or a reader
  // under the readers' lock replacing none.
  void set_index(std::unique_ptr<Index> ix) const;

  // Builds the index from ids_; const because the index only mirrors the list.
  void build_index() const;
  // build_index for the const readers, which may run on several threads at once.
  // Returns the index it found or built.
  const Index* build_index_for_readers() const;
  void compact();
  // Drops the ids forget noted in one pass; const because it changes how the list is held,
  // not the members it holds or their order (the stamp stays).
  void settle() const;
  // settle for the const readers: the first that finds removals waiting makes the pass
  // while the others wait for it.
  void settle_for_readers() const {
    if (unsettled_.load(std::memory_order_acquire)) settle_locked();
  }
  void settle_locked() const;

  mutable std::vector<uint64_t> ids_;
  // Owned: freed by set_index and the destructor.
  mutable std::atomic<Index*> index_{nullptr};
  mutable std::unique_ptr<Pending> pending_;
  mutable std::atomic<bool> unsettled_{false};
  // While removals wait: a position whose member stays, every position before it going;
  // kNone when none stays. Only writers change it, and a pass keeps its answer to empty().
  size_t live_ = 0;
  // A reader had to make the pass: reads come between removals, and a pass per read would
  // cost more than the position index, which the next removal builds instead.
  mutable bool wants_index_ = false;
  uint32_t slot_holds_ = 0;
  uint64_t stamp_ = next_stamp();
  // The rest of the block of stamps this list took: [stamp_next_, stamp_end_). A list hands
  // out stamps from a block of its own, so that a change takes no locked add on the shared
  // counter: a locked add waits for every store before it, and in a batch of puts those are
  // the misses of the tables each put writes.
  uint64_t stamp_next_ = 0;
  uint64_t stamp_end_ = 0;

  // A stamp no list had before (blocks of stamps are taken from the same counter).
  static uint64_t next_stamp(uint64_t count = 1);
  void restamp() {
    if (stamp_next_ == stamp_end_) {
      stamp_next_ = next_stamp(kStampBlock);
      stamp_end_ = stamp_next_ + kStampBlock;
    }
    stamp_ = stamp_next_++;
  }
  static constexpr uint64_t kStampBlock = 1024;
};

}  // namespace qv
