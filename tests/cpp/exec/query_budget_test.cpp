#include "exec/query_budget.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "query/query_error.h"

namespace qv {
namespace {

class QueryBudgetTest : public ::testing::Test {
 protected:
  void TearDown() override { set_query_memory_budget(kDefaultQueryMemoryBudget); }
};

std::string error_text(const auto& run) {
  try {
    run();
  } catch (const QueryError& e) {
    return e.render();
  }
  return {};
}

TEST_F(QueryBudgetTest, HeldBytesCountWhileTheyLiveAndOnlyInsideAScope) {
  set_query_memory_budget(1000);
  {
    HeldBytes outside;
    outside.add(5000);  // no scope: nothing is counted
  }
  MatchBudgetScope scope;
  {
    HeldBytes a;
    a.add(600);
    HeldBytes b;
    EXPECT_NE(error_text([&] { b.add(600); }).find("memory budget"), std::string::npos);
    EXPECT_EQ(b.held(), 0u);
    // Moving the count keeps it counted once.
    HeldBytes c = std::move(a);
    EXPECT_EQ(c.held(), 600u);
    EXPECT_EQ(a.held(), 0u);
    c.add(400);
  }
  // Everything was given back with the containers.
  HeldBytes d;
  d.add(1000);
  d.release();
  d.add(1000);
}

TEST_F(QueryBudgetTest, ANestedScopeDrawsOnTheOuterOne) {
  set_query_memory_budget(1000);
  MatchBudgetScope outer;
  HeldBytes a;
  a.add(800);
  MatchBudgetScope inner;
  HeldBytes b;
  EXPECT_NE(error_text([&] { b.add(300); }).find("memory budget"), std::string::npos);
}

TEST_F(QueryBudgetTest, AFailedAllocationEndsTheQueryAtItsNextCheck) {
  {
    MatchBudgetScope scope;
    HeldBytes held;
    held.add(10);
    // What operator new does when the heap refuses: the handler hands the reserve back so
    // that the allocation can succeed, and the query learns of it at its next check.
    std::new_handler handler = std::get_new_handler();
    ASSERT_NE(handler, nullptr);
    handler();
    EXPECT_NE(error_text([&] { held.add(10); }).find("ran out of memory"), std::string::npos);
    EXPECT_NE(error_text([&] { charge_match_work(1); }).find("ran out of memory"),
              std::string::npos);
  }
  // The next query sets the reserve aside again and runs.
  MatchBudgetScope scope;
  HeldBytes held;
  held.add(10);
  charge_match_work(1);
}

TEST_F(QueryBudgetTest, EstimatesCoverWhatValuesHold) {
  const JsonValue text = JsonValue::string(std::string(1000, 'x'));
  EXPECT_GE(approx_bytes(text), 1000u + sizeof(JsonValue));
  JsonValue::Array items(100, JsonValue::from_u64(1));
  EXPECT_GE(approx_bytes(JsonValue::array(items)), 100 * sizeof(JsonValue));
  RowMap row;
  row.emplace("a", text);
  EXPECT_GE(approx_bytes(row), approx_bytes(text));
  EXPECT_LT(approx_shell_bytes(row), approx_bytes(row));
  MatchRow m;
  m.hop_ids.assign(50, 7);
  EXPECT_GE(approx_bytes(m), 50 * sizeof(uint64_t));
}

}  // namespace
}  // namespace qv
