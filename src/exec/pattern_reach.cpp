#include "exec/pattern_reach.h"

#include <algorithm>

#include "common/seahash.h"
#include "core/absl_string.h"
#include "core/database.h"

namespace qv {

namespace {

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

}  // namespace

void PatternReach::add_query(const MatchQuery& q) {
  add_pattern(q.start_var, q.start, q.hops);
  if (q.with_stages) {
    for (const WithStage& stage : *q.with_stages) {
      add_pattern(stage.start_var, stage.start, stage.hops);
    }
  }
}

void PatternReach::add_collection(const std::string& var, uint64_t collection) {
  Source& s = sources_[var];
  s.labeled = true;
  s.collections.push_back(collection);
}

void PatternReach::add_slug(const std::string& var, std::string_view slug) {
  Source& s = sources_[var];
  s.labeled = true;
  add_node(s, seahash(slug));
}

bool PatternReach::binds(std::string_view var) const {
  return sources_.contains(absl_view(var));
}

bool PatternReach::may_bind(std::string_view var, std::span<const uint64_t> collections) const {
  if (collections.empty()) return false;
  auto it = sources_.find(absl_view(var));
  if (it == sources_.end()) return true;
  const Source& s = it->second;
  if (s.edge) return false;
  auto among = [&](uint64_t c) {
    return std::find(collections.begin(), collections.end(), c) != collections.end();
  };
  if (s.labeled) return std::any_of(s.collections.begin(), s.collections.end(), among);
  if (s.anything) return true;
  for (const auto& [hop, from] : s.unlabeled_hops) {
    const std::vector<uint64_t>* leaves = nullptr;
    if (auto f = sources_.find(from);
        hop->max_hops == 1 && f != sources_.end() && f->second.labeled) {
      leaves = &f->second.collections;
    }
    for (uint64_t c : collections) {
      if (hop_reaches(db_, *hop, c, leaves)) return true;
    }
  }
  return false;
}

void PatternReach::add_pattern(const std::optional<std::string>& start_var,
                               const StartSpec& start, const std::vector<HopPattern>& hops) {
  // A WITH stage's start may name a variable an earlier pattern bound: its nodes are those.
  if (start_var && !sources_.contains(absl_view(*start_var))) add_start(*start_var, start);
  std::string from = start_var.value_or("");
  for (const HopPattern& h : hops) {
    Source& s = sources_[h.target];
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

void PatternReach::add_node(Source& s, uint64_t id) {
  if (NodeRef n = db_.node(id); n != nullptr && !n->collection.empty()) {
    s.collections.push_back(seahash(n->collection));
  }
}

void PatternReach::add_start(const std::string& var, const StartSpec& start) {
  Source& s = sources_[var];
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

}  // namespace qv
