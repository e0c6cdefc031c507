/*
 * Pins down the different ways values are compared in queries: structural equality, coercing and
 * strict operators, the order used for sorting, and the order of index keys. These deliberately
 * disagree on mixed kinds, NaN, negative zero and containers, so each has its own table. LIKE and
 * ILIKE matching and the text filter follow. The merge sort comes last because it must give a
 * usable result even with the sorting order, which contradicts itself around NaN.
 */
#include "query/value_compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_value.h"
#include "core/index_key.h"
#include "query/like_match.h"
#include "query/merge_sort.h"

namespace qv {
namespace {

JsonValue J(std::string_view text) { return parse_json(text); }

// The order here fixes what each position in the expected strings means; a new operator would
// lengthen all of them.
constexpr CmpOp kAllOps[] = {CmpOp::Eq,  CmpOp::Neq, CmpOp::Lt,   CmpOp::Gt,
                             CmpOp::Lte, CmpOp::Gte, CmpOp::ILike};

// Which of the seven operators hold, as a string of 0/1 in declared order.
std::string holds(bool strict, const JsonValue& l, const JsonValue& r) {
  std::string out;
  // The two evaluators take the operator in different places: first for the strict one, between
  // the operands for the coercing one. For 1 against 1.0 both give "1000110", meaning Eq, Lte and
  // Gte hold.
  for (CmpOp op : kAllOps)
    out += (strict ? eval_cmp_op(op, l, r) : eval_comparison(l, op, r)) ? '1' : '0';
  return out;
}

// Equality here is by kind and content: 1 and 1.0 differ, also inside objects, while -0.0 equals
// 0.0. The order of object members does not matter, but array length does. 9007199254740993 and
// 9007199254740992 must differ although they are the same number as doubles.
TEST(ValueCompare, StructuralEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1.0", false},
      {"1", "1", true},
      {"-1", "-1", true},
      {"-0.0", "0.0", true},
      {"null", "null", true},
      {"true", "false", false},
      {"\"a\"", "\"a\"", true},
      {"[1,[2]]", "[1,[2]]", true},
      {"[1]", "[1,2]", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {"9007199254740993", "9007199254740992", false},
      {"null", "0", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_values_equal(J(c.a), J(c.b)), c.equal) << c.a << " " << c.b;
  // JSON text has no spelling for NaN, so the value is built in code; it does not equal even
  // itself.
  JsonValue nan = JsonValue::from_f64(std::nan(""));
  EXPECT_FALSE(json_values_equal(nan, nan));
}

TEST(ValueCompare, CoercingAndStrictOperatorTables) {
  struct Case {
    const char* left;
    const char* right;
    const char* coercing;  // Eq Neq Lt Gt Lte Gte ILike
    const char* strict;
  };
  // For two different kinds neither of which is null, the coercing form says only Neq holds, and
  // the strict form says nothing holds: "5" against 5 gives "0100000" and "0000000". Null against
  // another value satisfies Neq in both. Equal arrays or objects satisfy only the coercing Eq.
  // Booleans have no less or greater here, though sorting does order them. ILike looks for the
  // right text inside the left one, ignoring case.
  const Case cases[] = {
      {"1", "1.0", "1000110", "1000110"},
      {"\"5\"", "5", "0100000", "0000000"},
      {"null", "5", "0100000", "0100000"},
      {"5", "null", "0100000", "0100000"},
      {"null", "null", "1000000", "1000000"},
      {"[1]", "[1]", "1000000", "0000000"},
      {"[1]", "null", "0100000", "0100000"},
      {R"({"a":1})", R"({"a":1})", "1000000", "0000000"},
      {"\"abc\"", "\"abd\"", "0110100", "0110100"},
      {"\"ab\"", "\"abc\"", "0110100", "0110100"},
      {"\"B\"", "\"a\"", "0110100", "0110100"},
      {"1", "\"2\"", "0100000", "0000000"},
      {"true", "true", "1000000", "1000000"},
      {"true", "false", "0100000", "0100000"},
      {"true", "1", "0100000", "0000000"},
      // Numbers compare by exact value: no rounding to f64 first.
      {"9007199254740993", "9007199254740992", "0101010", "0101010"},
      {"9007199254740993", "9007199254740992.0", "0101010", "0101010"},
      {"9007199254740992", "9007199254740992.0", "1000110", "1000110"},
      {"18446744073709551615", "18446744073709551616.0", "0110100", "0110100"},
      {"-9223372036854775808", "18446744073709551615", "0110100", "0110100"},
      {"\"Hello World\"", "\"WORLD\"", "0110101", "0110101"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holds(false, J(c.left), J(c.right)), c.coercing) << c.left << " vs " << c.right;
    EXPECT_EQ(holds(true, J(c.left), J(c.right)), c.strict) << c.left << " vs " << c.right;
  }
  // NaN: unordered, so only Neq holds strictly; the coercing Eq uses structural equality first.
  JsonValue nan = JsonValue::from_f64(std::nan(""));
  EXPECT_EQ(holds(true, nan, nan), "0100000");
  EXPECT_EQ(holds(false, nan, J("1")), "0100000");
}

// A null pointer stands for a missing value and sorts before JSON null. After that come booleans,
// numbers, strings and arrays, in that order.
TEST(ValueCompare, OrderJsonValues) {
  JsonValue null_v, one = J("1"), one_f = J("1.0"), two = J("2"), s1 = J("\"1\"");
  JsonValue f = J("false"), t = J("true"), a1 = J("[1]"), a2 = J("[2]");
  JsonValue nan = JsonValue::from_f64(std::nan(""));
  JsonValue big_odd = J("9007199254740993"), big_even_f = J("9007199254740992.0");
  struct Case {
    const JsonValue* a;
    const JsonValue* b;
    Ordering want;
  };
  // Two arrays count as equal whatever they hold, and NaN as equal to a number. NaN therefore ties
  // with both 1 and 2 while 1 is less than 2, so this is no strict weak order and must not be
  // handed to std::sort.
  const Case cases[] = {
      {nullptr, nullptr, Ordering::Equal},
      {nullptr, &null_v, Ordering::Less},
      {&null_v, nullptr, Ordering::Greater},
      {&null_v, &null_v, Ordering::Equal},
      {&null_v, &f, Ordering::Less},
      {&t, &one, Ordering::Less},
      {&one, &s1, Ordering::Less},
      {&s1, &a1, Ordering::Less},
      {&a1, &a2, Ordering::Equal},
      {&f, &t, Ordering::Less},
      {&one, &one_f, Ordering::Equal},
      {&two, &one, Ordering::Greater},
      {&nan, &one, Ordering::Equal},
      {&big_odd, &big_even_f, Ordering::Greater},
      {&big_even_f, &big_odd, Ordering::Less},
  };
  for (const Case& c : cases) EXPECT_EQ(order_json_values(c.a, c.b), c.want);
  JsonValue abc = J("\"abc\""), abd = J("\"abd\""), upper = J("\"B\""), lower = J("\"a\"");
  EXPECT_EQ(order_json_values(&abc, &abd), Ordering::Less);
  // Capitals come before small letters, since strings are ordered by code and not alphabetically.
  EXPECT_EQ(order_json_values(&upper, &lower), Ordering::Less);
}

TEST(ValueCompare, IndexKeyTotalOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  // Unlike the orders above, this one leaves no ties: -0.0 comes before 0.0, a NaN with its sign
  // set before negative infinity, and a positive NaN after infinity. Each key is compared with its
  // neighbour only.
  std::vector<IndexKey> ascending = {
      IndexKey::null(),
      IndexKey::boolean(false),
      IndexKey::boolean(true),
      IndexKey::number(-std::nan("")),
      IndexKey::number(-inf),
      IndexKey::number(-1.5),
      IndexKey::number(-0.0),
      IndexKey::number(0.0),
      IndexKey::number(2.0),
      IndexKey::number(inf),
      IndexKey::number(std::nan("")),
      IndexKey::str(""),
      IndexKey::str("a"),
      IndexKey::str("ab"),
      IndexKey::str("b"),
  };
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(ascending[i] < ascending[i + 1]) << i;
  }
  // Index keys tell the two zeros apart, although json_values_equal treats them as equal.
  EXPECT_FALSE(IndexKey::number(-0.0) == IndexKey::number(0.0));
}

// A pattern is stripped of outer spaces and percent signs and then searched for anywhere in the
// text, so "100%" also matches "x100", and a blank pattern matches everything. A percent sign
// inside splits the pattern into pieces that must follow one another without overlap: "aa%a"
// matches "aaa" but not "aa". The underscore is an ordinary character.
TEST(LikeMatch, PatternTable) {
  struct Case {
    const char* text;
    const char* pattern;
    bool like;
    bool ilike;
  };
  const Case cases[] = {
      {"Hello World", "World", true, true},
      {"Hello World", "Hello", true, true},
      {"Hello World", "lo W", true, true},
      {"Hello World", "%o%o%", true, true},
      {"Hello World", "world", false, true},
      {"", "", true, true},
      {"", "%", true, true},
      {"", "%%%", true, true},
      {"", "   %   ", true, true},
      {"x", "   ", true, true},
      {"cat", " a ", true, true},
      {"abc", "a%%c", true, true},
      {"ac", "a%%c", true, true},
      {"ca", "a%%c", false, false},
      {"a", "%a%a%", false, false},
      {"banana", "%a%a%", true, true},
      {"aaa", "aa%a", true, true},
      {"aa", "aa%a", false, false},
      {"a_c", "a_c", true, true},
      {"abc", "a_c", false, false},
      {"100 percent", "100%", true, true},
      {"x100", "100%", true, true},
      {"strasse", "STRASSE", false, true},
      {"ärger", "ÄRGER", false, true},
      {"ΟΔΟΣ", "οδος", false, true},  // final sigma: both sides fold to the same text
      // A sigma lower-cases by what follows it; ILIKE takes both forms as one letter.
      {"ΘΑΛΑΣΣΑ", "ΛΑΣ", true, true},
      {"θάλασσα", "ΛΑΣ", false, true},
      {"οδοσα", "ΟΔΟΣ", false, true},
      {"ΟΔΟΣ", "οδοσ", false, true},
      {"abc", "\u3000abc\t", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(like_match(c.text, c.pattern), c.like) << c.text << " LIKE " << c.pattern;
    EXPECT_EQ(ilike_match(c.text, c.pattern), c.ilike) << c.text << " ILIKE " << c.pattern;
  }
  // Whole runs of percent signs go from both ends, while one in the middle stays.
  EXPECT_EQ(trim_like_wildcards("%%a%b%%"), "a%b");
  EXPECT_EQ(trim_like_wildcards("%%%"), "");
}

TEST(LikeMatch, TextContains) {
  // Unlike LIKE, this search takes a percent sign inside the pattern literally, so "abxcd" does
  // not match "ab%cd". Case is ignored.
  absl::flat_hash_map<uint64_t, std::string> texts = {
      {1, "xx ab%cd yy"}, {2, "abxcd"}, {3, "ab%c"}, {4, "zzab%cdzz"}, {5, "ab%cd"}};
  // Results keep the order of this list, not that of the hash map, whose order is unspecified. Id
  // 9 has no text on purpose.
  std::vector<uint64_t> candidates = {5, 9, 2, 4, 1, 3};
  EXPECT_EQ(text_contains(candidates, texts, "%AB%cd%", std::nullopt),
            (std::vector<uint64_t>{5, 4, 1}));
  EXPECT_EQ(text_contains(candidates, texts, "%ab%cd%", 2), (std::vector<uint64_t>{5, 4}));
  // Once stripped, the pattern is empty and lets every candidate through, even id 9 without text;
  // the limit then keeps the first three.
  EXPECT_EQ(text_contains(candidates, texts, "%%", 3), (std::vector<uint64_t>{5, 9, 2}));
  EXPECT_EQ(text_contains(candidates, texts, "", std::nullopt), candidates);
  EXPECT_TRUE(text_contains(candidates, texts, "ab", 0).empty());
}

TEST(MergeSort, StableAndDefinedForAnyComparator) {
  // Sort keys with mixed kinds, NaN and missing values: order_json_values is not a strict
  // weak order, yet the result must be a stable permutation.
  std::vector<JsonValue> values = {J("3"),     J("\"b\""), J("null"), J("1"),     J("[1]"),
                                   J("\"a\""), J("2"),     J("true"), J("false"), J("1.0")};
  values.push_back(JsonValue::from_f64(std::nan("")));
  // Rows point into values, so that vector must not grow from here on; NaN is added before for
  // this reason. The second member is the row's starting position and serves as its unique id.
  std::vector<std::pair<const JsonValue*, size_t>> rows;
  for (int rep = 0; rep < 20; ++rep) {
    for (size_t i = 0; i < values.size(); ++i) rows.push_back({&values[i], rows.size()});
  }
  rows.push_back({nullptr, rows.size()});
  auto by_value = [](const auto& a, const auto& b) { return order_json_values(a.first, b.first); };
  auto sorted = rows;
  stable_merge_sort(sorted, by_value);
  ASSERT_EQ(sorted.size(), rows.size());
  // With the size unchanged and no id met twice, each row must be present exactly once.
  std::vector<bool> seen(rows.size());
  for (const auto& r : sorted) {
    ASSERT_FALSE(seen[r.second]);
    seen[r.second] = true;
  }
  // Adjacent rows never stand in an order the comparator calls strictly reversed when the
  // comparator is consistent on them (numbers among numbers here).
  std::vector<std::pair<double, size_t>> nums;
  // The keys run from 0 to 10 and repeat every 11 rows, so there are many ties, and i records
  // where each row began.
  for (size_t i = 0; i < 200; ++i) nums.push_back({static_cast<double>((i * 37) % 11), i});
  stable_merge_sort(nums, [](const auto& a, const auto& b) {
    return a.first < b.first ? -1 : (a.first > b.first ? 1 : 0);
  });
  for (size_t i = 0; i + 1 < nums.size(); ++i) {
    ASSERT_LE(nums[i].first, nums[i + 1].first);
    if (nums[i].first == nums[i + 1].first) {
      // Among equal keys the starting positions must still rise, which is what makes the sort
      // stable.
      ASSERT_LT(nums[i].second, nums[i + 1].second);
    }
  }
  // A comparator that answers at random still yields a permutation.
  std::vector<int> xs(1000);
  for (int i = 0; i < 1000; ++i) xs[i] = i;
  // The fixed start value makes the sequence of answers the same on each run.
  uint64_t state = 12345;
  stable_merge_sort(xs, [&](int, int) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top two bits give 0 to 3, so the answer lies between -1 and 2 and ignores both
    // arguments. With std::sort such a comparator would be undefined behaviour.
    return static_cast<int>(state >> 62) - 1;
  });
  std::vector<int> check = xs;
  // Sorted with the normal order, the result must be 0 to 999 again, which shows that nothing was
  // lost or doubled.
  std::sort(check.begin(), check.end());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(check[i], i);
}

}  // namespace
}  // namespace qv
