// The JSON form of the query model: Step, ScoreExpr, CmpOp, Metric, CaseCond and PlainCase.
// Writer and reader live side by side so that a change of shape is one diff. Both are
// generic over the alternative structs: each struct names its shape and its fields, and the
// templates below turn that into the JSON shape and its exact error messages.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "query/case_expr.h"
#include "query/score_expr.h"
#include "query/step.h"

namespace qv {

namespace {

// ---------------------------------------------------------------- writing

void write_value(uint64_t v, std::string& out) { write_u64(v, out); }
void write_value(uint32_t v, std::string& out) { write_u64(v, out); }
void write_value(double v, std::string& out) { write_f64(v, out); }
// A bound a double holds is written as that double, as bounds always were; an integer
// beyond 2^53 as its digits, which read back exactly.
void write_value(const RangeNumber& v, std::string& out) {
  // 2^53 + 1 is the first positive integer a double cannot hold: it would round to 2^53 and read
  // back as a different bound, hence the branch that writes digits.
  if (f64_exact(v.number)) {
    write_f64(v.as_f64(), out);
  } else {
    write_json_value(v.number, out);
  }
}
void write_value(bool v, std::string& out) { out += v ? "true" : "false"; }
void write_value(const std::string& v, std::string& out) { write_json_string(v, out); }
void write_value(const JsonValue& v, std::string& out) { write_json_value(v, out); }
// The overloads for particular vector types are not templates, so they win over the generic vector
// template below when the type matches exactly.
void write_value(const std::vector<uint64_t>& v, std::string& out) { write_u64_list(v, out); }
void write_value(const std::vector<float>& v, std::string& out) { write_f32_list(v, out); }
void write_value(const Polygon& v, std::string& out) { write_coord_pairs(v, out); }
void write_value(const std::vector<std::string>& v, std::string& out) { write_string_list(v, out); }
void write_value(const std::vector<JsonValue>& v, std::string& out) {
  write_json_value_list(v, out);
}
// An absent value is written as null rather than left out, so a field keeps its place when the
// fields are written as an array.
void write_value(const std::optional<uint32_t>& v, std::string& out) {
  if (v) {
    write_u64(*v, out);
  } else {
    out += "null";
  }
}
void write_value(Metric m, std::string& out) { write_metric_json(m, out); }
void write_value(CmpOp op, std::string& out) { write_cmp_op_json(op, out); }
void write_value(const ScoreExpr& e, std::string& out) { e.write_json(out); }
void write_value(const Step& s, std::string& out) { s.write_json(out); }
void write_value(const CaseCond& c, std::string& out) { c.write_json(out); }
// A Box leaves no trace in the JSON: only the value it holds is written, and the reader wraps it
// again.
template <typename T>
void write_value(const Box<T>& b, std::string& out) {
  write_value(*b, out);
}
// Declared ahead of the vector template, which calls it for lists of pairs. Lookup through the
// argument types alone would miss it for pairs made only of standard or built-in types.
template <typename A, typename B>
void write_value(const std::pair<A, B>& p, std::string& out);
// Writes the elements in order with commas between them; an empty list gives [].
template <typename T>
void write_value(const std::vector<T>& list, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    write_value(list[i], out);
  }
  out.push_back(']');
}
// A pair is a two-element array, [first,second], the form the pair reader demands.
template <typename A, typename B>
void write_value(const std::pair<A, B>& p, std::string& out) {
  out.push_back('[');
  write_value(p.first, out);
  out.push_back(',');
  write_value(p.second, out);
  out.push_back(']');
}

// Fields in declared order, as an array (positional) or as an object keyed by name.
template <typename Tuple>
void write_tuple_array(const Tuple& t, std::string& out) {
  out.push_back('[');
  std::apply(
      [&](const auto&... xs) {
        // The fold over the comma operator runs left to right, so the values come out in the order
        // of the tuple; first suppresses the comma before the opening value.
        bool first = true;
        ((out += first ? "" : ",", first = false, write_value(xs, out)), ...);
      },
      t);
  out.push_back(']');
}

// Takes each value from fields() and its key from kFieldNames at the same position, so the two
// lists of a record must stay parallel.
template <typename Rec>
void write_record(const Rec& rec, std::string& out) {
  out.push_back('{');
  // Serves both as the index of the name and as the test for a comma: at 0 none is written, from 1
  // on each member is preceded by one.
  size_t i = 0;
  std::apply(
      [&](const auto&... xs) {
        ((out += i ? "," : "", write_json_string(Rec::kFieldNames[i], out), out.push_back(':'),
          write_value(xs, out), ++i),
         ...);
      },
      rec.fields());
  out.push_back('}');
}

// The shape is known at compile time, so only the matching branch is instantiated. With the name
// N, a unit gives "N", a single field {"N":v}, positional fields {"N":[a,b]} and named fields
// {"N":{"f":v}}.
template <typename Alt>
void write_alt(const Alt& alt, std::string& out) {
  if constexpr (Alt::kShape == AltShape::Unit) {
    write_json_string(Alt::kName, out);
  } else {
    out.push_back('{');
    write_json_string(Alt::kName, out);
    out.push_back(':');
    // The lone field stands directly after the colon, without brackets; read_alt_payload expects
    // it bare as well.
    if constexpr (Alt::kShape == AltShape::Single) {
      write_value(std::get<0>(alt.fields()), out);
    } else if constexpr (Alt::kShape == AltShape::Positional) {
      write_tuple_array(alt.fields(), out);
    } else {
      write_record(alt, out);
    }
    out.push_back('}');
  }
}

// ---------------------------------------------------------------- reading

// Per-field reading options: u64 fields of some alternatives are counts ("usize").
struct FieldCtx {
  // Set from the record's kCounts through counts_of and handed down through boxes, pairs and
  // generic lists to the numbers inside.
  bool counts = false;
};

// Before element `index` of a fixed-length list of `length_text`: a closing bracket here
// means too few elements, refused with the cursor still before it.
void expect_fixed_element(JsonReader& r, size_t index, std::string_view length_text) {
  // Tested before next_array_element so that a list that is too short is reported with the number
  // of elements found: for [1] in place of a pair, the second call fails with index 1.
  if (r.peek_nonws() == ']') fail_invalid_length(r, index, length_text);
  // Each call handles one element and keeps no state between calls, so whether this is the first
  // element has to come from the index.
  bool first = index == 0;
  (void)next_array_element(r, first);
}

// Carries a type as an argument. Functions cannot be overloaded on their return type, so the
// read_as overloads are told apart by this empty tag.
template <typename T>
struct Tag {};

// Single entry for reading a value of type T. The call depends on T, so lookup through the
// argument types at instantiation also finds the read_as overloads declared further down, and
// nested types can recurse freely.
template <typename T>
T read_field(JsonReader& r, FieldCtx ctx) {
  return read_as(r, Tag<T>{}, ctx);
}

// Both branches yield a uint64_t; a count is read against the full 64-bit range under the type
// word "usize".
uint64_t read_as(JsonReader& r, Tag<uint64_t>, FieldCtx ctx) {
  return ctx.counts ? read_unsigned(r, std::numeric_limits<uint64_t>::max(), "usize") : read_u64(r);
}
uint32_t read_as(JsonReader& r, Tag<uint32_t>, FieldCtx) { return read_u32(r); }
double read_as(JsonReader& r, Tag<double>, FieldCtx) { return read_f64(r); }
// Read as the number it is written as; a bound written as a double reads as that double.
RangeNumber read_as(JsonReader& r, Tag<RangeNumber>, FieldCtx) {
  return RangeNumber(read_number(r));
}
bool read_as(JsonReader& r, Tag<bool>, FieldCtx) { return read_bool(r); }
std::string read_as(JsonReader& r, Tag<std::string>, FieldCtx) { return r.read_string(); }
JsonValue read_as(JsonReader& r, Tag<JsonValue>, FieldCtx) { return r.read_value(); }
std::vector<float> read_as(JsonReader& r, Tag<std::vector<float>>, FieldCtx) {
  return read_f32_list(r);
}
std::vector<std::string> read_as(JsonReader& r, Tag<std::vector<std::string>>, FieldCtx) {
  return read_string_list(r);
}
std::vector<JsonValue> read_as(JsonReader& r, Tag<std::vector<JsonValue>>, FieldCtx) {
  return read_json_value_list(r);
}
// Mirrors the writer: null becomes nullopt, and anything else has to be a 32-bit number.
std::optional<uint32_t> read_as(JsonReader& r, Tag<std::optional<uint32_t>>, FieldCtx) {
  // consume_null reads the token: a broken "null" is the reader's own error.
  if (consume_null(r)) return std::nullopt;
  return read_u32(r);
}
Metric read_as(JsonReader& r, Tag<Metric>, FieldCtx) { return read_metric_json(r); }
CmpOp read_as(JsonReader& r, Tag<CmpOp>, FieldCtx) { return read_cmp_op_json(r); }
ScoreExpr read_as(JsonReader& r, Tag<ScoreExpr>, FieldCtx) { return ScoreExpr::read_json(r); }
Step read_as(JsonReader& r, Tag<Step>, FieldCtx) { return Step::read_json(r); }
CaseCond read_as(JsonReader& r, Tag<CaseCond>, FieldCtx) { return CaseCond::read_json(r); }
template <typename T>
Box<T> read_as(JsonReader& r, Tag<Box<T>>, FieldCtx ctx) {
  return Box<T>(read_field<T>(r, ctx));
}
// A polygon point: exactly two numbers, latitude first.
std::pair<double, double> read_point(JsonReader& r) {
  // This wording differs from the one for general pairs, which say "a tuple of size 2", so points
  // have a reader of their own.
  constexpr std::string_view kText = "an array of length 2";
  open_array(r, kText);
  expect_fixed_element(r, 0, kText);
  double lat = read_f64(r);
  expect_fixed_element(r, 1, kText);
  double lon = read_f64(r);
  close_fixed_array(r);
  return {lat, lon};
}
Polygon read_as(JsonReader& r, Tag<Polygon>, FieldCtx) { return read_list(r, read_point); }
template <typename A, typename B>
std::pair<A, B> read_as(JsonReader& r, Tag<std::pair<A, B>>, FieldCtx ctx) {
  constexpr std::string_view kText = "a tuple of size 2";
  open_array(r, kText);
  expect_fixed_element(r, 0, kText);
  // Reading into locals in separate statements ties the order of the reads to the order of the
  // elements in the text.
  A a = read_field<A>(r, ctx);
  expect_fixed_element(r, 1, kText);
  B b = read_field<B>(r, ctx);
  close_fixed_array(r);
  return {std::move(a), std::move(b)};
}
// The context is captured by value and applied to each element, so the counts setting reaches
// numbers nested in the list.
template <typename T>
std::vector<T> read_as(JsonReader& r, Tag<std::vector<T>>, FieldCtx ctx) {
  return read_list(r, [ctx](JsonReader& e) { return read_field<T>(e, ctx); });
}
// Not a template, so it is chosen over the generic list reader for this exact type. The context is
// ignored: elements go through read_u64 even in a record whose fields are counts.
std::vector<uint64_t> read_as(JsonReader& r, Tag<std::vector<uint64_t>>, FieldCtx) {
  return read_list(r, [](JsonReader& e) { return read_u64(e); });
}

// The value types of a struct's fields, in order, and the same types made optional (for
// fields read in any order).
template <typename T>
struct FieldTuple;
// fields() may return a tuple of const references; decay turns each into a plain value type that
// can be read into and stored.
template <typename... Ts>
struct FieldTuple<std::tuple<Ts...>> {
  using Values = std::tuple<std::decay_t<Ts>...>;
  using Optionals = std::tuple<std::optional<std::decay_t<Ts>>...>;
};
// declval is used only inside decltype, so the field types are found without ever constructing a
// Rec.
template <typename Rec>
using FieldTypes = typename FieldTuple<decltype(std::declval<const Rec&>().fields())>::Values;
template <typename Rec>
using FieldOptionals =
    typename FieldTuple<decltype(std::declval<const Rec&>().fields())>::Optionals;

// kCounts is optional in a record: without it, its numbers are read as ordinary u64 values.
template <typename Rec>
constexpr bool counts_of() {
  if constexpr (requires { Rec::kCounts; }) {
    return Rec::kCounts;
  } else {
    return false;
  }
}

// Moves the values out of the optionals into a braced initialisation of Rec. Every optional must
// hold a value by then, and fields() must list the members in the order Rec is initialised.
template <typename Rec, typename Opts, size_t... I>
Rec build_from(Opts& opts, std::index_sequence<I...>) {
  return Rec{std::move(*std::get<I>(opts))...};
}

// For each field in turn, checks that an element is there and then reads it. The fold runs left to
// right, which keeps the checks, the reads and the elements of the text in step.
template <typename Types, typename Opts, size_t... I>
void read_in_order(JsonReader& r, Opts& opts, std::string_view length_text, FieldCtx ctx,
                   std::index_sequence<I...>) {
  ((expect_fixed_element(r, I, length_text),
    std::get<I>(opts).emplace(read_field<std::tuple_element_t<I, Types>>(r, ctx))),
   ...);
}

// Turns a run-time field index into a compile-time one: the fold visits every position but reads
// only at the match. With three fields and index 1, positions 0 and 2 do nothing and only the
// second optional is filled.
template <typename Types, typename Opts, size_t... I>
void read_at(JsonReader& r, Opts& opts, size_t index, FieldCtx ctx, std::index_sequence<I...>) {
  ((I == index ? (void)std::get<I>(opts).emplace(read_field<std::tuple_element_t<I, Types>>(r, ctx))
               : (void)0),
   ...);
}

// A record's fields as an array of their values in declared order.
template <typename Rec>
Rec read_record_array(JsonReader& r, std::string_view expected, std::string_view length_text) {
  using Types = FieldTypes<Rec>;
  constexpr size_t kN = std::tuple_size_v<Types>;
  constexpr FieldCtx ctx{counts_of<Rec>()};
  open_array(r, expected);
  // Optionals let the fields be read one by one without requiring their types to be default
  // constructible.
  FieldOptionals<Rec> opts;
  read_in_order<Types>(r, opts, length_text, ctx, std::make_index_sequence<kN>{});
  close_fixed_array(r);
  return build_from<Rec>(opts, std::make_index_sequence<kN>{});
}

// A record's fields as an object: members in any order, unknown members skipped.
template <typename Rec>
Rec read_record_object(JsonReader& r) {
  using Types = FieldTypes<Rec>;
  constexpr size_t kN = std::tuple_size_v<Types>;
  constexpr FieldCtx ctx{counts_of<Rec>()};
  FieldOptionals<Rec> opts;
  // The callback receives a position in kFieldNames, which is also the field's position in the
  // tuple; the cursor is then at that member's value.
  read_record_members(r, Rec::kFieldNames, [&](size_t index) {
    read_at<Types>(r, opts, index, ctx, std::make_index_sequence<kN>{});
  });
  return build_from<Rec>(opts, std::make_index_sequence<kN>{});
}

// A named-field payload or record: an object, or an array of the fields in order.
template <typename Rec>
Rec read_record(JsonReader& r, std::string_view expected) {
  // The object form is what write_record produces; the array form is accepted on reading only. Any
  // other opening character is a type error naming the expected record.
  constexpr size_t kN = std::tuple_size_v<FieldTypes<Rec>>;
  int c = peek_value_start(r);
  if (c == '{') return read_record_object<Rec>(r);
  if (c != '[') r.fail_invalid_type(expected);
  // The count is part of the message for a wrong length: one field gives "... with 1 element", two
  // give "... with 2 elements".
  std::string length_text = fmt::format("{} with {} element{}", expected, kN, kN == 1 ? "" : "s");
  return read_record_array<Rec>(r, expected, length_text);
}

// Wording for the error raised when a bare string names an alternative that needs a payload. Unit
// leaves the switch to share the final return.
std::string_view shape_word(AltShape shape) {
  switch (shape) {
    case AltShape::Single:
      return "newtype variant";
    case AltShape::Positional:
      return "tuple variant";
    case AltShape::Named:
      return "struct variant";
    case AltShape::Unit:
      break;
  }
  return "unit variant";
}

// The names and shapes of a union's alternatives, in declared order.
struct UnionInfo {
  std::string_view type_name;
  // names and shapes are parallel: entry i of both describes alternative i. They are views, so the
  // arrays behind them must outlive this object.
  std::span<const std::string_view> names;
  std::span<const AltShape> shapes;
};

// The match is exact, including case. The position found is the alternative's index, which callers
// use directly in their tables or cast to an enumerator.
size_t lookup_alternative(JsonReader& r, const UnionInfo& info, const std::string& name) {
  for (size_t i = 0; i < info.names.size(); ++i) {
    if (info.names[i] == name) return i;
  }
  fail_unknown_variant(r, name, info.names);
}

// Reads up to the payload of a union value. For the string form returns the index of a
// unit alternative with *in_object false; for the object form returns the index with the
// cursor after the ":" and *in_object true (the caller reads the payload, then calls
// close_union).
size_t open_union(JsonReader& r, const UnionInfo& info, bool* in_object) {
  int c = peek_value_start(r);
  if (c == '"') {
    // Steps over the opening quote, since read_string_body starts inside the string.
    r.advance();
    std::string name = r.read_string_body();
    size_t index = lookup_alternative(r, info, name);
    // A name alone is enough only for a unit alternative. For one with named fields the message
    // reads "invalid type: unit variant, expected struct variant".
    if (info.shapes[index] != AltShape::Unit) {
      r.fail(
          fmt::format("invalid type: unit variant, expected {}", shape_word(info.shapes[index])));
    }
    *in_object = false;
    return index;
  }
  if (c != '{') r.fail_at_peek("expected value");
  // Balanced by leave() in close_union, so a caller that gets *in_object true must finish with
  // that call.
  r.enter();
  r.advance();
  // A negative value means the text ended. An empty object is refused as well, because a union
  // value must name exactly one alternative.
  c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing an object");
  if (c == '}') r.fail_at_peek("expected value");
  if (c != '"') r.fail_at_peek("key must be a string");
  r.advance();
  std::string name = r.read_string_body();
  size_t index = lookup_alternative(r, info, name);
  r.expect(':', "expected `:`", "EOF while parsing an object");
  *in_object = true;
  return index;
}

// Only the closing brace may follow the payload: in {"A":1,"B":2} the comma fails with "expected
// value", so a second alternative is never read.
void close_union(JsonReader& r) {
  int c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing an object");
  if (c != '}') r.fail_at_peek("expected value");
  r.advance();
  r.leave();
}

// The payload of a unit alternative written as an object: null only.
void read_unit_payload(JsonReader& r) {
  // In JSON only null starts with n, so one character settles the type; reading the value then
  // consumes the token and checks its spelling.
  if (peek_value_start(r) != 'n') r.fail_invalid_type("unit");
  (void)r.read_value();
}

// Counterpart of write_alt: the shape picks the payload form at compile time. A single field is
// read bare, positional fields only as an array, and named fields as an object or an array.
template <typename U, typename Alt>
Alt read_alt_payload(JsonReader& r) {
  if constexpr (Alt::kShape == AltShape::Unit) {
    read_unit_payload(r);
    return Alt{};
  } else if constexpr (Alt::kShape == AltShape::Single) {
    using T = std::tuple_element_t<0, FieldTypes<Alt>>;
    return Alt{read_field<T>(r, FieldCtx{counts_of<Alt>()})};
  } else if constexpr (Alt::kShape == AltShape::Positional) {
    constexpr size_t kN = std::tuple_size_v<FieldTypes<Alt>>;
    // Names both the union and the alternative in the error text, as in "tuple variant U::N" for
    // type name U and alternative N.
    std::string expected = fmt::format("tuple variant {}::{}", U::kTypeName, Alt::kName);
    std::string length_text = fmt::format("{} with {} elements", expected, kN);
    return read_record_array<Alt>(r, expected, length_text);
  } else {
    return read_record<Alt>(r, fmt::format("struct variant {}::{}", U::kTypeName, Alt::kName));
  }
}

// Tables generated from the union's Variant, all indexed by the position of the alternative.
// Adding an alternative to the Variant extends every table, so they cannot drift apart.
template <typename U>
struct UnionTables {
  static constexpr size_t kN = std::variant_size_v<typename U::Variant>;
  template <size_t... I>
  static constexpr std::array<std::string_view, kN> names(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, typename U::Variant>::kName...};
  }
  template <size_t... I>
  static constexpr std::array<AltShape, kN> shapes(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, typename U::Variant>::kShape...};
  }
  // Each instantiation fixes one alternative, which gives all readers the same signature and lets
  // a run-time index choose among them.
  template <size_t I>
  static U read_payload_at(JsonReader& r) {
    return U(read_alt_payload<U, std::variant_alternative_t<I, typename U::Variant>>(r));
  }
  template <size_t... I>
  static constexpr std::array<U (*)(JsonReader&), kN> readers(std::index_sequence<I...>) {
    return {&read_payload_at<I>...};
  }
  // A unit alternative written as a bare string; only called for unit alternatives.
  template <size_t I>
  static U unit_at() {
    using Alt = std::variant_alternative_t<I, typename U::Variant>;
    // The table needs an entry for every position, so this must compile for alternatives with a
    // payload too; open_union has already refused those in string form, before the table is used.
    if constexpr (Alt::kShape == AltShape::Unit) {
      return U(Alt{});
    } else {
      throw std::logic_error("not a unit alternative");
    }
  }
  template <size_t... I>
  static constexpr std::array<U (*)(), kN> units(std::index_sequence<I...>) {
    return {&unit_at<I>...};
  }
  static constexpr auto kNames = names(std::make_index_sequence<kN>{});
  static constexpr auto kShapes = shapes(std::make_index_sequence<kN>{});
  static constexpr auto kReaders = readers(std::make_index_sequence<kN>{});
  static constexpr auto kUnits = units(std::make_index_sequence<kN>{});
};

