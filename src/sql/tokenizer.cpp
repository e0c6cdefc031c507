#include "sql/tokenizer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "query/unicode_case.h"
#include "sql/literals.h"
#include "sql/query_error.h"
#include "text/unicode_text.h"

namespace qv {

namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool starts_word(char32_t c) {
  return is_ascii_letter(c) || c == '_' || (c >= 0x80 && is_alphabetic(c));
}

bool continues_word(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '/';
  return is_unicode_alphanumeric(c);
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string char_text(char32_t c) {
  std::string s;
  append_utf8(c, s);
  return s;
}

// A number text of ASCII digits and points, possibly after a minus. More than one point
// does not read; a digit run too long for a double reads as an infinity, one too small as
// zero, as a decimal reader does.
// Digits, then a point and digits or nothing, 15 digits at most: the integer of the digits is
// exact in a double, and so is the power of ten it is divided by, so the one rounding of the
// division gives the nearest double of the decimal, as from_chars does. None for any other
// text, which from_chars reads.
constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

std::optional<double> read_short_decimal(const char* first, const char* last) {
  uint64_t digits = 0;
  int count = 0;
  int fraction = -1;  // digits after the point, once met
  for (const char* p = first; p < last; ++p) {
    if (*p == '.') {
      if (fraction >= 0 || count == 0) return std::nullopt;
      fraction = 0;
      continue;
    }
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d > 9 || ++count > 15) return std::nullopt;
    digits = digits * 10 + d;
    if (fraction >= 0) ++fraction;
  }
  if (count == 0 || fraction == 0) return std::nullopt;
  return static_cast<double>(digits) / kPow10[fraction < 0 ? 0 : fraction];
}

double read_number(std::string_view text) {
  size_t points = 0;
  for (char ch : text) points += ch == '.';
  if (points > 1) throw QueryError::invalid_number(std::string(text));
  const bool negative = text[0] == '-';
  const char* first = text.data() + (negative ? 1 : 0);
  const char* last = text.data() + text.size();
  if (std::optional<double> v = read_short_decimal(first, last)) return negative ? -*v : *v;
  double v = 0;
  auto res = std::from_chars(first, last, v, std::chars_format::fixed);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow needs a non-zero digit before the point; otherwise it underflowed.
    bool big = false;
    for (const char* p = first; p < last && *p != '.'; ++p) big |= *p != '0';
    v = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != last) {
    throw QueryError::invalid_number(std::string(text));
  }
  return negative ? -v : v;
}

// The number token of a text: an integer when written without a point and its magnitude
// fits in 64 bits (at most 2^63 after a minus), else a float.
Token number_token(const std::string& text) {
  const double v = read_number(text);
  if (text.find('.') != std::string::npos) return Token::number(v);
  const bool negative = text[0] == '-';
  uint64_t magnitude = 0;
  const char* first = text.data() + (negative ? 1 : 0);
  auto res = std::from_chars(first, text.data() + text.size(), magnitude);
  if (res.ec != std::errc() || (negative && magnitude > (uint64_t{1} << 63))) {
    return Token::number(v);
  }
  return Token::integer(v, magnitude);
}

constexpr uint64_t kNotEight = ~uint64_t{0};

// The value of the eight ASCII digits at p, or kNotEight when any of the eight bytes is not a
// digit. The bytes are read as one little-endian word: the first digit in the low byte.
inline uint64_t eight_digits_at(const char* p) {
  if constexpr (std::endian::native != std::endian::little) return kNotEight;
  uint64_t w;
  std::memcpy(&w, p, 8);
  // A byte is a digit when its high half is 3 and adding 6 keeps it below 0x40.
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0, kSix = 0x0606060606060606;
  if ((((w & kHigh) | (((w + kSix) & kHigh) >> 4)) != 0x3333333333333333)) return kNotEight;
  w -= 0x3030303030303030;
  // Pairs, then fours, then the eight: each step joins neighbours as high*10^n + low.
  w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FF;
  w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFF;
  return (w * 10000 + (w >> 32)) & 0xFFFFFFFF;
}

