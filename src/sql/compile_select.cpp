#include "sql/compile_select.h"

#include <utility>

#include "sql/nesting.h"
#include "sql/parser.h"
#include "sql/select_parser.h"
#include "sql/tokenizer.h"

namespace qv {

std::vector<JsonValue> clone_params(const std::vector<JsonValue>& params) { return params; }

std::vector<Token> prepare_tokens(std::string_view text) {
  std::vector<Token> tokens = tokenize(text);
  check_nesting_depth(tokens);
  return tokens;
}

SelectQuery compile_select(std::string_view text, std::vector<JsonValue> params) {
  // The nesting check and the form in the tokenizer's own pass.
  std::vector<std::pair<size_t, size_t>> spans;
  SelectFormScan scan;
  std::vector<Token> tokens = tokenize(text, spans, scan);
  return parse_select(std::move(tokens), std::move(params), scan);
}

SelectQuery compile_tokens(std::vector<Token> tokens, std::vector<JsonValue> params) {
  return parse_select(std::move(tokens), std::move(params));
}

bool reads_clock(const std::vector<Token>& tokens) {
  // Any word NOW counts, a field of that name too: a compile kept too rarely costs time only.
  for (const Token& t : tokens) {
    if (t.is(TokenKind::Ident) && t.text.size() == 3 && ascii_upper_copy(t.text) == "NOW") {
      return true;
    }
  }
  return false;
}

}  // namespace qv
