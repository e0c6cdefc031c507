// The nesting limit of queries: how deep parentheses and brackets may nest, checked over
// the token list before any parse, and the budget for recursion the brackets do not show.
// Together they keep the recursive parsers from running off the end of the stack.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "sql/token.h"

namespace qv {

// The deepest nesting a query may have: parentheses and brackets open at once, and,
// separately, recursion the brackets do not show (chains of prefix operators).
inline constexpr size_t kMaxNestingDepth = 256;

// Refuses a token list whose parentheses and square brackets nest deeper than
// kMaxNestingDepth, with InvalidValue "query nesting too deep (...)". Closers at depth 0 are
// ignored and braces count nothing; unbalanced brackets are left for the parser to report.
// Every entry that parses SQL (query, prepare, execute) runs this before parsing.
void check_nesting_depth(std::span<const Token> tokens);

// The text of the nesting failure (after "invalid value: ").
std::string nesting_too_deep_text();

}  // namespace qv
