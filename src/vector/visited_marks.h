// The visited set of a search over densely numbered nodes: one mark per node, stamped with the
// search's epoch, so starting a search costs no clearing. Used by the parallel build (one per
// worker) and by the search index (one per thread).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv {

struct VisitedMarks {
  std::vector<uint16_t> marks;
  uint16_t epoch = 0;

  // Begins a search over nodes 0 .. n-1. Marks left by earlier searches, of this graph or of
  // another, carry older epochs and so never count as visited.
  void start(size_t n) {
    if (marks.size() < n) {
      // A live graph gains a slot per insertion: growing by half at a time keeps each
      // insertion's searches from clearing a fresh array the size of the graph.
      marks.assign(std::max(n, marks.size() + marks.size() / 2), 0);
      epoch = 0;
    }
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 1;
    }
  }
  // True the first time `i` is met in this search.
  bool visit(uint32_t i) {
    if (marks[i] == epoch) return false;
    marks[i] = epoch;
    return true;
  }
  // Whether `i` was met in the current search.
  bool seen(uint32_t i) const { return i < marks.size() && marks[i] == epoch; }
};

}  // namespace qv

namespace qv {

// The visited set of a search over sparse node ids (the graph of a live field): an
// open-addressed table whose slots are stamped with the search's epoch, so that starting a
// search costs no clearing and no allocation once the table has grown to the searches' size.
// One per thread, reused by every search of it.
class VisitedIds {
 public:
  void start() {
    if (++epoch_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      epoch_ = 1;
    }
    count_ = 0;
    if (keys_.empty()) resize(1024);
  }
  // True the first time `id` is met in this search.
  bool visit(uint64_t id) {
    if (2 * (count_ + 1) > keys_.size()) grow();
    for (size_t i = slot(id);; i = (i + 1) & mask_) {
      if (stamps_[i] != epoch_) {
        stamps_[i] = epoch_;
        keys_[i] = id;
        ++count_;
        return true;
      }
      if (keys_[i] == id) return false;
    }
  }
  void prefetch(uint64_t id) const {
    const size_t i = slot(id);
    __builtin_prefetch(&stamps_[i]);
    __builtin_prefetch(&keys_[i]);
  }

 private:
  size_t slot(uint64_t id) const {
    return static_cast<size_t>((id * 0x9e3779b97f4a7c15ULL) >> 20) & mask_;
  }
  void resize(size_t n) {
    keys_.assign(n, 0);
    stamps_.assign(n, 0);
    mask_ = n - 1;
  }
  // Twice the slots, the current search's ids placed again.
  void grow() {
    std::vector<uint64_t> held;
    held.reserve(count_);
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (stamps_[i] == epoch_) held.push_back(keys_[i]);
    }
    resize(std::max<size_t>(1024, keys_.size() * 2));
    epoch_ = 1;
    count_ = 0;
    for (uint64_t id : held) visit(id);
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> stamps_;
  uint32_t epoch_ = 0;
  size_t count_ = 0;
  size_t mask_ = 0;
};

}  // namespace qv