// The bracketed list at `src[pos]` ('[') read in one pass, its numbers as the Num tokens of
// their texts would hold them; `pos` moves past the ']'. The list holds only what the vector
// literal's reader takes from those tokens: numbers, a minus right before a digit, commas
// anywhere, whitespace. Anything else (a comment, a range, a word, an unterminated list, a
// number that does not read) gives none, and the text is read token by token, with the errors
// that road gives.
// Each number is handed to `put` as it is read; false where the list gives none.
template <class Put>
bool number_list_into(std::string_view src, size_t& pos, Put&& put) {
  size_t k = pos + 1;
  while (k < src.size()) {
    const char32_t c = static_cast<unsigned char>(src[k]);
    if (c == ']') {
      pos = k + 1;
      return true;
    }
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';') {
      ++k;
      continue;
    }
    const size_t start = k;
    const bool negative = c == '-';
    if (negative) ++k;
    if (k >= src.size() || !is_ascii_digit(static_cast<unsigned char>(src[k]))) {
      return false;
    }
    // The digits are gathered as they are scanned: a short decimal (read_short_decimal's)
    // is then read without going over its text again. The integer digits, then a point and
    // the fraction's digits; a second point makes the number one that does not read (or a
    // range), whatever follows it.
    const size_t n = src.size();
    uint64_t digits = 0;
    int count = 0;
    auto digit_run = [&] {
      // A vector's numbers are mostly long runs of digits: eight at a time where eight follow.
      for (uint64_t eight; k + 8 <= n && (eight = eight_digits_at(src.data() + k)) != kNotEight;
           k += 8) {
        digits = digits * 100000000 + eight;
        count += 8;
      }
      for (unsigned d; k < n && (d = static_cast<unsigned char>(src[k]) - unsigned{'0'}) <= 9;
           ++k) {
        digits = digits * 10 + d;
        ++count;
      }
    };
    digit_run();
    size_t points = 0;
    int fraction = -1;
    if (k < n && src[k] == '.') {
      ++k;
      const int before = count;
      digit_run();
      fraction = count - before;
      points = k < n && src[k] == '.' ? 2 : 1;
    }
    // Two points in a row are a range; two apart, a number that does not read.
    if (points > 1) return false;
    if (count <= 15 && fraction != 0) {
      const double v = static_cast<double>(digits) / kPow10[fraction < 0 ? 0 : fraction];
      put(negative ? -v : v);
      continue;
    }
    double v;
    try {
      v = read_number(src.substr(start, k - start));
    } catch (const QueryError&) {
      return false;
    }
    put(v);
  }
  return false;
}

#if defined(__x86_64__)
// A plain list: numbers in the common short form, apart by commas or spaces, and nothing
// else before its ']'. Such a list is read in two steps that do not wait on each other: its
// bytes are sorted sixteen at a time, which finds where every number stands, and then each
// number is read on its own from the sixteen bytes at its start. The one-pass reader goes from
// byte to byte, and what it reads next waits on where the last number ended.

// Per (length, point) of a number's bytes (point 16: none), the byte shuffle that lines up its
// digits at the right of sixteen bytes without the point, zeros (leading zero digits) before
// them.
struct DigitShuffles {
  alignas(16) int8_t at[17 * 17][16];
};
constexpr DigitShuffles make_digit_shuffles() {
  DigitShuffles t{};
  for (int len = 0; len <= 16; ++len) {
    for (int point = 0; point <= 16; ++point) {
      const int count = point < len ? len - 1 : len;
      for (int j = 0; j < 16; ++j) {
        const int c = j - (16 - count);  // the digit's place among the number's digits
        t.at[len * 17 + point][j] =
            c < 0 ? static_cast<int8_t>(-128) : static_cast<int8_t>(c < point ? c : c + 1);
      }
    }
  }
  return t;
}
constexpr DigitShuffles kDigitShuffles = make_digit_shuffles();

