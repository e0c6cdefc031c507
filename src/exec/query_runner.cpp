#include "exec/query_runner.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/database.h"
#include "exec/grouping.h"
#include "exec/morsels.h"
#include "exec/payload_read.h"
#include "exec/step_run.h"
#include "exec/projection.h"
#include "exec/query_budget.h"
#include "exec/score_steps.h"
#include "exec/step_executor.h"
#include "exec/vector_steps.h"
#include "query/merge_sort.h"
#include "query/score_expr.h"
#include "query/value_compare.h"

namespace qv {

namespace {

// The steps the runner reads itself, by kind; the occurrence each lookup uses.
struct Lookups {
  const Step::Select* select = nullptr;              // first
  const Step::ScoreProject* score = nullptr;         // first
  const Step::GroupBy* group_by = nullptr;           // first
  std::vector<const Pipeline*> havings;              // every one, in order
  const Step::Sort* sort = nullptr;                  // first
  bool distinct = false;
  std::optional<uint64_t> collection;                // first
  bool has_aggregate = false;                        // in the first Select
  size_t select_pos = 0;                             // the first Select's position
};

// With `notes`, also notes every step for execute_steps (note_step) in the same walk.
Lookups look_up(const Pipeline& steps, const Database* db = nullptr,
                StepNotes* notes = nullptr) {
  Lookups l;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (notes != nullptr) note_step(*db, s, *notes);
    if (const auto* x = s.get_if<Step::Select>()) {
      if (!l.select) {
        l.select = x;
        l.select_pos = i;
      }
    } else if (const auto* x = s.get_if<Step::ScoreProject>()) {
      if (!l.score) l.score = x;
    } else if (const auto* x = s.get_if<Step::GroupBy>()) {
      if (!l.group_by) l.group_by = x;
    } else if (const auto* x = s.get_if<Step::Having>()) {
      l.havings.push_back(&x->pipeline);
    } else if (const auto* x = s.get_if<Step::Sort>()) {
      if (!l.sort) l.sort = x;
    } else if (s.get_if<Step::Distinct>()) {
      l.distinct = true;
    } else if (const auto* x = s.get_if<Step::Collection>()) {
      if (!l.collection) l.collection = x->hash;
    }
  }
  if (l.select) {
    for (const std::string& c : l.select->columns) {
      if (aggregate_spec_of(c)) l.has_aggregate = true;
    }
  }
  return l;
}

using TextRoad = PipelineTexts::Road;

// The plan of a pipeline from its lookups. Rows untouched after the projection (no scores,
// groups, HAVING, aggregates or DISTINCT) are written from the stored text: whole documents
// without a Select, the members a Select of plain columns names with one.
PipelineTexts plan_of(const Lookups& l) {
  PipelineTexts plan;
  if (l.select != nullptr) plan.select = l.select_pos;
  const bool untouched = l.score == nullptr && l.group_by == nullptr && l.havings.empty() &&
                         !l.has_aggregate && !l.distinct;
  const std::vector<std::string>* columns = l.select ? &l.select->columns : nullptr;
  const bool members = columns != nullptr && !columns->empty() &&
                       std::all_of(columns->begin(), columns->end(),
                                   [](const std::string& c) { return is_plain_column(c); });
  if (untouched && columns == nullptr) plan.road = TextRoad::Documents;
  if (untouched && members) plan.road = TextRoad::Members;
  return plan;
}

// The score tables of the first ScoreProject, prepared once per query from every column. The
// scores a top-k ranking left for the same BM25 terms stand in for the whole ranking when
// they cover every id the rows are made of: a top 10 then costs no ranking of every match.
ScoreTables prepare_score_tables(const Database& db, const Step::ScoreProject* score,
                                 Bm25Table known, std::span<const uint64_t> ids) {
  ScoreTables tables;
  if (score == nullptr) return tables;
  for (auto& [key, scores] : known) {
    const bool covers = std::all_of(ids.begin(), ids.end(),
                                    [&](uint64_t id) { return scores.contains(id); });
    if (covers) tables.bm25.emplace(key, std::move(scores));
  }
  for (const auto& [expr, name] : score->columns) add_score_tables(db, expr, tables);
  return tables;
}

// Applies Skip and Take steps to rows, in their pipeline order.
template <typename T>
void cut_rows(std::vector<T>& rows, std::span<const Step> cuts) {
  for (const Step& s : cuts) {
    if (const auto* skip = s.get_if<Step::Skip>()) {
      size_t n = skip->count >= rows.size() ? rows.size() : static_cast<size_t>(skip->count);
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
    } else if (const auto* take = s.get_if<Step::Take>()) {
      if (take->count < rows.size()) rows.resize(static_cast<size_t>(take->count));
    }
  }
}

void sort_group_rows(std::vector<ResultRow>& rows, const Step::Sort& sort) {
  stable_merge_sort(rows, [&](const ResultRow& a, const ResultRow& b) {
    for (const auto& [field, ascending] : sort.keys) {
      const JsonValue* va = a.payload && a.payload->is_object()
                                ? a.payload->as_object().find(field)
                                : nullptr;
      const JsonValue* vb = b.payload && b.payload->is_object()
                                ? b.payload->as_object().find(field)
                                : nullptr;
      Ordering o = order_json_values(va, vb);
      if (o == Ordering::Equal) continue;
      int c = static_cast<int>(o);
      return ascending ? c : -c;
    }
    return 0;
  });
}

void drop_hidden_columns(std::vector<ResultRow>& rows) {
  for (ResultRow& r : rows) {
    if (!r.payload || !r.payload->is_object()) continue;
    JsonValue::Object& o = r.payload->as_object();
    std::vector<std::string> hidden;
    for (const auto& [name, value] : o) {
      if (is_hidden_column(name)) hidden.push_back(name);
    }
    for (const std::string& name : hidden) o.erase(name);
  }
}

// Whether every column of the select and every aggregate HAVING reads is COUNT or
// COUNT(DISTINCT …), whose values do not depend on the order documents are fed in.
bool counts_only(const Lookups& l) {
  if (l.select == nullptr || l.select->columns.empty()) return false;
  auto counts = [](std::string_view agg_text) {
    std::optional<AggregateSpec> spec = parse_aggregate(agg_text);
    if (!spec) return false;
    std::string fn = spec->function;
    for (char& c : fn) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return fn == "COUNT" || fn == "COUNTD";
  };
  for (const std::string& c : l.select->columns) {
    std::optional<std::string_view> agg = aggregate_spec_of(c);
    if (!agg || !counts(*agg)) return false;
  }
  for (const std::string& agg : having_aggregates(l.havings)) {
    if (!counts(agg)) return false;
  }
  return true;
}

// The one row of the whole set, or none when HAVING refuses it. HAVING reads aggregates by
// their text or by an aggregate column's name; those it names that no column shows are
// computed beside the columns under hidden names.
std::optional<JsonValue> whole_set_row(const Database& db, std::span<const uint64_t> ids,
                                       const Lookups& l, MemberScan& scan) {
  std::vector<std::string> columns;
  if (l.select) columns = l.select->columns;
  const size_t shown = columns.size();
  const std::vector<std::string> extra = having_aggregates(l.havings);
  for (size_t i = 0; i < extra.size(); ++i) {
    columns.push_back("__AS__" + hidden_column(i) + '\x01' + extra[i]);
  }
  JsonValue row = whole_set_aggregate(db, WholeSetInput{ids, columns, l.collection, &scan});
  if (l.havings.empty()) return row;
  JsonValue::Object& o = row.as_object();
  JsonValue::Object h;
  for (size_t i = 0; i < shown; ++i) {
    std::optional<std::string_view> agg = aggregate_spec_of(columns[i]);
    const JsonValue* v = o.find(column_output_name(columns[i]));
    if (!agg || v == nullptr) continue;
    h.insert_or_assign(std::string(*agg), *v);
    h.insert_or_assign(column_output_name(columns[i]), *v);
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    const std::string name = hidden_column(i);
    if (const JsonValue* v = o.find(name)) h.insert_or_assign(extra[i], *v);
    o.erase(name);
  }
  if (!having_holds(l.havings, JsonValue::object(std::move(h)))) return std::nullopt;
  return row;
}

// Feeds each document to the table by the members it reads, taken from the stored bytes
// without decoding the rest; a new group reads its whole first document only when it shows
// more than keys and aggregates.
// The members are read on every core; the table is fed on this thread, in member order.
// `scan`: the payload locations of a scanned collection's members, when `ids` are its list.
void feed_groups(const Database& db, std::span<const uint64_t> ids, GroupTable& table,
                 MemberScan& scan) {
  if (table.reads_documents() && !table.groups_ranges()) {
    for (uint64_t id : ids) {
      if (std::optional<JsonValue> doc = node_document(db, id)) table.add(*doc);
    }
    return;
  }
  if (table.groups_ranges()) {
    // Each morsel groups its documents alone; the parts are folded in member order. A
    // window of documents at a time, so that the parts' per-document numbers held at once
    // stay a window's, however many documents there are.
    constexpr size_t kWindow = size_t{1} << 18;
    for (size_t w = 0; w < ids.size(); w += kWindow) {
      const size_t n = std::min(kWindow, ids.size() - w);
      std::vector<size_t> bounds = morsel_bounds(db, n);
      for (size_t& b : bounds) b += w;
      std::vector<GroupTable::RangeGroups> parts(bounds.empty() ? 0 : bounds.size() - 1);
      run_morsels(bounds, [&](size_t k, size_t begin, size_t end) {
        parts[k] = table.group_range(db, ids.subspan(begin, end - begin),
                                     member_locations(db, scan, ids, begin, end));
      });
      for (size_t k = 0; k < parts.size(); ++k) {
        table.add_range(db, ids.subspan(bounds[k], bounds[k + 1] - bounds[k]),
                        std::move(parts[k]));
      }
    }
    keep_member_locations(db, scan);
    return;
  }
  std::vector<std::optional<JsonValue>> spread;
  fold_field_values(db, ids, table.member_fields(), true,
                    [&](size_t i, std::span<std::optional<JsonValue>> v) {
    if (std::none_of(v.begin(), v.end(), [](const auto& x) { return x.has_value(); }) &&
        !has_document(db, ids[i])) {
      return;
    }
    auto whole = [&] { return db.node_payload(ids[i]); };
    if (table.member_fields().size() == table.fields_read().size()) {
      table.add_values(v, whole);
      return;
    }
    table.spread(v, spread);
    table.add_values(spread, whole);
  });
}

}  // namespace

