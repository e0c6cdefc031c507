// The planners a Collection step consults before it lists every member: they answer the
// filters or the sort that follow it from sorted field indexes, and report which of those
// steps need not run again. Every answer equals what the skipped steps would have given,
// ids in the collection's member order unless the seed is the sort's own order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/step.h"

namespace qv {

class Database;
struct GistPathIndex;

// The ids a seed found and the positions (counted from the first step after the
// Collection step) of the steps it answered.
struct SeedResult {
  std::vector<uint64_t> ids;
  std::vector<size_t> answered;
  // The BM25 scores of the ids, where the seed ranked them by one: the score columns of the
  // same terms then need no ranking of every match.
  Bm25Table bm25_scores = {};
};

// Range filters on two or more indexed fields in the leading run of filters: the members in
// every field's range.
std::optional<SeedResult> range_index_seed(const Database& db, uint64_t collection_id,
                                           std::span<const Step> steps);
// The first Eq, Neq or range filter of the leading run of filters that an index can answer
// exactly (with a later bound on the same field folded in). An equality that is the only
// filter before a Skip and Take gives only the ids they reach, unless the runner counts rows.
std::optional<SeedResult> index_seed(const Database& db, uint64_t collection_id,
                                     std::span<const Step> steps, bool rows_counted_by_runner);
// range_index_seed, else index_seed: the leading run and its range bounds read once for both.
std::optional<SeedResult> range_or_index_seed(const Database& db, uint64_t collection_id,
                                              std::span<const Step> steps,
                                              bool rows_counted_by_runner);
// A one-key Sort preceded only by steps that pass through: the members in sort order, cut at
// the Skip and Take that directly bound the sort.
std::optional<SeedResult> sorted_index_order_seed(const Database& db, uint64_t collection_id,
                                                  std::span<const Step> steps);

// The trigram signature index that can prefilter a LIKE on `field`: built, holding the field's
// path, and the field a top-level member name that no nested path can spell; null otherwise.
const GistPathIndex* like_signature_index(const Database& db, std::string_view field);

// The members of the collection, in member order, that are (or, with `keep` false, are not)
// among `ids`: an index answer in the order the documents would have given it.
std::vector<uint64_t> members_among(const Database& db, uint64_t collection_id,
                                    const std::vector<uint64_t>& ids, bool keep);

}  // namespace qv
