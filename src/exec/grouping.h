// Output names, aggregates, groups with HAVING, whole-set aggregates and DISTINCT: what the
// query runner does with the node ids of a SELECT whose rows stand for groups or for the
// whole set rather than for single documents. Projection of single documents uses the same
// output names (projection.h).
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "core/payload_store.h"
#include "exec/compiled_query.h"
#include "exec/query_budget.h"
#include "query/column_spec.h"
#include "query/date_time.h"
#include "query/graph_expr.h"
#include "query/step.h"

namespace qv {

class FieldValues;
struct MemberScan;

// ---- columns

// The key a Select column lands under in a result object: the alias of an aliased column,
// the lower-cased function of an aggregate ("count" for COUNTD, "agg" for an empty name),
// the last segment of a JSON path, "case", the field of ST_AsGeoJSON; otherwise the
// column itself.
std::string column_output_name(std::string_view column);
// The column's expression: the text after the first 0x01 of an aliased column, else the
// column unchanged.
std::string_view column_expression(std::string_view column);
// The "__AGG__…" text of an aggregate column (looking through one alias), or none for an
// ordinary column.
std::optional<std::string_view> aggregate_spec_of(std::string_view column);
// The output name of the first column that is not an aggregate.
std::optional<std::string> first_plain_column_name(std::span<const std::string> columns);

// One aggregate: its function as written and the field it reads ("*" counts rows).
struct AggregateSpec {
  std::string function;
  std::string field;
  // The function upper-cased (ASCII) and the field: two texts that differ only in the
  // case of the function name compute the same thing.
  std::string canonical() const;
};
// Reads an "__AGG__{F}__{field}" text; a text without a field part counts rows.
std::optional<AggregateSpec> parse_aggregate(std::string_view agg_text);

// Columns added beside those a query shows (a GROUP BY field that group rows sort by, an
// aggregate only HAVING reads): the n-th one's name, which no query can write. The runner
// removes them before rows are returned.
std::string hidden_column(size_t n);
bool is_hidden_column(std::string_view name);

// ---- accumulator

// The running state of one aggregate over the documents fed to it.
class AggState {
 public:
  // `field` is viewed, not copied: it must outlive the accumulator.
  AggState(std::string_view function, std::string_view field);
  AggState(const AggState& other);
  AggState& operator=(const AggState& other);
  AggState(AggState&&) noexcept = default;
  AggState& operator=(AggState&&) noexcept = default;

  // Feeds one document: its top-level member named by the field, when it is an object.
  void add(const JsonValue& doc);
  // Feeds a value already read; `value` null stands for a missing member.
  void add_value(const JsonValue* value);
  // Feeds one numeric value (index ways read numbers without documents); x is the number's
  // exact value (f64_exact), never the rounding of an integer beyond 2^53.
  void add_number(double x);
  // Feeds an integer that no double holds (beyond 2^53): SUM and AVG add its double, MIN and
  // MAX keep it exactly.
  void add_wide_integer(const JsonValue& v);
  // Feeds a document whose member read as `x`: NaN stands for a member that is missing or
  // not a number (no number read from a document is NaN). Not for COUNTD.
  void add_read(double x) {
    ++rows;
    if (x == x) add_number(x);
  }
  // COUNT: an integer; COUNTD: the distinct count; SUM: a float (0.0 over nothing); AVG,
  // MIN, MAX: a float or null over nothing, except that a MIN or MAX that is an integer no
  // double holds is that integer; any other function null. A float that is not finite is
  // null.
  JsonValue finish() const;

  std::string_view field() const { return field_; }
  uint64_t rows = 0;  // documents fed
  // Where COUNTD counts the value texts it keeps, against the query's memory budget; the
  // counter must outlive the accumulator and its copies. None counts nothing.
  void count_held_in(HeldBytes* held) { held_ = held; }

 private:
  enum class Fn : uint8_t { Count, CountD, Sum, Avg, Min, Max, Other };
  Fn fn_;
  std::string_view field_;
  bool has_min_ = false;
  bool has_max_ = false;
  double min_ = 0.0;
  double max_ = 0.0;
  double sum_ = 0.0;
  uint64_t numbers_ = 0;
  // COUNTD's value texts; behind a pointer, so that the other functions' states stay small
  // (a grouped query holds one per group and aggregate).
  std::unique_ptr<absl::flat_hash_set<std::string>> distinct_;
  // The extremes where they are integers beyond 2^53 (null where min_ or max_ is the value
  // itself); behind a pointer for the same reason, made at the first such integer.
  struct WideExtremes {
    JsonValue min, max;
  };
  std::unique_ptr<WideExtremes> wide_;
  HeldBytes* held_ = nullptr;
};

// ---- groups

// The test of one HAVING step against a group's row. WhereNot layers negate; the filters
// read the row's members by the document rules of the step executor (BETWEEN, IN and LIKE
// included); a WhereOr holds when one branch holds throughout; other kinds hold.
bool having_step_holds(const Step& step, const JsonValue& row);
// Whether the row passes every step of every HAVING pipeline.
bool having_holds(std::span<const Pipeline* const> havings, const JsonValue& row);
// Every field the filters of a HAVING pipeline read, nested steps included.
std::vector<std::string> having_fields(const Pipeline& having);
// The "__AGG__" texts a HAVING pipeline names, each once, in order.
std::vector<std::string> having_aggregates(std::span<const Pipeline* const> havings);

// Groups documents by the GROUP BY fields and makes one row per group. Documents are fed
// in working-set order; groups come out in the order they were first met.
class GroupTable {
 public:
  // `havings` are the pipelines of the Having steps, in pipeline order; they must outlive
  // the table.
  GroupTable(std::vector<std::string> group_by, std::vector<std::string> columns,
             std::vector<const Pipeline*> havings);
  // The accumulators point at the table's count of what it holds: it stays where it is made.
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;

