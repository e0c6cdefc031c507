// The compact JSON form of the MATCH select records, for tests and EXPLAIN. Variants are
// written tagged by their name ({"Field":{…}}, {"SingleNode":h}, a bare "AllNodes" for one
// without payload); records are objects with their fields in declared order.
#pragma once

#include <string>

#include "query/match_query.h"

namespace qv {

std::string match_query_json(const MatchQuery& q);
void write_match_query_json(const MatchQuery& q, std::string& out);

void write_start_spec_json(const StartSpec& s, std::string& out);
void write_hop_pattern_json(const HopPattern& h, std::string& out);
void write_match_condition_json(const MatchCondition& c, std::string& out);
void write_match_output_json(const MatchOutput& o, std::string& out);
void write_output_expr_json(const OutputExpr& e, std::string& out);
void write_match_filter_json(const MatchFilter& f, std::string& out);
void write_with_stage_json(const WithStage& s, std::string& out);
void write_match_order_json(const MatchOrder& o, std::string& out);

}  // namespace qv
