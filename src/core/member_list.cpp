#include "core/member_list.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>

namespace qv {

namespace {

// Readers share a list (the queries of several threads, the morsels of one query): what a
// reader builds or settles on it, it does under this lock.
std::mutex& readers_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

uint64_t MemberList::next_stamp(uint64_t count) {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(count, std::memory_order_relaxed) + 1;
}

MemberList::~MemberList() { delete own_index(); }

void MemberList::set_index(std::unique_ptr<Index> ix) const {
  delete index_.exchange(ix.release(), std::memory_order_acq_rel);
}

MemberList::MemberList(const MemberList& other) {
  other.settle_for_readers();
  ids_ = other.ids_;
  if (const Index* ix = other.index()) set_index(std::make_unique<Index>(*ix));
}

MemberList& MemberList::operator=(const MemberList& other) {
  if (this != &other) {
    other.settle_for_readers();
    settle();
    ids_ = other.ids_;
    const Index* ix = other.index();
    set_index(ix ? std::make_unique<Index>(*ix) : nullptr);
    restamp();
  }
  return *this;
}

// The emptied list gets a stamp of its own: no two lists share one.
MemberList::MemberList(MemberList&& other) noexcept
    : ids_(std::move(other.ids_)),
      index_(other.index_.exchange(nullptr, std::memory_order_acq_rel)),
      pending_(std::move(other.pending_)),
      unsettled_(other.unsettled_.exchange(false)),
      live_(other.live_),
      wants_index_(other.wants_index_),
      slot_holds_(other.slot_holds_),
      stamp_(other.stamp_) {
  other.ids_.clear();
  other.restamp();
}

MemberList& MemberList::operator=(MemberList&& other) noexcept {
  if (this != &other) {
    ids_ = std::move(other.ids_);
    set_index(std::unique_ptr<Index>(other.index_.exchange(nullptr, std::memory_order_acq_rel)));
    pending_ = std::move(other.pending_);
    unsettled_.store(other.unsettled_.exchange(false));
    live_ = other.live_;
    wants_index_ = other.wants_index_;
    slot_holds_ = other.slot_holds_;
    stamp_ = other.stamp_;
    other.ids_.clear();
    other.restamp();
  }
  return *this;
}

void MemberList::append(uint64_t id) {
  ids_.push_back(id);
  restamp();
  // Removals noted before cover positions before this one: the new member stays.
  if (pending_ && live_ == kNone) live_ = ids_.size() - 1;
  Index* ix = own_index();
  if (ix == nullptr) return;
  ix->dead.push_back(0);
  auto [it, inserted] = ix->slot.try_emplace(id, static_cast<uint32_t>(ids_.size() - 1));
  if (!inserted) {
    ix->may_repeat = true;
    it->second = static_cast<uint32_t>(ids_.size() - 1);
  }
}

bool MemberList::contains(uint64_t id) const {
  settle_for_readers();
  // A batch that re-puts documents asks once per row: a scan of a long list per question
  // would make the batch quadratic.
  const Index* ix = index();
  if (ix == nullptr && ids_.size() >= kIndexThreshold) ix = build_index_for_readers();
  if (ix != nullptr) return ix->slot.contains(id);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

void MemberList::build_index() const {
  // Built aside and published whole: a reader that finds the index finds all of it.
  auto ix = std::make_unique<Index>();
  ix->dead.assign(ids_.size(), 0);
  ix->slot.reserve(ids_.size());
  for (size_t i = 0; i < ids_.size(); ++i) {
    auto [it, inserted] = ix->slot.try_emplace(ids_[i], static_cast<uint32_t>(i));
    if (!inserted) {
      ix->may_repeat = true;
      it->second = static_cast<uint32_t>(i);
    }
  }
  set_index(std::move(ix));
}

const MemberList::Index* MemberList::build_index_for_readers() const {
  // The first reader that needs the index builds it while the others wait, and no one
  // builds it twice.
  std::lock_guard<std::mutex> hold(readers_lock());
  if (index() == nullptr) build_index();
  return index();
}

void MemberList::settle_locked() const {
  std::lock_guard<std::mutex> hold(readers_lock());
  if (pending_) wants_index_ = true;
  settle();
}

void MemberList::settle() const {
  if (!pending_) return;
  const auto& before = pending_->before;
  // Most members have no removal waiting: a bit per hash slot answers for them without a
  // lookup in the table.
  const size_t bits = std::bit_ceil(std::max<size_t>(512, before.size() * 16));
  const int shift = 64 - std::countr_zero(bits);
  std::vector<uint64_t> filter(bits / 64);
  auto slot = [shift](uint64_t id) { return (id * 0x9E3779B97F4A7C15ull) >> shift; };
  for (const auto& [id, cut] : before) {
    const uint64_t s = slot(id);
    filter[s >> 6] |= uint64_t{1} << (s & 63);
  }
  size_t out = 0;
  for (size_t i = 0; i < ids_.size(); ++i) {
    const uint64_t id = ids_[i];
    const uint64_t s = slot(id);
    if ((filter[s >> 6] >> (s & 63)) & 1) {
      auto it = before.find(id);
      if (it != before.end() && i < it->second) continue;
    }
    ids_[out++] = id;
  }
  ids_.resize(out);
  pending_.reset();
  unsettled_.store(false, std::memory_order_release);
}

void MemberList::compact() {
  const Index& ix = *own_index();
  size_t out = 0;
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (!ix.dead[i]) ids_[out++] = ids_[i];
  }
  ids_.resize(out);
  build_index();
}

bool MemberList::remove(uint64_t id) {
  restamp();
  settle();
  if (own_index() == nullptr) {
    if (ids_.size() < kIndexThreshold) return std::erase(ids_, id) > 0;
    build_index();
  }
  Index& ix = *own_index();
  auto it = ix.slot.find(id);
  if (it == ix.slot.end()) return false;
  if (ix.may_repeat) {
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] == id && !ix.dead[i]) {
        ix.dead[i] = 1;
        ++ix.holes;
      }
    }
  } else {
    ix.dead[it->second] = 1;
    ++ix.holes;
  }
  ix.slot.erase(it);
  if (slot_holds_ == 0 && ix.holes * 2 > ids_.size()) compact();
  return true;
}

