#include "sql/view_sources.h"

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
    if (t[i].is(TokenKind::Colon) && i > begin && i + 1 < end && is_ident(t, i + 1)) {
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
  }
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

// The text with the tokens at `at` replaced by `to`; none when there are none.
std::optional<std::string> edited(std::string_view text, const Spans& spans,
                                  std::vector<size_t> at, std::string_view to) {
  if (at.empty()) return std::nullopt;
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  std::string out;
  size_t copied = 0;
  for (size_t i : at) {
    out.append(text.substr(copied, spans[i].first - copied));
    out.append(to);
    copied = spans[i].second;
  }
  out.append(text.substr(copied));
  return out;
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
  for (const Arm& a : arms(t)) {
    for (size_t i : a.from_at) {
      if (t[i].text == from) at.push_back(i);
    }
    for (size_t i : a.label_at) {
      if (t[i].text == from) at.push_back(i);
    }
    for (size_t i = a.begin; i + 1 < a.end; ++i) {
      if (t[i].is(TokenKind::Ident) && t[i].text == from && t[i + 1].is(TokenKind::Dot) &&
          !a.names_table_at(i) && !(i > a.begin && t[i - 1].is(TokenKind::Dot)) &&
          a.qualified_table(from) == from) {
        at.push_back(i);
      }
    }
  }
  return edited(query_text, s->spans, std::move(at), to);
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
  return edited(query_text, s->spans, std::move(at), to);
}

}  // namespace qv
