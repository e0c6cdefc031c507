#include "exec/graph_vector_uses.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/absl_string.h"
#include "core/database.h"

namespace qv {

namespace {

// Where a variable's nodes come from, as the pattern binds it.
struct VarSource {
  bool labeled = false;               // some binding names the collections: those alone
  std::vector<uint64_t> collections;  // their hashes
  // Hops binding it without a label, each with the variable its walk leaves from (empty
  // where none names it).
  std::vector<std::pair<const HopPattern*, std::string>> unlabeled_hops;
  bool anything = false;                          // a start over every node
  bool edge = false;                              // an edge's variable: no table's row
};

// The declared tables holding `field` as a VECTOR column whose store exists.
std::vector<uint64_t> declaring_tables(const Database& db, std::string_view field) {
  std::vector<uint64_t> out;
  if (!db.vector_stores.contains(absl_view(field))) return out;
  for (const auto& [name, schema] : db.schemas) {
    if (std::any_of(schema.fields.begin(), schema.fields.end(), [&](const FieldDef& f) {
          return f.ty == ColumnType::Vector && f.name == field;
        })) {
      out.push_back(seahash(name));
    }
  }
  return out;
}

// Whether an edge of the hop's type and direction ends on some document of the collection:
// the one way a hop without a label reaches it. `from`, when given, holds the collections
// a hop of one step leaves from: an edge whose other end lies elsewhere is not walked.
bool hop_reaches(const Database& db, const HopPattern& hop, uint64_t collection,
                 const std::vector<uint64_t>* from) {
  std::optional<std::vector<uint64_t>> members = db.collection_members(collection);
  if (!members) return false;
  auto leaves_from = [&](uint64_t peer) {
    if (from == nullptr) return true;
    NodeRef n = db.node(peer);
    return n != nullptr &&
           std::find(from->begin(), from->end(), seahash(n->collection)) != from->end();
  };
  auto typed = [&](const std::optional<EdgeList>& list) {
    if (!list) return false;
    for (const Edge& e : list->edges()) {
      if ((hop.edge_type == 0 || e.type_hash == hop.edge_type) && leaves_from(e.peer)) {
        return true;
      }
    }
    return false;
  };
  for (uint64_t id : *members) {
    // Arriving forward is an incoming edge of the target; backward, an outgoing one.
    if ((!hop.backward || hop.undirected) && typed(db.collect_node_edges(id))) return true;
    if ((hop.backward || hop.undirected) && typed(db.adjacent_edges(id))) return true;
  }
  return false;
}

class VarSources {
 public:
  explicit VarSources(const Database& db) : db_(db) {}

  void add_pattern(const std::optional<std::string>& start_var, const StartSpec& start,
                   const std::vector<HopPattern>& hops) {
    if (start_var) add_start(*start_var, start);
    std::string from = start_var.value_or("");
    for (const HopPattern& h : hops) {
      VarSource& s = sources_[h.target];
      if (h.target_label) {
        s.labeled = true;
        s.collections.push_back(seahash(*h.target_label));
      } else {
        s.unlabeled_hops.emplace_back(&h, from);
      }
      if (h.edge_var) sources_[*h.edge_var].edge = true;
      from = h.target;
    }
  }

  void add_query(const MatchQuery& q) {
    add_pattern(q.start_var, q.start, q.hops);
    if (q.with_stages) {
      for (const WithStage& stage : *q.with_stages) {
        add_pattern(stage.start_var, stage.start, stage.hops);
      }
    }
  }

  void add_collection(const std::string& var, uint64_t collection) {
    VarSource& s = sources_[var];
    s.labeled = true;
    s.collections.push_back(collection);
  }

  void add_slug(const std::string& var, std::string_view slug) {
    VarSource& s = sources_[var];
    s.labeled = true;
    add_node(s, seahash(slug));
  }

  // Whether `var.field` may read a declared VECTOR column. A name the patterns do not bind
  // (a WITH stage's output, say) may be anything.
  bool may_read_vector(std::string_view var, std::string_view field) const {
    std::vector<uint64_t> tables = declaring_tables(db_, field);
    if (tables.empty()) return false;
    auto it = sources_.find(std::string(var));
    if (it == sources_.end()) return true;
    const VarSource& s = it->second;
    if (s.edge) return false;
    auto declares = [&](uint64_t c) {
      return std::find(tables.begin(), tables.end(), c) != tables.end();
    };
    if (s.labeled) return std::any_of(s.collections.begin(), s.collections.end(), declares);
    if (s.anything) return true;
    for (const auto& [hop, from] : s.unlabeled_hops) {
      const std::vector<uint64_t>* leaves = nullptr;
      if (auto f = sources_.find(from); hop->max_hops == 1 && f != sources_.end() &&
                                        f->second.labeled) {
        leaves = &f->second.collections;
      }
      for (uint64_t table : tables) {
        if (hop_reaches(db_, *hop, table, leaves)) return true;
      }
    }
    return false;
  }

