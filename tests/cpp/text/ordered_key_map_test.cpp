/*
 * Compares the block-based key map with a std::map holding the same pairs. Seeded random words are
 * fed in key order through the builder, the finished bytes are opened as a map, and its lookups,
 * range streams and Levenshtein streams are drained back into a std::map for comparison. The
 * remaining tests cover empty maps, keys added out of order, extreme values and damaged bytes,
 * where header damage must make open() fail and block damage may only spoil results.
 */
#include "text/ordered_key_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "text/unicode_text.h"

namespace qv {
namespace {

using Reference = std::map<std::string, uint64_t>;

// The span must come from the string inside the shared pointer: a short string keeps its bytes
// within the object itself, so a span taken before the move would point at the wrong place.
SharedBytes share(std::string bytes) {
  auto holder = std::make_shared<const std::string>(std::move(bytes));
  return {holder, byte_span(*holder)};
}

std::string build_bytes(const Reference& ref, uint32_t per_block) {
  OrderedKeyMapBuilder b(per_block);
  // std::map iterates in ascending byte order, which is the strictly rising order add() demands.
  for (const auto& [k, v] : ref) b.add(k, v);
  return std::move(b).finish();
}

OrderedKeyMap open_map(const Reference& ref, uint32_t per_block) {
  auto m = OrderedKeyMap::open(share(build_bytes(ref, per_block)));
  EXPECT_TRUE(m.has_value());
  // A failed open is recorded above and then yields an empty map, so the caller's comparison fails
  // instead of reading an empty optional.
  return m ? std::move(*m) : OrderedKeyMap();
}

Reference drain(OrderedKeyMap::Stream s) {
  Reference out;
  std::string last;
  while (s.next()) {
    // The order check also catches repeated keys, which emplace() below would drop unseen. The
    // first key is exempt because it may be "", which is not greater than the initial empty last.
    EXPECT_TRUE(out.empty() || last < s.key()) << "stream not ascending at " << s.key();
    last = s.key();
    out.emplace(s.key(), s.value());
  }
  return out;
}

std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t pos = 0; pos < s.size();) {
    char32_t c;
    // The result is the number of bytes consumed, so it must be at least 1 for the loop to end.
    pos += utf8_decode(s, pos, c);
    out.push_back(c);
  }
  return out;
}

