// GenExpr: the expression of a generated column, as CREATE TABLE declares it. Puts into a
// declared table evaluate it over the document; the catalog stores it in its JSON form
// (an object with one member named after the variant).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_reader.h"
#include "common/json_value.h"

namespace qv {

struct GenExpr {
  // Declaration order; the JSON form names the variant.
  enum class Kind : uint8_t { Field, Lit, Concat, ConcatWs, Lower, Upper, Coalesce };

  Kind kind = Kind::Lit;
  // Field: the document member; Lit: the literal; ConcatWs: the separator.
  std::string text;
  // Concat, ConcatWs, Coalesce: the elements; Lower, Upper: the one inner expression.
  std::vector<GenExpr> args;

  static GenExpr field(std::string name) { return {Kind::Field, std::move(name), {}}; }
  static GenExpr lit(std::string text) { return {Kind::Lit, std::move(text), {}}; }
  static GenExpr concat(std::vector<GenExpr> items) { return {Kind::Concat, {}, std::move(items)}; }
  static GenExpr concat_ws(std::string sep, std::vector<GenExpr> items) {
    return {Kind::ConcatWs, std::move(sep), std::move(items)};
  }
  static GenExpr lower(GenExpr inner) { return {Kind::Lower, {}, one(std::move(inner))}; }
  static GenExpr upper(GenExpr inner) { return {Kind::Upper, {}, one(std::move(inner))}; }
  static GenExpr coalesce(std::vector<GenExpr> items) {
    return {Kind::Coalesce, {}, std::move(items)};
  }

  friend bool operator==(const GenExpr&, const GenExpr&) = default;

 private:
  static std::vector<GenExpr> one(GenExpr e) {
    std::vector<GenExpr> v;
    v.push_back(std::move(e));
    return v;
  }
};

std::string_view gen_expr_kind_name(GenExpr::Kind kind);

// Appends {"Variant":value}; recursive, never fails.
void serialize_gen_expr(const GenExpr& e, std::string& out);
// One expression at the cursor; every object and array takes a level of the reader's
// nesting budget. Refusals are the reader's JsonError.
GenExpr read_gen_expr(JsonReader& r);

// Points every Field of `e` that names `from` at `to`: a renamed column stays read under its
// new name.
void rename_gen_expr_field(GenExpr& e, std::string_view from, std::string_view to);

// Whether some Field of `e` names `name`.
bool gen_expr_reads_field(const GenExpr& e, std::string_view name);

// The column's text for one document (see the evaluation rules of generated columns):
// never fails; a missing or null member is the empty string.
std::string eval_gen_expr(const GenExpr& e, const JsonValue& doc);

// The deepest JSON nesting a generated expression may have so that every record holding
// it stays readable: its outermost object sits at level 6 of snapshot.json (root,
// "schemas", the table, "fields", the column), and readers stop at 127 levels.
inline constexpr int kMaxGenExprJsonDepth = 122;
// True when the expression's JSON text nests at most `max_depth` levels (a Field or Lit
// takes one, each Concat or Coalesce two more, a ConcatWs three, a Lower or Upper one).
// CREATE TABLE and ALTER TABLE ... ADD call this and refuse a column whose expression
// exceeds kMaxGenExprJsonDepth, so no unreadable schema is ever written.
bool gen_expr_within_json_depth(const GenExpr& e, int max_depth = kMaxGenExprJsonDepth);

}  // namespace qv
