/*
 * Maps case, trims and counts characters in UTF-8 text. Text with a byte of 0x80 or more goes
 * whole to the Unicode mappings; other text is mapped in a copy. Trimming and counting advance a
 * byte offset by the length utf8_decode returns. Trimming returns a view into the caller's text,
 * which must outlive it.
 */
#include "query/unicode_case.h"

#include "text/unicode_text.h"

namespace qv {

namespace {

// ASCII text maps byte by byte; only other text needs the Unicode tables.
bool ascii_only(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  if (!ascii_only(text)) return unicode_lowercase(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_upper_full(std::string_view text) {
  if (!ascii_only(text)) return unicode_uppercase(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  // No White_Space character lies in 0x21..0x84, so 'A' (0x41) leaves here.
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text, bool start, bool end) {
  size_t b = 0;
  if (start) {
    while (b < text.size()) {
      char32_t c;
      size_t len = utf8_decode(text, b, c);
      if (!is_white_space(c)) break;
      b += len;
    }
  }
  size_t e = text.size();
  if (end) {
    while (e > b) {
      // Step back to the start of the last character.
      size_t s = e - 1;
      while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
      char32_t c;
      size_t len = utf8_decode(text, s, c);
      // A character that does not end exactly at e, such as one followed by a stray continuation
      // byte, ends the trimming.
      if (s + len != e || !is_white_space(c)) break;
      e = s;
    }
  }
  return text.substr(b, e - b);
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    char32_t c;
    i += utf8_decode(text, i, c);
  }
  return n;
}

size_t char_offset(std::string_view text, size_t n) {
  size_t i = 0;
  // For "aé" and n = 2 the offset goes 0, 1, 3 and stops.
  for (; i < text.size() && n > 0; --n) {
    char32_t c;
    i += utf8_decode(text, i, c);
  }
  return i;
}

}  // namespace qv
