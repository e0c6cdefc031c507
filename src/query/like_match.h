// LIKE and ILIKE as this system defines them: a containment test, not an anchored one. The
// pattern is trimmed of white space and cut at its "%" characters, and a text matches when
// the pieces occur in it in order, anywhere. "%" is the only wildcard; "_" and "\" stand for
// themselves. Also the bulk filter that the LIKE step applies over stored lower-cased texts.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

bool like_match(std::string_view text, std::string_view pattern);
// Both sides lower-cased with the full Unicode mapping first.
bool ilike_match(std::string_view text, std::string_view pattern);

// The pattern without every "%" at its start and at its end (a view into the pattern).
std::string_view trim_like_wildcards(std::string_view pattern);

// The candidates, in order, whose text in `texts` contains the pattern (trimmed of its outer
// "%" and lower-cased; inner "%" are searched as characters). Candidates without a text are
// dropped. With a limit, the walk stops once that many are kept.
std::vector<uint64_t> text_contains(std::span<const uint64_t> candidates,
                                    const absl::flat_hash_map<uint64_t, std::string>& texts,
                                    std::string_view pattern, std::optional<uint64_t> limit);

}  // namespace qv
