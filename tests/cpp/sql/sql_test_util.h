// Helpers shared by the SQL front-end tests: token lists as debug texts, parsers over a
// text, and the message and variant of the QueryError an action throws.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "sql/parser.h"
#include "sql/query_error.h"
#include "sql/tokenizer.h"

namespace qv::test {

// The debug texts of a text's tokens, separated by single spaces.
inline std::string token_texts(std::string_view sql) {
  std::string out;
  for (const Token& t : tokenize(sql)) {
    if (!out.empty()) out.push_back(' ');
    out += token_debug_text(t);
  }
  return out;
}

inline Parser parser_for(std::string_view sql, std::vector<JsonValue> params = {}) {
  return Parser(tokenize(sql), std::move(params));
}

struct Caught {
  QueryError::Kind kind;
  std::string message;
};

// The QueryError `fn` throws, or nothing when it returns normally.
inline std::optional<Caught> query_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const QueryError& e) {
    // render(), not what(): a message may hold a NUL character from the SQL text.
    return Caught{e.kind(), e.render()};
  }
  return std::nullopt;
}

}  // namespace qv::test
