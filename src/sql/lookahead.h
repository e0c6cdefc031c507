// Lookahead beyond the next token, for the few decisions of the SELECT parsers that need to
// see two or three tokens ahead (t.*, u.name, a field before a vector operator).
#pragma once

#include <cstddef>

#include "sql/parser.h"

namespace qv {

// The token `k` places after the current one; the Eof past the end.
inline const Token& peek_ahead(const Parser& p, size_t k) {
  const auto& tokens = p.tokens();
  const size_t at = p.pos() + k;
  return at < tokens.size() ? tokens[at] : tokens.back();
}

}  // namespace qv
