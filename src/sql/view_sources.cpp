#include "sql/view_sources.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <utility>

#include "sql/query_error.h"
#include "sql/tokenizer.h"

namespace qv {

namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

struct Scanned {
  std::vector<Token> tokens;
  Spans spans;
};

std::optional<Scanned> scan(std::string_view text) {
  Scanned s;
  try {
    s.tokens = tokenize_with_spans(text, s.spans);
  } catch (const QueryError&) {
    return std::nullopt;
  }
  return s;
}

// One SELECT of the text (a UNION arm, WITH stages included): the tokens that name its
// tables, and the names it binds to them.
struct Arm {
  size_t begin = 0;
  size_t end = 0;
  std::vector<size_t> from_at;   // collection names of FROM items
  std::vector<size_t> label_at;  // node pattern labels
  std::vector<size_t> alias_at;  // where an alias is bound
  std::vector<std::pair<std::string, std::string>> aliases;  // alias, table
  // Node variables that no label binds: `(b)`, `(b {…})`. The documents they stand for may
  // be any collection's.
  std::vector<size_t> unlabeled_at;

  bool names_table_at(size_t i) const {
    return std::find(from_at.begin(), from_at.end(), i) != from_at.end() ||
           std::find(label_at.begin(), label_at.end(), i) != label_at.end() ||
           std::find(alias_at.begin(), alias_at.end(), i) != alias_at.end();
  }
  // The table a qualifier stands for: its alias's, else the name itself.
  std::string_view qualified_table(std::string_view name) const {
    for (const auto& [alias, table] : aliases) {
      if (alias == name) return table;
    }
    return name;
  }
};

bool is_ident(const std::vector<Token>& t, size_t i) {
  return i < t.size() && t[i].is(TokenKind::Ident);
}

// Where the parser reads a label, a quoted text is one too.
bool is_name(const std::vector<Token>& t, size_t i) {
  return i < t.size() && (t[i].is(TokenKind::Ident) || t[i].is(TokenKind::Str));
}

// The "(" at `i` opens a node pattern: it follows MATCH, SHORTEST or a hop, where a function's
// "(" follows its name.
bool opens_node_pattern(const std::vector<Token>& t, size_t i) {
  if (i == 0) return false;
  const Token& before = t[i - 1];
  return before.is_keyword(Keyword::Match) || before.is(TokenKind::Arrow) ||
         before.is(TokenKind::LongArrow) || before.is(TokenKind::Dash) ||
         (before.is(TokenKind::Ident) && before.text.size() == 8 &&
          std::equal(before.text.view().begin(), before.text.view().end(), "shortest",
                     [](char a, char b) { return (a | 0x20) == b; }));
}

Arm read_arm(const std::vector<Token>& t, size_t begin, size_t end) {
  Arm a;
  a.begin = begin;
  a.end = end;
  for (size_t i = begin; i < end; ++i) {
    if (t[i].is_keyword(Keyword::From)) {
      size_t j = i + 1;
      while (j < end && t[j].is(TokenKind::Ident)) {
        size_t name = j;
        if (j + 2 < end && t[j + 1].is(TokenKind::Dot) && is_ident(t, j + 2)) name = j + 2;
        a.from_at.push_back(name);
        j = name + 1;
        if (j + 1 < end && t[j].is_keyword(Keyword::As) && is_ident(t, j + 1)) {
          a.aliases.emplace_back(t[j + 1].text.str(), t[name].text.str());
          a.alias_at.push_back(j + 1);
          j += 2;
        }
        if (j >= end || !t[j].is(TokenKind::Comma)) break;
        ++j;
      }
    }
    // (label or (x:label; an edge's [x:type] and a property map's {k: v} are not labels.
    if (t[i].is(TokenKind::Colon) && i > begin && i + 1 < end && is_name(t, i + 1)) {
      const bool named = i >= begin + 2 && t[i - 1].is(TokenKind::Ident) &&
                         t[i - 2].is(TokenKind::LParen);
      if (named || t[i - 1].is(TokenKind::LParen)) {
        a.label_at.push_back(i + 1);
        if (named) {
          a.aliases.emplace_back(t[i - 1].text.str(), t[i + 1].text.str());
          a.alias_at.push_back(i - 1);
        }
      }
    }
    if (t[i].is(TokenKind::Ident) && i > begin && i + 1 < end && opens_node_pattern(t, i - 1) &&
        t[i - 1].is(TokenKind::LParen) &&
        (t[i + 1].is(TokenKind::RParen) || t[i + 1].is(TokenKind::LBrace))) {
      a.unlabeled_at.push_back(i);
    }
  }
  // A variable a label binds elsewhere in the arm (`(a:t) … WITH a MATCH (a)…`) is that
  // table's.
  std::erase_if(a.unlabeled_at, [&](size_t i) {
    return a.qualified_table(t[i].text) != t[i].text.view();
  });
  return a;
}

std::vector<Arm> arms(const std::vector<Token>& t) {
  std::vector<Arm> out;
  size_t begin = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].is_keyword(Keyword::Union) || t[i].is(TokenKind::Eof)) {
      out.push_back(read_arm(t, begin, i));
      begin = i + 1;
    }
  }
  return out;
}

