#include "sql/select_form.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/tokenizer.h"

namespace qv {
namespace {

const std::pair<const char*, SelectForm> kForms[] = {
    {"SELECT * FROM t WHERE x IN (1, 2) ORDER BY a, b", SelectForm::Collection},
    {"INSERT INTO t", SelectForm::Collection},
    {"SELECT a FROM MATCH (a)-[:T]->(b) UNION SELECT b FROM MATCH (b)", SelectForm::Match},
    {"SELECT x FROM MATCH (a)-[:T]->(b) WITH a, b MATCH (b)-[:U]->(c)", SelectForm::Match},
    {"SELECT p FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x'", SelectForm::Shortest},
    // SHORTEST only right after FROM MATCH; MATCH only right after FROM.
    {"SELECT shortest FROM MATCH (shortest)", SelectForm::Match},
    {"SELECT match FROM t", SelectForm::Collection},
    {"SELECT * FROM users, teams", SelectForm::Join},
    {"SELECT p FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x', t", SelectForm::Join},
    // A join found first keeps its form whatever follows.
    {"SELECT * FROM a, MATCH (x)", SelectForm::Join},
};

// The scan's answer does not depend on where the tokens are cut: every cut into two pieces
// gives what one piece gives.
TEST(SelectFormScan, AnyCutGivesTheWholeListsForm) {
  for (const auto& [sql, form] : kForms) {
    const std::vector<Token> tokens = tokenize(sql);
    for (size_t cut = 0; cut <= tokens.size(); ++cut) {
      SelectFormScan scan;
      scan.feed(std::span<const Token>(tokens).first(cut));
      scan.feed(std::span<const Token>(tokens).subspan(cut));
      EXPECT_EQ(scan.form(), form) << sql << " cut at " << cut;
      EXPECT_FALSE(scan.too_deep()) << sql;
    }
  }
}

// The tokenizer feeds a long text in stretches: the words that tell the form are placed
// across the stretches' seams by a select list of every length around one stretch.
TEST(SelectFormScan, TokenizerFeedsLongTextsWhole) {
  const std::pair<const char*, SelectForm> tails[] = {
      {" FROM MATCH SHORTEST (a)-[p]->(b)", SelectForm::Shortest},
      {" FROM MATCH (a)", SelectForm::Match},
      {" FROM t, u", SelectForm::Join},
      {" FROM t WHERE x = 1", SelectForm::Collection},
  };
  for (const auto& [tail, form] : tails) {
    for (size_t columns = 500; columns < 520; ++columns) {
      std::string sql = "SELECT c0";
      for (size_t i = 1; i < columns; ++i) sql += ", c" + std::to_string(i);
      sql += tail;
      std::vector<std::pair<size_t, size_t>> spans;
      SelectFormScan scan;
      const std::vector<Token> tokens = tokenize(sql, spans, scan);
      EXPECT_EQ(scan.form(), form) << tail << " after " << columns << " columns";
      SelectFormScan whole;
      whole.feed(tokens);
      EXPECT_EQ(whole.form(), form) << tail << " after " << columns << " columns";
    }
  }
}

TEST(SelectFormScan, NestingPastTheBoundIsToldAcrossPieces) {
  for (const size_t depth : {size_t{256}, size_t{257}}) {
    std::string sql = "SELECT * FROM t WHERE x = ";
    for (size_t i = 0; i < depth; ++i) sql += "(";
    sql += "1";
    for (size_t i = 0; i < depth; ++i) sql += ")";
    std::vector<std::pair<size_t, size_t>> spans;
    SelectFormScan scan;
    tokenize(sql, spans, scan);
    EXPECT_EQ(scan.too_deep(), depth > 256) << depth;
  }
}

}  // namespace
}  // namespace qv
