/*
 * Turns the marker text of a projection column into a typed column, computes its value for one
 * document, and writes the column back as text. Parsing peels off aliases first, then picks a body
 * by its marker; pieces are cut at raw separators before their escapes are undone, so an escaped
 * underscore cannot act as a separator. Evaluation and encoding are two visitors over the same
 * variant, BodyEval and BodyEncode. The escape functions and unescape() must change together,
 * since what one side writes the other reads.
 */
#include "query/column_spec.h"

#include <cmath>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "geo/geojson.h"
#include "query/scalar_functions.h"
#include "query/value_compare.h"

namespace qv {

namespace {

constexpr std::string_view kAs = "__AS__";
constexpr std::string_view kAgg = "__AGG__";
constexpr std::string_view kCase = "__CASE__";
constexpr std::string_view kJpText = "__JP_TEXT__";
constexpr std::string_view kJpObj = "__JP_OBJ__";
constexpr std::string_view kCentroid = "__ST_Centroid__";
constexpr std::string_view kAsGeoJson = "__ST_AsGeoJSON__";
constexpr std::string_view kFunc = "__FUNC__";
constexpr char kAliasEnd = '\x01';

// ---- escapes

void escape_body(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == kAliasEnd) {
      out += "\\1";
    } else if (c == '_' && (i + 1 == s.size() || s[i + 1] == '_')) {
      out += "\\u";
    } else {
      out.push_back(c);
    }
  }
}

void escape_piece(std::string_view s, std::string& out) {
  if (s.empty()) {
    // Without a visible form, a call whose one argument is the field with an empty name would end
    // in a bare separator and read back as a call with no arguments.
    out += "\\e";
    return;
  }
  // A raw quote or hash in front would make parse_arg() take a field name for a literal. Later
  // ones are harmless and stay raw.
  if (s[0] == '\'' || s[0] == '#') {
    out.push_back('\\');
    out.push_back(s[0]);
    s.remove_prefix(1);
  }
  escape_body(s, out);
}

// Aliases end at the first 0x01, and are not split: only "\" and 0x01 need escaping.
void escape_alias(std::string_view s, std::string& out) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == kAliasEnd) {
      out += "\\1";
    } else {
      out.push_back(c);
    }
  }
}

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to pair with and stands for itself.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char n = s[i + 1];
    switch (n) {
      case '\\':
      case '\'':
      case '#':
        out.push_back(n);
        break;
      case 'u':
        out.push_back('_');
        break;
      case '1':
        out.push_back(kAliasEnd);
        break;
      case 'e':
        break;
      default:  // not an escape: both bytes stand for themselves
        out.push_back('\\');
        out.push_back(n);
        break;
    }
    // Steps over the second byte of the pair, so two backslashes and a "u" read as a backslash and
    // a "u", not as an underscore.
    ++i;
  }
  return out;
}

// Tells whether a member name would be mistaken for a marker form if written plainly. A marker
// added to parse_body() has to be listed here too, or a member whose name begins with it would not
// survive encode() and parse().
bool starts_with_marker(std::string_view s) {
  for (std::string_view m : {kAs, kAgg, kCase, kJpText, kJpObj, kCentroid, kAsGeoJson, kFunc}) {
    if (s.starts_with(m)) return true;
  }
  return false;
}

// ---- reading

ColumnArg parse_arg(std::string_view piece) {
  if (piece.starts_with('\''))
    return ColumnArg::literal(JsonValue::string(unescape(piece.substr(1))));
  if (piece.starts_with('#')) {
    std::string json = unescape(piece.substr(1));
    try {
      return ColumnArg::literal(parse_json(json));
    } catch (const JsonError&) {
      // Text after the hash that is not valid JSON becomes a text literal, so a bad argument does
      // not make parsing fail.
      return ColumnArg::literal(JsonValue::string(std::move(json)));
    }
  }
  return ColumnArg::field_ref(unescape(piece));
}