std::vector<ResultRow> run_query_plan(CompiledQuery query) {
  if (query.rows) return std::move(*query.rows);
  if (query.database == nullptr) return {};
  const Database& db = *query.database;
  const Pipeline& steps = query.steps;
  // Before the score tables, which would rank every stored vector by a refused one.
  check_query_vectors(db, steps);
  check_vector_column_uses(db, steps);
  Lookups l = look_up(steps);

  const bool grouped = l.group_by != nullptr;
  // Without GROUP BY, aggregates and HAVING make the whole set one group.
  const bool whole_set = !grouped && (l.has_aggregate || !l.havings.empty());
  // Rows that stand for groups, for the whole set or for distinct values are counted by
  // Skip and Take after they are made, not as documents before; so is a group's Sort.
  const bool rows_count = grouped || whole_set || l.distinct;
  // A whole-set row whose every column counts is the same in any order of its documents:
  // sorting them first would hold a key per document for nothing.
  const bool order_free = whole_set && counts_only(l);
  Pipeline kept;
  std::vector<Step> cuts;
  std::span<const Step> run = steps;
  if (rows_count) {
    for (const Step& s : steps) {
      bool cut = s.get_if<Step::Skip>() || s.get_if<Step::Take>();
      if (cut) {
        cuts.push_back(s);
      } else if (!((grouped || order_free) && s.get_if<Step::Sort>())) {
        kept.push_back(s);
      }
    }
    run = kept;
  }
  MemberScan scan;
  Bm25Table known_scores;
  std::vector<uint64_t> ids =
      execute_steps(db, run, &scan, l.score != nullptr ? &known_scores : nullptr);
  ScoreTables tables = prepare_score_tables(db, l.score, std::move(known_scores), ids);
  // Groups, distinct values and aggregate sets hold what the documents bring, not a bounded
  // row: they count it against the query's memory budget as the graph roads do.
  std::optional<MatchBudgetScope> budget;
  if (rows_count) budget.emplace();

  if (grouped) {
    std::vector<std::string> columns;
    if (l.select) columns = l.select->columns;
    GroupTable table(l.group_by->keys, std::move(columns), l.havings);
    feed_groups(db, ids, table, scan);
    std::vector<ResultRow> rows = table.rows();
    if (l.sort) sort_group_rows(rows, *l.sort);
    drop_hidden_columns(rows);
    if (l.distinct) distinct_rows(rows);
    cut_rows(rows, cuts);
    return rows;
  }
  if (whole_set) {
    std::vector<ResultRow> rows;
    std::optional<JsonValue> row = whole_set_row(db, ids, l, scan);
    if (row) rows.push_back(ResultRow{std::string(), std::move(*row), 0});
    cut_rows(rows, cuts);
    return rows;
  }

  std::vector<ResultRow> rows;
  bool plain = l.score == nullptr && l.select != nullptr && !l.select->columns.empty();
  if (plain) {
    for (const std::string& c : l.select->columns) {
      if (!is_plain_column(c)) {
        plain = false;
        break;
      }
    }
  }
  const std::vector<std::string>* columns = l.select ? &l.select->columns : nullptr;
  const std::vector<std::pair<ScoreExpr, std::string>>* scores =
      l.score ? &l.score->columns : nullptr;
  if (l.distinct) {
    rows = project_distinct_rows(db, ids, plain, columns, scores, tables.inputs(), &scan);
  } else if (plain) {
    rows = project_plain_rows(db, ids, l.select->columns);
  } else {
    rows = project_rows(db, ids, columns, scores, tables.inputs());
  }
  cut_rows(rows, cuts);
  attach_vector_columns(db, rows, l.select ? &l.select->columns : nullptr, steps);
  return rows;
}

