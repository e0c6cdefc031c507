/*
 * Turns documents into groups, aggregates, HAVING verdicts and distinct rows. Column texts carry
 * markers, which the helpers split into output names and aggregate specs. GroupTable resolves them
 * once in its constructor; it is then fed a document at a time through add, or by ranges through
 * group_range and add_range, and next_group_row hands out the finished rows. Both feeds meet in
 * one index of key texts, and float sums follow the order of feeding. whole_set_aggregate covers
 * the ungrouped case from the id count, field indexes or documents.
 */
#include "exec/grouping.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "common/json_writer.h"
#include "common/number_order.h"
#include "core/database.h"
#include "exec/field_index.h"
#include "exec/morsels.h"
#include "exec/payload_read.h"
#include "exec/step_run.h"
#include "exec/step_predicate.h"
#include "query/column_spec.h"
#include "query/date_time.h"
#include "query/scalar_functions.h"
#include "query/unicode_case.h"
#include "query/value_compare.h"

namespace qv {

namespace {

constexpr std::string_view kAs = "__AS__";
constexpr std::string_view kAgg = "__AGG__";
// Ends the alias in an aliased column: "__AS__", the alias, this byte, then the expression.
constexpr char kAliasEnd = '\x01';

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// JSON has no form for NaN or infinity, so a sum that overflowed shows as null.
JsonValue finite_or_null(double x) {
  return std::isfinite(x) ? JsonValue::from_f64(x) : JsonValue();
}

// The pointer leads into `doc` and lasts no longer than it. Null means a missing member or a
// document that is no object.
const JsonValue* top_member(const JsonValue& doc, std::string_view name) {
  return doc.is_object() ? doc.as_object().find(name) : nullptr;
}

// Visits every "__AGG__" field that a HAVING pipeline names, nested steps included.
template <typename Fn>
void visit_having_fields(const Pipeline& steps, Fn&& fn) {
  for (const Step& s : steps) {
    std::visit(
        [&](const auto& alt) {
          using T = std::decay_t<decltype(alt)>;
          if constexpr (std::is_same_v<T, Step::WhereNot>) {
            // The negated step is copied into a temporary pipeline, so the text passed to `fn` may
            // die when this call returns. A callback that keeps a field name must copy it.
            visit_having_fields(Pipeline{*alt.step}, fn);
          } else if constexpr (std::is_same_v<T, Step::WhereOr>) {
            for (const Pipeline& b : alt.branches) visit_having_fields(b, fn);
          } else if constexpr (requires { alt.field; }) {
            // A step whose `field` is not text-like is passed over without a call.
            if constexpr (std::is_convertible_v<decltype(alt.field), std::string_view>) {
              fn(std::string_view(alt.field));
            }
          }
        },
        s.value());
  }
}

// A member's own name, or a function's marker form with field names and literal texts as
// the query wrote them (nothing escaped, no literal marks): the output key of the column.
std::string written_text(const ColumnSpec& spec) {
  if (const auto* m = std::get_if<ColumnSpec::Member>(&spec.body)) return m->name;
  const auto* f = std::get_if<ColumnSpec::Function>(&spec.body);
  if (f == nullptr) return spec.encode();
  std::string out = "__FUNC__" + f->name;
  // A call without arguments still closes its name with the separator, so NOW gives
  // "__FUNC__NOW__".
  if (f->args.empty()) out += "__";
  const size_t n = f->args.size();
  for (size_t i = 0; i < n; ++i) {
    const ColumnArg& a = f->args[i];
    // SUBSTRING's start and length are one piece, joined by an underscore.
    const bool joined = f->name == "SUBSTRING" && n == 3 && i == 2 &&
                        f->args[1].kind == ColumnArg::Kind::Literal && f->args[1].value.is_u64() &&
                        a.kind == ColumnArg::Kind::Literal && a.value.is_u64();
    // SUBSTRING of name with literals 1 and 3 gives "__FUNC__SUBSTRING__name__1_3". If either
    // number is not an unsigned literal, the usual double underscore stands there instead.
    out += joined ? "_" : "__";
    if (a.kind == ColumnArg::Kind::Field) {
      out += a.field;
    } else if (a.value.is_string()) {
      out += a.value.as_string();
    } else {
      out += write_json_value(a.value);
    }
  }
  return out;
}

}  // namespace

// ---- columns

std::string column_output_name(std::string_view c) {
  // The shortest marker has six characters, so a shorter text is already a name. A leading
  // backslash marks an escaped name of any length and must go on to the parser.
  if (c.size() < 6 && !c.starts_with('\\')) return std::string(c);
  if (c.starts_with(kAs)) {
    size_t end = c.find(kAliasEnd, kAs.size());
    // Without the end byte there is no expression to split off, and the rest of the text serves as
    // the name.
    if (end == std::string_view::npos) return std::string(c.substr(kAs.size()));
    ColumnSpec spec = ColumnSpec::parse(c);
    if (!spec.aliases.empty()) return spec.aliases.front();
    return std::string(c.substr(kAs.size(), end - kAs.size()));
  }
  // The name comes from the function alone: "__AGG__SUM__price" gives "sum", and COUNTD shares
  // "count" with COUNT. The field plays no part, so columns that need separate names need aliases.
  if (c.starts_with(kAgg)) {
    std::string_view rest = c.substr(kAgg.size());
    std::string_view fn = rest.substr(0, rest.find("__"));
    if (fn.empty()) return "agg";
    if (ascii_upper(fn) == "COUNTD") return "count";
    return ascii_lower(fn);
  }
  if (c.starts_with("__JP_TEXT__") || c.starts_with("__JP_OBJ__")) {
    // The last path part names the column: "__JP_TEXT__data__city" gives "city". The marker itself
    // ends in the separator, so rfind finds one.
    size_t at = c.rfind("__");
    std::string_view last = c.substr(at + 2);
    // Without an escape the raw text is the name and the parse is saved; with one, the parser must
    // decode the part.
    if (last.find('\\') == std::string_view::npos) return std::string(last);
    ColumnSpec spec = ColumnSpec::parse(c);
    if (const auto* p = std::get_if<ColumnSpec::JsonPath>(&spec.body); p && !p->parts.empty()) {
      return p->parts.back();
    }
    return std::string(last);
  }
  if (c.starts_with("__CASE__")) return "case";
  if (c.starts_with("__ST_AsGeoJSON__")) {
    ColumnSpec spec = ColumnSpec::parse(c);
    if (const auto* g = std::get_if<ColumnSpec::AsGeoJson>(&spec.body)) return g->field;
    // 16 is the length of the "__ST_AsGeoJSON__" marker.
    return std::string(c.substr(16));
  }
  // A function, or a member whose name the text form escapes: the column as written.
  if (c.starts_with("__FUNC__") || c.starts_with('\\')) return written_text(ColumnSpec::parse(c));
  return std::string(c);
}

// The control bytes set these names apart from ordinary column names. hidden_column appends a
// number, and is_hidden_column tests this prefix alone, so the two must keep sharing it.
constexpr std::string_view kHidden = "\x02hidden\x02";

std::string hidden_column(size_t n) { return std::string(kHidden) + std::to_string(n); }

bool is_hidden_column(std::string_view name) { return name.starts_with(kHidden); }

// Returns a view into `column`, which must outlive it. A text without an alias, or with one that
// is not ended, comes back whole.
std::string_view column_expression(std::string_view column) {
  if (!column.starts_with(kAs)) return column;
  size_t end = column.find(kAliasEnd);
  return end == std::string_view::npos ? column : column.substr(end + 1);
}

// Gives the marked aggregate text without its alias, as a view into `column`. An alias with no end
// byte yields nothing, even if an aggregate marker occurs later in the text.
std::optional<std::string_view> aggregate_spec_of(std::string_view column) {
  if (column.starts_with(kAs)) {
    size_t end = column.find(kAliasEnd);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view inner = column.substr(end + 1);
    if (inner.starts_with(kAgg)) return inner;
    return std::nullopt;
  }
  if (column.starts_with(kAgg)) return column;
  return std::nullopt;
}

std::optional<std::string> first_plain_column_name(std::span<const std::string> columns) {
  for (const std::string& c : columns) {
    if (!aggregate_spec_of(c)) return column_output_name(c);
  }
  return std::nullopt;
}

// The identity under which GroupTable merges aggregates: sum and SUM of price are one, while the
// field keeps its case. The NUL separates the function from the field.
std::string AggregateSpec::canonical() const {
  std::string out = ascii_upper(function);
  out.push_back('\0');
  out += field;
  return out;
}

std::optional<AggregateSpec> parse_aggregate(std::string_view agg_text) {
  if (!agg_text.starts_with(kAgg)) return std::nullopt;
  std::string_view rest = agg_text.substr(kAgg.size());
  ColumnSpec spec = ColumnSpec::parse(agg_text);
  const auto* a = std::get_if<ColumnSpec::Aggregate>(&spec.body);
  if (a == nullptr) return std::nullopt;
  // With no separator after the function, as in "__AGG__COUNT", the aggregate takes whole rows,
  // whatever argument the parser reports.
  if (rest.find("__") == std::string_view::npos) return AggregateSpec{a->func, "*"};
  return AggregateSpec{a->func, a->arg};
}

// ---- accumulator

AggState::AggState(std::string_view function, std::string_view field) : field_(field) {
  // Function names match in any case. An unknown one becomes Other, which accepts values but
  // finishes as null.
  std::string up = ascii_upper(function);
  if (up == "COUNT") {
    fn_ = Fn::Count;
  } else if (up == "COUNTD") {
    fn_ = Fn::CountD;
    // Allocated for COUNTD alone, since a table holds one state per group and aggregate and the
    // other functions need no set.
    distinct_ = std::make_unique<absl::flat_hash_set<std::string>>();
  } else if (up == "SUM") {
    fn_ = Fn::Sum;
  } else if (up == "AVG") {
    fn_ = Fn::Avg;
  } else if (up == "MIN") {
    fn_ = Fn::Min;
  } else if (up == "MAX") {
    fn_ = Fn::Max;
  } else {
    fn_ = Fn::Other;
  }
}

// Needed because unique_ptr members cannot be copied: each new group starts as a copy of a
// prototype state and must own its set and wide extremes. The held_ pointer is shared, so copies
// charge the same byte account.
AggState::AggState(const AggState& o)
    : rows(o.rows),
      fn_(o.fn_),
      field_(o.field_),
      has_min_(o.has_min_),
      has_max_(o.has_max_),
      min_(o.min_),
      max_(o.max_),
      sum_(o.sum_),
      numbers_(o.numbers_),
      distinct_(o.distinct_ ? std::make_unique<absl::flat_hash_set<std::string>>(*o.distinct_)
                            : nullptr),
      wide_(o.wide_ ? std::make_unique<WideExtremes>(*o.wide_) : nullptr),
      held_(o.held_) {}

AggState& AggState::operator=(const AggState& o) {
  // The temporary makes this pick the move assignment; assigning `o` directly would call this
  // operator again. A copy that throws leaves the target as it was.
  if (this != &o) *this = AggState(o);
  return *this;
}

void AggState::add(const JsonValue& doc) {
  if (field_ == "*") {
    ++rows;
    return;
  }
  add_value(top_member(doc, field_));
}

// A null pointer means the member is missing. The row is counted before any value is judged, so
// `rows` covers missing, null and non-numeric values, whereas numbers_ counts numeric ones.
void AggState::add_value(const JsonValue* value) {
  ++rows;
  if (field_ == "*") return;
  if (fn_ == Fn::CountD) {
    // Neither a missing member nor a JSON null is a distinct value.
    if (value != nullptr && !value->is_null()) {
      std::string key;
      write_value_key(*value, key);
      // Measured before the insert because the key is moved into the set; charged afterwards, and
      // only if the set took it as new.
      const uint64_t bytes = held_ != nullptr ? approx_set_entry_bytes(key) : 0;
      if (distinct_->insert(std::move(key)).second && held_ != nullptr) held_->add(bytes);
    }
    return;
  }
  if (value == nullptr || !value->is_number()) return;
  // An integer such as 9007199254740993 has no exact double. It goes the wide way, so that MIN and
  // MAX can return it unrounded.
  if (f64_exact(*value)) {
    add_number(value->as_f64());
  } else {
    add_wide_integer(*value);
  }
}

void AggState::add_number(double x) {
  ++numbers_;
  sum_ += x;
  // A wide extreme gives way to a double below (above) it, also one equal to its rounding.
  if (!has_min_ || x < min_) {
    min_ = x;
    // The new minimum is a double, so the wide integer must go; finish would otherwise still
    // prefer it.
    if (wide_) wide_->min = JsonValue();
  } else if (x == min_ && wide_ && wide_->min.is_number() &&
             compare_number_f64(wide_->min, x) > 0) {
    // Say the wide minimum is 9007199254740993, so min_ holds its rounding, 9007199254740992. When
    // the double 9007199254740992 arrives, min_ need not change, but the wide value is larger and
    // is dropped, so finish gives the double.
    wide_->min = JsonValue();
  }
  if (!has_max_ || x > max_) {
    max_ = x;
    if (wide_) wide_->max = JsonValue();
  } else if (x == max_ && wide_ && wide_->max.is_number() &&
             compare_number_f64(wide_->max, x) < 0) {
    wide_->max = JsonValue();
  }
  has_min_ = has_max_ = true;
}

// Counts and sums with the rounded double, while the extremes keep the exact integer. A wide
// extreme that is set has min_ or max_ as its rounding; add_number relies on that when it
// compares.
void AggState::add_wide_integer(const JsonValue& v) {
  const double x = v.as_f64();
  ++numbers_;
  sum_ += x;
  if (!wide_) wide_ = std::make_unique<WideExtremes>();
  // Among values of one double, the exact order decides; null stands for min_ (max_) itself.
  auto below = [&](const JsonValue& held, double d) {
    return held.is_number() ? compare_numbers(v, held) < 0 : compare_number_f64(v, d) < 0;
  };
  auto above = [&](const JsonValue& held, double d) {
    return held.is_number() ? compare_numbers(v, held) > 0 : compare_number_f64(v, d) > 0;
  };
  // The exact comparison runs only when the doubles tie. For the maximum, 9007199254740993 after
  // the double 9007199254740992 ties at 9007199254740992, proves larger, and is kept as the wide
  // value.
  if (!has_min_ || x < min_ || (x == min_ && below(wide_->min, min_))) {
    min_ = x;
    wide_->min = v;
  }
  if (!has_max_ || x > max_ || (x == max_ && above(wide_->max, max_))) {
    max_ = x;
    wide_->max = v;
  }
  has_min_ = has_max_ = true;
}

JsonValue AggState::finish() const {
  switch (fn_) {
    case Fn::Count:
      // COUNT(*) gives the rows; COUNT of a field gives the numeric values seen, so strings and
      // missing members do not add to it.
      return JsonValue::from_u64(field_ == "*" ? rows : numbers_);
    case Fn::CountD:
      return JsonValue::from_u64(distinct_ ? distinct_->size() : 0);
    case Fn::Sum:
      // A sum over nothing is +0.0 (the start value), never -0.0.
      return finite_or_null(sum_);
    case Fn::Avg:
      // An average over no numbers is null, which also avoids dividing by zero; a sum over none
      // stays 0.
      return numbers_ == 0 ? JsonValue() : finite_or_null(sum_ / static_cast<double>(numbers_));
    case Fn::Min:
      // A wide extreme, where present, is the exact form of min_ and takes precedence over the
      // rounded double.
      if (has_min_ && wide_ && wide_->min.is_number()) return wide_->min;
      return has_min_ ? finite_or_null(min_) : JsonValue();
    case Fn::Max:
      if (has_max_ && wide_ && wide_->max.is_number()) return wide_->max;
      return has_max_ ? finite_or_null(max_) : JsonValue();
    case Fn::Other:
      break;
  }
  return JsonValue();
}

// ---- HAVING

bool having_step_holds(const Step& step, const JsonValue& row) {
  const Step* s = &step;
  bool negate = false;
  // Nested negations are peeled in a loop and just their parity is kept: two cancel out, three act
  // as one.
  while (const auto* n = s->get_if<Step::WhereNot>()) {
    negate = !negate;
    s = &*n->step;
  }
  // A step that is neither an OR nor a test on a field holds by default, and so fails when
  // negated.
  bool result = true;
  if (const auto* o = s->get_if<Step::WhereOr>()) {
    // One branch whose steps all hold is enough. An OR without branches fails, while an empty
    // branch holds.
    result = false;
    for (const Pipeline& branch : o->branches) {
      bool all = true;
      for (const Step& b : branch) {
        if (!having_step_holds(b, row)) {
          all = false;
          break;
        }
      }
      if (all) {
        result = true;
        break;
      }
    }
  } else if (const std::string* field = field_of(*s)) {
    // The document rules of the step executor, BETWEEN, IN and LIKE included; LIKE reads a
    // field path only.
    bool path_only = s->get_if<Step::Like>() != nullptr;
    std::optional<JsonValue> v = filter_field_value(row, *field, path_only);
    // A missing value reaches the filter as a null pointer. The negation is applied to its yes or
    // no afterwards, so NOT over a test that fails for a missing value holds.
    result = filter_holds(*s, v ? &*v : nullptr);
  }
  return negate ? !result : result;
}

// The pipelines and their steps are joined by AND, so an empty list lets the row through.
bool having_holds(std::span<const Pipeline* const> havings, const JsonValue& row) {
  for (const Pipeline* p : havings) {
    for (const Step& s : *p) {
      if (!having_step_holds(s, row)) return false;
    }
  }
  return true;
}

// Keeps the order of the pipeline and any repeats, plain fields included; having_aggregates
// filters and removes duplicates.
std::vector<std::string> having_fields(const Pipeline& having) {
  std::vector<std::string> out;
  visit_having_fields(having, [&](std::string_view f) { out.emplace_back(f); });
  return out;
}

std::vector<std::string> having_aggregates(std::span<const Pipeline* const> havings) {
  std::vector<std::string> out;
  for (const Pipeline* p : havings) {
    visit_having_fields(*p, [&](std::string_view f) {
      // Compared as written, so two spellings of one aggregate both stay. A linear search keeps
      // first-seen order.
      if (f.starts_with(kAgg) && std::find(out.begin(), out.end(), f) == out.end()) {
        out.emplace_back(f);
      }
    });
  }
  return out;
}

// ---- groups

GroupTable::GroupTable(std::vector<std::string> group_by, std::vector<std::string> columns,
                       std::vector<const Pipeline*> havings)
    : group_by_(std::move(group_by)), columns_(std::move(columns)), havings_(std::move(havings)) {
  // specs_ holds each distinct aggregate once. If a column and a HAVING step both use SUM of
  // price, they get the same index and one accumulator per group serves both.
  absl::flat_hash_map<std::string, size_t> by_canonical;
  auto spec_index = [&](std::string_view agg_text) -> int32_t {
    std::optional<AggregateSpec> spec = parse_aggregate(agg_text);
    // -1 marks a text that does not parse as an aggregate; such a column is then handled as an
    // ordinary one.
    if (!spec) return -1;
    auto [it, fresh] = by_canonical.try_emplace(spec->canonical(), specs_.size());
    if (fresh) specs_.push_back(std::move(*spec));
    return static_cast<int32_t>(it->second);
  };
  for (const std::string& c : columns_) {
    std::optional<std::string_view> agg = aggregate_spec_of(c);
    column_spec_.push_back(agg ? spec_index(*agg) : -1);
  }
  // Aggregates that only HAVING names are accumulated too, under the text HAVING uses.
  for (const Pipeline* p : havings_) {
    visit_having_fields(*p, [&](std::string_view field) {
      if (!field.starts_with(kAgg)) return;
      int32_t i = spec_index(field);
      // Keeps the text as HAVING wrote it, because next_group_row must offer the value under
      // exactly that name.
      if (i >= 0) having_refs_.emplace_back(std::string(field), static_cast<size_t>(i));
    });
  }
  // Gives each distinct field one slot in fields_read_. A key and an aggregate on the same field
  // share the slot, so the value is read once.
  absl::flat_hash_map<std::string, size_t> read;
  auto note = [&](const std::string& f) {
    auto [it, fresh] = read.try_emplace(f, fields_read_.size());
    if (fresh) fields_read_.push_back(f);
    return it->second;
  };
  for (const std::string& f : group_by_) {
    key_pos_.push_back(note(f));
    // A plain field and a JSON path read as fields; any other column is computed.
    if (is_plain_field(f)) continue;
    ColumnSpec spec = ColumnSpec::parse(f);
    if (std::holds_alternative<ColumnSpec::Member>(spec.body) ||
        std::holds_alternative<ColumnSpec::JsonPath>(spec.body)) {
      continue;
    }
    if (const auto* f = std::get_if<ColumnSpec::Function>(&spec.body)) {
      // Each member once among the arguments: compute_keys lends its value to the call.
      absl::flat_hash_set<std::string> seen;
      // The predicate also records the members seen, so a call that names one member twice is
      // rejected. Its value is moved out while lent, and a second use would find it gone. Such a
      // call is evaluated from the whole document.
      const bool members_only = std::all_of(f->args.begin(), f->args.end(), [&](const auto& a) {
        return a.kind == ColumnArg::Kind::Literal ||
               (is_plain_field(a.field) && seen.insert(a.field).second);
      });
      if (members_only) {
        FromMembers from{key_pos_.back(), f->name, {}};
        for (const ColumnArg& a : f->args) {
          if (a.kind == ColumnArg::Kind::Literal) {
            from.args.emplace_back(a.value);
          } else {
            // An argument gets a slot of its own beside that of the key, or shares one already
            // there for another key or aggregate.
            from.args.emplace_back(note(a.field));
          }
        }
        from_members_.push_back(std::move(from));
      }
    }
    // Calls in from_members_ are listed here as well: read_document evaluates them from the
    // document, while the range path works them out from member values.
    computed_.emplace_back(key_pos_.back(), std::move(spec));
  }
  for (const AggregateSpec& s : specs_) {
    // -1 stands for "*", which has no member to read.
    spec_pos_.push_back(s.field == "*" ? -1 : static_cast<int32_t>(note(s.field)));
  }
  for (size_t i = 0; i < fields_read_.size(); ++i) {
    const bool worked_out = std::any_of(from_members_.begin(), from_members_.end(),
                                        [&](const FromMembers& f) { return f.pos == i; });
    // The slot of a key worked out from members is not read from storage. member_fields_ lists
    // what is read, and member_slot_ leads each entry back to its slot in fields_read_.
    if (worked_out) continue;
    member_fields_.push_back(fields_read_[i]);
    member_slot_.push_back(i);
  }
  auto member_of = [&](size_t slot) -> int32_t {
    auto at = std::find(member_slot_.begin(), member_slot_.end(), slot);
    return at == member_slot_.end() ? -1 : static_cast<int32_t>(at - member_slot_.begin());
  };
  // Looks for the one shape that can group by an integer instant: a single key, DATE_TRUNC of a
  // literal unit and a member. Anything else leaves instant_key_ unset and takes the general loop.
  if (group_by_.size() == 1 && computed_.size() == 1 && from_members_.size() == 1) {
    const FromMembers& f = from_members_[0];
    const JsonValue* unit = f.args.size() == 2 ? std::get_if<JsonValue>(&f.args[0]) : nullptr;
    const size_t* slot = f.args.size() == 2 ? std::get_if<size_t>(&f.args[1]) : nullptr;
    std::optional<TruncUnit> u;
    if (unit != nullptr && unit->is_string()) u = date_trunc_unit(unit->as_string());
    // An aggregate over the key itself rules this out. The key's slot is not among the members
    // read, so member_of would give -1 and the aggregate would see no value.
    const bool key_read = std::find(spec_pos_.begin(), spec_pos_.end(),
                                    static_cast<int32_t>(f.pos)) != spec_pos_.end();
    if (to_upper_full(f.function) == "DATE_TRUNC" && u && slot != nullptr && !key_read &&
        member_of(*slot) >= 0) {
      instant_key_ = InstantKey{*u, static_cast<size_t>(member_of(*slot))};
      for (int32_t p : spec_pos_) spec_member_.push_back(p < 0 ? -1 : member_of(p));
    }
  }
  for (const AggregateSpec& s : specs_) {
    // Prototype states, copied whole for each new group. They carry the address of held_, so the
    // copies charge this table's account.
    fresh_.emplace_back(s.function, s.field);
    fresh_.back().count_held_in(&held_);
    // A range result carries aggregate inputs as numbers, but counting distinct values needs the
    // values themselves, strings included.
    if (ascii_upper(s.function) == "COUNTD") groups_ranges_ = false;
  }
  // The first document is kept when the row is that document, or when a column is neither an
  // aggregate nor a key. Otherwise no document is stored per group.
  needs_first_doc_ = columns_.empty();
  for (size_t i = 0; i < columns_.size(); ++i) {
    column_names_.push_back(column_output_name(columns_[i]));
    column_key_.push_back(-1);
    if (column_spec_[i] >= 0) continue;
    std::string_view expr = column_expression(columns_[i]);
    for (size_t k = 0; k < group_by_.size(); ++k) {
      // Compared without the alias, so the column "city AS c" shows the key city. The first equal
      // key is taken.
      if (group_by_[k] == expr) {
        column_key_[i] = static_cast<int32_t>(k);
        break;
      }
    }
    if (column_key_[i] < 0) needs_first_doc_ = true;
  }
}

void GroupTable::read_document(const JsonValue& doc,
                               std::vector<std::optional<JsonValue>>& out) const {
  // After this, out[i] belongs to fields_read_[i]. A missing member is an empty optional, kept
  // apart from a JSON null.
  out.resize(fields_read_.size());
  for (size_t i = 0; i < fields_read_.size(); ++i) {
    // A JSON path key is read as the field reader reads it, not as a member of that name.
    if (fields_read_[i].starts_with("__JP_")) {
      out[i] = resolve_field_path(fields_read_[i], doc);
      continue;
    }
    const JsonValue* v = top_member(doc, fields_read_[i]);
    out[i] = v ? std::optional<JsonValue>(*v) : std::nullopt;
  }
  // Runs last, since it overwrites what the loop above read under a computed key's own text.
  for (const auto& [pos, spec] : computed_) out[pos] = eval_column_spec(spec, doc);
}

// Fills the slots of function keys from member values already read. Each call's arguments are back
// in place before the next call starts, so several keys may use the same member.
void GroupTable::compute_keys(std::span<std::optional<JsonValue>> values) const {
  std::vector<JsonValue> args;
  for (const FromMembers& f : from_members_) {
    args.clear();
    // A member's value is lent to the call and given back: a timestamp text per document
    // is not copied.
    for (const auto& a : f.args) {
      if (const size_t* p = std::get_if<size_t>(&a)) {
        // A missing member is passed to the function as null; its slot stays empty, because the
        // loop below gives back present values only.
        args.push_back(values[*p] ? std::move(*values[*p]) : JsonValue());
      } else {
        args.push_back(std::get<JsonValue>(a));
      }
    }
    // The function must leave `args` intact, as the lent values are moved back from there.
    JsonValue key = eval_scalar_function(f.function, args);
    for (size_t k = 0; k < f.args.size(); ++k) {
      if (const size_t* p = std::get_if<size_t>(&f.args[k]); p != nullptr && values[*p]) {
        *values[*p] = std::move(args[k]);
      }
    }
    values[f.pos] = std::move(key);
  }
}

void GroupTable::spread(std::span<std::optional<JsonValue>> read,
                        std::vector<std::optional<JsonValue>>& out) const {
  out.assign(fields_read_.size(), std::nullopt);
  // `read` follows member_fields_, `out` follows fields_read_. The values are moved, so `read` is
  // used up, and function keys start empty until compute_keys fills them.
  for (size_t j = 0; j < read.size(); ++j) out[member_slot_[j]] = std::move(read[j]);
  compute_keys(out);
}

void GroupTable::add(const JsonValue& doc) {
  read_document(doc, scratch_);
  // feed reports a new group and has just appended its empty document entry, so back() is that
  // group's place.
  if (feed(scratch_) && needs_first_doc_) {
    held_.add(approx_bytes(doc));
    first_docs_.back() = doc;
  }
}

// An estimate of what a new group keeps: key text, index number, document entry, states and key
// values. The key's size comes in as a number because add_range has moved the text away by then.
void GroupTable::count_new_group(uint64_t key_bytes,
                                 std::span<const std::optional<JsonValue>> keys) {
  uint64_t bytes = key_bytes + sizeof(size_t) + sizeof(JsonValue) +
                   specs_.size() * sizeof(AggState);
  for (const std::optional<JsonValue>& v : keys) {
    bytes += v ? approx_bytes(*v) : sizeof(std::optional<JsonValue>);
  }
  held_.add(bytes);
}

// Appends without clearing; the callers empty the buffer first. Parts are separated by NUL, and a
// missing value is written as null. Every feed must produce the same text for the same key, since
// groups are matched by it.
void GroupTable::write_group_key(std::span<const std::optional<JsonValue>> values,
                                 std::string& key) const {
  for (size_t i = 0; i < key_pos_.size(); ++i) {
    if (i > 0) key.push_back('\0');
    const std::optional<JsonValue>& v = values[key_pos_[i]];
    if (v) {
      write_value_key(*v, key);
    } else {
      key += "null";
    }
  }
}

bool GroupTable::feed(std::span<const std::optional<JsonValue>> values) {
  key_.clear();
  write_group_key(values, key_);
  // A group's number is its place in first_docs_. Per group, first_docs_ grows by one entry,
  // key_values_ by the number of keys and aggregates_ by the number of specs, so group g starts at
  // g times that number. All three must grow together.
  auto [it, fresh] = index_.try_emplace(key_, first_docs_.size());
  if (fresh) {
    first_docs_.emplace_back();
    for (size_t p : key_pos_) key_values_.push_back(values[p]);
    aggregates_.insert(aggregates_.end(), fresh_.begin(), fresh_.end());
    count_new_group(approx_set_entry_bytes(key_), std::span(key_values_).last(key_pos_.size()));
  }
  // Taken after the insert above, which may move the vector's storage.
  AggState* states = aggregates_.data() + it->second * specs_.size();
  for (size_t j = 0; j < specs_.size(); ++j) {
    int32_t p = spec_pos_[j];
    states[j].add_value(p < 0 ? nullptr : (values[p] ? &*values[p] : nullptr));
  }
  return fresh;
}

// Groups one range of ids into a result of its own and leaves the table's groups alone; add_range
// merges it later. `numbers` has one row per id and one column per aggregate: with two aggregates,
// id 3 and aggregate 1 sit at 3 * 2 + 1 = 7.
GroupTable::RangeGroups GroupTable::group_range(
    const Database& db, std::span<const uint64_t> ids,
    std::optional<std::span<const std::optional<PayloadLocation>>> locs) const {
  RangeGroups out;
  const size_t nspecs = specs_.size();
  out.held = held_.sibling();
  out.held.add(ids.size() * (sizeof(uint32_t) + nspecs * sizeof(double)));
  out.group_of.resize(ids.size());
  out.numbers.resize(ids.size() * nspecs);
  // Computed keys need the whole documents; the field reader is not made for them.
  std::optional<FieldValues> values;
  if (!reads_documents()) values.emplace(db, ids, member_fields_, true, locs);
  if (values && instant_key_) {
    group_by_instant(db, ids, *values, out);
    return out;
  }
  std::vector<std::optional<JsonValue>> spread_values;
  std::vector<std::optional<JsonValue>> whole;
  absl::flat_hash_map<std::string, uint32_t> local;
  std::string key;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!values) {
      std::optional<JsonValue> doc = node_document(db, ids[i]);
      if (!doc) {
        // add_range skips this mark, so an id without a document is not counted in any group.
        out.group_of[i] = RangeGroups::kNoDocument;
        continue;
      }
      read_document(*doc, whole);
    }
    std::vector<std::optional<JsonValue>>* read = values ? &values->read(i) : &whole;
    // No value at all may mean a document without these members or no document. The store is asked
    // only in that case, and before spread moves the values out.
    if (values &&
        std::none_of(read->begin(), read->end(), [](const auto& x) { return x.has_value(); }) &&
        !has_document(db, ids[i])) {
      out.group_of[i] = RangeGroups::kNoDocument;
      continue;
    }
    if (values && !from_members_.empty()) {
      spread(*read, spread_values);
      read = &spread_values;
    }
    std::vector<std::optional<JsonValue>>& v = *read;
    key.clear();
    write_group_key(v, key);
    auto it = local.find(key);
    if (it == local.end()) {
      it = local.emplace(key, static_cast<uint32_t>(out.keys.size())).first;
      out.keys.push_back(key);
      // The position within `ids`, not the id, so add_range must be given the same ids.
      out.first.push_back(static_cast<uint32_t>(i));
      for (size_t p : key_pos_) out.key_values.push_back(v[p]);
      // The key twice, in the map and in the list, and its values.
      uint64_t bytes = 2 * approx_set_entry_bytes(key) + sizeof(uint32_t);
      for (size_t p : key_pos_) bytes += v[p] ? approx_bytes(*v[p]) : sizeof(v[p]);
      out.held.add(bytes);
    }
    out.group_of[i] = it->second;
    double* numbers = out.numbers.data() + i * nspecs;
    for (size_t j = 0; j < nspecs; ++j) {
      const int32_t p = spec_pos_[j];
      // NaN means that there is no number here: a missing member, a non-numeric value or COUNT(*).
      numbers[j] = p >= 0 && v[p] && v[p]->is_number() ? v[p]->as_f64()
                                                         : std::numeric_limits<double>::quiet_NaN();
      if (p >= 0 && v[p] && v[p]->is_number() && !f64_exact(*v[p])) {
        numbers[j] = std::numeric_limits<double>::quiet_NaN();
        // An integer no double holds is listed with its place in `numbers`. The loops run in
        // rising order, so the list is sorted by place, which add_range depends on.
        out.wide.emplace_back(i * nspecs + j, *v[p]);
      }
    }
  }
  return out;
}

