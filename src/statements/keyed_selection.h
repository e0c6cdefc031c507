// The selection of a DELETE or UPDATE of one document by `_key = …`, read straight from the
// node table and the document. A loop of keyed writes selects one document per statement:
// the step runner's general machinery (working sets, morsels, field readers) would cost it
// more than the lookup itself. The statement handlers ask here first and fall back to
// execute_steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json_member_find.h"
#include "core/database.h"
#include "exec/key_strays.h"
#include "query/step.h"

namespace qv {

// The ids execute_steps gives for `steps` when they are the keyed shape (the slug's lookup,
// then the collection's and the key's filters); none when they are not, or when the
// database holds what the shortcut does not cover: a paged topology, or documents listed
// under the slug's id from another slug, or a collection where some document's "_key" is not
// its slug's key (collection_key_strays).
std::optional<std::vector<uint64_t>> keyed_selection(const Database& db, const Pipeline& steps);

// The same for the keyed shape given by its parts (`key_filter` the `_key` filter): whether
// the document `id` is selected; none where keyed_selection gives none.
std::optional<bool> keyed_selects(const Database& db, uint64_t id, std::string_view collection,
                                  const Step& key_filter);

// Whether the document the node table holds as `record` under `id` passes the filter
// `_key = key` (a string); `finder` is prepared for the one name "_key". A plain string value
// is compared in the stored text, without a value built for it.
bool key_member_is(const Database& db, uint64_t id, const Node& record, std::string_view key,
                   const MemberFinder& finder);


}  // namespace qv
