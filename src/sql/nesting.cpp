/*
 * One flat loop counts open parentheses and square brackets, so a query nested too deep is refused
 * without recursing; Parser::NestingGuard throws the same message.
 */
#include "sql/nesting.h"

#include <fmt/format.h>

#include "sql/query_error.h"

namespace qv {

std::string nesting_too_deep_text() {
  return fmt::format("query nesting too deep (> {} levels of parentheses/brackets)",
                     kMaxNestingDepth);
}

void check_nesting_depth(std::span<const Token> tokens) {
  size_t depth = 0;
  for (const Token& t : tokens) {
    switch (t.kind) {
      case TokenKind::LParen:
      case TokenKind::LBracket:
        if (++depth > kMaxNestingDepth) throw QueryError::invalid_value(nesting_too_deep_text());
        break;
      case TokenKind::RParen:
      case TokenKind::RBracket:
        if (depth > 0) --depth;
        break;
      case TokenKind::NumList:  // a bracket opened and closed
        // The list is tested as one more level but leaves depth unchanged: inside 256 open
        // brackets it is refused.
        if (depth + 1 > kMaxNestingDepth) throw QueryError::invalid_value(nesting_too_deep_text());
        break;
      default:
        break;
    }
  }
}

}  // namespace qv