namespace {

constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

// What an aggregate reads of a member's value (absent for a missing member): its number, or
// NaN with an integer no double holds put in `wide` at `at`.
double aggregate_number(const std::optional<JsonValue>& v, size_t at,
                        std::vector<std::pair<size_t, JsonValue>>& wide) {
  if (!v || !v->is_number()) return kNoNumber;
  if (!f64_exact(*v)) {
    wide.emplace_back(at, *v);
    return kNoNumber;
  }
  return v->as_f64();
}

// The same read from the member's value text in place (no data() for a missing member).
double aggregate_number(std::string_view text, size_t at,
                        std::vector<std::pair<size_t, JsonValue>>& wide) {
  // An empty text stands for a missing member, so front() below has a character to read.
  if (text.empty()) return kNoNumber;
  const char c = text.front();
  // The first character of a JSON value tells its type, so values that are not numbers are
  // dismissed without parsing.
  if (c != '-' && (c < '0' || c > '9')) return kNoNumber;  // a text, literal, array or object
  // A number with a point or an exponent reads as from_chars reads it, as the member reader
  // reads it too, without making a value; integers keep the reader's test of exactness.
  // (By hand: find_first_of searches its set once per character.)
  const bool point = std::any_of(text.begin(), text.end(),
                                 [](char ch) { return ch == '.' || ch == 'e' || ch == 'E'; });
  if (point) {
    double x = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, x);
    // The whole text must be consumed and the result finite. A text such as 1e999, out of a
    // double's range, falls through to the general reader below.
    if (ec == std::errc() && stop == end && std::isfinite(x)) return x;
  } else if (std::optional<double> x = number_text_f64(text)) {
    return *x;
  }
  return aggregate_number(parse_member_value(text), at, wide);
}

