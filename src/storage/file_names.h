// The rule for names that come from outside (field names) and become part of a data file's
// name: they are refused, before anything is logged, when the file could not be created or
// would land outside the database directory.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

// The longest file name the file systems we run on accept (NAME_MAX).
inline constexpr size_t kMaxFileNameLen = 255;

// Throws IoError (InvalidInput) "invalid {what} {name:?}: {reason}" when the name is empty,
// holds '/' or NUL, is "." or "..", or is longer than max_len bytes.
void check_file_name_part(std::string_view what, std::string_view name, size_t max_len);

}  // namespace qv