std::optional<MemberList::Place> MemberList::place_of(uint64_t id) const {
  std::optional<uint64_t> at = rank(id);
  if (!at) return std::nullopt;
  // rank gives the slot when the list keeps its index, else the position in a list without
  // holes (nothing waits to leave it once rank has read it).
  return Place{*at, index() != nullptr};
}

void MemberList::put_back(uint64_t id, Place place) {
  restamp();
  settle();
  Index* held = own_index();
  if (place.slot) {
    if (held && place.at < ids_.size() && ids_[place.at] == id && held->dead[place.at]) {
      Index& ix = *held;
      ix.dead[place.at] = 0;
      --ix.holes;
      if (!ix.slot.try_emplace(id, static_cast<uint32_t>(place.at)).second) ix.may_repeat = true;
    } else {
      append(id);
    }
    return;
  }
  if (held == nullptr) {
    ids_.insert(ids_.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(place.at, ids_.size())), id);
    return;
  }
  // The list gained its index since: the place counts the members before it, tombstones
  // aside. Rare enough (a failed batch's undo) for a pass and a new index.
  size_t at = 0;
  for (uint64_t before = 0; at < ids_.size() && before < place.at; ++at) {
    if (!held->dead[at]) ++before;
  }
  ids_.insert(ids_.begin() + static_cast<ptrdiff_t>(at), id);
  held->dead.insert(held->dead.begin() + static_cast<ptrdiff_t>(at), 0);
  Index& ix = *held;
  ix.slot.clear();
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ix.dead[i]) continue;
    auto [it, inserted] = ix.slot.try_emplace(ids_[i], static_cast<uint32_t>(i));
    if (!inserted) {
      ix.may_repeat = true;
      it->second = static_cast<uint32_t>(i);
    }
  }
}

void MemberList::forget(uint64_t id) {
  if (own_index() != nullptr || ids_.size() < kIndexThreshold || wants_index_) {
    remove(id);
    return;
  }
  restamp();
  if (!pending_) {
    // No index: no holes, and the first position stays until a removal notes its id.
    pending_ = std::make_unique<Pending>();
    live_ = 0;
    unsettled_.store(true, std::memory_order_release);
  }
  Pending& p = *pending_;
  // Every occurrence so far goes; one appended later stays.
  p.before.insert_or_assign(id, ids_.size());
  if (live_ != kNone && ids_[live_] == id) {
    size_t at = live_ + 1;
    while (at < ids_.size()) {
      auto it = p.before.find(ids_[at]);
      if (it == p.before.end() || at >= it->second) break;
      ++at;
    }
    live_ = at < ids_.size() ? at : kNone;
  }
  // The pass costs one read of the list: many noted removals share it.
  if (p.before.size() * 8 > ids_.size()) settle();
}

void MemberList::remove_many(std::span<const uint64_t> ids) {
  // A few leaving an indexed list: each is a lookup and a tombstone. A few leaving a long
  // list without one wait for a pass they share with later removals.
  if (ids.size() * 16 < ids_.size()) {
    for (uint64_t id : ids) forget(id);
    return;
  }
  if (ids.empty()) return;
  restamp();
  settle();
  // A DELETE of every row hands over the members in their own order: the list empties
  // without a set of them.
  if (ids.size() == size()) {
    size_t matched = 0;
    for_each_while([&](uint64_t id) {
      if (ids[matched] != id) return false;
      ++matched;
      return true;
    });
    if (matched == ids.size()) {
      ids_.clear();
      set_index(nullptr);
      wants_index_ = false;
      return;
    }
  }
  absl::flat_hash_set<uint64_t> gone(ids.begin(), ids.end());
  const Index* ix = own_index();
  size_t out = 0;
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ix && ix->dead[i]) continue;
    if (!gone.contains(ids_[i])) ids_[out++] = ids_[i];
  }
  ids_.resize(out);
  // Built again by the next reader or removal that needs it; removals may wait again.
  set_index(nullptr);
  wants_index_ = false;
}

