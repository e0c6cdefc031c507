// The key of a sorted field index: the value one top-level field takes in a document,
// reduced to the four kinds the index orders. The in-memory indexes, their files and
// the query executor's range bounds all order keys the same way.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_value.h"

namespace qv {

class IndexKey {
 public:
  // Declared in key order: Null < Bool < Number < Str.
  enum class Kind : uint8_t { Null, Bool, Number, Str };

  IndexKey() = default;
  static IndexKey null() { return IndexKey(); }
  static IndexKey boolean(bool b) { return IndexKey(Rep(std::in_place_index<1>, b)); }
  static IndexKey number(double d) { return IndexKey(Rep(std::in_place_index<2>, d)); }
  static IndexKey str(std::string s) { return IndexKey(Rep(std::in_place_index<3>, std::move(s))); }

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool as_bool() const { return std::get<1>(rep_); }
  double as_number() const { return std::get<2>(rep_); }
  const std::string& as_str() const { return std::get<3>(rep_); }

  // Kinds first; false < true; numbers by the IEEE 754 total order (-NaN < -inf < -0 <
  // +0 < +inf < +NaN); texts by their bytes, a proper prefix first.
  friend std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b);
  friend bool operator==(const IndexKey& a, const IndexKey& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  using Rep = std::variant<std::monostate, bool, double, std::string>;
  explicit IndexKey(Rep rep) : rep_(std::move(rep)) {}
  Rep rep_;
};

// The key of a document for one field: Null when the document is not an object or lacks
// the member; null, booleans, numbers (integers widened to f64) and strings as their
// kinds; none for an array or an object, which keeps the document out of the index.
std::optional<IndexKey> index_key_of(const JsonValue& doc, std::string_view field);

}  // namespace qv
