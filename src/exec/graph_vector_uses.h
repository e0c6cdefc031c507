// The uses of a declared table's VECTOR column a graph select or a join refuses, and where
// its rows must show one. A variable reads the column only where it may bind a declaring
// table's document (pattern_reach.h). The runners ask before they fold, group or thin rows,
// since those roads read members from the documents, where the vectors are not.
#pragma once

#include <string_view>

#include "query/match_query.h"
#include "query/select_query.h"

namespace qv {

class Database;

// Refuses (InvalidInput, naming the column, as a collection SELECT words it) an aggregate of
// the outputs or of a WITH stage, a GROUP BY key, and a plain item of a WITH stage that
// aggregates (its rows' grouping key), wherever the variable may read a declared VECTOR
// column with stored vectors.
void check_graph_vector_uses(const Database& db, const MatchQuery& q);
void check_join_vector_uses(const Database& db, const MultiFromJoin& j);

// Whether an output of `q` shows a member some variable may read as a declared VECTOR column:
// such rows must be thinned by the values they show, not by the documents' own members.
bool graph_outputs_show_vectors(const Database& db, const MatchQuery& q);

}  // namespace qv
