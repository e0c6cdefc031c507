/*
 * Stores, reads, inspects and evaluates the expression behind a generated column. An expression is
 * a tree of GenExpr nodes in which `text` holds a field name, a literal or a separator, depending
 * on `kind`, and `args` holds the operands. Writing, reading, renaming and evaluating all recurse
 * over that tree, and evaluation works on strings, with the empty string standing for a missing or
 * null value. In JSON a node is an object with one key, the kind's name, as in
 * {"Lower":{"Field":"a"}}.
 */
#include "core/catalog_gen_expr.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <array>

#include "common/json_writer.h"
#include "core/record_reader.h"

namespace qv {

namespace {

// gen_expr_kind_name indexes this by Kind and read_gen_expr casts a position back to Kind, so the
// order has to match the enum's.
constexpr std::array<std::string_view, 7> kKindNames = {"Field", "Lit",   "Concat",  "ConcatWs",
                                                        "Lower", "Upper", "Coalesce"};

void serialize_list(const std::vector<GenExpr>& items, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    serialize_gen_expr(items[i], out);
  }
  out.push_back(']');
}

std::vector<GenExpr> read_gen_expr_list(JsonReader& r) {
  return qv::read_list(r, [](JsonReader& in) { return read_gen_expr(in); });
}

// ConcatWs: [separator, [elements]].
GenExpr read_concat_ws(JsonReader& r) {
  constexpr std::string_view kExpected = "tuple variant GenExpr::ConcatWs with 2 elements";
  open_array(r, "tuple variant GenExpr::ConcatWs");
  bool first = true;
  if (!next_array_element(r, first)) fail_invalid_length(r, 0, kExpected);
  std::string sep = r.read_string();
  if (!next_array_element(r, first)) fail_invalid_length(r, 1, kExpected);
  std::vector<GenExpr> items = read_gen_expr_list(r);
  if (next_array_element(r, first)) {
    size_t n = 2;
    do {
      skip_any_value(r);
      ++n;
    } while (next_array_element(r, first));
    fail_invalid_length(r, n, kExpected);
  }
  return GenExpr::concat_ws(std::move(sep), std::move(items));
}

std::string case_mapped(const std::string& s, bool upper) {
  std::string out;
  // The size is only a reservation hint; the sink appends, and mapped text can change length, as
  // when the two bytes of "ı" become "I".
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  UErrorCode err = U_ZERO_ERROR;
  // The root locale: the full, language-independent mappings (final sigma included).
  if (upper) {
    icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(s), sink, nullptr, err);
  } else {
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s), sink, nullptr, err);
  }
  // A failed mapping gives the text back unchanged instead of a partial result.
  return U_SUCCESS(err) ? out : s;
}

}  // namespace

