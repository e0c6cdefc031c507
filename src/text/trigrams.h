// Trigrams of lower-cased text, shared by the GIN index and the trigram signature index: every
// window of three characters of a text padded with one space at each end, and the trigrams that
// any text matching a LIKE pattern must contain. A trigram is identified by the 32-bit FNV-1a
// hash of its UTF-8 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The trigrams of a document text, in order, repeats kept; none for fewer than 3 characters.
std::vector<std::string> text_trigrams(std::string_view text);

// The term ids of text_trigrams(text), appended to `out` in the same order.
void text_trigram_ids(std::string_view text, std::vector<uint32_t>& out);

// The trigrams that every text matching the LIKE (or ILIKE) pattern contains once lower-cased,
// in order, repeats kept. Only '%' is a wildcard. Empty when the pattern cannot narrow.
std::vector<std::string> like_pattern_trigrams(std::string_view pattern);

// The list without repeats, each trigram kept at its first position.
std::vector<std::string> dedupe_trigrams(const std::vector<std::string>& trigrams);

uint32_t trigram_term_id(std::string_view trigram);

}  // namespace qv
