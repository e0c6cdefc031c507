// Which of a graph select's or a join's variables may read a declared table's VECTOR column,
// and the refusals that follow from it. A variable reads one only where its nodes may be a
// declaring table's documents: a label names its collection; a variable without one may be
// whatever a hop of its type reaches. The runners ask before they fold, group or thin rows,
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