// The number of the `len` bytes at s, as number_list_into reads them when they stand between
// separators: an optional minus, digits, and a point with digits before and after it perhaps,
// fifteen digits at most (read_short_decimal's form). False for any other bytes, which that
// reader then reads (or refuses) itself. Only bytes before `text_end` are read.
[[gnu::target("ssse3,sse4.1"), gnu::always_inline]] inline bool plain_number(
    const char* s, size_t len, const char* text_end, double& out) {
  const bool negative = *s == '-';
  s += negative;
  len -= negative;
  if (len == 0 || len > 16) return false;
  __m128i v;
  if (text_end - s >= 16) {
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  } else {
    char padded[16] = {};
    std::memcpy(padded, s, len);
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded));
  }
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const uint32_t all = (uint32_t{1} << len) - 1;
  const uint32_t others = ~static_cast<uint32_t>(_mm_movemask_epi8(is_digit)) & all;
  unsigned point = 16;
  if (others != 0) {
    // One point, with a digit before it and after it; no other byte that is not a digit.
    point = static_cast<unsigned>(std::countr_zero(others));
    if ((others & (others - 1)) != 0 || point == 0 || point + 1 >= len || s[point] != '.') {
      return false;
    }
  }
  const size_t count = others != 0 ? len - 1 : len;
  if (count > 15) return false;
  const __m128i shuffle =
      _mm_load_si128(reinterpret_cast<const __m128i*>(kDigitShuffles.at[len * 17 + point]));
  const __m128i digits = _mm_shuffle_epi8(d, shuffle);
  // Pairs, fours, eights: each step joins neighbours as high*10^n + low.
  const __m128i pairs = _mm_maddubs_epi16(digits, _mm_set1_epi16(0x010A));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
  const __m128i eights =
      _mm_madd_epi16(_mm_packus_epi32(fours, fours), _mm_set1_epi32(0x00012710));
  const uint64_t value = static_cast<uint64_t>(_mm_cvtsi128_si32(eights)) * 100000000 +
                         static_cast<uint32_t>(_mm_extract_epi32(eights, 1));
  const double x = static_cast<double>(value) / kPow10[others != 0 ? len - 1 - point : 0];
  out = negative ? -x : x;
  return true;
}

// The plain list at src[pos] ('['), each number handed to `put`, pos moved past its ']'; false
// (pos unchanged) for any other list, some of whose numbers may then have been handed over.
template <class Put>
[[gnu::target("ssse3,sse4.1")]] bool plain_number_list(std::string_view src, size_t& pos,
                                                       Put&& put) {
  const char* const begin = src.data() + pos + 1;
  const char* const text_end = src.data() + src.size();
  const void* close = std::memchr(begin, ']', static_cast<size_t>(text_end - begin));
  if (close == nullptr) return false;
  const char* const end = static_cast<const char*>(close);
  // The numbers are the runs between separators (commas and spaces): every other byte before
  // the ']' is in one, which plain_number reads whole or declines.
  const __m128i comma = _mm_set1_epi8(','), space = _mm_set1_epi8(' ');
  const char* number = begin;  // where the number being gathered starts
  double x;
  for (const char* block = begin; block < end; block += 16) {
    const size_t left = static_cast<size_t>(end - block);
    __m128i b;
    uint32_t valid = 0xFFFF;
    if (left >= 16) {
      b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    } else {
      char tail[16] = {};
      std::memcpy(tail, block, left);
      b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail));
      valid = (uint32_t{1} << left) - 1;
    }
    const __m128i sep = _mm_or_si128(_mm_cmpeq_epi8(b, comma), _mm_cmpeq_epi8(b, space));
    const uint32_t seps = static_cast<uint32_t>(_mm_movemask_epi8(sep)) & valid;
    for (uint32_t m = seps; m != 0; m &= m - 1) {
      const char* at = block + std::countr_zero(m);
      if (at > number) {
        if (!plain_number(number, static_cast<size_t>(at - number), text_end, x)) return false;
        put(x);
      }
      number = at + 1;
    }
  }
  if (end > number) {
    if (!plain_number(number, static_cast<size_t>(end - number), text_end, x)) return false;
    put(x);
  }
  pos = static_cast<size_t>(end - src.data()) + 1;
  return true;
}

