// Helpers of the statement parser tests: a statement's compact description, the message of
// the QueryError a text gives, and step lists in their JSON form.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "query/step.h"
#include "sql/statement.h"
#include "sql/statement_parser.h"
#include "sql_test_util.h"

namespace qv::test {

inline std::string parsed(std::string_view sql, std::vector<JsonValue> params = {}) {
  return statement_debug_json(parse_statement(sql, std::move(params)));
}

// The message of the error, or "no error: " + the statement.
inline std::string error_of(std::string_view sql, std::vector<JsonValue> params = {}) {
  std::string result;
  std::optional<Caught> c = query_error_of([&] { result = parsed(sql, params); });
  return c ? c->message : "no error: " + result;
}

inline std::string steps_json(const Pipeline& steps) {
  std::string out;
  write_pipeline_json(steps, out);
  return out;
}

inline std::vector<JsonValue> json_params(std::string_view array_text) {
  return parse_json(array_text).as_array();
}

}  // namespace qv::test
