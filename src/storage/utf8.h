// UTF-8 checks for the file decoders: texts read from data files are either refused when
// they are not valid UTF-8 (qvbin strings, field names) or read leniently (index keys).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qv {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> bytes);

// The text with each maximal ill-formed subsequence replaced by U+FFFD, as the Unicode
// standard recommends for conversion.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace qv