// The truncated whole seconds of a DATE_TRUNC argument; none where the function gives null.
std::optional<int64_t> cut_seconds(TruncUnit unit, std::string_view text) {
  std::optional<Instant> t = parse_date_time(text);
  if (!t) return std::nullopt;
  // The truncated value has no fraction of a second, so whole seconds identify it.
  return truncate_instant(unit, *t).seconds;
}

std::optional<int64_t> cut_seconds(TruncUnit unit, const std::optional<JsonValue>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  return cut_seconds(unit, v->as_string());
}

// The same from the member's value text: a string without escapes is read between its quotes.
std::optional<int64_t> cut_seconds_of_text(TruncUnit unit, std::string_view text) {
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  // Read between the quotes first: no form of a date holds a backslash, so a text that reads
  // so has no escape, and only one that does not read is decoded.
  std::string_view body = text.substr(1, text.size() - 2);
  if (std::optional<int64_t> cut = cut_seconds(unit, body)) return cut;
  if (body.find('\\') == std::string_view::npos) return std::nullopt;
  // An escaped string is decoded into a value and tried once more, so a date written with escapes
  // falls into the same group as one without.
  return cut_seconds(unit, parse_member_value(text));
}

}  // namespace

// Does the work of group_range's loop for a single DATE_TRUNC key. Rows are matched by truncated
// seconds, and the key text is formatted once per group instead of once per document.
void GroupTable::group_by_instant(const Database& db, std::span<const uint64_t> ids,
                                  FieldValues& values, RangeGroups& out) const {
  const size_t nspecs = specs_.size();
  const TruncUnit unit = instant_key_->unit;
  const size_t member = instant_key_->member;
  std::vector<std::string_view> texts(member_fields_.size());
  absl::flat_hash_map<int64_t, uint32_t> local;
  // The integer map has no entry for null, so that group is tracked apart; kNoDocument here means
  // not yet created.
  uint32_t null_group = RangeGroups::kNoDocument;
  // Readings kept in time order meet the same day again and again: the last instant's group
  // is tried before the table.
  std::optional<int64_t> last_cut;
  uint32_t last_group = RangeGroups::kNoDocument;
  std::string key;
  // Appends a group and returns its number. Its key text must be what write_group_key gives for
  // the same value, because add_range matches groups from different ranges by text.
  auto new_group = [&](std::optional<int64_t> cut, size_t i) {
    const auto g = static_cast<uint32_t>(out.keys.size());
    JsonValue value = cut ? JsonValue::string(format_rfc3339(Instant{*cut, 0})) : JsonValue();
    key.clear();
    write_value_key(value, key);
    // Charged before the value is moved away below.
    out.held.add(2 * approx_set_entry_bytes(key) + sizeof(uint32_t) + approx_bytes(value));
    out.keys.push_back(key);
    out.first.push_back(static_cast<uint32_t>(i));
    out.key_values.emplace_back(std::move(value));
    return g;
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    double* numbers = out.numbers.data() + i * nspecs;
    std::optional<int64_t> cut;
    // Reads the member texts in place where the reader offers them; otherwise falls back to parsed
    // values, with the same test for a missing document as in group_range.
    if (values.read_texts(i, texts)) {
      cut = cut_seconds_of_text(unit, texts[member]);
      for (size_t j = 0; j < nspecs; ++j) {
        const int32_t m = spec_member_[j];
        numbers[j] = m < 0 ? kNoNumber : aggregate_number(texts[m], i * nspecs + j, out.wide);
      }
    } else {
      std::vector<std::optional<JsonValue>>& read = values.read(i);
      if (std::none_of(read.begin(), read.end(), [](const auto& x) { return x.has_value(); }) &&
          !has_document(db, ids[i])) {
        out.group_of[i] = RangeGroups::kNoDocument;
        continue;
      }
      cut = cut_seconds(unit, read[member]);
      for (size_t j = 0; j < nspecs; ++j) {
        const int32_t m = spec_member_[j];
        numbers[j] = m < 0 ? kNoNumber : aggregate_number(read[m], i * nspecs + j, out.wide);
      }
    }
    uint32_t g;
    if (!cut) {
      // A member that is missing, not a string or not readable as a date gives no instant; its row
      // joins the null group and is not dropped.
      if (null_group == RangeGroups::kNoDocument) null_group = new_group(cut, i);
      g = null_group;
    } else if (last_group != RangeGroups::kNoDocument && cut == last_cut) {
      g = last_group;
    } else {
      auto [it, fresh] = local.try_emplace(*cut, 0);
      // The zero was a placeholder; the real number exists once new_group has appended the group.
      if (fresh) it->second = new_group(cut, i);
      g = it->second;
      last_cut = cut;
      last_group = g;
    }
    out.group_of[i] = g;
  }
}

