// Which collections a MATCH pattern's variables may bind, asked before a query or a statement
// decides by a variable's table: a graph select refusing a VECTOR column's use, a column
// rename deciding whether a view's walk can meet the renamed table. A label names the
// variable's collection; a variable without one may be whatever an edge of its hop's type
// reaches, which the graph of the moment says.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/match_query.h"

namespace qv {

class Database;

class PatternReach {
 public:
  // The patterns are read where they are: they must outlive the reach.
  explicit PatternReach(const Database& db) : db_(db) {}

  void add_query(const MatchQuery& q);  // its pattern and its WITH stages' patterns
  void add_collection(const std::string& var, uint64_t collection);
  void add_slug(const std::string& var, std::string_view slug);

  // Whether some pattern added binds `var`, as a node or an edge.
  bool binds(std::string_view var) const;
  // Whether `var` may bind a document of one of the collections (by hash). A name no pattern
  // binds (a WITH stage's output, say) may bind anything; an edge's variable binds none.
  bool may_bind(std::string_view var, std::span<const uint64_t> collections) const;

 private:
  struct Source {
    bool labeled = false;               // some binding names the collections: those alone
    std::vector<uint64_t> collections;  // their hashes
    // Hops binding it without a label, each with the variable the hop leaves from (empty
    // where none names it).
    std::vector<std::pair<const HopPattern*, std::string>> unlabeled_hops;
    bool anything = false;  // a start over every node
    bool edge = false;
  };

  void add_pattern(const std::optional<std::string>& start_var, const StartSpec& start,
                   const std::vector<HopPattern>& hops);
  void add_start(const std::string& var, const StartSpec& start);
  void add_node(Source& s, uint64_t id);

  const Database& db_;
  absl::flat_hash_map<std::string, Source> sources_;
};

}  // namespace qv