 private:
  void add_node(VarSource& s, uint64_t id) {
    if (NodeRef n = db_.node(id); n != nullptr && !n->collection.empty()) {
      s.collections.push_back(seahash(n->collection));
    }
  }

  void add_start(const std::string& var, const StartSpec& start) {
    VarSource& s = sources_[var];
    if (start.member_of != 0 && (start.kind == StartSpec::Kind::SingleNode ||
                                 start.kind == StartSpec::Kind::NodeList)) {
      s.labeled = true;
      s.collections.push_back(start.member_of);
      return;
    }
    switch (start.kind) {
      case StartSpec::Kind::CollectionNodes:
        s.labeled = true;
        s.collections.push_back(start.hash);
        break;
      case StartSpec::Kind::SingleNode:
        // A node named by its slug is the one it is: its own collection's rows.
        s.labeled = true;
        add_node(s, start.hash);
        break;
      case StartSpec::Kind::NodeList:
        s.labeled = true;
        for (uint64_t id : start.ids) add_node(s, id);
        break;
      case StartSpec::Kind::AllNodes:
        s.anything = true;
        break;
    }
  }

  const Database& db_;
  absl::flat_hash_map<std::string, VarSource> sources_;
};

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
          return collect_condition_fields(a.expr);
        } else {
          return {};
        }
      },
      e.value);
}

void with_expr_fields(const WithExpr& e, std::vector<std::pair<std::string, std::string>>& out) {
  if (const auto* f = std::get_if<WithExpr::Field>(&e.value)) {
    out.emplace_back(f->var, f->field);
  } else if (const auto* b = std::get_if<WithExpr::Binary>(&e.value)) {
    with_expr_fields(*b->left, out);
    with_expr_fields(*b->right, out);
  }
}

void check_outputs(const VarSources& vars, std::span<const MatchOutput> outputs) {
  for (const MatchOutput& o : outputs) {
    for (const auto& [var, field] : aggregated_fields(o.expr)) {
      if (vars.may_read_vector(var, field)) refuse(field, "aggregated or computed on");
    }
  }
}

bool nothing_declared(const Database& db) {
  return db.vector_stores.empty() || db.schemas.empty();
}

}  // namespace

void check_graph_vector_uses(const Database& db, const MatchQuery& q) {
  if (nothing_declared(db)) return;
  VarSources vars(db);
  vars.add_query(q);
  check_outputs(vars, q.outputs);
  if (q.group_by) {
    for (const auto& [var, field] : *q.group_by) {
      if (vars.may_read_vector(var, field)) refuse(field, "grouped by");
    }
  }
  if (!q.with_stages) return;
  for (const WithStage& stage : *q.with_stages) {
    const bool grouped = std::any_of(stage.items.begin(), stage.items.end(),
                                     [](const WithItem& i) { return i.agg != WithAgg::Plain; });
    for (const WithItem& item : stage.items) {
      if (!item.expr) continue;
      std::vector<std::pair<std::string, std::string>> fields;
      with_expr_fields(*item.expr, fields);
      for (const auto& [var, field] : fields) {
        if (!vars.may_read_vector(var, field)) continue;
        if (item.agg != WithAgg::Plain) refuse(field, "aggregated or computed on");
        if (grouped) refuse(field, "grouped by");
      }
    }
  }
}

void check_join_vector_uses(const Database& db, const MultiFromJoin& j) {
  if (nothing_declared(db)) return;
  VarSources vars(db);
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
  check_outputs(vars, j.outputs);
}

bool graph_outputs_show_vectors(const Database& db, const MatchQuery& q) {
  if (nothing_declared(db)) return false;
  VarSources vars(db);
  vars.add_query(q);
  return std::any_of(q.outputs.begin(), q.outputs.end(), [&](const MatchOutput& o) {
    const auto* p = std::get_if<OutputExpr::Prop>(&o.expr.value);
    return p != nullptr && vars.may_read_vector(p->var, p->prop);
  });
}

}  // namespace qv