// Merges one range's groups and uses up `part`. `ids` must be the span given to group_range.
// Merging the ranges in working-set order keeps first documents, group order and float sums as a
// serial run would have them.
void GroupTable::add_range(const Database& db, std::span<const uint64_t> ids,
                           RangeGroups&& part) {
  const size_t nkeys = key_pos_.size();
  const size_t nspecs = specs_.size();
  // Maps the range's group numbers to the table's.
  std::vector<size_t> global(part.keys.size());
  for (size_t g = 0; g < part.keys.size(); ++g) {
    // Measured before the next line moves the key away.
    const uint64_t key_bytes = approx_set_entry_bytes(part.keys[g]);
    auto [it, fresh] = index_.try_emplace(std::move(part.keys[g]), first_docs_.size());
    global[g] = it->second;
    if (!fresh) continue;
    first_docs_.emplace_back();
    for (size_t k = 0; k < nkeys; ++k) {
      key_values_.push_back(std::move(part.key_values[g * nkeys + k]));
    }
    aggregates_.insert(aggregates_.end(), fresh_.begin(), fresh_.end());
    count_new_group(key_bytes, std::span(key_values_).last(nkeys));
    if (needs_first_doc_) {
      // Read for groups the table has not met, so a later range holding the same key costs no
      // document read.
      if (std::optional<JsonValue> d = db.node_payload(ids[part.first[g]])) {
        held_.add(approx_bytes(*d));
        first_docs_.back() = std::move(*d);
      }
    }
  }
  // The wide integers are listed by their place: taken in turn with the numbers, so that a
  // float sum adds them where their documents stand.
  size_t next_wide = 0;
  for (size_t i = 0; i < part.group_of.size(); ++i) {
    const uint32_t g = part.group_of[i];
    if (g == RangeGroups::kNoDocument) continue;
    AggState* states = aggregates_.data() + global[g] * nspecs;
    const double* numbers = part.numbers.data() + i * nspecs;
    for (size_t j = 0; j < nspecs; ++j) {
      states[j].add_read(numbers[j]);  // NaN where a wide integer stands: the row counted
      // The sorted list is walked by a single cursor. With two aggregates, a wide integer at place
      // 7 is taken at i = 3, j = 1, right after that row's NaN.
      if (next_wide < part.wide.size() && part.wide[next_wide].first == i * nspecs + j) {
        states[j].add_wide_integer(part.wide[next_wide++].second);
      }
    }
  }
  // The groups kept from this part are now charged to the table's own account, so the range's
  // charge ends here.
  part.held.release();
}

