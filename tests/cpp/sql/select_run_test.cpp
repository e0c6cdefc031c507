// Compiled SELECTs run by the executor over a small database: the pipelines the parser
// builds answer the questions the texts ask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_writer.h"
#include "core/database.h"
#include "exec/query_runner.h"
#include "select_test_util.h"
#include "sql/query_entry.h"
#include "sql_test_util.h"

namespace qv {
namespace {

using test::json_params;

class SelectRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.put("people/ali", R"({"_collection":"people","_key":"ali","name":"Ali","age":30,"city":"Paris"})");
    db_.put("people/bo", R"({"_collection":"people","_key":"bo","name":"Bo","age":20,"city":"Rome"})");
    db_.put("people/cy",
            R"({"_collection":"people","_key":"cy","name":"Cy","age":40,"city":"Paris","__AGG__SUM__age":"odd"})");
    db_.put("pets/rex", R"({"_collection":"pets","_key":"rex","name":"Rex","age":3})");
  }

  // The rows' payloads as compact JSON, in row order.
  std::string run(std::string_view sql, std::string_view params = "[]") {
    std::vector<ResultRow> rows = run_query_plan(query_with_params(db_, sql, json_params(params)));
    std::string out;
    for (const ResultRow& r : rows) {
      if (!out.empty()) out += " | ";
      out += r.payload ? write_json_value(*r.payload) : "-";
    }
    return out;
  }

  Database db_;
};

TEST_F(SelectRunTest, AnswersTheQuestion) {
  EXPECT_EQ(run("SELECT name FROM people WHERE age > 25 ORDER BY age DESC"),
            R"({"name":"Cy"} | {"name":"Ali"})");
  EXPECT_EQ(run("SELECT name FROM people WHERE _key = 'bo'"), R"({"name":"Bo"})");
  EXPECT_EQ(run("SELECT name FROM people WHERE _key = $1 AND age < 10", R"(["bo"])"), "");
  EXPECT_EQ(run("SELECT name FROM people WHERE city = $1 OR NOT age >= 25 ORDER BY name",
                R"(["Rome"])"),
            R"({"name":"Bo"})");
  EXPECT_EQ(run("SELECT name FROM people ORDER BY age LIMIT 1 OFFSET 1"), R"({"name":"Ali"})");
  EXPECT_EQ(run("SELECT name AS who FROM ALL WHERE age BETWEEN 1 AND 25 ORDER BY name"),
            R"({"who":"Bo"} | {"who":"Rex"})");
  EXPECT_EQ(run("SELECT city, COUNT(*) AS n FROM people GROUP BY city HAVING COUNT(*) > 1"),
            R"({"city":"Paris","n":2})");
  EXPECT_EQ(run("SELECT upper(name), SUBSTRING(name, 1, 2) FROM people WHERE name = 'Ali'"),
            R"({"__FUNC__SUBSTRING__name__1_2":"Al","__FUNC__UPPER__name":"ALI"})");
}

// A member whose name spells a marker is read as that member, in filters and columns alike.
TEST_F(SelectRunTest, MarkerLikeNamesAreMembers) {
  EXPECT_EQ(run("SELECT name FROM people WHERE \"__AGG__SUM__age\" = 'odd'"), R"({"name":"Cy"})");
  EXPECT_EQ(run("SELECT \"__AGG__SUM__age\" AS v FROM people WHERE name = 'Cy'"),
            R"({"v":"odd"})");
}

}  // namespace
}  // namespace qv