// "{start}_{length}": two decimal integers joined by one underscore.
std::optional<std::pair<uint64_t, uint64_t>> substring_bounds(std::string_view piece) {
  size_t cut = piece.find('_');
  if (cut == std::string_view::npos || piece.find('_', cut + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto number = [](std::string_view s) -> std::optional<uint64_t> {
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum below
    // cannot wrap.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  auto start = number(piece.substr(0, cut));
  auto length = number(piece.substr(cut + 1));
  if (!start || !length) return std::nullopt;
  return std::make_pair(*start, *length);
}

// Reads "__FUNC__SUBSTRING__name__2_3" as the pieces "SUBSTRING", "name" and "2_3", giving three
// arguments: the field "name" and the literals 2 and 3.
ColumnSpec::Body parse_function(std::string_view text) {
  std::vector<std::string_view> pieces = split_pieces(text.substr(kFunc.size()));
  if (pieces.size() < 2) return ColumnSpec::Invalid{std::string(text)};
  ColumnSpec::Function f;
  f.name = unescape(pieces[0]);
  // "__FUNC__NOW__": the one empty piece stands for no argument.
  if (pieces.size() == 2 && pieces[1].empty()) return f;
  size_t n = pieces.size();
  std::optional<std::pair<uint64_t, uint64_t>> bounds;
  if (f.name == "SUBSTRING" && n >= 3) bounds = substring_bounds(pieces[n - 1]);
  for (size_t i = 1; i < (bounds ? n - 1 : n); ++i) f.args.push_back(parse_arg(pieces[i]));
  if (bounds) {
    f.args.push_back(ColumnArg::literal(JsonValue::from_u64(bounds->first)));
    f.args.push_back(ColumnArg::literal(JsonValue::from_u64(bounds->second)));
  }
  return f;
}

std::vector<std::string> unescape_all(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (std::string_view p : pieces) out.push_back(unescape(p));
  return out;
}

ColumnSpec::Body parse_body(std::string_view text) {
  if (text.starts_with(kAgg)) {
    std::string_view rest = text.substr(kAgg.size());
    // Cuts at the first separator alone; a later "__" stays in the argument. "__AGG__COUNT__*"
    // gives "COUNT" and "*".
    size_t cut = rest.find("__");
    if (cut == std::string_view::npos) return ColumnSpec::Aggregate{unescape(rest), ""};
    return ColumnSpec::Aggregate{unescape(rest.substr(0, cut)), unescape(rest.substr(cut + 2))};
  }
  if (text.starts_with(kCase)) {
    ColumnSpec::Case c;
    // Taken without unescaping: the JSON runs to the end of the text and is not split into pieces.
    c.json = std::string(text.substr(kCase.size()));
    try {
      JsonReader r(c.json);
      PlainCase pc = PlainCase::read_json(r);
      r.finish();
      // Set after finish(), so a throw at any point of the reading leaves expr empty while json
      // keeps the text for encode().
      c.expr = std::move(pc);
    } catch (const JsonError&) {
      // A CASE that does not read is null for every row.
    }
    return c;
  }
  if (text.starts_with(kJpText)) {
    return ColumnSpec::JsonPath{unescape_all(split_pieces(text.substr(kJpText.size()))), true};
  }
  if (text.starts_with(kJpObj)) {
    return ColumnSpec::JsonPath{unescape_all(split_pieces(text.substr(kJpObj.size()))), false};
  }
  if (text.starts_with(kCentroid))
    return ColumnSpec::Centroid{unescape(text.substr(kCentroid.size()))};
  if (text.starts_with(kAsGeoJson)) {
    return ColumnSpec::AsGeoJson{unescape(text.substr(kAsGeoJson.size()))};
  }
  if (text.starts_with(kFunc)) return parse_function(text);
  // Comes after the marker tests, so "\__AGG__x" is the member "__AGG__x". One backslash is
  // dropped and the rest is taken literally, matching how BodyEncode writes a member.
  if (text.starts_with('\\')) text.remove_prefix(1);
  return ColumnSpec::Member{std::string(text)};
}

// ---- evaluation

std::optional<JsonValue> member_copy(const JsonValue& doc, std::string_view name) {
  const JsonValue* v = doc.get(name);
  if (v == nullptr) return std::nullopt;
  return *v;
}

// A key missing at any depth makes the result absent, while a null found at the end is a value.
// For {"a":{"b":5}} and the parts "a", "b" the result is the text "5" with as_text and the number
// 5 without; a string as text comes without JSON quotes.
std::optional<JsonValue> walk_path(const std::vector<std::string>& parts, bool as_text,
                                   const JsonValue& doc) {
  const JsonValue* cur = &doc;
  for (const std::string& part : parts) {
    cur = cur->get(part);  // arrays are never entered: get() finds nothing in them
    if (cur == nullptr) return std::nullopt;
  }
  if (!as_text) return *cur;
  if (cur->is_string()) return JsonValue::string(cur->as_string());
  return JsonValue::string(write_json_value(*cur));
}

JsonValue float_or_null(double d) {
  // JSON has no form for NaN or infinity.
  return std::isfinite(d) ? JsonValue::from_f64(d) : JsonValue();
}

struct BodyEval {
  const JsonValue& doc;
  GeoColumns geo;

  std::optional<JsonValue> operator()(const ColumnSpec::Member& m) const {
    return member_copy(doc, m.name);
  }
  std::optional<JsonValue> operator()(const ColumnSpec::Aggregate&) const { return std::nullopt; }
  std::optional<JsonValue> operator()(const ColumnSpec::Case& c) const {
    if (!c.expr) return JsonValue();
    // The first branch that holds wins, so branch order matters. A missing field is compared as
    // null rather than skipped.
    for (const auto& [cond, then] : c.expr->branches) {
      const JsonValue* left = doc.get(cond.field);
      static const JsonValue kNull;
      if (eval_comparison(left ? *left : kNull, cond.op, cond.val)) return then;
    }
    return c.expr->else_val;
  }
  std::optional<JsonValue> operator()(const ColumnSpec::JsonPath& p) const {
    return walk_path(p.parts, p.as_text, doc);
  }
  std::optional<JsonValue> operator()(const ColumnSpec::Centroid&) const {
    std::optional<GeoPoint> c = geometry_centroid(doc, geo);
    if (!c) return std::nullopt;
    JsonValue::Object point;
    // GeoJSON puts longitude before latitude.
    point.insert_or_assign("coordinates",
                           JsonValue::array({float_or_null(c->lon), float_or_null(c->lat)}));
    point.insert_or_assign("type", JsonValue::string("Point"));
    return JsonValue::object(std::move(point));
  }
  std::optional<JsonValue> operator()(const ColumnSpec::AsGeoJson& g) const {
    const JsonValue* v = doc.get(g.field);
    if (v == nullptr) return std::nullopt;
    return JsonValue::string(write_json_value(*v));
  }
  std::optional<JsonValue> operator()(const ColumnSpec::Function& f) const {
    // A document that is not an object gives no value even when the arguments are all literals.
    if (!doc.is_object()) return std::nullopt;
    std::vector<JsonValue> values;
    values.reserve(f.args.size());
    for (const ColumnArg& a : f.args) {
      if (a.kind == ColumnArg::Kind::Literal) {
        values.push_back(a.value);
      } else {
        const JsonValue* v = doc.get(a.field);
        // A missing member is passed as null, which keeps the later arguments in their positions.
        values.push_back(v ? *v : JsonValue());
      }
    }
    return eval_scalar_function(f.name, values);
  }
  std::optional<JsonValue> operator()(const ColumnSpec::Invalid&) const { return std::nullopt; }
};

// ---- writing

void encode_arg(const ColumnArg& a, std::string& out, bool last_of_substring) {
  if (a.kind == ColumnArg::Kind::Field) {
    if (last_of_substring && substring_bounds(a.field)) {
      // A field named like "2_3" must not read back as SUBSTRING's start and length.
      for (char c : a.field) {
        if (c == '_') {
          out += "\\u";
        } else {
          out.push_back(c);
        }
      }
      return;
    }
    escape_piece(a.field, out);
  } else if (a.value.is_string()) {
    // The quote already makes the piece non-empty and marks it as text, so neither an empty text
    // nor one starting with a quote needs escape_piece().
    out.push_back('\'');
    escape_body(a.value.as_string(), out);
  } else {
    out.push_back('#');
    // Escaping the whole JSON text keeps a "__" inside one of its strings from splitting the
    // piece; parse_arg() undoes it before parsing.
    escape_body(write_json_value(a.value), out);
  }
}

void join_pieces(const std::vector<std::string>& parts, std::string& out) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "__";
    escape_piece(parts[i], out);
  }
}

struct BodyEncode {
  std::string& out;

  void operator()(const ColumnSpec::Member& m) const {
    if (starts_with_marker(m.name) || m.name.starts_with('\\')) out.push_back('\\');
    out += m.name;
  }
  void operator()(const ColumnSpec::Aggregate& a) const {
    out += kAgg;
    escape_piece(a.func, out);
    out += "__";
    escape_piece(a.arg, out);
  }
  void operator()(const ColumnSpec::Case& c) const {
    out += kCase;
    if (c.expr) {
      // Written from the typed form, so the spacing may differ from json; Case equality ignores
      // that.
      c.expr->write_json(out);
    } else {
      out += c.json;
    }
  }
  void operator()(const ColumnSpec::JsonPath& p) const {
    out += p.as_text ? kJpText : kJpObj;
    join_pieces(p.parts, out);
  }
  void operator()(const ColumnSpec::Centroid& c) const {
    out += kCentroid;
    escape_piece(c.field, out);
  }
  void operator()(const ColumnSpec::AsGeoJson& g) const {
    out += kAsGeoJson;
    escape_piece(g.field, out);
  }
  void operator()(const ColumnSpec::Function& f) const {
    out += kFunc;
    escape_piece(f.name, out);
    size_t n = f.args.size();
    // The joined "2_3" form needs exactly three arguments ending in two unsigned literals. Other
    // shapes go out piece by piece, so a start of -1 is written "#-1".
    bool bounds = f.name == "SUBSTRING" && n == 3 && f.args[1].kind == ColumnArg::Kind::Literal &&
                  f.args[1].value.is_u64() && f.args[2].kind == ColumnArg::Kind::Literal &&
                  f.args[2].value.is_u64();
    // Leaves the one empty piece of "__FUNC__NOW__"; without it parse_function() would find a
    // single piece and return Invalid.
    if (n == 0) out += "__";
    for (size_t i = 0; i < (bounds ? 1 : n); ++i) {
      out += "__";
      encode_arg(f.args[i], out, f.name == "SUBSTRING" && i + 1 == n);
    }
    if (bounds) {
      out += "__";
      out += std::to_string(*f.args[1].value.as_u64());
      out.push_back('_');
      out += std::to_string(*f.args[2].value.as_u64());
    }
  }
  void operator()(const ColumnSpec::Invalid& i) const { out += i.text; }
};

}  // namespace