// open_union identifies the alternative, a table entry builds it, and close_union checks the end
// of the object.
template <typename U>
U read_union(JsonReader& r) {
  using T = UnionTables<U>;
  const UnionInfo info{U::kTypeName, T::kNames, T::kShapes};
  bool in_object = false;
  size_t index = open_union(r, info, &in_object);
  // The string form has no payload and no brace to close, so the value is complete here.
  if (!in_object) return T::kUnits[index]();
  U value = T::kReaders[index](r);
  close_union(r);
  return value;
}

// Enumerations whose alternatives are all unit alternatives.
template <typename E, size_t N>
E read_unit_enum(JsonReader& r, std::string_view type_name,
                 const std::array<std::string_view, N>& names) {
  // Every enumerator counts as a unit alternative, so the bare string form passes the shape check
  // in open_union for all of them.
  std::array<AltShape, N> shapes;
  shapes.fill(AltShape::Unit);
  const UnionInfo info{type_name, names, shapes};
  bool in_object = false;
  size_t index = open_union(r, info, &in_object);
  // Besides "Eq", the object form {"Eq":null} is accepted; the writers produce only the string.
  if (in_object) {
    read_unit_payload(r);
    close_union(r);
  }
  // The position of the name becomes the enumerator's value, so the names must be listed in
  // enumerator order.
  return static_cast<E>(index);
}

