// Helpers of the graph-select parser tests: params from JSON text, parses that must consume
// the whole text, errors as "Kind: message", and JSON with known hashes shown by name.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/seahash.h"
#include "query/match_query.h"
#include "sql/match_select.h"
#include "sql_test_util.h"

namespace qv::test {

// Concatenation by appending: GCC 12 misreports `literal + std::string` (-Wrestrict).
inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view s : parts) out.append(s);
  return out;
}

inline std::vector<JsonValue> params_of(std::string_view json_list) {
  return parse_json(json_list).as_array();
}

// Every decimal SeaHash of `names` in `json` replaced by #name, so rows stay readable.
inline std::string with_names(std::string json, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    const std::string h = std::to_string(seahash(n));
    const std::string label = cat({"#", n});
    for (size_t at = json.find(h); at != std::string::npos; at = json.find(h, at)) {
      json.replace(at, h.size(), label);
      at += label.size();
    }
  }
  return json;
}

inline StartSpec single(std::string_view slug) {
  return StartSpec{StartSpec::Kind::SingleNode, seahash(slug)};
}
// The start a key lookup in a collection gives: the slug's id, kept to the members.
inline StartSpec keyed(std::string_view label, std::string_view key) {
  return StartSpec{StartSpec::Kind::SingleNode, seahash(cat({label, "/", key})), {},
                   seahash(label)};
}
// The start of key conditions that name no node in common: no node of the collection.
inline StartSpec no_key(std::string_view label) {
  return StartSpec{StartSpec::Kind::NodeList, 0, {}, seahash(label)};
}
inline StartSpec collection(std::string_view label) {
  return StartSpec{StartSpec::Kind::CollectionNodes, seahash(label)};
}

// A select that must parse and leave the parser on the Eof.
inline MatchQuery parse_select_ok(std::string_view sql, std::string_view params = "[]") {
  Parser p = parser_for(sql, params_of(params));
  MatchQuery q = parse_match_select(p);
  EXPECT_TRUE(p.at_end()) << "left " << token_debug_text(p.peek()) << " after: " << sql;
  return q;
}

// "Kind: message" of what `fn` throws on a parser over `sql`, or "ok".
template <typename Fn>
std::string error_of(std::string_view sql, Fn&& fn, std::string_view params = "[]") {
  Parser p = parser_for(sql, params_of(params));
  auto err = query_error_of([&] { fn(p); });
  if (!err) return "ok";
  return std::string(query_error_kind_name(err->kind)) + ": " + err->message;
}

inline std::string select_error(std::string_view sql, std::string_view params = "[]") {
  return error_of(sql, [](Parser& p) { parse_match_select(p); }, params);
}

}  // namespace qv::test
