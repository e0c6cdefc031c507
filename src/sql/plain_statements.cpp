#include "sql/plain_statements.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sql/insert_parser.h"
#include "sql/literals.h"
#include "sql/token.h"
#include "sql/tokenizer.h"

namespace qv {

namespace {

// The few tokens of the two statements, read as the tokenizer reads them.
enum class Plain : uint8_t {
  LParen, RParen, Comma, Dash, LBracket, Colon, RBracket, Arrow, Str, Word, Num, End
};

class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  // The next token, or none where the tokenizer would read something else (or fail).
  std::optional<Plain> next() {
    while (i_ < text_.size() && is_space(text_[i_])) ++i_;
    if (i_ >= text_.size()) return Plain::End;
    const char c = text_[i_];
    switch (c) {
      case '(': ++i_; return Plain::LParen;
      case ')': ++i_; return Plain::RParen;
      case ',': ++i_; return Plain::Comma;
      case '[': ++i_; return Plain::LBracket;
      case ']': ++i_; return Plain::RBracket;
      case ':': ++i_; return Plain::Colon;
      case '-':
        if (ahead(1) == '>' && ahead(2) != '>') {
          i_ += 2;
          return Plain::Arrow;
        }
        if (is_digit(ahead(1))) return read_number();
        // A comment or a long arrow: the full road's.
        if (ahead(1) == '-' || ahead(1) == '>') return std::nullopt;
        ++i_;
        return Plain::Dash;
      case '\'':
      case '"':
        return read_string(c);
      default:
        if (is_digit(c)) return read_number();
        return read_word();
    }
  }

  // The text of the last Str, Word or Num.
  std::string& text() { return text_out_; }

 private:
  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';';
  }
  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  char ahead(size_t k) const { return i_ + k < text_.size() ? text_[i_ + k] : '\0'; }

  std::optional<Plain> read_string(char quote) {
    text_out_.clear();
    size_t k = i_ + 1;
    while (k < text_.size()) {
      // A run of ASCII bytes other than the quote is its own text.
      size_t run = k;
      while (run < text_.size() && text_[run] != quote &&
             static_cast<unsigned char>(text_[run]) < 0x80) {
        ++run;
      }
      text_out_.append(text_.substr(k, run - k));
      k = run;
      if (k >= text_.size() || text_[k] != quote) return std::nullopt;  // past ASCII, or open
      if (k + 1 < text_.size() && text_[k + 1] == quote) {
        text_out_.push_back(quote);
        k += 2;
        continue;
      }
      i_ = k + 1;
      return Plain::Str;
    }
    return std::nullopt;  // unterminated
  }

  // Digits with at most one point, after a minus perhaps; a point that another follows
  // starts a range, and a second point a number that does not read: the full road's.
  std::optional<Plain> read_number() {
    size_t k = i_ + (text_[i_] == '-' ? 1 : 0);
    size_t points = 0;
    while (k < text_.size() && (is_digit(text_[k]) || text_[k] == '.')) {
      if (text_[k] == '.') {
        if (++points > 1 || (k + 1 < text_.size() && text_[k + 1] == '.')) return std::nullopt;
      }
      ++k;
    }
    text_out_.assign(text_.substr(i_, k - i_));
    i_ = k;
    return Plain::Num;
  }

  // An ASCII word; a byte past ASCII right after it might continue it.
  std::optional<Plain> read_word() {
    const size_t start = i_;
    if (!is_letter(text_[i_]) && text_[i_] != '_') return std::nullopt;
    size_t k = i_ + 1;
    while (k < text_.size() &&
           (is_letter(text_[k]) || is_digit(text_[k]) || text_[k] == '_' || text_[k] == '/')) {
      ++k;
    }
    if (k < text_.size() && static_cast<unsigned char>(text_[k]) >= 0x80) return std::nullopt;
    text_out_.assign(text_.substr(start, k - start));
    i_ = k;
    return Plain::Word;
  }

  std::string_view text_;
  size_t i_ = 0;
  std::string text_out_;
};

std::optional<Keyword> keyword_of(std::string_view word) {
  std::string upper(word);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return keyword_from_upper(upper);
}