// Used in both directions: cmp_op_name indexes it with the enumerator and read_cmp_op_json casts
// the position back. Reordering it without the enumeration would change the meaning of stored
// JSON.
constexpr std::array<std::string_view, 7> kCmpOpNames = {"Eq",  "Neq", "Lt",   "Gt",
                                                         "Lte", "Gte", "ILike"};
// Bound to the order of Metric in the same way, for write_metric_json and read_metric_json.
constexpr std::array<std::string_view, 4> kMetricNames = {"Cosine", "L2", "Dot", "L1"};

// index() has to be the position of the active alternative in the Variant, since kNames is built
// in that order.
template <typename U>
std::string_view union_name(const U& u) {
  return UnionTables<U>::kNames[u.index()];
}

}  // namespace

// ---------------------------------------------------------------- public entry points

void Step::write_json(std::string& out) const {
  // The visitor is generic, so a new alternative needs no code here as long as it provides kShape,
  // kName and, unless it is a unit, fields().
  std::visit([&](const auto& alt) { write_alt(alt, out); }, v_);
}

Step Step::read_json(JsonReader& r) { return read_union<Step>(r); }

std::string_view Step::name() const { return union_name(*this); }

void ScoreExpr::write_json(std::string& out) const {
  std::visit([&](const auto& alt) { write_alt(alt, out); }, v_);
}

