#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.h"
#include "core/database.h"
#include "exec/query_budget.h"
#include "query/query_error.h"
#include "sql/query_entry.h"
#include "statements/match_select_runner.h"

namespace qv {
namespace {

// The rows of a query as one text: each payload's compact JSON, separated by " "; or the
// QueryError's message.
std::string answer(const Database& db, const std::string& sql) {
  try {
    CompiledQuery c = query(db, sql);
    std::string out;
    for (const ResultRow& r : c.rows.value()) {
      if (!out.empty()) out += " ";
      out += r.payload ? write_json_value(*r.payload) : "-";
    }
    return out;
  } catch (const QueryError& e) {
    return e.what();
  }
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class JoinFold : public ::testing::Test {
 protected:
  void SetUp() override { install_match_select_runner(); }
  void TearDown() override {
    set_query_memory_budget(kDefaultQueryMemoryBudget);
    set_match_work_budget(kDefaultMatchWorkBudget);
  }
  // n documents r/i {"n": i, "g": i % 7}, and `pad` bytes of text in each when asked.
  void put_rows(int n, size_t pad = 0) {
    for (int i = 0; i < n; ++i) {
      std::string text = R"({"_collection":"r","n":)" + std::to_string(i) + R"(,"g":)" +
                         std::to_string(i % 7);
      if (pad > 0) text += R"(,"t":")" + std::to_string(i) + std::string(pad, 'x') + "\"";
      db_.put("r/" + std::to_string(i), text + "}");
    }
  }
  Database db_;
};

TEST_F(JoinFold, AProductFoldsUnderABudgetTooSmallForItsRows) {
  put_rows(3000);
  // The items' 6,000 documents fit; 9,000,000 combined rows held would not.
  set_query_memory_budget(uint64_t{16} << 20);
  EXPECT_EQ(answer(db_, "SELECT SUM(a.n) AS s, MAX(b.n) AS m, COUNT(*) AS c, "
                        "COUNT(DISTINCT b.g) AS d FROM r AS a, r AS b"),
            R"({"c":9000000,"d":7,"m":2999.0,"s":13495500000.0})");
  EXPECT_TRUE(has(answer(db_, "SELECT a.n AS x, b.n AS y FROM r AS a, r AS b ORDER BY x"),
                  "memory budget"));
}

TEST_F(JoinFold, ItemsHoldTheMembersTheOutputsRead) {
  // 2,000 documents with 4 KB texts: 8 MB whole, a few dozen bytes each by the members read.
  put_rows(2000, 4000);
  set_query_memory_budget(uint64_t{2} << 20);
  EXPECT_EQ(answer(db_, "SELECT COUNT(*) AS c, SUM(a.n) AS s, COUNT(DISTINCT b.g) AS d "
                        "FROM r AS a, r AS b WHERE b.n < 10"),
            R"({"c":20000,"d":7,"s":19990000.0})");
  // A bare variable is read whole, and so held: this budget cannot hold the documents.
  EXPECT_TRUE(has(answer(db_, "SELECT COUNT(DISTINCT a) AS c FROM r AS a, r AS b"),
                  "memory budget"));
}

TEST_F(JoinFold, DistinctSetsCountByTheirBytes) {
  // 200 distinct 40 KB texts: the item's rows are read once and not held, but its DISTINCT
  // set holds 8 MB.
  put_rows(200, 40000);
  db_.put("one/x", R"({"_collection":"one"})");
  set_query_memory_budget(uint64_t{6} << 20);
  EXPECT_EQ(answer(db_, "SELECT COUNT(*) AS c, MIN(a.n) AS lo FROM r AS a, one AS o"),
            R"({"c":200,"lo":0.0})");
  EXPECT_TRUE(has(answer(db_, "SELECT COUNT(DISTINCT a.t) AS d FROM r AS a, one AS o"),
                  "memory budget"));
  set_query_memory_budget(kDefaultQueryMemoryBudget);
  EXPECT_EQ(answer(db_, "SELECT COUNT(DISTINCT a.t) AS d FROM r AS a, one AS o"),
            R"({"d":200})");
}

TEST_F(JoinFold, EachCombinedRowIsWork) {
  put_rows(3000);
  set_match_work_budget(1'000'000);
  EXPECT_TRUE(has(answer(db_, "SELECT SUM(a.n) AS s FROM r AS a, r AS b"),
                  "work budget of 1000000"));
  // The count alone forms no combined row: it is the product of the item counts.
  EXPECT_EQ(answer(db_, "SELECT COUNT(*) AS c FROM r AS a, r AS b"), R"({"c":9000000})");
  EXPECT_EQ(answer(db_, "SELECT SUM(a.n) AS s FROM r AS a, r AS b WHERE b.n < 300"),
            R"({"s":1349550000.0})");
  // A product of 27 billion rows ends at the default budget instead of running for minutes.
  set_match_work_budget(kDefaultMatchWorkBudget);
  EXPECT_TRUE(has(answer(db_, "SELECT MAX(c.n) AS m FROM r AS a, r AS b, r AS c"),
                  "work budget"));
}

}  // namespace
}  // namespace qv
