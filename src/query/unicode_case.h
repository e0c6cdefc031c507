// Unicode helpers of the scalar functions and of LIKE: full case mapping (one character may
// become several), the White_Space property, and character counts. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Full Unicode lower-case mapping (the same mapping the text indexes use).
std::string to_lower_full(std::string_view text);
// Full Unicode upper-case mapping: the sharp s becomes SS.
std::string to_upper_full(std::string_view text);

// The White_Space property: tab, line feed, vertical tab, form feed, carriage return, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without White_Space characters at its start and/or its end.
std::string_view trim_white_space(std::string_view text, bool start = true, bool end = true);

// The number of Unicode scalar values.
size_t char_count(std::string_view text);

// The byte offset of character number `n` (0-based), or the text's size when it has fewer.
size_t char_offset(std::string_view text, size_t n);

}  // namespace qv