// The views point into the text, which must outlive them. "a___b" gives "a" and "_b", and empty
// text gives one empty piece, so the result has at least one element.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at; (at = text.find("__", start)) != std::string_view::npos; start = at + 2) {
    out.push_back(text.substr(start, at - start));
  }
  out.push_back(text.substr(start));
  return out;
}

ColumnSpec ColumnSpec::parse(std::string_view text) {
  ColumnSpec spec;
  // Each turn strips one alias: "__AS__total\x01price" gives "total" and leaves "price". A 0x01
  // within an alias is written "\1", so the first raw one is the end.
  while (text.starts_with(kAs)) {
    size_t end = text.find(kAliasEnd, kAs.size());
    if (end == std::string_view::npos) break;  // looked up below as a member of that name
    spec.aliases.push_back(unescape(text.substr(kAs.size(), end - kAs.size())));
    text.remove_prefix(end + 1);
  }
  spec.body = parse_body(text);
  return spec;
}

std::string ColumnSpec::encode() const {
  std::string out;
  for (const std::string& alias : aliases) {
    out += kAs;
    escape_alias(alias, out);
    out.push_back(kAliasEnd);
  }
  std::visit(BodyEncode{out}, body);
  return out;
}

std::optional<JsonValue> eval_column_spec(const ColumnSpec& spec, const JsonValue& doc,
                                          GeoColumns geo) {
  return std::visit(BodyEval{doc, geo}, spec.body);
}

std::optional<JsonValue> eval_column_spec(std::string_view spec, const JsonValue& doc) {
  return eval_column_spec(ColumnSpec::parse(spec), doc);
}

std::optional<JsonValue> resolve_field_path(std::string_view spec, const JsonValue& doc) {
  // Other markers are not interpreted here: "__AGG__x" is looked up as a member of that name.
  if (spec.starts_with(kJpText) || spec.starts_with(kJpObj)) {
    return eval_column_spec(ColumnSpec::parse(spec), doc);
  }
  // Drops the backslash that encode() puts before a member name starting with a marker or a
  // backslash, so both spellings find the same member.
  if (spec.starts_with('\\')) spec.remove_prefix(1);
  return member_copy(doc, spec);
}

}  // namespace qv