std::string_view gen_expr_kind_name(GenExpr::Kind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

void serialize_gen_expr(const GenExpr& e, std::string& out) {
  out.push_back('{');
  write_json_string(gen_expr_kind_name(e.kind), out);
  out.push_back(':');
  switch (e.kind) {
    case GenExpr::Kind::Field:
    case GenExpr::Kind::Lit:
      write_json_string(e.text, out);
      break;
    case GenExpr::Kind::Concat:
    case GenExpr::Kind::Coalesce:
      serialize_list(e.args, out);
      break;
    case GenExpr::Kind::ConcatWs:
      out.push_back('[');
      write_json_string(e.text, out);
      out.push_back(',');
      serialize_list(e.args, out);
      out.push_back(']');
      break;
    case GenExpr::Kind::Lower:
    case GenExpr::Kind::Upper:
      // Lower and Upper carry one operand; `at` throws if a node was built without it.
      serialize_gen_expr(e.args.at(0), out);
      break;
  }
  out.push_back('}');
}

GenExpr read_gen_expr(JsonReader& r) {
  auto variant_of = [&](const std::string& name) {
    for (size_t i = 0; i < kKindNames.size(); ++i) {
      if (kKindNames[i] == name) return static_cast<GenExpr::Kind>(i);
    }
    fail_unknown_variant(r, name, kKindNames);
  };
  int c = r.peek_nonws();
  if (c == '"') {
    // Every variant carries a value, so a bare name is never complete.
    GenExpr::Kind kind = variant_of(r.read_string());
    r.fail(kind == GenExpr::Kind::ConcatWs
               ? "invalid type: unit variant, expected tuple variant"
               : "invalid type: unit variant, expected newtype variant");
  }
  if (c != '{') r.fail_invalid_type("enum GenExpr");
  r.enter();
  r.advance();
  if (r.peek_nonws() != '"') r.fail_at_peek("key must be a string");
  // The opening quote is checked and consumed by hand because read_string_body starts after it.
  r.advance();
  GenExpr::Kind kind = variant_of(r.read_string_body());
  r.expect(':', "expected `:`", "EOF while parsing an object");
  GenExpr e;
  switch (kind) {
    case GenExpr::Kind::Field:
      e = GenExpr::field(r.read_string());
      break;
    case GenExpr::Kind::Lit:
      e = GenExpr::lit(r.read_string());
      break;
    case GenExpr::Kind::Concat:
      e = GenExpr::concat(read_gen_expr_list(r));
      break;
    case GenExpr::Kind::Coalesce:
      e = GenExpr::coalesce(read_gen_expr_list(r));
      break;
    case GenExpr::Kind::ConcatWs:
      e = read_concat_ws(r);
      break;
    case GenExpr::Kind::Lower:
      e = GenExpr::lower(read_gen_expr(r));
      break;
    case GenExpr::Kind::Upper:
      e = GenExpr::upper(read_gen_expr(r));
      break;
  }
  // The object must close after its one value, so a second key is refused.
  r.expect('}', "expected `}`", "EOF while parsing an object");
  r.leave();
  return e;
}

void rename_gen_expr_field(GenExpr& e, std::string_view from, std::string_view to) {
  // Only Field nodes match: a literal or separator that happens to equal `from` keeps its text.
  if (e.kind == GenExpr::Kind::Field && e.text == from) e.text = std::string(to);
  for (GenExpr& a : e.args) rename_gen_expr_field(a, from, to);
}

bool gen_expr_reads_field(const GenExpr& e, std::string_view name) {
  if (e.kind == GenExpr::Kind::Field && e.text == name) return true;
  for (const GenExpr& a : e.args) {
    if (gen_expr_reads_field(a, name)) return true;
  }
  return false;
}

std::string eval_gen_expr(const GenExpr& e, const JsonValue& doc) {
  switch (e.kind) {
    case GenExpr::Kind::Field: {
      const JsonValue* v = doc.get(e.text);
      if (v == nullptr || v->is_null()) return {};
      if (v->is_string()) return v->as_string();
      // Numbers, booleans, arrays and objects are turned into their JSON text, so 5 gives "5"; a
      // string has already been returned without quotes.
      return write_json_value(*v);
    }
    case GenExpr::Kind::Lit:
      return e.text;
    case GenExpr::Kind::Concat: {
      std::string out;
      for (const GenExpr& a : e.args) out += eval_gen_expr(a, doc);
      return out;
    }
    case GenExpr::Kind::ConcatWs: {
      std::string out;
      bool any = false;
      for (const GenExpr& a : e.args) {
        std::string part = eval_gen_expr(a, doc);
        // Empty parts are skipped with their separator: with "-" the parts "a", "" and "b" give
        // "a-b". Testing `any` rather than the position keeps a skipped first part from leaving a
        // leading separator.
        if (part.empty()) continue;
        if (any) out += e.text;
        out += part;
        any = true;
      }
      return out;
    }
    case GenExpr::Kind::Lower:
      return case_mapped(eval_gen_expr(e.args.at(0), doc), false);
    case GenExpr::Kind::Upper:
      return case_mapped(eval_gen_expr(e.args.at(0), doc), true);
    case GenExpr::Kind::Coalesce:
      for (const GenExpr& a : e.args) {
        std::string part = eval_gen_expr(a, doc);
        // An empty string is passed over like a missing field, so a stored "" does not end the
        // search.
        if (!part.empty()) return part;
      }
      return {};
  }
  return {};
}

// Tells whether the JSON form of `e` nests no deeper than `max_depth`. Each node takes its own
// levels off the budget before its operands are checked. Lower over Concat over a Field needs 1 +
// 2 + 1 = 4: given 4, the calls see 4, 3 and 1 and pass; given 3, the Field is left with 0 and
// fails.
bool gen_expr_within_json_depth(const GenExpr& e, int max_depth) {
  // The expression's own object, plus the arrays its value opens.
  int own = 1;
  if (e.kind == GenExpr::Kind::Concat || e.kind == GenExpr::Kind::Coalesce) own = 2;
  // One object, the pair array and the operand array inside it.
  if (e.kind == GenExpr::Kind::ConcatWs) own = 3;
  if (max_depth < own) return false;
  // Recursion stops at the bound, however deep the tree itself is.
  for (const GenExpr& a : e.args) {
    if (!gen_expr_within_json_depth(a, max_depth - own)) return false;
  }
  return true;
}

}  // namespace qv