std::optional<ResultRow> GroupTable::next_group_row() {
  const size_t nkeys = group_by_.size();
  const size_t nspecs = specs_.size();
  // Groups come out once each, in first-seen order. One that HAVING rejects is passed over, and an
  // empty result means the end.
  while (next_ < first_docs_.size()) {
    const size_t g = next_++;
    std::vector<JsonValue> finished;
    finished.reserve(nspecs);
    for (size_t j = 0; j < nspecs; ++j) finished.push_back(aggregates_[g * nspecs + j].finish());
    std::optional<JsonValue>* keys = key_values_.data() + g * nkeys;

    if (!havings_.empty()) {
      JsonValue::Object h;
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (column_spec_[i] < 0) continue;
        const JsonValue& v = finished[static_cast<size_t>(column_spec_[i])];
        // The dereference holds because a column has a spec index only if aggregate_spec_of found
        // its aggregate. The value is offered under its marker text and under its output name.
        h.insert_or_assign(std::string(*aggregate_spec_of(columns_[i])), v);
        h.insert_or_assign(column_names_[i], v);
      }
      for (const auto& [text, i] : having_refs_) h.insert_or_assign(text, finished[i]);
      for (size_t k = 0; k < nkeys; ++k) {
        // Keys are entered after the aggregates and replace equal names: grouping by a field
        // called count makes HAVING's count mean that field, not the aggregate.
        if (keys[k]) h.insert_or_assign(group_by_[k], *keys[k]);
      }
      // A key also under the name of the column that shows it, which may be an alias.
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (column_key_[i] >= 0 && keys[column_key_[i]]) {
          h.insert_or_assign(column_names_[i], *keys[column_key_[i]]);
        }
      }
      if (!having_holds(havings_, JsonValue::object(std::move(h)))) continue;
    }

    ResultRow row;
    if (columns_.empty()) {
      // Without a column list the row is the group's first document, moved out because the group
      // is finished.
      row.payload = std::move(first_docs_[g]);
    } else {
      JsonValue::Object o;
      for (size_t i = 0; i < columns_.size(); ++i) {
        const std::string& name = column_names_[i];
        if (column_spec_[i] >= 0) {
          o.insert_or_assign(name, finished[static_cast<size_t>(column_spec_[i])]);
        } else if (column_key_[i] >= 0 && keys[column_key_[i]]) {
          // A key with no value falls through to the expression below; if that yields nothing
          // either, the column is left out of the row and not set to null.
          o.insert_or_assign(name, *keys[column_key_[i]]);
        } else if (std::optional<JsonValue> v = eval_column_spec(columns_[i], first_docs_[g])) {
          o.insert_or_assign(name, std::move(*v));
        }
      }
      row.payload = JsonValue::object(std::move(o));
    }
    // Frees the document as soon as its row exists, so memory shrinks while the groups are read
    // out.
    first_docs_[g] = JsonValue();
    return row;
  }
  return std::nullopt;
}

