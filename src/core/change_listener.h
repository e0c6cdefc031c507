// Change notification: what a batch of writes touched, handed to registered listeners
// once the writes are done (never in the middle of a bulk scope or a transaction).
#pragma once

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

// Appends `s` unless the list already holds it.
void push_unique_string(std::vector<std::string>& list, std::string_view s);

}  // namespace qv
