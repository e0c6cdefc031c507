// The text mutator of the SQL fuzz tests: a few random edits of a valid text, so that the
// parsers see inputs near the grammar as well as far from it.
#pragma once

#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace qv::test {

struct MutationShape {
  size_t max_erase;        // longest run one edit deletes
  size_t max_copy;         // longest slice one edit duplicates
  std::string_view before;  // written before an inserted piece
  std::string_view after;   // and after it
};

// One to four edits: a random byte, a deleted run, an inserted piece, a duplicated slice.
inline std::string mutate_text(std::string s, std::mt19937_64& rng,
                               std::span<const std::string> pieces, const MutationShape& shape) {
  for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        s.insert(s.begin() + static_cast<ptrdiff_t>(at), static_cast<char>(rng() & 0xFF));
        break;
      case 1:
        if (at < s.size()) s.erase(at, 1 + rng() % shape.max_erase);
        break;
      case 2:
        s.insert(at, std::string(shape.before) + pieces[rng() % pieces.size()] +
                         std::string(shape.after));
        break;
      default:
        if (at < s.size()) s.insert(at, s.substr(at, 1 + rng() % shape.max_copy));
        break;
    }
  }
  return s;
}

}  // namespace qv::test