std::vector<ResultRow> GroupTable::rows() {
  std::vector<ResultRow> out;
  // An upper bound, as HAVING may drop groups.
  out.reserve(first_docs_.size() - next_);
  while (std::optional<ResultRow> r = next_group_row()) out.push_back(std::move(*r));
  return out;
}

// ---- whole-set aggregates

namespace {

// Every aggregate from field indexes: each index gives the numeric value of the ids it
// files; the ids are then visited in working-set order, so sums add up in the order the
// documents would. Ids the index does not file (arrays, objects, other collections) are
// read from their documents. None when a field has no index.
std::optional<JsonValue> whole_set_from_indexes(const Database& db, const WholeSetInput& in,
                                                const std::vector<AggregateSpec>& specs) {
  std::vector<FieldIndexRef> indexes;
  for (const AggregateSpec& s : specs) {
    if (s.field == "*") {
      // COUNT(*) needs no index; the empty reference holds its place, so that `indexes` stays
      // parallel to `specs`.
      indexes.emplace_back();
      continue;
    }
    FieldIndexRef idx = field_index(db, *in.collection, s.field);
    if (!idx) return std::nullopt;
    indexes.push_back(idx);
  }
  absl::flat_hash_set<uint64_t> wanted(in.ids.begin(), in.ids.end());
  std::vector<AggState> states;
  for (const AggregateSpec& s : specs) states.emplace_back(s.function, s.field);
  // One value map per distinct field.
  absl::flat_hash_map<std::string, absl::flat_hash_map<uint64_t, std::optional<double>>> maps;
  for (size_t i = 0; i < specs.size(); ++i) {
    // Skips COUNT(*) and any field already mapped, so SUM and AVG of price walk its index once.
    if (!indexes[i] || maps.contains(specs[i].field)) continue;
    auto& m = maps[specs[i].field];
    m.reserve(wanted.size());
    walk_field_index(indexes[i], false, [&](const IndexKey& key, const auto& ids) {
      std::optional<double> x;
      if (key.kind() == IndexKey::Kind::Number) x = key.as_number();
      // Such a key may be the rounding of an integer: its documents tell the value.
      if (x && std::fabs(*x) >= static_cast<double>(kF64ExactInt)) return true;
      for (uint64_t id : ids) {
        // An id filed under a key that is not a number is noted with an empty value: its row
        // counts, and its document need not be read.
        if (wanted.contains(id)) m[id] = x;
      }
      return true;
    });
  }
  for (uint64_t id : in.ids) {
    std::optional<JsonValue> doc;
    // Several aggregates may miss the same id in their indexes; the document is fetched for the
    // first and reused for the others.
    bool doc_read = false;
    for (size_t i = 0; i < specs.size(); ++i) {
      if (!indexes[i]) {
        ++states[i].rows;
        continue;
      }
      const auto& m = maps[specs[i].field];
      auto it = m.find(id);
      if (it != m.end()) {
        // add_number does not count the row, so it is done here; the call to add further down
        // counts its own.
        ++states[i].rows;
        if (it->second) states[i].add_number(*it->second);
        continue;
      }
      if (!doc_read) {
        doc = db.node_payload(id);
        doc_read = true;
      }
      if (doc) {
        states[i].add(*doc);
      } else {
        ++states[i].rows;
      }
    }
  }
  JsonValue::Object o;
  for (size_t i = 0; i < in.columns.size(); ++i) {
    // Pairs columns with states by position, so this road serves only a list in which each column
    // is an aggregate.
    o.insert_or_assign(column_output_name(in.columns[i]), states[i].finish());
  }
  return JsonValue::object(std::move(o));
}

}  // namespace

