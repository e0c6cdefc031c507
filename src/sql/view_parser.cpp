#include "sql/view_parser.h"

#include <algorithm>
#include <vector>

#include "query/unicode_case.h"
#include "sql/parser.h"
#include "sql/query_error.h"
#include "sql/statement_names.h"
#include "sql/tokenizer.h"
#include "text/unicode_text.h"

namespace qv {
namespace {

std::string ascii_lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `word` is `lower` with ASCII letters in any case.
bool word_is(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The first `limit` white-space-separated words of `t`, as views into it: the view forms
// are decided by their first four words, and the text may be a long INSERT.
std::vector<std::string_view> split_words(std::string_view t, size_t limit) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < t.size() && words.size() < limit) {
    char32_t c;
    const size_t len = utf8_decode(t, i, c);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(t.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos && words.size() < limit) words.push_back(t.substr(start));
  return words;
}

// Offset just past the word `w`, a view into `t`.
size_t end_of(std::string_view t, std::string_view w) {
  return static_cast<size_t>(w.data() - t.data()) + w.size();
}

// A statement is complete after the view's name: anything but a comment there would be
// silently ignored.
void expect_nothing_after(std::string_view rest) {
  const std::vector<Token> tokens = tokenize(rest);
  if (!tokens.front().is(TokenKind::Eof)) {
    throw QueryError::expected("end of statement", token_debug_text(tokens.front()));
  }
}

std::optional<Statement> refresh_form(std::string_view t, const std::vector<std::string_view>& w) {
  size_t i = 1;
  if (w.size() >= 2 && word_is(w[1], "materialized")) i = 2;
  if (w.size() <= i + 1 || !word_is(w[i], "view")) return std::nullopt;
  std::string_view name_word = w[i + 1];
  expect_nothing_after(t.substr(end_of(t, name_word)));
  std::string name(trim_statement_end(name_word));
  check_name_chars(name);
  return Statement{Statement::RefreshMaterializedView{std::move(name)}};
}

// `s` begins with the letters `word` (any case) followed by white space, "(" or the end.
bool starts_with_word(std::string_view s, std::string_view word, bool paren_ends) {
  if (s.size() < word.size() || ascii_lower_copy(s.substr(0, word.size())) != word) return false;
  if (s.size() == word.size()) return true;
  if (paren_ends && s[word.size()] == '(') return true;
  char32_t c;
  utf8_decode(s, word.size(), c);
  return is_white_space(c);
}

// The query inside one pair of parentheses around the whole text (AS (SELECT …)); the text
// itself otherwise. Quoted text is passed over, so a parenthesis inside a string counts not.
std::string_view unwrap_parentheses(std::string_view q) {
  while (q.size() >= 2 && q.front() == '(' && q.back() == ')') {
    size_t depth = 0;
    char quote = 0;
    size_t close = std::string_view::npos;
    for (size_t i = 0; i < q.size() && close == std::string_view::npos; ++i) {
      const char c = q[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        close = i;
      }
    }
    if (close != q.size() - 1) break;
    q = trim_white_space(q.substr(1, q.size() - 2));
  }
  return q;
}

std::optional<Statement> create_form(std::string_view t, const std::vector<std::string_view>& w) {
  if (w.size() < 4 || !word_is(w[1], "materialized") || !word_is(w[2], "view")) {
    return std::nullopt;
  }
  Statement::CreateMaterializedView s;
  s.name = std::string(w[3]);
  check_name_chars(s.name);
  // The view's rows are documents named "{view}/{key}": a "/" in the name would make them
  // another collection's.
  if (s.name.find('/') != std::string::npos) {
    throw QueryError::invalid_value("invalid view name: " + s.name + " (a view name cannot hold \"/\")");
  }
  // After the name: an optional AUTOINDEX, then AS as a whole word (AS( included).
  std::string_view rest = trim_white_space(t.substr(end_of(t, w[3])), true, false);
  if (starts_with_word(rest, "autoindex", false)) {
    s.autoindex = true;
    rest = trim_white_space(rest.substr(9), true, false);
  }
  if (!starts_with_word(rest, "as", true)) return std::nullopt;
  s.query_text = std::string(unwrap_parentheses(trim_white_space(rest.substr(2))));
  return Statement{std::move(s)};
}

}  // namespace

std::optional<Statement> parse_view_statement(std::string_view text) {
  std::string_view t = trim_white_space(skip_leading_comments(text));
  t = trim_white_space(trim_statement_end(t));
  // Most texts are not view statements: their first word says so without splitting more.
  const size_t letters = std::min<size_t>(t.size(), 8);
  size_t n = 0;
  while (n < letters && t[n] != ' ' && t[n] != '\t' && t[n] != '\n' && t[n] != '\r') ++n;
  const std::string_view head = t.substr(0, n);
  const bool maybe_refresh = word_is(head, "refresh") || n == letters;
  const bool maybe_create = word_is(head, "create") || n == letters;
  if (!maybe_refresh && !maybe_create) return std::nullopt;
  const std::vector<std::string_view> words = split_words(t, 4);
  if (words.empty()) return std::nullopt;
  if (word_is(words[0], "refresh")) return refresh_form(t, words);
  if (word_is(words[0], "create")) return create_form(t, words);
  return std::nullopt;
}

std::optional<std::string> extract_match_head(std::string_view text) {
  const std::string lower = ascii_lower_copy(text);
  const size_t m = lower.find("match");
  if (m == std::string::npos) return std::nullopt;
  const size_t open = text.find('(', m + 5);
  if (open == std::string_view::npos) return std::nullopt;
  size_t i = open + 1;
  const size_t start = i;
  while (i < text.size()) {
    char32_t c;
    const size_t len = utf8_decode(text, i, c);
    if (is_white_space(c) || c == ')' || c == ',' || c == '-' || c == '{') break;
    i += len;
  }
  std::string_view piece = text.substr(start, i - start);
  if (size_t colon = piece.find(':'); colon != std::string_view::npos) {
    piece = piece.substr(colon + 1);
  }
  piece = trim_white_space(piece);
  if (piece.empty()) return std::nullopt;
  // A quoted label names its table without the quotes (a doubled quote stands for one).
  if (piece.size() >= 2 && (piece.front() == '"' || piece.front() == '\'') &&
      piece.back() == piece.front()) {
    const char quote = piece.front();
    std::string label;
    for (size_t k = 1; k + 1 < piece.size(); ++k) {
      label.push_back(piece[k]);
      if (piece[k] == quote && k + 2 < piece.size() && piece[k + 1] == quote) ++k;
    }
    return label;
  }
  return std::string(piece);
}

}  // namespace qv
