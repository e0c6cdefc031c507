// The hashes of texts met once, for caches that keep a text only from its second sighting
// on: a stream of texts that never come again (their values written into each) then copies
// nothing. Bounded: past `limit` hashes it starts again.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstddef>

namespace qv {

class MetOnce {
 public:
  explicit MetOnce(size_t limit) : limit_(limit) {}

  // Whether `hash` was met before; a first sighting is noted, a second forgets it, since the
  // caller keeps the text from then on.
  bool again(size_t hash) {
    if (seen_.insert(hash).second) {
      if (seen_.size() > limit_) {
        seen_.clear();
        seen_.insert(hash);
      }
      return false;
    }
    seen_.erase(hash);
    return true;
  }

 private:
  size_t limit_;
  absl::flat_hash_set<size_t> seen_;
};

}  // namespace qv
