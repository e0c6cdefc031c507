// The members of one collection: node ids in the order of their last put. Re-putting a
// document moves it to the end, so removal from the middle must stay cheap for large
// collections; a position index is built the first time a long list loses a member.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qv {

class MemberList {
 public:
  MemberList() = default;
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
  // Removes every occurrence of each id: one pass over the list when many go, so a large
  // removal neither builds the position index nor compacts it again and again.
  void remove_many(std::span<const uint64_t> ids);

  size_t size() const { return ids_.size() - (index_ ? index_->holes : 0); }
  bool empty() const { return size() == 0; }
  // Reserved room of the id list (tombstoned slots included), for the memory report.
  size_t capacity() const { return ids_.capacity(); }

  // The members in order.
  std::vector<uint64_t> to_vector() const;
  // A number that orders members as the list does, so that a few of them can be put in
  // member order without listing all; none for an id that is not a member, or when an id
  // occurs twice. The first call on a long list builds its position index.
  std::optional<uint64_t> rank(uint64_t id) const;
  // Starts fetching the memory rank(id) will read; callers ranking many ids call it a few
  // ids ahead.
  void prefetch_rank(uint64_t id) const {
    if (index_) index_->slot.prefetch(id);
  }
  // Visits members in order while f(id) returns true.
  template <class F>
  void for_each_while(F&& f) const {
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (index_ && index_->holes != 0 && index_->dead[i]) continue;
      if (!f(ids_[i])) return;
    }
  }
  template <class F>
  void for_each(F&& f) const {
    if (!index_ || index_->holes == 0) {
      for (uint64_t id : ids_) f(id);
      return;
    }
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (!index_->dead[i]) f(ids_[i]);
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

  // Builds the index from ids_; const because the index only mirrors the list.
  void build_index() const;
  // build_index for the const readers, which may run on several threads at once.
  void build_index_for_readers() const;
  void compact();

  std::vector<uint64_t> ids_;
  mutable std::unique_ptr<Index> index_;
  uint64_t stamp_ = next_stamp();

  static uint64_t next_stamp();
};

}  // namespace qv