void MemberList::move_to_end(std::span<const uint64_t> ids) {
  if (ids.empty()) return;
  // A few moving: each removal waits for a pass shared with later ones, or is a lookup and
  // a tombstone in an indexed list. The removals already waiting keep waiting: a pass for
  // them here would make each small move (an UPDATE of one row) cost the whole list. The
  // list's length with them and its holes stands in for its size, which would settle them.
  if (ids.size() * 16 < ids_.size()) {
    remove_many(ids);
    for (uint64_t id : ids) append(id);
    return;
  }
  settle();
  const Index* ix = own_index();
  const bool holes = ix != nullptr && ix->holes != 0;
  // Every member, met in member order (an update of all rows): nothing moves.
  if (!holes && ids.size() == ids_.size() && std::equal(ids.begin(), ids.end(), ids_.begin())) {
    return;
  }
  // A kept member that is also moving (an id listed twice) must leave too: a bit per hash
  // slot clears most kept members, and the few it does not clear are looked up.
  const size_t bits = std::bit_ceil(std::max<size_t>(512, ids.size() * 32));
  const int shift = 64 - std::countr_zero(bits);
  std::vector<uint64_t> filter(bits / 64);
  auto slot = [shift](uint64_t id) { return (id * 0x9E3779B97F4A7C15ull) >> shift; };
  for (uint64_t id : ids) {
    const uint64_t s = slot(id);
    filter[s >> 6] |= uint64_t{1} << (s & 63);
  }
  // The moving ids met in member order, each once, and no kept member among them: one pass
  // drops them and they go to the end. The first pass only reads, so that a list where
  // that does not hold is still whole for the general road.
  size_t k = 0;
  bool kept_after_moved = false;
  std::vector<uint64_t> suspects;
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (holes && ix->dead[i]) continue;
    const uint64_t id = ids_[i];
    if (k < ids.size() && id == ids[k]) {
      ++k;
      continue;
    }
    kept_after_moved = kept_after_moved || k > 0;
    const uint64_t s = slot(id);
    if ((filter[s >> 6] >> (s & 63)) & 1) suspects.push_back(id);
  }
  bool in_order = k == ids.size();
  if (in_order && !suspects.empty()) {
    absl::flat_hash_set<uint64_t> kept(suspects.begin(), suspects.end());
    in_order = std::none_of(ids.begin(), ids.end(), [&](uint64_t id) { return kept.contains(id); });
  }
  // Every kept member stands before every moving one: the list stays as it is.
  if (in_order && !kept_after_moved) return;
  restamp();
  size_t out = 0;
  if (in_order) {
    k = 0;
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (holes && ix->dead[i]) continue;
      if (k < ids.size() && ids_[i] == ids[k]) {
        ++k;
        continue;
      }
      ids_[out++] = ids_[i];
    }
  } else {
    // Met in another order (a sort's, an index's), or a kept member is also moving: a set
    // of them says which stay.
    absl::flat_hash_set<uint64_t> gone(ids.begin(), ids.end());
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (holes && ix->dead[i]) continue;
      if (!gone.contains(ids_[i])) ids_[out++] = ids_[i];
    }
  }
  ids_.resize(out);
  ids_.insert(ids_.end(), ids.begin(), ids.end());
  // Built again by the next reader or removal that needs it.
  set_index(nullptr);
  wants_index_ = false;
}

std::optional<uint64_t> MemberList::rank(uint64_t id) const {
  settle_for_readers();
  const Index* ix = index();
  if (ix == nullptr) {
    if (ids_.size() < kIndexThreshold) {
      auto it = std::find(ids_.begin(), ids_.end(), id);
      if (it == ids_.end() || std::find(it + 1, ids_.end(), id) != ids_.end()) return std::nullopt;
      return static_cast<uint64_t>(it - ids_.begin());
    }
    ix = build_index_for_readers();
  }
  if (ix->may_repeat) return std::nullopt;
  auto it = ix->slot.find(id);
  if (it == ix->slot.end()) return std::nullopt;
  return it->second;
}

std::vector<uint64_t> MemberList::last(size_t n) const {
  settle_for_readers();
  const Index* ix = index();
  std::vector<uint64_t> out;
  for (size_t i = ids_.size(); i > 0 && out.size() < n; --i) {
    if (ix == nullptr || !ix->dead[i - 1]) out.push_back(ids_[i - 1]);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<uint64_t> MemberList::to_vector() const {
  settle_for_readers();
  const Index* ix = index();
  if (ix == nullptr || ix->holes == 0) return ids_;
  std::vector<uint64_t> out;
  out.reserve(size());
  for_each([&](uint64_t id) { out.push_back(id); });
  return out;
}

}  // namespace qv