namespace {

// The road of the plan for this database: rows with vector columns to attach take the values'.
TextRoad road_over(const Database& db, const Pipeline& steps, const PipelineTexts& plan,
                   const std::vector<std::string>** columns) {
  *columns = plan.select == PipelineTexts::kNoSelect
                 ? nullptr
                 : &steps[plan.select].get_if<Step::Select>()->columns;
  check_vector_column_uses(db, steps);
  if (plan.road == TextRoad::Values || has_vector_columns(db, *columns, steps)) {
    return TextRoad::Values;
  }
  return plan.road;
}

TextRoad pipeline_text_road(const Database& db, const Pipeline& steps,
                            const std::vector<std::string>** columns) {
  return road_over(db, steps, plan_pipeline_texts(steps), columns);
}

TextRoad text_road(const Database& db, const CompiledQuery& query,
                   const std::vector<std::string>** columns) {
  if (query.rows || query.database == nullptr) return TextRoad::Values;
  return pipeline_text_road(db, query.steps, columns);
}

}  // namespace

std::vector<TextRow> run_query_texts(const Database& db, CompiledQuery query) {
  const std::vector<std::string>* columns = nullptr;
  TextRoad road = TextRoad::Values;
  // The plan's walk of the steps also notes them for the executor: a long WHERE is walked
  // once for both.
  StepNotes notes;
  if (!query.rows && query.database != nullptr) {
    road = road_over(db, query.steps, plan_of(look_up(query.steps, query.database, &notes)),
                     &columns);
  }
  if (road != TextRoad::Values) {
    FoundNodes found;
    std::vector<uint64_t> ids = execute_steps(*query.database, query.steps, found, notes);
    if (road == TextRoad::Documents) return project_document_texts(*query.database, ids, found);
    return project_member_texts(*query.database, ids, *columns, found);
  }
  std::vector<ResultRow> rows = run_query_plan(std::move(query));
  std::vector<std::optional<std::string>> texts = row_payload_texts(db, rows);
  std::vector<TextRow> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    out.push_back(TextRow{std::move(rows[i].slug), std::move(texts[i])});
  }
  return out;
}

