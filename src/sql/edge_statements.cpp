#include "sql/edge_statements.h"

#include <optional>
#include <string>
#include <utility>

#include "common/json_writer.h"
#include "sql/literals.h"
#include "sql/query_error.h"

namespace qv {
namespace {

// The three statements read the same pattern but report a few faults differently.
enum class EdgeForm { Insert, Delete, Update };

struct EdgePattern {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<JsonValue::Object> map;  // present when braces were written
};

std::string read_slug(Parser& p) {
  p.expect_token(TokenKind::LParen, "(");
  std::string slug = parse_string_or_param(p);
  p.expect_token(TokenKind::RParen, ")");
  return slug;
}

JsonValue::Object read_map(Parser& p, EdgeForm form) {
  p.advance();  // {
  JsonValue::Object map;
  while (!p.peek().is(TokenKind::RBrace)) {
    if (form == EdgeForm::Delete && p.at_end()) throw QueryError::expected("}", "Eof");
    if (p.at_end()) throw QueryError::unexpected_end("}");
    std::string key = p.expect_ident();
    if (form == EdgeForm::Delete && !p.peek().is(TokenKind::Colon)) {
      throw QueryError::expected(":", token_debug_text(p.peek()));
    }
    p.expect_token(TokenKind::Colon, ":");
    JsonValue v = parse_value_literal(p);
    map.insert_or_assign(std::move(key), std::move(v));
    if (p.peek().is(TokenKind::Comma)) p.advance();
  }
  p.advance();  // }
  return map;
}

EdgePattern read_pattern(Parser& p, EdgeForm form) {
  EdgePattern e;
  e.from = read_slug(p);
  p.expect_token(TokenKind::Dash, "-");
  p.expect_token(TokenKind::LBracket, "[");
  p.expect_token(TokenKind::Colon, ":");
  e.edge_type = p.expect_ident();
  if (p.peek().is(TokenKind::LBrace)) e.map = read_map(p, form);
  p.expect_token(TokenKind::RBracket, "]");
  p.expect_token(TokenKind::Arrow, "->");
  e.to = read_slug(p);
  return e;
}

// name or var.name: the last name read.
std::string read_dotted_name(Parser& p) {
  std::string name = p.expect_ident();
  if (p.peek().is(TokenKind::Dot)) {
    p.advance();
    name = p.expect_ident();
  }
  return name;
}

void expect_eq(Parser& p) {
  if (!p.peek().is(TokenKind::Eq)) throw QueryError::expected("=", token_debug_text(p.peek()));
  p.advance();
}

}  // namespace

std::vector<EdgeInsertItem> parse_edge_insert(Parser& p) {
  std::vector<EdgeInsertItem> items;
  while (true) {
    EdgePattern e = read_pattern(p, EdgeForm::Insert);
    std::optional<std::string> meta;
    if (e.map && !e.map->empty()) meta = write_json_value(JsonValue::object(std::move(*e.map)));
    items.push_back({std::move(e.from), std::move(e.to), std::move(e.edge_type), std::move(meta)});
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  return items;
}

std::vector<EdgeDeleteItem> parse_edge_delete(Parser& p) {
  std::vector<EdgeDeleteItem> items;
  while (true) {
    EdgePattern e = read_pattern(p, EdgeForm::Delete);
    std::optional<JsonValue> props;
    if (e.map) props = JsonValue::object(std::move(*e.map));
    items.push_back({std::move(e.from), std::move(e.to), std::move(e.edge_type), std::move(props)});
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  return items;
}

Statement parse_edge_update(Parser& p) {
  p.expect_keyword(Keyword::Update, "UPDATE");
  EdgePattern e = read_pattern(p, EdgeForm::Update);
  JsonValue::Object match = e.map ? std::move(*e.map) : JsonValue::Object{};
  p.expect_keyword(Keyword::Set, "SET");
  Statement::UpdateEdge s;
  while (true) {
    std::string name = read_dotted_name(p);
    if (name == "_key") {
      throw QueryError::invalid_value(
          "cannot UPDATE _key (edge identity); delete and re-insert instead");
    }
    expect_eq(p);
    s.assignments.emplace_back(std::move(name), parse_value_literal(p));
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  if (p.peek().is_keyword(Keyword::Where)) {
    p.advance();
    while (true) {
      std::string name = read_dotted_name(p);
      expect_eq(p);
      match.insert_or_assign(std::move(name), parse_value_literal(p));
      if (!p.peek().is_keyword(Keyword::And)) break;
      p.advance();
    }
  }
  s.from = std::move(e.from);
  s.to = std::move(e.to);
  s.edge_type = std::move(e.edge_type);
  if (!match.empty()) s.match_props = JsonValue::object(std::move(match));
  return Statement{std::move(s)};
}


namespace {

// The few tokens of a plain edge INSERT, read as the tokenizer reads them.
enum class PlainToken : uint8_t { LParen, RParen, Dash, LBracket, Colon, RBracket, Arrow, Str, Word, End };

class PlainEdgeReader {
 public:
  explicit PlainEdgeReader(std::string_view text) : text_(text) {}

  // The next token, or none where the tokenizer would read something else (or fail).
  std::optional<PlainToken> next() {
    while (i_ < text_.size() && is_space(text_[i_])) ++i_;
    if (i_ >= text_.size()) return PlainToken::End;
    const char c = text_[i_];
    switch (c) {
      case '(': ++i_; return PlainToken::LParen;
      case ')': ++i_; return PlainToken::RParen;
      case '[': ++i_; return PlainToken::LBracket;
      case ']': ++i_; return PlainToken::RBracket;
      case ':': ++i_; return PlainToken::Colon;
      case '-':
        if (ahead(1) == '>' && ahead(2) != '>') {
          i_ += 2;
          return PlainToken::Arrow;
        }
        // A comment, a long arrow or a negative number: the full road's.
        if (ahead(1) == '-' || ahead(1) == '>' || (ahead(1) >= '0' && ahead(1) <= '9')) {
          return std::nullopt;
        }
        ++i_;
        return PlainToken::Dash;
      case '\'':
      case '"':
        return read_string(c);
      default:
        return read_word();
    }
  }

  std::string take_text() { return std::move(text_out_); }

 private:
  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';';
  }
  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  char ahead(size_t k) const { return i_ + k < text_.size() ? text_[i_ + k] : '\0'; }

  std::optional<PlainToken> read_string(char quote) {
    text_out_.clear();
    for (size_t k = i_ + 1; k < text_.size(); ++k) {
      const char c = text_[k];
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      if (c != quote) {
        text_out_.push_back(c);
        continue;
      }
      if (k + 1 < text_.size() && text_[k + 1] == quote) {
        text_out_.push_back(c);
        ++k;
        continue;
      }
      i_ = k + 1;
      return PlainToken::Str;
    }
    return std::nullopt;  // unterminated
  }

  // An ASCII word that is no keyword; a byte past ASCII right after it might continue it.
  std::optional<PlainToken> read_word() {
    const size_t start = i_;
    if (!is_letter(text_[i_]) && text_[i_] != '_') return std::nullopt;
    size_t k = i_ + 1;
    while (k < text_.size() && (is_letter(text_[k]) || (text_[k] >= '0' && text_[k] <= '9') ||
                                text_[k] == '_' || text_[k] == '/')) {
      ++k;
    }
    if (k < text_.size() && static_cast<unsigned char>(text_[k]) >= 0x80) return std::nullopt;
    text_out_.assign(text_.substr(start, k - start));
    i_ = k;
    return PlainToken::Word;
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

}  // namespace

std::optional<Statement> read_plain_edge_insert(std::string_view text) {
  PlainEdgeReader r(text);
  EdgeInsertItem item;
  auto expect = [&](PlainToken want) { return r.next() == want; };
  auto text_of = [&](PlainToken want, std::string& out) {
    if (r.next() != want) return false;
    out = r.take_text();
    return true;
  };
  std::string first;
  if (!text_of(PlainToken::Word, first) || keyword_of(first) != Keyword::Insert) return std::nullopt;
  if (!expect(PlainToken::LParen) || !text_of(PlainToken::Str, item.from) ||
      !expect(PlainToken::RParen) || !expect(PlainToken::Dash) ||
      !expect(PlainToken::LBracket) || !expect(PlainToken::Colon) ||
      !text_of(PlainToken::Word, item.edge_type) || keyword_of(item.edge_type) ||
      !expect(PlainToken::RBracket) || !expect(PlainToken::Arrow) ||
      !expect(PlainToken::LParen) || !text_of(PlainToken::Str, item.to) ||
      !expect(PlainToken::RParen) || !expect(PlainToken::End)) {
    return std::nullopt;
  }
  std::vector<EdgeInsertItem> items;
  items.push_back(std::move(item));
  return Statement{Statement::InsertEdges{std::move(items)}};
}

}  // namespace qv
