// Change notification: what a batch of writes touched, handed to registered listeners
// once the writes are done (never in the middle of a bulk scope or a transaction).
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The change lists taken out of the database, each text at most once.
struct ChangeSet {
  std::vector<std::string> collections;
  std::vector<std::string> slugs;
  std::vector<std::string> edge_types;
};

class ChangeListener {
 public:
  virtual ~ChangeListener() = default;
  virtual void on_change(const ChangeSet& changes) = 0;
};

// One pending change list: each text once, in the order first added. A bulk write adds a
// text per row, so past a few entries a hash set beside the list answers "already there?"
// (a scan of the list would make a batch of n rows cost n squared); short lists, such as
// the collections of a batch, are still scanned, which is cheaper than hashing.
class PendingNames {
 public:
  // Appends `s` unless the list already holds it.
  void push(std::string_view s);
  bool empty() const { return names_.empty(); }
  size_t size() const { return names_.size(); }
  const std::vector<std::string>& names() const { return names_; }
  // Empties the list and keeps its room.
  void clear();
  // Hands the list over and leaves this one empty.
  std::vector<std::string> take();
  friend bool operator==(const PendingNames& a, const std::vector<std::string>& b) {
    return a.names_ == b;
  }

 private:
  // Below this many entries a scan beats hashing, and the set stays empty.
  static constexpr size_t kScanLimit = 16;
  std::vector<std::string> names_;
  absl::flat_hash_set<std::string> seen_;  // every name, once names_ has passed kScanLimit
};

inline void push_unique_string(PendingNames& list, std::string_view s) { list.push(s); }

}  // namespace qv
