#include "query/like_match.h"

#include <algorithm>
#include <functional>

#include "query/unicode_case.h"

namespace qv {

namespace {

// Steps 1-5 of the match on texts already cased as wanted.
bool match_pieces(std::string_view text, std::string_view pattern) {
  pattern = trim_white_space(pattern);
  if (pattern.empty() || pattern == "%") return true;
  pattern = trim_like_wildcards(pattern);
  if (pattern.empty()) return true;
  size_t pos = 0;
  while (!pattern.empty()) {
    size_t cut = pattern.find('%');
    std::string_view piece = pattern.substr(0, cut);
    pattern = cut == std::string_view::npos ? std::string_view() : pattern.substr(cut + 1);
    if (piece.empty()) continue;  // consecutive "%" act as one
    size_t at = text.find(piece, pos);
    if (at == std::string_view::npos) return false;
    pos = at + piece.size();
  }
  return true;
}

// Lower-cased with the final small sigma folded into the ordinary one. Which form a lower-cased
// sigma takes depends on the letter after it, so a pattern piece cut out of a word ("ΛΑΣ" from
// "ΘΑΛΑΣΣΑ") and the same letters in the text would lower-case apart: ILIKE would then refuse
// a match that even the case-sensitive LIKE accepts. The trigram indexes fold the same way.
std::string fold_case(std::string_view text) {
  std::string s = to_lower_full(text);
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xCF && static_cast<unsigned char>(s[i + 1]) == 0x82) {
      s[i + 1] = static_cast<char>(0x83);  // U+03C2 -> U+03C3
    }
  }
  return s;
}

}  // namespace

bool like_match(std::string_view text, std::string_view pattern) {
  return match_pieces(text, pattern);
}

bool ilike_match(std::string_view text, std::string_view pattern) {
  return match_pieces(fold_case(text), fold_case(pattern));
}

std::string_view trim_like_wildcards(std::string_view pattern) {
  size_t b = pattern.find_first_not_of('%');
  if (b == std::string_view::npos) return pattern.substr(pattern.size());
  size_t e = pattern.find_last_not_of('%');
  return pattern.substr(b, e + 1 - b);
}

std::vector<uint64_t> text_contains(std::span<const uint64_t> candidates,
                                    const absl::flat_hash_map<uint64_t, std::string>& texts,
                                    std::string_view pattern, std::optional<uint64_t> limit) {
  std::vector<uint64_t> out;
  const std::string needle = to_lower_full(trim_like_wildcards(pattern));
  if (limit && *limit == 0) return out;
  if (needle.empty()) {
    size_t n = candidates.size();
    if (limit && *limit < n) n = static_cast<size_t>(*limit);
    out.assign(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  // One searcher for the whole walk.
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  for (uint64_t id : candidates) {
    auto it = texts.find(id);
    if (it == texts.end()) continue;
    const std::string& text = it->second;
    if (text.size() < needle.size()) continue;
    if (std::search(text.begin(), text.end(), searcher) == text.end()) continue;
    out.push_back(id);
    if (limit && out.size() >= *limit) break;
  }
  return out;
}

}  // namespace qv