// Picks the cheapest source that can answer: the number of ids, the field indexes, or the
// documents. The index road may decline, and then the documents are read.
JsonValue whole_set_aggregate(const Database& db, const WholeSetInput& in) {
  std::vector<std::optional<AggregateSpec>> col_specs;
  bool all_aggregates = true;
  // Starts true and is only ever cleared, so an empty column list takes the count road and yields
  // an empty object.
  bool all_count_star = true;
  bool any_countd = false;
  for (const std::string& c : in.columns) {
    std::optional<std::string_view> agg = aggregate_spec_of(c);
    std::optional<AggregateSpec> spec = agg ? parse_aggregate(*agg) : std::nullopt;
    if (!spec) {
      all_aggregates = all_count_star = false;
    } else {
      std::string up = ascii_upper(spec->function);
      if (up != "COUNT" || spec->field != "*") all_count_star = false;
      if (up == "COUNTD") any_countd = true;
    }
    col_specs.push_back(std::move(spec));
  }

  if (all_count_star) {
    // Nothing is read, but a scan that started a record of its members' locations would drop
    // it and start another at the next query: filled here it is kept for the next scans.
    if (in.scan != nullptr && in.scan->fill) {
      run_morsels(morsel_bounds(db, in.ids.size()), [&](size_t, size_t begin, size_t end) {
        member_locations(db, *in.scan, in.ids, begin, end);
      });
      keep_member_locations(db, *in.scan);
    }
    JsonValue::Object o;
    for (const std::string& c : in.columns) {
      o.insert_or_assign(column_output_name(c), JsonValue::from_u64(in.ids.size()));
    }
    return JsonValue::object(std::move(o));
  }
  // COUNTD is kept out because the index road carries numbers alone, while distinct counting needs
  // strings and other values too.
  if (all_aggregates && !any_countd && in.collection) {
    std::vector<AggregateSpec> specs;
    absl::flat_hash_set<std::string> fields;
    for (auto& s : col_specs) {
      specs.push_back(*s);
      if (s->field != "*") fields.insert(s->field);
    }
    // The index way walks every entry of each field's index; reading the members of a
    // small share of the collection from the documents costs less.
    auto members = db.collections.find(*in.collection);
    size_t indexed = members == db.collections.end() ? 0 : members->second.size();
    // With 16000 documents and two fields, the indexes are tried from 2000 ids upwards: 2000 * 16
    // = 32000 = 16000 * 2. Below that, the documents are read.
    if (in.ids.size() * 16 >= indexed * fields.size()) {
      if (std::optional<JsonValue> v = whole_set_from_indexes(db, in, specs)) return std::move(*v);
    }
  }

  // From the documents: one accumulator per aggregate column; an ordinary column shows the
  // value of the first document that has one.
  HeldBytes held;  // the distinct sets' texts
  // Parallel to the columns; an empty entry marks an ordinary column, whose value is kept in
  // `firsts`.
  std::vector<std::optional<AggState>> states;
  for (const auto& s : col_specs) {
    if (s) {
      states.emplace_back(AggState(s->function, s->field));
      states.back()->count_held_in(&held);
    } else {
      states.emplace_back();
    }
  }
  std::vector<std::optional<JsonValue>> firsts(in.columns.size());
  if (all_aggregates) {
    // Only the aggregated members are read, straight from the stored bytes.
    std::vector<std::string> names;
    std::vector<int32_t> pos;
    for (const auto& s : col_specs) {
      if (s->field == "*") {
        pos.push_back(-1);
        continue;
      }
      auto at = std::find(names.begin(), names.end(), s->field);
      // Worked out before push_back, which may invalidate `at`. For a new name, the distance to
      // the end is the place it is about to take.
      pos.push_back(static_cast<int32_t>(at - names.begin()));
      if (at == names.end()) names.push_back(s->field);
    }
    // Read on every core; the accumulators are fed on this thread, in member order.
    fold_field_values(db, in.ids, names, true,
                      [&](size_t i, std::span<std::optional<JsonValue>> v) {
      // An id with no document adds nothing, not even to COUNT(*), while a document that lacks the
      // members still counts as a row.
      if (std::none_of(v.begin(), v.end(), [](const auto& x) { return x.has_value(); }) &&
          !has_document(db, in.ids[i])) {
        return;
      }
      for (size_t k = 0; k < states.size(); ++k) {
        states[k]->add_value(pos[k] < 0 || !v[pos[k]] ? nullptr : &*v[pos[k]]);
      }
    }, in.scan);
  }
  // When all columns are aggregates the states were fed above, and the empty span keeps them from
  // being fed twice.
  for (uint64_t id : all_aggregates ? std::span<const uint64_t>() : in.ids) {
    std::optional<JsonValue> doc = db.node_payload(id);
    if (!doc) continue;
    for (size_t i = 0; i < in.columns.size(); ++i) {
      if (states[i]) {
        states[i]->add(*doc);
      } else if (!firsts[i]) {
        firsts[i] = eval_column_spec(in.columns[i], *doc);
      }
    }
  }
  JsonValue::Object o;
  for (size_t i = 0; i < in.columns.size(); ++i) {
    std::string name = column_output_name(in.columns[i]);
    if (states[i]) {
      o.insert_or_assign(std::move(name), states[i]->finish());
    } else if (firsts[i]) {
      o.insert_or_assign(std::move(name), std::move(*firsts[i]));
    }
  }
  return JsonValue::object(std::move(o));
}

