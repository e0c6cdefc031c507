// What the tagged unions of the query model (Step, ScoreExpr) share: the shape of an
// alternative, which also fixes its JSON form, and the bound on how deeply query values may
// nest. The bound is checked when a value is built, so that every recursive walk over a
// built value (evaluation, copying, destruction, writing) has a known, small stack depth.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

namespace qv {

// Unit: no payload. Single: one unnamed value. Positional: two or more unnamed values in
// order. Named: fields with names, in declared order.
enum class AltShape : uint8_t { Unit, Single, Positional, Named };

// Deepest nesting of steps and score expressions in one value: a leaf counts 1, and each
// enclosing step or operator adds 1. Every value the JSON reader can produce fits.
inline constexpr uint32_t kMaxQueryNesting = 128;

// Building a query value nested deeper than kMaxQueryNesting.
class NestingError : public std::length_error {
 public:
  explicit NestingError(std::string_view what);
};

template <typename T, typename V>
struct IsVariantAlternative : std::false_type {};
template <typename T, typename... Ts>
struct IsVariantAlternative<T, std::variant<Ts...>>
    : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
// T (after removing references and const) is one of the alternatives of the variant V.
template <typename T, typename V>
concept AlternativeOf = IsVariantAlternative<std::remove_cvref_t<T>, V>::value;

// Throws NestingError when `depth` exceeds the bound; returns it otherwise.
uint32_t check_nesting(uint32_t depth, std::string_view what);

}  // namespace qv

// Declares the metadata of one alternative struct: its name, shape and field tuple.
#define QV_ALT(NAME, SHAPE)                                       \
  static constexpr std::string_view kName = #NAME;                \
  static constexpr ::qv::AltShape kShape = ::qv::AltShape::SHAPE; \
  bool operator==(const NAME&) const = default;

#define QV_FIELDS(...)                            \
  auto fields() { return std::tie(__VA_ARGS__); } \
  auto fields() const { return std::tie(__VA_ARGS__); }
