/*
 * Refuses a name that cannot serve as part of a file name, and reports the first rule it breaks in
 * an error message.
 */
#include "storage/file_names.h"

#include <fmt/format.h>

#include "common/errors.h"

namespace qv {

void check_file_name_part(std::string_view what, std::string_view name, size_t max_len) {
  const char* reason = nullptr;
  if (name.empty()) {
    reason = "it is empty";
  } else if (name.find('/') != std::string_view::npos) {
    reason = "it contains '/'";
  } else if (name.find('\0') != std::string_view::npos) {
    reason = "it contains a NUL character";
  } else if (name == "." || name == "..") {
    reason = "it names a directory";
  } else if (name.size() > max_len) {
    reason = "it is too long for a file name";
  }
  if (reason == nullptr) return;
  // NUL would cut the message short where it is shown as a C string.
  std::string shown(name.substr(0, 64));
  for (char& c : shown) {
    if (c == '\0') c = '?';
  }
  throw IoError(IoErrorKind::InvalidInput, fmt::format("invalid {} \"{}{}\": {}", what, shown,
                                                       name.size() > 64 ? "..." : "", reason));
}

}  // namespace qv