bool has_plain_list_reader() {
  static const bool has = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

std::optional<std::vector<double>> number_list_at(std::string_view src, size_t& pos) {
  std::vector<double> numbers;
  // A number takes two bytes at least, with its comma. The common vector lengths then grow
  // the list once or never, and the cap keeps a short list in a long text (kept in its token)
  // from holding much.
  numbers.reserve(std::min<size_t>((src.size() - pos) / 2, 128));
  if (!number_list_into(src, pos, [&](double d) { numbers.push_back(d); })) return std::nullopt;
  return numbers;
}

bool is_name_token(const Token& t) {
  return t.is(TokenKind::Ident) || t.is(TokenKind::Str) || t.is(TokenKind::Kw);
}

// Whether the tokens so far end where only a vector literal can follow: after a vector
// operator, after "VECTOR_NEAR ( field ,", or after "( field ," of a vector score function
// (the field possibly qualified once).
bool before_vector_literal(const std::vector<Token>& out) {
  if (out.empty()) return false;
  const TokenKind last = out.back().kind;
  if (last == TokenKind::VecCosineOp || last == TokenKind::VecL2Op ||
      last == TokenKind::VecDotOp || last == TokenKind::VecL1Op) {
    return true;
  }
  if (last != TokenKind::Comma) return false;
  size_t n = out.size() - 1;  // the comma
  if (n < 1 || !is_name_token(out[n - 1])) return false;
  --n;
  if (n >= 2 && out[n - 1].is(TokenKind::Dot) && is_name_token(out[n - 2])) n -= 2;
  if (n < 2 || !out[n - 1].is(TokenKind::LParen)) return false;
  const Token& head = out[n - 2];
  if (head.is_keyword(Keyword::VectorNear)) return true;
  if (!head.is(TokenKind::Ident)) return false;
  std::string upper = head.text;
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return upper == "VECTOR_COSINE" || upper == "VECTOR_L2" || upper == "VECTOR_DOT" ||
         upper == "VECTOR_L1";
}

// About as many tokens as the text holds, in one cheap walk: a token starts at a byte that is
// not white space and follows white space or a mark, or is a mark itself. Spaces inside
// strings and comments count a few more, a word right after a number or a point a few less.
size_t token_starts(std::string_view text) {
  size_t n = 0;
  bool after_break = true;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool space = b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f' || b == ';';
    const bool word = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      b == '_' || b == '.' || b == '$' || b >= 0x80;
    n += !space && (after_break || !word);
    after_break = space || !word;
  }
  return n;
}

// The list recycle_tokens kept on this thread, empty, or none.
thread_local std::vector<Token> kept_tokens;

class Tokenizer {
 public:
  // The text is read byte by byte and decoded only where a byte is not ASCII: every
  // character the grammar names is ASCII, and an ASCII byte never lies inside another
  // character's encoding, so a byte compares as the character it starts would.
  explicit Tokenizer(std::string_view text,
                     std::vector<std::pair<size_t, size_t>>* list_spans = nullptr,
                     SelectFormScan* scan = nullptr,
                     std::vector<std::pair<size_t, size_t>>* token_spans = nullptr)
      : text_(text), list_spans_(list_spans), scan_(scan), token_spans_(token_spans) {}

