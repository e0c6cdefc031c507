/*
 * Holds the spellings of keywords and token kinds, finds the keyword of a word, and compares and
 * prints tokens. The name tables are indexed by enum number, and the lookup walks an index by
 * length that is built from the SQL spellings at compile time. Parse errors get their token text
 * from here, with strings escaped so that control characters stay visible.
 */
#include "sql/token.h"

#include <fmt/format.h>

#include <cstring>

#include "sql/float_text.h"

namespace qv {

namespace {

// Entries must stand in the order of Keyword, as must those of the next two tables. An entry too
// many fails to compile, but a missing or swapped one compiles and gives wrong names.
constexpr std::string_view kKeywordNames[kKeywordCount] = {
    "Select",  "From",    "Where",   "And",        "Order",  "By",       "Asc",    "Desc",
    "Limit",   "Offset",  "All",     "Between",    "In",     "Like",     "ILike",  "Null",
    "True",    "False",   "Insert",  "Into",       "Values", "Delete",   "Update", "Set",
    "Match",   "Return",  "Union",   "Create",     "Table",  "Index",    "On",     "Using",
    "Primary", "Key",     "With",    "VectorNear", "Not",    "Or",       "Is",     "As",
    "Count",   "Sum",     "Avg",     "Min",        "Max",    "Distinct", "Group",  "Having",
    "Show",    "Drop",    "If",      "Exists",     "Alter",  "Column",   "Rename", "To",
    "Add",     "Default", "Reindex", "Case",       "When",   "Then",     "Else",   "End",
    "Explain", "Analyze", "Any",     "None_",      "Single", "Begin",    "Commit", "Rollback",
    "Compact",
};

// Also the source of the lookup index, so the spelling here decides which word is recognised as a
// keyword.
constexpr std::string_view kKeywordSql[kKeywordCount] = {
    "SELECT",  "FROM",    "WHERE",   "AND",         "ORDER",  "BY",       "ASC",    "DESC",
    "LIMIT",   "OFFSET",  "ALL",     "BETWEEN",     "IN",     "LIKE",     "ILIKE",  "NULL",
    "TRUE",    "FALSE",   "INSERT",  "INTO",        "VALUES", "DELETE",   "UPDATE", "SET",
    "MATCH",   "RETURN",  "UNION",   "CREATE",      "TABLE",  "INDEX",    "ON",     "USING",
    "PRIMARY", "KEY",     "WITH",    "VECTOR_NEAR", "NOT",    "OR",       "IS",     "AS",
    "COUNT",   "SUM",     "AVG",     "MIN",         "MAX",    "DISTINCT", "GROUP",  "HAVING",
    "SHOW",    "DROP",    "IF",      "EXISTS",      "ALTER",  "COLUMN",   "RENAME", "TO",
    "ADD",     "DEFAULT", "REINDEX", "CASE",        "WHEN",   "THEN",     "ELSE",   "END",
    "EXPLAIN", "ANALYZE", "ANY",     "NONE",        "SINGLE", "BEGIN",    "COMMIT", "ROLLBACK",
    "COMPACT",
};

constexpr std::string_view kKeywordLower[kKeywordCount] = {
    "select",  "from",    "where",   "and",         "order",  "by",       "asc",    "desc",
    "limit",   "offset",  "all",     "between",     "in",     "like",     "ilike",  "null",
    "true",    "false",   "insert",  "into",        "values", "delete",   "update", "set",
    "match",   "return",  "union",   "create",      "table",  "index",    "on",     "using",
    "primary", "key",     "with",    "vector_near", "not",    "or",       "is",     "as",
    "count",   "sum",     "avg",     "min",         "max",    "distinct", "group",  "having",
    "show",    "drop",    "if",      "exists",      "alter",  "column",   "rename", "to",
    "add",     "default", "reindex", "case",        "when",   "then",     "else",   "end",
    "explain", "analyze", "any",     "none",        "single", "begin",    "commit", "rollback",
    "compact",
};

constexpr std::string_view kKindNames[kTokenKindCount] = {
    "Kw",          "Ident",   "Str",      "Num",       "Star",          "Comma",  "Eq",
    "Neq",         "Gt",      "Lt",       "Gte",       "Lte",           "LParen", "RParen",
    "LBrace",      "RBrace",  "Arrow",    "LongArrow", "BackArrow",     "Colon",  "LBracket",
    "RBracket",    "Dot",     "DotDot",   "Dash",      "Plus",          "Slash",  "Concat",
    "VecCosineOp", "VecL2Op", "VecDotOp", "VecL1Op",   "ArrayContains", "Param",  "Eof",
    "NumList",
};

// The longest spelling is VECTOR_NEAR.
constexpr size_t kMaxKeywordLength = 11;

// Keyword indexes grouped by spelling length, so a word is compared only with the
// spellings of its own length.
struct KeywordsByLength {
  // The keywords of length len stand in order from start[len] up to, not including, start[len +
  // 1]. The longest length, 11, therefore needs an entry at 12, which makes 13 in all.
  uint8_t start[kMaxKeywordLength + 2] = {};
  uint8_t order[kKeywordCount] = {};