PipelineTexts plan_pipeline_texts(const Pipeline& steps) { return plan_of(look_up(steps)); }

std::vector<TextRow> run_pipeline_texts(const Database& db, const Pipeline& steps) {
  return run_pipeline_texts(db, steps, plan_pipeline_texts(steps));
}

std::vector<TextRow> run_pipeline_texts(const Database& db, const Pipeline& steps,
                                        const PipelineTexts& plan) {
  const std::vector<std::string>* columns = nullptr;
  const TextRoad road = road_over(db, steps, plan, &columns);
  if (road == TextRoad::Values) return run_query_texts(db, CompiledQuery{steps, std::nullopt, &db});
  FoundNodes found;
  std::vector<uint64_t> ids = execute_steps(db, steps, found);
  if (road == TextRoad::Documents) return project_document_texts(db, ids, found);
  return project_member_texts(db, ids, *columns, found);
}

void run_query_texts(const Database& db, CompiledQuery query, QueryTextSink& sink) {
  const std::vector<std::string>* columns = nullptr;
  const TextRoad road = text_road(db, query, &columns);
  if (road == TextRoad::Documents) {
    std::vector<uint64_t> ids = execute_steps(*query.database, query.steps);
    sink_document_texts(*query.database, ids, sink);
    return;
  }
  // seam: the other roads gather their rows first and hand them out from there.
  std::vector<TextRow> rows = run_query_texts(db, std::move(query));
  const std::vector<size_t> bounds = morsel_bounds(db, rows.size());
  sink.start(bounds.empty() ? 0 : bounds.size() - 1);
  run_morsels(bounds, [&](size_t k, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      sink.row(k, rows[i].text ? &*rows[i].text : nullptr);
      rows[i] = TextRow{};
    }
    sink.finish(k);
  });
}

}  // namespace qv
