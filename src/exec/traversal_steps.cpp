// Forward, Backward, Hops, HopsTyped, Leaves and Roots: walks along the edges from the
// working set, and the ends of the graph.
#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "exec/step_run.h"

namespace qv {

namespace {

// The peers of the set's edges of one type, each once, existing nodes only.
std::vector<uint64_t> one_hop(const Database& db, const std::vector<uint64_t>& ws,
                              uint64_t type_hash, bool outgoing) {
  absl::flat_hash_set<uint64_t> reached;
  for (uint64_t id : ws) {
    std::optional<EdgeList> list = outgoing ? db.adjacent_edges(id) : db.collect_node_edges(id);
    if (!list) continue;
    for (const Edge& e : list->edges()) {
      if (e.type_hash == type_hash) reached.insert(e.peer);
    }
  }
  std::vector<uint64_t> out;
  out.reserve(reached.size());
  for (uint64_t id : reached) {
    if (db.has_node(id)) out.push_back(id);
  }
  return out;
}

std::vector<uint64_t> hops(const Database& db, const std::vector<uint64_t>& ws, uint32_t n) {
  absl::flat_hash_set<uint64_t> visited(ws.begin(), ws.end());
  std::vector<uint64_t> frontier = ws;
  for (uint32_t depth = 1; depth <= n && !frontier.empty(); ++depth) {
    std::vector<uint64_t> next;
    for (uint64_t id : frontier) {
      std::optional<EdgeList> list = db.adjacent_edges(id);
      if (!list) continue;
      for (const Edge& e : list->edges()) {
        if (visited.insert(e.peer).second) next.push_back(e.peer);
      }
    }
    frontier = std::move(next);
  }
  std::vector<uint64_t> out;
  out.reserve(visited.size());
  for (uint64_t id : visited) {
    if (db.has_node(id)) out.push_back(id);
  }
  return out;
}

// Breadth-first over one edge type: the nodes first reached at depths min..max, depth by
// depth in discovery order. The start nodes are not visited up front, so a cycle back to
// one counts at the depth where the walk reaches it.
std::vector<uint64_t> hops_typed(const Database& db, const std::vector<uint64_t>& ws,
                                 const Step::HopsTyped& h) {
  absl::flat_hash_set<uint64_t> visited;
  std::vector<uint64_t> band;
  std::vector<uint64_t> frontier = ws;
  for (uint32_t depth = 1; depth <= h.max_depth; ++depth) {
    std::vector<uint64_t> next;
    for (uint64_t id : frontier) {
      std::optional<EdgeList> list = db.adjacent_edges(id);
      if (!list) continue;
      for (const Edge& e : list->edges()) {
        if (e.type_hash == h.type_hash && visited.insert(e.peer).second) next.push_back(e.peer);
      }
    }
    if (next.empty()) break;
    if (depth >= h.min_depth) band.insert(band.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  std::erase_if(band, [&](uint64_t id) { return !db.has_node(id); });
  return band;
}

bool has_no_edges(const std::optional<EdgeList>& list) {
  return !list || list->edges().empty();
}

}  // namespace

void run_traversal(StepRun& run, size_t pos) {
  const Step& step = run.steps[pos];
  const Database& db = run.db;
  if (const Step::Forward* s = step.get_if<Step::Forward>()) {
    run.ws = one_hop(db, run.ws, s->type_hash, true);
  } else if (const Step::Backward* s = step.get_if<Step::Backward>()) {
    run.ws = one_hop(db, run.ws, s->type_hash, false);
  } else if (const Step::Hops* s = step.get_if<Step::Hops>()) {
    run.ws = hops(db, run.ws, s->max_hops);
  } else if (const Step::HopsTyped* s = step.get_if<Step::HopsTyped>()) {
    run.ws = hops_typed(db, run.ws, *s);
  } else if (step.get_if<Step::Leaves>() != nullptr) {
    std::erase_if(run.ws, [&](uint64_t id) { return !has_no_edges(db.adjacent_edges(id)); });
    return;
  } else if (step.get_if<Step::Roots>() != nullptr) {
    std::erase_if(run.ws, [&](uint64_t id) { return !has_no_edges(db.collect_node_edges(id)); });
    return;
  }
  // The walks bring in ids from outside the collection: its indexes no longer answer.
  run.scoped = false;
}

}  // namespace qv