// A word that is no keyword, into `out`.
bool read_name(PlainReader& r, std::string& out) {
  if (r.next() != Plain::Word || keyword_of(r.text())) return false;
  out = std::move(r.text());
  return true;
}

bool read_keyword(PlainReader& r, Keyword k) {
  return r.next() == Plain::Word && keyword_of(r.text()) == k;
}

bool read_quoted(PlainReader& r, std::string& out) {
  if (r.next() != Plain::Str) return false;
  out = std::move(r.text());
  return true;
}

// One value of a row and the token after it.
std::optional<Plain> read_value(PlainReader& r, std::vector<InsertValue>& row) {
  std::optional<Plain> t = r.next();
  if (t == Plain::Str) {
    row.push_back(InsertValue{JsonValue::string(std::move(r.text())), true});
  } else if (t == Plain::Num) {
    row.push_back(InsertValue{number_value(read_number_token(r.text())), false});
  } else if (t == Plain::Word) {
    std::optional<Keyword> k = keyword_of(r.text());
    if (k == Keyword::Null) {
      row.push_back(InsertValue{JsonValue(), false});
    } else if (k == Keyword::True || k == Keyword::False) {
      row.push_back(InsertValue{JsonValue::boolean(k == Keyword::True), false});
    } else {
      return std::nullopt;  // NOW(), a function, a name
    }
  } else {
    return std::nullopt;
  }
  return r.next();
}

}  // namespace

bool read_plain_edge(std::string_view text, EdgeInsertItem& item) {
  PlainReader r(text);
  item.meta.reset();
  auto expect = [&](Plain want) { return r.next() == want; };
  return read_keyword(r, Keyword::Insert) && expect(Plain::LParen) && read_quoted(r, item.from) &&
         expect(Plain::RParen) && expect(Plain::Dash) && expect(Plain::LBracket) &&
         expect(Plain::Colon) && read_name(r, item.edge_type) && expect(Plain::RBracket) &&
         expect(Plain::Arrow) && expect(Plain::LParen) && read_quoted(r, item.to) &&
         expect(Plain::RParen) && expect(Plain::End);
}

std::optional<Statement> read_plain_edge_insert(std::string_view text) {
  EdgeInsertItem item;
  if (!read_plain_edge(text, item)) return std::nullopt;
  std::vector<EdgeInsertItem> items;
  items.push_back(std::move(item));
  return Statement{Statement::InsertEdges{std::move(items)}};
}

std::optional<Statement> read_plain_insert(std::string_view text) {
  PlainReader r(text);
  ParsedInsert parsed;
  if (!read_keyword(r, Keyword::Insert) || !read_keyword(r, Keyword::Into) ||
      !read_name(r, parsed.table) || parsed.table.find('/') != std::string::npos ||
      r.next() != Plain::LParen) {
    return std::nullopt;
  }
  while (true) {
    std::string column;
    if (!read_name(r, column)) return std::nullopt;
    // A column named twice is the parse's error.
    if (std::find(parsed.columns.begin(), parsed.columns.end(), column) != parsed.columns.end()) {
      return std::nullopt;
    }
    parsed.columns.push_back(std::move(column));
    std::optional<Plain> t = r.next();
    if (t == Plain::RParen) break;
    if (t != Plain::Comma) return std::nullopt;
  }
  if (!read_keyword(r, Keyword::Values)) return std::nullopt;
  while (true) {
    if (r.next() != Plain::LParen) return std::nullopt;
    std::vector<InsertValue>& row = parsed.rows.emplace_back();
    row.reserve(parsed.columns.size());
    std::optional<Plain> t;
    while ((t = read_value(r, row)) == Plain::Comma) {
    }
    if (t != Plain::RParen) return std::nullopt;
    t = r.next();
    if (t == Plain::End) break;
    if (t != Plain::Comma || parsed.rows.size() >= kMaxInsertRows) return std::nullopt;
  }
  return finish_insert(std::move(parsed));
}

std::optional<Statement> read_plain_statement(std::string_view text) {
  // Both begin with INSERT; the second word tells them apart.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
  if (text.size() - i < 6 || (text[i] != 'I' && text[i] != 'i')) return std::nullopt;
  if (std::optional<Statement> s = read_plain_insert(text)) return s;
  return read_plain_edge_insert(text);
}

}  // namespace qv
