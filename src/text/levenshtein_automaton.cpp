#include "text/levenshtein_automaton.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <deque>
#include <string>

#include "text/unicode_text.h"

namespace qv {

namespace {

// A state is one row of the edit-distance table: entry i is the smallest number of edits that
// turns the text read so far into the first i characters of the term, capped at distance + 1.
// Rows are compared as bytes, so equal rows are one state.
using Cost = uint16_t;

// Costs are 16-bit; a distance this large could never fit under the state cap anyway, since
// reading distance + 1 foreign characters passes through that many distinct live rows.
constexpr uint32_t kMaxDistance = 0xFFFE;

std::vector<char32_t> decode_all(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c;
    pos += utf8_decode(text, pos, c);
    out.push_back(c);
  }
  return out;
}

std::string_view row_key(const std::vector<Cost>& row) {
  return {reinterpret_cast<const char*>(row.data()), row.size() * sizeof(Cost)};
}

}  // namespace

uint32_t LevenshteinAutomaton::char_class(char32_t c) const {
  if (c < 128) return ascii_class_[c];
  auto it = std::lower_bound(wide_chars_.begin(), wide_chars_.end(), c);
  if (it != wide_chars_.end() && *it == c) {
    return wide_base_ + static_cast<uint32_t>(it - wide_chars_.begin());
  }
  return stride_ - 1;
}

std::optional<LevenshteinAutomaton> LevenshteinAutomaton::build(std::string_view term,
                                                                uint32_t distance) {
  if (distance > kMaxDistance) return std::nullopt;
  const std::vector<char32_t> chars = decode_all(term);
  if (chars.size() > kMaxTermChars) return std::nullopt;
  const size_t n = chars.size();
  const Cost cap = static_cast<Cost>(distance + 1);

  LevenshteinAutomaton a;
  // Character classes: one per distinct character of the term, then one for all others, which
  // behave alike in every row.
  std::vector<char32_t> ascii;
  for (char32_t c : chars) (c < 128 ? ascii : a.wide_chars_).push_back(c);
  std::sort(ascii.begin(), ascii.end());
  ascii.erase(std::unique(ascii.begin(), ascii.end()), ascii.end());
  std::sort(a.wide_chars_.begin(), a.wide_chars_.end());
  a.wide_chars_.erase(std::unique(a.wide_chars_.begin(), a.wide_chars_.end()), a.wide_chars_.end());
  a.wide_base_ = static_cast<uint32_t>(ascii.size());
  a.stride_ = static_cast<uint32_t>(ascii.size() + a.wide_chars_.size() + 1);
  std::fill(std::begin(a.ascii_class_), std::end(a.ascii_class_),
            static_cast<uint8_t>(a.stride_ - 1));
  std::vector<char32_t> class_char(a.stride_, 0);
  for (size_t i = 0; i < ascii.size(); ++i) {
    a.ascii_class_[ascii[i]] = static_cast<uint8_t>(i);
    class_char[i] = ascii[i];
  }
  for (size_t i = 0; i < a.wide_chars_.size(); ++i) class_char[a.wide_base_ + i] = a.wide_chars_[i];
  // The last class stands for characters absent from the term: it never matches, which the
  // loop below expresses by comparing against no character at all.
  const size_t other = a.stride_ - 1;

  // Breadth-first discovery; every state is counted as it is found, so construction stops at
  // the cap rather than after building past it.
  std::deque<std::vector<Cost>> rows;  // by state; deque keeps the hashed keys in place
  absl::flat_hash_map<std::string_view, State> ids;
  auto intern = [&](std::vector<Cost>&& row) -> std::optional<State> {
    if (auto it = ids.find(row_key(row)); it != ids.end()) return it->second;
    if (rows.size() >= kMaxStates) return std::nullopt;
    const State id = static_cast<State>(rows.size());
    rows.push_back(std::move(row));
    ids.emplace(row_key(rows.back()), id);
    a.accepting_.push_back(rows.back()[n] <= distance);
    a.next_.resize(a.next_.size() + a.stride_, kDead);
    return id;
  };

  intern(std::vector<Cost>(n + 1, cap));  // the dead state, id 0: nothing can recover
  std::vector<Cost> first(n + 1);
  for (size_t i = 0; i <= n; ++i) first[i] = static_cast<Cost>(std::min<size_t>(i, cap));
  auto start = intern(std::move(first));
  if (!start) return std::nullopt;
  a.start_ = *start;

  std::vector<Cost> next(n + 1);
  for (State s = 1; s < rows.size(); ++s) {
    for (size_t k = 0; k < a.stride_; ++k) {
      const std::vector<Cost>& row = rows[s];
      const bool foreign = k == other;
      const char32_t c = class_char[k];
      // 32-bit sums: a capped cost plus one may not fit in a Cost.
      next[0] = static_cast<Cost>(std::min<uint32_t>(row[0] + 1u, cap));
      uint32_t best = next[0];
      for (size_t i = 1; i <= n; ++i) {
        const uint32_t subst = row[i - 1] + ((!foreign && chars[i - 1] == c) ? 0u : 1u);
        const uint32_t v = std::min({subst, row[i] + 1u, next[i - 1] + 1u, uint32_t{cap}});
        next[i] = static_cast<Cost>(v);
        best = std::min(best, v);
      }
      State to = kDead;
      if (best <= distance) {
        auto id = intern(std::vector<Cost>(next));
        if (!id) return std::nullopt;
        to = *id;
      }
      a.next_[s * a.stride_ + k] = to;
    }
  }
  return a;
}

bool LevenshteinAutomaton::matches(std::string_view text) const {
  State s = start_;
  for (size_t pos = 0; pos < text.size() && !is_dead(s);) {
    char32_t c;
    pos += utf8_decode(text, pos, c);
    s = step(s, c);
  }
  return accepts(s);
}

}  // namespace qv
