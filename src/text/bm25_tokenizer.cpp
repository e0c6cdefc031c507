#include "text/bm25_tokenizer.h"

#include "text/unicode_text.h"

namespace qv {

namespace {

// A run must reach this many UTF-8 bytes to count: drops "a", "of", "42" but keeps one CJK
// ideograph.
constexpr size_t kMinTokenBytes = 3;

constexpr bool ascii_token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

bool token_char_at(std::string_view text, size_t pos, size_t& len) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    len = 1;
    return ascii_token_char(b);
  }
  char32_t c;
  len = utf8_decode(text, pos, c);
  return is_unicode_alphanumeric(c);
}

}  // namespace

std::string token_lowercase(std::string_view text) {
  // The capital sigma (U+03A3) is the one character of the root mappings whose lower case
  // depends on its neighbours; without it the whole text maps in one call.
  if (text.find("\xCE\xA3") == std::string_view::npos) return unicode_lowercase(text);
  // Runs of token characters and the stretches between them map apart, so that a sigma's
  // context ends where its token does. Lower-casing never makes a token character out of
  // another kind; a run may still split (İ becomes i and a combining dot), which the scan of
  // the lowered text sees as it would in the whole text.
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t start = 0, pos = 0, len = 0;
  bool in_run = false;
  while (pos < text.size()) {
    const bool token = token_char_at(text, pos, len);
    if (pos > start && token != in_run) {
      out += unicode_lowercase(text.substr(start, pos - start));
      start = pos;
    }
    in_run = token;
    pos += len;
  }
  if (pos > start) out += unicode_lowercase(text.substr(start, pos - start));
  return out;
}

void bm25_tokenize_lowered(std::string_view lowered, std::vector<std::string_view>& out) {
  const size_t n = lowered.size();
  size_t pos = 0;
  size_t run_start = 0;
  bool in_run = false;
  auto close_run = [&](size_t end) {
    if (in_run && end - run_start >= kMinTokenBytes) {
      out.push_back(lowered.substr(run_start, end - run_start));
    }
    in_run = false;
  };
  while (pos < n) {
    const auto b = static_cast<unsigned char>(lowered[pos]);
    size_t len = 1;
    bool token_char;
    if (b < 0x80) {
      token_char = ascii_token_char(b);
    } else {
      char32_t c;
      len = utf8_decode(lowered, pos, c);
      token_char = is_unicode_alphanumeric(c);
    }
    if (token_char) {
      if (!in_run) {
        in_run = true;
        run_start = pos;
      }
    } else {
      close_run(pos);
    }
    pos += len;
  }
  close_run(n);
}

std::vector<std::string> bm25_tokenize(std::string_view text) {
  const std::string lowered = token_lowercase(text);
  std::vector<std::string_view> views;
  bm25_tokenize_lowered(lowered, views);
  return {views.begin(), views.end()};
}

}  // namespace qv
