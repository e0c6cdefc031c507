#include "sql/query_entry.h"

#include <utility>

#include "exec/query_statement.h"
#include "query/unicode_case.h"
#include "sql/parser.h"
#include "sql/show.h"

namespace qv {

bool is_show_text(std::string_view text) {
  const std::string_view word = trim_white_space(text, true, false);
  if (word.size() < 4 || ascii_upper_copy(word.substr(0, 4)) != "SHOW") return false;
  const std::string_view rest = word.substr(4);
  // The word ends there only at the end of the text or at white space.
  return rest.empty() || trim_white_space(rest, true, false).size() < rest.size();
}

CompiledQuery query(const Database& db, std::string_view text) {
  if (is_show_text(text)) return CompiledQuery{{}, show(db, text), &db};
  return execute_query_statement(db, compile_select(text, {}));
}

CompiledQuery query_with_params(const Database& db, std::string_view text,
                                const std::vector<JsonValue>& params) {
  return execute_query_statement(db, compile_select(text, clone_params(params)));
}

CompiledQuery query_prepared(const Database& db, const PreparedSelect& prepared,
                             const std::vector<JsonValue>& params) {
  return execute_query_statement(db, prepared.compile(params));
}

}  // namespace qv