  // The top-level members the table reads of every document: GROUP BY and aggregate fields.
  const std::vector<std::string>& fields_read() const { return fields_read_; }
  // Whether a GROUP BY key is a computed column (a function, CASE, geometry output) that is
  // evaluated on the whole document, so the table is fed whole documents (add). A function
  // of top-level members and literals is not: it reads its members as fields_read() and is
  // worked out from them (compute_keys).
  bool reads_documents() const { return computed_.size() > from_members_.size(); }
  // The members a feeder of values reads: fields_read() but the keys worked out from
  // members. `spread` turns their values (moved from) into the values of fields_read() in
  // `out`, those keys worked out.
  const std::vector<std::string>& member_fields() const { return member_fields_; }
  void spread(std::span<std::optional<JsonValue>> read,
              std::vector<std::optional<JsonValue>>& out) const;
  // Whether a group needs the whole of its first document (a column that is neither a key
  // nor an aggregate, or no columns), not only fields_read().
  bool needs_first_doc() const { return needs_first_doc_; }

  void add(const JsonValue& doc);
  // Feeds a document given by the values of its fields_read() members, in that order
  // (absent for a missing member); `whole()` gives the whole document, asked only when a
  // new group needs it.
  template <typename Whole>
  void add_values(std::span<const std::optional<JsonValue>> values, Whole&& whole) {
    if (feed(values) && needs_first_doc_) {
      if (std::optional<JsonValue> d = whole()) {
        held_.add(approx_bytes(*d));
        first_docs_.back() = std::move(*d);
      }
    }
  }
  size_t group_count() const { return first_docs_.size(); }

  // Grouping a range of documents on any thread, folded in afterwards on the caller's: the
  // range's groups by their key texts, in the order first met, and per document its group
  // and the numbers its aggregates read.
  struct RangeGroups {
    static constexpr uint32_t kNoDocument = UINT32_MAX;
    std::vector<std::string> keys;                     // per local group
    std::vector<uint32_t> first;                       // per local group: its first document
    std::vector<std::optional<JsonValue>> key_values;  // per local group, one per GROUP BY field
    std::vector<uint32_t> group_of;                    // per document: local group or kNoDocument
    std::vector<double> numbers;                       // per document, one per aggregate: NaN for none
    // The integers no double holds, by their place in `numbers` (which holds NaN there).
    std::vector<std::pair<size_t, JsonValue>> wide;
    HeldBytes held;  // what the range holds until it is folded in
  };
  // Whether ranges can be grouped apart: every aggregate reads numbers or counts rows. COUNTD
  // keeps value texts, fed a document at a time.
  bool groups_ranges() const { return groups_ranges_; }
  // Reads and groups the documents of `ids` alone; the table is only read. `locs`: the ids'
  // payload locations when they are known.
  RangeGroups group_range(
      const Database& db, std::span<const uint64_t> ids,
      std::optional<std::span<const std::optional<PayloadLocation>>> locs = std::nullopt) const;
  // Folds a grouped range into the table as feeding its documents in order would: new groups
  // in the order first met, each document's numbers added in document order (so float sums
  // are the one-thread sums). Ranges are folded in the order of the working set.
  void add_range(const Database& db, std::span<const uint64_t> ids, RangeGroups&& part);

  // The row of the next group that passes HAVING, consuming groups up to it; none once
  // every group is consumed. Slug empty, id 0.
  std::optional<ResultRow> next_group_row();
  // Every remaining row.
  std::vector<ResultRow> rows();

 private:
  // Adds the document to its group; true when the group is new.
  bool feed(std::span<const std::optional<JsonValue>> values);
  // Counts a new group's key text, key values and accumulators against the budget.
  void count_new_group(uint64_t key_bytes, std::span<const std::optional<JsonValue>> keys);
  // The group key of a document given by its fields_read() values, appended to `key`.
  void write_group_key(std::span<const std::optional<JsonValue>> values, std::string& key) const;