  // A counting sort: count the spellings of each length, sum the counts into start positions, then
  // place each keyword. No spelling is shorter than two letters and eight have two, so start[2] is
  // 0 and start[3] is 8; the three-letter words begin there.
  constexpr KeywordsByLength() {
    uint8_t count[kMaxKeywordLength + 1] = {};
    // A spelling longer than kMaxKeywordLength would index past count, which a constant evaluation
    // rejects, so the constant cannot fall behind the table unnoticed.
    for (auto s : kKeywordSql) ++count[s.size()];
    start[0] = 0;
    for (size_t len = 0; len <= kMaxKeywordLength; ++len) {
      start[len + 1] = static_cast<uint8_t>(start[len] + count[len]);
    }
    uint8_t fill[kMaxKeywordLength + 1] = {};
    for (size_t k = 0; k < kKeywordCount; ++k) {
      const size_t len = kKeywordSql[k].size();
      // Keywords are visited in enum order, so those of one length keep that order within their
      // group.
      order[start[len] + fill[len]++] = static_cast<uint8_t>(k);
    }
  }
};
constexpr KeywordsByLength kByLength;

// The debug escape of a text: quotes and backslashes backslashed, control characters as
// escapes. The text is UTF-8; bytes outside the ASCII range pass unchanged, except the
// C1 controls U+0080..U+009F, which arrive as C2 80..C2 9F.
void append_escaped(std::string_view s, std::string& out) {
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative values and caught by the
    // test for control characters below 0x20.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      // Skips the second byte, which has just been printed as part of the escape.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view keyword_name(Keyword k) { return kKeywordNames[static_cast<size_t>(k)]; }
std::string_view keyword_sql_text(Keyword k) { return kKeywordSql[static_cast<size_t>(k)]; }
std::string_view keyword_lower_text(Keyword k) { return kKeywordLower[static_cast<size_t>(k)]; }

// The word must already be in capitals, since the bytes are compared as they are; "select" finds
// nothing. An empty word meets an empty group and gives none.
std::optional<Keyword> keyword_from_upper(std::string_view word) {
  // Keeps the two reads of start below within the array.
  if (word.size() > kMaxKeywordLength) return std::nullopt;
  for (size_t i = kByLength.start[word.size()]; i < kByLength.start[word.size() + 1]; ++i) {
    const size_t k = kByLength.order[i];
    // Both sides have the same length by the grouping, so comparing word.size() bytes settles
    // equality.
    if (std::memcmp(kKeywordSql[k].data(), word.data(), word.size()) == 0) {
      return static_cast<Keyword>(k);
    }
  }
  return std::nullopt;
}

std::string_view token_kind_name(TokenKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

bool Token::operator==(const Token& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case TokenKind::Kw:
      return keyword == o.keyword;
    case TokenKind::Ident:
    case TokenKind::Str:
      return text == o.text;
    case TokenKind::Num:
      // Bitwise, so that -0.0 and 0.0 differ and a NaN equals itself.
      return std::memcmp(&num, &o.num, sizeof num) == 0 && integral == o.integral &&
             magnitude == o.magnitude;
    case TokenKind::Param:
      return param == o.param;
    // A token without a number block equals one with an empty list. The numbers compare bitwise,
    // as for Num, and the size test comes first so that memcmp stays within both arrays.
    case TokenKind::NumList: {
      static const std::vector<double> kNone;
      const std::vector<double>& a = numbers ? *numbers : kNone;
      const std::vector<double>& b = o.numbers ? *o.numbers : kNone;
      return a.size() == b.size() &&
             (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
    }
    default:
      return true;
  }
}

// Kinds without a payload print their name alone, such as Comma.
std::string token_debug_text(const Token& t) {
  std::string out(token_kind_name(t.kind));
  switch (t.kind) {
    case TokenKind::Kw:
      out.push_back('(');
      // Uses the enum's own name, not the SQL spelling: VECTOR_NEAR shows as Kw(VectorNear).
      out += keyword_name(t.keyword);
      out.push_back(')');
      break;
    case TokenKind::Ident:
    case TokenKind::Str:
      out.push_back('(');
      append_escaped(t.text, out);
      out.push_back(')');
      break;
    case TokenKind::Num:
      out.push_back('(');
      // An integral literal is printed from its double too, so 3 shows as Num(3.0).
      out += f64_debug_text(t.num);
      out.push_back(')');
      break;
    case TokenKind::Param:
      out += fmt::format("({})", t.param);
      break;
    case TokenKind::NumList:
      // Prints how many numbers there are, not the numbers, which keeps the error for a long
      // vector short.
      out += fmt::format("({})", t.numbers ? t.numbers->size() : 0);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace qv
