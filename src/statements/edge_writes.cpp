// Edge INSERT, DELETE and UPDATE, and MATCH … INSERT: each item becomes a call of the core's
// edge writes, which log, change the adjacency and run the after-write hook. A statement of
// several items frames its entries as one unit, so that a crash keeps all of them or none.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "statements/commit_journal.h"
#include "statements/statement_executor.h"
#include "statements/statement_handlers.h"
#include "statements/statement_log_unit.h"

namespace qv {

namespace {

// A keyed link may move the keyed edge's triple out of the paged files into memory; a failed
// COMMIT puts that triple back too, wherever it leads.
void journal_keyed_file_edge(Database& db, std::string_view from, std::string_view edge_type,
                             const std::optional<std::string>& meta) {
  if (!meta || db.commit_journal == nullptr || !db.topology) return;
  std::optional<JsonValue> v;
  try {
    v = parse_json(*meta);
  } catch (const JsonError&) {
    return;  // link_meta refuses it before changing anything
  }
  const JsonValue* key = v->is_object() ? v->get(kEdgeKeyMember) : nullptr;
  if (key == nullptr || !key->is_string()) return;
  std::optional<uint64_t> held =
      db.topology_key_target(seahash(from), seahash(edge_type), key->as_string());
  if (!held) return;
  std::optional<uint64_t> index = db.topology->node_index(*held);
  std::optional<std::string_view> to = index ? db.topology->slug(*index) : std::nullopt;
  if (to) journal_edge_triple(db, from, *to, edge_type);
}

void link_one(Database& db, std::string_view from, std::string_view to,
              std::string_view edge_type, const std::optional<std::string>& meta) {
  if (!meta) {
    db.link(from, to, edge_type);  // its append the adjacency notes in the journal itself
    return;
  }
  // A keyed link may rewrite its edge's metadata in place instead of appending, or first
  // bring that edge out of the paged files.
  journal_edge_meta(db, from, edge_type);
  journal_keyed_file_edge(db, from, edge_type, meta);
  try {
    db.link_meta(from, to, edge_type, *meta);
  } catch (const JsonError& err) {
    throw json_error_to_invalid_value(err);
  }
}

}  // namespace

uint64_t run_insert_edges(Database& db, const Statement::InsertEdges& s) {
  BulkWindow window(db, false);
  StatementLogUnit unit(db);
  if (s.edges.size() > 1) unit.open();
  for (const EdgeInsertItem& item : s.edges) link_one(db, item.from, item.to, item.edge_type, item.meta);
  unit.close();
  window.end();
  return s.edges.size();
}

uint64_t run_edge_inserts(Database& db, std::string_view edge_type,
                          std::span<const BufferedRow> ends) {
  BulkWindow window(db, false);
  // The run's lists are new entries of the adjacency, mostly: room for them all at once
  // spares the tables their growth on the way, and each entry is fetched a few edges ahead
  // of its append, as on a large table nearly every one misses the cache.
  Adjacency& adj = db.adjacency;
  adj.forward.reserve(adj.forward.size() + ends.size());
  adj.reverse.reserve(adj.reverse.size() + ends.size());
  constexpr size_t kAhead = 8;
  auto fetch = [&](size_t i) {
    adj.forward.prefetch(seahash(ends[i].first));
    adj.reverse.prefetch(seahash(ends[i].second));
  };
  for (size_t i = 0; i < std::min(ends.size(), kAhead); ++i) fetch(i);
  for (size_t i = 0; i < ends.size(); ++i) {
    if (i + kAhead < ends.size()) fetch(i + kAhead);
    db.link(ends[i].first, ends[i].second, edge_type);
  }
  window.end();
  return ends.size();
}

uint64_t run_delete_edges(Database& db, const Statement::DeleteEdges& s) {
  BulkWindow window(db, false);
  StatementLogUnit unit(db);
  if (s.edges.size() > 1) unit.open();
  for (const EdgeDeleteItem& item : s.edges) {
    journal_edge_triple(db, item.from, item.to, item.edge_type);
    const std::optional<JsonValue>& props = item.match_props;
    if (props && props->is_object() && !props->as_object().empty()) {
      db.unlink_where(item.from, item.to, item.edge_type, write_json_value(*props));
    } else {
      db.unlink(item.from, item.to, item.edge_type);
    }
  }
  unit.close();
  window.end();
  // Items, not edges removed: an item that matched nothing still counts.
  return s.edges.size();
}

uint64_t run_update_edge(Database& db, const Statement::UpdateEdge& s) {
  std::string props = s.match_props ? write_json_value(*s.match_props) : std::string("{}");
  JsonValue::Object sets;
  for (const auto& [field, value] : s.assignments) sets.insert_or_assign(field, value);
  std::string sets_text = write_json_value(JsonValue::object(std::move(sets)));
  // The update brings the triple's edges out of the paged files (hiding them there) before
  // it rewrites their metadata: an undo must show them again, not only restore the metadata.
  journal_edge_triple(db, s.from, s.to, s.edge_type);
  try {
    return db.update_edge(s.from, s.to, s.edge_type, props, sets_text);
  } catch (const JsonError& err) {
    throw json_error_to_invalid_value(err);
  }
}

uint64_t run_match_insert(Database& db, const Statement::MatchInsert& s) {
  std::vector<std::string> sources = selected_slugs(db, s.steps);
  BulkWindow window(db, false);
  StatementLogUnit unit(db);
  if (sources.size() > 1) unit.open();
  for (const std::string& from : sources) link_one(db, from, s.target, s.edge_type, s.meta);
  unit.close();
  window.end();
  return sources.size();
}

}  // namespace qv