// `name` between `quote`s, a quote inside it doubled, as the tokenizer reads it back.
std::string quoted(std::string_view name, char quote) {
  std::string out(1, quote);
  for (char c : name) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
  return out;
}

// Whether `name` reads back as that one plain identifier.
bool plain_identifier(std::string_view name) {
  try {
    const std::vector<Token> t = tokenize(name);
    return t.size() == 2 && t[0].is(TokenKind::Ident) && t[0].text == name;
  } catch (const QueryError&) {
    return false;
  }
}

// The text with the tokens at `at` replaced by `to`; none when there are none. A quoted token
// stays quoted; at a table's name (`names`), a name that would not read back as one
// identifier is quoted.
std::optional<std::string> edited(std::string_view text, const std::vector<Token>& t,
                                  const Spans& spans, std::vector<size_t> at, std::string_view to,
                                  const std::vector<size_t>& names = {}) {
  if (at.empty()) return std::nullopt;
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  const bool plain = plain_identifier(to);
  std::string out;
  size_t copied = 0;
  for (size_t i : at) {
    out.append(text.substr(copied, spans[i].first - copied));
    if (t[i].is(TokenKind::Str)) {
      out.append(quoted(to, text[spans[i].first]));
    } else if (!plain && std::find(names.begin(), names.end(), i) != names.end()) {
      out.append(quoted(to, '"'));
    } else {
      out.append(to);
    }
    copied = spans[i].second;
  }
  out.append(text.substr(copied));
  return out;
}

bool is_collection_member(const std::vector<Token>& t, size_t i) {
  return i < t.size() && t[i].is(TokenKind::Ident) && t[i].text == "_collection";
}

// The text at `i` is compared with a document's collection: `[q.]_collection = 'x'`, `'x' =
// [q.]_collection` (or != / <>), or an item of `[q.]_collection IN ('x', …)`.
bool compared_with_collection(const std::vector<Token>& t, size_t i) {
  auto comparison = [&](size_t k) {
    return k < t.size() && (t[k].is(TokenKind::Eq) || t[k].is(TokenKind::Neq));
  };
  if (i >= 2 && comparison(i - 1) && is_collection_member(t, i - 2)) return true;
  if (comparison(i + 1) && is_collection_member(t, i + 2)) return true;
  size_t j = i;
  while (j > 0 && (t[j - 1].is(TokenKind::Comma) || t[j - 1].is(TokenKind::Str))) --j;
  return j >= 3 && t[j - 1].is(TokenKind::LParen) && t[j - 2].is_keyword(Keyword::In) &&
         is_collection_member(t, j - 3);
}

}  // namespace

ViewSources view_sources(std::string_view query_text) {
  ViewSources out;
  std::optional<Scanned> s = scan(query_text);
  if (!s) return out;
  for (const Arm& a : arms(s->tokens)) {
    for (size_t i : a.from_at) out.from.push_back(s->tokens[i].text.str());
    for (size_t i : a.label_at) out.labels.push_back(s->tokens[i].text.str());
  }
  return out;
}

std::optional<std::string> rename_view_table(std::string_view query_text, std::string_view from,
                                             std::string_view to) {
  std::optional<Scanned> s = scan(query_text);
  if (!s) return std::nullopt;
  const std::vector<Token>& t = s->tokens;
  std::vector<size_t> at;
  std::vector<size_t> names;
  for (const Arm& a : arms(t)) {
    for (size_t i : a.from_at) {
      if (t[i].text == from) names.push_back(i);
    }
    for (size_t i : a.label_at) {
      if (t[i].text == from) names.push_back(i);
    }
    // The documents' collection is the table's name in their "_collection".
    for (size_t i = a.begin; i < a.end; ++i) {
      if (t[i].is(TokenKind::Str) && t[i].text == from && compared_with_collection(t, i)) {
        at.push_back(i);
      }
    }
    for (size_t i = a.begin; i + 1 < a.end; ++i) {
      if (t[i].is(TokenKind::Ident) && t[i].text == from && t[i + 1].is(TokenKind::Dot) &&
          !a.names_table_at(i) && !(i > a.begin && t[i - 1].is(TokenKind::Dot)) &&
          a.qualified_table(from) == from) {
        at.push_back(i);
      }
    }
  }
  at.insert(at.end(), names.begin(), names.end());
  return edited(query_text, t, s->spans, std::move(at), to, names);
}

