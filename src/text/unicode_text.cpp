#include "text/unicode_text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

namespace qv {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// ICU's case map object is not safe to share between threads; one per thread, root locale
// (no Turkish or Lithuanian tailoring).
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    if (U_FAILURE(err) || m == nullptr) throw std::runtime_error("unicode case map unavailable");
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return map.get();
}

bool all_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

enum class Casing { Lower, Upper };

// Appends the mapping of a chunk short enough for ICU's 32-bit lengths.
void map_case_chunk(std::string_view chunk, Casing casing, std::string& out) {
  UCaseMap* map = root_case_map();
  const bool lower = casing == Casing::Lower;
  const char* failed = lower ? "unicode lower-casing failed" : "unicode upper-casing failed";
  const size_t start = out.size();
  // Lower-casing rarely grows a text, upper-casing more often (the sharp s becomes SS);
  // retry once with the exact size when the guess is short.
  size_t capacity = lower ? chunk.size() + 16 : chunk.size() + chunk.size() / 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(start + capacity);
    UErrorCode err = U_ZERO_ERROR;
    auto* map_fn = lower ? ucasemap_utf8ToLower : ucasemap_utf8ToUpper;
    int32_t n = map_fn(map, out.data() + start, static_cast<int32_t>(capacity), chunk.data(),
                       static_cast<int32_t>(chunk.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      capacity = static_cast<size_t>(n);
      continue;
    }
    if (U_FAILURE(err)) {
      if (err == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
      throw std::runtime_error(failed);
    }
    out.resize(start + static_cast<size_t>(n));
    return;
  }
  throw std::runtime_error(failed);
}

std::string map_case(std::string_view text, Casing casing) {
  std::string out;
  if (all_ascii(text)) {
    out.assign(text);
    const char from = casing == Casing::Lower ? 'A' : 'a';
    const int shift = casing == Casing::Lower ? 'a' - 'A' : 'A' - 'a';
    for (char& c : out) {
      if (c >= from && c <= from + 25) c = static_cast<char>(c + shift);
    }
    return out;
  }
  out.reserve(text.size() + text.size() / 8);
  // ICU takes 32-bit lengths. The one context rule of the root mappings (final sigma) looks
  // only within a word, so a huge text is cut after a space, where no word continues.
  constexpr size_t kChunk = size_t{1} << 30;
  while (text.size() > kChunk) {
    size_t cut = text.rfind(' ', kChunk);
    if (cut == std::string_view::npos || cut == 0) {
      cut = kChunk;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    } else {
      ++cut;
    }
    map_case_chunk(text.substr(0, cut), casing, out);
    text.remove_prefix(cut);
  }
  map_case_chunk(text, casing, out);
  return out;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) { return map_case(text, Casing::Lower); }

std::string unicode_uppercase(std::string_view text) { return map_case(text, Casing::Upper); }

size_t utf8_decode(std::string_view text, size_t pos, char32_t& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const size_t left = text.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    out = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      out = c;
      return 3;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                 (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      out = c;
      return 4;
    }
  }
  out = 0xFFFD;
  return 1;
}

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp)) return true;
  const int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace qv
