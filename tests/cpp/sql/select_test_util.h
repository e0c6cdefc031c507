// Helpers of the SELECT parser tests: a SELECT text compiled to its pipeline's JSON form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/json_value.h"
#include "query/select_query.h"
#include "query/step.h"
#include "sql/select_parser.h"
#include "sql/tokenizer.h"

namespace qv::test {

inline std::vector<JsonValue> json_params(std::string_view json_list) {
  return parse_json(json_list).as_array();
}

inline SelectQuery select_of(std::string_view sql, std::string_view params = "[]") {
  return parse_select(tokenize(sql), json_params(params));
}

// The pipeline of a collection SELECT as compact JSON; "not a pipeline" for other forms.
inline std::string pipeline_of(std::string_view sql, std::string_view params = "[]") {
  SelectQuery q = select_of(sql, params);
  const auto* form = std::get_if<SelectQuery::PipelineForm>(&q.value);
  if (form == nullptr) return "not a pipeline";
  std::string out;
  write_pipeline_json(form->steps, out);
  return out;
}

}  // namespace qv::test

#include "common/seahash.h"

namespace qv::test {

// Expected JSON with H(name) standing for the SeaHash of name, as seeds carry it.
inline std::string with_hashes(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t h = text.find("H(", at);
    if (h == std::string_view::npos) break;
    const size_t end = text.find(')', h);
    out.append(text.substr(at, h - at));
    out += std::to_string(seahash(text.substr(h + 2, end - h - 2)));
    at = end + 1;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace qv::test