  std::vector<Token> run() {
    std::vector<Token> out = std::exchange(kept_tokens, {});
    // Sized once from a count of where tokens start: a long text's tokens are neither moved
    // to a larger list as they come nor given room many times what they take.
    out.reserve(token_starts(text_) + 1);
    size_t scanned = 0;  // the tokens fed to scan_
    while (i_ < text_.size()) {
      if (scan_ != nullptr && out.size() - scanned >= kScanStretch) {
        scan_->feed(std::span<const Token>(out).subspan(scanned));
        scanned = out.size();
      }
      const char32_t c = char_at(i_).first;
      const size_t start = i_;
      const size_t made = out.size();
      switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case ';':
          ++i_;
          break;
        case '\'':
        case '"':
          out.push_back(Token::str(read_string(c)));
          break;
        case '-':
          dash(out);
          break;
        case '<':
          less(out);
          break;
        case '>':
          if (at(1) == '=') {
            emit(out, TokenKind::Gte, 2);
          } else {
            emit(out, TokenKind::Gt, 1);
          }
          break;
        case '!':
          if (at(1) != '=') throw QueryError::expected("=", next_char_text());
          emit(out, TokenKind::Neq, 2);
          break;
        case '=':
          emit(out, TokenKind::Eq, 1);
          break;
        case '.':
          if (at(1) == '.') {
            emit(out, TokenKind::DotDot, 2);
          } else {
            emit(out, TokenKind::Dot, 1);
          }
          break;
        case '/':
          if (at(1) == '*') {
            skip_block_comment();
          } else {
            emit(out, TokenKind::Slash, 1);
          }
          break;
        case '|':
          if (at(1) != '|') throw QueryError::expected("valid SQL token", "|");
          emit(out, TokenKind::Concat, 2);
          break;
        case '@':
          if (at(1) != '>') throw QueryError::expected("> after @", next_char_text());
          emit(out, TokenKind::ArrayContains, 2);
          break;
        case '$':
          out.push_back(read_param());
          break;
        case '(':
          emit(out, TokenKind::LParen, 1);
          break;
        case ')':
          emit(out, TokenKind::RParen, 1);
          break;
        case '{':
          emit(out, TokenKind::LBrace, 1);
          break;
        case '}':
          emit(out, TokenKind::RBrace, 1);
          break;
        case '[':
          if (before_vector_literal(out)) {
            const size_t first = i_;
            if (std::optional<Token> list = read_number_list()) {
              out.push_back(std::move(*list));
              if (list_spans_ != nullptr) list_spans_->emplace_back(first, i_);
              break;
            }
          }
          emit(out, TokenKind::LBracket, 1);
          break;
        case ']':
          emit(out, TokenKind::RBracket, 1);
          break;
        case '*':
          emit(out, TokenKind::Star, 1);
          break;
        case '+':
          emit(out, TokenKind::Plus, 1);
          break;
        case ',':
          emit(out, TokenKind::Comma, 1);
          break;
        case ':':
          emit(out, TokenKind::Colon, 1);
          break;
        default:
          if (is_ascii_digit(c)) {
            out.push_back(number_token(take_number_text("")));
          } else if (starts_word(c)) {
            out.push_back(read_word());
          } else {
            throw QueryError::expected("valid SQL token", char_text(c));
          }
          break;
      }
      if (token_spans_ != nullptr && out.size() != made) token_spans_->emplace_back(start, i_);
    }
    out.push_back(Token::simple(TokenKind::Eof));
    if (token_spans_ != nullptr) token_spans_->emplace_back(text_.size(), text_.size());
    if (scan_ != nullptr) scan_->feed(std::span<const Token>(out).subspan(scanned));
    return out;
  }

 private:
  // The character at byte `pos` and the bytes it takes (U+FFFD for a byte that starts no
  // well-formed character, one byte long).
  std::pair<char32_t, size_t> char_at(size_t pos) const {
    const auto b = static_cast<unsigned char>(text_[pos]);
    if (b < 0x80) return {b, 1};
    char32_t c;
    const size_t len = utf8_decode(text_, pos, c);
    return {c, len};
  }

  // The byte where the character `ahead` places after the current one starts, or the end.
  size_t pos_ahead(size_t ahead) const {
    size_t pos = i_;
    for (size_t k = 0; k < ahead && pos < text_.size(); ++k) pos += char_at(pos).second;
    return pos;
  }

  // The character `ahead` places after the current one, or 0 past the end. A NUL inside
  // the text never matches the characters this is compared with.
  char32_t at(size_t ahead) const {
    const size_t pos = pos_ahead(ahead);
    return pos < text_.size() ? char_at(pos).first : char32_t{0};
  }

  std::string next_char_text() const {
    const size_t pos = pos_ahead(1);
    return pos < text_.size() ? char_text(char_at(pos).first) : "end";
  }

  void emit(std::vector<Token>& out, TokenKind kind, size_t len) {
    out.push_back(Token::simple(kind));
    i_ += len;
  }

  std::string read_string(char32_t quote) {
    std::string content;
    ++i_;
    while (i_ < text_.size()) {
      // A run of ASCII bytes other than the quote is its own text.
      size_t run = i_;
      while (run < text_.size() && static_cast<unsigned char>(text_[run]) < 0x80 &&
             text_[run] != static_cast<char>(quote)) {
        ++run;
      }
      content.append(text_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= text_.size()) break;
      const auto [c, len] = char_at(i_);
      i_ += len;
      if (c == quote) {
        if (i_ < text_.size() && text_[i_] == static_cast<char>(quote)) {
          content.push_back(static_cast<char>(quote));
          ++i_;
          continue;
        }
        return content;
      }
      append_utf8(c, content);
    }
    // A literal left open would otherwise take the rest of the statement as its text and
    // answer as if closed there.
    throw QueryError::unexpected_end(quote == '\'' ? "' closing the string literal"
                                                    : "\" closing the string literal");
  }

  // Digits and points from the current character on, stopping before a point that another
  // point follows (1..5 is a range, not a number).
  std::string take_number_text(std::string prefix) {
    std::string text = std::move(prefix);
    while (i_ < text_.size()) {
      const char32_t c = static_cast<unsigned char>(text_[i_]);
      if (is_ascii_digit(c)) {
        text.push_back(static_cast<char>(c));
      } else if (c == '.' && at(1) != '.') {
        text.push_back('.');
      } else {
        break;
      }
      ++i_;
    }
    return text;
  }

  Token read_word() {
    const size_t start = i_;
    i_ += char_at(i_).second;
    while (i_ < text_.size()) {
      const auto [c, len] = char_at(i_);
      if (!continues_word(c)) break;
      i_ += len;
    }
    // Only well-formed characters continue a word: its bytes are its text. Every keyword is
    // a short ASCII word, raised to capitals here without a string of its own.
    const std::string_view word = text_.substr(start, i_ - start);
    char upper[16];
    if (word.size() <= sizeof upper) {
      for (size_t k = 0; k < word.size(); ++k) {
        const char ch = word[k];
        upper[k] = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
      }
      if (auto kw = keyword_from_upper(std::string_view(upper, word.size()))) {
        return Token::kw(*kw);
      }
    }
    return Token::ident(word);
  }

  void dash(std::vector<Token>& out) {
    if (at(1) == '-' && at(2) != '>') {
      // A line comment; its line feed is skipped as whitespace.
      while (i_ < text_.size() && text_[i_] != '\n') ++i_;
    } else if (at(1) == '>' && at(2) == '>') {
      emit(out, TokenKind::LongArrow, 3);
    } else if (at(1) == '>') {
      emit(out, TokenKind::Arrow, 2);
    } else if (is_ascii_digit(at(1))) {
      ++i_;
      out.push_back(number_token(take_number_text("-")));
    } else {
      emit(out, TokenKind::Dash, 1);
    }
  }

  void less(std::vector<Token>& out) {
    const char32_t c1 = at(1);
    if (at(2) == '>' && (c1 == '=' || c1 == '-' || c1 == '#' || c1 == '+')) {
      const TokenKind kind = c1 == '='   ? TokenKind::VecCosineOp
                             : c1 == '-' ? TokenKind::VecL2Op
                             : c1 == '#' ? TokenKind::VecDotOp
                                         : TokenKind::VecL1Op;
      emit(out, kind, 3);
    } else if (c1 == '-') {
      emit(out, TokenKind::BackArrow, 2);
    } else if (c1 == '>') {
      emit(out, TokenKind::Neq, 2);
    } else if (c1 == '=') {
      emit(out, TokenKind::Lte, 2);
    } else {
      emit(out, TokenKind::Lt, 1);
    }
  }

  // After "/*": up to and including the first "*/" whose star is not the opening one; an
  // unterminated comment runs to the end of the text.
  void skip_block_comment() {
    size_t k = i_ + 2;
    while (k + 1 < text_.size() && !(text_[k] == '*' && text_[k + 1] == '/')) ++k;
    i_ = k + 1 < text_.size() ? k + 2 : text_.size();
  }

  // At a '[' where a vector literal stands: the bracketed list as one NumList token
  // (number_list_at).
  std::optional<Token> read_number_list() {
    size_t k = i_;
    std::optional<std::vector<double>> numbers = number_list_at(text_, k);
    if (!numbers) return std::nullopt;
    i_ = k;
    return Token::number_list(std::move(*numbers));
  }

  Token read_param() {
    std::string digits;
    size_t k = i_ + 1;
    while (k < text_.size() && is_ascii_digit(static_cast<unsigned char>(text_[k])))
      digits.push_back(text_[k++]);
    if (digits.empty()) throw QueryError::expected("parameter index after $", "$");
    uint64_t n = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (res.ec != std::errc()) throw QueryError::invalid_number(digits);
    if (n == 0) throw QueryError::invalid_value("parameter index starts at $1, not $0");
    i_ = k;
    return Token::parameter(n);
  }

  // Tokens fed to the scan at a time: a few pages of them, read again while in cache.
  static constexpr size_t kScanStretch = 1024;

  std::string_view text_;
  size_t i_ = 0;  // in bytes
  std::vector<std::pair<size_t, size_t>>* list_spans_;
  SelectFormScan* scan_;
  std::vector<std::pair<size_t, size_t>>* token_spans_;  // every token's, Eof's too
};

}  // namespace

