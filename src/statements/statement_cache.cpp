#include "statements/statement_cache.h"

#include <absl/container/flat_hash_map.h>

#include <optional>
#include <string>
#include <utility>

#include "core/absl_string.h"
#include "sql/statement_parser.h"
#include "sql/view_parser.h"

namespace qv {

namespace {

using TokenCache = absl::flat_hash_map<std::string, std::vector<Token>>;

}  // namespace

Statement parse_statement_cached(std::string_view text, std::vector<JsonValue> params) {
  if (text.size() > kStatementCacheMaxText) return parse_statement(text, std::move(params));
  thread_local TokenCache cache;
  if (auto it = cache.find(absl_view(text)); it != cache.end()) {
    return parse_statement_tokens(it->second, std::move(params));
  }
  if (std::optional<Statement> view = parse_view_statement(text)) return std::move(*view);
  std::vector<Token> tokens = statement_tokens(text);
  // A full cache starts again: the texts a loop repeats come straight back.
  if (cache.size() >= kStatementCacheEntries) cache.clear();
  cache.emplace(std::string(text), tokens);
  return parse_statement_tokens(std::move(tokens), std::move(params));
}

}  // namespace qv