  std::vector<std::string> group_by_;
  std::vector<std::string> columns_;
  std::vector<const Pipeline*> havings_;
  std::vector<AggregateSpec> specs_;          // distinct aggregates, first use first
  std::vector<int32_t> column_spec_;          // per column: index into specs_, or -1
  std::vector<std::string> column_names_;     // per column: its output name
  std::vector<int32_t> column_key_;           // per column: the GROUP BY field it shows, or -1
  std::vector<std::pair<std::string, size_t>> having_refs_;  // HAVING text -> spec
  std::vector<std::string> fields_read_;
  std::vector<size_t> key_pos_;               // per GROUP BY field: its place in fields_read_
  // The computed GROUP BY keys: their place in fields_read_ and their column.
  std::vector<std::pair<size_t, ColumnSpec>> computed_;
  // The computed keys that are functions of members and literals: the key's place in
  // fields_read_, the function, and per argument the member's place or the literal.
  struct FromMembers {
    size_t pos;
    std::string function;
    std::vector<std::variant<size_t, JsonValue>> args;
  };
  std::vector<FromMembers> from_members_;
  std::vector<std::string> member_fields_;
  std::vector<size_t> member_slot_;  // per member field: its place in fields_read_
  void compute_keys(std::span<std::optional<JsonValue>> values) const;
  // A lone GROUP BY key that is DATE_TRUNC of one member by a known unit: a range groups by
  // the truncated instant's whole seconds, read from the member's text in place, and writes
  // each group's text once (group_by_instant), with the same groups and keys as the texts.
  struct InstantKey {
    TruncUnit unit;
    size_t member;  // the truncated member's place in member_fields_
  };
  std::optional<InstantKey> instant_key_;
  std::vector<int32_t> spec_member_;  // per spec: its field's place in member_fields_, or -1
  void group_by_instant(const Database& db, std::span<const uint64_t> ids, FieldValues& values,
                        RangeGroups& out) const;
  // The values of fields_read_ in a whole document.
  void read_document(const JsonValue& doc, std::vector<std::optional<JsonValue>>& out) const;
  std::vector<int32_t> spec_pos_;             // per spec: its field's place, -1 for "*"
  bool needs_first_doc_ = false;
  bool groups_ranges_ = true;
  absl::flat_hash_map<std::string, size_t> index_;  // key text -> group number
  // Per group, in first-seen order: the first document (or nothing when not needed), the
  // GROUP BY values of the first document (group_by_.size() per group), the accumulators
  // (specs_.size() per group).
  std::vector<JsonValue> first_docs_;
  std::vector<std::optional<JsonValue>> key_values_;
  std::vector<AggState> aggregates_;
  std::vector<AggState> fresh_;  // one unfed accumulator per spec, copied for each new group
  size_t next_ = 0;
  std::string key_;  // reused key buffer
  std::vector<std::optional<JsonValue>> scratch_;
  // The groups, their first documents and distinct sets, against the query's memory budget.
  HeldBytes held_;
};

// ---- whole-set aggregates

struct WholeSetInput {
  std::span<const uint64_t> ids;          // the working set, repeats counted
  std::span<const std::string> columns;   // the Select columns, at least one an aggregate
  std::optional<uint64_t> collection;     // the pipeline's first Collection step
  // The member locations of a collection scan whose ids are still its member list: the
  // documents' reads use them, and fill them for the next scans when they are new.
  MemberScan* scan = nullptr;
};
// The payload of the one row of an aggregate over the whole working set: COUNT(*) alone
// from the id count; from field indexes when every aggregate field has one; otherwise from
// the documents. Over nothing, fresh accumulators are finished (COUNT 0, SUM 0.0, others
// null).
JsonValue whole_set_aggregate(const Database& db, const WholeSetInput& in);

// Whether the id holds a document that reads as a value: a payload location whose bytes do
// not say "no document". Grouping and aggregates leave other ids out.
bool has_document(const Database& db, uint64_t id);

// ---- distinct

// Removes every row whose payload (absent counting as null) has the row key (write_row_key)
// of an earlier row. Slugs and ids are not compared.
void distinct_rows(std::vector<ResultRow>& rows);

// distinct_rows over rows made a part at a time: each part's rows whose row key no earlier
// row of any part had are moved to the end of `out`, in order. Only the kept rows' keys are
// held between parts, so a DISTINCT of few values holds those values, not a row per document.
// The kept rows and their keys count against the query's memory budget through `held`
// (a sibling() of the caller's count where the rows are made on the pool).
class DistinctRows {
 public:
  DistinctRows() = default;
  explicit DistinctRows(HeldBytes held) : held_(std::move(held)) {}
  void add(std::vector<ResultRow>& part, std::vector<ResultRow>& out);

 private:
  absl::flat_hash_set<std::string> seen_;
  std::string text_;
  HeldBytes held_;
};

// ---- graph-select groups

// A NumExpr over one row of a graph select: as eval_num_expr, except that a property "*"
// reads the variable's own value (a number, else 0).
double eval_num_expr_row(const NumExpr& expr, const RowMap& row);
// The value of one output expression over a group of graph-select rows. Sum starts at
// +0.0 (so an empty group sums to 0.0); Avg, Min and Max are null over nothing; a Prop
// whose variable is not an object holding the property gives the variable's value itself;
// every other expression is eval_sql_expr's.
JsonValue eval_order_by_score(const OutputExpr& expr, std::span<const RowMap> group);

}  // namespace qv
