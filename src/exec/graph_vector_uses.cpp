/*
 * Refuses queries that aggregate, compute on or group by a VECTOR column with stored vectors, and
 * tells whether a graph select's outputs show one. The entry points share one path: return at once
 * when the database declares nothing relevant, fill a PatternReach from the query's patterns, then
 * ask it, for a variable and field, whether that variable may bind a table declaring the field.
 * The reach has to be filled before the first question. A refusal is thrown, so the first
 * offending use found is the one reported.
 */
#include "exec/graph_vector_uses.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/absl_string.h"
#include "core/database.h"
#include "exec/pattern_reach.h"

namespace qv {

namespace {

// The declared tables holding `field` as a VECTOR column whose store exists.
std::vector<uint64_t> declaring_tables(const Database& db, std::string_view field) {
  std::vector<uint64_t> out;
  // Stores are looked up by field name alone, so this spares the walk over the schemas when no
  // table has vectors under that name.
  if (!db.vector_stores.contains(absl_view(field))) return out;
  for (const auto& [name, schema] : db.schemas) {
    if (std::any_of(schema.fields.begin(), schema.fields.end(), [&](const FieldDef& f) {
          return f.ty == ColumnType::Vector && f.name == field;
        })) {
      // A table is handed on as the hash of its name, the form may_bind takes, not as the name
      // itself.
      out.push_back(seahash(name));
    }
  }
  return out;
}

// Whether `var.field` may read a declared VECTOR column with stored vectors.
bool may_read_vector(const Database& db, const PatternReach& vars, std::string_view var,
                     std::string_view field) {
  return vars.may_bind(var, declaring_tables(db, field));
}

// Leaves by exception, so callers need no return after it. `use` completes the phrase "cannot be
// ...", as in "grouped by".
[[noreturn]] void refuse(std::string_view field, std::string_view use) {
  throw IoError(IoErrorKind::InvalidInput,
                fmt::format("the VECTOR column {} cannot be {}: its vectors are kept apart from "
                            "the rows' other values",
                            field, use));
}

// The (variable, field) pairs a value aggregate reads.
std::vector<std::pair<std::string, std::string>> aggregated_fields(const OutputExpr& e) {
  return std::visit(
      [](const auto& a) -> std::vector<std::pair<std::string, std::string>> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, OutputExpr::CountDistinct>) {
          return {{a.var, a.prop}};
        } else if constexpr (std::is_same_v<T, OutputExpr::Sum> ||
                             std::is_same_v<T, OutputExpr::Avg> ||
                             std::is_same_v<T, OutputExpr::Min> ||
                             std::is_same_v<T, OutputExpr::Max> ||
                             std::is_same_v<T, OutputExpr::CountValue>) {
          // The operand may be an expression over several members, so one aggregate can give
          // several pairs.
          return collect_condition_fields(a.expr);
        } else {
          // Plain members and row counts end here with no pairs, so showing a vector column is not
          // refused; graph_outputs_show_vectors deals with that case.
          return {};
        }
      },
      e.value);
}

// Appends to `out` and keeps duplicates. Operands are walked recursively, left before right; an
// expression that is neither a field nor a binary adds nothing.
void with_expr_fields(const WithExpr& e, std::vector<std::pair<std::string, std::string>>& out) {
  if (const auto* f = std::get_if<WithExpr::Field>(&e.value)) {
    out.emplace_back(f->var, f->field);
  } else if (const auto* b = std::get_if<WithExpr::Binary>(&e.value)) {
    with_expr_fields(*b->left, out);
    with_expr_fields(*b->right, out);
  }
}

void check_outputs(const Database& db, const PatternReach& vars,
                   std::span<const MatchOutput> outputs) {
  for (const MatchOutput& o : outputs) {
    for (const auto& [var, field] : aggregated_fields(o.expr)) {
      if (may_read_vector(db, vars, var, field)) refuse(field, "aggregated or computed on");
    }
  }
}

bool nothing_declared(const Database& db) {
  return db.vector_stores.empty() || db.schemas.empty();
}

}  // namespace

void check_graph_vector_uses(const Database& db, const MatchQuery& q) {
  if (nothing_declared(db)) return;
  PatternReach vars(db);
  vars.add_query(q);
  check_outputs(db, vars, q.outputs);
  if (q.group_by) {
    for (const auto& [var, field] : *q.group_by) {
      if (may_read_vector(db, vars, var, field)) refuse(field, "grouped by");
    }
  }
  if (!q.with_stages) return;
  for (const WithStage& stage : *q.with_stages) {
    // One aggregating item turns the stage's plain items into grouping keys, so this must be known
    // before any item is judged.
    const bool grouped = std::any_of(stage.items.begin(), stage.items.end(),
                                     [](const WithItem& i) { return i.agg != WithAgg::Plain; });
    for (const WithItem& item : stage.items) {
      if (!item.expr) continue;
      std::vector<std::pair<std::string, std::string>> fields;
      with_expr_fields(*item.expr, fields);
      for (const auto& [var, field] : fields) {
        if (!may_read_vector(db, vars, var, field)) continue;
        // With SUM(a.v) beside a plain a.v, the first is refused here and the second by the next
        // line. A stage of plain items alone passes both tests.
        if (item.agg != WithAgg::Plain) refuse(field, "aggregated or computed on");
        if (grouped) refuse(field, "grouped by");
      }
    }
  }
}

void check_join_vector_uses(const Database& db, const MultiFromJoin& j) {
  if (nothing_declared(db)) return;
  PatternReach vars(db);
  // An output may name a variable of any joined item, so the reach takes in the whole list before
  // the outputs are checked.
  for (const JoinItem& item : j.items) {
    if (const auto* p = std::get_if<JoinItem::Pattern>(&item.value)) {
      vars.add_query(p->query);
    } else if (const auto* c = std::get_if<JoinItem::Collection>(&item.value)) {
      vars.add_collection(c->alias, c->collection);
    } else if (const auto* s = std::get_if<JoinItem::Shortest>(&item.value)) {
      vars.add_slug(s->query.start_var, s->query.start);
      vars.add_slug(s->query.end_var, s->query.end);
    }
  }
  check_outputs(db, vars, j.outputs);
}

bool graph_outputs_show_vectors(const Database& db, const MatchQuery& q) {
  if (nothing_declared(db)) return false;
  PatternReach vars(db);
  vars.add_query(q);
  return std::any_of(q.outputs.begin(), q.outputs.end(), [&](const MatchOutput& o) {
    const auto* p = std::get_if<OutputExpr::Prop>(&o.expr.value);
    return p != nullptr && may_read_vector(db, vars, p->var, p->prop);
  });
}

}  // namespace qv
