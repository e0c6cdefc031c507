#include "sql/select_form.h"

#include "sql/nesting.h"
#include "sql/parser.h"

namespace qv {

namespace {

bool is_shortest_word(const Token& t) {
  return t.is(TokenKind::Ident) && t.text.size() == 8 && ascii_upper_copy(t.text) == "SHORTEST";
}

}  // namespace

void SelectFormScan::feed(std::span<const Token> tokens) {
  if (tokens.empty()) return;
  if (!started_) {
    started_ = true;
    select_ = tokens.front().is_keyword(Keyword::Select);
    items_ = select_ ? Items::Before : Items::Done;
  }
  for (const Token& t : tokens) {
    switch (t.kind) {
      case TokenKind::LParen:
      case TokenKind::LBracket:
        if (++nesting_ > kMaxNestingDepth) too_deep_ = true;
        break;
      case TokenKind::RParen:
      case TokenKind::RBracket:
        if (nesting_ > 0) --nesting_;
        break;
      case TokenKind::NumList:  // a bracket opened and closed
        if (nesting_ + 1 > kMaxNestingDepth) too_deep_ = true;
        break;
      default:
        break;
    }
    // FROM MATCH and FROM MATCH SHORTEST are told at the MATCH and at the word after it: no
    // comma can come between, so the join is then what it was at the FROM.
    const bool after_from = last_from_;
    const bool after_from_match = from_match_before_;
    last_from_ = t.is_keyword(Keyword::From);
    from_match_before_ = after_from && t.is_keyword(Keyword::Match);
    if (!select_ || join_) continue;
    if (after_from && t.is_keyword(Keyword::Match)) from_match_ = true;
    if (after_from_match && is_shortest_word(t)) shortest_ = true;
    if (t.is_keyword(Keyword::From) && items_ == Items::Before) {
      items_ = Items::Reading;
      continue;
    }
    if (items_ != Items::Reading) continue;
    if (t.is(TokenKind::LParen) || t.is(TokenKind::LBrace) || t.is(TokenKind::LBracket)) {
      ++depth_;
    } else if (t.is(TokenKind::RParen) || t.is(TokenKind::RBrace) ||
               t.is(TokenKind::RBracket)) {
      if (depth_ > 0) --depth_;
    } else if (depth_ == 0) {
      if (t.is(TokenKind::Comma)) join_ = true;
      // WHERE does not end the walk: a join's pattern item may carry its own WHERE
      // before the comma. A later clause, UNION arm or WITH stage does.
      if (t.is_keyword(Keyword::Order) || t.is_keyword(Keyword::Limit) ||
          t.is_keyword(Keyword::Group) || t.is_keyword(Keyword::Union) ||
          t.is_keyword(Keyword::With)) {
        items_ = Items::Done;
      }
    }
  }
}

SelectForm SelectFormScan::form() const {
  if (!select_) return SelectForm::Collection;
  if (join_) return SelectForm::Join;
  if (shortest_) return SelectForm::Shortest;
  return from_match_ ? SelectForm::Match : SelectForm::Collection;
}

}  // namespace qv
