/*
 * Describes a parsed read query as result rows without executing it. explain_plan_rows branches on
 * the query's form: a pipeline gives one row per step through explain_step_row, while each graph
 * or join form gives a single summary row. For a step, describe supplies the label, the detail
 * text and the field an index might answer, and explain_step_row then checks that field against
 * the pipeline's collection. The database is consulted only for member counts and for whether an
 * index exists. analyze_row stands apart and formats figures its caller has already measured.
 */
#include "exec/explain.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

#include "common/json_writer.h"
#include "common/number_order.h"
#include "common/overloaded.h"
#include "core/database.h"
#include "exec/field_index.h"

namespace qv {

namespace {

// The shortest text that reads back as the same double; integral values without fraction.
std::string num(double x) { return fmt::format("{}", x); }
// A bound as written where a double would round it, else as a double prints.
std::string num(const RangeNumber& b) {
  // A double holds 5 exactly, so that bound prints as "5". 9007199254740993 (2^53 + 1) would round
  // to 9007199254740992, so it is written from the JSON number instead and the plan shows the
  // bound the query gave.
  return f64_exact(b.number) ? num(b.as_f64()) : write_json_value(b.number);
}

std::string json(const JsonValue& v) { return write_json_value(v); }

// The other two members of the row are filled with an empty string and 0, so everything a plan row
// has to say is inside the JSON object.
ResultRow row_of(JsonValue::Object o) {
  return ResultRow{std::string(), JsonValue::object(std::move(o)), 0};
}

// The label and detail are printed as they stand. The index field is never printed:
// explain_step_row uses it to decide whether the row gets an "index" member.
struct Described {
  std::string label;
  std::string detail;
  std::string index_field;  // non-empty for the kinds an index may answer
};

// There is no catch-all handler, so a new kind of step does not compile until it is given a
// description here. The equality flag is passed in because only WhereEq writes index presence into
// its detail, and describe itself does not know the pipeline's collection.
Described describe(const Database& db, const Step& step, bool eq_indexed) {
  return std::visit(
      Overloaded{
          [](const Step::One& s) -> Described {
            return {"Scan", fmt::format("lookup slug hash {}", s.id), {}};
          },
          [](const Step::Many& s) -> Described {
            return {"Scan", fmt::format("{} hashes", s.ids.size()), {}};
          },
          [&](const Step::Collection& s) -> Described {
            // A hash with no member list reads as 0 rows instead of failing. The count is the
            // collection's full size, before any later step narrows it.
            auto members = db.collection_members(s.hash);
            return {"Seq Scan", fmt::format("collection ({} rows)", members ? members->size() : 0),
                    {}};
          },
          [](const Step::All&) -> Described { return {"Seq Scan", "all nodes", {}}; },
          [](const Step::Forward& s) -> Described {
            return {"Forward", fmt::format("edge type {}", s.type_hash), {}};
          },
          [](const Step::Backward& s) -> Described {
            return {"Backward", fmt::format("edge type {}", s.type_hash), {}};
          },
          [](const Step::Hops& s) -> Described {
            return {"BFS", fmt::format("up to {} hops", s.max_hops), {}};
          },
          [](const Step::HopsTyped& s) -> Described {
            return {"BFS Typed",
                    fmt::format("type {} depth {}..{}", s.type_hash, s.min_depth, s.max_depth),
                    {}};
          },
          [](const Step::Leaves&) -> Described { return {"Filter", "leaf nodes only", {}}; },
          [](const Step::Roots&) -> Described { return {"Filter", "root nodes only", {}}; },
          [&](const Step::WhereEq& s) -> Described {
            // The label follows from the kind of step alone; whether an index exists shows in the
            // detail. An equality of age with 30 on an indexed field reads "age = 30 (index:
            // true)". Handing back the field as well makes explain_step_row add the "index" member
            // to the same row.
            return {"Index Scan",
                    fmt::format("{} = {} (index: {})", s.field, json(s.value),
                                eq_indexed ? "true" : "false"),
                    s.field};
          },
          [](const Step::WhereNeq& s) -> Described {
            return {"Filter", fmt::format("{} != {}", s.field, json(s.value)), {}};
          },
          [](const Step::WhereGt& s) -> Described {
            // The range kinds carry no flag in their text, so the returned field is the sole way
            // their row can report an index. The bound goes through the RangeNumber form of num,
            // which keeps large integers exact.
            return {"Index Scan", fmt::format("{} > {}", s.field, num(s.value)), s.field};
          },
          [](const Step::WhereLt& s) -> Described {
            return {"Index Scan", fmt::format("{} < {}", s.field, num(s.value)), s.field};
          },
          [](const Step::WhereGte& s) -> Described {
            return {"Index Scan", fmt::format("{} >= {}", s.field, num(s.value)), s.field};
          },
          [](const Step::WhereLte& s) -> Described {
            return {"Index Scan", fmt::format("{} <= {}", s.field, num(s.value)), s.field};
          },
          [](const Step::WhereBetween& s) -> Described {
            return {"Index Scan",
                    fmt::format("{} BETWEEN {} AND {}", s.field, num(s.low), num(s.high)),
                    s.field};
          },
          [](const Step::WhereIn& s) -> Described {
            // The number of values stands in for the list, so the row stays short however long the
            // list is: three values read "IN (3 values)".
            return {"Index Scan", fmt::format("{} IN ({} values)", s.field, s.values.size()),
                    s.field};
          },
          [](const Step::ArrayContains& s) -> Described {
            // The field is left empty here, unlike for IN, so a containment filter never reports a
            // btree index even when its field has one.
            return {"Filter", fmt::format("{} @> ({} values)", s.field, s.values.size()), {}};
          },
          [](const Step::Like& s) -> Described {
            return {"Filter",
                    fmt::format("{} {} '{}'", s.field, s.case_insensitive ? "ILIKE" : "LIKE",
                                s.pattern),
                    {}};
          },
          [](const Step::StDWithin& s) -> Described {
            return {"Spatial Filter",
                    fmt::format("ST_DWithin({},{},{}m)", num(s.lat), num(s.lon),
                                num(s.distance_m)),
                    {}};
          },
          [](const Step::StContainsPoint& s) -> Described {
            return {"Spatial Filter",
                    fmt::format("ST_Contains(POINT({},{}))", num(s.lat), num(s.lon)), {}};
          },
          [](const Step::StWithin&) -> Described {
            return {"Spatial Filter", "ST_Within(polygon)", {}};
          },
          [](const Step::StContains&) -> Described {
            return {"Spatial Filter", "ST_Contains(polygon)", {}};
          },
          [](const Step::StIntersects&) -> Described {
            return {"Spatial Filter", "ST_Intersects(polygon)", {}};
          },
          [](const Step::StDistance& s) -> Described {
            return {"Spatial Filter",
                    fmt::format("ST_Distance({},{},{}) < {}m", s.field, num(s.lat), num(s.lon),
                                num(s.max_distance_m)),
                    {}};
          },
          [](const Step::StLength& s) -> Described {
            return {"Spatial Filter",
                    fmt::format("ST_Length({}) > {}m", s.field, num(s.min_length_m)), {}};
          },
          [](const Step::StPerimeter& s) -> Described {
            return {"Spatial Filter",
                    fmt::format("ST_Perimeter({}) > {}m", s.field, num(s.min_perimeter_m)), {}};
          },
          [](const Step::StArea& s) -> Described {
            // The escape is a superscript two, so a minimum of 50 ends in "> 50m²".
            return {"Spatial Filter",
                    fmt::format("ST_Area({}) > {}m\u00b2", s.field, num(s.min_area_m2)), {}};
          },
          [](const Step::VectorNear& s) -> Described {
            return {"Vector Scan", fmt::format("{} top-{} nearest", s.field, s.k), {}};
          },
          [](const Step::SearchFilter& s) -> Described {
            // The test is for presence, not for a non-zero value: a tolerance given as 0 still
            // prints "typo => 0", and one not given is left out of the text.
            if (s.typos) {
              return {"Search Filter", fmt::format("SEARCH('{}', typo => {})", s.query, *s.typos),
                      {}};
            }
            return {"Search Filter", fmt::format("SEARCH('{}')", s.query), {}};
          },
          [](const Step::Bm25Filter& s) -> Described {
            return {"BM25 Filter",
                    fmt::format("{} match '{}' score > {}", s.field, s.query, num(s.threshold)),
                    {}};
          },
          [](const Step::ScoreProject& s) -> Described {
            return {"Score Project", fmt::format("{} projection(s)", s.columns.size()), {}};
          },
          [](const Step::WhereIsNull& s) -> Described {
            return {"Filter", fmt::format("{} {}", s.field, s.not_null ? "IS NOT NULL" : "IS NULL"),
                    {}};
          },
          [](const Step::WhereNot&) -> Described { return {"Filter", "NOT (...)", {}}; },
          [](const Step::WhereOr& s) -> Described {
            return {"Filter", fmt::format("OR ({} branches)", s.branches.size()), {}};
          },
          [](const Step::Intersect& s) -> Described {
            return {"Intersect", fmt::format("{} branches", s.pipeline.size()), {}};
          },
          [](const Step::Union& s) -> Described {
            return {"Union", fmt::format("{} branches", s.pipeline.size()), {}};
          },
          [](const Step::Subtract& s) -> Described {
            return {"Subtract", fmt::format("{} branches", s.pipeline.size()), {}};
          },
          [](const Step::GroupBy& s) -> Described {
            return {"GroupBy", fmt::format("{}", fmt::join(s.keys, ", ")), {}};
          },
          [](const Step::Having&) -> Described { return {"Having", "filter", {}}; },
          [](const Step::Distinct&) -> Described { return {"Distinct", "deduplicate", {}}; },
          [](const Step::Sort& s) -> Described {
            // The second half of each key is true for ascending. Keys (a, true) and (b, false)
            // give "a ASC, b DESC", in order of precedence.
            std::string d;
            for (size_t i = 0; i < s.keys.size(); ++i) {
              if (i > 0) d += ", ";
              d += s.keys[i].first;
              d += s.keys[i].second ? " ASC" : " DESC";
            }
            return {"Sort", std::move(d), {}};
          },
          [](const Step::SortByVector& s) -> Described { return {"Vector Sort", s.field, {}}; },
          [](const Step::SortByExpr& s) -> Described {
            return {"Score Sort", s.ascending ? "ASC" : "DESC", {}};
          },
          [](const Step::Skip& s) -> Described {
            return {"Offset", fmt::format("{}", s.count), {}};
          },
          [](const Step::Take& s) -> Described {
            return {"Limit", fmt::format("{}", s.count), {}};
          },
          [](const Step::Select& s) -> Described {
            return {"Project", fmt::format("{}", fmt::join(s.columns, ", ")), {}};
          },
      },
      step.value());
}

// The pointer refers to the field inside the step, so it is valid only while that step lives. Any
// kind other than WhereEq gives null.
const std::string* eq_field(const Step& step) {
  const auto* eq = step.get_if<Step::WhereEq>();
  return eq ? &eq->field : nullptr;
}

}  // namespace

ResultRow explain_step_row(const Database& db, const Step& step, uint64_t seq,
                           std::optional<uint64_t> collection) {
  auto indexed = [&](const std::string& field) {
    // Indexes belong to a collection, so without one no field counts as indexed. The test must
    // come first, since it also guards the read of the optional.
    return collection && has_field_index(db, *collection, field);
  };
  const std::string* eq = eq_field(step);
  // The equality flag has to be settled before describe runs, because it becomes part of the
  // detail text. The null test short-circuits, so the pointer is read only for WhereEq.
  Described d = describe(db, step, eq != nullptr && indexed(*eq));
  JsonValue::Object o;
  o.insert_or_assign("step", JsonValue::string(std::move(d.label)));
  o.insert_or_assign("detail", JsonValue::string(std::move(d.detail)));
  o.insert_or_assign("seq", JsonValue::from_u64(seq));
  // The member is left out when there is no index, so readers must test for its presence rather
  // than for a false value. The label and detail have been moved from by now, but the index field
  // has not.
  if (!d.index_field.empty() && indexed(d.index_field)) {
    o.insert_or_assign("index", JsonValue::string("btree"));
  }
  return row_of(std::move(o));
}

std::vector<ResultRow> explain_plan_rows(const Database& db, const SelectQuery& query) {
  // Builds the one-row answer of the graph and join forms. Without a detail the member is omitted
  // rather than written as null, so a shortest path row holds just "step".
  auto single = [](std::string step, std::optional<std::string> detail) {
    JsonValue::Object o;
    o.insert_or_assign("step", JsonValue::string(std::move(step)));
    if (detail) o.insert_or_assign("detail", JsonValue::string(std::move(*detail)));
    return std::vector<ResultRow>{row_of(std::move(o))};
  };
  return std::visit(
      Overloaded{
          [&](const SelectQuery::PipelineForm& p) {
            // The first Collection step decides the index checks of the whole pipeline, even for
            // steps placed before it. With steps Collection A, a filter, Collection B, a filter,
            // both filters are checked against the indexes of A. If there is none, no row reports
            // an index.
            std::optional<uint64_t> collection;
            for (const Step& s : p.steps) {
              if (const auto* c = s.get_if<Step::Collection>()) {
                collection = c->hash;
                break;
              }
            }
            std::vector<ResultRow> rows;
            for (size_t i = 0; i < p.steps.size(); ++i) {
              // The sequence number is the step's position counted from zero, so three steps are
              // numbered 0, 1 and 2.
              rows.push_back(explain_step_row(db, p.steps[i], i, collection));
            }
            return rows;
          },
          [&](const SelectQuery::Match& m) {
            const MatchQuery& q = m.query;
            // A missing group_by list and an empty one both print 0. Two hops with three outputs
            // and no grouping read "hops: 2, returns: 3, group_by: 0".
            return single("MATCH Aggregate",
                          fmt::format("hops: {}, returns: {}, group_by: {}", q.hops.size(),
                                      q.outputs.size(), q.group_by ? q.group_by->size() : 0));
          },
          [&](const SelectQuery::MatchUnion& u) {
            return single("MATCH Aggregate UNION", fmt::format("arms: {}", u.arms.size()));
          },
          [&](const SelectQuery::ShortestPath&) { return single("Shortest Path", std::nullopt); },
          [&](const SelectQuery::Join&) { return single("Multi-FROM Join", std::nullopt); },
      },
      query.value);
}

ResultRow analyze_row(uint64_t rows, double elapsed_seconds) {
  // The comparison is negated so that NaN, which is not greater than anything, also becomes 0; a
  // plain test for values below zero would let it through to the text.
  if (!(elapsed_seconds > 0.0)) elapsed_seconds = 0.0;
  JsonValue::Object o;
  o.insert_or_assign("rows", JsonValue::from_u64(rows));
  o.insert_or_assign("step", JsonValue::string("Actual Results"));
  // The time is stored as a string to keep its three decimals: 0.0015 seconds becomes "1.500",
  // where a JSON number would drop the trailing zeros.
  o.insert_or_assign("time_ms", JsonValue::string(fmt::format("{:.3f}", elapsed_seconds * 1000.0)));
  return row_of(std::move(o));
}

}  // namespace qv
