// Conditions of collection statements: the WHERE and HAVING clauses of a collection SELECT
// and the WHERE of UPDATE and DELETE on documents. parse_where reads a clause into a list of
// Cond (a conjunction); compile_cond turns each Cond into the one filter Step that runs it,
// so the executor applies the filters in the order they were written.
//
// Bounds that keep every compiled pipeline within what the log reader accepts (an UPDATE
// logged live must replay): conditions nest at most kMaxConditionDepth levels (each NOT, OR
// and parenthesised AND-list is one), and a literal in a condition nests at most
// kMaxConditionValueDepth JSON levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "query/box.h"
#include "query/step.h"
#include "query/variant_support.h"
#include "sql/parser.h"

namespace qv {

inline constexpr size_t kMaxConditionDepth = 32;
inline constexpr size_t kMaxConditionValueDepth = 24;
// The longest IN list, and the largest k of VECTOR_NEAR.
inline constexpr uint64_t kMaxInList = 1000000;
inline constexpr uint64_t kMaxVectorNearK = 1000000;

// The operator of a Cmp condition (not CmpOp: each one compiles to its own Step).
enum class CondOp : uint8_t { Eq, Neq, Gt, Lt, Gte, Lte };

// One parsed condition. "field" is a field text as the filters read it: a member name or an
// encoded column ("__FUNC__…", "__AGG__…", "__JP_TEXT__…", "__JP_OBJ__…").
struct Cond {
  struct Cmp {
    std::string field;
    JsonValue value;
    CondOp op = CondOp::Eq;
  };
  struct Between {
    std::string field;
    JsonValue low, high;  // numbers
  };
  struct In {
    std::string field;
    std::vector<JsonValue> values;
  };
  struct Like {
    std::string field;
    std::string pattern;
    bool case_insensitive = false;
  };
  struct DWithin {
    double lat = 0, lon = 0, metres = 0;
  };
  struct ContainsPoint {
    double lat = 0, lon = 0;
  };
  struct Within {
    Polygon polygon;
  };
  struct Contains {
    Polygon polygon;
  };
  struct Intersects {
    Polygon polygon;
  };
  struct Distance {
    std::string field;
    double lat = 0, lon = 0, max_metres = 0;
  };
  struct Length {
    std::string field;
    double minimum = 0;
  };
  struct Perimeter {
    std::string field;
    double minimum = 0;
  };
  struct Area {
    std::string field;
    double minimum = 0;
  };
  // BM25(f, 'q') before its threshold is read; the parser always completes it into Bm25.
  struct Bm25Func {
    std::string field, query;
  };
  struct Bm25 {
    std::string field, query;
    double threshold = 0;
  };
  struct VectorNear {
    std::string field;
    std::vector<float> vector;
    uint64_t k = 0;
  };
  struct IsNull {
    std::string field;
    bool negated = false;  // IS NOT NULL
  };
  struct ArrayContains {
    std::string field;
    std::vector<JsonValue> values;
  };
  struct Not {
    Box<Cond> cond;
  };
  struct Or {
    std::vector<std::vector<Cond>> branches;  // each a conjunction
  };
  struct Search {
    std::string query;
    std::optional<uint32_t> typo;
  };

  using Variant =
      std::variant<Cmp, Between, In, Like, DWithin, ContainsPoint, Within, Contains, Intersects,
                   Distance, Length, Perimeter, Area, Bm25Func, Bm25, VectorNear, IsNull,
                   ArrayContains, Not, Or, Search>;
  Variant value;

  template <typename Alt>
  requires AlternativeOf<Alt, Variant> Cond(
      Alt&& alt)  // NOLINT: implicit, so that a condition reads as its alternative
      : value(std::forward<Alt>(alt)) {}

  template <typename Alt>
  const Alt* get_if() const {
    return std::get_if<Alt>(&value);
  }
  // NOT and OR levels: 0 for a leaf.
  size_t depth() const;
};

// WHERE or HAVING: one AND-list, or, when OR joins AND-lists at the top, the single Or of
// them. Stops before the first token that cannot continue a condition.
std::vector<Cond> parse_where(Parser& p);
// Conditions joined by AND.
std::vector<Cond> parse_and_list(Parser& p);
// One condition: parenthesised, NOT, or a name and what follows it.
Cond parse_condition(Parser& p);
// The operator part after a field text.
Cond parse_comparison(Parser& p, std::string field);

// What the top-level filters of a WHERE hold that decides how a collection select starts its
// run (a key lookup, a radius or a nearest-vector seed), noted as they are compiled.
struct WhereKinds {
  bool key = false;      // a `_key = 'string'` (key_lookup_step)
  bool keys = false;     // a `_key IN ('string', ...)` (key_list_step)
  bool radius = false;   // ST_DWITHIN or ST_DISTANCE
  bool nearest = false;  // VECTOR_NEAR
  void note(const Step& s);
};

// parse_where with each top-level condition compiled into its filter step as soon as it is
// read, the steps appended to `out` in order (one WhereOr when OR joins AND-lists at the
// top): a long AND chain is never held as conditions and steps at once. The same errors as
// parse_where, in the same order; `kinds` notes the top-level filters.
void parse_where_into(Parser& p, Pipeline& out, WhereKinds& kinds);

// The key of a filter compiled from a top-level `_key = 'string'` condition (key_lookup's),
// if the step is one.
const std::string* key_lookup_step(const Step& s);

// The keys of a filter compiled from a top-level `_key IN (...)` (or `_key = ANY(...)`)
// condition whose values are all strings, if the step is one.
const std::vector<JsonValue>* key_list_step(const Step& s);

// The filter step of one condition. Throws QueryError only for a Bm25Func, which the parser
// never leaves behind.
Step compile_cond(Cond c);
// A conjunction, in order.
Pipeline compile_conds(std::vector<Cond> conds);
// Moves the VECTOR_NEAR conditions after the others, keeping each group's order: the nearest
// k are taken among the documents that pass every other condition.
void put_vector_near_last(std::vector<Cond>& conds);
// The same over compiled filters: the VectorNear steps after the others.
void put_vector_near_last(std::span<Step> steps);

}  // namespace qv
