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
      marks.assign(n, 0);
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
};

}  // namespace qv