// ---- distinct

namespace {

void row_key_text(const ResultRow& row, std::string& text) {
  text.clear();
  if (row.payload) {
    write_row_key(*row.payload, text);
  } else {
    // Rows without a payload share this text, so they count as duplicates of one another.
    text = "null";
  }
}

}  // namespace

// Compacts in place and keeps the first of equal rows in their order. From a, b, a, c the second a
// is dropped, c moves to place 2, and three rows remain.
void distinct_rows(std::vector<ResultRow>& rows) {
  absl::flat_hash_set<std::string> seen;
  seen.reserve(rows.size());
  size_t kept = 0;
  std::string text;
  for (size_t i = 0; i < rows.size(); ++i) {
    row_key_text(rows[i], text);
    if (!seen.insert(text).second) continue;
    // The test avoids moving a row onto itself while nothing has been dropped yet.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
}

// seen_ lasts between calls, so a row equal to one from an earlier part is dropped too. New rows
// are moved to the end of `out`, which leaves moved-from rows in `part`.
void DistinctRows::add(std::vector<ResultRow>& part, std::vector<ResultRow>& out) {
  for (ResultRow& row : part) {
    row_key_text(row, text_);
    if (!seen_.insert(text_).second) continue;
    // Charged before the move below, which empties the payload and slug measured here.
    held_.add(approx_set_entry_bytes(text_) + sizeof(ResultRow) +
              (row.payload ? approx_bytes(*row.payload) : 0) + row.slug.capacity());
    out.push_back(std::move(row));
  }
}

// ---- graph-select groups

double eval_num_expr_row(const NumExpr& expr, const RowMap& row) {
  return std::visit(
      [&](const auto& alt) -> double {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<T, NumExpr::Prop>) {
          // With "*" the variable's bound value is itself the number, and one that is missing or
          // not numeric counts as 0. A named member goes to eval_num_expr.
          if (alt.prop != "*") return eval_num_expr(expr, row);
          auto it = row.find(alt.var);
          return it != row.end() && it->second.is_number() ? it->second.as_f64() : 0.0;
        } else if constexpr (std::is_same_v<T, NumExpr::Lit>) {
          return alt.value;
        } else if constexpr (std::is_same_v<T, NumExpr::Div>) {
          // The divisor comes first: if it is zero the quotient is 0, and the left side is not
          // evaluated.
          double r = eval_num_expr_row(*alt.right, row);
          return r == 0.0 ? 0.0 : eval_num_expr_row(*alt.left, row) / r;
        } else {
          double l = eval_num_expr_row(*alt.left, row);
          double r = eval_num_expr_row(*alt.right, row);
          if constexpr (std::is_same_v<T, NumExpr::Mul>) return l * r;
          if constexpr (std::is_same_v<T, NumExpr::Add>) return l + r;
          // Subtraction is what remains once the multiplication and addition branches have not
          // returned.
          return l - r;
        }
      },
      expr.value());
}

JsonValue eval_order_by_score(const OutputExpr& expr, std::span<const RowMap> group) {
  auto extreme = [&](const NumExpr& e, bool smallest) {
    double best = smallest ? HUGE_VAL : -HUGE_VAL;
    for (const RowMap& r : group) {
      double x = eval_num_expr_row(e, r);
      if (std::isnan(x)) continue;
      if (smallest ? x < best : x > best) best = x;
    }
    // Still infinite if the group is empty or gave nothing but NaN; the result is then null.
    return std::isinf(best) ? JsonValue() : JsonValue::from_f64(best);
  };
  auto sum = [&](const NumExpr& e) {
    double s = 0.0;
    for (const RowMap& r : group) s += eval_num_expr_row(e, r);
    return s;
  };
  return std::visit(
      [&](const auto& alt) -> JsonValue {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<T, OutputExpr::Prop>) {
          if (group.empty()) return JsonValue();
          auto it = group.front().find(alt.var);
          if (it == group.front().end()) return JsonValue();
          // With "*", a value that is no object, or an object without the member, the bound value
          // itself is returned. The group's first row stands for the group.
          if (alt.prop != "*" && it->second.is_object()) {
            if (const JsonValue* m = it->second.as_object().find(alt.prop)) return *m;
          }
          return it->second;
        } else if constexpr (std::is_same_v<T, OutputExpr::Sum>) {
          return finite_or_null(sum(alt.expr));
        } else if constexpr (std::is_same_v<T, OutputExpr::Count>) {
          return JsonValue::from_u64(group.size());
        } else if constexpr (std::is_same_v<T, OutputExpr::Avg>) {
          if (group.empty()) return JsonValue();
          // Divides by the number of rows, not of numeric values as AggState does. For "*" over 4
          // and a string, the string counts as 0, so this gives 2 where AggState gives 4.
          return finite_or_null(sum(alt.expr) / static_cast<double>(group.size()));
        } else if constexpr (std::is_same_v<T, OutputExpr::Min>) {
          return extreme(alt.expr, true);
        } else if constexpr (std::is_same_v<T, OutputExpr::Max>) {
          return extreme(alt.expr, false);
        } else if constexpr (std::is_same_v<T, OutputExpr::Now>) {
          return JsonValue::from_i64(now_epoch_seconds());
        } else {
          return eval_sql_expr(expr, group);
        }
      },
      expr.value);
}

// ---- documents

bool has_document(const Database& db, uint64_t id) {
  std::optional<PayloadLocation> loc = db.payload_location(id);
  if (!loc) return false;
  // A document of length zero has no tag byte to read and counts as present.
  if (loc->length == 0) return true;
  std::optional<std::string_view> head = db.payload_store.view(loc->offset, 1);
  std::optional<std::string> copy;
  if (!head) {
    // If the store cannot lend a view, the byte is read into `copy`, which is declared outside
    // this block because `head` goes on pointing into it.
    copy = db.payload_store.read(loc->offset, 1);
    if (!copy) return false;
    head = *copy;
  }
  // The first stored byte tells whether a value follows, so one byte decides without reading the
  // document.
  return static_cast<uint8_t>(head->front()) != PayloadStore::kNoValueTag;
}

}  // namespace qv
