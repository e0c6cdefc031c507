// A deterministic automaton accepting the texts within a Levenshtein distance of a term, counted
// in Unicode scalar values (insertion, deletion and substitution one edit each). The search
// index walks its dictionary with it to find the terms close to a query word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

class LevenshteinAutomaton {
 public:
  using State = uint32_t;

  // Construction gives up once it would need more states than this.
  static constexpr uint32_t kMaxStates = 10000;
  // Longer terms get no automaton: the work per state grows with the term, and so would the
  // time and memory a single query word could claim.
  static constexpr size_t kMaxTermChars = 64;

  // The automaton for `term` (UTF-8; a malformed byte counts as U+FFFD) and `distance`, or none
  // when the term is longer than kMaxTermChars or the automaton would exceed kMaxStates.
  static std::optional<LevenshteinAutomaton> build(std::string_view term, uint32_t distance);

  State start() const { return start_; }
  State step(State s, char32_t c) const { return next_[s * stride_ + char_class(c)]; }
  // No continuation of a text in a dead state is accepted.
  static bool is_dead(State s) { return s == kDead; }
  bool accepts(State s) const { return accepting_[s]; }

  // Runs the whole text; malformed bytes count as U+FFFD.
  bool matches(std::string_view text) const;

  size_t state_count() const { return accepting_.size(); }

 private:
  static constexpr State kDead = 0;

  uint32_t char_class(char32_t c) const;

  State start_ = kDead;
  uint32_t stride_ = 1;  // classes: the term's distinct characters, then "any other"
  uint8_t ascii_class_[128] = {};
  uint32_t wide_base_ = 0;            // class of wide_chars_[0]
  std::vector<char32_t> wide_chars_;  // the term's distinct non-ASCII characters, ascending
  std::vector<State> next_;           // state * stride_ + class
  std::vector<bool> accepting_;
};

}  // namespace qv