std::optional<std::string> rename_view_column(std::string_view query_text, std::string_view table,
                                              std::string_view from, std::string_view to) {
  std::optional<Scanned> s = scan(query_text);
  if (!s) return std::nullopt;
  const std::vector<Token>& t = s->tokens;
  std::vector<size_t> at;
  for (const Arm& a : arms(t)) {
    const bool direct =
        std::any_of(a.from_at.begin(), a.from_at.end(),
                    [&](size_t i) { return t[i].text == table; });
    const bool labelled = std::any_of(a.label_at.begin(), a.label_at.end(),
                                      [&](size_t i) { return t[i].text == table; });
    if (!direct && !labelled) continue;
    // Names the select list gives its outputs: ORDER BY reads such a name as the output.
    absl::flat_hash_set<std::string_view> outputs;
    for (size_t i = a.begin; i + 1 < a.end; ++i) {
      if (t[i].is_keyword(Keyword::As) && !a.names_table_at(i + 1)) {
        outputs.insert(t[i + 1].text.view());
      }
    }
    bool in_order = false;
    for (size_t i = a.begin; i < a.end; ++i) {
      if (t[i].is_keyword(Keyword::Order)) in_order = true;
      if (!t[i].is(TokenKind::Ident) || t[i].text != from || a.names_table_at(i)) continue;
      const Token* before = i > a.begin ? &t[i - 1] : nullptr;
      const Token& after = t[i + 1];  // Eof or UNION at worst
      if (before != nullptr && before->is_keyword(Keyword::As)) continue;
      if (before != nullptr && before->is(TokenKind::Dot)) {
        // q.column: q names the table or an alias bound to it.
        if (i >= a.begin + 2 && t[i - 2].is(TokenKind::Ident) &&
            !(i >= a.begin + 3 && t[i - 3].is(TokenKind::Dot)) &&
            a.qualified_table(t[i - 2].text) == table) {
          at.push_back(i);
        }
        continue;
      }
      if (after.is(TokenKind::LParen) || after.is(TokenKind::Dot)) continue;
      if (after.is(TokenKind::Colon) && before != nullptr &&
          (before->is(TokenKind::LBrace) || before->is(TokenKind::Comma))) {
        // A key of a property map: the table's column when the map follows its label.
        size_t j = i;
        while (j > a.begin && !t[j].is(TokenKind::LBrace) && !t[j].is(TokenKind::RBrace)) --j;
        if (t[j].is(TokenKind::LBrace) && j > a.begin &&
            std::find(a.label_at.begin(), a.label_at.end(), j - 1) != a.label_at.end() &&
            t[j - 1].text == table) {
          at.push_back(i);
        }
        continue;
      }
      if (direct && !(in_order && outputs.contains(from))) at.push_back(i);
    }
  }
  return edited(query_text, t, s->spans, std::move(at), to);
}

std::vector<std::string> unlabeled_column_reads(std::string_view query_text,
                                                std::string_view column) {
  std::vector<std::string> out;
  std::optional<Scanned> s = scan(query_text);
  if (!s) return out;
  const std::vector<Token>& t = s->tokens;
  auto found = [&](std::string_view var) {
    std::string read = fmt::format("{}.{}", var, column);
    if (std::find(out.begin(), out.end(), read) == out.end()) out.push_back(std::move(read));
  };
  for (const Arm& a : arms(t)) {
    auto unlabeled = [&](size_t at) {
      return std::any_of(a.unlabeled_at.begin(), a.unlabeled_at.end(),
                         [&](size_t i) { return t[i].text == t[at].text; });
    };
    for (size_t i = a.begin; i < a.end; ++i) {
      if (!t[i].is(TokenKind::Ident) || t[i].text != column || i < a.begin + 2) continue;
      // v.column
      if (t[i - 1].is(TokenKind::Dot) && t[i - 2].is(TokenKind::Ident) &&
          !(i >= a.begin + 3 && t[i - 3].is(TokenKind::Dot)) && unlabeled(i - 2)) {
        found(t[i - 2].text.view());
        continue;
      }
      // (v {column: …})
      if (t[i + 1].is(TokenKind::Colon) &&
          (t[i - 1].is(TokenKind::LBrace) || t[i - 1].is(TokenKind::Comma))) {
        size_t j = i;
        while (j > a.begin && !t[j].is(TokenKind::LBrace) && !t[j].is(TokenKind::RBrace)) --j;
        if (t[j].is(TokenKind::LBrace) && j > a.begin &&
            std::find(a.unlabeled_at.begin(), a.unlabeled_at.end(), j - 1) !=
                a.unlabeled_at.end()) {
          found(t[j - 1].text.view());
        }
      }
    }
  }
  return out;
}

}  // namespace qv
