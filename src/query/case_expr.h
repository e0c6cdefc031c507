// CASE expressions: the comparison operator of a WHEN condition, the condition itself and a
// whole CASE with its branches and ELSE value. A CASE projection column carries a PlainCase
// as JSON; graph selects hold the conditions directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_value.h"

namespace qv {

class JsonReader;

enum class CmpOp : uint8_t { Eq, Neq, Lt, Gt, Lte, Gte, ILike };

std::string_view cmp_op_name(CmpOp op);
// The JSON form: the operator's name as a string (or an object holding null).
void write_cmp_op_json(CmpOp op, std::string& out);
CmpOp read_cmp_op_json(JsonReader& r);

struct CaseCond {
  std::string var;    // the variable the front end recorded with the condition
  std::string field;  // the field tested
  CmpOp op = CmpOp::Eq;
  JsonValue val;  // the value compared against

  static constexpr std::string_view kFieldNames[] = {"var", "field", "op", "val"};
  auto fields() { return std::tie(var, field, op, val); }
  auto fields() const { return std::tie(var, field, op, val); }

  void write_json(std::string& out) const;
  static CaseCond read_json(JsonReader& r);
  bool operator==(const CaseCond&) const = default;
};

struct PlainCase {
  std::vector<std::pair<CaseCond, JsonValue>> branches;  // WHEN condition, THEN value
  JsonValue else_val;

  static constexpr std::string_view kFieldNames[] = {"branches", "else_val"};
  auto fields() { return std::tie(branches, else_val); }
  auto fields() const { return std::tie(branches, else_val); }

  void write_json(std::string& out) const;
  static PlainCase read_json(JsonReader& r);
  bool operator==(const PlainCase&) const = default;
};

}  // namespace qv
