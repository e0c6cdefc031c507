// Field texts: how a name written in SQL travels inside steps and projection columns. Names
// are values, never structure: a member whose name reads like a column marker is written in
// its escaped form, so the executor looks it up as a member and not as an expression.
#pragma once

#include <string>

#include "query/column_spec.h"
#include "sql/parser.h"

namespace qv {

// The text of a top-level member: the name itself unless it could read as a marker.
std::string member_text(std::string name);

// The JSON path operators behind a field `name` (already consumed): -> key … and a final
// ->> key, as the "__JP_OBJ__"/"__JP_TEXT__" column; the member text of `name` when no
// operator follows. Never fails.
ColumnSpec read_field_path(Parser& p, std::string name);
std::string parse_field_path(Parser& p, std::string name);

}  // namespace qv