ScoreExpr ScoreExpr::read_json(JsonReader& r) { return read_union<ScoreExpr>(r); }

std::string_view cmp_op_name(CmpOp op) { return kCmpOpNames[static_cast<size_t>(op)]; }

void write_cmp_op_json(CmpOp op, std::string& out) { write_json_string(cmp_op_name(op), out); }

CmpOp read_cmp_op_json(JsonReader& r) { return read_unit_enum<CmpOp>(r, "CmpOp", kCmpOpNames); }

void write_metric_json(Metric metric, std::string& out) {
  write_json_string(kMetricNames[static_cast<size_t>(metric)], out);
}

Metric read_metric_json(JsonReader& r) { return read_unit_enum<Metric>(r, "Metric", kMetricNames); }

// A plain record, not a union: the object stands alone without a name around it.
void CaseCond::write_json(std::string& out) const { write_record(*this, out); }

CaseCond CaseCond::read_json(JsonReader& r) { return read_record<CaseCond>(r, "struct CaseCond"); }

void PlainCase::write_json(std::string& out) const { write_record(*this, out); }

PlainCase PlainCase::read_json(JsonReader& r) {
  return read_record<PlainCase>(r, "struct PlainCase");
}

void write_pipeline_json(const Pipeline& steps, std::string& out) { write_value(steps, out); }

// Starts with counts off; each alternative with a payload sets its own context when it is read.
Pipeline read_pipeline_json(JsonReader& r) { return read_field<Pipeline>(r, FieldCtx{}); }

Pipeline parse_pipeline_json(std::string_view text) {
  JsonReader r(text);
  Pipeline steps = read_pipeline_json(r);
  // read_pipeline_json stops just after the list, so it can be used inside a larger document; only
  // here is the text expected to hold nothing but the pipeline.
  r.finish();
  return steps;
}

}  // namespace qv
