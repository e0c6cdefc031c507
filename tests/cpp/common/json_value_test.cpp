/*
 * Checks the JSON value type by itself: which kind a number gets, what an accessor gives for a
 * value it does not fit, how objects order keys and settle repeats, and how copies and moves
 * behave. Each test builds its own values and shares no state with the others, so their order does
 * not matter.
 */
#include "common/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {
namespace {

TEST(JsonValue, NumbersHaveOneCanonicalKind) {
  // A non-negative signed number is held as unsigned, so 5 is the same value whichever factory
  // made it; -5 stays signed.
  EXPECT_EQ(JsonValue::from_i64(5), JsonValue::from_u64(5));
  EXPECT_TRUE(JsonValue::from_i64(5).is_u64());
  EXPECT_TRUE(JsonValue::from_i64(-5).is_i64());
  EXPECT_NE(JsonValue::from_u64(1), JsonValue::from_f64(1.0));  // kinds compare
  // Floats compare as IEEE doubles, not by their bits: the two zeros are equal and NaN is unequal
  // to NaN.
  EXPECT_EQ(JsonValue::from_f64(0.0), JsonValue::from_f64(-0.0));
  EXPECT_NE(JsonValue::from_f64(std::nan("")), JsonValue::from_f64(std::nan("")));
  EXPECT_NE(JsonValue(), JsonValue::boolean(false));
  EXPECT_NE(JsonValue::string("1"), JsonValue::from_u64(1));
}

TEST(JsonValue, NumberAccessors) {
  constexpr uint64_t big = std::numeric_limits<uint64_t>::max();
  JsonValue u = JsonValue::from_u64(big);
  EXPECT_EQ(u.as_u64(), big);
  EXPECT_EQ(u.as_i64(), std::nullopt);  // does not fit
  // 2^64-1 needs 64 significant bits and a double has 53, so it rounds up to 2^64.
  EXPECT_EQ(u.as_f64(), 18446744073709551616.0);
  JsonValue i = JsonValue::from_i64(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(i.as_u64(), std::nullopt);
  EXPECT_EQ(i.as_i64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(i.as_f64(), -9223372036854775808.0);
  JsonValue f = JsonValue::from_f64(2.5);
  EXPECT_EQ(f.as_u64(), std::nullopt);
  EXPECT_EQ(f.as_i64(), std::nullopt);
  EXPECT_EQ(f.as_f64(), 2.5);
  // A value that is no number gives NaN, which equals nothing, hence isnan.
  EXPECT_TRUE(std::isnan(JsonValue::string("x").as_f64()));
  EXPECT_EQ(JsonValue::from_u64(7).as_i64(), 7);
}

TEST(JsonValue, WrongTypeAccessThrows) {
  JsonValue v = JsonValue::from_u64(1);
  EXPECT_THROW(v.as_string(), std::logic_error);
  EXPECT_THROW(v.as_array(), std::logic_error);
  EXPECT_THROW(v.as_object(), std::logic_error);
  // Unlike the three accessors above, these two answer a wrong type with false and null instead of
  // throwing.
  EXPECT_FALSE(v.as_bool());
  EXPECT_EQ(v.get("a"), nullptr);
}

TEST(JsonValue, ObjectKeepsKeysSortedByBytes) {
  JsonValue::Object o;
  o.insert_or_assign("b", JsonValue::from_u64(1));
  o.insert_or_assign("\xc3\xa9", JsonValue::from_u64(2));  // above every ASCII byte
  o.insert_or_assign("B", JsonValue::from_u64(3));
  o.insert_or_assign("a", JsonValue::from_u64(4));
  o.insert_or_assign("b", JsonValue::from_u64(5));  // replaces
  std::vector<std::string> keys;
  for (const auto& [k, _] : o) keys.push_back(k);
  // Byte 0xc3 sorts last only if bytes compare as unsigned; as signed chars it would be negative
  // and come first.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(o.find("b")->as_u64(), 5u);
  EXPECT_EQ(o.find("c"), nullptr);
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(o.size(), 3u);

  using M = JsonValue::Object::Member;
  std::vector<M> members;
  members.emplace_back("y", JsonValue::from_u64(1));
  members.emplace_back("x", JsonValue::from_u64(2));
  members.emplace_back("y", JsonValue::from_u64(3));
  JsonValue::Object from = JsonValue::Object::from_members(std::move(members));
  ASSERT_EQ(from.size(), 2u);
  EXPECT_EQ(from.begin()->first, "x");
  EXPECT_EQ(from.find("y")->as_u64(), 3u);  // last repeat wins
}

TEST(JsonValue, CopyMoveAndSelfNestedAssignment) {
  JsonValue::Object o;
  o.insert_or_assign("list", JsonValue::array({JsonValue::string("a long string, past SSO size"),
                                               JsonValue::from_f64(1.5)}));
  JsonValue v = JsonValue::object(o);
  JsonValue copy = v;
  EXPECT_EQ(copy, v);
  copy.as_object().find("list")->as_array().push_back(JsonValue());
  EXPECT_NE(copy, v);  // deep copy
  JsonValue moved = std::move(copy);
  EXPECT_EQ(moved.get("list")->as_array().size(), 3u);
  // Assigning a value from inside itself keeps the inner value intact.
  JsonValue inner_owner =
      JsonValue::array({JsonValue::string("kept, and long enough to allocate")});
  // The source lives inside the array being replaced, so the assignment must take it out before
  // the old array is freed.
  inner_owner = std::move(inner_owner.as_array()[0]);
  EXPECT_EQ(inner_owner, JsonValue::string("kept, and long enough to allocate"));
  JsonValue copy_owner = JsonValue::array({JsonValue::from_u64(9)});
  copy_owner = copy_owner.as_array()[0];
  EXPECT_EQ(copy_owner, JsonValue::from_u64(9));
}

}  // namespace
}  // namespace qv
