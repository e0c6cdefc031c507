// ColumnSpec: what one projection column of a SELECT holds, or the computed operand of a
// filter step — a document member, an aggregate, a CASE, a JSON path, a geometry output or
// a scalar function call, optionally under aliases.
//
// A column travels as text inside Select and filter steps (and so in the log and in plans),
// in the marker form: "__AS__{alias}\x01{spec}", "__AGG__{F}__{arg}", "__CASE__{json}",
// "__JP_OBJ__{field}__{key}…", "__JP_TEXT__…", "__ST_AsGeoJSON__{field}",
// "__ST_Centroid__{field}", "__FUNC__{NAME}__{arg}…". The evaluator works on the typed form
// parsed from that text, so field references are told from literals once, by syntax, and a
// value read from a document or a parameter is never read again as structure.
//
// Escapes keep the text unambiguous while leaving ordinary names unchanged: inside a piece
// "\\" is a backslash, "\u" an underscore (written for an underscore that ends a piece or is
// followed by another, so a raw "__" is always a separator), "\1" the byte 0x01, "\e" an
// empty piece, "\'" and "\#" a leading quote or hash. A function argument written "'text" is
// a text literal and "#json" any other literal; every other argument is a field reference.
// A member name that begins with a marker or a backslash is written after one backslash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "geo/geo_columns.h"
#include "query/case_expr.h"

namespace qv {

// One argument of a function column: a reference to a top-level member, or a value.
struct ColumnArg {
  enum class Kind : uint8_t { Field, Literal };
  Kind kind = Kind::Field;
  std::string field;  // Field
  JsonValue value;    // Literal

  static ColumnArg field_ref(std::string name) { return {Kind::Field, std::move(name), {}}; }
  static ColumnArg literal(JsonValue v) { return {Kind::Literal, {}, std::move(v)}; }
  bool operator==(const ColumnArg&) const = default;
};

struct ColumnSpec {
  struct Member {
    std::string name;
    bool operator==(const Member&) const = default;
  };
  // Computed per group by the row builder; no value per document.
  struct Aggregate {
    std::string func;  // SUM, AVG, MIN, MAX, COUNT, COUNTD
    std::string arg;   // "*" for COUNT(*)
    bool operator==(const Aggregate&) const = default;
  };
  struct Case {
    std::optional<PlainCase> expr;  // none when the text did not read: the value is null
    std::string json;               // the JSON text as written
    // Two read CASEs are equal by content, however their text was spaced.
    bool operator==(const Case& o) const { return expr == o.expr && (expr || json == o.json); }
  };
  struct JsonPath {
    std::vector<std::string> parts;  // the base member, then one key per arrow
    bool as_text = false;            // the last arrow is ->>
    bool operator==(const JsonPath&) const = default;
  };
  struct Centroid {
    std::string field;  // not read: the centroid is that of the document's geometry
    bool operator==(const Centroid&) const = default;
  };
  struct AsGeoJson {
    std::string field;
    bool operator==(const AsGeoJson&) const = default;
  };
  struct Function {
    std::string name;
    std::vector<ColumnArg> args;
    bool operator==(const Function&) const = default;
  };
  // A marker form that cannot give a value (a function without its separator); kept as
  // written.
  struct Invalid {
    std::string text;
    bool operator==(const Invalid&) const = default;
  };
  using Body =
      std::variant<Member, Aggregate, Case, JsonPath, Centroid, AsGeoJson, Function, Invalid>;

  std::vector<std::string> aliases;  // outermost first
  Body body = Member{};

  // Reads the text form; every text reads as some column.
  static ColumnSpec parse(std::string_view text);
  // The text form; parse(encode()) gives back an equal column.
  std::string encode() const;

  bool operator==(const ColumnSpec&) const = default;
};

// The column's value for one document: absent when a lookup finds nothing, for aggregates
// and when the document is not an object; null for a CASE that did not read. Never fails.
// `geo`: the GEO columns of the document's table, where ST_CENTROID reads a bare position.
std::optional<JsonValue> eval_column_spec(const ColumnSpec& spec, const JsonValue& doc,
                                          GeoColumns geo = {});
std::optional<JsonValue> eval_column_spec(std::string_view spec, const JsonValue& doc);

// The plain-member and JSON-path forms only; any other text names a top-level member.
std::optional<JsonValue> resolve_field_path(std::string_view spec, const JsonValue& doc);

// Splits at "__", leftmost and without overlap, keeping empty pieces.
std::vector<std::string_view> split_pieces(std::string_view text);

}  // namespace qv
