/*
 * Collects distinct texts in first-added order; the hash set only mirrors a long list, so both are
 * emptied together.
 */
#include "core/change_listener.h"

#include <algorithm>
#include <utility>

#include "core/absl_string.h"

namespace qv {

void PendingNames::push(std::string_view s) {
  if (names_.size() < kScanLimit) {
    if (std::find(names_.begin(), names_.end(), s) == names_.end()) names_.emplace_back(s);
    return;
  }
  // The first push that finds 16 names copies them in; after that both grow together.
  if (seen_.empty()) seen_.insert(names_.begin(), names_.end());
  if (seen_.contains(absl_view(s))) return;
  seen_.emplace(s);
  names_.emplace_back(s);
}

void PendingNames::clear() {
  names_.clear();
  seen_.clear();
}

std::vector<std::string> PendingNames::take() {
  std::vector<std::string> out = std::move(names_);
  // A moved-from vector has unspecified contents, so it is cleared explicitly.
  names_.clear();
  seen_.clear();
  return out;
}

}  // namespace qv