// Counts edits in characters with a single table row. When row[j] is computed it still holds the
// value from the previous row, row[j - 1] is already new, and diag keeps the old row[j - 1]. For
// "ab" against "b" the row goes from 0 1 to 1 1 to 2 1, giving distance 1.
size_t edit_distance(std::string_view a, std::string_view b) {
  const auto x = chars_of(a), y = chars_of(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

// Random words over a small alphabet of 1- to 4-byte characters, so that near neighbours are
// plentiful and multi-byte characters share leading bytes.
std::string random_word(std::mt19937_64& rng, size_t max_chars) {
  static const std::vector<std::string> alphabet = {"a", "b", "c", "e", "é", "è", "中", "𝄞"};
  std::string w;
  // The length runs from 0 to max_chars inclusive, so the empty word turns up as a key and as a
  // probe.
  const size_t n = rng() % (max_chars + 1);
  for (size_t i = 0; i < n; ++i) w += alphabet[rng() % alphabet.size()];
  return w;
}

Reference random_reference(std::mt19937_64& rng, size_t count, size_t max_chars) {
  // emplace() ignores a word already present, so the loop runs until count distinct words exist.
  // It would never end if max_chars allowed fewer; five characters over eight letters allow
  // 37,449.
  Reference ref;
  while (ref.size() < count) ref.emplace(random_word(rng, max_chars), rng());
  return ref;
}

class OrderedKeyMapBlocks : public ::testing::TestWithParam<uint32_t> {};

TEST_P(OrderedKeyMapBlocks, LookupsAndRangesMatchASortedMap) {
  std::mt19937_64 rng(7);
  Reference ref = random_reference(rng, 1500, 7);
  // Bytes that are not UTF-8 and the extremes of byte order are keys like any other.
  ref.emplace(std::string("\x00", 1), 1);
  // The explicit length keeps the zero byte, which would otherwise end the literal.
  ref.emplace(std::string("a\x00\xff", 3), 2);
  ref.emplace("\xff\xff", 3);
  const OrderedKeyMap m = open_map(ref, GetParam());
  ASSERT_EQ(m.size(), ref.size());

  for (const auto& [k, v] : ref) ASSERT_EQ(m.get(k), v) << k;
  for (int i = 0; i < 500; ++i) {
    // Probes may have eight characters while the random keys stop at seven, so some are sure to be
    // missing.
    const std::string probe = random_word(rng, 8);
    auto it = ref.find(probe);
    EXPECT_EQ(m.get(probe), it == ref.end() ? std::nullopt : std::optional(it->second)) << probe;
  }

  EXPECT_EQ(drain(m.from("")), ref);
  // From every key and from probes between keys: the tail of the reference.
  std::vector<std::string> starts;
  for (const auto& [k, v] : ref) starts.push_back(k);
  for (int i = 0; i < 100; ++i) starts.push_back(random_word(rng, 8));
  // Sorts after the greatest key, so its tail is empty. It sits at index 1603 (1503 keys plus 100
  // probes), a multiple of 7, and so is among the sampled starts; other counts could skip it.
  starts.push_back("\xff\xff\xff");
  for (size_t i = 0; i < starts.size(); i += 7) {
    const Reference tail(ref.lower_bound(starts[i]), ref.end());
    ASSERT_EQ(drain(m.from(starts[i])), tail) << starts[i];
  }
  // Every prefix of every key: from the prefix while keys begin with it.
  std::vector<std::string> prefixes;
  for (const auto& [k, v] : ref) {
    // Prefixes are cut by bytes, from the empty one to the whole key, so many end inside a
    // multi-byte character.
    for (size_t n = 0; n <= k.size(); ++n) prefixes.push_back(k.substr(0, n));
  }
  std::sort(prefixes.begin(), prefixes.end());
  // unique() removes only adjacent repeats, hence the sort before it.
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  for (const std::string& p : prefixes) {
    Reference expected, got;
    for (auto it = ref.lower_bound(p); it != ref.end() && it->first.starts_with(p); ++it) {
      expected.insert(*it);
    }
    // from() sets a start but no end, so the loop stops at the first key without the prefix.
    // Ascending order guarantees that no later key has it.
    auto s = m.from(p);
    while (s.next() && s.key().starts_with(p)) got.emplace(s.key(), s.value());
    ASSERT_EQ(got, expected) << p;
  }
}

TEST_P(OrderedKeyMapBlocks, LevenshteinStreamsMatchBruteForce) {
  std::mt19937_64 rng(11);
  const Reference ref = random_reference(rng, 2000, 6);
  const OrderedKeyMap m = open_map(ref, GetParam());
  std::vector<std::string> queries = {"", "a", "abc", "中中", "éèé", "𝄞a𝄞"};
  for (int i = 0; i < 40; ++i) queries.push_back(random_word(rng, 7));
  for (uint32_t distance = 0; distance <= 2; ++distance) {
    for (const std::string& q : queries) {
      auto a = LevenshteinAutomaton::build(q, distance);
      ASSERT_TRUE(a.has_value());
      Reference expected;
      for (const auto& [k, v] : ref) {
        if (edit_distance(q, k) <= distance) expected.emplace(k, v);
      }
      ASSERT_EQ(drain(m.matching(*a)), expected) << "'" << q << "' within " << distance;
    }
  }
}

// One key per block makes every key a block start. With 32, the 1503 keys fill 46 blocks and leave
// 31 for the last, which covers a partly filled block.
INSTANTIATE_TEST_SUITE_P(KeysPerBlock, OrderedKeyMapBlocks, ::testing::Values(1u, 3u, 32u));

TEST(OrderedKeyMap, EmptyMapHasNoKeys) {
  const OrderedKeyMap built = open_map({}, 16);
  const OrderedKeyMap blank;
  for (const OrderedKeyMap* m : {&built, &blank}) {
    EXPECT_EQ(m->size(), 0u);
    EXPECT_EQ(m->get(""), std::nullopt);
    EXPECT_TRUE(drain(m->from("")).empty());
    EXPECT_TRUE(drain(m->matching(*LevenshteinAutomaton::build("abc", 2))).empty());
  }
}

TEST(OrderedKeyMapBuilder, RefusesKeysOutOfOrderAndKeepsGoing) {
  OrderedKeyMapBuilder b(2);
  b.add("b", 1);
  // A refused add must leave the last accepted key at "b", so that "ba" is still accepted
  // afterwards.
  EXPECT_THROW(b.add("b", 2), std::invalid_argument);
  EXPECT_THROW(b.add("a", 3), std::invalid_argument);
  b.add("ba", 4);
  b.add("c", 5);
  auto m = OrderedKeyMap::open(share(std::move(b).finish()));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(drain(m->from("")), (Reference{{"b", 1}, {"ba", 4}, {"c", 5}}));
}

TEST(OrderedKeyMap, ValuesRoundTripWhateverTheirOrder) {
  // The values jump between the extremes of 64 bits and fall from 5 to 4, so storage cannot rely
  // on values rising along with keys.
  const Reference ref = {{"a", UINT64_MAX}, {"b", 0}, {"c", 1ull << 63}, {"d", 5}, {"e", 4}};
  EXPECT_EQ(drain(open_map(ref, 4).from("")), ref);
}

TEST(OrderedKeyMap, OpenRejectsInconsistentHeaders) {
  std::mt19937_64 rng(3);
  const std::string good = build_bytes(random_reference(rng, 100, 5), 8);
  ASSERT_TRUE(OrderedKeyMap::open(share(good)).has_value());
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  // The offsets used here show the header: key count at 8, keys per block at 16, block count at
  // 20, area length at 24, then 8-byte block offsets from 32. 100 keys at 8 per block need 13
  // blocks, so a block count of 12 or a key count of 1000 contradicts the rest. The area length
  // near UINT64_MAX wraps if the header size is added to it.
  const std::vector<Case> cases = {
      {"empty", [](std::string& b) { b.clear(); }},
      {"short header", [](std::string& b) { b.resize(31); }},
      {"magic", [](std::string& b) { b[0] = 'X'; }},
      {"truncated area", [](std::string& b) { b.pop_back(); }},
      {"trailing byte", [](std::string& b) { b.push_back('\0'); }},
      {"key count", [](std::string& b) { store_u64_le(b.data() + 8, 1000); }},
      {"zero keys per block", [](std::string& b) { store_u32_le(b.data() + 16, 0); }},
      {"block count", [](std::string& b) { store_u32_le(b.data() + 20, 12); }},
      {"huge block count", [](std::string& b) { store_u32_le(b.data() + 20, 0xFFFFFFFF); }},
      {"area length", [](std::string& b) { store_u64_le(b.data() + 24, UINT64_MAX - 8); }},
      {"first offset", [](std::string& b) { store_u64_le(b.data() + 32, 1); }},
      {"offsets not ascending",
       [](std::string& b) { store_u64_le(b.data() + 48, load_u64_le(b.data() + 40)); }},
      {"offset past area", [](std::string& b) { store_u64_le(b.data() + 40, 1ull << 40); }},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    EXPECT_FALSE(OrderedKeyMap::open(share(bytes)).has_value()) << c.what;
  }
}

// Damage inside the blocks passes the header checks; lookups and streams must stay within the
// bytes and never yield more keys than the map holds.
TEST(OrderedKeyMap, DamagedBlocksStayInBounds) {
  std::mt19937_64 rng(5);
  const Reference ref = random_reference(rng, 300, 6);
  const std::string good = build_bytes(ref, 8);
  // Skips the 32-byte header and the block offsets, rounding the block count up: 300 keys at 8 per
  // block give 38 blocks, so the area starts at 32 + 304 = 336.
  const size_t area = 32 + 8 * ((ref.size() + 7) / 8);
  const auto automaton = LevenshteinAutomaton::build("abé", 2);
  for (int round = 0; round < 200; ++round) {
    std::string bytes = good;
    for (int flips = 0; flips < 4; ++flips) {
      bytes[area + rng() % (bytes.size() - area)] = static_cast<char>(rng());
    }
    auto m = OrderedKeyMap::open(share(bytes));
    ASSERT_TRUE(m.has_value());
    size_t n = 0;
    // Counts keys instead of calling drain(), whose order check could fail on damaged keys.
    for (auto s = m->from(""); s.next();) ++n;
    EXPECT_LE(n, ref.size());
    n = 0;
    for (auto s = m->matching(*automaton); s.next();) ++n;
    EXPECT_LE(n, ref.size());
    // The result may be wrong or missing after damage; only the return of the call matters.
    for (int i = 0; i < 20; ++i) (void)m->get(random_word(rng, 6));
  }
}

}  // namespace
}  // namespace qv
