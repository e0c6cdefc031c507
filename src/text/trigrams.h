// Trigrams of lower-cased text, shared by the GIN index and the trigram signature index: every
// window of three characters of a text padded with one space at each end, and the trigrams that
// any text matching a LIKE pattern must contain. A trigram is identified by the 32-bit FNV-1a
// hash of its UTF-8 bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fnv.h"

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

// The common case of text_trigram_ids without a copy: for plain ASCII text, lower-casing is
// byte by byte, so emit(id) is called for the id of every window of " " + lower(text) + " "
// in order, and true is returned. False, with nothing emitted, for any other text.
template <class Emit>
bool ascii_trigram_ids(std::string_view text, Emit&& emit) {
  if (!std::all_of(text.begin(), text.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return false;
  }
  if (text.size() < 3) return true;
  auto lower = [](char c) {
    return static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  };
  uint8_t a = ' ';
  uint8_t b = lower(text[0]);
  for (size_t i = 1; i <= text.size(); ++i) {
    uint8_t c = i < text.size() ? lower(text[i]) : static_cast<uint8_t>(' ');
    emit(((((kFnv1a32OffsetBasis ^ a) * kFnv1a32Prime) ^ b) * kFnv1a32Prime ^ c) * kFnv1a32Prime);
    a = b;
    b = c;
  }
  return true;
}

}  // namespace qv
