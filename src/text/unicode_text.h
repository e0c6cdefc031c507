// Unicode pieces shared by the text indexes and the query's scalar functions: full case
// mapping, UTF-8 stepping and the alphanumeric test of the BM25 tokenizer. Texts are UTF-8
// throughout; the case and character-class data come from ICU's Unicode tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Full Unicode lower-case mapping of a whole text: one character may become several, and a
// capital sigma at the end of a word becomes the final small sigma. Bytes that are not
// well-formed UTF-8 are copied unchanged.
std::string unicode_lowercase(std::string_view text);
// The full upper-case mapping, likewise: the sharp s becomes SS.
std::string unicode_uppercase(std::string_view text);

// Decodes the character at text[pos] and returns its length in bytes (1 to 4). A byte that
// does not start a well-formed sequence decodes as U+FFFD with length 1.
size_t utf8_decode(std::string_view text, size_t pos, char32_t& out);

// Alphabetic, or a number of general category Nd, Nl or No.
bool is_unicode_alphanumeric(char32_t c);

}  // namespace qv
