// The Abseil of the system packages has its own string_view type; the string-keyed hash
// maps look up std::string_view keys through this conversion, without a copy.
#pragma once

#include <absl/strings/string_view.h>

#include <string_view>

namespace qv {

inline absl::string_view absl_view(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace qv
