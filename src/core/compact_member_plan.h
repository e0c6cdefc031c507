// The splice plan of a statement's member edits over a stored document, for UPDATE, which
// plans one for every document it rewrites. Most stored texts are what the statements and
// put write: one compact object of strings and scalars, without escapes. Such a text is
// read a block of 64 bytes at a time with vector compares, and only the colons whose key
// has an edited key's length and quotes are looked at; any other text takes the member walk.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/json_members.h"

namespace qv {

// For a text the JSON reader accepted (a stored document's): true when it is a compact
// flat object without escapes, with the plan plan_member_edits gives in `plan` (its close,
// has_members and the first edits.size() hits); false, `plan` left in no particular state,
// for any other text. On text a reader refuses it may say true where plan_member_edits
// gives none.
bool plan_compact_member_edits(std::string_view text, std::span<const MemberEdit> edits,
                               SplicePlan& plan);

// The plan plan_member_edits gives, for a text the JSON reader accepted: the compact plan
// where it applies, else the member walk's.
std::optional<SplicePlan> plan_member_edits_of_stored(std::string_view text,
                                                      std::span<const MemberEdit> edits);

namespace compact_member_plan_detail {
// The compact plan read sixteen bytes a compare, as on a processor without the wider
// compares: for the tests, which otherwise only reach the road this machine takes.
bool plan_with_sixteen_byte_compares(std::string_view text, std::span<const MemberEdit> edits,
                                     SplicePlan& plan);
}  // namespace compact_member_plan_detail

}  // namespace qv
