// The comparisons of JSON values that the query engine uses: deep structural equality,
// the coercing CASE comparison, the strict comparison of graph-select conditions, and the
// three-way order of ORDER BY keys. Each has its own rules on numbers of different kinds,
// values of different kinds and missing values; none allocates except for ILIKE.
#pragma once

#include <cstdint>
#include <string>

#include "common/json_value.h"
#include "query/case_expr.h"

namespace qv {

enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };

// Deep equality; numbers equal only within the same kind (1 and 1.0 differ).
bool json_values_equal(const JsonValue& a, const JsonValue& b);

// `left op right` with numbers compared by exact value (1 = 1.0 under Eq, 2^53 + 1 > 2^53);
// Lt..Gte only between two numbers or two strings; ILike between two strings.
bool eval_comparison(const JsonValue& left, CmpOp op, const JsonValue& right);

// `left op right`, strict about kinds: decided by the left value's kind first; only Neq
// holds against null, and arrays and objects satisfy nothing but Neq against null.
bool eval_cmp_op(CmpOp op, const JsonValue& left, const JsonValue& right);

// The one order of values that every sort of documents and rows uses (ORDER BY keys of
// documents, groups, DISTINCT and UNION rows): missing < null < false < true < numbers <
// strings < arrays and objects. Numbers compare by exact value (integers beyond 2^53 are
// not rounded), so 0 and -0.0 are one value and an unordered pair (NaN) is Equal; strings
// by bytes; arrays and objects are all Equal. Sort with stable_merge_sort, so that Equal
// values keep their incoming order.
Ordering order_json_values(const JsonValue* a, const JsonValue* b);

// The key under which equal values meet as one: GROUP BY keys, DISTINCT and UNION rows,
// COUNT(DISTINCT …). The compact JSON text, so that 1 and 1.0 stay two values, except that
// the float zero is written one way wherever it stands, inside arrays and objects too: -0.0
// and 0.0 are one value to IEEE equality, and their texts alone would split them.
void write_value_key(const JsonValue& v, std::string& out);
// The key of a row: an object member by member (names as JSON strings, values as
// write_value_key writes them), `skip` members left out; anything else as write_value_key.
void write_row_key(const JsonValue& row, std::string& out,
                   bool (*skip)(std::string_view name) = nullptr);

}  // namespace qv