void recycle_tokens(std::vector<Token>&& tokens) {
  std::vector<Token> list = std::move(tokens);
  list.clear();
  if (list.capacity() <= kKeptTokenList && list.capacity() > kept_tokens.capacity()) {
    kept_tokens = std::move(list);
  }
}

std::vector<Token> tokenize(std::string_view text) { return Tokenizer(text).run(); }

std::vector<Token> tokenize(std::string_view text,
                            std::vector<std::pair<size_t, size_t>>& list_spans) {
  list_spans.clear();
  return Tokenizer(text, &list_spans).run();
}

std::vector<Token> tokenize(std::string_view text,
                            std::vector<std::pair<size_t, size_t>>& list_spans,
                            SelectFormScan& scan) {
  list_spans.clear();
  return Tokenizer(text, &list_spans, &scan).run();
}

std::vector<Token> tokenize_with_spans(std::string_view text,
                                       std::vector<std::pair<size_t, size_t>>& token_spans) {
  token_spans.clear();
  return Tokenizer(text, nullptr, nullptr, &token_spans).run();
}

std::optional<std::vector<double>> read_number_list(std::string_view text, size_t& pos) {
  if (pos >= text.size() || text[pos] != '[') return std::nullopt;
  return number_list_at(text, pos);
}

bool read_number_list_f32(std::string_view text, size_t& pos, std::vector<float>& out) {
  out.clear();
  if (pos >= text.size() || text[pos] != '[') return false;
  auto put = [&](double d) { out.push_back(to_f32_nearest(d)); };
#if defined(__x86_64__)
  if (has_plain_list_reader()) {
    if (plain_number_list(text, pos, put)) return true;
    out.clear();
  }
#endif
  return number_list_into(text, pos, put);
}

Token read_number_token(const std::string& text) { return number_token(text); }

std::string_view trim_statement_end(std::string_view text) {
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return text;
}

std::string_view skip_leading_comments(std::string_view text) {
  while (true) {
    text = trim_white_space(text, true, false);
    if (text.starts_with("--") && !text.starts_with("-->")) {
      const size_t line_end = text.find('\n');
      text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
    } else if (text.starts_with("/*")) {
      const size_t close = text.find("*/", 2);
      text = close == std::string_view::npos ? std::string_view() : text.substr(close + 2);
    } else {
      return text;
    }
  }
}

}  // namespace qv
