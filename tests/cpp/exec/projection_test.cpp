#include "exec/projection.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"

namespace qv {
namespace {

std::vector<std::string> texts(const std::vector<ResultRow>& rows) {
  std::vector<std::string> out;
  for (const ResultRow& r : rows) {
    out.push_back(r.slug + " " + (r.payload ? write_json_value(*r.payload) : "<none>"));
  }
  return out;
}
using Texts = std::vector<std::string>;

class Projection : public ::testing::Test {
 protected:
  void SetUp() override {
    ids.push_back(db.put("p/ann", R"({"_collection":"p","name":"Ann","age":30,"a":{"b":{"c":7}}})"));
    ids.push_back(db.put("p/bob", R"({"_collection":"p","name":"Bob"})"));
    ids.push_back(seahash("p/gone"));  // no node: no row
    // A large document whose field lies in neither its first 512 nor its last 16384 bytes.
    std::string big = R"({"_collection":"p","aaa":")" + std::string(20000, 'x') +
                      R"(","mid":42,"zzz":")" + std::string(70000, 'y') + R"("})";
    ids.push_back(db.put("p/big", big));
  }
  Database db;
  std::vector<uint64_t> ids;
};

TEST_F(Projection, PlainColumnsReadTopLevelMembersOnly) {
  const std::vector<std::string> cols = {"name", "age", "mid"};
  EXPECT_EQ(texts(project_plain_rows(db, ids, cols)),
            (Texts{R"(p/ann {"age":30,"name":"Ann"})", R"(p/bob {"name":"Bob"})",
                   R"(p/big {"mid":42})"}));
  ASSERT_EQ(project_plain_rows(db, ids, cols)[0].id, ids[0]);
  EXPECT_TRUE(is_plain_column("name"));
  for (const char* c : {"a__b", "a->b", "COUNT(*)", "*", "(x)"}) EXPECT_FALSE(is_plain_column(c));
}

TEST_F(Projection, GeneralColumnsAndScores) {
  const std::vector<std::string> cols = {"__AS__n\x01name", "__JP_TEXT__a__b__c",
                                         "__FUNC__LOWER__name", "missing"};
  EXPECT_EQ(texts(project_rows(db, {ids.data(), 2}, &cols, nullptr, {})),
            (Texts{R"(p/ann {"__FUNC__LOWER__name":"ann","c":"7","n":"Ann"})",
                   R"(p/bob {"__FUNC__LOWER__name":"bob","n":"Bob"})"}));
  // Scores after the columns: a score replaces a column of its name; a score that is not
  // finite is null.
  const std::vector<std::pair<ScoreExpr, std::string>> scores = {
      {ScoreExpr::Mul{ScoreExpr::Field{"age"}, ScoreExpr::Lit{2}}, "n"},
      {ScoreExpr::Mul{ScoreExpr::Lit{1e308}, ScoreExpr::Lit{1e308}}, "inf"}};
  EXPECT_EQ(texts(project_rows(db, {ids.data(), 1}, &cols, &scores, {})),
            (Texts{R"(p/ann {"__FUNC__LOWER__name":"ann","c":"7","inf":null,"n":60.0})"}));
  // No Select: the document itself, with the scores added.
  auto whole = project_rows(db, {ids.data() + 1, 1}, nullptr, nullptr, {});
  EXPECT_EQ(texts(whole), (Texts{"p/bob " + write_json_value(*db.node_payload(ids[1]))}));
  auto scored = project_rows(db, {ids.data() + 1, 1}, nullptr, &scores, {});
  EXPECT_EQ(write_json_value(*scored[0].payload->as_object().find("n")), "0.0");
  EXPECT_TRUE(scored[0].payload->as_object().find("name"));
}

// The member texts are the plain rows written, whatever the thread projected before: each
// list of columns is met again after another (its plan is kept between queries), and one
// names more members than the row writer keeps beside it.
TEST_F(Projection, MemberTextsAreThePlainRowsWrittenAcrossColumnLists) {
  const std::vector<std::vector<std::string>> lists = {
      {"name"},
      {"mid", "name"},
      {"name", "name", "age"},
      {"missing"},
      {"a", "b", "c", "d", "e", "f", "g", "h", "age", "name", "mid"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::vector<std::string>& cols : lists) {
      const std::vector<TextRow> got = project_member_texts(db, ids, cols);
      const std::vector<ResultRow> want = project_plain_rows(db, ids, cols);
      ASSERT_EQ(got.size(), want.size()) << cols.size();
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].slug, want[i].slug);
        ASSERT_TRUE(got[i].text && want[i].payload);
        EXPECT_EQ(*got[i].text, write_json_value(*want[i].payload)) << cols.size() << " " << i;
      }
    }
  }
  EXPECT_EQ(*project_member_texts(db, ids, lists[4])[0].text,
            R"({"a":{"b":{"c":7}},"age":30,"name":"Ann"})");
}

// One member read back from a row's end must be what the member search gives. A document's
// text ends with its key, so the keys vary: plain, escaped, non-ASCII; beside them members
// named like the key's last letters, repeats, numbers and strings that are not last; and rows
// of one shape after rows of another (a query stops reading back after one row that does not
// end with its member).
TEST(MemberTexts, OneMemberReadBackFromTheEndIsTheSearchedOne) {
  Database db;
  const std::pair<const char*, const char*> docs[] = {
      {"p/t1", R"({"_collection":"p","tag":"t1"})"},
      {"p/a\"b", R"({"_collection":"p","n":5,"key":"k1"})"},
      {"p/caf\xc3\xa9", R"({"_collection":"p","tag":"a\"b","key":7})"},
      {"p/x\\y", R"({"_collection":"p","tag":"\u00e9t\u00e9"})"},
      {"p/tab\tin", R"({"_collection":"p","tag":"first","n":1,"tag":"second"})"},
      {"p/y", R"({"_collection":"p","tag":7,"key":"kk"})"},
      {"p/z", R"({"_collection":"p","n":-12})"},
      {"p/w", R"({"_collection":"p","tag":""})"},
  };
  std::vector<uint64_t> ids;
  for (const auto& [slug, text] : docs) ids.push_back(db.put(slug, text));
  // Each column over every row, and over the rows from each position on.
  for (const char* col : {"_key", "key", "tag", "n", "_id", "_collection", "ey"}) {
    const std::vector<std::string> cols = {col};
    for (size_t from = 0; from < ids.size(); ++from) {
      const std::span<const uint64_t> some(ids.data() + from, ids.size() - from);
      const std::vector<TextRow> got = project_member_texts(db, some, cols);
      const std::vector<ResultRow> want = project_plain_rows(db, some, cols);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i].text && want[i].payload);
        EXPECT_EQ(*got[i].text, write_json_value(*want[i].payload)) << col << " " << from + i;
      }
    }
  }
  const std::vector<std::string> key = {"_key"};
  const std::vector<TextRow> rows = project_member_texts(db, ids, key);
  EXPECT_EQ(*rows[0].text, R"({"_key":"t1"})");
  EXPECT_EQ(*rows[1].text, R"({"_key":"a\"b"})");
  EXPECT_EQ(*rows[2].text, "{\"_key\":\"caf\xc3\xa9\"}");
  EXPECT_EQ(*rows[4].text, R"({"_key":"tab\tin"})");
}

}  // namespace
}  // namespace qv
